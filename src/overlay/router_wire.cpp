/*
 * Turns the router's wire bytes into structs, and the user-id proof back into bytes and text. The
 * readers keep no state between calls: they check lengths before reading at fixed offsets, copy
 * the fields out, and answer malformed input with nothing or with the result's default kind. The
 * semicolon-separated messages share split_fields, whose last field takes the rest. Only the
 * rolling scramble carries something from call to call, in the key its caller holds.
 */
#include "overlay/router_wire.h"

#include "core/bytes.h"
#include "crypto/crypto.h"
#include "crypto/sha1.h"

namespace nelvo::overlay {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<ByteString> read_hex(std::string_view text, std::size_t bytes) {
  // The exact length is demanded, so a field that is cut short or has text after it is refused.
  if (text.size() != bytes * 2) return std::nullopt;
  ByteString out;
  out.reserve(bytes);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

ByteString to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  ByteString out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Splits at the first `count` semicolons: count + 1 fields, the last one the
// rest (it may hold further semicolons: data).
std::optional<std::vector<std::string_view>> split_fields(std::string_view text, std::size_t count) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Too few semicolons refuse the whole text, so callers may index up to field count without a
    // test.
    const auto semi = text.find(';', at);
    if (semi == std::string_view::npos) return std::nullopt;
    out.push_back(text.substr(at, semi - at));
    at = semi + 1;
  }
  out.push_back(text.substr(at));
  return out;
}

}  // namespace

// --- front door ---

std::uint16_t seed_key(std::string_view block) {
  // Adds four little-endian 16-bit words of the digest, from bytes 3, 7, 11 and 15, and keeps the
  // low 16 bits: four words of 0x5000 sum to 0x14000 and give 0x4000.
  const ByteString d = crypto::TSha1::hash(block);
  std::uint32_t sum = 0;
  for (std::size_t at : {3u, 7u, 11u, 15u}) sum += core::le16_at(d, at);
  return static_cast<std::uint16_t>(sum & 0xFFFF);
}

// Changes the bytes in place and leaves the follow-on key in key, so the result depends on the
// order of the calls.
void rolling_scramble(ByteString& bytes, std::uint16_t& key) {
  key = crypto::tcrypto::scramble_in_place(
      crypto::ScramblerPair::f, std::span(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()), key);
}

void rolling_unscramble(ByteString& bytes, std::uint16_t& key) {
  key = crypto::tcrypto::unscramble_in_place(
      crypto::ScramblerPair::f, std::span(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()), key);
}

FirstBytes read_first_bytes(std::string_view bytes) {
  FirstBytes r;
  if (bytes.size() < 3 || bytes.size() > kDoorFirstRead) return r;
  // The length must match the read exactly: ten bytes are a frame when the first two say 7. This
  // test goes first, so a seed that happens to begin with its own size less 3 is read as a frame.
  if (core::le16_at(bytes, 0) == bytes.size() - 3) {
    r.kind = FirstBytes::frame;
    r.id = static_cast<std::uint8_t>(bytes[2]);
    r.payload = ByteString(bytes.substr(3));
    return r;
  }
  // Longer first reads that are not a frame come from no peer of ours; they
  // are closed like short ones.
  if (bytes.size() < kSeedMin || bytes.size() > kSeedMax) return r;
  r.kind = FirstBytes::seed;
  r.rolling = true;
  return r;
}

OpenerVerdict read_leaf_opener(std::string_view payload) {
  // The third byte decides refusal, the first two the mode: 6 6 5 is plain, 6 1 5 obscured.
  if (payload.size() < 3 || payload[2] != 5) return OpenerVerdict::refuse;
  return payload[0] == 6 && payload[1] == 6 ? OpenerVerdict::plain : OpenerVerdict::obscured;
}

// --- login ---

std::optional<RouterLogin> read_router_login(std::string_view p) {
  // The lower bound covers the fixed fields below, which reach up to byte 27.
  if (p.size() < 32 || p.size() > 250) return std::nullopt;
  RouterLogin r;
  r.upload_rate_100 = core::le16_at(p, 20);
  r.active_uploads = static_cast<std::uint8_t>(p[22]);
  r.upload_limit = static_cast<std::uint8_t>(p[23]);
  r.queued_uploads = static_cast<std::uint8_t>(p[25]);
  r.port = core::le16_at(p, 26);
  const auto zero = p.find('\0', kLoginFieldsEnd);
  if (zero == std::string_view::npos) return std::nullopt;
  r.nick = ByteString(p.substr(kLoginFieldsEnd, zero - kLoginFieldsEnd));
  const std::size_t rest = zero + 1 + kLoginMiddle;
  // A login that ends before this point is still accepted, with an empty contact text.
  if (rest < p.size()) r.contact_text = ByteString(p.substr(rest));
  return r;
}

ContactText read_contact_text(std::string_view text) {
  ContactText r;
  ByteString t(text);
  std::string_view list = t;
  if (t.find('|') != ByteString::npos) {
    // Each search starts from the front again, so a run of semicolons before a bar goes too:
    // "a;b;;|m" becomes "a;b|m", with contacts a and b and machine id m.
    for (std::size_t at; (at = t.find(";|")) != ByteString::npos;) t.replace(at, 2, "|");
    const auto bar = t.find('|');
    // This view must be taken after the replacements, which shift the text it points into.
    list = std::string_view(t).substr(0, bar);
    r.machine_id = t.substr(bar + 1);
  }
  std::size_t at = 0;
  // The last item has no semicolon after it; semi then becomes the list's size and the next at
  // ends the loop. Empty items are skipped.
  while (at <= list.size()) {
    auto semi = list.find(';', at);
    if (semi == std::string_view::npos) semi = list.size();
    if (semi > at) r.contacts.emplace_back(list.substr(at, semi - at));
    at = semi + 1;
  }
  return r;
}

