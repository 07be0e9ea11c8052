// overlay-node: one headless overlay node for the multi-node tests.
//
//   overlay-node --address 127.0.0.x --uid ABCD1234 --port N
//                [--router host:port]... [--allow net/prefix]...
//                [--upnp-interface name] [--port-mapped] [--clock-scale k]
//                [--machine id] [--key pem-file]
//                [--share [--firewalled] [--dht-id hex32] [--download-limit KiB/s]
//                         [--corrupt-every bytes]]
//
// It must run inside a sandbox (NELVO_ROOT). The node is signed in with the
// given uid and overlay port; the routers given are its known nodes. Every
// outgoing connection comes from --address; the socket guard allows only
// loopback and the --allow networks.
//
// With --share the network start also starts the share threads as the
// program does (indexing of the sync folder, the upload server, the DHT on
// the overlay port, the download client), their sockets on --address. What
// is in the sync folder at "start" is shared. --firewalled (tests only) opens no
// TCP listener, so inbound connections are refused and the node learns it
// is firewalled from the routers' and the DHT's real tests. --dht-id fixes
// the node's DHT id (32 hex digits) before the first start, so a harness
// can place nodes near the keys it publishes. --download-limit is the
// node's download allowance (the user's setting; 0 = none), which paces its
// downloads. --corrupt-every (tests only) makes the upload server flip every
// byte of a served file whose offset is a multiple of the value: a source
// whose every piece fails the downloader's check.
//
// Commands, one per line on stdin:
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
//                            (at auth 0: the node's own request, not answered yet)
//   session <uid>            a held session to the uid -> "event session <head>"
//   proto <uid> <text>       a command text to the uid (message 184)
//   avatar <path>            the avatar file the protocol answers with
//   dht                      -> "event dht <id hex> fw=<tests answered>/<reached>
//                               answers=<n> contacts=<n> queued=<hashes and
//                               keywords waiting to be published>
//                               publishing=<publications under way>"
//   search <word>            a DHT keyword search; each result ->
//                            "event found <hash hex> <size> <ip>:<port> <name>"
//   find <hash hex>          a DHT source search for the hash (wanted from
//                            now on); each source -> "event source <hash
//                            hex> <ip>:<port>"
//   get <hash hex> <size> <name> [ip:port]...
//                            a download into the sync folder, with the
//                            sources given; the DHT adds what it finds for
//                            the hash -> "event downloaded <name>" once the
//                            file has its final name
//   shares                   the files the node shares, one line each ->
//                            "event shared <hash hex> <size> <name>"
//   download <hash hex>      the download's state, read on the download
//                            thread -> "event download <hash hex> state=<n>
//                            size=<n> verified=<bytes> received=<bytes the
//                            thread received since it started>
//                            sources=<ip:port>,... banned=<ip>,..." (or
//                            "event download <hash hex> none")
//   quit    end the program
// Events the node reaches by itself: "event mapped", "event online",
// "event login <host>:<port>", "event proven <n>" (routers that accepted the
// uid proof), "event text <sender> <text>" (texts relayed to it), "event
// sync <folder>" (at start: where its stored files go; with --share also
// "event transactions <folder>", where its downloads' piece tables go), and the text
// command protocol's "event proto ..." lines (its events and what it sends);
// with --share "event shares <n>" when the number of shared files changes.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "core/util.h"
#include "fs/cache.h"
#include "fs/fs.h"
#include "overlay/kzar.h"
#include "overlay/stored_files.h"
#include "overlay/tprotocol.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/signature.h"
#include "platform/socket.h"
#include "share/catalogue.h"
#include "share/dht_thread.h"
#include "share/download.h"
#include "share/download_internal.h"
#include "share/index.h"
#include "share/threads.h"
#include "node_protocol.h"
#include "scaled_clock.h"

using namespace nelvo;

