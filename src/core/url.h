// turl: the small address helpers of the overlay and sharing code (host of
// a URL, percent encoding, dotted IPv4 texts, the nickname of a peer without
// a name, and whether an id is one of the process object's known commands).
//
// Stateless like tutil: every operation is static and callable from any
// thread, before or after the global instance g_url exists. All texts are
// 8-bit. IPv4 values are kept as the system stores them: in network byte
// order in memory, so the lowest byte of the 32-bit value is the first
// number of the dotted text.
#pragma once

#include <cstdint>
#include <functional>

#include "core/types.h"

namespace nelvo::core {

class turl {
 public:
  // The text after the first "://" (all of it when there is none), cut
  // before its first "/"; a port stays attached to the host.
  static ByteString host_of(const ByteString& url);
  // "%" and the (up to) two characters after it become one byte read as
  // hexadecimal, 0 when the pair is not hexadecimal; every other byte is
  // copied ("+" stays "+"). Empty when the conversion fails.
  static ByteString decode(const ByteString& text);
  // Keeps A-Z, a-z, 0-9 and "-.()[]_"; every other byte becomes "%" and two
  // upper-case hex digits. Empty when the conversion fails.
  static ByteString encode(const ByteString& text);
  // The four byte values in decimal joined by ".", lowest byte first.
  static ByteString ip_to_text(std::uint32_t ip);
  // The four bytes lowest first, each as two lower-case hex digits.
  static ByteString int_to_hex_le(std::uint32_t value);
  // "nelvo_" and int_to_hex_le of the address parsed from the dotted text
  // the way the socket library does (inet_addr); text it cannot parse gives
  // the all-ones address, so the nickname ends in "ffffffff".
  static ByteString ip_nickname(const ByteString& dotted);
  // Not empty, only digits and dots, exactly three dots (the numbers
  // themselves are not checked).
  static bool is_ipv4_text(const ByteString& text);
  // True when the process object's command list holds a command with that
  // id; false when there is no list or the lookup fails.
  static bool is_known_id(std::int32_t id);

  // How is_known_id reaches the command list: the process object installs a
  // lookup that answers the command's index in its list, or -1. An empty
  // function stands for an absent list.
  using KnownIdLookup = std::function<int(std::int32_t)>;
  static void set_known_id_lookup(KnownIdLookup lookup);
};

// The global instance, created by tprocess.startup and freed by shutdown.
extern turl* g_url;

}  // namespace nelvo::core
