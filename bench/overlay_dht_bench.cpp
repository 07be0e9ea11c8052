// The overlay DHT's cost and reach.
// - BM_KeywordAnswerFrom50000Entries: a 0x70 search answered from a keyword
//   index of 50000 file entries (200 results cut into 0x71 datagrams).
//   Target: under 5 ms per answer.
// - BM_Lookup200Nodes: 200 DHT node objects on a virtual clock; every
//   datagram is held 50 ms (a 100 ms round trip) and the clock jumps to the
//   next due event when all is idle. After convergence each node's file is
//   searched by keyword from another node; the counters give the median and
//   90th-percentile time from start to first answer in simulated seconds.
//   Target: median at most 6 s. Datagrams travel in memory here (one socket
//   per node would only add the kernel's loopback).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <queue>
#include <vector>

#include "core/util.h"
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
    put16(fields, tutil::keyword_hash_exact(w));
    fields.push_back(static_cast<char>(w.size()));
    fields += w;
  }
  ByteString e = tutil::sha1_bytes("entry" + std::to_string(n));
  put16(e, static_cast<std::uint16_t>(fields.size()));
  e += fields;
  e.push_back(1);
  put64(e, 4000000 + static_cast<std::uint64_t>(n));
  put32(e, 128);
  put32(e, 240);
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
  put16(q, 9);
  const ByteString word = "common7";
  q.push_back(20);
  q.push_back(static_cast<char>(word.size()));
  put16(q, tutil::keyword_hash_exact(word));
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
    std::uint32_t from, to;
    ByteString datagram;
    bool operator>(const Flight& o) const { return due > o.due; }
  };
  std::vector<std::unique_ptr<DhtNode>> nodes;
  std::vector<std::unique_ptr<DhtPublishQueues>> queues;
  std::vector<std::vector<DhtSearchResult>> results;
  std::priority_queue<Flight, std::vector<Flight>, std::greater<>> flight;
  std::uint64_t ms = 0;
  std::vector<std::uint64_t> first_answer;  // per node: ms of its first result
  std::map<ByteString, ByteString> files;    // shared file hash -> its one word

  static std::uint32_t ip(int n) { return 10u | (static_cast<std::uint32_t>(n / 250) << 16) | (static_cast<std::uint32_t>(n % 250 + 1) << 24); }
  static int index_of(std::uint32_t ip) { return static_cast<int>(((ip >> 16) & 0xFF) * 250 + (ip >> 24) - 1); }
  std::uint32_t now() const { return 100000 + static_cast<std::uint32_t>(ms / 1000); }

  explicit Sim(int count) {
    results.resize(static_cast<std::size_t>(count));
    first_answer.assign(static_cast<std::size_t>(count), 0);
    for (int i = 0; i < count; ++i) {
      queues.push_back(std::make_unique<DhtPublishQueues>());
      DhtEnvironment env;
      const std::uint32_t me = ip(i);
      env.send = [this, me](std::uint32_t to, std::uint16_t, const ByteString& d) { flight.push({ms + 50, me, to, d}); };
      env.port = [] { return std::uint16_t{4661}; };
      env.is_blocked = [](std::uint32_t) { return false; };
      env.is_private = [](std::uint32_t a) { return a == 0; };
      env.has_keepalive_hosts = [] { return true; };
      env.take_bootstrap = [i]() -> std::optional<std::pair<std::uint32_t, std::uint16_t>> {
        if (i == 0) return std::nullopt;
        return std::make_pair(ip(0), std::uint16_t{4661});
      };
      env.on_results = [this, i](std::vector<DhtSearchResult>&& r) {
        if (!r.empty() && first_answer[static_cast<std::size_t>(i)] == 0) first_answer[static_cast<std::size_t>(i)] = ms;
        for (auto& x : r) results[static_cast<std::size_t>(i)].push_back(std::move(x));
      };
      env.find_shared_file = [this](std::uint16_t, const ByteString& hash) {
        std::unique_ptr<nelvo::overlay::record_shared_file> r;
        auto it = files.find(hash);
        if (it == files.end()) return r;
        r = std::make_unique<nelvo::overlay::record_shared_file>();
        r->hash = hash;
        r->key = tutil::hash_sum16(hash);
        r->title = it->second;
        r->path = "/b/" + it->second + ".mp3";
        r->media_type = 1;
        r->size = 5000000;
        r->shared = 1;
        return r;
      };
      env.queues = queues.back().get();
      env.seed = static_cast<std::uint32_t>(i + 1);
      nodes.push_back(std::make_unique<DhtNode>(std::move(env)));
      nodes.back()->set_clock(now(), 1000000 + ms);
      nodes.back()->setup();
    }
  }
  // Runs `span` ms: datagrams at their due time, every node's step each
  // 100 ms; idle stretches are jumped over to the next due event.
  void run(std::uint64_t span) {
    const std::uint64_t end = ms + span;
    std::uint64_t next_step = ms;
    while (ms < end) {
      while (!flight.empty() && flight.top().due <= ms) {
        Flight f = flight.top();
        flight.pop();
        const int to = index_of(f.to);
        if (to < 0 || to >= static_cast<int>(nodes.size())) continue;
        nodes[static_cast<std::size_t>(to)]->set_clock(now(), 1000000 + ms);
        nodes[static_cast<std::size_t>(to)]->receive(f.datagram, f.from, 4661);
      }
      if (ms >= next_step) {
        for (auto& n : nodes) {
          n->set_clock(now(), 1000000 + ms);
          n->step();
        }
        next_step = ms + 100;
      }
      std::uint64_t next = next_step;
      if (!flight.empty()) next = std::min(next, flight.top().due);
      ms = std::max(ms + 1, next);
    }
  }
};

