// DHT nodes on a driven clock. SimNet carries datagrams between DhtNode
// objects in memory (each node has a 127.0.0.x address and the same port);
// datagrams to an address without a node are lost, as with a forged source.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <memory>
#include <vector>

#include "core/util.h"
#include "core/bytes.h"
#include "fs/fs.h"
#include "overlay/keywords.h"
#include "share/dht_node.h"
#include "share/index.h"
#include "support/sandbox.h"

namespace nelvo::share::testing {

inline std::uint32_t loop_ip(int n) { return 127u | (static_cast<std::uint32_t>(n) << 24); }
inline constexpr std::uint16_t kSimPort = 4661;
inline constexpr std::uint32_t kStart = 100000;  // DHT clock at the start, seconds

// A shared file with a title and a path; media type 1 (audio) unless given.
inline std::unique_ptr<overlay::record_shared_file> make_file(const ByteString& title, const ByteString& artist = {},
                                                              std::uint8_t media_type = 1,
                                                              std::uint64_t size = 5000000) {
  auto r = std::make_unique<overlay::record_shared_file>();
  r->hash = core::tutil::sha1_bytes("file:" + title);
  r->key = core::tutil::hash_sum16(r->hash);
  r->title = title;
  r->artist = artist;
  r->media_type = nelvo::overlay::media_type_of(media_type);
  r->size = size;
  r->path = "/music/" + title + (media_type == 1 ? ".mp3" : media_type == 3 ? ".avi" : ".txt");
  r->extension = media_type == 1 ? ".mp3" : media_type == 3 ? ".avi" : ".txt";
  r->shared = 1;
  r->media_values[0] = 128;
  r->media_values[2] = 200;
  return r;
}

struct Sent {
  std::uint32_t from, to;
  std::uint16_t port;
  ByteString datagram;  // as on the wire
  ByteString plain() const {
    auto p = open_datagram(datagram);
    return p ? *p : ByteString();
  }
  std::uint8_t opcode() const { return datagram.size() > 1 ? static_cast<std::uint8_t>(datagram[1]) : 0; }
};

struct SimNode {
  std::uint32_t ipv4 = 0;
  std::unique_ptr<DhtNode> node;
  DhtPublishQueues queues;
  std::map<ByteString, std::unique_ptr<overlay::record_shared_file>> shared;  // by hash
  std::vector<DhtSearchResult> results;
  std::vector<DhtNewSource> sources;
  std::optional<std::pair<std::uint32_t, std::uint16_t>> bootstrap;
  bool keepalive = true;
  bool firewalled = false;

  void share(std::unique_ptr<overlay::record_shared_file> r) {
    queues.add_hash(r->hash);
    std::vector<overlay::record_keyword> keywords;
    tsync::add_file_keywords(*r, keywords);
    queues.add_keywords(keywords);
    shared[r->hash] = std::move(r);
  }
};

class SimNet {
 public:
  explicit SimNet(std::filesystem::path dir = {}) : m_dir(std::move(dir)) {}
  ~SimNet() {
    for (auto& n : nodes)
      if (n->node) n->node->teardown();
  }

  std::uint32_t now() const { return kStart + static_cast<std::uint32_t>(m_ms / 1000); }
  std::uint64_t tick() const { return 1'000'000 + m_ms; }

  SimNode& add(int n, std::uint32_t seed = 0) {
    auto sim = std::make_unique<SimNode>();
    sim->ipv4 = loop_ip(n);
    SimNode* s = sim.get();
    nodes.push_back(std::move(sim));
    start(*s, seed ? seed : static_cast<std::uint32_t>(n * 7919 + 1));
    return *s;
  }

  void start(SimNode& s, std::uint32_t seed) {
    DhtEnvironment env;
    env.send = [this, &s](std::uint32_t ip, std::uint16_t port, const ByteString& d) {
      if (send_failure) send_failure();
      log.push_back({s.ipv4, ip, port, d});
      m_flight.push_back({tick() + latency_ms, s.ipv4, ip, port, d});
    };
    env.port = [] { return kSimPort; };
    env.is_blocked = [](std::uint32_t) { return false; };
    env.is_private = [this](std::uint32_t ip) { return ip == 0 || private_ips.count(ip) > 0; };
    env.has_keepalive_hosts = [&s] { return s.keepalive; };
    env.keepalive_hosts_field = [] { return ByteString(); };
    env.firewalled = [&s] { return s.firewalled; };
    env.local_ipv4 = [&s] { return s.ipv4; };
    env.router_runs = [] { return false; };
    env.clear_firewalled = [&s] { s.firewalled = false; };
    // The routers hand the contact over again at each report.
    env.take_bootstrap = [&s] { return s.bootstrap; };
    env.find_shared_file = [&s](std::uint16_t key, const ByteString& hash) {
      auto it = s.shared.find(hash);
      std::unique_ptr<overlay::record_shared_file> copy;
      if (it != s.shared.end() && it->second->key == key) copy = std::make_unique<overlay::record_shared_file>(*it->second);
      return copy;
    };
    env.on_results = [&s](std::vector<DhtSearchResult>&& r) {
      for (auto& x : r) s.results.push_back(std::move(x));
    };
    env.file_keywords = [](const overlay::record_shared_file& r, std::vector<overlay::record_keyword>& k) {
      tsync::add_file_keywords(r, k);
    };
    env.file_category = [](const ByteString& ext) { return fs::tfs::file_category(ext); };
    env.add_source = [&s](const DhtNewSource& src) { s.sources.push_back(src); };
    env.queues = &s.queues;
    env.seed = seed;
    if (!m_dir.empty()) {
      const auto folder = m_dir / std::to_string(s.ipv4 >> 24);
      env.node_file = folder / "dhtnodes.pgp";
      env.id_file = folder / "dhtid.pgp";
    }
    s.node = std::make_unique<DhtNode>(std::move(env));
    s.node->set_clock(now(), tick());
    s.node->setup();
  }

