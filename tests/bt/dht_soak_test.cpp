// Both DHTs at scale, in one process: N mainline-DHT nodes and N overlay-DHT
// nodes over a simulated network (no sockets): every datagram takes 20 to
// 119 ms one way and 2 % are lost, the clock jumps to the next due event,
// and nodes leave at 10 % an hour, each replaced at once by a newcomer with
// a new id that knows a few nodes (as from a node file). The storing and
// search rules are the nodes' own. After a warm-up every node publishes one
// item (mainline: announces its own torrent; overlay: one keyword and one
// file hash), and then looks up another node's.
//
// Figures per DHT (printed, no pass mark): the share of successful lookups
// and publications, the nodes asked per lookup against log2(N), the time to
// the first answer, and the datagrams sent per node per minute.
//
// scripts/soak_dht.sh runs it for N = 20, 200, 2000 and 10000 (optimised,
// NELVO_SOAK_NODES); the test suite runs it once at N = 200 to check that
// the simulation still runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "bt/dht.h"
#include "bt/transfer.h"
#include "core/util.h"
#include "overlay/nodes.h"
#include "share/dht_node.h"
#include "share/dht_store.h"
#include "share/dht_wire.h"

namespace nelvo::bt::test::soak {
namespace {

using core::tutil;

constexpr std::uint16_t kPort = 6881;
constexpr double kChurnPerSecond = 0.10 / 3600.0;

std::uint32_t address_of(int slot) {
  return 127u | (1u << 8) | (static_cast<std::uint32_t>(slot / 250) << 16) |
         (static_cast<std::uint32_t>(slot % 250 + 1) << 24);
}
int slot_of(std::uint32_t a) {
  if ((a & 0xFFFF) != (127u | (1u << 8))) return -1;
  return static_cast<int>(((a >> 16) & 0xFF) * 250 + (a >> 24) - 1);
}

// The simulated wire: a datagram is delivered after its delay or lost.
struct Network {
  struct Datagram {
    std::uint64_t due;
    int to;
    std::uint32_t from;
    ByteString bytes;
    bool operator>(const Datagram& o) const { return due > o.due; }
  };
  explicit Network(int nodes, std::uint32_t seed) : count(nodes), random(seed) {}
  void send(std::uint32_t from, std::uint32_t to, const ByteString& bytes) {
    ++sent;
    const int slot = slot_of(to);
    if (slot < 0 || slot >= count || random() % 100 < 2) return;
    air.push_back({ms + 20 + random() % 100, slot, from, bytes});
    std::push_heap(air.begin(), air.end(), std::greater<>());
  }
  bool due() const { return !air.empty() && air.front().due <= ms; }
  // The earliest datagram, moved out of the heap (no copy of its bytes).
  Datagram take() {
    std::pop_heap(air.begin(), air.end(), std::greater<>());
    Datagram d = std::move(air.back());
    air.pop_back();
    return d;
  }
  bool leaves() { return std::uniform_real_distribution<double>(0, 1)(random) < kChurnPerSecond; }

  int count;
  std::mt19937 random;
  std::vector<Datagram> air;  // a min-heap on `due`
  std::uint64_t ms = 0, sent = 0, churned = 0;
  // The next per-second step. It lives across runs: a run that ends on a
  // second's boundary leaves that step to the next run, which must not
  // skip it (a harness of back-to-back one-second runs would never step
  // the nodes, and no lookup would go past its first requests).
  std::uint64_t next_second = 1000, steps = 0;
};

struct Figures {
  std::size_t published = 0, lookups = 0, found = 0;
  std::vector<double> seconds, asked;
  double per_node_minute = 0;
  std::string line(const char* name, int n) const {
    auto median = [](std::vector<double> v) {
      if (v.empty()) return 0.0;
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::ostringstream o;
    o.precision(3);
    o << name << " N=" << n << ": published " << 100.0 * static_cast<double>(published) / n << " %, found "
      << 100.0 * static_cast<double>(found) / static_cast<double>(std::max<std::size_t>(lookups, 1)) << " % of "
      << lookups << ", nodes asked median " << median(asked) << " (log2 N " << std::log2(n) << "), first answer median "
      << median(seconds) << " s, datagrams per node per minute " << per_node_minute;
    return o.str();
  }
};

// Simulated time of each phase.
struct Phases {
  std::uint64_t warm_up_ms, publish_ms, lookup_ms;
};

// --- mainline DHT --------------------------------------------------------------------

class MainlineSwarm {
 public:
  MainlineSwarm(int n, std::uint32_t seed) : net(n, seed), peers(static_cast<std::size_t>(n)) {
    for (int i = 0; i < n; ++i) join(i);
  }

