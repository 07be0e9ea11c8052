// suite-node: the whole runtime as one headless suite node, for the
// multi-process tests.
//
//   suite-node --address 127.0.0.x [--mac 00:11:22:33:44:55]
//              [--seed host:port] [--clock-scale k]
//
// It must run inside a sandbox (NELVO_ROOT). The process object starts
// every service as the program does (profile store, hub, file services,
// share threads, BitTorrent engine); users register and sign in through
// the login window's own steps (runtime::SignInSteps) and the store's
// sign-in machine, so the profile databases, the hub's profile and the
// known-router tables are the real ones. Every outgoing connection comes
// from --address; the socket guard allows only loopback. --mac is the
// network card the machine identifiers derive from (each node its own
// computer); the share threads (DHT, upload server, downloads) bind to
// --address too. --seed is the seed node written to the sandbox's system store;
// without it the store holds none, so the node reaches only the routers
// its settings database keeps.
//
// Commands, one per line on stdin:
//   register <user> <password>  the registration page's button (state 11,
//                               then 7 and 9 once on line)
//   signin <user> <password>    the login page's button (state 1, 7, 9)
//   signout                     the store's sign-out (10, then 0)
//   status      -> "status state=<n> online=<0|1> presence=<n> proven=<n>
//                   routers=<n> contacts=<live>/<with deleted>"
//   routers     -> "routers <n> <host>:<port>..." (the settings database's
//                   routers table)
//   presence <0-4>      the user's presence (Offline, Online, Away, Busy,
//                       Invisible), sent to the contacts
//   nick <text>         the profile-edit page's nickname: kept, and the
//                       status that carries it sent to the contacts again
//   request <pin>       a new contact, asked for with "request"
//   accept <pin>        accepts a contact's request (auth 2, message 182,
//                       "accepted", then the presence of both sides)
//   unlink <pin>        deletes the contact (the store's unlink)
//   contact <pin>       -> "contact <pin> status=<n> auth=<n> key=<0|1>
//                          alias=<nickname> text=<status text>" (key: an
//                          avatar key is held; the key itself is never
//                          told) or
//                          "contact <pin> none"
//   message <pin> <id> <text>   an instant message, stored and sent
//   read <id>           the user read a received message
//   messages            -> one "message <id> from=<pin> to=<pin>
//                          read=<0|1> <text>" line each
//   shares      -> "shares <n> <sha1 hex>:<size>:<name>..." (the files the
//                   hub shares, from the sync folder and the shared folders)
//   torrent <path>      adds a ".torrent" file to the BitTorrent engine,
//                       which also shares a copy from the sync folder
//   details <year> <language> <file name>
//                       the user's edit of a shared file's year and
//                       language (the shared-content panel's part): kept in
//                       the edited-details file, applied from the next
//                       indexing run
//   search <id> <media type> <year> <language> <title words>
//                       a search by fields through the routers (the search
//                       window's part); each result -> "result <id> <sha1
//                       hex> <size> <owner ip>:<port> year=<text>
//                       language=<text> <file name>"
//   stop <id>           ends the search
//   get <sha1 hex> <size> <ip>:<port> <name>
//                       downloads a found file from its owner into the sync
//                       folder -> "event downloaded <name>" once it is whole
//   profile <alias>     asks the routers for that user's profile file (the
//                       store's profile request) -> "event profile <file
//                       name>" when it arrived, "event profile missing
//                       <file name>" when the routers have none
//   avatar set <file>   the profile-edit page's picture file: the user's own
//                       avatar -> "avatar set uploaded=<0|1>"
//   avatar <pin>        the avatar that pin's contact tile shows (the tile is
//                       made and refreshed, so a missing file with a known
//                       key is asked from the routers) -> "avatar <pin>
//                       key=<0|1> file=<0|1>" and, when the file opens with
//                       the key held for the pin (the own key for the own
//                       pin), " picture=<w>x<h> rgb=<sha1 hex of the pixels'
//                       red, green and blue bytes, row by row>"
//   share <pin> <path>  offers a file of this computer to a contact, as a
//                       drop of it on the contact's tile (a share
//                       operation in the node's transfer window)
//   accept <tid> <folder>
//                       the tile's Accept, then the destination chooser's
//                       Receive into that folder (an existing one)
//   cancel <tid>, pause <tid>, skip <tid>
//                       the tile's cancel and pause buttons (pause
//                       toggles), its Skip choice
//   transfers   -> one "transfer <tid> <share|receive|...> <session>
//                  state=<tile state> ring=<value>/<maximum> moved=<bytes
//                  its first item moved> <name>" line per tile, then
//                  "transfers end"
//   say <pin> <text>    a raw text command to that uid (message 184): the
//                       tests' probe of what a peer may send
//   quit                sign out when signed in, stop every service, end
// At start: "event sync <folder>", the sync folder whose files are shared.
// Events: "event state <n>" at every change of the sign-in state, "event
// signed out" when a sign-out has finished (the network stopped), "event
// online" / "event offline", "event proven <n>" (routers that accepted the
// uid proof), "error <text>" for a refused command. The transfer window's
// tiles, read as a window shows them: "event transfer new <tid> <op>
// <session> <size> <name>" for a new operation (an offer that came in
// among them), "event transfer error <tid> <text>" when a tile shows an
// error, "event transfer end <tid> ring=<value>/<maximum>" when a tile goes
// (its ring as last drawn). "log share <text>": the share steps' lines (a
// text refused, a transfer ended and why, in full where a tile fits it).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <QApplication>
#include <charconv>
#include <utility>
#include <cstdio>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bt/engine.h"
#include "core/dispatcher.h"
#include "core/os.h"
#include "core/resources.h"
#include "core/util.h"
#include "fs/cache.h"
#include "fs/file_view.h"
#include "fs/fs.h"
#include "overlay-node/scaled_clock.h"
#include "overlay/kzar.h"
#include "overlay/leaf_shares.h"
#include "overlay/peer.h"
#include "overlay/nodes.h"
#include "overlay/tprotocol.h"
#include "panels/avatar.h"
#include "panels/contact_tile.h"
#include "progress/shared_content.h"
#include "progress/transfer.h"
#include "platform/digest.h"
#include "platform/pgp.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/socket.h"
#include "runtime/contact_steps.h"
#include "runtime/host_events.h"
#include "runtime/process.h"
#include "runtime/share_steps.h"
#include "runtime/sign_in.h"
#include "runtime/units.h"
#include "share/download.h"
#include "share/index.h"
#include "share/threads.h"
#include "uid/all_rows.h"
#include "uid/uid.h"
#include "uid/uid_internal.h"

