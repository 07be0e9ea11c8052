// The link's wire form: frames, obscuring, the opener, the door reply and
// the login, checked against the byte layouts.
#include "overlay/link.h"

#include <gtest/gtest.h>

#include "crypto/crypto.h"

namespace nelvo::overlay {
namespace {

// Takes ints so that values above 127 and zero bytes can be written without casts or an explicit
// length.
ByteString bytes(std::initializer_list<int> values) {
  ByteString s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

std::uint32_t ip(int a, int b, int c, int d) {
  return static_cast<std::uint32_t>(a | (b << 8) | (c << 16) | (d << 24));
}

TEST(LinkFrame, OpenerIsTheHelloFrame) {
  EXPECT_EQ(kOpener, bytes({0x03, 0x00, 0x5A, 0x06, 0x06, 0x05}));
  // The length field counts the payload without the id: three bytes here, stored as 03 00 ahead of
  // the id 5A.
  EXPECT_EQ(kOpener, frame_message(msg_hello, bytes({6, 6, 5})));
}

TEST(LinkFrame, ReaderTakesUpTo65533AndClosesAbove) {
  ByteString buf = frame_message(37, ByteString(65533, 'x'));
  buf += frame_message(103, "");
  Frame f;
  // A copy, so that the incomplete read cannot disturb the buffer used for the complete ones.
  ByteString partial = buf.substr(0, 100);
  EXPECT_EQ(take_frame(partial, f), FrameStatus::need_more);
  ASSERT_EQ(take_frame(buf, f), FrameStatus::frame);
  EXPECT_EQ(f.id, 37);
  EXPECT_EQ(f.payload.size(), 65533u);
  // The first call removed its frame from the buffer, so the next call starts at the second one.
  // The same Frame is reused, and its old payload must be gone.
  ASSERT_EQ(take_frame(buf, f), FrameStatus::frame);
  EXPECT_EQ(f.id, 103);
  EXPECT_TRUE(f.payload.empty());
  EXPECT_TRUE(buf.empty());
  for (int high : {0xFE, 0xFF}) {
    // Lengths 0xFFFE and 0xFFFF, just above 65533 (0xFFFD). Three bytes are enough to close the
    // link; the reader does not wait for the payload.
    ByteString bad = bytes({high, 0xFF, 1});
    EXPECT_EQ(take_frame(bad, f), FrameStatus::close);
  }
}

TEST(LinkFrame, ObscuringKeepsEmptyPayloadsAndPlainLinksAsTheyAre) {
  // The values are link key, key index, plain and challenged, in that order.
  LinkKeys obscured{0x1234, 7, false, false};
  LinkKeys plain{0x1234, 7, true, false};
  EXPECT_EQ(frame_message(103, obscure_payload(obscured, "")), bytes({0, 0, 103}));
  EXPECT_EQ(obscure_payload(plain, "hello"), "hello");
  const ByteString sent = obscure_payload(obscured, "hello");
  // Two salt bytes go in front of the five of the text. An empty payload gets no salt, which is
  // why the frame above has length 0.
  EXPECT_EQ(sent.size(), 7u);
  EXPECT_NE(sent.substr(2), "hello");
  EXPECT_NE(sent[0], 0);  // the salt is never 0
  EXPECT_EQ(reveal_payload(obscured, sent), "hello");
  EXPECT_EQ(reveal_payload(plain, "hello"), "hello");
}

TEST(DoorReply, FormsAndLengths) {
  // The reply is scrambled with this port, so building and parsing must use the same one.
  const std::uint16_t port = 5010;
  const ByteString token = "0123456789abcdef";
  // The first address begins with a 0 octet without being zero as a whole, and the parser still
  // skips it.
  const std::vector<RouterRecord> two = {{ip(0, 1, 2, 3), 100}, {ip(10, 0, 0, 9), 5011}};
  struct Case {
    const char* name;
    ByteString wire;
    DoorReply::Kind kind;
    bool plain, challenged;
    std::vector<RouterRecord> routers;
  } cases[] = {
      {"'8' obscured", build_door_reply('8', port, 3, token, 0xBEEF, 9, two), DoorReply::open, false, false, {}},
      {"'<' plain", build_door_reply('<', port, 3, token, 0xBEEF, 9, two), DoorReply::open, true, false, {}},
      {"'3' challenge: records after the keys, a 0 record skipped",
       build_door_reply('3', port, 3, token, 0xBEEF, 9, two), DoorReply::open, false, true, {two[1]}},
      {"';' busy", build_door_reply(';', port, 3, token, 0, 0, two), DoorReply::busy, false, false, {two[1]}},
      {"unknown id", build_door_reply('7', port, 3, token, 0, 0, {}), DoorReply::close, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse_door_reply(c.wire, port);
    ASSERT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.routers, c.routers);
    // Keys and token come with an open reply; a busy one brings just other routers to try.
    if (c.kind == DoorReply::open) {
      EXPECT_EQ(r.keys.plain, c.plain);
      EXPECT_EQ(r.keys.challenged, c.challenged);
      EXPECT_EQ(r.keys.link_key, 0xBEEF);
      EXPECT_EQ(r.keys.key_index, 9);
      EXPECT_EQ(r.token, token);
      EXPECT_EQ(r.consumed, c.wire.size());
      // With its last byte missing an open reply is not read in part: the caller has to wait for
      // more.
      EXPECT_EQ(parse_door_reply(c.wire.substr(0, c.wire.size() - 1), port).kind, DoorReply::need_more);
    }
  }
}

TEST(DoorReply, BusyReadsWhatArrivedAndBadLengthsClose) {
  const std::uint16_t port = 4242;
  ByteString busy = build_door_reply(';', port, 0, "", 0, 0, {{ip(9, 9, 9, 9), 1}, {ip(8, 8, 8, 8), 2}});
  // An open reply would now wait for the missing bytes, but a busy one yields both its records at
  // once.
  busy[0] = static_cast<char>(0xFF);  // length field claims more than sent
  EXPECT_EQ(parse_door_reply(busy, port).routers.size(), 2u);

  // One length too short and one too long for an open reply; both are refused although the frames
  // are complete.
  ByteString clear20(20, 'a');
  ByteString clear2049(2049, 'a');
  for (const auto* clear : {&clear20, &clear2049}) {
    const ByteString wire = frame_message('8', crypto::tcrypto::scramble_f(*clear, port));
    EXPECT_EQ(parse_door_reply(wire, port).kind, DoorReply::close) << clear->size();
    // The length alone decides: a short head already closes.
    EXPECT_EQ(parse_door_reply(wire.substr(0, 3), port).kind, DoorReply::close);
  }
  // Two bytes hold the length but not yet the id, so nothing can be decided.
  EXPECT_EQ(parse_door_reply(ByteString("\x15\x00", 2), port).kind, DoorReply::need_more);
}

LoginFields signed_in_fields() {
  LoginFields f;
  // Sent in whole hundreds: 12345 goes out as 123, and the parser returns 123 too.
  f.upload_rate = 12345;
  f.active_uploads = 2;
  f.upload_limit = 25;
  f.upload_queue = 4;
  f.port = 0x1392;
  f.uid = "ABCDEFGH";
  f.local_ipv4 = ip(192, 168, 1, 20);
  f.identities = {{"PINAAAAA", 1}, {"PINBBBBB", 12}};
  f.machine_id = "0123456789ABCDEF";
  return f;
}

TEST(Login, LayoutSignedInAndObscuredAsSent) {
  LinkKeys keys{0x4321, 3, false, false};
  const auto m = build_login(signed_in_fields(), keys, "");
  ASSERT_TRUE(m);
  // Without a challenge, twenty '0' characters stand where the proof would be.
  ByteString want(20, '0');
  want += bytes({123 & 0xFF, 0, 2, 25, 0, 4, 0x92, 0x13});
  want += "ABCDEFGH";
  want += bytes({0, 0, 0});
  want += "KZAR";
  want += bytes({0, 192, 168, 1, 20, 1});
  want += "PINAAAAA:1;PINBBBBB:12;|0123456789ABCDEF";
  EXPECT_EQ(m->payload, want);
  // The payload is 89 bytes: the salt makes it 91 and the three-byte frame header 94. The length
  // field holds 91, and the byte after it, the login's id, is 0.
  ASSERT_EQ(m->framed.size(), want.size() + 2 + 3);
  EXPECT_EQ(static_cast<std::uint8_t>(m->framed[0]), want.size() + 2);
  EXPECT_EQ(m->framed[2], 0);
  EXPECT_EQ(crypto::tcrypto::unscramble_salted(3, 0x4321, m->framed.substr(3)), want);
  EXPECT_TRUE(m->left_out.empty());

  keys.plain = true;
  EXPECT_EQ(build_login(signed_in_fields(), keys, "")->framed.substr(3), want);

  // The parser takes the payload before obscuring; its second argument says whether a challenge
  // proof leads it.
  const auto parsed = parse_login(want, false);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->uid, "ABCDEFGH");
  EXPECT_EQ(parsed->port, 0x1392);
  EXPECT_EQ(parsed->upload_rate_100, 123);
  EXPECT_EQ(parsed->local_ipv4, ip(192, 168, 1, 20));
  EXPECT_EQ(parsed->identities, "PINAAAAA:1;PINBBBBB:12;");
  EXPECT_EQ(parsed->machine_id, "0123456789ABCDEF");
}

TEST(Login, WithoutProfileRegistersWithANumber) {
  LoginFields f = signed_in_fields();
  f.uid.clear();
  // Two below 2^32, so a number handled as signed 32-bit would print as -2. With no uid the
  // contacts left in the fields are not sent; the register entry takes their place.
  f.register_number = 4294967294u;
  LinkKeys plain{0, 0, true, false};
  const auto m = build_login(f, plain, "");
  ASSERT_TRUE(m);
  const auto parsed = parse_login(m->payload, false);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->uid, "");
  EXPECT_EQ(parsed->identities, "register-4294967294:0");
}

TEST(Login, ContactsBeyondTheRoutersLimitFollowAsMessage182) {
  LoginFields f = signed_in_fields();
  f.identities.clear();
  // Five-digit numbers and one-digit levels make each entry exactly 11 characters, as in
  // "PIN10000:0;", so entries can be counted by dividing.
  for (int i = 0; i < 40; ++i) f.identities.push_back({"PIN" + std::to_string(10000 + i), i % 3});
  const auto m = build_login(f, LinkKeys{1, 1, false, false}, "");
  ASSERT_TRUE(m);
  EXPECT_LE(m->payload.size(), kMaxLoginPayload);
  // Less than one entry of room is left, so the login was filled as far as whole entries allow.
  EXPECT_GT(m->payload.size(), kMaxLoginPayload - 11);
  ASSERT_FALSE(m->left_out.empty());
  const auto parsed = parse_login(m->payload, false);
  ASSERT_TRUE(parsed);
  const std::size_t sent = parsed->identities.size() / 11;
  EXPECT_EQ(sent + m->left_out.size(), 40u);
  // Contacts are sent in order and none is lost: the first one left out directly follows the last
  // one sent.
  EXPECT_EQ(m->left_out.front().pin, "PIN" + std::to_string(10000 + sent));
  // In the separate message a semicolon stands between pin and level, where the login uses a
  // colon.
  EXPECT_EQ(contact_auth_messages({{"PINAAAAA", 2}}), std::vector<ByteString>{"PINAAAAA;2"});
}

TEST(Login, ChallengedProofIs23BytesFromTheToken) {
  LinkKeys keys{0x0102, 5, false, true};
  const auto a = build_login(signed_in_fields(), keys, "0123456789abcdef");
  // The token differs in its last character alone, which must be enough to change the proof.
  const auto b = build_login(signed_in_fields(), keys, "0123456789abcdeg");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->payload[0], 0);
  EXPECT_NE(a->payload.substr(0, 23), b->payload.substr(0, 23));
  // Past the proof the two forms agree, so the later fields just move from offset 20 to 23.
  EXPECT_EQ(a->payload.substr(23), build_login(signed_in_fields(), LinkKeys{}, "")->payload.substr(20));
  const auto parsed = parse_login(a->payload, true);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->proof, a->payload.substr(0, 23));
  EXPECT_EQ(parsed->uid, "ABCDEFGH");
  EXPECT_FALSE(build_login(signed_in_fields(), keys, "short"));  // no answer for a 5-byte token
}

TEST(Login, ParserRefusesWhatTheRouterRefuses) {
  const ByteString good = build_login(signed_in_fields(), LinkKeys{0, 0, true, false}, "")->payload;
  struct Case {
    const char* name;
    ByteString payload;
  } cases[] = {
      {"too short", good.substr(0, 31)},
      {"too long", good + ByteString(251 - good.size(), 'x')},
      {"no uid end", ByteString(20, '0') + ByteString(8, '\1') + ByteString(40, 'u')},
      {"no KZAR", ByteString(good).replace(good.find("KZAR"), 4, "KZAB")},
      {"no bar", good.substr(0, good.find('|')) + "x"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_login(c.payload, false)) << c.name;
}

}  // namespace
}  // namespace nelvo::overlay
