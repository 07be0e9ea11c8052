// The DHT node's cost.
// - BM_KrpcQueries1000: 1000 KRPC queries (ping, find_node, get_peers) sent
//   from a local UDP socket, read, answered and the answers sent, with a
//   routing table of 1000 contacts. Target: at most 50 ms of CPU per
//   iteration, that is under 5 % of one core at 1000 queries a second.
// - BM_IdleUpkeep1h: an hour of once-a-second zone timers and upkeep on
//   stamps handed in, with a full routing table and no traffic. Target: at
//   most 36 s of CPU per iteration (1 % of one core over the hour).
#include <benchmark/benchmark.h>

#include <string>

#include "bt/dht.h"
#include "overlay/nodes.h"
#include "platform/socket.h"

namespace {

using namespace nelvo;
using namespace nelvo::bt;

constexpr std::uint32_t kT0 = 5'000'000;

mdht_id random_id(std::mt19937& r) {
  mdht_id id;
  for (auto& w : id.w) w = static_cast<std::uint32_t>(r());
  return id;
}

void fill(TMdht& node, int contacts) {
  std::mt19937 r(3);
  for (int i = 0; i < contacts * 20 && static_cast<int>(node.table.count()) < contacts; ++i) {
    const std::uint32_t ip = 0x05u | static_cast<std::uint32_t>(r() & 0xFFFFFF00u);  // 5.x.y.z
    if (node.table.add(random_id(r), ip, 6881, kT0)) node.table.note_answer(ip, 6881, kT0);
  }
}

void BM_KrpcQueries1000(benchmark::State& state) {
  overlay::set_loopback_peers(true);
  std::mt19937 r(9);
  TMdht node(random_id(r), kT0);
  fill(node, 1000);
  node.open_dht_socket({platform::Ipv4::from(127, 0, 0, 3), 0});
  const auto to = *node.local_endpoint();
  auto sender = platform::UdpSocket::bind({platform::Ipv4::from(127, 0, 0, 2), 0});
  const std::string id = random_id(r).to_bytes();
  std::vector<std::string> queries;
  for (int i = 0; i < 1000; ++i) {
    const std::string t = std::string(1, static_cast<char>(i & 0xFF)) + static_cast<char>(i >> 8);
    const std::string target = random_id(r).to_bytes();
    switch (i % 3) {
      case 0: queries.push_back("d1:ad2:id20:" + id + "e1:q4:ping1:t2:" + t + "1:y1:qe"); break;
      case 1: queries.push_back("d1:ad2:id20:" + id + "6:target20:" + target + "e1:q9:find_node1:t2:" + t + "1:y1:qe"); break;
      default: queries.push_back("d1:ad2:id20:" + id + "9:info_hash20:" + target + "e1:q9:get_peers1:t2:" + t + "1:y1:qe"); break;
    }
  }
  char buffer[2048];
  for (auto _ : state) {
    std::size_t sent = 0, handled = 0;
    while (handled < queries.size()) {
      // Bursts of 50, as a busy network delivers them between two passes.
      for (int k = 0; k < 50 && sent < queries.size(); ++k) (void)sender->send_to(to, queries[sent++]);
      handled += static_cast<std::size_t>(node.receive_dht_packets(kT0, 64));
      node.send_dht_queue();
      while (true) {
        auto got = sender->receive_from(std::span<char>(buffer, sizeof buffer));
        if (!got || !*got) break;
      }
    }
  }
  overlay::set_loopback_peers(false);
}
BENCHMARK(BM_KrpcQueries1000)->Unit(benchmark::kMillisecond);

void BM_IdleUpkeep1h(benchmark::State& state) {
  std::mt19937 r(11);
  TMdht node(random_id(r), kT0);
  fill(node, 3000);
  node.table.start_timers(node.table.root(), kT0);
  node.next_own_search = kT0 + 10'000'000;
  std::uint32_t now = kT0;
  for (auto _ : state) {
    for (int s = 0; s < 3600; ++s) {
      ++now;
      node.zone_timers(now);
      node.dht_upkeep(now);
      node.queue.clear();  // the pings of stale contacts would go out here
    }
  }
  state.counters["contacts"] = static_cast<double>(node.table.count());
}
BENCHMARK(BM_IdleUpkeep1h)->Unit(benchmark::kMillisecond);

}  // namespace