  std::uint32_t stamp() const { return 1'000'000 + static_cast<std::uint32_t>(net.ms / 1000); }

  void join(int i) {
    Peer& p = peers[static_cast<std::size_t>(i)];
    p.transfers.clear();
    // Ids come from the seeded generator, so a run can be repeated.
    mdht_id id;
    for (auto& w : id.w) w = static_cast<std::uint32_t>(net.random());
    p.node = std::make_unique<TMdht>(id, stamp());
    p.node->transfers = &p.transfers;
    p.node->firewalled = [] { return false; };
    p.node->listen_port = [] { return kPort; };
    for (int k = 0; k < 4; ++k) {
      const int j = k == 0 ? 0 : static_cast<int>(net.random() % peers.size());
      if (j != i && peers[static_cast<std::size_t>(j)].node) p.node->send_ping(address_of(j), kPort, stamp());
    }
    flush(i);
  }

  void run(std::uint64_t span) {
    const std::uint64_t end = net.ms + span;
    std::uint64_t& next_second = net.next_second;
    while (net.ms < end) {
      while (net.due()) {
        const Network::Datagram d = net.take();
        Peer& p = peers[static_cast<std::size_t>(d.to)];
        p.node->handle_datagram(d.bytes, d.from, kPort, stamp());
        flush(d.to);
        note_found(d.to);
      }
      if (net.ms >= next_second) {
        for (int i = 0; i < static_cast<int>(peers.size()); ++i) {
          if (net.leaves()) {
            ++net.churned;
            join(i);
          }
          auto& node = *peers[static_cast<std::size_t>(i)].node;
          node.zone_timers(stamp());
          node.dht_upkeep(stamp());
          flush(i);
        }
        next_second += 1000;
        ++net.steps;
      }
      std::uint64_t next = next_second;
      if (!net.air.empty()) next = std::min(next, net.air.front().due);
      net.ms = std::max(net.ms + 1, next);
    }
  }

  Figures measure(const Phases& phases) {
    const int n = static_cast<int>(peers.size());
    run(phases.warm_up_ms);
    Figures f;
    const std::uint64_t sent_before = net.sent, started = net.ms;
    // Every node announces a torrent of its own: its get_peers search ends in
    // announce_peer to the closest nodes that answered with a token.
    std::vector<ByteString> hashes;
    for (int i = 0; i < n; ++i) {
      hashes.push_back(tutil::sha1_bytes("mainline" + std::to_string(i) + "/" + std::to_string(net.ms)));
      add_search(i, hashes.back());
    }
    run(phases.publish_ms);
    // One pass over every store: a search per node over all stores is
    // quadratic in N.
    std::map<ByteString, std::set<ByteString>> held;  // hash -> peers some node holds for it
    for (auto& p : peers)
      for (const auto& e : p.node->store) held[e.info_hash].insert(e.peers.begin(), e.peers.end());
    for (int i = 0; i < n; ++i) {
      const auto it = held.find(hashes[static_cast<std::size_t>(i)]);
      f.published += it != held.end() && it->second.count(six_of(i)) > 0;
    }
    // Every node looks up the next node's torrent.
    for (int i = 0; i < n; ++i) {
      Peer& p = peers[static_cast<std::size_t>(i)];
      p.transfers.clear();
      p.searching = hashes[static_cast<std::size_t>((i + 1) % n)];
      p.looked_up_at = net.ms;
      p.found_at = 0;
      p.publisher = (i + 1) % n;
      add_search(i, p.searching);
      ++f.lookups;
    }
    run(phases.lookup_ms);
    for (auto& p : peers) {
      if (p.found_at == 0) continue;
      ++f.found;
      f.seconds.push_back(static_cast<double>(p.found_at - p.looked_up_at) / 1000.0);
      f.asked.push_back(static_cast<double>(p.asked));
    }
    f.per_node_minute = static_cast<double>(net.sent - sent_before) / n / (static_cast<double>(net.ms - started) / 60000.0);
    return f;
  }

