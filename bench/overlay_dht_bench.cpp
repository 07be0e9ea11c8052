// The overlay DHT's cost and reach.
// - BM_KeywordAnswerFrom50000Entries: a 0x70 search answered from a keyword
//   index of 50000 file entries (200 results cut into 0x71 datagrams).
//   Target: under 5 ms per answer.
// - BM_Lookup200Nodes: 200 DHT node objects in one process, each with its
//   own UDP socket on its own 127.77.0.x address, on a virtual clock: every
//   datagram is held 50 ms (a 100 ms round trip) and the clock jumps to the
//   next due event when all is idle. The network matures for two hours (the
//   hourly own-id lookups are what make neighbours know each other), every
//   node publishes one file (a keyword and a source), then every node
//   searches another node's keyword and hash. Counters: convergence (nodes
//   in some other node's table), nodes whose firewall tests opened the
//   publishing gate by themselves, answered searches, and the median and
//   90th-percentile time from start to first answer in simulated seconds
//   (target: median at most 6 s).
//   Churn: a third of the nodes are killed (their node file as last saved)
//   and restarted with it one by one over 30 s while the others search
//   again; entries that survivors held must all still be there, and the
//   searches for entries whose holder survived must all be answered.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <unistd.h>
#include <map>
#include <memory>
#include <queue>
#include <vector>

#include "core/util.h"
#include "core/bytes.h"
#include "platform/socket.h"
#include "share/dht_node.h"
#include "share/dht_store.h"
#include "share/index.h"

namespace {

using nelvo::ByteString;
using namespace nelvo::share;
using nelvo::core::tutil;

ByteString publish_entry_of(int n, const ByteString& word) {
  ByteString fields;
  for (const ByteString& w : {word, ByteString("rare" + std::to_string(n))}) {
    fields.push_back(1);
    nelvo::core::put_le16(fields, tutil::keyword_hash_exact(w));
    fields.push_back(static_cast<char>(w.size()));
    fields += w;
  }
  ByteString e = tutil::sha1_bytes("entry" + std::to_string(n));
  nelvo::core::put_le16(e, static_cast<std::uint16_t>(fields.size()));
  e += fields;
  e.push_back(1);
  nelvo::core::put_le64(e, 4000000 + static_cast<std::uint64_t>(n));
  nelvo::core::put_le32(e, 128);
  nelvo::core::put_le32(e, 240);
  const ByteString title = "title of file " + std::to_string(n);
  e.push_back(static_cast<char>(title.size()));
  e.push_back(1);
  e += title;
  return e;
}

void BM_KeywordAnswerFrom50000Entries(benchmark::State& state) {
  DhtStore store;
  for (int n = 0; n < 50000; ++n) store.store_keyword_entry(publish_entry_of(n, "common" + std::to_string(n % 100)), 1, 2, 100);
  ByteString q;
  q.push_back(static_cast<char>(kFramePlain));
  q.push_back(static_cast<char>(dht_keyword_search_req));
  q.push_back(static_cast<char>(0xFF));
  nelvo::core::put_le16(q, 9);
  const ByteString word = "common7";
  q.push_back(20);
  q.push_back(static_cast<char>(word.size()));
  nelvo::core::put_le16(q, tutil::keyword_hash_exact(word));
  q += word;
  std::size_t results = 0;
  for (auto _ : state) {
    auto answers = store.answer_keyword_search(q, 0);
    for (auto& a : answers) results += seal_datagram(a, a.size() > 200).size();
    benchmark::DoNotOptimize(answers);
  }
  state.counters["bytes_sent"] = static_cast<double>(results) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_KeywordAnswerFrom50000Entries)->Unit(benchmark::kMillisecond);

struct Sim {
  struct Flight {
    std::uint64_t due;
    std::uint32_t from;
    std::uint16_t from_port;
    int to;
    ByteString datagram;
    bool operator>(const Flight& o) const { return due > o.due; }
  };
  struct Peer {
    std::unique_ptr<DhtNode> node;
    DhtPublishQueues queues;
    nelvo::platform::UdpSocket socket;
    std::uint64_t first_answer = 0, first_source = 0;
    std::set<ByteString> found;  // hashes found by keyword or as a source
  };
  std::vector<std::unique_ptr<Peer>> peers;
  std::priority_queue<Flight, std::vector<Flight>, std::greater<>> flight;
  std::vector<int> dirty;  // sockets a datagram was just sent to
  std::uint64_t ms = 0;
  std::uint16_t port = 0;
  std::filesystem::path dir;
  std::map<ByteString, ByteString> files;  // shared file hash -> its one word
  std::vector<std::set<ByteString>> shares;  // per node: hashes it shares