void BM_Lookup200Nodes(benchmark::State& state) {
  const int count = 200;
  for (auto _ : state) {
    Sim sim(count);
    // Thirty minutes to mature: node responses name only contacts that
    // have answered, so a young network routes poorly.
    sim.run(30 * 60 * 1000);
    // Firewall tests are answered as peers would (nothing listens here).
    for (int i = 0; i < count; ++i)
      for (int k = sim.nodes[static_cast<std::size_t>(i)]->firewall_answers(); k < 3; ++k) {
        ByteString d{static_cast<char>(kFramePlain), static_cast<char>(dht_firewall_check_res), 1, 0, 0, 0, 0};
        sim.nodes[static_cast<std::size_t>(i)]->receive(d, Sim::ip((i + 1 + k) % count), 4661);
      }
    // Each node's word lives near another node's id (a store takes only
    // publications within 2^24 of its own id).
    std::vector<ByteString> words;
    for (int i = 0; i < count; ++i) {
      const auto home = sim.nodes[static_cast<std::size_t>((i + 11) % count)]->own_id();
      ByteString w;
      for (int k = 0;; ++k) {
        w = "bench" + std::to_string(i) + "k" + std::to_string(k);
        if ((home.w[0] ^ keyword_id(w).w[0]) <= (1u << 24)) break;
      }
      words.push_back(w);
      sim.files[tutil::sha1_bytes(w)] = w;
      nelvo::overlay::record_keyword rk{w, tutil::keyword_hash_exact(w), {tutil::sha1_bytes(w)}};
      std::vector<nelvo::overlay::record_keyword> one{rk};
      sim.queues[static_cast<std::size_t>(i)]->add_keywords(one);
    }
    sim.run(3 * 60 * 1000);
    std::size_t converged = 0;
    for (auto& n : sim.nodes) converged += n->table().contact_count() > 0 ? 1 : 0;
    const std::uint64_t start = sim.ms;
    std::fill(sim.first_answer.begin(), sim.first_answer.end(), 0);
    for (int i = 0; i < count; ++i) {
      const ByteString& w = words[static_cast<std::size_t>((i + 1) % count)];
      sim.nodes[static_cast<std::size_t>(i)]->start_keyword_search(keyword_id(w), plain_query_fields({w}), 255, 10);
    }
    sim.run(45 * 1000);
    std::vector<double> times;
    for (auto t : sim.first_answer)
      if (t) times.push_back(static_cast<double>(t - start) / 1000.0);
    std::sort(times.begin(), times.end());
    state.counters["converged"] = static_cast<double>(converged);
    state.counters["answered"] = static_cast<double>(times.size());
    state.counters["median_s"] = times.empty() ? -1 : times[times.size() / 2];
    state.counters["p90_s"] = times.empty() ? -1 : times[times.size() * 9 / 10];
  }
}
BENCHMARK(BM_Lookup200Nodes)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
