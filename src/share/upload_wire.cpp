/*
 * Translates between raw bytes on an upload connection and the requests and replies the server
 * works with. classify_opening sorts the first bytes of a connection; for framed ones read_frame
 * removes two scrambling layers, and parse_request turns the typed fields of the body into a
 * TransferRequest. In the other direction build_frame wraps a body in the same layers, and
 * obscure_reply hides a text reply under the requester's key. The functions keep no state between
 * calls: callers hold the buffered bytes and pass the running key on to whatever they send next.
 */
#include "share/upload_wire.h"

#include <cstring>
#include <span>

#include "core/bytes.h"
#include "core/util.h"
#include "crypto/crypto.h"
#include "crypto/peer_constants.h"
#include "crypto/random.h"

namespace nelvo::share {

namespace {

using core::tutil;
using crypto::tcrypto;

// Falls back to 0 when no random number is available, so building a message does not fail for that
// reason.
char random_byte(int hi) { return static_cast<char>(crypto::random_between(0, hi).value_or(0)); }

// Two random bytes, a filler count of 1 to 16 and that many random bytes.
ByteString random_head() {
  ByteString h;
  h.push_back(random_byte(254));
  h.push_back(random_byte(254));
  // read_frame finds this count at offset 2 and uses it to skip the filler.
  const int c = 1 + crypto::random_between(0, 15).value_or(0);
  h.push_back(static_cast<char>(c));
  for (int i = 0; i < c; ++i) h.push_back(random_byte(254));
  return h;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Without leading and trailing blanks and control bytes.
ByteString trim(std::string_view s) {
  // Compared as unsigned, since bytes from 0x80 up could otherwise be negative and be trimmed as
  // control bytes.
  std::size_t a = 0, b = s.size();
  while (a < b && static_cast<unsigned char>(s[a]) <= ' ') ++a;
  while (b > a && static_cast<unsigned char>(s[b - 1]) <= ' ') --b;
  return ByteString(s.substr(a, b - a));
}

}  // namespace

Opening classify_opening(std::string_view b) {
  const std::size_t n = b.size();
  if (starts_with(b, kBitTorrentHeader)) return n == kBitTorrentHandshakeSize ? Opening::bittorrent : Opening::bittorrent_short;
  // Seven bytes is also the one short length the next line does not hold back, so a 7-byte opening
  // that is no probe goes on to the text and frame tests.
  if (n == 7 && (starts_with(b, kFirewallTestProbe) || starts_with(b, kPeerProbe))) return Opening::probe;
  if (n < 10 && n != 7) return Opening::wait;
  const std::string_view first4 = b.substr(0, 4);
  if (first4 == "GET " || first4 == "CHAT" || first4 == "PUSH") {
    const bool crlf = b.find("\r\n\r\n") != std::string_view::npos;
    const bool lf = b.find("\n\n") != std::string_view::npos;
    if (!crlf && !lf) return Opening::wait;
    // A push hand-off ends in two bare line feeds, as push_handoff_text writes it. One that ends
    // in CRLF pairs is refused like the other text requests.
    if (starts_with(b, "PUSH ") && lf && !crlf) return Opening::text_push;
    return Opening::text_refused;
  }
  return Opening::frame;
}

// Layout: two random bytes, filler count c, c filler bytes, a two-byte length d, then d body
// bytes. With c = 4 and d = 30 the length sits at offset 7, the body at 9, and 39 bytes are
// needed.
Frame read_frame(std::string_view buffered) {
  Frame f;
  if (buffered.size() < 3) return f;
  // The outer layer is a stream: unscrambling what is buffered gives the
  // frame's prefix, whatever arrives later.
  const auto& k = crypto::peer_constants();
  const ByteString plain = tcrypto::unscramble_f(ByteString(buffered), k.transfer_outer_key);
  const std::size_t c = core::u8_at(plain, 2);
  // Checked as soon as the count is readable, so a bad opening is closed at once instead of
  // waiting for more bytes.
  if (c > kMaxFillerCount) {
    f.status = FrameStatus::close;
    return f;
  }
  if (plain.size() < c + 5) return f;
  const std::size_t d = core::le16_at(plain, 3 + c);
  if (d < kMinBodyLength) {
    f.status = FrameStatus::close;
    return f;
  }
  if (plain.size() < c + d + 5) return f;
  // The inner layer covers the body alone and starts afresh there, so it can only be removed once
  // all d bytes have arrived.
  const ByteString body = tcrypto::unscramble_e(plain.substr(c + 5, d), k.transfer_inner_key);
  f.status = FrameStatus::complete;
  f.kind = FrameKind{core::u8_at(body, 0)};
  f.body = body.substr(1);
  return f;
}

// The reverse of read_frame: the inner layer goes on the body first, then the outer one over
// everything. The length field has 16 bits, so a body must stay below 65536 bytes.
ByteString build_frame(std::string_view body) {
  const auto& k = crypto::peer_constants();
  ByteString frame = random_head();
  frame += tutil::u16_to_bytes(static_cast<std::uint16_t>(body.size()));
  frame += tcrypto::scramble_e(ByteString(body), k.transfer_inner_key);
  return tcrypto::scramble_f(frame, k.transfer_outer_key);
}

std::vector<TypedField> read_typed_fields(std::string_view body, std::size_t more_than) {
  std::vector<TypedField> out;
  std::size_t pos = 0;
  // more_than decides about an empty field at the very end, which is exactly 3 bytes: a limit of 2
  // still reads it, a limit of 3 does not.
  while (body.size() - pos > more_than && body.size() - pos >= 3) {
    const std::size_t n = core::le16_at(body, pos);
    const std::uint8_t type = core::u8_at(body, pos + 2);
    pos += 3;
    // A field cut short ends the walk, and the ones before it are still returned. Their values are
    // views, so body has to outlive them.
    if (n > body.size() - pos) break;
    out.push_back({type, body.substr(pos, n)});
    pos += n;
  }
  return out;
}

ByteString typed_field(std::uint8_t type, std::string_view value) {
  ByteString f = tutil::u16_to_bytes(static_cast<std::uint16_t>(value.size()));
  f.push_back(static_cast<char>(type));
  f += value;
  return f;
}

ByteString client_name_of(std::string_view version) {
  const ByteString t = trim(version);
  return tutil::first_word(t);
}

std::int32_t build_number_of(std::string_view version) {
  const ByteString t = trim(version);
  const std::size_t blank = t.find(' ');
  if (blank == ByteString::npos) return 0;
  std::size_t at = blank;
  // The build is what follows the third dot after the first blank: "Name 2.1.8.3042" gives 3042,
  // and "Name 2.1.8" gives 0.
  for (int dots = 0; dots < 3; ++dots) {
    at = t.find('.', at + 1);
    if (at == ByteString::npos) return 0;
  }
  const ByteString digits = t.substr(at + 1);
  // Nine digits at most, so the value cannot overflow 32 bits.
  if (digits.empty() || digits.size() > 9) return 0;
  std::int32_t v = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return 0;
    v = v * 10 + (ch - '0');
  }
  return v;
}

// A repeated field overwrites the earlier one. Values of the wrong length are ignored, yet their
// type is still entered in order.
TransferRequest parse_request(std::string_view fields) {
  TransferRequest r;
  for (const TypedField& f : read_typed_fields(fields, 3)) {
    const std::string_view v = f.value;
    const auto type = static_cast<RequestField>(f.type);
    switch (type) {
      case RequestField::reply_key:
        // Without a key in the known mode no reply could be obscured for the requester, so the
        // remaining fields are not read.
        if (v.size() < 3 || core::u8_at(v, 0) != 1) {
          r.unsupported_mode = true;
          return r;
        }
        r.reply_key = core::le16_at(v, 1);
        break;
      case RequestField::hash:
        if (v.size() == 20) r.hash = ByteString(v);
        break;
      case RequestField::address_block:
        if (v.size() >= 10) {
          r.has_address = true;
          r.address = core::le32_at(v, 0);
          r.port = core::le16_at(v, 4);
          r.local_address = core::le32_at(v, 6);
          // Keeps whole 6-byte records only: a 25-byte value has 15 bytes after the fixed part, of
          // which 12 are kept.
          const std::size_t records = (v.size() - 10) / 6;
          r.push_hosts = ByteString(v.substr(10, records * 6));
        }
        break;
      case RequestField::version:
        r.has_version = true;
        r.client_name = client_name_of(v);
        r.build = build_number_of(v);
        break;
      case RequestField::wants_details:
        if (!v.empty() && core::u8_at(v, 0) == 1) r.wants_details = true;
        break;
      case RequestField::wants_piece_hashes:
        if (!v.empty() && core::u8_at(v, 0) == 1) r.wants_piece_hashes = true;
        break;
      case RequestField::range64:
        if (v.size() == 16) {
          const auto first = static_cast<std::int64_t>(core::le64_at(v, 0));
          const auto last = static_cast<std::int64_t>(core::le64_at(v, 8));
          // Both bounds at -1 ask for the whole file, which start_file_reply answers with 200
          // instead of 206.
          if (first == -1 && last == -1) {
            r.first = r.last = -1;
            r.ranged = false;
          } else {
            r.first = first;
            r.last = last;
            r.ranged = true;
          }
        }
        break;
      case RequestField::range32:
        if (v.size() == 8) {
          r.first = core::le32_at(v, 0);
          r.last = core::le32_at(v, 4);
          r.ranged = true;
        }
        break;
      case RequestField::alt_sources:
        r.alt_sources = ByteString(v);
        break;
      default:
        // Goes to the next field directly, so unknown types do not appear in order.
        continue;  // unknown and ignored types are skipped
    }
    r.order.push_back(type);
  }
  return r;
}

std::optional<ByteString> encode_push_greeting(std::string_view hash, std::string_view token) {
  if (hash.size() != 20 || token.size() > kMaxPushToken) return std::nullopt;
  ByteString body;
  body.push_back(static_cast<char>(FrameKind::push_greeting));
  // The token has to precede the hash, because push_handoff_text stops reading at the hash.
  body += typed_field(static_cast<std::uint8_t>(PushField::token), token);
  body += typed_field(static_cast<std::uint8_t>(PushField::hash), hash);
  // Gives 2 to 9 random bytes after the hash.
  const int trailing = 1 + crypto::random_between(1, 8).value_or(1);
  for (int i = 0; i < trailing; ++i) body.push_back(random_byte(255));
  return build_frame(body);
}

std::optional<ByteString> push_handoff_text(std::string_view body) {
  ByteString token;
  for (const TypedField& f : read_typed_fields(body, 2)) {
    const auto type = static_cast<PushField>(f.type);
    if (type == PushField::token) token = ByteString(f.value);
    // The hash ends the greeting: what follows it is random padding.
    if (type == PushField::hash && f.value.size() >= 20)
      return "PUSH SHA1:" + tutil::bytes_to_hex(ByteString(f.value.substr(0, 20))) + token + "\n\n";
  }
  return std::nullopt;
}

ByteString reply_head(std::string_view status) {
  ByteString t = "HTTP/1.1 ";
  t += status;
  t += "\r\nServer: ";
  t += kServerVersion;
  t += ' ';
  t += kServerVersion;
  t += "\r\n";
  return t;
}

ByteString status_reply_text(std::string_view status) { return reply_head(status) + "\r\n"; }

ByteString obscure_reply(std::string_view text, std::uint16_t key, std::uint16_t& running_key) {
  // The random head is obscured together with the text, so the requester has to unscramble from
  // the first byte and then skip it. running_key ends as the state after the last text byte, ready
  // for data that follows.
  ByteString message = random_head();
  message += text;
  running_key = tcrypto::scramble_in_place(
      crypto::ScramblerPair::c,
      std::span<unsigned char>(reinterpret_cast<unsigned char*>(message.data()), message.size()), key);
  return message;
}

}  // namespace nelvo::share
