#include "share/threads.h"

#include <cstdint>
#include <memory>
#include <mutex>

#include "overlay/kzar.h"
#include "share/bt_services.h"
#include "share/download.h"
#include "share/dht_thread.h"
#include "share/indexer.h"
#include "share/upload.h"

namespace nelvo::share {

namespace {

std::unique_ptr<tupload> g_server;
std::unique_ptr<tindex> g_indexer;
std::unique_ptr<tdownload> g_downloader;
// Counts network starts and stops; an indexing run's end notice names its
// own start.
std::uint64_t g_run = 0;
// Held by make(), start() and stop() on the hub's side. An indexing run's end
// notice (on the main thread) only tries it: a run with nothing to index can
// end, and its notice run, while start() is still inside that indexer's
// Start(), which must not see it freed. A notice that finds the lock taken
// leaves the indexer to the next stop.
std::mutex g_lock;
ShareThreadOptions g_options;

// Made suspended before the leaf starts, run by start() after it.
void make_locked() {
  if (!g_server) {
    UploadEnvironment env;
    env.listen_address = g_options.bind_address;
    env.listen_tcp = !g_options.refuse_inbound;
    env.corrupt_stride = g_options.corrupt_stride;
    g_server = std::make_unique<tupload>(std::move(env));
  }
  if (!g_downloader) {
    DownloadEnvironment env;
    env.udp_bind_address = g_options.bind_address;
    env.connect_from = g_options.bind_address;
    g_downloader = std::make_unique<tdownload>(std::move(env));
    set_download_thread(g_downloader.get());
  }
  if (!g_indexer) {
    // The run start() numbers next; an indexing run's end notice names it.
    const std::uint64_t run = g_run + 1;
    IndexEnvironment env;
    env.on_finished = [run] {
      std::unique_lock l(g_lock, std::try_to_lock);
      if (l.owns_lock() && run == g_run) g_indexer.reset();  // the run is past its last step
    };
    g_indexer = std::make_unique<tindex>(std::move(env));
  }
}

void make() {
  std::lock_guard l(g_lock);
  make_locked();
}

void start() {
  std::lock_guard l(g_lock);
  make_locked();  // when the hub did not make them first
  ++g_run;
  // The DHT first: the download thread tells it at once what it wants.
  start_dht_thread(g_options.bind_address);
  g_indexer->Start();
  g_downloader->Start();
  g_server->Start();
}

void stop() {
  std::lock_guard l(g_lock);
  ++g_run;
  stop_dht_thread();
  if (g_server) g_server->Terminate();
  if (g_indexer) g_indexer->Terminate();
  if (g_downloader) g_downloader->Terminate();
  set_download_thread(nullptr);
  g_downloader.reset();
  g_indexer.reset();  // each waits for its thread
  g_server.reset();
  // What waited to be published belongs to the run that ended: the next
  // sign-in, maybe another user's, must not announce it.
  tdht::clear_hash_queue();
  tdht::clear_keyword_queue();
}

}  // namespace

void set_share_thread_options(ShareThreadOptions options) { g_options = options; }

void install_share_threads() {
  overlay::tkzar::set_share_threads({start, stop, make});
  // Sources named by hash go to the running download thread, if any.
  overlay::tkzar::set_download_sources({hand_source, hand_alt_sources, hand_source_text});
  install_dht_source_sink();
}

void remove_share_threads() {
  overlay::tkzar::set_share_threads({});
  overlay::tkzar::set_download_sources({});
  DhtThread::set_source_sink(nullptr);
}

bool upload_server_running() { return g_server != nullptr; }
bool indexing_running() { return g_indexer != nullptr; }

}  // namespace nelvo::share
