// overlay-node: one headless overlay node for the multi-node tests.
//
//   overlay-node --address 127.0.0.x --uid ABCD1234 --port N
//                [--router host:port]... [--allow net/prefix]...
//                [--upnp-interface name] [--port-mapped] [--clock-scale k]
//
// It must run inside a sandbox (NELVO_ROOT). The node is signed in with the
// given uid and overlay port; the routers given are its known nodes. Every
// outgoing connection comes from --address; the socket guard allows only
// loopback and the --allow networks. Commands, one per line on stdin:
//   start   start the network            -> "event started"
//   status  one line of state            -> "status online=<0|1> links=<n> mapped=<0|1> firewalled=<0|1>"
//   stop    stop the network             -> "event stopped"
//   quit    end the program
// Events the node reaches by itself: "event mapped", "event online",
// "event login <host>:<port>".
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "overlay/kzar.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/socket.h"

using namespace nelvo;

namespace {

std::mutex g_out_lock;

void say(const std::string& line) {
  std::lock_guard l(g_out_lock);
  std::cout << line << std::endl;
}

// A clock that runs k times faster than the real one (sandbox only), so
// minute-long protocol timers pass in seconds.
class ScaledClock final : public core::Clock {
 public:
  explicit ScaledClock(double k) : m_k(k), m_start(m_real.ticks()), m_unix(m_real.unix_ms()) {}
  std::uint64_t ticks() override { return m_start + static_cast<std::uint64_t>((m_real.ticks() - m_start) * m_k); }
  std::int64_t unix_ms() override {
    return m_unix + static_cast<std::int64_t>(static_cast<double>(m_real.ticks() - m_start) * m_k);
  }
  void sleep(std::uint32_t ms) override { m_real.sleep(static_cast<std::uint32_t>(ms / m_k) + 0); }

 private:
  core::RealClock m_real;
  double m_k;
  std::uint64_t m_start;
  std::int64_t m_unix;
};

}  // namespace