  SimNode* at(std::uint32_t ip) {
    for (auto& n : nodes)
      if (n->ipv4 == ip && n->node) return n.get();
    return nullptr;
  }

  // Delivers what is due and steps every node, `ms` at a time of 100 ms.
  void run(std::uint64_t ms) {
    const std::uint64_t end = m_ms + ms;
    while (m_ms < end) {
      deliver();
      for (auto& n : nodes)
        if (n->node) {
          n->node->set_clock(now(), tick());
          n->node->step();
        }
      m_ms += 100;
    }
    deliver();
  }

  void deliver() {
    while (!m_flight.empty() && m_flight.front().due <= tick()) {
      auto f = std::move(m_flight.front());
      m_flight.pop_front();
      if (SimNode* to = at(f.to)) {
        to->node->set_clock(now(), tick());
        to->node->receive(f.datagram, f.from, kSimPort);
      }
    }
  }

  // Injects a datagram as if from `from` (which may have no node).
  void inject(SimNode& to, std::uint32_t from, const ByteString& datagram) {
    to.node->set_clock(now(), tick());
    to.node->receive(datagram, from, kSimPort);
  }

  std::vector<Sent> sent_to(std::uint32_t ip, std::uint8_t opcode = 0) const {
    std::vector<Sent> out;
    for (const auto& s : log)
      if (s.to == ip && (opcode == 0 || s.opcode() == opcode)) out.push_back(s);
    return out;
  }

  std::vector<std::unique_ptr<SimNode>> nodes;
  std::vector<Sent> log;
  std::set<std::uint32_t> private_ips;
  // Thrown from every send while set.
  std::function<void()> send_failure;
  std::uint64_t latency_ms = 0;

 private:
  struct Flight {
    std::uint64_t due;
    std::uint32_t from, to;
    std::uint16_t port;
    ByteString datagram;
  };
  std::filesystem::path m_dir;
  std::deque<Flight> m_flight;
  std::uint64_t m_ms = 0;
};

// A plain datagram: [0xE9][opcode][payload].
inline ByteString plain(std::uint8_t opcode, const ByteString& payload) {
  ByteString d;
  d.push_back(static_cast<char>(kFramePlain));
  d.push_back(static_cast<char>(opcode));
  return d + payload;
}

inline ByteString contact_bytes(const dht_id& id, std::uint32_t ip, std::uint16_t port = kSimPort,
                                std::uint8_t type = 0) {
  return encode_contact({id, ip, port, port, static_cast<ContactType>(type)});
}

// Answers the firewall tests of `nodes` as testers on 127.0.0.200.. would:
// each tester answers a hello (its record carries the node's own id, so it
// joins no table), is asked for a test, tells the node its address and
// reports `result`; one tester a second, the most a node asks (a round in
// which the node had just asked another is repeated with the next tester).
inline void answer_firewall_tests(SimNet& net, const std::vector<SimNode*>& nodes, std::uint8_t result) {
  for (int k = 0; k < 10; ++k) {
    if (std::all_of(nodes.begin(), nodes.end(), [](SimNode* n) { return n->node->firewall_answers() >= 3; })) return;
    for (SimNode* n : nodes) {
      if (n->node->firewall_answers() >= 3) continue;
      const std::uint32_t tester = loop_ip(200 + k);
      net.inject(*n, tester, plain(dht_hello_res, contact_bytes(n->node->own_id(), tester)));
      ByteString address;
      put_ipv4(address, n->ipv4);
      core::put_le16(address, kSimPort);
      net.inject(*n, tester, plain(dht_firewall_check_address, address));
      ByteString report(1, static_cast<char>(result));
      put_ipv4(report, n->ipv4);
      net.inject(*n, tester, plain(dht_firewall_check_res, report));
    }
    net.run(1000);
  }
}

}  // namespace nelvo::share::testing
