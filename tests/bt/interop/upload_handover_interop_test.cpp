// A real BitTorrent client (libtorrent, through its Python binding) connects
// to the upload server's port. Its discovery is off and it listens on
// 127.0.0.2 only; it knows no tracker and reaches nothing but the server.
#include <gtest/gtest.h>

#include <thread>

#include "bt/engine.h"
#include "core/lists.h"
#include "share/upload.h"
#include "support/child_process.h"
#include "support/sandbox.h"
#include "share/upload_fixture.h"

namespace nelvo::share::test {
namespace {

// Connects to the port with a made-up info hash, then waits until the peer
// is gone (or 20 s pass): "connected" when the connection stood, "closed"
// when it went.
constexpr char kPeerScript[] = R"(
import sys, time
import libtorrent as lt
port = int(sys.argv[1])
s = lt.session({'enable_dht': False, 'enable_lsd': False, 'enable_upnp': False, 'enable_natpmp': False,
                'listen_interfaces': '127.0.0.2:0', 'out_enc_policy': 2, 'in_enc_policy': 2,
                'enable_outgoing_utp': False, 'enable_incoming_utp': False,
                'alert_mask': lt.alert.category_t.all_categories})
atp = lt.add_torrent_params()
atp.info_hashes = lt.info_hash_t(lt.sha1_hash(bytes(range(20))))
atp.save_path = sys.argv[2]
h = s.add_torrent(atp)
h.connect_peer(('127.0.0.1', port))
end = time.time() + 20
while time.time() < end:
    s.wait_for_alert(100)
    for a in s.pop_alerts():
        name = type(a).__name__
        if name == 'peer_connect_alert':
            print('connected', flush=True)
        if name in ('peer_disconnected_alert', 'peer_error_alert'):
            print('closed', flush=True)
            sys.exit(0)
print('timeout', flush=True)
)";

struct UploadBitTorrent : ServerFixture {
  nelvo::testing::TempDir work;
  // What the first handed-over entry held.
  ByteString handshake, address;
  bool socket_open = false;
  std::string script = (work.path() / "peer.py").string();

  void SetUp() override {
    start_with({});
    write_file(script, kPeerScript);
    // The engine's hand-over list, as a running engine would take it.
    set_bittorrent_hand_over([](platform::TcpSocket&& socket, const ByteString& handshake, const ByteString& address,
                                std::uint16_t port) {
      auto e = std::make_unique<bt::HandedOverSocket>();
      e->socket = std::move(socket);
      e->handshake = handshake;
      e->address_text = address;
      e->port = port;
      bt::hand_over_socket(std::move(e));
      return true;
    });
  }
  // A server whose BitTorrent hand-over is the program's own.
  void start_with(std::function<ByteString()> external) {
    UploadEnvironment e = environment();
    e.hand_bittorrent = {};
    if (external) e.external_address_text = external;
    server = std::make_unique<tupload>(e);
    ASSERT_TRUE(server->open_listener());
    server->refresh_settings();
  }
  void TearDown() override {
    set_bittorrent_hand_over({});
    clear_handed();
  }

  static int handed_count() {
    std::lock_guard l(bt::hand_over_lock());
    auto& list = bt::hand_over_lists().bt_sockets;
    return list ? list->count() : 0;
  }
  static bt::HandedOverSocket* handed(int i) {
    std::lock_guard l(bt::hand_over_lock());
    return static_cast<bt::HandedOverSocket*>(bt::hand_over_lists().bt_sockets->Get(i));
  }
  static void clear_handed() {
    std::lock_guard l(bt::hand_over_lock());
    auto& list = bt::hand_over_lists().bt_sockets;
    if (!list) return;
    for (int i = 0; i < list->count(); ++i) delete static_cast<bt::HandedOverSocket*>(list->Get(i));
    list->Clear();
  }

  // Runs the client against the server until `done` holds or the client
  // ends. The client lives in real time, so between passes the test waits
  // (at most 100 ms) for a connection at the listener.
  template <class F>
  std::pair<bool, std::string> run_client(F done) {
    nelvo::testing::ProgramResult result;
    std::atomic<bool> finished{false};
    std::thread peer([&] {
      result = nelvo::testing::run_program(
          {"/usr/bin/python3", script, std::to_string(server->listening_port()), work.path().string()});
      finished = true;
    });
    for (int i = 0; i < 300 && !done() && !finished; ++i) {
      platform::PollItem item{server->listener_fd(), true, false};
      (void)platform::wait_ready(std::span(&item, 1), 100);
      clock->advance(501);
      server->pass();
    }
    const bool ok = done();
    if (handed_count() > 0) {
      const bt::HandedOverSocket* h = handed(0);
      handshake = h->handshake;
      address = h->address_text;
      socket_open = h->socket.is_open();
    }
    clear_handed();  // the client sees its connection go and ends
    peer.join();
    return {ok, result.output};
  }
};

TEST_F(UploadBitTorrent, AHandshakeReachesTheEngine) {
  const auto [ok, out] = run_client([&] { return handed_count() == 1; });
  ASSERT_TRUE(ok) << out;
  ASSERT_EQ(handshake.size(), 68u) << out;
  EXPECT_EQ(handshake.substr(0, 20), ByteString(kBitTorrentHeader));
  EXPECT_EQ(handshake.substr(28, 20), ByteString("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13", 20));
  EXPECT_EQ(address, "127.0.0.1");
  EXPECT_TRUE(socket_open);
  EXPECT_NE(out.find("closed"), std::string::npos) << out;
}

TEST_F(UploadBitTorrent, AHandshakeFromTheOwnAddressIsClosed) {
  start_with([] { return ByteString("127.0.0.1"); });
  const auto [ok, out] = run_client([&] { return false; });
  EXPECT_NE(out.find("closed"), std::string::npos) << out;
  EXPECT_EQ(handed_count(), 0);
  EXPECT_EQ(server->new_connection_count(), 0u);
}

}  // namespace
}  // namespace nelvo::share::test
