// The engine's side of the mainline DHT: the node is made at start when the
// DHT port is set, driven from every loop pass (datagrams in, the queue out
// every 150 ms, timers and upkeep once a second, the node file every 30
// minutes) and saved and freed at the end.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "bt/dht.h"
#include "bt/engine.h"
#include "core/clock.h"
#include "core/net.h"
#include "core/util.h"
#include "overlay/kzar.h"

namespace nelvo::bt {

using core::tutil;

namespace {

constexpr int kDatagramsPerPass = 16;
constexpr off_t kMinNodeFile = 600;

ByteString program_folder() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  ByteString path(buf, static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  return slash == ByteString::npos ? ByteString() : path.substr(0, slash + 1);
}

off_t file_size(const ByteString& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
}

}  // namespace

void ttorrent::start_dht() {
  const EngineNetwork net = engine_network();
  const std::uint16_t port = net.dht_port ? net.dht_port() : 0;
  if (port == 0) return;
  const std::uint32_t now = tutil::now_stamp();
  dht = std::make_unique<TMdht>(random_node_id(), now);
  dht->listen_port = net.port;
  dht->firewalled = [] { return overlay::g_kzar ? overlay::g_kzar->m_firewalled.load() : true; };
  dht->transfers = &transfers;
  dht->bootstrap_host = net.dht_bootstrap ? net.dht_bootstrap() : ByteString(kDefaultDhtBootstrap);
  dht->resolve = [](const ByteString& host) -> std::uint32_t {
    auto r = platform::resolve_ipv4(host);
    return r && !r->empty() ? r->front().to_memory() : 0;
  };
  const ByteString data = bt_data_folder();
  dht_node_file = data.empty() ? ByteString() : data + "Data/MDHTnodes.dat";
  ByteString load = dht_node_file;
  if (load.empty() || file_size(load) < kMinNodeFile) {
    const ByteString shipped = program_folder();
    load = shipped.empty() ? ByteString() : shipped + "Data/MDHTnodes.dat";
  }
  if (!load.empty()) load_dht_nodes(load, dht->table, now);
  dht->table.start_timers(dht->table.root(), now);
  const platform::Ipv4 local = net.dht_address ? net.dht_address() : platform::Ipv4{};
  if (!dht->open_dht_socket({local, port})) {
    // No socket, no DHT: peers are told we run none (the handshake's bit and
    // the port message follow `dht`), rather than sent to a port nobody reads.
    dht.reset();
    return;
  }
  dht_next_save = now + 600;
  dht_last_send_tick = static_cast<std::uint32_t>(core::ticks());
}

std::uint16_t ttorrent::dht_listen_port() const {
  if (!dht) return 0;
  const auto local = dht->local_endpoint();
  return local ? local->port : 0;
}

// A private torrent does not offer the DHT: its peers send it no port.
bool ttorrent::offers_dht(const tBittorrentTransfer& t) const { return !t.is_private && dht_listen_port() != 0; }

namespace {
// The last connectivity check's answer (the leaf and the network start ask
// the system); the engine thread never asks itself.
bool network_on_line() {
  const EngineNetwork net = engine_network();
  if (net.on_line) return net.on_line();
  return !core::g_net || core::g_net->online();
}
}  // namespace

void ttorrent::stop_dht() {
  if (!dht) return;
  if (!dht_node_file.empty()) {
    const ByteString data = bt_data_folder();
    ::mkdir((data + "Data").c_str(), 0700);
    save_dht_nodes(dht_node_file, dht->table);
  }
  dht.reset();
}

void ttorrent::dht_pass() {
  const std::uint32_t now = tutil::now_stamp();
  dht->receive_dht_packets(now, kDatagramsPerPass);
  const auto tick = static_cast<std::uint32_t>(core::ticks());
  if (tick - dht_last_send_tick >= 150) {
    dht_last_send_tick = tick;
    dht->send_dht_queue();
  }
  if (now != dht->last_upkeep && network_on_line()) {
    dht->zone_timers(now);
    dht->dht_upkeep(now);
  }
  if (static_cast<std::int32_t>(now - dht_next_save) >= 0) {
    dht_next_save = now + 1800;
    if (!dht_node_file.empty()) {
      ::mkdir((bt_data_folder() + "Data").c_str(), 0700);
      save_dht_nodes(dht_node_file, dht->table);
    }
  }
}

}  // namespace nelvo::bt