  static std::uint32_t ip(int n) {
    return 127u | (77u << 8) | (static_cast<std::uint32_t>(n / 250) << 16) |
           (static_cast<std::uint32_t>(n % 250 + 1) << 24);
  }
  static int index_of(std::uint32_t a) {
    if ((a & 0xFFFF) != (127u | (77u << 8))) return -1;
    return static_cast<int>(((a >> 16) & 0xFF) * 250 + (a >> 24) - 1);
  }
  std::uint32_t now() const { return 100000 + static_cast<std::uint32_t>(ms / 1000); }
  std::uint64_t tick() const { return 1000000 + ms; }

  explicit Sim(int count) {
    dir = std::filesystem::temp_directory_path() / ("nelvo-dht-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // One free port, then every node binds its own address on it.
    auto probe = nelvo::platform::UdpSocket::bind({nelvo::platform::Ipv4::from_memory(ip(0)), 0});
    if (probe) port = probe->local_endpoint().value().port;
    shares.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) peers.push_back(std::make_unique<Peer>());
    probe = {};
    for (int i = 0; i < count; ++i) start(i, i != 0);
  }
  ~Sim() {
    for (auto& p : peers) p->node.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path node_file(int i) const { return dir / std::to_string(i) / "dhtnodes.pgp"; }

  void start(int i, bool bootstrap) {
    Peer& p = *peers[static_cast<std::size_t>(i)];
    auto s = nelvo::platform::UdpSocket::bind({nelvo::platform::Ipv4::from_memory(ip(i)), port});
    if (!s) {
      std::fprintf(stderr, "cannot bind 127.77.x.%d:%u\n", i % 250 + 1, port);
      std::abort();
    }
    p.socket = std::move(*s);
    DhtEnvironment env;
    env.send = [this, &p](std::uint32_t to, std::uint16_t to_port, const ByteString& d) {
      (void)p.socket.send_to({nelvo::platform::Ipv4::from_memory(to), to_port}, d);
      const int k = index_of(to);
      if (k >= 0 && k < static_cast<int>(peers.size())) dirty.push_back(k);
    };
    env.port = [this] { return port; };
    env.is_blocked = [](std::uint32_t) { return false; };
    env.is_private = [](std::uint32_t a) { return a == 0; };
    env.has_keepalive_hosts = [] { return true; };
    env.take_bootstrap = [this, bootstrap]() -> std::optional<std::pair<std::uint32_t, std::uint16_t>> {
      if (!bootstrap) return std::nullopt;
      return std::make_pair(ip(0), port);
    };
    env.on_results = [this, &p](std::vector<DhtSearchResult>&& r) {
      if (!r.empty() && p.first_answer == 0) p.first_answer = ms;
      for (auto& x : r) p.found.insert(x.hash);
    };
    env.add_source = [this, &p](const DhtNewSource& s) {
      if (p.first_source == 0) p.first_source = ms;
      p.found.insert(s.hash);
    };
    env.find_shared_file = [this, i](std::uint16_t, const ByteString& hash) {
      std::unique_ptr<nelvo::overlay::record_shared_file> r;
      auto it = files.find(hash);
      if (it == files.end() || !shares[static_cast<std::size_t>(i)].count(hash)) return r;
      r = std::make_unique<nelvo::overlay::record_shared_file>();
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
    env.seed = static_cast<std::uint32_t>(i + 1);
    env.node_file = node_file(i);
    env.id_file = dir / std::to_string(i) / "dhtid.pgp";
    p.node = std::make_unique<DhtNode>(std::move(env));
    p.node->set_clock(now(), tick());
    p.node->setup();
    drain();
  }
  // A kill: the node file stays as last saved (not written at close).
  void kill(int i) {
    Peer& p = *peers[static_cast<std::size_t>(i)];
    const auto file = node_file(i);
    std::error_code ec;
    const auto kept = file.string() + ".kept";
    std::filesystem::copy_file(file, kept, std::filesystem::copy_options::overwrite_existing, ec);
    p.node.reset();
    p.socket.close();
    if (!ec) std::filesystem::rename(kept, file, ec);
  }
  bool up(int i) const { return peers[static_cast<std::size_t>(i)]->node != nullptr; }

  // What the kernel holds for the sockets just sent to, stamped with its due time.
  void drain() {
    char buffer[kMaxDatagram];
    while (!dirty.empty()) {
      const int k = dirty.back();
      dirty.pop_back();
      Peer& p = *peers[static_cast<std::size_t>(k)];
      if (!p.socket.is_open()) continue;
      for (;;) {
        nelvo::platform::Endpoint from;
        auto got = p.socket.receive_from({buffer, sizeof buffer}, &from);
        if (!got || !*got) break;
        flight.push({ms + 50, from.address.to_memory(), from.port, k, ByteString(buffer, **got)});
      }
    }
  }
  // Runs `span` ms: datagrams at their due time, every node's step each
  // 100 ms; idle stretches are jumped over to the next due event. `at`
  // (when given) runs once the clock reaches its time.
  void run(std::uint64_t span, std::vector<std::pair<std::uint64_t, std::function<void()>>> at = {}) {
    const std::uint64_t end = ms + span;
    std::uint64_t next_step = ms;
    std::size_t next_at = 0;
    while (ms < end) {
      while (next_at < at.size() && at[next_at].first <= ms) at[next_at++].second();
      while (!flight.empty() && flight.top().due <= ms) {
        Flight f = flight.top();
        flight.pop();
        Peer& p = *peers[static_cast<std::size_t>(f.to)];
        if (!p.node) continue;
        p.node->set_clock(now(), tick());
        p.node->receive(f.datagram, f.from, f.from_port);
        drain();
      }
      if (ms >= next_step) {
        for (auto& p : peers)
          if (p->node) {
            p->node->set_clock(now(), tick());
            p->node->step();
            drain();
          }
        next_step = ms + 100;
      }
      std::uint64_t next = next_step;
      if (!flight.empty()) next = std::min(next, flight.top().due);
      if (next_at < at.size()) next = std::min(next, at[next_at].first);
      ms = std::max(ms + 1, next);
    }
  }
};

// A name near `home` (word 0 within 2^24): a store takes only publications
// that near its own id.
ByteString word_near(const dht_id& home, const ByteString& stem) {
  for (int k = 0;; ++k) {
    ByteString w = stem + "k" + std::to_string(k);
    if ((home.w[0] ^ keyword_id(w).w[0]) <= (1u << 24)) return w;
  }
}
ByteString hash_near(const dht_id& home, const ByteString& stem) {
  for (int k = 0;; ++k) {
    ByteString h = tutil::sha1_bytes(stem + "h" + std::to_string(k));
    if ((home.w[0] ^ hash_id(h).w[0]) <= (1u << 24)) return h;
  }
}

struct Figures {
  std::vector<double> times;
  std::size_t keyword = 0, source = 0;
};

// Node i searches the keyword of `kw(i)` and the hash of `hs(i)` (-1: none).
Figures search(Sim& sim, const std::vector<ByteString>& words, const std::vector<ByteString>& hashes,
               const std::function<int(int)>& kw, const std::function<int(int)>& hs,
               std::vector<std::pair<std::uint64_t, std::function<void()>>> during = {}) {
  const int count = static_cast<int>(sim.peers.size());
  const std::uint64_t start = sim.ms;
  for (int i = 0; i < count; ++i) {
    auto& p = *sim.peers[static_cast<std::size_t>(i)];
    p.first_answer = p.first_source = 0;
    p.found.clear();
    if (!p.node) continue;
    p.node->set_clock(sim.now(), sim.tick());
    if (kw(i) >= 0) {
      const ByteString& w = words[static_cast<std::size_t>(kw(i))];
      p.node->start_keyword_search(keyword_id(w), plain_query_fields({w}), 255, 10);
    }
    if (hs(i) >= 0) {
      p.node->want_hash(hashes[static_cast<std::size_t>(hs(i))], {});
      p.node->start_source_search(hashes[static_cast<std::size_t>(hs(i))]);
    }
    sim.drain();
  }
  for (auto& d : during) d.first += start;
  sim.run(45 * 1000, std::move(during));
  Figures f;
  for (int i = 0; i < count; ++i) {
    auto& p = *sim.peers[static_cast<std::size_t>(i)];
    if (kw(i) >= 0 && p.found.count(hashes[static_cast<std::size_t>(kw(i))])) {
      ++f.keyword;
      f.times.push_back(static_cast<double>(p.first_answer - start) / 1000.0);
    }
    if (hs(i) >= 0 && p.found.count(hashes[static_cast<std::size_t>(hs(i))]) && p.first_source) ++f.source;
    if (hs(i) >= 0) p.node->unwant_hash(hashes[static_cast<std::size_t>(hs(i))]);
  }
  std::sort(f.times.begin(), f.times.end());
  return f;
}

void BM_Lookup200Nodes(benchmark::State& state) {
  const int count = 200;
  for (auto _ : state) {
    Sim sim(count);
    sim.run(125 * 60 * 1000);
    std::size_t converged = 0, gate = 0;
    for (int i = 0; i < count; ++i) {
      const dht_id id = sim.peers[static_cast<std::size_t>(i)]->node->own_id();
      for (int j = 0; j < count; ++j)
        if (j != i && sim.peers[static_cast<std::size_t>(j)]->node->table().find_by_id(id)) {
          ++converged;
          break;
        }
    }
    // Firewall tests are asked only in answer to the node's own hellos; the
    // nodes that sent none have theirs answered here by testers on
    // addresses without a node, as peers would: a hello response (with the
    // node's own id, so that it joins no table), then the report.
    for (int i = 0; i < count; ++i) gate += sim.peers[static_cast<std::size_t>(i)]->node->firewall_answers() > 2;
    for (int k = 0; k < 10; ++k) {
      const std::uint32_t tester = Sim::ip(count + k);
      for (int i = 0; i < count; ++i) {
        DhtNode& n = *sim.peers[static_cast<std::size_t>(i)]->node;
        if (n.firewall_answers() > 2) continue;
        ByteString hello{static_cast<char>(kFramePlain), static_cast<char>(dht_hello_res)};
        hello += encode_contact({n.own_id(), tester, sim.port, sim.port, nelvo::share::ContactType::veteran});
        ByteString report{static_cast<char>(kFramePlain), static_cast<char>(dht_firewall_check_res), 0};
        put_ipv4(report, Sim::ip(i));
        n.set_clock(sim.now(), sim.tick());
        n.receive(hello, tester, sim.port);
        n.receive(report, tester, sim.port);
        sim.drain();
      }
      sim.run(1000);
      if (std::all_of(sim.peers.begin(), sim.peers.end(), [](auto& p) { return p->node->firewall_answers() > 2; })) break;
    }
    // Node i shares one file: its word lives near node i+11, its hash near node i+23.
    std::vector<ByteString> words, hashes;
    for (int i = 0; i < count; ++i) {
      const ByteString w = word_near(sim.peers[static_cast<std::size_t>((i + 11) % count)]->node->own_id(),
                                     "bench" + std::to_string(i));
      const ByteString h = hash_near(sim.peers[static_cast<std::size_t>((i + 23) % count)]->node->own_id(), w);
      words.push_back(w);
      hashes.push_back(h);
      sim.files[h] = w;
      sim.shares[static_cast<std::size_t>(i)].insert(h);
      std::vector<nelvo::overlay::record_keyword> one{{w, tutil::keyword_hash_exact(w), {h}}};
      auto& q = sim.peers[static_cast<std::size_t>(i)]->queues;
      q.add_keywords(one);
      q.add_hash(h);
    }
    sim.run(5 * 60 * 1000);
    const Figures f = search(
        sim, words, hashes, [&](int i) { return (i + 1) % count; }, [&](int i) { return (i + 2) % count; });

    // Churn. Who holds what before the kill.
    auto holders = [&](int j, bool keyword) {
      std::set<int> out;
      for (int k = 0; k < count; ++k) {
        auto& p = *sim.peers[static_cast<std::size_t>(k)];
        if (!p.node) continue;
        const ByteString& h = hashes[static_cast<std::size_t>(j)];
        if (keyword ? p.node->store().publisher_count(h) > 0 : p.node->store().source_count(h) > 0) out.insert(k);
      }
      return out;
    };
    std::vector<std::set<int>> kw_before, src_before;
    for (int j = 0; j < count; ++j) {
      kw_before.push_back(holders(j, true));
      src_before.push_back(holders(j, false));
    }
    auto killed = [](int i) { return i % 3 == 1; };
    for (int i = 0; i < count; ++i)
      if (killed(i)) sim.kill(i);
    auto survives = [&](const std::set<int>& h) {
      return std::any_of(h.begin(), h.end(), [&](int k) { return !killed(k); });
    };
    // Survivors search entries published by survivors; the killed come back
    // one by one during the searches.
    std::vector<std::pair<std::uint64_t, std::function<void()>>> restarts;
    std::uint64_t at = 0;
    for (int i = 0; i < count; ++i)
      if (killed(i)) restarts.emplace_back(at += 450, [&sim, i] { sim.start(i, false); });
    auto pick = [&](int i, int step, const std::vector<std::set<int>>& before) {
      if (killed(i)) return -1;
      for (int n = 0, j = (i + step) % count; n < count; ++n, j = (j + 1) % count)
        if (!killed(j) && survives(before[static_cast<std::size_t>(j)])) return j;
      return -1;
    };
    // Entries of surviving publishers whose every holder was killed: gone
    // until published again (stores are never saved).
    std::size_t orphaned = 0;
    for (int j = 0; j < count; ++j)
      if (!killed(j))
        orphaned += (!kw_before[static_cast<std::size_t>(j)].empty() && !survives(kw_before[static_cast<std::size_t>(j)])) +
                    (!src_before[static_cast<std::size_t>(j)].empty() && !survives(src_before[static_cast<std::size_t>(j)]));
    std::size_t kw_wanted = 0, src_wanted = 0;
    for (int i = 0; i < count; ++i) {
      kw_wanted += pick(i, 1, kw_before) >= 0;
      src_wanted += pick(i, 2, src_before) >= 0;
    }
    const Figures churn = search(
        sim, words, hashes, [&](int i) { return pick(i, 1, kw_before); },
        [&](int i) { return pick(i, 2, src_before); }, std::move(restarts));
    std::size_t lost = 0, held = 0;
    for (int j = 0; j < count; ++j) {
      const auto kw_after = holders(j, true), src_after = holders(j, false);
      for (int k : kw_before[static_cast<std::size_t>(j)])
        if (!killed(k)) ++held, lost += kw_after.count(k) ? 0 : 1;
      for (int k : src_before[static_cast<std::size_t>(j)])
        if (!killed(k)) ++held, lost += src_after.count(k) ? 0 : 1;
    }
    state.counters["converged"] = static_cast<double>(converged);
    state.counters["gate_by_itself"] = static_cast<double>(gate);
    state.counters["kw_answered"] = static_cast<double>(f.keyword);
    state.counters["src_answered"] = static_cast<double>(f.source);
    state.counters["median_s"] = f.times.empty() ? -1 : f.times[f.times.size() / 2];
    state.counters["p90_s"] = f.times.empty() ? -1 : f.times[f.times.size() * 9 / 10];
    state.counters["churn_kw"] = static_cast<double>(churn.keyword) / static_cast<double>(std::max<std::size_t>(kw_wanted, 1));
    state.counters["churn_src"] = static_cast<double>(churn.source) / static_cast<double>(std::max<std::size_t>(src_wanted, 1));
    state.counters["churn_held"] = static_cast<double>(held);
    state.counters["churn_lost"] = static_cast<double>(lost);
    state.counters["churn_orphaned"] = static_cast<double>(orphaned);
  }
}
BENCHMARK(BM_Lookup200Nodes)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
