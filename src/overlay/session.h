// TYOXNetworkSession: the session record of the text command protocol, two
// sides of four flags and an identity each, joined with "|" on the wire.
//
// Stand-in until the text command protocol lands: sessions are made with a
// fresh id and cleared flags; registering them with the protocol object
// comes with the protocol.
#pragma once

#include <array>

#include "core/types.h"

namespace nelvo::overlay {

class TYOXNetworkSession {
 public:
  // A new session: a fresh id (a new GUID's text without braces), all flags clear.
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