bool is_valid_pin(std::string_view t) {
  if (t.size() != 8) return false;
  // Digits and ASCII letters of either case alternate, digit first, as in "1a2B3c4D".
  for (std::size_t i = 0; i < 8; ++i)
    if (i % 2 == 0 ? !is_digit(t[i]) : !is_letter(t[i])) return false;
  return true;
}

// --- stored files ---

bool is_plain_store_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxStoredName || name == "." || name == "..") return false;
  // Refuses two dots anywhere, so "a..b" fails as well.
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    const auto b = static_cast<std::uint8_t>(c);
    // Tested as an unsigned byte, so values from 0x80 up pass; a signed char would put them below
    // 0x20. The store's line-based owner index needs the newline refused.
    if (b < 0x20 || b == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

std::optional<std::uint64_t> read_decimal(std::string_view text) {
  // Nineteen digits reach at most 10^19 - 1, which fits in 64 bits, so the sum below cannot
  // overflow. Leading zeros count towards the nineteen.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::optional<StoredRead> read_stored_read(std::string_view payload, bool with_offset) {
  // Without an offset the name is the last field and may hold semicolons. With one, "x;a;b;5"
  // leaves "b;5" as the offset and is refused.
  const auto f = split_fields(payload, with_offset ? 2 : 1);
  if (!f) return std::nullopt;
  StoredRead r;
  r.first = ByteString((*f)[0]);
  r.name = ByteString((*f)[1]);
  if (with_offset) {
    const auto o = read_decimal((*f)[2]);
    if (!o) return std::nullopt;
    r.offset = *o;
  }
  return r;
}

std::optional<StoredWrite> read_stored_write(std::string_view payload) {
  // Five fields, of which the first is not used. The data comes last and keeps its semicolons:
  // "x;0;3;n;a;b" gives offset 0, total 3, "n" and "a;b".
  const auto f = split_fields(payload, 4);
  if (!f) return std::nullopt;
  const auto offset = read_decimal((*f)[1]);
  const auto total = read_decimal((*f)[2]);
  if (!offset || !total) return std::nullopt;
  return StoredWrite{*offset, *total, ByteString((*f)[3]), ByteString((*f)[4])};
}

std::optional<StoredPiece> read_stored_piece(std::string_view payload) {
  const auto f = split_fields(payload, 3);
  if (!f) return std::nullopt;
  const auto offset = read_decimal((*f)[1]);
  const auto total = read_decimal((*f)[2]);
  if (!offset || !total) return std::nullopt;
  return StoredPiece{ByteString((*f)[0]), *offset, *total, ByteString((*f)[3])};
}

// --- UDP ---

UdpDatagram read_udp_datagram(std::string_view d) {
  UdpDatagram r;
  if (d.empty() || d.size() > kUdpMax) return r;
  switch (static_cast<RouterUdp>(d[0])) {
    case RouterUdp::echo:
      r.kind = UdpDatagram::echo;
      break;
    case RouterUdp::keepalive:
      // The slot takes bytes 1 and 2; a shorter datagram keeps the default kind.
      if (d.size() >= 3) {
        r.kind = UdpDatagram::keepalive;
        r.slot = core::le16_at(d, 1);
      }
      break;
    case RouterUdp::relay:
      if (d.size() >= kRelayMin && d.size() <= kRelayMax) {
        r.kind = UdpDatagram::relay;
        r.target_ipv4 = core::le32_at(d, 1);
      }
      break;
    default:
      break;
  }
  return r;
}

// --- user-id proof ---

ByteString uid_proof_data(std::string_view token16, std::uint32_t router_ipv4, std::uint16_t router_port,
                          std::string_view uid) {
  ByteString d(kUidProofContext);
  // The zero byte ends the context. With a 16-byte token and an 8-character uid, 31 bytes follow
  // it: 1 + 16 + 4 + 2 + 8, address and port little-endian.
  d.push_back('\0');
  d += token16;
  core::put_le32(d, router_ipv4);
  core::put_le16(d, router_port);
  d += uid;
  return d;
}

std::optional<UidProof> read_uid_proof(std::string_view payload) {
  // Checks form only, not the signature itself. A further semicolon lands in the last field and
  // fails its length of 128 digits.
  const auto f = split_fields(payload, 2);
  if (!f || !is_valid_pin((*f)[0])) return std::nullopt;
  auto key = read_hex((*f)[1], 32);
  auto sig = read_hex((*f)[2], 64);
  if (!key || !sig) return std::nullopt;
  return UidProof{ByteString((*f)[0]), std::move(*key), std::move(*sig)};
}

ByteString uid_proof_text(const UidProof& proof) {
  // read_uid_proof() reads this text back when the uid is a valid pin, the key 32 bytes and the
  // signature 64.
  return proof.uid + ";" + to_hex(proof.public_key) + ";" + to_hex(proof.signature);
}

}  // namespace nelvo::overlay
