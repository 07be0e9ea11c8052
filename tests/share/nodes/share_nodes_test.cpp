// Node programs on 127.0.42.x share, find and download files through one of
// our routers: twenty nodes publish into the DHT and find each other's files
// by keyword and by hash; a file shared by three nodes is downloaded from all
// of them; a firewalled node's file is fetched through a push and, by a
// second firewalled node, over UDP through the router; a node restarted with
// its node file rejoins without the router. Every download is checked with
// sha1sum. The nodes' clocks run 20 times faster, so the routers' start-up
// wait and the DHT's two minutes before publishing pass in seconds.
//
// The DHT stores a key only at nodes whose id lies within 2^24 of it (word
// 0): with twenty random ids most keys would have no such node. Each node's
// DHT id is therefore fixed (--dht-id), and every file and keyword is chosen
// near the id of the node that is to store it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/util.h"
#include "overlay/node_process.h"
#include "share/dht_node.h"

namespace nelvo::share {
namespace {

namespace fs = std::filesystem;
using overlay::testing::Node;
using Clock = std::chrono::steady_clock;

constexpr int kNodes = 20;
constexpr const char* kPort = "5420";
constexpr std::size_t kSmallSize = 24 * 1024;
constexpr std::size_t kBigSize = 6 * 1024 * 1024;  // several pieces
constexpr std::size_t kFirewalledSize = 700 * 1024;

std::string address(int last) { return "127.0.42." + std::to_string(last); }

// A uid the routers take: digits and letters in turn.
std::string pin(int n) {
  return {static_cast<char>('0' + n / 10 % 10), 'N', static_cast<char>('0' + n % 10), 'P', '1', 'Q', '2', 'R'};
}

std::string hex(const ByteString& bytes) { return core::tutil::bytes_to_hex(bytes); }

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

bool near(const dht_id& a, const dht_id& b) { return (a.w[0] ^ b.w[0]) <= (1u << 24); }

// Letters only: the keyword reader splits words at digits.
std::string letters(unsigned n) {
  std::string s;
  do {
    s.push_back(static_cast<char>('a' + n % 26));
    n /= 26;
  } while (n);
  return s;
}

std::string sha1sum(const fs::path& path) {
  std::string out;
  if (FILE* p = ::popen(("sha1sum '" + path.string() + "' 2>/dev/null").c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out.substr(0, out.find(' '));
}

// A node program and every line it wrote so far.
struct Peer {
  std::unique_ptr<Node> node;
  std::string addr;
  fs::path sync;
  std::vector<std::string> lines;
  std::string partial;

  void pump() {
    partial += node->read_available();
    for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
      lines.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
  }
  bool said(const std::string& line) const {
    for (const auto& l : lines)
      if (l == line) return true;
    return false;
  }
  bool said_prefix(const std::string& prefix) const {
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::size_t count(const std::string& line) const {
    std::size_t n = 0;
    for (const auto& l : lines) n += l == line ? 1 : 0;
    return n;
  }
  std::string last(const std::string& prefix) const {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (it->rfind(prefix, 0) == 0) return it->substr(prefix.size());
    return {};
  }
};

struct SharedFile {
  std::string name;  // "<word>.zip"
  std::string word;
  std::string bytes;
  ByteString hash;
  std::string sha1;  // hex, as sha1sum prints it
};

// One network for every case of this file: started once, in order of the
// cases' needs.
class ShareNodes : public ::testing::Test {
 protected:
  static inline std::unique_ptr<Peer> s_router;
  static inline std::vector<std::unique_ptr<Peer>> s_peers;  // kNodes, then the two firewalled
  static inline std::vector<SharedFile> s_files;              // one per node, then big, then firewalled
  static inline std::string s_router_port;
  static inline bool s_up = false;

  static constexpr int kFirewalledUploader = kNodes;
  static constexpr int kFirewalledDownloader = kNodes + 1;
  static constexpr std::size_t kBig = kNodes;
  static constexpr std::size_t kFirewalledFile = kNodes + 1;

  static void pump_all() {
    if (s_router) s_router->pump();
    for (auto& p : s_peers)
      if (p) p->pump();
  }

  // Polls every node until `done` holds (bounded, real time: separate
  // processes have no clock to drive).
  template <class F>
  static bool until(F done, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      pump_all();
      if (done()) return true;
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // What each node said last (a failure's context).
  static std::string tails() {
    std::string out;
    auto one = [&](const Peer& p) {
      out += p.addr + ":";
      const std::size_t from = p.lines.size() > 6 ? p.lines.size() - 6 : 0;
      for (std::size_t i = from; i < p.lines.size(); ++i) out += " | " + p.lines[i].substr(0, 160);
      out += "\n";
    };
    if (s_router) one(*s_router);
    for (auto& p : s_peers)
      if (p) one(*p);
    return out;
  }

  static std::unique_ptr<Peer> start_peer(int last, const std::string& uid, const std::string& dht,
                                          std::vector<std::string> extra, const fs::path& root = {}) {
    auto p = std::make_unique<Peer>();
    p->addr = address(last);
    std::vector<std::string> args{"--address", p->addr,  "--port",     kPort, "--clock-scale", "20",
                                  "--share",   "--uid",  uid,          "--machine",
                                  "M00000000000" + std::to_string(1000 + last), "--dht-id", dht};
    args.insert(args.end(), extra.begin(), extra.end());
    p->node = std::make_unique<Node>(args, root);
    return p;
  }

  static void SetUpTestSuite() {
    // DHT ids: the big file's and the firewalled file's storing nodes take
    // those files' hashes; the others are fixed by their number.
    std::vector<dht_id> ids;
    for (int i = 0; i < kNodes + 2; ++i) ids.push_back(hash_id(core::tutil::sha1_bytes("node " + std::to_string(i))));
    auto make = [](const std::string& word, std::string bytes) {
      SharedFile f;
      f.word = word;
      f.name = word + ".zip";
      f.bytes = std::move(bytes);
      f.hash = core::tutil::sha1_bytes(f.bytes);
      f.sha1 = lower(hex(f.hash));
      return f;
    };
    // The keyword of a file: a word near `home`.
    auto word_near = [](const std::string& stem, const dht_id& home) {
      for (unsigned k = 0;; ++k) {
        const std::string w = stem + letters(k);
        if (near(home, keyword_id(w))) return w;
      }
    };
    SharedFile big = make("", noise(kBigSize, 4242));
    SharedFile walled = make("", noise(kFirewalledSize, 4343));
    ids[3] = hash_id(big.hash);
    ids[4] = hash_id(walled.hash);
    for (int i = 0; i < kNodes; ++i) {
      const dht_id& home = ids[static_cast<std::size_t>((i + 1) % kNodes)];
      std::string bytes;
      for (unsigned seed = 1;; ++seed) {
        bytes = noise(kSmallSize, static_cast<unsigned>(i) * 100000u + seed);
        if (near(home, hash_id(core::tutil::sha1_bytes(bytes)))) break;
      }
      s_files.push_back(make(word_near("tune" + letters(static_cast<unsigned>(i)) + "q", home), std::move(bytes)));
    }
    big.word = word_near("bigtune", ids[3]);
    big.name = big.word + ".zip";
    walled.word = word_near("walltune", ids[4]);
    walled.name = walled.word + ".zip";
    s_files.push_back(big);
    s_files.push_back(walled);

    // The router, with the DHT its leaves bootstrap from.
    s_router = std::make_unique<Peer>();
    s_router->addr = address(1);
    s_router->node = std::make_unique<Node>(std::vector<std::string>{
        "--address", s_router->addr, "--port", kPort, "--clock-scale", "20", "--share", "--uid", "9R9R9R9R"});
    s_router->node->say("start");
    s_router->node->say("serve");
    ASSERT_TRUE(until([] { return s_router->said_prefix("event router "); }, std::chrono::seconds(60)));
    s_router_port = s_router->last("event router ");

    // What is in a node's sync folder when it starts is shared.
    auto peer_files = [](Peer& p, const std::vector<const SharedFile*>& files) {
      ASSERT_TRUE(until([&] { return p.said_prefix("event sync "); }, std::chrono::seconds(30)));
      p.sync = p.last("event sync ");
      for (const auto* f : files) std::ofstream(p.sync / f->name, std::ios::binary) << f->bytes;
    };
    for (int i = 0; i < kNodes; ++i) {
      s_peers.push_back(start_peer(2 + i, pin(i), hex(ids[static_cast<std::size_t>(i)].to_bytes()),
                                   {"--router", address(1) + ":" + s_router_port}));
      std::vector<const SharedFile*> files{&s_files[static_cast<std::size_t>(i)]};
      if (i < 3) files.push_back(&s_files[kBig]);
      peer_files(*s_peers.back(), files);
    }
    for (auto& p : s_peers) p->node->say("start");
    ASSERT_TRUE(until(
        [] {
          for (auto& p : s_peers)
            if (!p->said("event proven 1") || !p->said_prefix("event sync ")) return false;
          return true;
        },
        std::chrono::seconds(90)))
        << tails();
    for (auto& p : s_peers) p->sync = p->last("event sync ");
    // The firewalled pair logs in once others are there to test it.
    for (int k : {kFirewalledUploader, kFirewalledDownloader}) {
      s_peers.push_back(start_peer(2 + k, pin(k), hex(ids[static_cast<std::size_t>(k)].to_bytes()),
                                   {"--router", address(1) + ":" + s_router_port, "--firewalled"}));
      if (k == kFirewalledUploader) peer_files(*s_peers.back(), {&s_files[kFirewalledFile]});
      s_peers.back()->node->say("start");
    }
    ASSERT_TRUE(until(
        [] {
          for (auto& p : s_peers)
            if (!p->said("event proven 1") || !p->said_prefix("event sync ")) return false;
          return true;
        },
        std::chrono::seconds(60)))
        << tails();
    for (auto& p : s_peers) p->sync = p->last("event sync ");

    // A node publishes each file once, soon after its DHT starts, when the
    // tables are still filling: a store that the lookup did not reach is
    // lost. Once every node knows most others, each network start again
    // publishes from the node file (the firewalled pair last, as before).
    // The wait lasts while the DHT's traffic grows (a busy machine slows
    // it down), and ends when it has stood still for a minute.
    ASSERT_TRUE(asking_while_moving(
        [] {
          for (auto& p : s_peers) p->node->say("dht");
        },
        [] {
          for (auto& p : s_peers)
            if (dht_figure(*p, "contacts=") < kNodes * 3 / 4) return false;
          return true;
        },
        dht_traffic, std::chrono::seconds(60)))
        << tails();
    auto restart = [](int from, int to) {
      for (int i = from; i < to; ++i) peer(i).node->say("stop");
      ASSERT_TRUE(until(
          [&] {
            for (int i = from; i < to; ++i)
              if (!peer(i).said("event stopped")) return false;
            return true;
          },
          std::chrono::seconds(60)))
          << tails();
      for (int i = from; i < to; ++i) peer(i).node->say("start");
      ASSERT_TRUE(until(
          [&] {
            for (int i = from; i < to; ++i)
              if (peer(i).count("event started") < 2 || peer(i).count("event proven 1") < 2) return false;
            return true;
          },
          std::chrono::seconds(60)))
          << tails();
    };
    restart(0, kNodes);
    restart(kNodes, kNodes + 2);
    // Searching starts once every file is published. A search asked while
    // the publications still look for their storing nodes floods the nodes
    // with lookups: on a busy machine the publications then end unanswered
    // and their files are stored nowhere until the next network start. A
    // node is done when its queue was seen filled or a publication under
    // way since the restart, and both are empty now.
    std::vector<std::size_t> from;
    for (auto& p : s_peers) from.push_back(p->lines.size());
    std::vector<bool> began(s_peers.size(), false);
    ASSERT_TRUE(asking_while_moving(
        [] {},
        [&] {
          static auto asked = Clock::now() - std::chrono::seconds(10);
          if (Clock::now() - asked > std::chrono::milliseconds(500)) {
            asked = Clock::now();
            for (auto& p : s_peers) p->node->say("dht");
          }
          bool done = true;
          for (std::size_t k = 0; k < s_peers.size(); ++k) {
            if (static_cast<int>(k) == kFirewalledDownloader) continue;  // shares nothing
            const auto [queued, publishing] = publish_state(*s_peers[k], from[k]);
            if (queued > 0 || publishing > 0) began[k] = true;
            done = done && began[k] && queued == 0 && publishing == 0;
          }
          return done;
        },
        dht_traffic, std::chrono::seconds(60)))
        << tails();
    s_up = true;
  }

  // A figure ("contacts=", "answers=") of the DHT report that `p` gave
  // last; 0 before any.
  static int dht_figure(const Peer& p, const std::string& name) {
    const std::string d = p.last("event dht ");
    const auto at = d.find(" " + name);
    return at == std::string::npos ? 0 : std::stoi(d.substr(at + 1 + name.size()));
  }

  // The contacts and answers of every node's DHT together: grows while the
  // network is being built.
  static long dht_traffic() {
    long n = 0;
    for (auto& p : s_peers) n += dht_figure(*p, "contacts=") + dht_figure(*p, "answers=");
    return n;
  }

  // The publish queue and the publications under way that `p` reported
  // last, in its lines from `from` on; -1 each before any report.
  static std::pair<int, int> publish_state(const Peer& p, std::size_t from) {
    for (std::size_t i = p.lines.size(); i > from; --i) {
      const std::string& l = p.lines[i - 1];
      if (l.rfind("event dht ", 0) != 0) continue;
      const auto q = l.find(" queued="), u = l.find(" publishing=");
      if (q == std::string::npos || u == std::string::npos) return {-1, -1};
      return {std::stoi(l.substr(q + 8)), std::stoi(l.substr(u + 12))};
    }
    return {-1, -1};
  }

  static void TearDownTestSuite() {
    s_peers.clear();
    s_router.reset();
  }

  void SetUp() override {
    // The network's start failed with its own message; each case fails too
    // rather than passing without having run.
    ASSERT_TRUE(s_up) << "the network did not come up";
  }

  static Peer& peer(int i) { return *s_peers[static_cast<std::size_t>(i)]; }

  // Asks the DHT of `p` again every few seconds until `done`.
  template <class Ask, class F>
  static bool asking(Ask ask, F done, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      ask();
      if (until(done, std::chrono::seconds(4))) return true;
    }
    return done();
  }

  // As above, but the wait lasts as long as the work moves: it gives up
  // only when `progress` (a count that grows with the work done) has not
  // grown for `stall`. A busy machine slows the nodes down without stopping
  // them; a stuck network still fails. kCap bounds the whole wait.
  template <class Ask, class F, class P>
  static bool asking_while_moving(Ask ask, F done, P progress, std::chrono::seconds stall) {
    constexpr auto kCap = std::chrono::minutes(20);
    const auto start = Clock::now();
    auto moved = start;
    auto seen = progress();
    while (Clock::now() - moved < stall && Clock::now() - start < kCap) {
      ask();
      if (until(done, std::chrono::seconds(4))) return true;
      if (const auto now = progress(); now > seen) {
        seen = now;
        moved = Clock::now();
      }
    }
    return done();
  }

  // The bytes of `f` that `p`'s download has verified, as last reported.
  static std::uint64_t verified(const Peer& p, const SharedFile& f) {
    const std::string state = p.last("event download " + hex(f.hash) + " ");
    const auto at = state.find("verified=");
    return at == std::string::npos ? 0 : std::stoull(state.substr(at + 9));
  }

  // Stops and starts a node's network (its files are published again).
  static void restart_network(Peer& p) {
    const std::size_t stopped = p.count("event stopped"), started = p.count("event started");
    p.node->say("stop");
    ASSERT_TRUE(until([&] { return p.count("event stopped") > stopped; }, std::chrono::seconds(30)));
    p.node->say("start");
    ASSERT_TRUE(until([&] { return p.count("event started") > started; }, std::chrono::seconds(30)));
  }

  // The bytes that `p`'s download of `f` has received, as last reported.
  static std::uint64_t received(const Peer& p, const SharedFile& f) {
    const std::string state = p.last("event download " + hex(f.hash) + " ");
    const auto at = state.find("received=");
    return at == std::string::npos ? 0 : std::stoull(state.substr(at + 9));
  }

  // Asks for the sources of `f` until `p` has downloaded it: the wait lasts
  // while bytes come in, and ends when none have for two minutes.
  static bool fetched(Peer& p, const SharedFile& f) {
    return asking_while_moving(
        [&] {
          p.node->say("find " + hex(f.hash));
          p.node->say("download " + hex(f.hash));
        },
        [&] { return p.said("event downloaded " + f.name); }, [&] { return received(p, f); },
        std::chrono::seconds(120));
  }

  static std::string get_line(const SharedFile& f) {
    return "get " + hex(f.hash) + " " + std::to_string(f.bytes.size()) + " " + f.name;
  }
};

TEST_F(ShareNodes, EveryFileIsFoundByKeywordAndByHashFromEveryOtherNode) {
  // Searches ask anew until every node has found every other node's file
  // both ways; publishing starts once the DHT's firewall tests are in.
  auto found_all = [] {
    for (int i = 0; i < kNodes; ++i)
      for (int j = 0; j < kNodes; ++j) {
        if (i == j) continue;
        const SharedFile& f = s_files[static_cast<std::size_t>(j)];
        const std::string h = hex(f.hash);
        if (!peer(i).said_prefix("event found " + h + " " + std::to_string(f.bytes.size()) + " " + address(2 + j) + ":" +
                                 kPort))
          return false;
        if (!peer(i).said_prefix("event source " + h + " " + address(2 + j) + ":" + kPort)) return false;
      }
    return true;
  };
  auto ask = [] {
    for (int i = 0; i < kNodes; ++i)
      for (int j = 0; j < kNodes; ++j) {
        if (i == j) continue;
        const SharedFile& f = s_files[static_cast<std::size_t>(j)];
        const std::string h = hex(f.hash);
        if (!peer(i).said_prefix("event found " + h)) peer(i).node->say("search " + f.word);
        if (!peer(i).said_prefix("event source " + h)) peer(i).node->say("find " + h);
      }
  };
  auto answered = [] {
    std::size_t n = 0;
    for (int i = 0; i < kNodes; ++i)
      for (int j = 0; j < kNodes; ++j) {
        if (i == j) continue;
        const std::string h = hex(s_files[static_cast<std::size_t>(j)].hash);
        n += peer(i).said_prefix("event found " + h) + peer(i).said_prefix("event source " + h);
      }
    return n;
  };
  const bool all = asking_while_moving(ask, found_all, answered, std::chrono::seconds(60));
  if (!all) {
    for (int i = 0; i < kNodes; ++i) {
      std::string missing;
      for (int j = 0; j < kNodes; ++j) {
        if (j == i) continue;
        const std::string h = hex(s_files[static_cast<std::size_t>(j)].hash);
        if (!peer(i).said_prefix("event found " + h)) missing += " word" + std::to_string(j);
        if (!peer(i).said_prefix("event source " + h)) missing += " hash" + std::to_string(j);
      }
      peer(i).node->say("dht");
      ADD_FAILURE() << peer(i).addr << " misses" << missing;
    }
    until([] { return false; }, std::chrono::seconds(2));
    for (int i = 0; i < kNodes; ++i) ADD_FAILURE() << peer(i).addr << " " << peer(i).last("event dht ");
  }
  EXPECT_TRUE(all);
}

TEST_F(ShareNodes, AFirewalledNodesFileComesThroughAPush) {
  Peer& up = peer(kFirewalledUploader);
  const SharedFile& f = s_files[kFirewalledFile];
  // Both learn where they stand from the real tests: the firewalled one
  // stays firewalled, the downloader is reachable.
  Peer& d = peer(7);
  auto status = [](Peer& p, const std::string& firewalled) {
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end) {
      p.node->say("status");
      const std::size_t before = p.lines.size();
      until([&] { return p.lines.size() > before && p.said_prefix("status "); }, std::chrono::seconds(1));
      if (p.last("status ").find("firewalled=" + firewalled) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(status(d, "0"));
  EXPECT_TRUE(status(up, "1"));
  // The firewalled node publishes its file once; beside other tests that
  // publication can miss the storing node, and a network start publishes
  // again.
  // Each attempt lasts while the two nodes' DHTs get answers (a busy
  // machine slows them down), and gives up after 25 s without any.
  auto found = [&] { return d.said_prefix("event source " + hex(f.hash)); };
  auto answers = [&] { return dht_figure(d, "answers=") + dht_figure(up, "answers="); };
  for (int attempt = 0; attempt < 4 && !asking_while_moving(
                                           [&] {
                                             d.node->say("find " + hex(f.hash));
                                             d.node->say("dht");
                                             up.node->say("dht");
                                           },
                                           found, answers, std::chrono::seconds(25));
       ++attempt)
    restart_network(up);
  d.node->say(get_line(f));
  EXPECT_TRUE(fetched(d, f)) << "sources: " << d.last("event source " + hex(f.hash)) << "\n"
                             << d.last("event download " + hex(f.hash)) << "\n"
                             << tails();
  EXPECT_EQ(sha1sum(fs::path(d.sync) / f.name), f.sha1);
}

TEST_F(ShareNodes, TwoFirewalledNodesMoveTheFileOverUdp) {
  Peer& d = peer(kFirewalledDownloader);
  const SharedFile& f = s_files[kFirewalledFile];
  d.node->say(get_line(f));
  EXPECT_TRUE(fetched(d, f)) << "sources: " << d.last("event source " + hex(f.hash)) << "\n"
                             << d.last("event download " + hex(f.hash)) << "\n"
                             << tails();
  EXPECT_EQ(sha1sum(fs::path(d.sync) / f.name), f.sha1);
}

TEST_F(ShareNodes, FoundSourcesFetchTheFilesByteExact) {
  // Each node downloads the file of the node five places on, with the
  // sources the DHT finds by keyword and by hash.
  for (int i = 0; i < kNodes; ++i) {
    const SharedFile& f = s_files[static_cast<std::size_t>((i + 5) % kNodes)];
    peer(i).node->say(get_line(f));
  }
  auto done = [] {
    for (int i = 0; i < kNodes; ++i)
      if (!peer(i).said("event downloaded " + s_files[static_cast<std::size_t>((i + 5) % kNodes)].name)) return false;
    return true;
  };
  // Progress: sources found, then bytes received and verified. Before the
  // first byte a download waits on the DHT's searches, which a busy machine
  // slows down too.
  auto moved = [] {
    std::uint64_t n = 0;
    for (int i = 0; i < kNodes; ++i) {
      const SharedFile& f = s_files[static_cast<std::size_t>((i + 5) % kNodes)];
      const std::string h = hex(f.hash);
      n += peer(i).said_prefix("event found " + h) + peer(i).said_prefix("event source " + h);
      n += peer(i).said("event downloaded " + f.name) ? 2 * (f.bytes.size() + 1)
                                                       : verified(peer(i), f) + received(peer(i), f);
    }
    return n;
  };
  EXPECT_TRUE(asking_while_moving(
      [] {
        for (int i = 0; i < kNodes; ++i) {
          const SharedFile& f = s_files[static_cast<std::size_t>((i + 5) % kNodes)];
          if (peer(i).said("event downloaded " + f.name)) continue;
          peer(i).node->say("search " + f.word);
          peer(i).node->say("find " + hex(f.hash));
          peer(i).node->say("download " + hex(f.hash));
        }
      },
      done, moved, std::chrono::seconds(60)));
  for (int i = 0; i < kNodes; ++i) {
    const SharedFile& f = s_files[static_cast<std::size_t>((i + 5) % kNodes)];
    EXPECT_EQ(sha1sum(fs::path(peer(i).sync) / f.name), f.sha1) << peer(i).addr;
  }
}

TEST_F(ShareNodes, ADownloadFromThreeUploaders) {
  // Nodes 1 to 3 share the same file; node 11 finds all three by its hash
  // and takes pieces from each.
  const SharedFile& f = s_files[kBig];
  Peer& d = peer(10);
  d.node->say(get_line(f));
  std::set<std::string> sources;
  const bool complete = asking_while_moving(
      [&] {
        d.node->say("find " + hex(f.hash));
        d.node->say("download " + hex(f.hash));
      },
      [&] { return d.said("event downloaded " + f.name); }, [&] { return verified(d, f); },
      std::chrono::seconds(60));
  for (int u = 0; u < 3; ++u)
    if (d.said_prefix("event source " + hex(f.hash) + " " + address(2 + u) + ":")) sources.insert(address(2 + u));
  EXPECT_TRUE(complete);
  EXPECT_EQ(sources.size(), 3u);
  EXPECT_EQ(sha1sum(fs::path(d.sync) / f.name), f.sha1);
}

TEST_F(ShareNodes, ARestartedNodeRejoinsWithItsNodeFileAlone) {
  // Node 20 stops (its node file is written), starts again without any
  // router, and still finds a file through the DHT.
  const int last = kNodes - 1;
  const fs::path root = peer(last).node->root().parent_path() / (peer(last).node->root().filename().string() + "-kept");
  // The sandbox is kept by copying it once the node has ended (its files no
  // longer change) and before the node object removes it. The set-up's
  // restart already put one "event stopped" in the node's lines: only a new
  // one says that this stop is done.
  const std::size_t stopped = peer(last).count("event stopped");
  peer(last).node->say("stop");
  ASSERT_TRUE(until([&] { return peer(last).count("event stopped") > stopped; }, std::chrono::seconds(30)));
  const int status = peer(last).node->finish();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  fs::copy(peer(last).node->root(), root, fs::copy_options::recursive);
  s_peers[static_cast<std::size_t>(last)].reset();
  auto again = start_peer(2 + last, pin(last),
                          hex(hash_id(core::tutil::sha1_bytes("node " + std::to_string(last))).to_bytes()), {}, root);
  again->node->say("start");
  s_peers[static_cast<std::size_t>(last)] = std::move(again);
  Peer& p = peer(last);
  const SharedFile& f = s_files[3];
  EXPECT_TRUE(asking([&] { p.node->say("search " + f.word); },
                     [&] { return p.said_prefix("event found " + hex(f.hash)); }, std::chrono::seconds(90)));
  EXPECT_FALSE(p.said_prefix("event login "));
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace nelvo::share
