// The engine driven by hand on the manual clock: transfers built from
// made-up torrents, and scripted peers, each the far end of a real loopback
// TCP connection that the test writes and reads byte for byte.
#pragma once

#include <arpa/inet.h>

#include <memory>
#include <optional>
#include <utility>

#include "bt/engine.h"
#include "bt_fixture.h"
#include "platform/socket.h"

namespace nelvo::bt::test {

inline std::string be32s(std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  return std::string(b, 4);
}
inline std::string msg(std::uint8_t id, const std::string& payload = {}) {
  return be32s(static_cast<std::uint32_t>(payload.size() + 1)) + static_cast<char>(id) + payload;
}

inline std::uint32_t ip_of(const char* dotted) {
  in_addr a{};
  inet_aton(dotted, &a);
  return a.s_addr;
}

// Waits (event-driven, never a sleep) until `fd` is readable; false after
// two seconds of real time.
inline bool wait_readable(int fd, int ms = 2000) {
  platform::PollItem item{fd, true, false, false};
  auto r = platform::wait_ready(std::span<platform::PollItem>(&item, 1), ms);
  return r && *r > 0;
}

// Everything the peer side can read now (after waiting for the first byte
// when `wait`).
inline std::string drain(platform::TcpSocket& s, bool wait = true) {
  std::string out;
  if (wait && !wait_readable(s.fd(), 500)) return out;
  char buf[65536];
  while (true) {
    auto n = s.receive(std::span<char>(buf, sizeof buf));
    if (!n || *n == 0) break;
    out.append(buf, *n);
    if (!wait_readable(s.fd(), 20)) break;
  }
  return out;
}

inline void send_all(platform::TcpSocket& s, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    auto n = s.send(std::string_view(bytes).substr(at));
    ASSERT_TRUE(n.has_value());
    at += *n;
  }
}

// A loopback port nothing listens on.
inline std::uint16_t closed_port() {
  auto l = platform::TcpSocket::listen({platform::Ipv4::from(127, 0, 0, 1), 0});
  return l->local_endpoint()->port;
}

// A connected pair on loopback: first the engine's end, second the peer's.
inline std::pair<platform::TcpSocket, platform::TcpSocket> socket_pair() {
  auto l = platform::TcpSocket::listen({platform::Ipv4::from(127, 0, 0, 1), 0});
  auto c = platform::TcpSocket::connect(*l->local_endpoint());
  std::optional<platform::TcpSocket> far;
  while (!far) {
    wait_readable(l->fd(), 100);
    auto a = l->accept();
    if (a && *a) far = std::move(**a);
  }
  while (!*c->connect_progress()) {
  }
  return {std::move(*c), std::move(*far)};
}

class EngineTest : public BtSandbox {
 protected:
  EngineTest() {
    set_engine_network(EngineNetwork{[] { return std::uint16_t{6881}; }, [] { return std::uint16_t{0}; },
                                     [] { return platform::ConnectOptions{}; }});
    engine.start();
  }
  ~EngineTest() override {
    engine.stop();
    set_engine_network(std::nullopt);
  }

  // A transfer of `size` bytes of a pattern in `piece` byte pieces.
  tBittorrentTransfer& add(std::size_t size, std::int32_t piece, const std::string& announce = "http://127.0.0.1:1/announce",
                           const std::string& name = "data.bin") {
    content = pattern(size, 3);
    TTorrentParser p;
    EXPECT_TRUE(p.Load(make_torrent(name, {{{}, size}}, content, piece, announce)));
    auto t = std::make_unique<tBittorrentTransfer>();
    t->load_from_metadata(sync + name, p);
    t->state = TransferState::downloading;  // ready, as the creator leaves it
    t->make_status_row();
    tBittorrentTransfer& ref = *t;
    engine.add_transfer(std::move(t));
    return ref;
  }

  // A source connected through a scripted peer; the bitfield the engine
  // sends on connecting is read off already.
  tbittorrentSource& connect(tBittorrentTransfer& t, platform::TcpSocket& peer, const char* address = "127.0.0.2") {
    auto [mine, theirs] = socket_pair();
    EXPECT_TRUE(t.add_source(ip_of(address), 6881, false, "Test", std::string(20, 'P')));
    auto& s = *t.sources.back();
    s.socket = std::move(mine);
    engine.establish(t, s);
    peer = std::move(theirs);
    drain(peer);
    return s;
  }

  // Runs the source's connected state once after the peer wrote `bytes`.
  void feed(tBittorrentTransfer& t, tbittorrentSource& s, platform::TcpSocket& peer, const std::string& bytes) {
    send_all(peer, bytes);
    wait_readable(s.socket.fd(), 500);
    for (int i = 0; i < 50 && s.state == SourceState::connected; ++i) {
      engine.step_source(t, s);
      if (!s.socket.is_open() || !wait_readable(s.socket.fd(), 5)) break;
    }
  }

  // Marks every piece verified and the data present (a seeding transfer).
  void fill(tBittorrentTransfer& t) {
    std::int64_t left = 0;
    t.write_data(content.data(), static_cast<std::int64_t>(content.size()), 0, left);
    for (auto& p : t.pieces) ASSERT_TRUE(p->Check());
  }

  // Records a request for a block as the pipeline would have sent it, so
  // that the block is taken when it arrives.
  void ask(tBittorrentTransfer& t, tbittorrentSource& s, std::uint32_t index, std::uint32_t begin,
           std::uint32_t length = 16384) {
    t.requests.push_back(TBitTorrentRequest{index, begin, length, 0, &s, 1});
    ++s.requests_in_flight;
  }

  std::string block_msg(std::uint32_t index, std::uint32_t begin, std::size_t length, std::int32_t piece) {
    const std::size_t at = static_cast<std::size_t>(index) * static_cast<std::size_t>(piece) + begin;
    std::string data = at < content.size() ? content.substr(at, length) : std::string();
    data.resize(length, 'x');
    return msg(7, be32s(index) + be32s(begin) + data);
  }

  ttorrent engine;
  std::string content;
};

}  // namespace nelvo::bt::test
