// A call tunnel through our router: the router runs its own thread on
// 127.0.9.1 as in the program (a pass, then 15 ms of sleep); a leaf logged
// in from 127.0.9.2 registers its call ports (197) and a caller on
// 127.0.9.3 opens a tunnel to it and sends 4 MiB in blocks of 65528 bytes,
// which the leaf reads as messages 3.
//
// The router reads one caller block per pass while the leaf's queue holds
// fewer than 2 frames, so its cap is block size / measured pass time
// (counter cap_mb_s); the tunnel's rate (tunnel_mb_s) should reach at least
// 0.8 of it (of_cap). A direct TCP copy of the same bytes on loopback is
// printed beside it (direct_mb_s).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <unistd.h>

#include "overlay/link.h"
#include "overlay/nodes.h"
#include "overlay/router.h"
#include "overlay/router_wire.h"
#include "platform/socket.h"

namespace {

using nelvo::ByteString;
namespace overlay = nelvo::overlay;
namespace platform = nelvo::platform;

// A call moves whole blocks, so it hands over up to 65 of them: 64 x 65528 is 4,193,792, still 512
// bytes short of 4 MiB.
constexpr std::size_t kTotal = 4u << 20;
constexpr std::size_t kBlock = 65528;

// Takes the low n bytes of v, least significant first: le(5001, 2) gives 89 13. Higher bytes are
// dropped.
ByteString le(std::uint64_t v, int n) {
  ByteString s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

// Binds the local address first, so the router sees the leaf and the caller as separate peers. The
// connect is polled without sleeping; an error or 100,000 unfinished polls gives nullopt.
std::optional<platform::TcpSocket> connect_from(platform::Ipv4 from, platform::Endpoint to) {
  platform::ConnectOptions o;
  o.local_address = from;
  auto s = platform::TcpSocket::connect(to, o);
  if (!s) return std::nullopt;
  for (int i = 0; i < 100000; ++i) {
    auto p = s->connect_progress();
    if (!p) return std::nullopt;
    if (*p) return std::move(*s);
  }
  return std::nullopt;
}

// A send may take only part of the data, so the rest is offered again until none is left. An error
// returns silently; callers notice it by the missing answer.
void send_all(platform::TcpSocket& s, std::string_view d) {
  while (!d.empty()) {
    auto n = s.send(d);
    if (!n) return;
    d.remove_prefix(*n);
  }
}

// One thread plays both ends, so sends and receives alternate: sending all 4 MiB first could fill
// the socket buffers with nobody reading. The result is in units of 10^6 bytes per second.
double direct_copy() {
  auto l = platform::TcpSocket::listen({platform::Ipv4::from(127, 0, 9, 4), 0});
  auto out = connect_from(platform::Ipv4::from(127, 0, 9, 5), *l->local_endpoint());
  std::optional<platform::TcpSocket> in;
  while (!in) {
    auto a = l->accept();
    if (a && *a) in = std::move(**a);
  }
  const ByteString data(kTotal, 'd');
  char buf[65536];
  std::size_t sent = 0, got = 0;
  const auto t0 = std::chrono::steady_clock::now();
  while (got < kTotal) {
    if (sent < kTotal) {
      auto n = out->send(std::string_view(data).substr(sent, 65536));
      if (n) sent += *n;
    }
    auto r = in->receive(buf);
    if (r) got += *r;
  }
  return kTotal / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 1e6;
}

void BM_CallTunnelRelays4MiB(benchmark::State& state) {
  overlay::set_loopback_peers(true);
  const auto folder = std::filesystem::temp_directory_path() / ("nelvo-tunnel-bench-" + std::to_string(::getpid()));
  overlay::RouterSettings settings;
  settings.bind_address = platform::Ipv4::from(127, 0, 9, 1);
  settings.store_folder = folder;
  settings.start_wait_ms = 0;
  settings.node_port = [] { return std::uint16_t{6001}; };
  overlay::TunnelPortTable table;
  // The router gets a pointer, so the table must outlive it.
  settings.tunnel_ports = &table;
  auto router = std::make_unique<overlay::trouter>(settings);
  router->Start();
  for (int i = 0; i < 10000 && router->port() == 0; ++i) usleep(1000);
  const platform::Endpoint at{settings.bind_address, router->port()};
  auto leaf = connect_from(platform::Ipv4::from(127, 0, 9, 2), at);
  if (!leaf) {
    state.SkipWithError("the leaf could not connect");
    return;
  }
  send_all(*leaf, overlay::kOpener);
  ByteString in;
  char buf[70000];
  auto read_leaf = [&] {
    auto n = leaf->receive(buf);
    if (n && *n) in.append(buf, *n);
  };
  overlay::DoorReply door;
  for (int i = 0; i < 100000 && door.kind != overlay::DoorReply::open; ++i) {
    read_leaf();
    door = overlay::parse_door_reply(in, at.port);
  }
  // Only the reply is cut off; bytes that arrived behind it may already belong to the first frame.
  in.erase(0, door.consumed);
  ByteString login(20, '0');
  // The explicit lengths keep the NUL bytes, at which a plain literal would end.
  login += ByteString("\x00\x00\x01\x19\x00\x02\x89\x13", 8) + "anonymous" + ByteString(1, '\0') +
           ByteString("\0\0KZAR\0\x7f\0\0\1\1", 12) + "|M";
  send_all(*leaf, overlay::frame_message(overlay::msg_login, login));
  send_all(*leaf, overlay::frame_message(overlay::msg_tunnel_open, "5000;5001;5002;5003;x"));
  // No answer to the registration is awaited; 200 ms leaves room for about a dozen router passes
  // before the caller asks for port 5001.
  usleep(200000);
  auto caller = connect_from(platform::Ipv4::from(127, 0, 9, 3), at);
  ByteString p = ByteString(4, '\0') + le(platform::Ipv4::from(127, 0, 9, 2).to_memory(), 4) + le(5001, 2) +
                 le(0, 2) + "anonymous" + ByteString(1, '\0') + "b" + ByteString(1, '\0');
  // The length counts p alone, without the type byte 5: 4 + 4 + 2 + 2 + 10 + 2 = 24, sent as 18
  // 00.
  send_all(*caller, le(p.size(), 2) + ByteString(1, '\5') + p);
  ByteString accepted;
  for (int i = 0; i < 1000000 && accepted.size() < 4; ++i) {
    // Asks only for the bytes still missing, so nothing behind the four-byte answer is consumed.
    auto n = caller->receive(std::span<char>(buf, 4 - accepted.size()));
    if (n && *n) accepted.append(buf, *n);
  }
  if (accepted != ByteString("\7\0\0\0", 4)) {
    state.SkipWithError("the tunnel was not accepted");
    return;
  }
  // Four header bytes precede the data, and the length in them (F8 FF) covers the data only.
  const ByteString block = ByteString(1, '\0') + le(kBlock, 2) + "\1" + ByteString(kBlock, 'c');
  double rate = 0, cap = 0;
  for (auto _ : state) {
    std::size_t sent = 0, out_at = 0, got = 0;
    const std::uint64_t p0 = router->passes();
    const auto t0 = std::chrono::steady_clock::now();
    ByteString stream;
    while (got < kTotal) {
      // The next block starts once the socket has taken the previous one whole; a partial send
      // resumes at out_at.
      if (out_at == stream.size() && sent < kTotal) {
        stream = block;
        out_at = 0;
        sent += kBlock;
      }
      if (out_at < stream.size()) {
        auto n = caller->send(std::string_view(stream).substr(out_at));
        if (n) out_at += *n;
      }
      read_leaf();
      overlay::Frame f;
      // Takes every complete frame and leaves a partial one in the buffer for the next read. The 5
      // bytes ahead of the data are not counted.
      while (overlay::take_frame(in, f) == overlay::FrameStatus::frame)
        if (f.id == 3 && f.payload.size() > 5) got += f.payload.size() - 5;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // At least one pass is assumed, to avoid dividing by zero. For example, 65 passes in 1.04 s
    // make 16 ms each, a cap of about 4.1 MB/s.
    const double pass_time = seconds / static_cast<double>(std::max<std::uint64_t>(1, router->passes() - p0));
    rate = got / seconds / 1e6;
    cap = kBlock / pass_time / 1e6;
  }
  state.counters["tunnel_mb_s"] = rate;
  state.counters["cap_mb_s"] = cap;
  state.counters["of_cap"] = cap > 0 ? rate / cap : 0;
  state.counters["direct_mb_s"] = direct_copy();
  // The thread must have ended before the router is freed and its store folder removed.
  router->Terminate();
  router->WaitFor();
  router.reset();
  std::filesystem::remove_all(folder);
  overlay::set_loopback_peers(false);
}
// Wall time is what counts, since the router's own thread and its sleeps set the pace.
BENCHMARK(BM_CallTunnelRelays4MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
