// tutil::scrambled_request_field lives with the peer crypto, which owns its
// scramblers and constants.
//
// Clear field, before the two scrambling passes (pair A under
// request_field_key_a, then pair B under request_field_key_b):
// | offset | size | content                                                  |
// |--------|------|----------------------------------------------------------|
// | 0      | 1    | r1, random 0..254                                        |
// | 1      | 4    | t, the tick count, little-endian                         |
// | 5      | 1    | 0                                                        |
// | 6      | 1    | r2, random 0..254                                        |
// | 7      | 2    | keyword_hash(the 4 bytes of t) + request_field_addend, LE |
// | 9      | n    | the payload                                              |
// Result: the scrambled length as 2 bytes little-endian, a line feed, then
// the scrambled bytes.
#include "core/clock.h"
#include "core/util.h"
#include "crypto/crypto.h"
#include "crypto/random.h"

namespace nelvo::core {

ByteString tutil::scrambled_request_field(const ByteString& payload) {
  // The length travels in two bytes: a payload that cannot be framed is
  // refused (empty result) rather than sent with a wrong length.
  constexpr std::size_t kHeader = 9;
  if (payload.size() > 0xFFFF - kHeader) return {};
  const auto r1 = crypto::random_between(0, 254);
  const auto r2 = crypto::random_between(0, 254);
  if (!r1 || !r2) return {};
  const auto& pc = crypto::peer_constants();
  const ByteString ticks = u32_to_bytes(static_cast<std::uint32_t>(clock().ticks()));
  const auto check = static_cast<std::uint16_t>(keyword_hash(ticks) + pc.request_field_addend);

  ByteString field;
  field.reserve(kHeader + payload.size());
  field.push_back(static_cast<char>(*r1));
  field += ticks;
  field.push_back('\0');
  field.push_back(static_cast<char>(*r2));
  field += u16_to_bytes(check);
  field += payload;
  field = crypto::tcrypto::scramble_b(crypto::tcrypto::scramble_a(field, pc.request_field_key_a),
                                      pc.request_field_key_b);
  return u16_to_bytes(static_cast<std::uint16_t>(field.size())) + '\n' + field;
}

}  // namespace nelvo::core