using namespace nelvo;

namespace {

void say(const std::string& line) { std::cout << line << std::endl; }

std::vector<std::string> words_of(const std::string& line, std::size_t most) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < line.size()) {
    if (out.size() + 1 == most) {
      out.push_back(line.substr(at));
      break;
    }
    const auto end = std::min(line.find(' ', at), line.size());
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// A node draws nothing: its resource pack is one empty folder.
const std::string& empty_pack() {
  static const std::string pack = [] {
    using core::tutil;
    std::string p = "KzR" + tutil::u16_to_bytes(1) + tutil::u32_to_bytes(1);
    return p + tutil::u32_to_bytes(tutil::crc32_text("t")) + tutil::u16_to_bytes(0);
  }();
  return pack;
}

std::string hex_of(const ByteString& bytes) {
  static const char* const kDigits = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A decimal number of at most `most`, or nothing.
std::optional<std::uint64_t> number_of(const std::string& text, std::uint64_t most) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > most) return std::nullopt;
  return v;
}

std::string integer_text(const uid::Variant& v) { return std::to_string(uid::variant_to_int(v)); }

const char* operation_name(fs::TYOXProcessType op) {
  switch (op) {
    case fs::TYOXProcessType::ptShare: return "share";
    case fs::TYOXProcessType::ptReceive: return "receive";
    case fs::TYOXProcessType::ptCopy: return "copy";
    default: return "other";
  }
}

std::string text_of(const uid::Variant& v) {
  if (const auto* t = std::get_if<WideString>(&v)) return wide_to_utf8(*t);
  return {};
}

