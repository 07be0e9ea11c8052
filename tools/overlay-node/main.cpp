// overlay-node: one headless overlay node for the multi-node tests.
//
//   overlay-node --address 127.0.0.x --uid ABCD1234 --port N
//                [--router host:port]... [--allow net/prefix]...
//                [--upnp-interface name] [--port-mapped] [--clock-scale k]
//                [--machine id] [--key pem-file]
//
// It must run inside a sandbox (NELVO_ROOT). The node is signed in with the
// given uid and overlay port; the routers given are its known nodes. Every
// outgoing connection comes from --address; the socket guard allows only
// loopback and the --allow networks. Commands, one per line on stdin:
//   start   start the network            -> "event started"
//   status  one line of state            -> "status online=<0|1> links=<n> mapped=<0|1> firewalled=<0|1>"
//   stop    stop the network             -> "event stopped"
//   serve [wait-ms]  start the router role on --address -> "event router <port>"
//   passes  the router's passes so far   -> "router passes <n>"
//   text <uid> <text>        message 184 to every router
//   contacts <state> <text>  message 186
//   auth <pin> <state>       message 182
//   fetch <name>             a stored file into the sync folder -> "event file <name>"
//   store <name>             the sync folder's file to the routers
//   contact <pin> <auth>     a live contact of the text command protocol -> "event contact <pin> <auth>"
//   session <uid>            a held session to the uid -> "event session <head>"
//   proto <uid> <text>       a command text to the uid (message 184)
//   avatar <path>            the avatar file the protocol answers with
//   quit    end the program
// Events the node reaches by itself: "event mapped", "event online",
// "event login <host>:<port>", "event proven <n>" (routers that accepted the
// uid proof), "event text <sender> <text>" (texts relayed to it), "event
// sync <folder>" (at start: where its stored files go), and the text
// command protocol's "event proto ..." lines (its events and what it sends).
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "overlay/kzar.h"
#include "overlay/stored_files.h"
#include "overlay/tprotocol.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/signature.h"
#include "platform/socket.h"
#include "node_protocol.h"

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
  std::ios::sync_with_stdio(false);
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
  ByteString machine = "0000000000000001";
  std::string key_file;  // the identity key (PKCS #8 PEM); else a new one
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
    } else if (a == "--key") {
      key_file = next();
    } else if (a == "--machine") {
      machine = next();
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
  p.machine_id = [machine] { return machine; };
  // The identity key: the computers of one identity share it.
  std::string pem;
  if (!key_file.empty()) {
    std::ifstream in(key_file);
    pem.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto key = pem.empty() ? platform::Ed25519PrivateKey::generate() : platform::Ed25519PrivateKey::from_pem(pem);
  if (!key) return 2;
  p.identity_sign = [key = *key](const ByteString& data) -> std::optional<std::pair<ByteString, ByteString>> {
    auto signature = key.sign(data);
    if (!signature) return std::nullopt;
    return std::pair{key.public_key().to_raw(), std::move(*signature)};
  };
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

  const auto root = platform::data_root();
  if (!root) return 2;
  const std::filesystem::path sync = *root / "sync";
  std::filesystem::create_directories(sync);
  say("event sync " + sync.string());

  overlay::tkzar hub;
  hub.Start();
  // The text command protocol over the relayed texts.
  tools::NodeProtocolStore pstore(uid, machine, *key, say);
  overlay::tprotocol proto(pstore);
  proto.log = [](const ByteString& l) { say("event proto log " + l); };
  proto.on_status = [](overlay::TYOXNetworkSession* s, const ByteString& name) {
    say("event proto status " + s->uid_b + " " + name);
  };
  proto.on_instant_message = [](overlay::TYOXNetworkSession* s, const ByteString& text, const ByteString& id,
                                std::uint32_t) { say("event proto message " + s->uid_b + " " + id + " " + text); };
  proto.on_share_read = [](overlay::TYOXNetworkSession* s, std::uint32_t offset, std::uint32_t length) {
    say("event proto share_read " + s->uid_b + " " + std::to_string(offset) + " " + std::to_string(length));
  };
  proto.on_avatar = [](overlay::TYOXNetworkSession* s, const ByteString& rest) {
    say("event proto avatar " + s->uid_b + " " + rest);
  };
  pstore.on_contact_request = [](const ByteString& pin, const ByteString&) { say("event proto request " + pin); };
  pstore.on_off = [](const ByteString& text) { say("event proto off " + text); };
  hub.set_text_handler([&proto](const ByteString& sender, const ByteString& text) {
    say("event text " + sender + " " + text);
    proto.dispatch(sender, text);
  });
  overlay::StoredFileHost files;
  files.state = [] { return std::uint8_t{overlay::uid_state_signed_in}; };
  files.profile_open = [] { return true; };
  files.uid = [uid] { return uid; };
  files.sync_folder = [sync] { return sync; };
  files.file_received = [](const ByteString& name) { say("event file " + name); };
  files.send = [](std::uint8_t id, const ByteString& payload) { overlay::tpeer::send_message(nullptr, id, payload); };
  int proofs = 0;
  bool router_told = false;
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
      if (hub.leaf() && hub.leaf()->proofs_accepted() != proofs) {
        proofs = hub.leaf()->proofs_accepted();
        say("event proven " + std::to_string(proofs));
      }
      if (!router_told && hub.m_router_port != 0) {
        router_told = true;
        say("event router " + std::to_string(hub.m_router_port.load()));
      }
      if (hub.leaf())
        for (auto* n : hub.leaf()->logged_in_links()) {
          const std::string link = n->host + ":" + std::to_string(n->port);
          if (announced.insert(link).second) say("event login " + link);
        }
    }
    // Lines that came together wait in cin's buffer, where poll cannot see
    // them.
    if (ready <= 0 && std::cin.rdbuf()->in_avail() <= 0) continue;
    if (!std::getline(std::cin, line)) break;
    if (line == "start") {
      std::lock_guard l(main_lock);
      if (hub.start_network(false)) {
        if (address) hub.leaf()->set_bind_address(*address);
        hub.leaf()->files().set_host(files);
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
    } else if (line == "passes") {
      std::lock_guard l(main_lock);
      say("router passes " + std::to_string(hub.router() ? hub.router()->passes() : 0));
    } else if (line == "serve" || line.starts_with("serve ")) {
      overlay::RouterSettings r;
      if (address) r.bind_address = *address;
      if (line.size() > 6) r.start_wait_ms = static_cast<std::uint32_t>(std::stoul(line.substr(6)));
      r.log = [](const ByteString& l) { say("event log " + l); };
      if (!hub.start_router(r)) say("error router");
    } else if (line.starts_with("text ") || line.starts_with("contacts ") || line.starts_with("auth ")) {
      const auto first = line.find(' ');
      const auto second = line.find(' ', first + 1);
      if (second == std::string::npos) {
        say("error " + line);
        continue;
      }
      const std::string verb = line.substr(0, first);
      const std::uint8_t id = verb == "text" ? overlay::msg_text_to_uid
                              : verb == "contacts" ? overlay::msg_text_to_contacts
                                                   : overlay::msg_contact_auth;
      overlay::tpeer::send_message(nullptr, id, line.substr(first + 1, second - first - 1) + ";" + line.substr(second + 1));
    } else if (line.starts_with("fetch ") || line.starts_with("store ")) {
      std::lock_guard l(main_lock);
      if (!hub.leaf()) continue;
      if (line[0] == 'f')
        hub.leaf()->files().fetch(line.substr(6));
      else if (!hub.leaf()->files().store(line.substr(6)))
        say("error store");
    } else if (line.starts_with("contact ")) {
      std::lock_guard l(main_lock);
      const auto sp = line.find(' ', 8);
      if (sp != std::string::npos) pstore.auth[line.substr(8, sp - 8)] = std::stoll(line.substr(sp + 1));
      say("event " + line);
    } else if (line.starts_with("session ")) {
      std::lock_guard l(main_lock);
      auto* s = proto.new_session();
      s->uid_a = uid;
      s->uid_b = line.substr(8);
      proto.hold_session(s, true);
      say("event session " + s->AsText());
    } else if (line.starts_with("proto ")) {
      std::lock_guard l(main_lock);
      const auto sp = line.find(' ', 6);
      if (sp != std::string::npos) pstore.send_to_contact(line.substr(6, sp - 6), line.substr(sp + 1));
    } else if (line.starts_with("avatar ")) {
      std::lock_guard l(main_lock);
      pstore.avatar = line.substr(7);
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
