// Call tunnels through the router: a leaf registers its port pairs (197),
// a caller on loopback opens a tunnel to it (first frame 5), and blocks
// travel both ways unchanged; idle callers, unknown ids and unknown leaves.
#include <gtest/gtest.h>

#include "overlay/router_wire.h"
#include "router_fixture.h"

namespace nelvo::overlay::testing {
namespace router_tunnel_test {

// Low byte first: le32(0x12345) gives the bytes 45 23 01 00, and get32 reads them back from the
// top byte down.
ByteString le32(std::uint32_t v) {
  ByteString s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}
ByteString le16(std::uint16_t v) { return ByteString{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::uint32_t get32(const ByteString& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

// Same length and seed always give the same bytes, so a failed transfer can be repeated. Unsigned
// wrap-around is part of the generator, and the top byte is taken because the low bits of such a
// sequence repeat after short periods.
ByteString pattern(std::size_t n, unsigned seed) {
  ByteString s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

struct RouterTunnel : RouterTest {
  TunnelPortTable table;
  ScriptedLeaf* leaf = nullptr;
  const tlocal* record = nullptr;

  void SetUp() override {
    RouterTest::SetUp();
    RouterSettings s;
    s.bind_address = kRouterAddress;
    s.free_port = [] { return free_port_on(kRouterAddress); };
    s.store_folder = folder / "store";
    s.tunnel_ports = &table;
    s.node_port = [] { return std::uint16_t{6001}; };
    router = std::make_unique<trouter>(s);
    ASSERT_TRUE(router->setup());
    leaf = &login(0, "anonymous");
    record = router->leaves().at(0);
  }

  // The leading length counts only p, not itself or the type byte 5. With the nick "someone else"
  // p is 4+4+2+2+12+1+5+1 = 31 bytes, so the frame starts 1F 00 05. 0xBEEF and "hello" are markers
  // that open() expects to see at the leaf.
  ByteString request(std::uint32_t ipv4, std::uint16_t port, const ByteString& nick) {
    ByteString p = ByteString(4, '\0') + le32(ipv4) + le16(port) + le16(0xBEEF) + nick + ByteString(1, '\0') + "hello" +
                   ByteString(1, '\0');
    return le16(static_cast<std::uint16_t>(p.size())) + ByteString(1, '\5') + p;
  }

  // The four numbers make two pairs, hence the wait for a count of 2. It must finish before
  // open(), since a caller that asks earlier is answered with 6.
  void register_ports() {
    leaf->send(msg_tunnel_open, "5000;5001;5002;5003;whoever");
    ASSERT_TRUE(pump_until([&] { return table.count() == 2; }));
  }

  // A caller with its tunnel open; the tunnel id the leaf was told.
  std::uint32_t open(ScriptedLeaf& caller) {
    caller.send_raw(request(record->ipv4, record->announced_port, record->nick));
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(pump_until([&] { return caller.in.size() >= 4 && !leaf->with_id(7).empty(); }));
    EXPECT_EQ(caller.in.substr(0, 4), ByteString("\7\0\0\0", 4));
    // Dropping the reply leaves only tunnel data in caller.in, which the transfer test compares
    // whole.
    caller.in.erase(0, 4);
    // Takes the first frame 7 on record, so a second open() needs leaf->frames cleared to see its
    // own id.
    const ByteString call = leaf->with_id(7).at(0).payload;
    EXPECT_EQ(call.substr(4), le32(caller.address().to_memory()) + le16(0xBEEF) + "hello" + ByteString(1, '\0'));
    return get32(call, 0);
  }
};

TEST_F(RouterTunnel, TenMebibytesEachWayUnchanged) {
  register_ports();
  auto& caller = connect(1);
  const std::uint32_t id = open(caller);
  const ByteString up = pattern(10 * 1048576, 1), down = pattern(10 * 1048576, 2);
  std::size_t up_sent = 0, down_sent = 0;
  ByteString up_got, kinds;
  std::size_t taken = 0;
  // The pass limit turns a stalled tunnel into a failed comparison instead of an endless loop.
  for (int pass = 0; pass < 20000 && (up_got.size() < up.size() || caller.in.size() < down.size()); ++pass) {
    if (up_sent < up.size() && caller.socket().writable()) {
      // The length field has 16 bits, so a block must stay below 65536. 10485760 bytes make 349
      // blocks of 30000 and a last one of 15760.
      const std::size_t n = std::min<std::size_t>(30000, up.size() - up_sent);
      caller.send_raw(ByteString(1, '\0') + le16(static_cast<std::uint16_t>(n)) + "\x01" + up.substr(up_sent, n));
      up_sent += n;
    }
    if (down_sent < down.size()) {
      const std::size_t n = std::min<std::size_t>(16000, down.size() - down_sent);
      leaf->send(msg_tunnel_data, le32(id) + down.substr(down_sent, n));
      down_sent += n;
    }
    pump(1, 1);
    // taken outlives the pass, so each frame is examined once.
    for (; taken < leaf->frames.size(); ++taken) {
      const auto& f = leaf->frames[taken];
      if (f.id != 3) continue;
      // Byte 0 is the kind, bytes 1 to 4 the tunnel id, and the data starts at 5.
      ASSERT_EQ(get32(f.payload, 1), id);
      kinds.push_back(f.payload[0]);
      up_got += f.payload.substr(5);
    }
    ASSERT_TRUE(leaf->with_id(msg_tunnel_closed).empty());
  }
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes.
  EXPECT_TRUE(up_got == up);
  EXPECT_TRUE(caller.in == down);
  EXPECT_EQ(kinds.find_first_not_of('\1'), ByteString::npos);
}

TEST_F(RouterTunnel, IdleCallersUnknownIdsAndUnknownLeaves) {
  // Without 197 the leaf has no tunnel flag: nobody is found.
  auto& early = connect(1);
  early.send_raw(request(record->ipv4, record->announced_port, record->nick));
  ASSERT_TRUE(pump_until([&] { return early.in.size() >= 4; }));
  EXPECT_EQ(early.in, ByteString("\6\0\0\0", 4));

  register_ports();
  auto& wrong = connect(2);
  // Address and port are right here; the nick alone makes the lookup fail.
  wrong.send_raw(request(record->ipv4, record->announced_port, "someone else"));
  ASSERT_TRUE(pump_until([&] { return wrong.in.size() >= 4; }));
  EXPECT_EQ(wrong.in, ByteString("\6\0\0\0", 4));

  leaf->send(msg_tunnel_data, le32(0x12345) + "data");
  ASSERT_TRUE(pump_until([&] { return !leaf->with_id(msg_tunnel_closed).empty(); }));
  EXPECT_EQ(leaf->with_id(msg_tunnel_closed)[0].payload, le32(0x12345));
  // Removes the close frame for the unknown id, so the count of one below covers only the idle
  // tunnel.
  leaf->frames.clear();

  auto& caller = connect(3);
  const std::uint32_t id = open(caller);
  EXPECT_EQ(router->tunnel_count(), 1u);
  clock->advance(119000);
  pump(1, 1);
  EXPECT_EQ(router->tunnel_count(), 1u);
  // 119000 + 1001 = 120001 without traffic: the tunnel survives the first step and is gone after
  // the second.
  clock->advance(1001);
  pump(2, 1);
  EXPECT_EQ(router->tunnel_count(), 0u);
  ASSERT_EQ(leaf->with_id(msg_tunnel_closed).size(), 1u);
  EXPECT_EQ(leaf->with_id(msg_tunnel_closed)[0].payload, le32(id));
  EXPECT_TRUE(pump_until([&] { return caller.closed; }));

  // 198 takes the pairs out of the table and the flag with them.
  leaf->send(msg_tunnel_close, "anonymous");
  ASSERT_TRUE(pump_until([&] { return table.count() == 0; }));
  EXPECT_FALSE(record->tunnel);
}

}  // namespace router_tunnel_test
}  // namespace nelvo::overlay::testing
