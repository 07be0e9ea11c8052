// TYOXNetworkSession: the session record of the text command protocol, two
// sides of four flags and an identity each, joined with "|" on the wire.
//
// Sessions are made with a fresh id and cleared flags. The text command
// protocol (tprotocol) keeps the sessions it makes or reads in its own list;
// a session made elsewhere (a file-sharing process) is the maker's.
//
// Data only, no locks: a session is touched only on the thread of whoever
// holds it (the main thread for tprotocol's list).
#pragma once

#include <array>

#include "core/types.h"

namespace nelvo::overlay {

class TYOXNetworkSession {
 public:
  // A new session: a fresh id (32 upper-case hexadecimal digits), all flags clear.
  TYOXNetworkSession();

  // id|a1|a2|a3|a4|uid A|b1|b2|b3|b4|uid B, flags as "0" or "1".
  ByteString AsText() const;

  ByteString id;
  // a1 video on, a3 microphone on; b2 speaker on, b4 call on hold.
  std::array<bool, 4> a{};
  ByteString uid_a;
  std::array<bool, 4> b{};
  ByteString uid_b;
};

}  // namespace nelvo::overlay