  Network net;

 private:
  struct Peer {
    std::unique_ptr<TMdht> node;
    std::vector<std::unique_ptr<tBittorrentTransfer>> transfers;
    ByteString searching;
    std::uint64_t looked_up_at = 0, found_at = 0;
    std::size_t asked = 0;
    int publisher = -1;
  };

  ByteString six_of(int i) const {
    const std::uint32_t a = address_of(i);
    return ByteString(reinterpret_cast<const char*>(&a), 4) + static_cast<char>(kPort >> 8) + static_cast<char>(kPort & 0xFF);
  }
  void add_search(int i, const ByteString& hash) {
    Peer& p = peers[static_cast<std::size_t>(i)];
    auto t = std::make_unique<tBittorrentTransfer>();
    t->info_hash = hash;
    t->state = TransferState::downloading;
    p.transfers.push_back(std::move(t));
    p.node->search_torrent_peers(*p.transfers.back(), stamp());
    flush(i);
  }
  void note_found(int i) {
    Peer& p = peers[static_cast<std::size_t>(i)];
    if (p.searching.empty() || p.found_at || p.transfers.empty()) return;
    const std::uint32_t publisher = address_of(p.publisher);
    for (auto& s : p.transfers.back()->sources)
      if (s->address == publisher) {
        p.found_at = net.ms;
        for (auto& s2 : p.node->searches)
          if (s2->target == mdht_id::from_bytes(p.searching)) p.asked = s2->asked.size();
      }
  }
  void flush(int i) {
    auto& q = peers[static_cast<std::size_t>(i)].node->queue;
    while (!q.empty()) {
      net.send(address_of(i), q.front().address, q.front().bytes);
      q.pop_front();
    }
  }

  std::vector<Peer> peers;
};

// --- overlay DHT ---------------------------------------------------------------------

class OverlaySwarm {
 public:
  OverlaySwarm(int n, std::uint32_t seed) : net(n, seed), peers(static_cast<std::size_t>(n)) {
    for (int i = 0; i < n; ++i) peers[static_cast<std::size_t>(i)] = std::make_unique<Peer>();
    for (int i = 0; i < n; ++i) join(i, i != 0);
  }
  ~OverlaySwarm() {
    for (auto& p : peers) p->node.reset();
  }

  std::uint32_t now() const { return 100000 + static_cast<std::uint32_t>(net.ms / 1000); }
  std::uint64_t tick() const { return 1000000 + net.ms; }

  void join(int i, bool bootstrap) {
    Peer& p = *peers[static_cast<std::size_t>(i)];
    p.node.reset();
    p.shares.clear();
    share::DhtEnvironment env;
    env.send = [this, i](std::uint32_t to, std::uint16_t, const ByteString& d) { net.send(address_of(i), to, d); };
    env.port = [] { return kPort; };
    env.is_blocked = [](std::uint32_t) { return false; };
    env.is_private = [](std::uint32_t a) { return a == 0; };
    env.has_keepalive_hosts = [] { return true; };
    // A newcomer knows the first node, or (after churn) a random one.
    env.take_bootstrap = [this, i, bootstrap, used = false]() mutable
        -> std::optional<std::pair<std::uint32_t, std::uint16_t>> {
      if (!bootstrap || used) return std::nullopt;
      used = true;
      const int j = net.churned == 0 ? 0 : static_cast<int>(net.random() % peers.size());
      if (j == i) return std::nullopt;
      return std::make_pair(address_of(j), kPort);
    };
    env.on_results = [this, &p](std::vector<share::DhtSearchResult>&& r) {
      for (auto& x : r) {
        if (p.first_answer == 0 && x.hash == p.wanted_keyword) p.first_answer = net.ms;
        p.found.insert(x.hash);
      }
    };
    env.add_source = [this, &p](const share::DhtNewSource& s) {
      if (p.first_source == 0) p.first_source = net.ms;
      p.found.insert(s.hash);
    };
    env.find_shared_file = [this, i](std::uint16_t, const ByteString& hash) {
      std::unique_ptr<overlay::record_shared_file> r;
      Peer& owner = *peers[static_cast<std::size_t>(i)];
      auto it = owner.shares.find(hash);
      if (it == owner.shares.end()) return r;
      r = std::make_unique<overlay::record_shared_file>();
      r->hash = hash;
      r->key = tutil::hash_sum16(hash);
      r->title = it->second;
      r->path = "/b/" + it->second + ".mp3";
      r->media_type = nelvo::overlay::MediaType::audio;
      r->size = 5000000;
      r->shared = 1;
      return r;
    };
    env.queues = &p.queues;
    env.seed = static_cast<std::uint32_t>(net.random());
    p.node = std::make_unique<share::DhtNode>(std::move(env));
    p.node->set_clock(now(), tick());
    p.node->setup();
  }

