// A router of ours on 127.0.2.1, driven pass by pass on the driven clock,
// and scripted leaves that speak the link's byte layouts to it from their
// own 127.0.x.y addresses.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "overlay/router.h"
#include "overlay/router_wire.h"
#include "overlay_fixture.h"
#include "platform/signature.h"

namespace nelvo::overlay::testing {

inline const platform::Ipv4 kRouterAddress = platform::Ipv4::from(127, 0, 2, 1);

inline platform::Ipv4 leaf_address(int n) {
  return platform::Ipv4::from(127, 0, static_cast<std::uint8_t>(3 + n / 250), static_cast<std::uint8_t>(1 + n % 250));
}

// Received bytes gather in `in`. The door reply is read from there first; open_door() then stores
// the keys and sets door_done, and from then on take_frames() moves whole frames to `frames`. The
// link tests also use this class as a scripted router: door_done stays false, so the bytes remain
// in `in`.
class ScriptedLeaf {
 public:
  ScriptedLeaf(platform::Ipv4 from, platform::Endpoint router) : m_router(router), m_address(from) {
    platform::ConnectOptions o;
    o.local_address = from;
    auto s = platform::TcpSocket::connect(router, o);
    EXPECT_TRUE(s) << s.error().message;
    if (s) m_socket = std::move(*s);
  }

  bool connected() {
    auto p = m_socket.connect_progress();
    return p && *p;
  }
  void send_raw(std::string_view bytes) {
    std::size_t at = 0;
    // A send may take only part of the bytes, so the rest is offered again; the spin limit keeps a
    // router that stopped reading from hanging the test.
    for (int spin = 0; spin < 100000 && at < bytes.size(); ++spin) {
      auto n = m_socket.send(bytes.substr(at));
      if (!n) return;
      at += *n;
    }
  }
  void send(std::uint8_t id, const ByteString& payload) {
    send_raw(frame_message(id, obscure_payload(keys, payload)));
  }
  // Reads what arrived; false once the router closed the connection.
  bool read() {
    char buf[70000];
    for (;;) {
      auto n = m_socket.receive(buf);
      if (!n) {
        closed = true;
        return false;
      }
      // Zero bytes means that nothing more is waiting, not that the connection ended; that comes
      // as an error and sets closed.
      if (*n == 0) return true;
      in.append(buf, *n);
    }
  }
  // Frames after the door reply, revealed.
  void take_frames() {
    Frame f;
    // Stops at the first result that is not a whole frame, so a partly received one waits in `in`
    // for the next pass.
    while (take_frame(in, f) == FrameStatus::frame) {
      f.payload = reveal_payload(keys, f.payload);
      frames.push_back(f);
    }
  }
  std::vector<Frame> with_id(std::uint8_t id) const {
    std::vector<Frame> out;
    for (const auto& f : frames)
      if (f.id == id) out.push_back(f);
    return out;
  }

  platform::TcpSocket& socket() { return m_socket; }
  platform::Endpoint router() const { return m_router; }
  platform::Ipv4 address() const { return m_address; }

  ByteString in;
  std::vector<Frame> frames;
  LinkKeys keys;
  ByteString token;
  bool door_done = false;
  bool closed = false;