// The text command protocol's session with a contact, held for the run.
overlay::TYOXNetworkSession& session_with(const ByteString& pin) {
  overlay::tprotocol& p = overlay::g_kzar->protocol();
  static std::map<ByteString, overlay::TYOXNetworkSession*> held;
  auto& s = held[pin];
  if (!s) {
    s = p.new_session();
    s->uid_a = wide_to_utf8(uid::g_uid->alias);
    s->uid_b = pin;
    p.hold_session(s, true);
  }
  return *s;
}

// The "avatar <pin>" answer: what the tile of `pin` has, read as the tile
// reads it.
std::string avatar_answer(uid::tuid& store, const std::string& pin8) {
  const WideString pin = utf8_to_wide(pin8);
  const bool own = pin == store.alias;
  const uid::Variant held = own ? store.profile_value("avatar_key") : store.contact_value(pin, "avatar_key");
  const WideString key = text_of(held).empty() ? WideString() : utf8_to_wide(text_of(held));
  const std::filesystem::path file =
      wide_to_utf8(ui::AvatarFilePath(pin));
  std::error_code ec;
  const bool exists = std::filesystem::is_regular_file(file, ec);
  std::string out = "avatar " + pin8 + " key=" + (key.empty() ? "0" : "1") + " file=" + (exists ? "1" : "0");
  if (key.empty() || !exists) return out;
  std::ifstream in(file, std::ios::binary);
  const std::string message{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto plain = platform::decrypt_with_passphrase(message, wide_to_utf8(key));
  if (!plain) return out + " unreadable";
  QImage picture;
  if (!picture.loadFromData(reinterpret_cast<const uchar*>(plain->data.data()), static_cast<int>(plain->data.size())))
    return out + " unreadable";
  picture = picture.convertToFormat(QImage::Format_RGB888);
  std::string rgb;
  for (int y = 0; y < picture.height(); ++y)
    rgb.append(reinterpret_cast<const char*>(picture.constScanLine(y)), static_cast<std::size_t>(picture.width()) * 3);
  const auto sum = platform::digest("SHA1", rgb);
  return out + " picture=" + std::to_string(picture.width()) + "x" + std::to_string(picture.height()) +
         " rgb=" + (sum ? hex_of(*sum) : std::string("?"));
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication qt(argc, argv);
  if (!platform::in_sandbox()) {
    std::cerr << "suite-node: runs only inside a sandbox (set NELVO_ROOT)\n";
    return 2;
  }
  std::optional<platform::Ipv4> address;
  std::string mac, seed;
  double scale = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) {
      std::cerr << "suite-node: " << a << " needs a value\n";
      return 2;
    }
    const std::string v = argv[++i];
    if (a == "--address") {
      address = platform::Ipv4::parse(v);
      if (!address) return 2;
    } else if (a == "--mac") {
      mac = v;
    } else if (a == "--seed") {
      seed = v;
    } else if (a == "--clock-scale") {
      scale = std::stod(v);
    } else {
      std::cerr << "suite-node: unknown argument " << a << "\n";
      return 2;
    }
  }
  std::unique_ptr<tools::ScaledClock> clock;
  if (scale > 1) {
    clock = std::make_unique<tools::ScaledClock>(scale);
    core::set_clock(clock.get());
  }
  platform::set_destination_guard(true, {});
  overlay::set_loopback_peers(true);
  const auto root = platform::data_root();
  if (!root) return 2;
  {
    // The seed node, or none: a node without one reaches only the routers
    // its settings database keeps.
    ByteString line;
    if (const auto colon = seed.find(':'); colon != std::string::npos)
      line = seed.substr(0, colon) + " " + seed.substr(colon + 1) + " 0 0 0 0 0 0\n";
    auto store = platform::RegistryStore::open(platform::Hive::local_machine);
    if (!store || !store->set_value(u"Software\\Nelvo\\Overlay", u"SeedNodes",
                                    platform::RegValue::of_string(utf8_to_wide(line)))) {
      std::cerr << "suite-node: cannot write the sandbox's system store\n";
      return 2;
    }
  }
  core::dispatcher().set_main_thread();
  const auto& pack = empty_pack();
  core::register_embedded_resource("RESOURCES_BIN",
                                   {reinterpret_cast<const std::uint8_t*>(pack.data()), pack.size()});
  // The computer's network card, which the machine identifiers derive from.
  core::g_os = new core::tos();
  if (!mac.empty()) {
    const std::filesystem::path net = *root / "sys-class-net";
    std::filesystem::create_directories(net / "eth0" / "device");
    std::ofstream(net / "eth0" / "address") << mac << "\n";
    core::g_os->set_sys_class_net(net);
  }
  int code = 0;
  try {
    runtime::UnitScope units;
    if (address) {
      share::ShareThreadOptions options;
      options.bind_address = *address;
      share::set_share_thread_options(options);
    }
    {
      // The BitTorrent DHT asks no public bootstrap node: the nodes meet
      // only what the test runs on loopback.
      bt::EngineNetwork network = bt::engine_network();
      network.dht_bootstrap = [] { return ByteString(); };
      bt::set_engine_network(network);
    }
    runtime::g_process->startup();
    overlay::tkzar& hub = *overlay::g_kzar;
    if (address) {
      hub.m_bind_address = address;
      hub.m_local_ip = address->to_memory();
      hub.m_local_ip_text = address->text();
    }
    uid::tuid& store = *uid::g_uid;
    say("event sync " + wide_to_utf8(fs::g_fs->sync_folder()));
    // A node's users are named by their pins; nothing is stored beside
    // the profile.
    runtime::SignInSteps steps(store, runtime::UserNames::pins);
    std::optional<runtime::ContactSteps> held_contacts;
    runtime::ContactSteps& contacts = held_contacts.emplace(store, hub.protocol());
    // Received messages and contacts' presence reach the store, as in the
    // suite's programs (the chat window and contact list read them there).
    // The contact tiles "avatar <pin>" made: each refreshes when a file
    // from the routers is whole, as a window's tiles do.
    std::map<WideString, std::unique_ptr<ui::T2DNotification>> tiles;
    auto refresh_tiles = [&tiles] {
      for (auto& [pin, tile] : tiles) tile->Refresh();
    };
    runtime::wire_host_events(hub.protocol(), store, refresh_tiles);
    // The transfer window, its destination chooser and the share steps, as
    // a program's: shares offered and received land in the window, and
    // what its tiles show is told (the chooser is answered by "accept").
    auto transfers = std::make_unique<progress::TTransferWindow>();
    fs::TransferWindow = transfers.get();
    progress::TDestinationChooser chooser;
    progress::g_shared_content->Chooser = &chooser;
    auto shares = std::make_unique<runtime::ShareSteps>(store, hub.protocol(), *transfers);
    shares->log = [](const ByteString& line) { say("log share " + line); };
    std::map<std::uint32_t, int> told;  // tid -> tile state last told
    transfers->OnProcessRemoved = [&](int index) {
      const progress::TVisualProcess* tile = transfers->Tiles[static_cast<std::size_t>(index)];
      say("event transfer end " + std::to_string(tile->tag()) + " ring=" + std::to_string(tile->Ring->Value) + "/" +
          std::to_string(tile->Ring->Maximum));
      told.erase(static_cast<std::uint32_t>(tile->tag()));
    };
    auto tell_transfers = [&] {
      for (std::size_t i = 0; i < transfers->Processes.size(); ++i) {
        fs::TFileProcess* p = transfers->Processes[i];
        progress::TVisualProcess* tile = transfers->Tiles[i];
        const int state = static_cast<int>(tile->State);
        const auto seen = told.find(p->ThreadID());
        if (seen == told.end()) {
          const fs::TAdapterFileInfo item = p->ItemAt(0);
          say("event transfer new " + std::to_string(p->ThreadID()) + " " + operation_name(p->Operation()) + " " +
              (p->Session ? p->Session->Id() : ByteString("-")) + " " + std::to_string(item.size) + " " +
              wide_to_utf8(core::tutil::extract_file_name(item.path)));
        }
        if ((seen == told.end() || seen->second != state) &&
            tile->State == progress::TVisualProcess::TileState::error_waits)
          say("event transfer error " + std::to_string(p->ThreadID()) + " " + wide_to_utf8(tile->TimeValue->GetPlainText()));
        told[p->ThreadID()] = state;
      }
    };
    auto tile_of = [&](const std::string& tid) -> progress::TVisualProcess* {
      const auto n = number_of(tid, 0xFFFFFFFF);
      return n ? transfers->TileByTag(static_cast<std::int64_t>(*n)) : nullptr;
    };
    // Work handed to the main thread wakes the loop at once: the share
    // steps answer a read as soon as the link has it.
    int wake[2] = {-1, -1};
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
      const int w = wake[1];
      core::dispatcher().set_hooks([w] { (void)!::write(w, "x", 1); }, {});
    }
    // Search results as the search window lists them.
    overlay::tpeer::set_search_handlers(
        [](const overlay::SearchResult& r) {
          say("result " + std::to_string(r.search_id) + " " + hex_of(r.hash) + " " + std::to_string(r.size) + " " +
              overlay::ipv4_text(r.owner_ipv4) + ":" + std::to_string(r.owner_port) + " year=" + r.texts[6] +
              " language=" + r.texts[4] + " " + r.file_name);
        },
        {});
    std::map<std::string, std::string> downloading;  // name -> sha1 hex
    const std::filesystem::path sync_folder = wide_to_utf8(fs::g_fs->sync_folder());
    int state = -1, proven = 0;
    bool finishing = false;  // a sign-out's last step is pending
    // The machine's steps report their status texts on this thread while
    // it waits: the state is read there too, so a state that lasts only a
    // moment (1, found at once) is told as well.
    auto tell_state = [&store, &state] {
      if (const int s = std::to_underlying(store.state.load()); s != state)
        say("event state " + std::to_string(state = s));
    };
    store.on_status_text = [&](const WideString&) { tell_state(); };
    // The store's profile events come on this thread (the leaf hands its
    // replies to the main thread).
    store.on_contact_profile_received = [](const ByteString& name) { say("event profile " + name); };
    store.on_contact_profile_missing = [](const ByteString& name) { say("event profile missing " + name); };
    bool online = false;
    std::string line;
    for (;;) {
      pollfd looks[2] = {{0, POLLIN, 0}, {wake[0], POLLIN, 0}};
      const int ready = ::poll(looks, wake[0] >= 0 ? 2 : 1, 20) > 0 && (looks[0].revents & (POLLIN | POLLHUP)) ? 1 : 0;
      if (wake[0] >= 0 && (looks[1].revents & POLLIN)) {
        char drained[64];
        while (::read(wake[0], drained, sizeof drained) > 0) {
        }
      }
      // The sign-out's last step is a timer that the store's thread starts
      // through the dispatcher and that may fire within the same turn on a
      // slow machine: it is looked at after each step, so a finish is never
      // missed.
      core::dispatcher().run_pending();
      finishing = finishing || store.sign_out_timer.enabled();
      core::dispatcher().run_due_timers();
      QCoreApplication::processEvents();
      finishing = finishing || store.sign_out_timer.enabled();
      tell_state();
      if (finishing && !store.sign_out_timer.enabled()) {
        finishing = false;
        say("event signed out");
      }
      if (hub.connected.load() != online) say((online = hub.connected.load()) ? "event online" : "event offline");
      tell_transfers();
      if (const int p = hub.leaf() ? hub.leaf()->proofs_accepted() : 0; p != proven)
        say("event proven " + std::to_string(proven = p));
      // A download is whole once its data file carries the final name.
      for (auto it = downloading.begin(); it != downloading.end();) {
        std::error_code ec;
        if (std::filesystem::exists(sync_folder / it->first, ec) &&
            !std::filesystem::exists(sync_folder / ("sync_" + it->first), ec)) {
          say("event downloaded " + it->first);
          it = downloading.erase(it);
        } else {
          ++it;
        }
      }
      if (ready <= 0 && std::cin.rdbuf()->in_avail() <= 0) continue;
      if (!std::getline(std::cin, line)) break;
      const std::size_t most = line.starts_with("message ") || line.starts_with("details ")  ? 4
                               : line.starts_with("say ") || line.starts_with("share ") ||
                                         line.starts_with("accept ")                         ? 3
                               : line.starts_with("get ")                                    ? 5
                               : line.starts_with("search ")                                 ? 6
                                                                                             : 3;
      const auto w = words_of(line, most);
      if (w.empty()) continue;
      const std::string& verb = w[0];
      auto refused = [&](const std::string& why) { say("error " + verb + ": " + why); };
      if ((verb == "register" || verb == "signin") && w.size() == 3) {
        const auto r = verb == "register" ? steps.register_user(utf8_to_wide(w[1]), utf8_to_wide(w[2]))
                                          : steps.sign_in(utf8_to_wide(w[1]), utf8_to_wide(w[2]));
        if (!r) refused(r.error().message);
      } else if (verb == "signout") {
        if (const auto r = steps.sign_out(); !r) refused(r.error().message);
        // The router may confirm the sign-out within one look.
        tell_state();
      } else if (verb == "status") {
        say("status state=" + std::to_string(std::to_underlying(store.state.load())) +
            " online=" + (hub.connected ? "1" : "0") + " presence=" + std::to_string(store.presence.load()) +
            " proven=" + std::to_string(proven) + " routers=" + std::to_string(store.router_count()) + " contacts=" +
            std::to_string(store.contact_count()) + "/" + std::to_string(store.contact_count(true)));
      } else if (verb == "routers") {
        // The table's own rows: the store's count answers only while a
        // profile is open, and the table is read before the sign-in.
        const int index = store.table_index("routers");
        auto guard = store.lock();
        std::string out = "routers";
        if (uid::StoreTable* t = store.table_at(index)) {
          out += " " + std::to_string(t->record_count());
          for (int r = 0; r < t->record_count(); ++r)
            out += " " + text_of(t->field(r, "host")) + ":" + integer_text(t->field(r, "port"));
        }
        say(out);
      } else if (verb == "shares") {
        // The hub's list changes only on this thread (the indexer hands it
        // over through the main thread's queue).
        std::string items;
        int count = 0;
        for (const auto& r : hub.shares.list)
          if (r && r->shared) {
            ++count;
            items += " " + hex_of(r->hash) + ":" + std::to_string(r->size) + ":" +
                     std::filesystem::path(r->path).filename().string();
          }
        say("shares " + std::to_string(count) + items);
      } else if (verb == "torrent" && w.size() >= 2) {
        const std::string path = line.substr(line.find(' ') + 1);
        if (!std::filesystem::is_regular_file(path)) {
          refused("no such file");
          continue;
        }
        bt::ttorrent::add_torrent_file(utf8_to_wide(path));
      } else if (verb == "details" && w.size() == 4) {
        overlay::record_shared_file* found = nullptr;
        for (const auto& r : hub.shares.list)
          if (r && std::filesystem::path(r->path).filename() == w[3]) found = r.get();
        if (!found || !share::g_sync || share::indexing_running()) {
          refused(found ? "the files are being indexed" : "no such shared file");
          continue;
        }
        found->year = w[1];
        found->language = w[2];
        // Appended as the catalogue appends a new file's details; the flag
        // marks the one record to write.
        found->catalogue = 1;
        if (!share::g_sync->append_catalog_records(hub.shares.list)) refused("cannot write the edited details");
      } else if (verb == "search" && w.size() == 6) {
        const auto id = number_of(w[1], 0xFFFF), type = number_of(w[2], 10);
        if (!id || !type) {
          refused("not a search id and media type");
          continue;
        }
        overlay::SearchEntry e;
        e.id = static_cast<std::uint16_t>(*id);
        e.media_type = overlay::media_type_of(static_cast<std::uint8_t>(*type));
        e.text_form = true;
        e.fields[0] = w[5];
        e.fields[4] = w[3];
        e.fields[5] = w[4];
        auto& list = overlay::search_list();
        {
          std::lock_guard l(list.lock);
          list.active.push_back(e);
        }
        list.changed = true;
      } else if (verb == "stop" && w.size() == 2) {
        auto& list = overlay::search_list();
        {
          std::lock_guard l(list.lock);
          std::erase_if(list.active, [&](const overlay::SearchEntry& e) { return std::to_string(e.id) == w[1]; });
        }
        list.changed = true;
      } else if (verb == "get" && w.size() == 5) {
        share::NewDownload d;
        d.hash = core::tutil::hex_to_bytes(w[1]);
        d.size = number_of(w[2], ~std::uint64_t{0}).value_or(0);
        d.name = w[4];
        const auto colon = w[3].find(':');
        const auto ip = platform::Ipv4::parse(w[3].substr(0, colon));
        const auto port = colon == std::string::npos ? std::nullopt : number_of(w[3].substr(colon + 1), 0xFFFF);
        if (ip && port && d.size > 0) d.sources.emplace_back(ip->to_memory(), static_cast<std::uint16_t>(*port));
        if (d.sources.empty() || !share::queue_new_download(d)) {
          refused("not a download");
          continue;
        }
        downloading[d.name] = w[1];
      } else if (verb == "quit") {
        break;
      } else if (verb == "transfers") {
        for (std::size_t i = 0; i < transfers->Processes.size(); ++i) {
          fs::TFileProcess* p = transfers->Processes[i];
          progress::TVisualProcess* tile = transfers->Tiles[i];
          say("transfer " + std::to_string(p->ThreadID()) + " " + operation_name(p->Operation()) + " " +
              (p->Session ? p->Session->Id() : ByteString("-")) + " state=" +
              std::to_string(static_cast<int>(tile->State)) + " ring=" + std::to_string(tile->Ring->Value) + "/" +
              std::to_string(tile->Ring->Maximum) + " moved=" + std::to_string(p->ItemAt(0).transferred) + " " +
              wide_to_utf8(tile->NameLabel->GetPlainText()));
        }
        say("transfers end");
      } else if ((verb == "cancel" || verb == "pause" || verb == "skip") && w.size() == 2) {
        progress::TVisualProcess* tile = tile_of(w[1]);
        if (tile == nullptr) {
          refused("no such transfer");
        } else if (verb == "cancel") {
          progress::TransferCancelClick(*transfers, *tile->CancelButton);
        } else if (verb == "pause") {
          progress::TransferPauseClick(*transfers, *tile->PauseButton);
        } else if (!tile->SkipButton->visible()) {
          refused("the tile offers no Skip");
        } else {
          progress::g_shared_content->SkipClick(*transfers, *tile->SkipButton);
        }
      } else if (!store.profile_open.load() || store.state.load() != uid::TUIDState::signed_in) {
        refused("nobody is signed in");
      } else if (verb == "share" && w.size() == 3) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(w[2], ec)) {
          refused("no such file");
          continue;
        }
        fs::StartFileProcess(transfers.get(), fs::TYOXProcessType::ptShare,
                             ui::DropItems({utf8_to_wide(w[2])}, fs::g_fs, nullptr), 0, 0, utf8_to_wide(w[1]));
      } else if (verb == "accept" && w.size() == 3) {
        progress::TVisualProcess* tile = tile_of(w[1]);
        if (tile == nullptr || !tile->AcceptButton->visible()) {
          refused("no offer waits there");
          continue;
        }
        progress::g_shared_content->AcceptClick(*transfers, *tile->AcceptButton);
        // The chooser's Receive, into a folder that exists.
        std::error_code ec;
        chooser.Folder = utf8_to_wide(w[2]);
        chooser.Confirmed = std::filesystem::is_directory(w[2], ec);
        if (!chooser.Confirmed) refused("no such folder");
        if (chooser.OnComplete) chooser.OnComplete();
      } else if (verb == "say" && w.size() == 3) {
        store.send_to_contact(w[1], w[2]);
      } else if (verb == "avatar" && w.size() == 3 && w[1] == "set") {
        auto picture = ui::LoadAvatarPicture(utf8_to_wide(w[2]));
        if (!picture) {
          refused(picture.error().message);
          continue;
        }
        if (const auto r = ui::SetOwnAvatar(store, *picture); !r)
          refused(r.error().message);
        else
          say(std::string("avatar set uploaded=") + (r->uploaded ? "1" : "0"));
      } else if (verb == "avatar" && w.size() == 2) {
        const WideString pin = utf8_to_wide(w[1]);
        if (pin != store.alias) {
          auto& tile = tiles[pin];
          if (!tile) tile = std::make_unique<ui::T2DNotification>(nullptr, pin);
          tile->Refresh();
        }
        say(avatar_answer(store, w[1]));
      } else if (verb == "profile" && w.size() == 2) {
        store.request_profile_by_alias(utf8_to_wide(w[1]));
      } else if (verb == "nick" && w.size() >= 2) {
        store.set_profile_value("alias", utf8_to_wide(line.substr(line.find(' ') + 1)));
        store.resend_status();
      } else if (verb == "presence" && w.size() == 2 && w[1].size() == 1 && w[1][0] >= '0' && w[1][0] <= '4') {
        store.set_status(static_cast<std::uint8_t>(w[1][0] - '0'));
      } else if (verb == "request" && w.size() == 2) {
        if (const auto r = contacts.ask(utf8_to_wide(w[1])); !r) refused(r.error().message);
      } else if (verb == "accept" && w.size() == 2) {
        if (const auto r = contacts.accept(utf8_to_wide(w[1])); !r) refused(r.error().message);
      } else if (verb == "unlink" && w.size() == 2) {
        store.unlink_contact(utf8_to_wide(w[1]));
      } else if (verb == "contact" && w.size() == 2) {
        const WideString pin = utf8_to_wide(w[1]);
        if (!store.contact_exists(pin))
          say("contact " + w[1] + " none");
        else
          say("contact " + w[1] + " status=" + integer_text(store.contact_value(pin, "status")) +
              " auth=" + integer_text(store.contact_value(pin, "auth")) +
              " key=" + (text_of(store.contact_value(pin, "avatar_key")).empty() ? "0" : "1") +
              " alias=" + text_of(store.contact_value(pin, "alias")) +
              " text=" + text_of(store.contact_value(pin, "text")));
      } else if (verb == "message" && w.size() == 4) {
        store.add_message(0, store.alias, w[2], 0, 0, utf8_to_wide(w[3]), utf8_to_wide(w[1]));
        store.send_to_contact(w[1], "instant_pm|" + session_with(w[1]).AsText() + "|" + w[2] + "|" + w[3]);
      } else if (verb == "read" && w.size() == 2) {
        store.mark_message_read(w[1]);
      } else if (verb == "messages") {
        const int index = store.table_index("message");
        auto guard = store.lock();
        // One pass in table order: a row looked up by its number is walked
        // to from the first, which makes a long list slow to tell.
        if (uid::StoreTable* t = store.table_at(index)) {
          sql::TVFSTable& rows = t->table();
          uid::AllRows all(rows);
          auto field = [&](std::string_view name) { return uid::read_store_field(store, rows, name); };
          for (rows.First(); !rows.Eof(); rows.Next())
            say("message " + text_of(field("unique_msg")) + " from=" + text_of(field("from_msg")) +
                " to=" + text_of(field("to_msg")) + " read=" + integer_text(field("isread")) + " " +
                text_of(field("msg")));
        }
        say("messages end");
      } else {
        refused("unknown command or missing words");
      }
    }
    shares.reset();
    progress::g_shared_content->Chooser = nullptr;
    fs::TransferWindow = nullptr;
    transfers.reset();
    core::dispatcher().set_hooks({}, {});
    for (const int fd : wake)
      if (fd >= 0) ::close(fd);
    // Its sessions belong to the hub's protocol, which the shutdown frees.
    held_contacts.reset();
    runtime::unwire_host_events(hub.protocol(), &store);
    tiles.clear();
    runtime::g_process->shutdown();
  } catch (const std::exception& e) {
    std::cerr << "suite-node: " << e.what() << "\n";
    code = 1;
  }
  core::unregister_embedded_resource("RESOURCES_BIN");
  core::set_clock(nullptr);
  return code;
}