namespace {

std::mutex g_out_lock;

void say(const std::string& line) {
  std::lock_guard l(g_out_lock);
  std::cout << line << std::endl;
}

ByteString hex(const ByteString& bytes) { return core::tutil::bytes_to_hex(bytes); }

// A 20-byte hash from 40 hex digits; empty when the text is not one.
ByteString hash_from_hex(const std::string& text) {
  if (text.size() != 40 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return {};
  return core::tutil::hex_to_bytes(text);
}

std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < line.size()) {
    const auto end = std::min(line.find(' ', at), line.size());
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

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
  bool share = false, firewalled = false;
  std::string dht_id;
  std::uint32_t download_limit = 0;
  std::uint64_t corrupt_every = 0;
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
    } else if (a == "--share") {
      share = true;
    } else if (a == "--firewalled") {
      firewalled = true;
    } else if (a == "--dht-id") {
      dht_id = next();
      if (dht_id.size() != 32 || dht_id.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        std::cerr << "overlay-node: --dht-id takes 32 hex digits\n";
        return 2;
      }
    } else if (a == "--download-limit") {
      download_limit = static_cast<std::uint32_t>(std::stoul(next()));
    } else if (a == "--corrupt-every") {
      corrupt_every = std::stoull(next());
    } else if (a == "--clock-scale") {
      scale = std::stod(next());
    } else {
      std::cerr << "overlay-node: unknown argument " << a << "\n";
      return 2;
    }
  }
  std::unique_ptr<tools::ScaledClock> clock;
  if (scale > 1) {
    clock = std::make_unique<tools::ScaledClock>(scale);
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
  // Held by the main loop's steps and by the leaf's hand-overs; recursive,
  // since the main thread's queued work may hand over too.
  std::recursive_mutex main_lock;
  overlay::HubProfile p;
  p.signed_in = [] { return true; };
  p.location_integer = [download_limit](std::string_view f) -> std::int64_t {
    if (f == "download_band_allow") return download_limit;
    // Files are hashed at full speed (the highest indexing priority).
    if (f == "index_priority") return 5;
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
  // The share threads as the program makes them, on the process's services.
  if (share) {
    // The share threads' synchronized steps run in this loop.
    core::dispatcher().set_main_thread();
    fs::g_fs = new fs::tfs(u"node", utf8_to_wide(uid), utf8_to_wide(machine), 0);
    fs::g_cache = new fs::tcache();
    say("event transactions " + wide_to_utf8(fs::g_fs->transactions_folder()));
    const std::filesystem::path cache = wide_to_utf8(fs::g_fs->cache_folder());
    if (!dht_id.empty()) {
      std::ofstream(cache / (wide_to_utf8(fs::g_cache->machine_file_name(u"dhtid")) + ".pgp"), std::ios::binary)
          << core::tutil::hex_to_bytes(dht_id);
    }
    overlay::g_kzar = &hub;
    share::index_unit_initialize();
    share::ShareThreadOptions options;
    if (address) options.bind_address = *address;
    options.refuse_inbound = firewalled;
    options.corrupt_stride = corrupt_every;
    share::set_share_thread_options(options);
    share::install_share_threads();
    // The DHT's new sources are told, then go to the download of their hash
    // as the program hands them.
    share::DhtThread::set_source_sink([](const share::DhtNewSource& s) {
      say("event source " + hex(s.hash) + " " + overlay::ipv4_text(s.publisher_ipv4) + ":" + std::to_string(s.port));
      share::hand_dht_source(s.hash, s.publisher_ipv4, s.port, s.local_ipv4, s.nick, s.router_records);
    });
  }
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
  files.state = [] { return uid::TUIDState::signed_in; };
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
  std::uint32_t shares_told = 0;
  std::map<std::string, ByteString> downloading;  // final name -> hash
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
      if (share) {
        // The share threads' steps on the main thread.
        core::dispatcher().run_pending();
        if (hub.m_share_count != shares_told) {
          shares_told = hub.m_share_count;
          say("event shares " + std::to_string(shares_told));
        }
        if (auto* dht = share::DhtThread::running())
          for (const auto& r : dht->take_results())
            say("event found " + hex(r.hash) + " " + std::to_string(r.size) + " " +
                overlay::ipv4_text(r.publisher_ipv4) + ":" + std::to_string(r.publisher_port) + " " +
                (r.file_name.empty() ? r.title : r.file_name));
        for (auto it = downloading.begin(); it != downloading.end();) {
          std::error_code ec;
          if (std::filesystem::exists(sync / it->first, ec) && !std::filesystem::exists(sync / ("sync_" + it->first), ec)) {
            say("event downloaded " + it->first);
            it = downloading.erase(it);
          } else {
            ++it;
          }
        }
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
    } else if (share && line == "dht") {
      std::lock_guard l(main_lock);
      if (auto* dht = share::DhtThread::running())
        dht->post([](share::DhtNode& n) {
          say("event dht " + hex(n.own_id().to_bytes()) + " fw=" + std::to_string(n.firewall_answers()) + "/" +
              std::to_string(n.firewall_reached()) + " answers=" + std::to_string(n.answers()) +
              " contacts=" + std::to_string(n.table().contact_count()) + " queued=" +
              std::to_string(share::hub_publish_queues().hash_count() + share::hub_publish_queues().keyword_count()) +
              " publishing=" +
              std::to_string(n.count_lookups_of_type(share::tenquiry::source_publication) +
                             n.count_lookups_of_type(share::tenquiry::keyword_publication)));
        });
      else
        say("error dht");
    } else if (share && line.starts_with("search ")) {
      std::lock_guard l(main_lock);
      const ByteString word = line.substr(7);
      if (auto* dht = share::DhtThread::running())
        dht->post([word](share::DhtNode& n) {
          n.start_keyword_search(share::keyword_id(word), share::plain_query_fields({word}), 255, 10);
        });
    } else if (share && line.starts_with("find ")) {
      std::lock_guard l(main_lock);
      const ByteString hash = hash_from_hex(line.substr(5));
      auto* dht = share::DhtThread::running();
      if (hash.empty() || !dht) {
        say("error " + line);
        continue;
      }
      dht->post([hash](share::DhtNode& n) {
        n.want_hash(hash, {});
        n.start_source_search(hash);
      });
    } else if (share && line.starts_with("get ")) {
      std::lock_guard l(main_lock);
      const auto w = words_of(line);
      share::NewDownload d;
      if (w.size() >= 4) {
        d.hash = hash_from_hex(w[1]);
        d.size = std::stoull(w[2]);
        d.name = w[3];
      }
      for (std::size_t i = 4; i < w.size(); ++i) {
        const auto colon = w[i].find(':');
        auto ip = platform::Ipv4::parse(w[i].substr(0, colon));
        if (colon == std::string::npos || !ip) continue;
        d.sources.emplace_back(ip->to_memory(), static_cast<std::uint16_t>(std::stoul(w[i].substr(colon + 1))));
      }
      if (!share::queue_new_download(d)) {
        say("error " + line);
        continue;
      }
      downloading[d.name] = d.hash;
    } else if (share && line == "shares") {
      // The hub's list changes only on this thread (the indexer hands it
      // over through the main thread's queue).
      std::lock_guard l(main_lock);
      for (const auto& r : hub.shares.list)
        if (r && r->shared)
          say("event shared " + hex(r->hash) + " " + std::to_string(r->size) + " " +
              std::filesystem::path(r->path).filename().string());
    } else if (share && line.starts_with("download ")) {
      const std::string text = line.substr(9);
      const ByteString hash = hash_from_hex(text);
      const bool posted = !hash.empty() && share::post_to_download_thread([hash, text](share::tdownload& t) {
        share::tdownload_session* s = t.find_session_by_hash(hash);
        if (!s) {
          say("event download " + text + " none");
          return;
        }
        std::string sources, banned;
        for (const auto& r : s->sources)
          sources += (sources.empty() ? "" : ",") + overlay::ipv4_text(r->address) + ":" + std::to_string(r->port);
        for (std::uint32_t a : s->banned) banned += (banned.empty() ? "" : ",") + overlay::ipv4_text(a);
        say("event download " + text + " state=" + std::to_string(std::to_underlying(s->state.load())) + " size=" +
            std::to_string(s->size) + " verified=" + std::to_string(s->verified_bytes) +
            " received=" + std::to_string(t.bytes_received()) + " sources=" + sources + " banned=" + banned);
      });
      if (!posted) say("error " + line);
    } else if (line == "quit") {
      break;
    } else if (!line.empty()) {
      say("error unknown command " + line);
    }
  }
  hub.stop_network();
  if (share) {
    // Finished downloads' catalogue runs end here, while the main thread's
    // queue they wait on still exists.
    share::tcatalog::wait_all();
    share::remove_share_threads();
    share::index_unit_finalize();
    overlay::g_kzar = nullptr;
    delete fs::g_cache;
    fs::g_cache = nullptr;
    delete fs::g_fs;
    fs::g_fs = nullptr;
  }
  overlay::tkzar::set_profile(std::nullopt);
  core::set_clock(nullptr);
  return 0;
}
