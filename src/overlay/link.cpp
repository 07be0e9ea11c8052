/*
 * Encodes and decodes the bytes that a leaf and a router exchange on one link. parse_door_reply
 * turns the router's first answer into LinkKeys and a token, build_login uses both to make the
 * login, and obscure_payload and reveal_payload take the same keys for the payloads of messages.
 * The door reply itself is scrambled with the router's port, since its reader has no link keys
 * yet. Builders and parsers mirror each other byte for byte, so a layout change must be made on
 * both sides: door_reply_clear with parse_door_reply, build_login with parse_login.
 */
#include "overlay/link.h"

#include "core/bytes.h"
#include "core/util.h"
#include "crypto/crypto.h"
#include "crypto/peer_constants.h"
#include "crypto/sec_hash2.h"

namespace nelvo::overlay {

namespace {

using core::tutil;
using crypto::tcrypto;

}  // namespace

ByteString frame_message(std::uint8_t id, const ByteString& payload) {
  ByteString out;
  out.reserve(payload.size() + 3);
  // The length is cut to 16 bits: a payload of 65536 bytes would be announced as 0, and the reader
  // would take its bytes for new frames.
  core::put_le16(out, static_cast<std::uint16_t>(payload.size()));
  out.push_back(static_cast<char>(id));
  out += payload;
  return out;
}

ByteString obscure_payload(const LinkKeys& keys, const ByteString& payload) {
  if (keys.plain || payload.empty()) return payload;
  return tcrypto::scramble_salted(keys.key_index, keys.link_key, payload);
}

ByteString reveal_payload(const LinkKeys& keys, const ByteString& payload) {
  if (keys.plain || payload.empty()) return payload;
  return tcrypto::unscramble_salted(keys.key_index, keys.link_key, payload);
}

// Meant to be called in a loop until it stops returning frame, as one read may hold several
// messages. On the other two answers both buffer and out are left untouched.
FrameStatus take_frame(ByteString& buffer, Frame& out) {
  if (buffer.size() < 3) return FrameStatus::need_more;
  const std::size_t length = core::le16_at(buffer, 0);
  // Tested before waiting for the payload, so a refused length closes at once instead of
  // collecting up to 64 KB first.
  if (length > kMaxFramePayload) return FrameStatus::close;
  if (buffer.size() < length + 3) return FrameStatus::need_more;
  out.id = static_cast<std::uint8_t>(buffer[2]);
  out.payload.assign(buffer, 3, length);
  buffer.erase(0, length + 3);
  return FrameStatus::frame;
}

std::vector<RouterRecord> read_router_records(std::string_view bytes, std::size_t offset, std::size_t limit) {
  std::vector<RouterRecord> out;
  // Skipped records do not count towards the limit, because only out.size() is compared with it.
  for (std::size_t at = offset; at + 6 <= bytes.size() && out.size() < limit; at += 6) {
    if (bytes[at] == 0) continue;
    out.push_back({core::le32_at(bytes, at), core::le16_at(bytes, at + 4)});
  }
  return out;
}

DoorReply parse_door_reply(std::string_view buffer, std::uint16_t router_port) {
  DoorReply r;
  // The kind starts as need_more, so returning r unchanged asks the caller for more bytes; the
  // incomplete payload further down does the same.
  if (buffer.size() < 3) return r;
  const auto id = static_cast<std::uint8_t>(buffer[2]);
  if (id == msg_door_busy) {
    // The length field is not trusted here: whatever arrived is read.
    const ByteString clear = tcrypto::unscramble_f(ByteString(buffer.substr(3)), router_port);
    r.kind = DoorReply::busy;
    // Records begin at offset 21 here too, after the same fixed fields as in the other replies,
    // though the token and keys are not read.
    r.routers = read_router_records(clear, kMinDoorReply);
    r.consumed = buffer.size();
    return r;
  }
  if (id != msg_door_challenge && id != msg_door_plain && id != msg_door_obscured) {
    r.kind = DoorReply::close;
    return r;
  }
  const std::size_t length = core::le16_at(buffer, 0);
  // At least 21 bytes are needed for the fixed fields: leaf count 2, token 16, link key 2, key
  // index 1.
  if (length < kMinDoorReply || length > kMaxDoorReply) {
    r.kind = DoorReply::close;
    return r;
  }
  if (buffer.size() < length + 3) return r;
  const ByteString clear = tcrypto::unscramble_f(ByteString(buffer.substr(3, length)), router_port);
  r.kind = DoorReply::open;
  r.keys.challenged = id == msg_door_challenge;
  r.keys.plain = id == msg_door_plain;
  r.token = clear.substr(2, 16);
  r.keys.link_key = core::le16_at(clear, 18);
  r.keys.key_index = static_cast<std::uint8_t>(clear[20]);
  // Only the challenge form is read for routers: a 33-byte payload leaves 12 bytes after the fixed
  // fields, which is two records.
  if (r.keys.challenged) r.routers = read_router_records(clear, kMinDoorReply);
  r.consumed = length + 3;
  return r;
}

ByteString door_reply_clear(std::uint16_t leaf_count, const ByteString& token16, std::uint16_t link_key,
                            std::uint8_t key_index, const std::vector<RouterRecord>& routers) {
  ByteString clear;
  core::put_le16(clear, leaf_count);
  ByteString token = token16;
  // Forces the token to 16 bytes, since parse_door_reply finds the link key at the fixed offset
  // 18.
  token.resize(16, '\0');
  clear += token;
  core::put_le16(clear, link_key);
  clear.push_back(static_cast<char>(key_index));
  for (const auto& rec : routers) {
    core::put_le32(clear, rec.ipv4);
    core::put_le16(clear, rec.port);
  }
  return clear;
}

ByteString build_door_reply(std::uint8_t id, std::uint16_t router_port, std::uint16_t leaf_count,
                            const ByteString& token16, std::uint16_t link_key, std::uint8_t key_index,
                            const std::vector<RouterRecord>& routers) {
  const ByteString clear = door_reply_clear(leaf_count, token16, link_key, key_index, routers);
  return frame_message(id, tcrypto::scramble_f(clear, router_port));
}

// Answers the token, then hashes that answer together with a key derived from the link: 2 bytes of
// key, 2 of checksum and the 20-byte answer make the 24 bytes hashed. The proof is a zero byte,
// the 20-byte digest and its 2-byte checksum, 23 in all.
ByteString challenge_proof(const ByteString& token, const LinkKeys& keys) {
  crypto::TSecHash2 hash;
  ByteString a;
  if (!hash.AnswerChallenge(token, a) || a.size() != 20) return {};
  const std::uint16_t k = static_cast<std::uint16_t>(
      tcrypto::salted_key(keys.link_key, keys.key_index, crypto::peer_constants().link_table[keys.key_index]) + 1);
  ByteString h;
  core::put_le16(h, k);
  core::put_le16(h, tutil::keyword_hash(a));
  h += a;
  const ByteString s = tcrypto::sha1_32_copies(h);
  ByteString proof(1, '\0');
  proof += s;
  core::put_le16(proof, tutil::keyword_hash(s));
  return proof;
}

std::optional<LoginMessage> build_login(const LoginFields& f, const LinkKeys& keys, const ByteString& token) {
  LoginMessage m;
  ByteString& p = m.payload;
  if (keys.challenged) {
    p = challenge_proof(token, keys);
    if (p.size() != 23) return std::nullopt;
  } else {
    // An unchallenged login fills the field with 20 ASCII "0" characters, not zero bytes;
    // parse_login needs the same challenged flag to know which length to skip.
    p.assign(20, '0');
  }
  // Sent in units of 100 bytes per second: 250000 goes out as 2500.
  core::put_le16(p, static_cast<std::uint16_t>(f.upload_rate / 100));
  p.push_back(static_cast<char>(f.active_uploads));
  p.push_back(static_cast<char>(f.upload_limit));
  p.push_back('\0');
  p.push_back(static_cast<char>(f.upload_queue));
  core::put_le16(p, f.port);
  p += f.uid;
  p.push_back('\0');
  // The client name is always empty: the router reads 12 fixed bytes here.
  p.append(2, '\0');
  p += "KZAR";
  p.push_back('\0');
  core::put_le32(p, f.local_ipv4);
  p.push_back('\1');
  // Built before the identities so that its size can be reserved while they are added.
  const ByteString tail = "|" + f.machine_id;
  if (f.uid.empty()) {
    p += "register-" + std::to_string(f.register_number) + ":0";
  } else {
    for (const auto& e : f.identities) {
      const ByteString entry = e.pin + ":" + std::to_string(e.auth) + ";";
      // With 200 bytes written and a 33-byte tail, an entry of up to 17 bytes still fits. The loop
      // goes on after a miss, so a shorter entry further on may still be taken.
      if (p.size() + entry.size() + tail.size() <= kMaxLoginPayload)
        p += entry;
      else
        m.left_out.push_back(e);
    }
  }
  p += tail;
  if (p.size() > kMaxLoginPayload) return std::nullopt;  // uid or machine id far too long
  m.framed = frame_message(msg_login, obscure_payload(keys, p));
  return m;
}

std::optional<ParsedLogin> parse_login(std::string_view payload, bool challenged) {
  if (payload.size() < kMinLoginPayload || payload.size() > kMaxLoginPayload) return std::nullopt;
  ParsedLogin r;
  const std::size_t proof = challenged ? 23 : 20;
  r.proof = payload.substr(0, proof);
  std::size_t at = proof;
  if (at + 8 > payload.size()) return std::nullopt;
  r.upload_rate_100 = core::le16_at(payload, at);
  r.active_uploads = static_cast<std::uint8_t>(payload[at + 2]);
  r.upload_limit = static_cast<std::uint8_t>(payload[at + 3]);
  // Skips the byte at offset 4, where build_login writes a zero.
  r.upload_queue = static_cast<std::uint8_t>(payload[at + 5]);
  r.port = core::le16_at(payload, at + 6);
  at += 8;
  // The search starts after the binary fields, whose bytes may be zero themselves, so the first
  // zero found ends the uid.
  const auto zero = payload.find('\0', at);
  if (zero == std::string_view::npos) return std::nullopt;
  r.uid = payload.substr(at, zero - at);
  at = zero + 1;
  // Client name (empty) + 0 0 + "KZAR" + 0 + address (4) + 1.
  if (at + 12 > payload.size()) return std::nullopt;
  if (payload.substr(at, 7) != std::string_view("\0\0KZAR\0", 7) || payload[at + 11] != '\1') return std::nullopt;
  r.local_ipv4 = core::le32_at(payload, at + 7);
  at += 12;
  // The last bar separates the machine id, so the identities may contain a bar but the machine id
  // may not. A bar found before at belongs to the uid or the fixed bytes and is refused.
  const auto bar = payload.rfind('|');
  if (bar == std::string_view::npos || bar < at) return std::nullopt;
  r.identities = payload.substr(at, bar - at);
  r.machine_id = payload.substr(bar + 1);
  return r;
}

std::vector<ByteString> contact_auth_messages(const std::vector<IdentityEntry>& entries) {
  std::vector<ByteString> out;
  out.reserve(entries.size());
  // The separator differs from the login's: pin 5 at level 2 is "5;2" here but "5:2;" there.
  for (const auto& e : entries) out.push_back(e.pin + ";" + std::to_string(e.auth));
  return out;
}

}  // namespace nelvo::overlay
