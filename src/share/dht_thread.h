// tdht's thread: runs one DhtNode on the overlay port's UDP socket. The hub
// makes it when the network starts (through the share-thread seam) and ends
// and frees it when the network stops; the node file is written at the end.
//
// Invariants:
//  1. The node is touched only by this thread; other threads reach it
//     through post() (searches, the wanted-hash registry) and the hub's
//     publish queues.
//  2. Terminate() is honoured within one loop pass; teardown always runs.
//
// Locking:
//  - m_lock guards m_tasks and m_results (posted by any thread, taken by the
//    DHT thread); tasks run after the lock is let go, never under it.
//  - the process's running-thread lock is held while a task is posted to the
//    running thread and while that thread is published or withdrawn, so no
//    post reaches a thread being stopped; the source-sink lock guards the
//    sink the download client installs. Order: running-thread lock, then
//    m_lock; the sink lock is never held with another.
//  - m_bound_port is atomic; m_env, m_bind and m_socket belong to the DHT
//    thread once it starts.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/thread.h"
#include "platform/socket.h"
#include "share/dht_node.h"

namespace nelvo::share {

// The hub's hash- and keyword-publish queues.
DhtPublishQueues& hub_publish_queues();

class DhtThread : public core::Thread {
 public:
  // Without an environment the hub's (g_kzar, the share index, the cache
  // folder) is used.
  DhtThread();
  explicit DhtThread(DhtEnvironment env, platform::Ipv4 bind_address = {});
  ~DhtThread() override;

  // Runs `task` on the DHT thread at its next pass.
  void post(std::function<void(DhtNode&)> task);
  // Results of this node's keyword searches, oldest first (at most 1000 kept).
  std::vector<DhtSearchResult> take_results();
  std::uint16_t bound_port() const { return m_bound_port.load(); }

  // Where new download sources go (the download client installs it).
  static void set_source_sink(DhtSourceSink sink);
  // The running thread, or nullptr (main thread).
  static DhtThread* running();

 protected:
  void Execute() override;

 private:
  DhtEnvironment m_env;
  platform::Ipv4 m_bind;
  platform::UdpSocket m_socket;
  std::atomic<std::uint16_t> m_bound_port{0};
  std::mutex m_lock;
  std::vector<std::function<void(DhtNode&)>> m_tasks;
  std::vector<DhtSearchResult> m_results;
};

// Starts and stops the process's DHT thread (the share threads' start and
// stop call them on the main thread). The socket binds `bind_address`
// (0.0.0.0: every address).
void start_dht_thread(platform::Ipv4 bind_address = {});
void stop_dht_thread();
// Adds a file hash to (or takes it off) the running DHT's wanted-hash
// registry; any thread; nothing while no DHT thread runs.
void dht_want_hash(const ByteString& hash, bool wanted);
// Hands the DHT's new download sources to the running download thread
// (installed with the share threads).
void install_dht_source_sink();

}  // namespace nelvo::share