 private:
  platform::TcpSocket m_socket;
  platform::Endpoint m_router;
  platform::Ipv4 m_address;
};

class RouterTest : public OverlayTest {
 protected:
  void SetUp() override {
    OverlayTest::SetUp();
    // The process id and test name keep test processes running side by side out of each other's
    // store.
    folder = std::filesystem::temp_directory_path() /
             ("nelvo-router-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder);
    trouter::set_port_retry_wait(1);
  }
  void TearDown() override {
    // The router goes before its folder is deleted, because its store lives there.
    leaves.clear();
    router.reset();
    std::filesystem::remove_all(folder);
    OverlayTest::TearDown();
  }

  static std::uint16_t free_port_on(platform::Ipv4 address) {
    auto l = platform::TcpSocket::listen({address, 0});
    return l ? l->local_endpoint()->port : 0;
  }

  void start(StoreLimits limits = {}) {
    RouterSettings s;
    s.bind_address = kRouterAddress;
    s.free_port = [] { return free_port_on(kRouterAddress); };
    s.store_folder = folder / "store";
    s.limits = limits;
    s.build_number = 77;
    s.node_port = [] { return std::uint16_t{6001}; };
    s.log = [this](const ByteString& line) { log.push_back(line); };
    router = std::make_unique<trouter>(s);
    ASSERT_TRUE(router->setup());
  }

  platform::Endpoint endpoint() const { return {kRouterAddress, router->port()}; }

  // A pass moves the clock first, then turns the router, then reads the leaves, so waiting costs
  // driven time. The defaults move the clock 3 x 20 = 60 ms; a pump_until() that runs out of its
  // 400 passes has moved it 8 s, which matters to tests of timeouts.
  void pump(int passes = 3, std::uint32_t ms = 20) {
    for (int i = 0; i < passes; ++i) {
      clock->advance(ms);
      router->turn();
      for (auto& l : leaves) {
        if (!l->closed) l->read();
        if (l->door_done) l->take_frames();
      }
    }
  }

  template <class Pred>
  bool pump_until(Pred pred, int passes = 400) {
    for (int i = 0; i < passes; ++i) {
      pump(1);
      if (pred()) return true;
    }
    return false;
  }

  // The reference stays valid while further leaves connect, since the vector holds pointers and
  // moves only those when it grows.
  ScriptedLeaf& connect(int n) {
    leaves.push_back(std::make_unique<ScriptedLeaf>(leaf_address(n), endpoint()));
    auto& l = *leaves.back();
    EXPECT_TRUE(pump_until([&] { return l.connected(); }));
    return l;
  }

  // Opener and door reply; true when the door opened.
  bool open_door(ScriptedLeaf& l, ByteString opener = kOpener) {
    l.send_raw(opener);
    DoorReply r;
    const bool got = pump_until([&] {
      r = parse_door_reply(l.in, router->port());
      return r.kind != DoorReply::need_more || l.closed;
    });
    if (!got || r.kind != DoorReply::open) return false;
    l.keys = r.keys;
    l.token = r.token;
    // Only the reply's own bytes go; frames that arrived right behind it stay for take_frames().
    l.in.erase(0, r.consumed);
    l.door_done = true;
    return true;
  }

  static ByteString login_payload(const ByteString& nick, const ByteString& contact_text) {
    ByteString p(20, '0');
    // The lengths are given because the literals contain zero bytes, at which a plain C string
    // would end.
    p += ByteString("\x00\x00\x01\x19\x00\x02\x89\x13", 8);
    p += nick;
    p.push_back('\0');
    p += ByteString("\0\0KZAR\0\x7f\0\0\1\1", 12);
    p += contact_text;
    return p;
  }

  // A leaf through the door and logged in with `nick` (a uid, "anonymous").
  ScriptedLeaf& login(int n, const ByteString& nick, const ByteString& contacts = "|M" ) {
    auto& l = connect(n);
    EXPECT_TRUE(open_door(l));
    // The default contact text gets the leaf number, so leaf 5 sends "|M5"; other texts go out
    // unchanged.
    l.send(msg_login, login_payload(nick, contacts + (contacts == "|M" ? std::to_string(n) : "")));
    EXPECT_TRUE(pump_until([&] { return !l.with_id(msg_own_address).empty() || l.closed; }));
    return l;
  }

  struct Identity {
    ByteString uid;
    platform::Ed25519PrivateKey key = *platform::Ed25519PrivateKey::generate();
  };

  static ByteString proof(const Identity& id, const ByteString& token, platform::Endpoint router,
                          const ByteString& uid = {}) {
    const ByteString who = uid.empty() ? id.uid : uid;
    // The signature covers the token, the router's address and port and the uid. The `uid`
    // parameter replaces the identity's own uid while the key stays the same.
    const auto sig = id.key.sign(uid_proof_data(token, router.address.to_memory(), router.port, who));
    return uid_proof_text({who, id.key.public_key().to_raw(), *sig});
  }

  // Logged in with the identity's uid and proven; the verdict byte of the
  // router's answer.
  int prove(ScriptedLeaf& l, const Identity& id, const ByteString& token = {}) {
    // Counts the nick messages already received, so that an earlier one is not taken for the
    // answer; -1 means that none came in time.
    const std::size_t before = l.with_id(msg_nick).size();
    l.send(msg_set_uid, proof(id, token.empty() ? l.token : token, l.router()));
    if (!pump_until([&] { return l.with_id(msg_nick).size() > before; })) return -1;
    return l.with_id(msg_nick).back().payload.back();
  }

  ScriptedLeaf& proven(int n, const Identity& id, const ByteString& contacts = "|M") {
    auto& l = login(n, id.uid, contacts);
    EXPECT_EQ(prove(l, id), 1);
    return l;
  }

  const tlocal* leaf_at(platform::Ipv4 address) const {
    for (auto* l : router->leaves())
      if (l->ipv4 == address.to_memory()) return l;
    return nullptr;
  }

  std::filesystem::path folder;
  std::unique_ptr<trouter> router;
  std::vector<std::unique_ptr<ScriptedLeaf>> leaves;
  std::vector<ByteString> log;
};

}  // namespace nelvo::overlay::testing
