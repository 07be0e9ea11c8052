// Shares and searches at the router:
//  - one search on an index of 150000 shares (200 leaves x 750, words drawn
//    from a vocabulary with a few very common ones): median under 2 ms;
//  - taking in one leaf's 750-share publication (inflate, split, index):
//    under 50 ms;
//  - three of our routers on loopback (threads on the real clock), linked
//    to each other: a leaf on router 1 searches for a word only a leaf on
//    router 0 shares; the time from message 100 leaving the leaf to the first
//    result, over 100 searches, median under 100 ms, printed with the
//    routers' measured pass time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/util.h"
#include "overlay/leaf_shares.h"
#include "overlay/link.h"
#include "overlay/router.h"
#include "overlay/router_search.h"
#include "overlay/router_shares.h"
#include "overlay/share_wire.h"
#include "platform/socket.h"

namespace {

using nelvo::ByteString;
namespace overlay = nelvo::overlay;
namespace platform = nelvo::platform;
using nelvo::core::tutil;

// Builds the 3000 words that record titles, artists and search queries are drawn from, once, on
// the first call. Both 7919 and 100003 are prime, so i * 7919 % 100003 gives no repeats for these
// i: 0 gives word0, 1 gives word7919, 13 gives 102947 - 100003, so word2944. Position in the list
// decides how common a word is in the records, so callers index it by range: 0 to 4, 5 to 304, and
// 305 to 2999.
const std::vector<ByteString>& vocabulary() {
  static const std::vector<ByteString> words = [] {
    std::vector<ByteString> w;
    for (int i = 0; i < 3000; ++i) w.push_back("word" + std::to_string(i * 7919 % 100003));
    return w;
  }();
  return words;
}

// A record of share `n`: the first words are common, the others rare.
std::unique_ptr<overlay::record_shared_file> share_record(int n) {
  auto r = std::make_unique<overlay::record_shared_file>();
  const auto& v = vocabulary();
  // The hash depends on n alone, so the same n always gives the same record and different n give
  // different hashes.
  r->hash = tutil::sha1_bytes("bench " + std::to_string(n));
  r->extension = ".mp3";
  // For n = 5250 this picks v[0], v[155] and v[1355]. Since 31 shares no factor with 2695, the
  // third word does not repeat within 2695 consecutive records, so each title inside one leaf's
  // 750 is distinct.
  r->title = v[n % 5] + " " + v[5 + n % 300] + " " + v[305 + (n * 31) % 2695];
  r->artist = v[5 + (n * 17) % 300];
  r->path = "/b/" + std::to_string(n) + ".mp3";
  r->media_type = nelvo::overlay::MediaType::audio;
  r->size = 1000000 + n;
  r->shared = 1;
  return r;
}

// Leaf k gets the records k * 750 to k * 750 + 749, so leaves never overlap. The latency benchmark
// relies on this numbering to rebuild titles that leaf 7 published.
std::vector<ByteString> publication(int leaf) {
  std::vector<std::unique_ptr<overlay::record_shared_file>> list;
  for (int i = 0; i < 750; ++i) list.push_back(share_record(leaf * 750 + i));
  return overlay::publishing_pass(list, [] { return true; });
}

// Feeds a publication straight into an index without a socket. The first three bytes of each
// bundle are dropped before reading, while a leaf on a real connection sends the same bundles
// whole. A bundle that cannot be read is passed over silently, which is why callers compare
// index.total() with the expected count.
void take_in(overlay::RouterShareIndex& index, std::uintptr_t owner, const std::vector<ByteString>& bundles) {
  for (const auto& b : bundles)
    if (auto frames = overlay::read_bundle(std::string_view(b).substr(3)))
      for (const auto& f : *frames) index.publish(owner, static_cast<std::uint32_t>(owner), f.payload);
}

void BM_SearchOn150000Shares(benchmark::State& state) {
  overlay::RouterShareIndex index;
  // Owners run from 1 to 200, one per leaf, and 200 publications of 750 shares give the 150000
  // tested below.
  for (int leaf = 0; leaf < 200; ++leaf) take_in(index, static_cast<std::uintptr_t>(leaf + 1), publication(leaf));
  if (index.total() != 150000) {
    state.SkipWithError("the index did not fill");
    return;
  }
  overlay::RouterSearch search(index);
  const auto& v = vocabulary();
  int q = 0;
  std::size_t sent = 0;
  for (auto _ : state) {
    // A common word and a middling one, in any category.
    overlay::SearchEntry e;
    // The cast wraps the id after 65535, which does no harm here because the searches run one
    // after another.
    e.id = static_cast<std::uint16_t>(q);
    e.media_type = nelvo::overlay::MediaType::search_any;
    e.query = v[q % 5] + " " + v[5 + (q * 13) % 300];
    ++q;
    // The walk runs only if the query loaded and a rarest word was picked; otherwise the iteration
    // still counts but adds nothing to the average in "results".
    if (search.load_leaf_query(overlay::build_search_query(e)) && search.pick_rarest())
      sent += search.walk(overlay::RouterSearch::kLeafQuota, 0, false, [](const overlay::RouterShare&) {}, {});
  }
  state.counters["results"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SearchOn150000Shares)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_TakeIn750Shares(benchmark::State& state) {
  // Built once outside the loop, so making the records and packing the bundles is not part of the
  // measured time.
  const auto bundles = publication(1);
  overlay::RouterShareIndex index;
  for (auto _ : state) {
    take_in(index, 1, bundles);
    state.PauseTiming();
    if (index.total() != 750) state.SkipWithError("not every share was taken");
    // Each iteration must start from an empty index, otherwise the same 750 hashes would be
    // published over existing ones. Both the check and the clearing stay outside the timing.
    index.clear_owner(1, true);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TakeIn750Shares)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// --- three routers on loopback ---

struct BenchLeaf {
  platform::TcpSocket socket;
  ByteString in;
  overlay::LinkKeys keys;
  bool open = false;
  std::vector<overlay::Frame> frames;

  // Moves the connection forward without waiting: takes what the socket has, finishes the opening
  // once, then collects frames. It has to be called repeatedly. Until the door reply parses as
  // open, the bytes stay in `in` for the next call.
  void pump(std::uint16_t router_port) {
    char buf[65536];
    for (;;) {
      auto n = socket.receive(buf);
      if (!n || *n == 0) break;
      in.append(buf, *n);
    }
    if (!open) {
      const auto r = overlay::parse_door_reply(in, router_port);
      if (r.kind != overlay::DoorReply::open) return;
      // The keys must be stored before the login goes out, because send() obscures the payload
      // with them. Only the consumed bytes are erased, so frames that arrived right behind the
      // reply are still read below.
      keys = r.keys;
      in.erase(0, r.consumed);
      open = true;
      ByteString login(20, '0');
      // The explicit lengths 8 and 12 are needed because both literals contain zero bytes and
      // begin with one; without a length each would become an empty string.
      login += ByteString("\x00\x00\x01\x19\x00\x02\x89\x13", 8) + "anonymous" + ByteString(1, '\0') +
               ByteString("\0\0KZAR\0\x7f\0\0\1\1", 12) + "|M";
      send(overlay::msg_login, login);
    }
    overlay::Frame f;
    while (overlay::take_frame(in, f) == overlay::FrameStatus::frame) {
      f.payload = overlay::reveal_payload(keys, f.payload);
      frames.push_back(std::move(f));
    }
  }
  // Writes bytes that are already framed, such as the opener and the publication bundles. A
  // partial send continues from `at`, a send of zero bytes yields and tries again, and a failed
  // send drops the rest without telling the caller.
  void send_raw(const ByteString& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      auto n = socket.send(std::string_view(bytes).substr(at));
      if (!n) return;
      at += *n;
      if (*n == 0) std::this_thread::yield();
    }
  }
  void send(std::uint8_t id, const ByteString& payload) {
    send_raw(overlay::frame_message(id, overlay::obscure_payload(keys, payload)));
  }
  // Looks through the collected frames, so `frames` must not be cleared before the login has been
  // seen.
  bool logged_in() const {
    return std::any_of(frames.begin(), frames.end(), [](const auto& f) { return f.id == overlay::msg_own_address; });
  }
};

void BM_ThreeRouterSearchLatency(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  std::vector<platform::Ipv4> addresses;
  std::vector<std::unique_ptr<overlay::trouter>> routers;
  std::vector<std::uint16_t> ports;
  // Listening on port 0 lets the system choose a free port. Learning the ports beforehand lets the
  // routers be given each other's addresses before any of them starts.
  for (int i = 0; i < 3; ++i) {
    const auto a = platform::Ipv4::from(127, 0, 9, static_cast<std::uint8_t>(1 + i));
    auto l = platform::TcpSocket::listen({a, 0});
    ports.push_back(l ? l->local_endpoint()->port : std::uint16_t{0});
  }
  for (int i = 0; i < 3; ++i) {
    const auto a = platform::Ipv4::from(127, 0, 9, static_cast<std::uint8_t>(1 + i));
    overlay::RouterSettings s;
    s.bind_address = a;
    const std::uint16_t port = ports[i];
    // Port and address are captured by value, since the router may call these after this loop pass
    // has ended.
    s.free_port = [port] { return port; };
    s.external_ipv4 = [a] { return a.to_memory(); };
    s.store_folder = std::filesystem::temp_directory_path() / ("nelvo-bench-router-" + std::to_string(i));
    s.build_number = 3100;
    s.start_wait_ms = 0;
    addresses.push_back(a);
    routers.push_back(std::make_unique<overlay::trouter>(s));
  }
  // The candidates go in before the threads run; from then on the lists
  // are the routers' own.
  routers[0]->add_candidate({addresses[1].to_memory(), ports[1]});
  routers[0]->add_candidate({addresses[2].to_memory(), ports[2]});
  // Each pair is named once (0-1, 0-2, 1-2), yet every router must reach two links, so a link has
  // to count at both of its ends.
  routers[1]->add_candidate({addresses[2].to_memory(), ports[2]});
  for (auto& r : routers) r->Start();
  // One deadline of 60 seconds covers starting, linking and all the leaf logins together.
  const auto deadline = clock::now() + std::chrono::seconds(60);
  while (clock::now() < deadline && std::any_of(routers.begin(), routers.end(), [](auto& r) { return r->port() == 0; }))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto ready = [&] {
    return std::all_of(routers.begin(), routers.end(), [](auto& r) { return r->ready_link_count() >= 2; });
  };
  while (clock::now() < deadline && !ready()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!ready()) {
    state.SkipWithError("the routers did not link");
    return;
  }
  // Leaf A on router 0 shares; 20 searching leaves on router 1.
  auto connect = [&](int router, int n) {
    auto l = std::make_unique<BenchLeaf>();
    platform::ConnectOptions o;
    o.local_address = platform::Ipv4::from(127, 0, 10, static_cast<std::uint8_t>(1 + n));
    l->socket = std::move(*platform::TcpSocket::connect({addresses[router], routers[router]->port()}, o));
    while (!l->socket.connect_progress().value_or(true)) std::this_thread::yield();
    l->send_raw(overlay::kOpener);
    while (clock::now() < deadline && !l->logged_in()) {
      l->pump(routers[router]->port());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return l;
  };
  auto a = connect(0, 0);
  // Sends records 5250 to 5999, the range the queries below are taken from.
  for (const auto& b : publication(7)) a->send_raw(b);
  std::vector<std::unique_ptr<BenchLeaf>> searchers;
  for (int i = 0; i < 20; ++i) searchers.push_back(connect(1, 1 + i));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the publication is taken in

  const std::uint64_t passes_before = routers[1]->passes();
  const auto started = clock::now();
  std::vector<double> latencies;
  std::uint16_t id = 1;
  for (auto _ : state) {
    latencies.clear();
    for (int round = 0; round < 5; ++round) {
      std::vector<clock::time_point> sent(searchers.size());
      std::vector<bool> got(searchers.size(), false);
      for (std::size_t i = 0; i < searchers.size(); ++i) {
        overlay::SearchEntry e;
        e.id = id++;
        e.media_type = nelvo::overlay::MediaType::search_any;
        // The largest offset is 19 * 37 + 4 = 707, below 750, so every query is the title of a
        // share that leaf 7's publication holds.
        e.query = share_record(7 * 750 + static_cast<int>(i * 37 + round))->title;
        // Frames kept from the login or an earlier round must go, or an old reply would stop this
        // round's clock at once.
        searchers[i]->frames.clear();
        sent[i] = clock::now();
        searchers[i]->send(overlay::msg_search_start, overlay::build_search_query(e));
      }
      const auto round_end = clock::now() + std::chrono::seconds(5);
      // A round ends when all 20 leaves have an answer or after 5 seconds. A leaf without one adds
      // no latency, so it shows up as an "answered" count below 100 and not in the median.
      while (clock::now() < round_end && std::count(got.begin(), got.end(), true) < static_cast<long>(got.size())) {
        for (std::size_t i = 0; i < searchers.size(); ++i) {
          if (got[i]) continue;
          searchers[i]->pump(routers[1]->port());
          for (const auto& f : searchers[i]->frames)
            if (f.id == overlay::msg_search_reply) {
              got[i] = true;
              latencies.push_back(std::chrono::duration<double, std::milli>(clock::now() - sent[i]).count());
              break;
            }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(600));  // one search per leaf per 500 ms
    }
  }
  const double seconds = std::chrono::duration<double>(clock::now() - started).count();
  const std::uint64_t passes = routers[1]->passes() - passes_before;
  std::sort(latencies.begin(), latencies.end());
  state.counters["answered"] = static_cast<double>(latencies.size());
  // With 100 sorted values this is index 50, the upper of the two middle ones.
  state.counters["median_ms"] = latencies.empty() ? 0 : latencies[latencies.size() / 2];
  // Wall time divided by passes, with the pauses between rounds included in both. For example,
  // 1600 passes in 16 seconds give 10 ms.
  state.counters["pass_ms"] = passes ? seconds * 1000.0 / static_cast<double>(passes) : 0;
  // All routers are told to stop before any is waited for, so their shutdowns overlap.
  for (auto& r : routers) r->Terminate();
  for (auto& r : routers) r->WaitFor();
}
// One iteration already holds 5 rounds of 20 searches; the figures that matter are the counters,
// not the iteration's time.
BENCHMARK(BM_ThreeRouterSearchLatency)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
