// Our router under 400 leaves: the router is the node program (tools/
// overlay-node) serving on 127.0.6.1 in its own process and sandbox; this
// process is the load tool, 400 leaves from their own 127.0.7.x-127.0.8.x
// addresses that speak the link's byte layouts, prove their uids and send
// each other texts (184) as fast as the router relays them (187).
//
// The router completes at most one frame per leaf per pass, so its cap is
// leaves x 1 frame / measured pass time (counter cap_per_s); the measured
// relay rate (relay_per_s) should reach at least 0.8 of it (counter
// of_cap). Resident memory of the router process: rss_mib, target under 64.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "overlay/link.h"
#include "overlay/node_process.h"
#include "overlay/router_wire.h"
#include "platform/signature.h"
#include "platform/socket.h"

namespace {

using nelvo::ByteString;
using nelvo::overlay::testing::Node;
namespace overlay = nelvo::overlay;
namespace platform = nelvo::platform;

double rss_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

ByteString pin_of(int i) {
  ByteString p;
  for (int k = 0, rest = i; k < 4; ++k, rest /= 10) {
    p.push_back(static_cast<char>('0' + rest % 10));
    p.push_back(static_cast<char>('A' + k));
  }
  return p;
}

struct LoadLeaf {
  platform::TcpSocket socket;
  platform::Ipv4 address;
  ByteString in, out, uid, token;
  overlay::LinkKeys keys;
  int stage = 0;  // 0 connecting, 1 door, 2 proving, 3 proven
  std::uint64_t sent = 0, received = 0;
  platform::Ed25519PrivateKey key = *platform::Ed25519PrivateKey::generate();

  void flush() {
    while (!out.empty()) {
      auto n = socket.send(out);
      if (!n || *n == 0) return;
      out.erase(0, *n);
    }
  }
  void send(std::uint8_t id, const ByteString& payload) {
    out += overlay::frame_message(id, overlay::obscure_payload(keys, payload));
  }
};

void BM_RouterRelaysFor400Leaves(benchmark::State& state) {
  constexpr int kLeaves = 400;
  constexpr int kWindow = 4;
  // The router is a program of its own: without it the first command would
  // write to a closed pipe and end this process with no word of why.
  if (!std::filesystem::exists(nelvo::overlay::testing::node_program())) {
    state.SkipWithError(("the router program is missing (build the overlay-node target): " +
                         nelvo::overlay::testing::node_program().string()).c_str());
    return;
  }
  Node router({"--address", "127.0.6.1", "--port", "5401"});
  router.say("serve 0");
  const std::string line = router.next_line("event router ", [] {}, std::chrono::seconds(30));
  if (line.empty()) {
    state.SkipWithError("the router did not start");
    return;
  }
  const platform::Endpoint at{platform::Ipv4::from(127, 0, 6, 1),
                              static_cast<std::uint16_t>(std::stoul(line.substr(13)))};
  std::vector<std::unique_ptr<LoadLeaf>> leaves;
  for (int i = 0; i < kLeaves; ++i) {
    auto l = std::make_unique<LoadLeaf>();
    l->address = platform::Ipv4::from(127, 0, static_cast<std::uint8_t>(7 + i / 250), static_cast<std::uint8_t>(1 + i % 250));
    l->uid = pin_of(i);
    platform::ConnectOptions o;
    o.local_address = l->address;
    auto s = platform::TcpSocket::connect(at, o);
    if (!s) {
      state.SkipWithError("connect failed");
      return;
    }
    l->socket = std::move(*s);
    leaves.push_back(std::move(l));
  }
  char buf[65536];
  auto step = [&](LoadLeaf& l, int index) {
    if (l.stage == 0) {
      auto p = l.socket.connect_progress();
      if (!p || !*p) return;
      l.out = overlay::kOpener;
      l.stage = 1;
    }
    l.flush();
    auto n = l.socket.receive(buf);
    if (n && *n) l.in.append(buf, *n);
    if (l.stage == 1) {
      const auto r = overlay::parse_door_reply(l.in, at.port);
      if (r.kind != overlay::DoorReply::open) return;
      l.keys = r.keys;
      l.token = r.token;
      l.in.erase(0, r.consumed);
      ByteString login(20, '0');
      login += ByteString(8, '\0') + l.uid + ByteString(1, '\0') + ByteString("\0\0KZAR\0\x7f\0\0\1\1", 12) + "|M";
      l.send(overlay::msg_login, login);
      const auto sig = l.key.sign(overlay::uid_proof_data(l.token, at.address.to_memory(), at.port, l.uid));
      l.send(overlay::msg_set_uid, overlay::uid_proof_text({l.uid, l.key.public_key().to_raw(), *sig}));
      l.stage = 2;
    }
    overlay::Frame f;
    while (overlay::take_frame(l.in, f) == overlay::FrameStatus::frame) {
      const ByteString p = overlay::reveal_payload(l.keys, f.payload);
      if (f.id == overlay::msg_nick && p == l.uid + ByteString("\0\1", 2)) l.stage = 3;
      if (f.id == overlay::msg_text_delivery) ++l.received;
    }
    (void)index;
  };
  // Log in and prove.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (bool all = false; !all && std::chrono::steady_clock::now() < deadline;) {
    all = true;
    for (int i = 0; i < kLeaves; ++i) {
      step(*leaves[i], i);
      all = all && leaves[i]->stage == 3;
    }
  }
  if (leaves.back()->stage != 3) {
    state.SkipWithError("not every leaf logged in and proved its uid");
    return;
  }
  auto passes = [&] {
    router.say("passes");
    const std::string p = router.next_line("router passes ", [] {});
    return p.empty() ? 0ull : std::stoull(p.substr(14));
  };
  double relay = 0, cap = 0;
  for (auto _ : state) {
    std::uint64_t received = 0;
    for (auto& l : leaves) received += l->received;
    const std::uint64_t p0 = passes();
    const auto t0 = std::chrono::steady_clock::now();
    const auto end = t0 + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
      for (int i = 0; i < kLeaves; ++i) {
        LoadLeaf& l = *leaves[i];
        LoadLeaf& partner = *leaves[i ^ 1];
        while (l.sent - partner.received < kWindow) {
          l.send(overlay::msg_text_to_uid, partner.uid + ";bench|" + std::to_string(l.sent));
          ++l.sent;
        }
        step(l, i);
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::uint64_t p1 = passes();
    std::uint64_t after = 0;
    for (auto& l : leaves) after += l->received;
    relay = static_cast<double>(after - received) / seconds;
    const double pass_time = seconds / static_cast<double>(std::max<std::uint64_t>(1, p1 - p0));
    cap = kLeaves / pass_time;
  }
  state.counters["relay_per_s"] = relay;
  state.counters["cap_per_s"] = cap;
  state.counters["of_cap"] = cap > 0 ? relay / cap : 0;
  state.counters["rss_mib"] = rss_of(router.pid());
}
BENCHMARK(BM_RouterRelaysFor400Leaves)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
