/*
 * Drives one DhtNode from a single loop and links it to the rest of the process. The environment
 * hooks built here are how the node reads the hub's settings, shared files and cache paths, and
 * the loop feeds it clock, posted tasks, datagrams and steps, in that order. Starting publishes
 * the thread object before it runs; stopping withdraws it first, then ends and joins it. Results
 * and new sources flow outward, results through a bounded list and sources through a process-wide
 * sink.
 */
#include "share/dht_thread.h"
#include "share/seams.h"

#include <cstring>

#include "core/clock.h"
#include "core/util.h"
#include "fs/cache.h"
#include "fs/fs.h"
#include "overlay/kzar.h"
#include "overlay/nodes.h"
#include "share/download.h"
#include "share/index.h"

namespace nelvo::share {

namespace {

std::mutex g_sink_lock;
DhtSourceSink g_sink;
std::unique_ptr<DhtThread> g_thread;
// A non-owning view of g_thread. It is atomic so running() can read it without the lock, but
// testing it and then posting needs g_running_lock, or the object could be withdrawn and freed
// between the two.
std::atomic<DhtThread*> g_running{nullptr};
std::mutex g_running_lock;  // held while g_running is posted to or changed

// Gives an empty path while either the file system or the cache object is absent, so the
// environment can be built before both exist.
std::filesystem::path cache_path(const char* name) {
  if (!fs::g_fs || !fs::g_cache) return {};
  return std::filesystem::path(wide_to_utf8(fs::g_fs->cache_folder())) /
         (wide_to_utf8(fs::g_cache->machine_file_name(W(name))) + ".pgp");
}

DhtEnvironment hub_environment() {
  using overlay::g_kzar;
  DhtEnvironment env;
  env.port = [] { return g_kzar ? g_kzar->get_port() : std::uint16_t{0}; };
  env.is_blocked = overlay::is_blocked_address;
  env.is_private = overlay::is_private_address;
  env.has_keepalive_hosts = [] { return g_kzar && g_kzar->has_keepalive_hosts(); };
  env.keepalive_hosts_field = [] { return g_kzar ? g_kzar->keepalive_hosts_field() : ByteString(); };
  env.firewalled = [] { return !g_kzar || g_kzar->m_firewalled.load(); };
  env.local_ipv4 = [] { return g_kzar ? g_kzar->m_local_ip : 0u; };
  env.router_runs = [] { return g_kzar && g_kzar->router() != nullptr; };
  env.router_port = [] { return g_kzar ? g_kzar->m_router_port.load() : std::uint16_t{0}; };
  // The address is captured by value and applied through Synchronize; g_kzar is tested again
  // inside, at the moment the call is carried out.
  env.set_external_ipv4 = [](std::uint32_t ipv4) {
    core::Thread::Synchronize([ipv4] {
      if (g_kzar) g_kzar->set_external_address(overlay::ipv4_text(ipv4));
    });
  };
  env.clear_firewalled = [] {
    if (g_kzar) g_kzar->m_firewalled = false;
  };
  // Exchanging with zero consumes the address, so one bootstrap hint is handed out once and the
  // next call answers nullopt. Port 0 means that none is waiting.
  env.take_bootstrap = []() -> std::optional<std::pair<std::uint32_t, std::uint16_t>> {
    if (!g_kzar) return std::nullopt;
    const std::uint16_t port = g_kzar->m_dht_bootstrap_port.exchange(0);
    const std::uint32_t ip = g_kzar->m_dht_bootstrap_ip.exchange(0);
    if (port == 0) return std::nullopt;
    return std::make_pair(ip, port);
  };
  // The share list is walked inside Synchronize and the match is copied there, so the DHT thread
  // gets a record of its own that later changes to the list cannot touch. The 16-bit key is
  // compared first, which spares most hash comparisons. No match, or no g_kzar, gives null.
  env.find_shared_file = [](std::uint16_t key, const ByteString& hash) {
    std::unique_ptr<overlay::record_shared_file> copy;
    core::Thread::Synchronize([&] {
      if (!g_kzar) return;
      for (const auto& r : g_kzar->shares.list)
        if (r && r->shared && r->key == key && r->hash == hash) {
          copy = std::make_unique<overlay::record_shared_file>(*r);
          return;
        }
    });
    return copy;
  };
  env.file_keywords = [](const overlay::record_shared_file& r, std::vector<overlay::record_keyword>& k) {
    tsync::add_file_keywords(r, k);
  };
  env.file_category = [](const ByteString& ext) { return fs::tfs::file_category(ext); };
  // The sink runs with g_sink_lock held, so it cannot be swapped during a call. The mutex is not
  // recursive: a sink that called set_source_sink itself would deadlock.
  env.add_source = [](const DhtNewSource& s) {
    std::lock_guard lock(g_sink_lock);
    if (g_sink) g_sink(s);
  };
  env.queues = &hub_publish_queues();
  env.node_file = cache_path("dhtnodes");
  env.id_file = cache_path("dhtid");
  if (fs::g_fs) env.torrent_file = std::filesystem::path(wide_to_utf8(fs::g_fs->cache_folder())) / "TorrentH.dat";
  env.unix_now = [] { return static_cast<std::uint32_t>(core::clock().unix_ms() / 1000); };
  return env;
}

}  // namespace

// One static object serves every DhtThread, so entries queued while no thread runs, or left over
// by a stopped one, are still there for the next.
DhtPublishQueues& hub_publish_queues() {
  static DhtPublishQueues queues;
  return queues;
}

DhtThread::DhtThread() : DhtThread(hub_environment()) {}

DhtThread::DhtThread(DhtEnvironment env, platform::Ipv4 bind_address)
    : m_env(std::move(env)), m_bind(bind_address) {}

// Joins before the members are destroyed, since Execute uses the socket, the lock and both lists
// until it returns.
DhtThread::~DhtThread() {
  Terminate();
  WaitFor();
}

void DhtThread::post(std::function<void(DhtNode&)> task) {
  std::lock_guard lock(m_lock);
  m_tasks.push_back(std::move(task));
}

// Swaps in an empty list, so each result is handed out once.
std::vector<DhtSearchResult> DhtThread::take_results() {
  std::lock_guard lock(m_lock);
  return std::exchange(m_results, {});
}

void DhtThread::set_source_sink(DhtSourceSink sink) {
  std::lock_guard lock(g_sink_lock);
  g_sink = std::move(sink);
}

bool seams::dht_source_sink_filled() {
  std::lock_guard lock(g_sink_lock);
  return static_cast<bool>(g_sink);
}

DhtThread* DhtThread::running() { return g_running.load(); }

// The wait is up to 200 naps of 10 ms, about 2 seconds. A stop during it returns before the node
// exists, so there is nothing to tear down.
void DhtThread::Execute() {
  // The start-up wait, cut short by a stop.
  for (int i = 0; i < 200 && !Terminated(); ++i) core::sleep_ms(10);
  if (Terminated()) return;
  // Works on a copy because the hooks below are replaced and the copy is then moved into the node;
  // m_env stays whole and its port hook is still called afterwards.
  DhtEnvironment env = m_env;
  env.send = [this](std::uint32_t ipv4, std::uint16_t port, const ByteString& d) {
    if (m_socket.is_open()) (void)m_socket.send_to({platform::Ipv4::from_memory(ipv4), port}, d);
  };
  // A handler supplied with the environment is saved before the hook is overwritten. If there is
  // one it receives the results and take_results() stays empty.
  auto user_results = env.on_results;
  env.on_results = [this, user_results](std::vector<DhtSearchResult>&& results) {
    if (user_results) {
      user_results(std::move(results));
      return;
    }
    std::lock_guard lock(m_lock);
    for (auto& r : results) m_results.push_back(std::move(r));
    // Drops from the front, the oldest: with 1005 results held, the first 5 go.
    if (m_results.size() > 1000) m_results.erase(m_results.begin(), m_results.end() - 1000);
  };
  DhtNode node(std::move(env));
  // The clock is set before setup() so that nothing in it runs on an unset time.
  node.set_clock(core::tutil::now_stamp(), core::ticks());
  node.setup();
  const std::uint16_t port = m_env.port ? m_env.port() : 0;
  // With port 0 or a failed bind the socket stays closed and bound_port() stays 0. The loop still
  // runs tasks and steps; only sending and receiving are skipped.
  if (port != 0) {
    if (auto s = platform::UdpSocket::bind({m_bind, port})) {
      m_socket = std::move(*s);
      m_bound_port = port;
    }
  }
  char buffer[kMaxDatagram];
  while (!Terminated()) {
    node.set_clock(core::tutil::now_stamp(), core::ticks());
    std::vector<std::function<void(DhtNode&)>> tasks;
    {
      // Swapping keeps the lock short and lets a task call post() without deadlock; what it posts
      // runs on the next pass.
      std::lock_guard lock(m_lock);
      tasks.swap(m_tasks);
    }
    for (auto& t : tasks) t(node);
    if (m_socket.is_open()) {
      platform::Endpoint from;
      auto got = m_socket.receive_from({buffer, sizeof buffer}, &from);
      // The outer test is for a failed receive, the inner one for no datagram. One pass handles at
      // most one datagram, and then sleeps 2 + 10 ms instead of 10.
      if (got && *got) {
        node.receive(std::string_view(buffer, **got), from.address.to_memory(), from.port);
        core::sleep_ms(2);
      }
    }
    node.step();
    core::sleep_ms(10);
  }
  // Closed before teardown, so anything teardown tries to send meets the is_open() test in the
  // send hook.
  m_socket.close();
  node.teardown();
}

// Does nothing if a thread object already exists; the first bind address stays in force until
// stop_dht_thread().
void start_dht_thread(platform::Ipv4 bind_address) {
  if (g_thread) return;
  g_thread = std::make_unique<DhtThread>(hub_environment(), bind_address);
  {
    std::lock_guard l(g_running_lock);
    // Published before Start(), so tasks posted during the start-up wait gather in m_tasks and run
    // on the first pass.
    g_running = g_thread.get();
  }
  g_thread->Start();
}

void stop_dht_thread() {
  if (!g_thread) return;
  {
    // After this no other thread can post to the thread being stopped.
    std::lock_guard l(g_running_lock);
    g_running = nullptr;
  }
  g_thread->Terminate();
  // The destructor joins, so this blocks until the loop has ended and the node's teardown has
  // returned.
  g_thread.reset();
}

// Hashes that are not exactly 20 bytes are ignored. The lock is held from the test of g_running to
// the end of the post, and the task keeps its own copy of the hash because it runs later.
void dht_want_hash(const ByteString& hash, bool wanted) {
  if (hash.size() != 20) return;
  std::lock_guard l(g_running_lock);
  if (!g_running) return;
  g_running.load()->post([hash, wanted](DhtNode& n) {
    if (wanted) n.want_hash(hash, {});
    else n.unwant_hash(hash);
  });
}

void install_dht_source_sink() {
  // Every source goes to the download of its hash as a new source, with the
  // publisher's router records as its push hosts (a firewalled publisher's);
  // a reachable publisher has none and is connected to directly.
  DhtThread::set_source_sink([](const DhtNewSource& s) {
    hand_dht_source(s.hash, s.publisher_ipv4, s.port, s.local_ipv4, s.nick, s.router_records);
  });
}

}  // namespace nelvo::share