  void run(std::uint64_t span) {
    const std::uint64_t end = net.ms + span;
    std::uint64_t& next_second = net.next_second;
    while (net.ms < end) {
      while (net.due()) {
        const Network::Datagram d = net.take();
        auto& node = *peers[static_cast<std::size_t>(d.to)]->node;
        node.set_clock(now(), tick());
        node.receive(d.bytes, d.from, kPort);
      }
      if (net.ms >= next_second) {
        for (int i = 0; i < static_cast<int>(peers.size()); ++i) {
          if (net.leaves()) {
            ++net.churned;
            join(i, true);
          }
          auto& node = *peers[static_cast<std::size_t>(i)]->node;
          node.set_clock(now(), tick());
          node.step();
        }
        next_second += 1000;
        ++net.steps;
      }
      std::uint64_t next = next_second;
      if (!net.air.empty()) next = std::min(next, net.air.front().due);
      net.ms = std::max(net.ms + 1, next);
    }
  }

  // Firewall tests are asked only in answer to a node's own hellos; nodes
  // whose own tests did not open the publishing gate get theirs from
  // testers on addresses without a node, as peers on the Internet would.
  void open_publishing_gates() {
    const int n = static_cast<int>(peers.size());
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t tester = address_of(n + k);
      for (int i = 0; i < n; ++i) {
        auto& node = *peers[static_cast<std::size_t>(i)]->node;
        if (node.firewall_answers() > 2) continue;
        ByteString hello{static_cast<char>(share::kFramePlain), static_cast<char>(share::dht_hello_res)};
        hello += share::encode_contact({node.own_id(), tester, kPort, kPort, share::ContactType::veteran});
        ByteString report{static_cast<char>(share::kFramePlain), static_cast<char>(share::dht_firewall_check_res), 0};
        share::put_ipv4(report, address_of(i));
        node.set_clock(now(), tick());
        node.receive(hello, tester, kPort);
        node.receive(report, tester, kPort);
      }
      run(1000);
    }
  }

  Figures measure(const Phases& phases) {
    const int n = static_cast<int>(peers.size());
    run(phases.warm_up_ms);
    open_publishing_gates();
    Figures f;
    const std::uint64_t sent_before = net.sent, started = net.ms;
    std::vector<ByteString> words, hashes;
    for (int i = 0; i < n; ++i) {
      words.push_back("soak" + std::to_string(i));
      hashes.push_back(tutil::sha1_bytes("overlay" + std::to_string(i)));
      Peer& p = *peers[static_cast<std::size_t>(i)];
      p.shares[hashes.back()] = words.back();
      std::vector<overlay::record_keyword> one{{words.back(), tutil::keyword_hash_exact(words.back()), {hashes.back()}}};
      p.queues.add_keywords(one);
      p.queues.add_hash(hashes.back());
    }
    run(phases.publish_ms);
    for (int i = 0; i < n; ++i) {
      bool held = false;
      for (int j = 0; j < n && !held; ++j)
        held = j != i && peers[static_cast<std::size_t>(j)]->node->store().publisher_count(hashes[static_cast<std::size_t>(i)]) > 0;
      f.published += held;
    }
    const std::uint64_t search_start = net.ms;
    std::vector<std::uint64_t> sent_at(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      Peer& p = *peers[static_cast<std::size_t>(i)];
      const int j = (i + 1) % n;
      p.wanted_keyword = hashes[static_cast<std::size_t>(j)];
      p.first_answer = p.first_source = 0;
      p.found.clear();
      p.node->set_clock(now(), tick());
      p.node->start_keyword_search(share::keyword_id(words[static_cast<std::size_t>(j)]),
                                   share::plain_query_fields({words[static_cast<std::size_t>(j)]}), 255, 10);
      ++f.lookups;
    }
    // Nodes asked: the node requests of each keyword search while it lives.
    std::vector<std::size_t> asked(static_cast<std::size_t>(n), 0);
    for (std::uint64_t s = 0; s < phases.lookup_ms / 1000; ++s) {
      run(1000);
      for (int i = 0; i < n; ++i)
        for (auto& l : peers[static_cast<std::size_t>(i)]->node->lookups())
          if (l->type == share::tenquiry::keyword_search)
            asked[static_cast<std::size_t>(i)] = std::max<std::size_t>(asked[static_cast<std::size_t>(i)], l->node_requests);
    }
    for (int i = 0; i < n; ++i) {
      Peer& p = *peers[static_cast<std::size_t>(i)];
      if (!p.found.count(p.wanted_keyword) || p.first_answer == 0) continue;
      ++f.found;
      f.seconds.push_back(static_cast<double>(p.first_answer - search_start) / 1000.0);
      f.asked.push_back(static_cast<double>(asked[static_cast<std::size_t>(i)]));
    }
    f.per_node_minute = static_cast<double>(net.sent - sent_before) / n / (static_cast<double>(net.ms - started) / 60000.0);
    return f;
  }