int main(int argc, char** argv) {
  if (!platform::in_sandbox()) {
    std::cerr << "overlay-node: runs only inside a sandbox (set NELVO_ROOT)\n";
    return 2;
  }
  std::optional<platform::Ipv4> address;
  ByteString uid;
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::uint16_t>> routers;
  std::vector<platform::Network> allow;
  std::string upnp_interface;
  bool port_mapped = false;
  double scale = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "overlay-node: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--address") {
      address = platform::Ipv4::parse(next());
    } else if (a == "--uid") {
      uid = next();
    } else if (a == "--port") {
      port = static_cast<std::uint16_t>(std::stoul(next()));
    } else if (a == "--router") {
      const std::string v = next();
      const auto colon = v.find(':');
      routers.emplace_back(v.substr(0, colon), static_cast<std::uint16_t>(std::stoul(v.substr(colon + 1))));
    } else if (a == "--allow") {
      const std::string v = next();
      const auto slash = v.find('/');
      auto base = platform::Ipv4::parse(v.substr(0, slash));
      if (!base) return 2;
      allow.push_back({*base, slash == std::string::npos ? 32 : std::stoi(v.substr(slash + 1))});
    } else if (a == "--upnp-interface") {
      upnp_interface = next();
    } else if (a == "--port-mapped") {
      port_mapped = true;
    } else if (a == "--clock-scale") {
      scale = std::stod(next());
    } else {
      std::cerr << "overlay-node: unknown argument " << a << "\n";
      return 2;
    }
  }
  std::unique_ptr<ScaledClock> clock;
  if (scale > 1) {
    clock = std::make_unique<ScaledClock>(scale);
    core::set_clock(clock.get());
  }
  platform::set_destination_guard(true, allow);
  overlay::set_loopback_peers(true);
  if (!upnp_interface.empty()) {
    auto store = platform::RegistryStore::open(platform::Hive::local_machine);
    if (!store || !store->set_value(u"Software\\Nelvo\\Overlay", u"UPnPInterface",
                                    platform::RegValue::of_string(utf8_to_wide(upnp_interface)))) {
      std::cerr << "overlay-node: cannot write the sandbox's system store\n";
      return 2;
    }
  }

  std::atomic<bool> mapped{port_mapped};
  std::mutex main_lock;
  overlay::HubProfile p;
  p.signed_in = [] { return true; };
  p.location_integer = [](std::string_view f) -> std::int64_t {
    if (f == "limit_upload") return 25;
    if (f == "max_upload_per_ip") return 10;
    if (f == "max_download_allowed") return 100;
    if (f == "more_resource_use_on_idle") return 1;
    return 0;
  };
  p.config_integer = [port](std::string_view k) -> std::int64_t { return k == "port_0" ? port : 0; };
  p.uid = [uid] { return uid; };
  p.identities = [] { return std::vector<overlay::IdentityEntry>{}; };
  p.machine_id = [] { return ByteString("0000000000000001"); };
  p.node_store.router_count = [&routers] { return static_cast<int>(routers.size()); };
  p.node_store.router_at = [&routers](int r) {
    const auto& [host, rport] = routers.at(static_cast<std::size_t>(r));
    return overlay::SeedLine{host, rport, 0, 0, 0, 1, 1, 0};
  };
  p.node_store.set_router_at = [](int, const overlay::SeedLine&) {};
  p.port_mapped = [&mapped] { return mapped.load(); };
  p.set_port_mapped = [&mapped](bool v) {
    mapped = v;
    say(v ? "event mapped" : "event unmapped");
  };
  p.cpu_mhz = [] { return 0.0; };
  p.available_memory = [] { return std::uint64_t{0}; };
  p.seed_nodes = [] { return ByteString(); };
  p.unix_now = [] { return static_cast<std::uint32_t>(core::clock().unix_ms() / 1000); };
  p.on_main = [&main_lock](const std::function<void()>& fn) {
    std::lock_guard l(main_lock);
    fn();
  };
  overlay::tkzar::set_profile(p);

  overlay::tkzar hub;
  hub.Start();
  if (address) hub.m_local_ip = address->to_memory();
  hub.m_local_ip_text = address ? address->text() : "127.0.0.1";
  bool was_online = false;
  std::set<std::string> announced;  // links reported as logged in
  std::string line;
  for (;;) {
    pollfd in{0, POLLIN, 0};
    const int ready = ::poll(&in, 1, 50);
    {
      std::lock_guard l(main_lock);
      if (hub.connected && !was_online) say("event online");
      was_online = hub.connected;
      if (hub.leaf())
        for (auto* n : hub.leaf()->logged_in_links()) {
          const std::string link = n->host + ":" + std::to_string(n->port);
          if (announced.insert(link).second) say("event login " + link);
        }
    }
    if (ready <= 0) continue;
    if (!std::getline(std::cin, line)) break;
    if (line == "start") {
      std::lock_guard l(main_lock);
      if (hub.start_network(false)) {
        if (address) hub.leaf()->set_bind_address(*address);
        hub.leaf()->Start();
      }
      say("event started");
    } else if (line == "status") {
      std::lock_guard l(main_lock);
      say("status online=" + std::to_string(hub.connected ? 1 : 0) +
          " links=" + std::to_string(hub.leaf() ? hub.leaf()->logged_in_count() : 0) +
          " mapped=" + std::to_string(mapped ? 1 : 0) + " firewalled=" + std::to_string(hub.m_firewalled ? 1 : 0));
    } else if (line == "stop") {
      hub.stop_network();
      announced.clear();
      say("event stopped");
    } else if (line == "quit") {
      break;
    } else if (!line.empty()) {
      say("error unknown command " + line);
    }
  }
  hub.stop_network();
  overlay::tkzar::set_profile(std::nullopt);
  core::set_clock(nullptr);
  return 0;
}
