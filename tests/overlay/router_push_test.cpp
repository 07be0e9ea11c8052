// Push relays at the router: a caller's first frame asks for a push, the
// logged-in leaf with that address gets it, and the caller gets the leaf's
// source port or "0000". The scrambled form is made with the downloader's
// own layered scrambler, keyed by the router's address and port.
#include "overlay/router_push.h"

#include "crypto/crypto.h"
#include "overlay/messages.h"
#include "overlay/router_wire.h"
#include "router_fixture.h"

namespace nelvo::overlay::testing {
namespace router_push_test {

ByteString le32(std::uint32_t v) {
  ByteString s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

ByteString le16(std::uint16_t v) { return ByteString{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

ByteString first_frame(std::uint8_t id, const ByteString& body) {
  return le16(static_cast<std::uint16_t>(body.size())) + ByteString(1, static_cast<char>(id)) + body;
}

using RouterPush = RouterTest;

TEST_F(RouterPush, FilePushesReachTheLeafAndAnswerItsPort) {
  start();
  auto& leaf = login(0, "anonymous");
  const std::uint16_t leaf_port = leaf.socket().local_endpoint()->port;
  const std::uint32_t target = leaf_address(0).to_memory();
  const ByteString hash(20, 'h');
  const ByteString message = le32(target) + le16(4711) + hash + "0A1B2C3D" + ByteString(1, '\x61');
  struct Case {
    const char* name;
    std::uint8_t id;
    ByteString body;
  } cases[] = {
      {"plain (8)", 8, message},
      {"scrambled (7)", 7,
       crypto::tcrypto::scramble_layered(le32(kRouterAddress.to_memory()), router->port(), message)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    leaf.frames.clear();
    auto& caller = connect(1 + static_cast<int>(&c - cases));
    caller.send_raw(first_frame(c.id, c.body));
    ASSERT_TRUE(pump_until([&] { return caller.in.size() >= 4 && !leaf.with_id(8).empty(); }));
    EXPECT_EQ(caller.in, "UP" + le16(leaf_port));
    const ByteString expected =
        le32(caller.address().to_memory()) + le16(4711) + hash + ByteString(1, '\0') + "0A1B2C3D";
    EXPECT_EQ(leaf.with_id(8)[0].payload, expected);
    // What the leaf's link reads of it: the downloader's address, port and
    // the hash with the token.
    auto read = read_push_request(expected);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->text, hash + "0A1B2C3D");
  }
}

TEST_F(RouterPush, CallPushesAndUnknownLeavesAndWrongSizes) {
  start();
  auto& leaf = login(0, "anonymous");
  const std::uint16_t leaf_port = leaf.socket().local_endpoint()->port;
  const std::uint32_t target = leaf_address(0).to_memory();
  const ByteString call = le32(target) + le16(5000) + "abcd" + ByteString(16, 's');
  auto& caller = connect(1);
  caller.send_raw(first_frame(6, call));
  ASSERT_TRUE(pump_until([&] { return caller.in.size() >= 4 && !leaf.with_id(97).empty(); }));
  EXPECT_EQ(caller.in, "UC" + le16(leaf_port));
  EXPECT_EQ(leaf.with_id(97)[0].payload, le32(caller.address().to_memory()) + le16(5000) + "abcd" + ByteString(16, 's'));

  auto& nobody = connect(2);
  nobody.send_raw(first_frame(8, le32(leaf_address(9).to_memory()) + ByteString(31, 'x')));
  ASSERT_TRUE(pump_until([&] { return nobody.in.size() >= 4; }));
  EXPECT_EQ(nobody.in, "0000");

  // 3 + 34 bytes is one short for a file push: closed without a word.
  auto& short_one = connect(3);
  short_one.send_raw(first_frame(8, le32(target) + ByteString(30, 'x')));
  ASSERT_TRUE(pump_until([&] { return short_one.closed; }));
  EXPECT_TRUE(short_one.in.empty());
  EXPECT_EQ(leaf.with_id(8).size(), 0u);
}

TEST(PushRelayWire, SizeBoundsPerId) {
  struct Case {
    std::uint8_t id;
    std::size_t payload;
    bool read;
  } cases[] = {{6, 25, false}, {6, 26, true}, {73, 26, true}, {6, 97, true}, {6, 98, false},
               {8, 34, false}, {8, 35, true}, {7, 35, true},  {8, 97, true}, {8, 98, false},
               {5, 40, false}, {9, 40, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + "/" + std::to_string(c.payload));
    EXPECT_EQ(read_push_relay(c.id, ByteString(c.payload, 'z'), 0x0100007F, 4000).has_value(), c.read);
  }
  EXPECT_EQ(push_relay_answer(8, std::nullopt), "0000");
  EXPECT_EQ(push_relay_answer(8, 0x1234), ByteString("UP\x34\x12"));
}

}  // namespace router_push_test
}  // namespace nelvo::overlay::testing