  Network net;

 private:
  struct Peer {
    std::unique_ptr<share::DhtNode> node;
    share::DhtPublishQueues queues;
    std::map<ByteString, ByteString> shares;  // hash -> its word
    ByteString wanted_keyword;
    std::uint64_t first_answer = 0, first_source = 0;
    std::set<ByteString> found;
  };
  std::vector<std::unique_ptr<Peer>> peers;
};

std::vector<int> sizes() {
  std::vector<int> out;
  const char* env = std::getenv("NELVO_SOAK_NODES");
  std::stringstream in(env ? env : "200");
  for (std::string item; std::getline(in, item, ',');)
    if (const int n = std::atoi(item.c_str()); n >= 2 && n <= 10000) out.push_back(n);
  return out;
}

TEST(DhtSoak, BothDhtsGrow) {
  overlay::set_loopback_peers(true);
  // The soak's warm-up is long enough for the hourly own-id lookups; the
  // suite's run is short, only to show that the simulation runs.
  const bool soak = std::getenv("NELVO_SOAK_NODES") != nullptr;
  const Phases mainline_phases = soak ? Phases{65 * 60 * 1000, 90 * 1000, 90 * 1000} : Phases{3 * 60 * 1000, 60 * 1000, 60 * 1000};
  const Phases overlay_phases = soak ? Phases{65 * 60 * 1000, 5 * 60 * 1000, 45 * 1000} : Phases{3 * 60 * 1000, 60 * 1000, 45 * 1000};
  for (const int n : sizes()) {
    MainlineSwarm mainline(n, 71);
    const Figures m = mainline.measure(mainline_phases);
    std::printf("%s, churned %llu\n", m.line("mainline", n).c_str(), static_cast<unsigned long long>(mainline.net.churned));
    std::fflush(stdout);
    OverlaySwarm overlay(n, 71);
    const Figures o = overlay.measure(overlay_phases);
    std::printf("%s, churned %llu\n", o.line("overlay", n).c_str(), static_cast<unsigned long long>(overlay.net.churned));
    std::fflush(stdout);
    // No pass mark on the figures: the run shows that both swarms run.
    EXPECT_EQ(m.lookups, static_cast<std::size_t>(n));
    EXPECT_EQ(o.lookups, static_cast<std::size_t>(n));
    // Every simulated second stepped every node once (the run ends on a
    // boundary, whose step is the next run's): without the steps no lookup
    // goes past its first requests and the figures mean nothing.
    EXPECT_EQ(mainline.net.steps + 1, mainline.net.ms / 1000);
    EXPECT_EQ(overlay.net.steps + 1, overlay.net.ms / 1000);
  }
  overlay::set_loopback_peers(false);
}

}  // namespace
}  // namespace nelvo::bt::test::soak
