/*
 * Runs BitTorrent transfers on one engine thread, which owns the transfers and moves each peer
 * connection through a state machine. New transfers and accepted sockets arrive on locked
 * hand-over lists, and the once-a-second cycle takes them in. Each pass polls the peers: bytes are
 * gathered into one message at a time and dispatched, and the answers go into the source's outbox,
 * which is flushed as the socket allows. The second cycle also measures speeds, contacts trackers,
 * renews block requests and chooses whom to unchoke. Handlers mark a source for removal or
 * disconnection and a later pass acts on the mark, so a source is not freed while its own message
 * is being handled.
 */
#include "bt/engine.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "bt/creator.h"
#include "bt/dht.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "core/dispatcher.h"
#include "core/lists.h"
#include "core/util.h"
#include "overlay/kzar.h"
#include "share/upload.h"

namespace nelvo::bt {

using core::tutil;

namespace {

// Guards g_network, which engine_network() copies out under the lock, so the functions in the copy
// run without it.
std::mutex g_network_lock;
std::optional<EngineNetwork> g_network;
// Null means that no engine runs. The starter in install_engine() fills it and stop_engine()
// clears it; while it is null the upload server's hand-over hook refuses sockets.
ttorrent* g_engine = nullptr;

// 62 characters, so valid indexes are 0 to 61, the range start() draws from. A change in length
// must change that range too.
const char kAlnum[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Cut to 32 bits, a millisecond count wraps after about 49.7 days. Compare stamps through
// elapsed() or has_come(), whose unsigned subtraction stays right across the wrap.
std::uint32_t tick32() { return static_cast<std::uint32_t>(core::ticks()); }
// Milliseconds from `since` to `now` (wrap-safe).
std::uint32_t elapsed(std::uint32_t now, std::uint32_t since) { return now - since; }
// The signed difference decides, so a due time just before the wrap still counts as past: now 5
// and due 0xFFFFFFFB differ by 10, which is positive. It holds for times less than 2^31 ms (about
// 24 days) apart.
bool has_come(std::uint32_t now, std::uint32_t due) { return static_cast<std::int32_t>(now - due) >= 0; }

// Both tests are needed: a magnet link that was stopped before its metadata came has the state
// `stopped`, not `fetching_metadata`, yet has no pieces.
bool has_metadata(const tBittorrentTransfer& t) {
  return t.state != TransferState::fetching_metadata && !t.pieces.empty();
}

// These lists hold plain pointers to sources that the transfer owns. An entry must be taken out
// before its source is freed; a pointer that is not in the list is no error.
void erase_ptr(std::vector<tbittorrentSource*>& list, const tbittorrentSource* s) {
  list.erase(std::remove(list.begin(), list.end(), s), list.end());
}
bool contains(const std::vector<tbittorrentSource*>& list, const tbittorrentSource* s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The body of request and cancel messages.
ByteString block_body(std::uint32_t index, std::uint32_t begin, std::uint32_t length) {
  // Three big-endian words, 12 bytes in all, the layout that serve_request() and the cancel case
  // read back from the other side.
  ByteString body;
  core::put_be32(body, index);
  core::put_be32(body, begin);
  core::put_be32(body, length);
  return body;
}

// The hub's bind address; none when it has none (or names every address).
std::optional<platform::Ipv4> hub_bind_address() {
  const overlay::tkzar* hub = overlay::g_kzar;
  if (!hub || !hub->m_bind_address || hub->m_bind_address->any()) return std::nullopt;
  return hub->m_bind_address;
}

}  // namespace

// --- settings and the hub ---------------------------------------------------------

void set_engine_network(std::optional<EngineNetwork> network) {
  std::lock_guard lock(g_network_lock);
  // An empty optional puts engine_network() back on its defaults from the hub.
  g_network = std::move(network);
}

// Returns a copy by value. A network set through set_engine_network() wins; otherwise the
// functions built here look at the hub each time they are called, so they follow a hub that
// appears later and give port 0 while there is none.
EngineNetwork engine_network() {
  {
    std::lock_guard lock(g_network_lock);
    if (g_network) return *g_network;
  }
  EngineNetwork n;
  n.port = [] { return overlay::g_kzar ? overlay::g_kzar->get_port() : std::uint16_t{0}; };
  n.dht_port = [] { return overlay::g_kzar ? overlay::g_kzar->get_dht_port() : std::uint16_t{0}; };
  // A node bound to one address of the host (a sandbox on its own loopback
  // address) sends from it too, as its router links do: peers, trackers and
  // DHT nodes must see the address it serves on, not the system's choice.
  // The hub's bind address is set before the network starts and only read
  // afterwards.
  n.connect_options = [] {
    platform::ConnectOptions options;
    options.local_address = hub_bind_address();
    return options;
  };
  n.dht_address = [] { return hub_bind_address().value_or(platform::Ipv4{}); };
  return n;
}

// Built on first use. Hold hand_over_lock() for as long as the lists are read or changed, since
// they are filled and drained from different places.
HandOverLists& hand_over_lists() {
  static HandOverLists lists;
  return lists;
}

std::mutex& hand_over_lock() {
  static std::mutex lock;
  return lock;
}

// Ownership passes to the list as a plain pointer. Either take_new_work() wraps it in a unique_ptr
// again or stop_engine() deletes it, so an entry must leave the list in one of these two ways.
void hand_over_socket(std::unique_ptr<HandedOverSocket> entry) {
  std::lock_guard lock(hand_over_lock());
  auto& hub = hand_over_lists();
  if (!hub.bt_sockets) hub.bt_sockets = std::make_unique<core::TSafeList>();
  hub.bt_sockets->Add(entry.release());
}

ttorrent* engine() { return g_engine; }

// The order matters: WaitFor() returns once Execute() has ended, and with it stop(), so the engine
// object is deleted when its thread no longer uses it. The lists are drained last, when no engine
// is left to take from them. A call without an engine does nothing.
void stop_engine() {
  ttorrent* e = g_engine;
  if (!e) return;
  e->Terminate();
  e->WaitFor();
  g_engine = nullptr;
  delete e;
  // What was handed over after the engine's last take is freed with it.
  std::lock_guard lock(hand_over_lock());
  auto& hub = hand_over_lists();
  if (hub.bt_sockets) {
    for (int i = 0; i < hub.bt_sockets->count(); ++i) delete static_cast<HandedOverSocket*>(hub.bt_sockets->Get(i));
    hub.bt_sockets->Clear();
  }
  if (hub.new_transfers) {
    for (int i = 0; i < hub.new_transfers->count(); ++i) delete static_cast<tBittorrentTransfer*>(hub.new_transfers->Get(i));
    hub.new_transfers->Clear();
  }
}

// Registers three hooks and starts nothing itself. The engine is made when the starter is first
// called, and later calls find g_engine set and return. The starter ignores its transfer argument,
// because the engine takes new transfers from the hand-over list in take_new_work().
void install_engine() {
  ttorrent::set_engine_starter([](tBittorrentTransfer*) {
    if (g_engine) return;
    g_engine = new ttorrent();
    g_engine->Start();
  });
  // The upload server's BitTorrent handshakes come here while an engine
  // runs; without one the server closes them.
  share::set_bittorrent_hand_over([](platform::TcpSocket&& socket, const ByteString& handshake,
                                     const ByteString& address, std::uint16_t port) {
    // Refusing comes before the socket is moved from, so on false the caller still holds an open
    // socket and can close it.
    if (!g_engine) return false;
    auto entry = std::make_unique<HandedOverSocket>();
    entry->socket = std::move(socket);
    entry->handshake = handshake;
    entry->address_text = address;
    entry->port = port;
    entry->tick = static_cast<std::uint32_t>(core::ticks());
    hand_over_socket(std::move(entry));
    return true;
  });
  overlay::tkzar::set_bittorrent_stop([] { stop_engine(); });
}

// --- life --------------------------------------------------------------------------

ttorrent::ttorrent() : m_random(static_cast<std::uint32_t>(core::ticks())) {}

// Execute() normally runs stop() itself, which clears `started`. The last line covers an engine
// whose start() was called without the thread.
ttorrent::~ttorrent() {
  Terminate();
  WaitFor();
  if (started) stop();
}

// start() and stop() run on the engine's thread, around the loop. Terminated() is looked at
// between passes here and again inside the cycles, so a stop does not have to wait for a long pass
// to finish.
void ttorrent::Execute() {
  start();
  while (!Terminated()) {
    try {
      pass();
    } catch (const std::exception&) {
      // A failing pass is dropped; the next one starts afresh.
    }
    core::sleep_ms(10);
  }
  stop();
}

void ttorrent::start() {
  started = true;
  // Equal stamps make the first second cycle fall due just over 1000 ms after the start and the
  // first minute cycle just over a minute after it.
  now_tick = last_second_tick = last_minute_tick = tick32();
  m_random.seed(now_tick);
  std::uniform_int_distribution<int> pick(0, 61);
  // The protocol's peer id is 20 bytes: with a four-digit version this gives 3 + 4 + 1 + 12 = 20.
  // The prefix is kept apart before the random tail is added, because drop_useless_peers()
  // compares other peers' ids with it.
  peer_id = "-KZ" + ClientVersionDigits(kClientVersion) + "-";
  client_prefix = peer_id;
  for (int i = 0; i < 12; ++i) peer_id += kAlnum[pick(m_random)];
  tracker_key.clear();
  for (int i = 0; i < 8; ++i) tracker_key += kAlnum[pick(m_random)];
  start_dht();
  // Transfers that were added before the start may have no row yet.
  core::Thread::Synchronize([this] {
    for (auto& t : transfers)
      if (!t->status_row) t->make_status_row();
  });
}

// The `started` flag makes a second call harmless. Sockets are closed and resume data saved while
// the transfers still exist; transfers.clear() then frees them, and the DHT goes last.
void ttorrent::stop() {
  if (!started) return;
  started = false;
  for (auto& t : transfers) {
    for (auto& s : t->sources) s->socket.close();
    // Resume data is written for a transfer that still has pieces to fetch; a finished one, one
    // being prepared and one stopped by an error are left as they are.
    if (!t->is_finished() && t->state != TransferState::preparing && t->error_code == TransferError::none)
      t->save_resume();
    for (auto& tr : t->trackers) tr->close_sockets();
  }
  incoming.clear();
  transfers.clear();
  stop_dht();
}

// The DHT and the peers get their turn in every pass, the rest once a second. The 1 ms sleep after
// every third transfer spreads the load: with seven active transfers it comes after the third and
// the sixth.
void ttorrent::pass() {
  now_tick = tick32();
  if (dht) dht_pass();
  if (elapsed(now_tick, last_second_tick) > 1000) one_second_cycle();
  int n = 0;
  for (std::size_t i = 0; i < transfers.size() && !Terminated(); ++i) {
    auto& t = *transfers[i];
    if (t.state == TransferState::preparing) continue;
    run_peers(t);
    if (++n % 3 == 0) core::sleep_ms(1);
  }
}

// The order carries data along: update_speeds() ends by erasing emptied slots, so the loops below
// may dereference each transfer; new work is taken before the trackers are asked; incoming peers
// are let in before requests and unchoke slots are handed out.
void ttorrent::one_second_cycle() {
  last_second_tick = now_tick;
  update_speeds();
  if (Terminated()) return;
  take_new_work();
  if (Terminated()) return;
  for (auto& t : transfers) poll_tracker(*t);
  for (auto& t : transfers) start_tracker_request(*t);
  if (Terminated()) return;
  // The place in the list decides who is served first, for example who gets the three dialling
  // slots in step_source(). Shuffling keeps the same peers from being first each time.
  for (auto& t : transfers)
    if (t->state != TransferState::preparing && t->sources.size() > 3) overlay::shuffle_from(t->sources, 0);
  core::sleep_ms(5);
  // The tracker work and the sleep took time, so the stamp is read again before request ages and
  // unchoke times are measured against it.
  now_tick = tick32();
  if (Terminated()) return;
  accept_incoming();
  int n = 0;
  for (auto& t : transfers) {
    if (Terminated()) return;
    if (t->state == TransferState::stopped) continue;
    request_cycle(*t, now_tick);
    if (++n % 3 == 0) core::sleep_ms(1);
  }
  for (auto& t : transfers) {
    if (Terminated()) return;
    if (has_metadata(*t) && t->state != TransferState::stopped) choke_cycle(*t, now_tick);
  }
  if (!Terminated() && elapsed(now_tick, last_minute_tick) > 60000) one_minute_cycle();
}

void ttorrent::one_minute_cycle() {
  last_minute_tick = now_tick;
  int n = 0;
  for (auto& t : transfers) {
    send_keepalives(*t, now_tick);
    if (++n % 5 == 0) core::sleep_ms(1);
  }
  // This marks peers without erasing them; run_peers() removes them in its next pass.
  for (auto& t : transfers) drop_useless_peers(*t, now_tick);
  for (auto& t : transfers) {
    // The whole ban list is emptied once an hour, so a ban lasts an hour at most: an address
    // banned 59 minutes into the period is free again about a minute later.
    if (elapsed(now_tick, t->ban_clear_tick) > 3600000) {
      if (t->banned_addresses) t->banned_addresses->clear();
      t->ban_clear_tick = now_tick;
    }
  }
}

// --- transfers -----------------------------------------------------------------------

tBittorrentTransfer* ttorrent::find_transfer(const ByteString& info_hash) const {
  for (const auto& t : transfers)
    if (t->info_hash == info_hash) return t.get();
  return nullptr;
}

void ttorrent::add_transfer(std::unique_ptr<tBittorrentTransfer> transfer) {
  for (const auto& t : transfers)
    if (t.get() == transfer.get()) return;
  transfer->ban_clear_tick = tick32();
  transfers.push_back(std::move(transfer));
}

// Runs inside Synchronize and under the hand-over lock, moves ownership out of both lists and then
// clears them, so that no entry is left to be freed twice.
void ttorrent::take_new_work() {
  core::Thread::Synchronize([this] {
    std::lock_guard lock(hand_over_lock());
    auto& hub = hand_over_lists();
    if (hub.new_transfers) {
      for (int i = hub.new_transfers->count() - 1; i >= 0; --i) {
        auto* t = static_cast<tBittorrentTransfer*>(hub.new_transfers->Get(i));
        if (!t->status_row) t->make_status_row();
        bool known = false;
        // A transfer already in the engine is owned there, and wrapping it in a second unique_ptr
        // would free it twice. Each new one is appended before the next is looked at, so a pointer
        // that stands twice in the list is caught as well.
        for (const auto& have : transfers) known = known || have.get() == t;
        if (!known) {
          t->ban_clear_tick = tick32();
          transfers.emplace_back(t);
        }
      }
      hub.new_transfers->Clear();
    }
    if (hub.bt_sockets) {
      for (int i = 0; i < hub.bt_sockets->count(); ++i) {
        std::unique_ptr<HandedOverSocket> entry(static_cast<HandedOverSocket*>(hub.bt_sockets->Get(i)));
        // Replaces the stamp set when the socket was handed over, so handover_tick counts from the
        // moment the engine took it.
        entry->tick = tick32();
        incoming.push_back(std::move(entry));
      }
      hub.bt_sockets->Clear();
    }
  });
}

// Takes the whole batch out of `incoming`; each entry either becomes a source or is freed with the
// local list. A handshake is 68 bytes: the 20-byte header, 8 reserved bytes at 20, the info hash
// at 28 and the peer id at 48. A shorter one is dropped before these offsets are read.
void ttorrent::accept_incoming() {
  auto list = std::move(incoming);
  incoming.clear();
  for (auto& entry : list) {
    if (entry->handshake.size() < 68) continue;
    tBittorrentTransfer* t = find_transfer(entry->handshake.substr(28, 20));
    if (!t || t->error_code != TransferError::none || t->state == TransferState::preparing) continue;
    const std::uint32_t ip = overlay::ipv4_value(entry->address_text);
    if (ip == 0 || t->is_banned(ip)) continue;
    // One source per address, and none for a stopped transfer. Incoming peers are taken up to 55
    // connections, while step_source() stops dialling at 35, so some slots are left to peers that
    // come to us.
    if (t->has_source(ip) || t->state == TransferState::stopped || t->connected_count >= 55 ||
        static_cast<int>(t->sources.size()) >= kMaxSources)
      continue;
    auto s = std::make_unique<tbittorrentSource>();
    s->socket = std::move(entry->socket);
    s->address = ip;
    s->address_text = entry->address_text;
    s->port = entry->port;  // the port it dialled from, shown until it names the one it listens on
    // This flag changes how the source ends: it is not dialled, a failure does not ban its
    // address, and disconnect_source() marks it for removal instead of keeping it idle for another
    // try.
    s->listens_on_port = false;
    s->peer_id = entry->handshake.substr(48, 20);
    s->client_name = PeerIdToClientName(s->peer_id);
    s->found_by = "Inc";
    s->state = SourceState::handshake_received;
    s->incoming = true;
    s->state_tick = now_tick;
    s->handover_tick = entry->tick;
    // Reserved bytes 5 and 7 of the handshake, at offsets 20 + 5 and 20 + 7: bit 0x10 announces
    // the extension protocol, bit 0x01 the DHT. handshake_bytes() sets the same bits for us.
    s->supports_extensions = (static_cast<unsigned char>(entry->handshake[25]) & 0x10) != 0;
    s->supports_dht = (static_cast<unsigned char>(entry->handshake[27]) & 0x01) != 0;
    t->sources.push_back(std::move(s));
    // The pointer is read back after the move into the list. It stays good when the vector grows,
    // because the vector holds unique_ptrs and the source itself does not move.
    tbittorrentSource* added = t->sources.back().get();
    core::Thread::Synchronize([t, added] { t->create_source_row(*added); });
  }
}

void ttorrent::update_speeds() {
  // Set to zero here and filled again in two places: the download speed is summed in the loop
  // below, while the two counts and the upload speed are added by sync_transfer_row(). Publishing
  // has to wait for both.
  stat_receiving = stat_seeding = 0;
  stat_download_speed = stat_upload_speed = 0;
  // Transfers that left the list during a row's synchronization.
  std::erase_if(transfers, [](const auto& t) { return !t; });
  for (auto& tp : transfers) {
    auto& t = *tp;
    std::uint32_t down = 0, up = 0;
    for (auto& s : t.sources) {
      if (s->state != SourceState::connected) continue;
      // A moving average that takes a tenth of the new amount and nine tenths of the old speed.
      // With 10000 bytes arriving every cycle the speed goes 1000, 1900, 2710 and climbs toward
      // 10000, so one burst or pause does not upset the choice of peers.
      const auto got = static_cast<std::uint32_t>(s->downloaded - s->downloaded_last);
      const auto sent = static_cast<std::uint32_t>(s->uploaded - s->uploaded_last);
      s->download_speed = got / 10 + s->download_speed / 10 * 9;
      s->upload_speed = sent / 10 + s->upload_speed / 10 * 9;
      s->downloaded_last = s->downloaded;
      s->uploaded_last = s->uploaded;
      down += s->download_speed;
      up += s->upload_speed;
      // What flush_outbox() may send this peer until the next cycle while we still download: as
      // much as it gives us, plus 1024 bytes so that a new peer gets something. A peer giving 5000
      // bytes a second is allowed 6024.
      s->upload_allowance = static_cast<std::int64_t>(s->download_speed) + 1024;
    }
    t.download_speed = t.is_finished() ? 0 : down;
    t.upload_speed = up;
    // take_bytes() sets `receiving` when block data comes in; once the averaged speed has sunk to
    // zero the state falls back here.
    if (t.state == TransferState::receiving && t.download_speed == 0) t.state = TransferState::downloading;
    if (t.state == TransferState::downloading || t.state == TransferState::receiving) ++t.seconds_active;
    stat_download_speed += t.download_speed;
  }
  // sync_transfer_row() may move a transfer out of its slot and leave null there. The slots are
  // erased after the loop, since erasing during it would shift the next transfer into the current
  // index and skip it.
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    tBittorrentTransfer* t = transfers[i].get();
    if (t) core::Thread::Synchronize([this, t] { sync_transfer_row(*t); });
  }
  std::erase_if(transfers, [](const auto& t) { return !t; });
  publish_statistics();
}

void ttorrent::publish_statistics() {
  core::Thread::Synchronize([this] {
    overlay::tkzar* hub = overlay::g_kzar;
    if (!hub) return;
    hub->m_bt_receiving = stat_receiving;
    hub->m_bt_seeding = stat_seeding;
    hub->m_bt_download_speed = stat_download_speed;
    hub->m_bt_upload_speed = stat_upload_speed;
    hub->m_bt_downloaded = total_downloaded;
    hub->m_bt_uploaded = total_uploaded;
  });
}

ByteString ttorrent::tracker_row_text(const tBittorrentTransfer& t) const {
  if (t.trackers.empty()) return "DHT";
  const auto& tr = *t.trackers[static_cast<std::size_t>(std::clamp<int>(t.current_tracker, 0, static_cast<int>(t.trackers.size()) - 1))];
  if (!tr.status_text.empty()) return tr.status_text;
  // The signed cast turns an overdue announce into a negative number, which is shown as 0. An
  // announce due in 95500 ms shows 95 seconds.
  std::int64_t left = tr.announce_due_now ? 0 : static_cast<std::int32_t>(tr.next_announce_tick - now_tick) / 1000;
  return tr.url + ", Refresh " + tutil::format_duration(std::max<std::int64_t>(0, left));
}

// Copies the engine's view of each source into its row, making rows that are missing. For a source
// that is not connected the traffic numbers are left alone, so its row keeps the last ones.
void ttorrent::refresh_source_rows(tBittorrentTransfer& t) {
  for (auto& s : t.sources) {
    if (!s->status_row) t.create_source_row(*s);
    auto& row = *s->status_row;
    row.state = s->state;
    row.port = s->port;
    row.peer_id = s->peer_id;
    row.client_name = s->client_name;
    row.found_by = s->found_by;
    if (s->state != SourceState::connected) continue;
    row.uploaded = s->uploaded;
    row.downloaded = s->downloaded;
    row.upload_speed = s->upload_speed;
    row.download_speed = s->download_speed;
    row.flags[0] = s->am_choking;
    row.flags[1] = s->peer_interested;
    row.flags[2] = s->peer_choking;
    row.flags[3] = s->am_interested;
    row.optimistic = s->unchoke_kind == UnchokeKind::optimistic && !s->am_choking && contains(t.unchoked, s.get());
    // Copying the bit field is the costly part, so it is done when a message has changed it. The
    // flag stays set while the row has no bit field to copy into.
    if (s->bitfield_changed && s->bitfield && row.bitfield) {
      CopyBitFieldPercent(*s->bitfield, row.bitfield->bits);
      s->bitfield_changed = false;
    }
    // The request is cleared before it is acted on. The ban keeps the address from coming straight
    // back, and the source is marked, not erased, because this loop is still walking the list.
    if (row.remove_request) {
      row.remove_request = 0;
      t.ban_address(s->address);
      s->state = SourceState::to_remove;
    }
  }
}

// Runs inside Synchronize. It first serves requests that end the transfer, then copies the current
// numbers into the row, then serves the ones that start or stop it. The early returns matter:
// after leave() the transfer lives only as long as the local `owned`.
void ttorrent::sync_transfer_row(tBittorrentTransfer& t) {
  if (t.state == TransferState::refreshing) t.state = TransferState::downloading;
  if (t.state == TransferState::preparing) return;
  // Hands the owning pointer to the caller and leaves a null slot. `t` stays usable until the
  // caller's variable goes out of scope, which frees the transfer.
  auto leave = [this, &t]() -> std::unique_ptr<tBittorrentTransfer> {
    for (auto& p : transfers) {
      if (p.get() == &t) return std::move(p);  // the empty slot is erased after the rows
    }
    return nullptr;
  };
  if (!t.status_row) t.make_status_row();
  auto& row = *t.status_row;
  // Emptied first, so that closing deletes it.
  auto empty_resume = [&t] {
    t.empty_resume_file();
    t.close_resume_file();
  };
  if (t.needs_recheck) {
    auto owned = leave();
    empty_resume();
    return;  // `owned` frees it
  }
  if (row.requests[0]) {
    row.requests[0] = 0;
    if (t.is_complete) {
      auto owned = leave();
      // The row outlives its transfer in removed_rows, so its pointer back is cleared before the
      // transfer is freed.
      row.transfer = nullptr;
      row.state = TransferState::removed;
      row.download_speed = row.upload_speed = 0;
      auto kept_row = std::move(t.status_row);
      if (on_row_changed) on_row_changed(t);
      empty_resume();  // the data files stay
      removed_rows.push_back(std::move(kept_row));
      return;
    }
    // An unfinished transfer is given up as a whole: the peers' sockets are closed before
    // t.remove() is called, and `owned` frees the object on return.
    if (t.state != TransferState::complete) {
      auto owned = leave();
      row.transfer = nullptr;
      row.state = TransferState::removed;
      row.download_speed = row.upload_speed = 0;
      removed_rows.push_back(std::move(t.status_row));
      for (auto& s : t.sources) s->socket.close();
      t.remove();
      return;
    }
  }
  refresh_source_rows(t);
  row.downloaded = t.received;
  row.uploaded = t.uploaded;
  row.download_speed = t.download_speed;
  row.upload_speed = t.upload_speed;
  row.source_count = static_cast<std::uint16_t>(t.sources.size());
  row.state = t.state;
  row.seconds_active = t.seconds_active;
  row.tracker_text = tracker_row_text(t);
  if (!t.trackers.empty()) {
    const auto& tr = *t.trackers[static_cast<std::size_t>(std::clamp<int>(t.current_tracker, 0, static_cast<int>(t.trackers.size()) - 1))];
    row.leechers = tr.leechers;
    row.seeders = tr.seeders;
  }
  row.seed_count = t.seed_count;
  row.leech_count = t.leech_count;
  t.copy_piece_flags_to_row();
  if (t.state == TransferState::receiving) ++stat_receiving;
  if (t.state == TransferState::complete && t.is_complete) {
    ++stat_seeding;
    stat_upload_speed += t.upload_speed;
    total_uploaded += static_cast<std::uint64_t>(std::max<std::int64_t>(0, t.uploaded_session));
    t.uploaded_session = 0;
  }
  // piece_verified() sets the flag for each piece. Saving here turns many pieces within one second
  // into a single write.
  if (t.resume_dirty) {
    t.resume_dirty = 0;
    t.save_resume();
  }
  if (t.state == TransferState::complete && !t.is_complete && row.requests[3]) {
    row.requests[3] = 0;
    t.is_complete = 1;
    t.make_status_row();
    for (auto& s : t.sources) t.create_source_row(*s);
  } else if (row.requests[1]) {
    // One request works as a switch: a stopped transfer starts and a running one stops, while a
    // complete one takes the request and does nothing.
    row.requests[1] = 0;
    if (t.state != TransferState::complete) {
      if (t.state == TransferState::stopped) {
        // One still without its metadata (a magnet link) fetches it again
        // from the start; it has no pieces to download.
        const bool without_metadata = t.pieces.empty() && t.files.empty();
        t.state = without_metadata ? TransferState::fetching_metadata : TransferState::downloading;
        if (without_metadata) t.restart_metadata();
        // A failed read or write stopped it; starting it again tries anew.
        if (t.error_code == TransferError::data_io) {
          t.error_code = TransferError::none;
          t.error_text.clear();
        }
        t.save_resume();
        // Every piece is here: what is left is the renaming that failed.
        if (t.is_finished() && !t.files.empty() && !t.complete()) finish_failed(t, false);
      } else {
        stop_transfer(t);
        row.download_speed = 0;
      }
      t.status_row->state = t.state;
      t.status_row->error_text = t.error_text;
    }
  }
  if (on_row_changed) on_row_changed(t);
}

// The last argument is false when sync_transfer_row() calls, as that already runs inside
// Synchronize; other callers have the row updated through a Synchronize of its own.
void ttorrent::finish_failed(tBittorrentTransfer& t, bool synchronize) {
  // complete() stopped the transfer with its reason; the peers go too.
  stop_transfer(t);
  auto show = [&t] {
    if (!t.status_row) return;
    t.status_row->state = t.state;
    t.status_row->download_speed = 0;
    t.status_row->error_text = t.error_text;
  };
  if (synchronize)
    core::Thread::Synchronize(show);
  else
    show();
}

// The state is set first so that idle sources are not dialled again. Requests are forgotten before
// the connections are closed, since disconnect_source() recounts what is left, and the resume data
// is saved last, with everything settled. The sources remain in the list for a later start.
void ttorrent::stop_transfer(tBittorrentTransfer& t) {
  t.state = TransferState::stopped;
  for (auto& s : t.sources) s->requests_in_flight = 0;
  t.requests.clear();
  t.connected_count = 0;
  if (!t.trackers.empty()) {
    auto& tr = *t.trackers[static_cast<std::size_t>(std::clamp<int>(t.current_tracker, 0, static_cast<int>(t.trackers.size()) - 1))];
    if (tr.tcp_socket.is_open()) {
      tr.tcp_socket.close();
      // An announce cut off halfway is not repeated at once: the next one waits the tracker's
      // interval and 30 seconds more.
      set_tracker_next(tr, tick32(), announce_interval_ms(tr.interval) + 30000);
    }
  }
  // disconnect_source() only marks or resets a source and does not erase it, so the list can be
  // walked here. Idle sources and those already marked need nothing.
  for (auto& s : t.sources)
    if (s->state == SourceState::connecting || s->state == SourceState::handshake_sent ||
        s->state == SourceState::handshake_received || s->state == SourceState::connected)
      disconnect_source(t, *s, true);
  t.count_seeds_and_leeches();
  t.save_resume();
}

// --- peer wire -------------------------------------------------------------------------

std::uint32_t ttorrent::message_cap(const tBittorrentTransfer& t) {
  // The longest bit field message is one id byte and one bit per piece, rounded up: 1000000 pieces
  // need 1 + 125000 bytes. The fixed minimum holds for small torrents and while the piece count is
  // unknown.
  return std::max<std::uint32_t>(kMinMessageCap, 1 + static_cast<std::uint32_t>((t.pieces.size() + 7) / 8));
}

ByteString ttorrent::handshake_bytes(const tBittorrentTransfer& t) const {
  // The lengths are given outright because the reserved bytes contain zeros, at which a plain C
  // string would end. The result is 20 + 8 + 20 + 20 = 68 bytes.
  ByteString h(kProtocolHeader, 20);
  h += offers_dht(t) ? ByteString("\x00\x00\x00\x00\x00\x10\x00\x01", 8)
                     : ByteString("\x00\x00\x00\x00\x00\x10\x00\x00", 8);
  h += t.info_hash;
  h += peer_id;
  return h;
}

// Frames a message: a big-endian length that counts the id and the payload, then both. A `have`
// with its 4-byte payload gets length 5 and takes 9 bytes on the wire. Index, begin and length are
// kept beside the packet so that a queued block can be found again when it is cancelled or asked
// for twice.
void ttorrent::queue_message(tbittorrentSource& s, const ByteString& payload, std::uint32_t index, std::uint32_t begin,
                             std::uint32_t length, bool priority, PeerMessage id) {
  auto p = std::make_unique<TBitTorrentOutPacket>();
  p->priority = priority ? 1 : 0;
  p->message_id = id;
  p->piece_index = index;
  p->block_offset = begin;
  p->block_length = length;
  // A keep-alive is a bare length of zero, without even an id byte.
  if (id == PeerMessage::keep_alive) {
    p->payload = ByteString(4, '\0');
  } else {
    p->payload = U32ToBytesBE(static_cast<std::uint32_t>(payload.size() + 1));
    p->payload += static_cast<char>(std::to_underlying(id));
    p->payload += payload;
  }
  s.queue_packet(std::move(p));
}

// Walks by index because removal shifts the list. The index moves on when the slot still holds the
// source just served; a false from step_source() ends the walk until the next pass.
void ttorrent::run_peers(tBittorrentTransfer& t) {
  for (std::size_t i = 0; i < t.sources.size() && !Terminated();) {
    tbittorrentSource* s = t.sources[i].get();
    // After an error no idle source is dialled; the walk ends at the first one it meets.
    if (t.error_code != TransferError::none && s->state == SourceState::idle) break;
    if (s->state == SourceState::to_remove) {
      remove_source(t, *s);
      continue;  // the next source moved into slot i
    }
    if (!step_source(t, *s)) break;
    if (i < t.sources.size() && t.sources[i].get() == s) ++i;
  }
}

// Does one non-blocking step for a source, chosen by its state. A dialled peer goes idle,
// connecting, handshake_sent, connected; one that came to us goes handshake_received, connected.
// True lets run_peers() go on, false ends its walk because other entries were marked.
bool ttorrent::step_source(tBittorrentTransfer& t, tbittorrentSource& s) {
  const std::uint32_t now = now_tick = tick32();
  // With many peers at hand a slow one is given up sooner: 5 seconds for either wait, against 10
  // for connecting and 15 for the handshake.
  const bool busy = t.sources.size() >= 50 || t.connected_count > 15;
  const std::uint32_t connect_timeout = busy ? 5000 : 10000;
  const std::uint32_t handshake_timeout = busy ? 5000 : 15000;
  switch (s.state) {
    case SourceState::idle: {
      if (!s.listens_on_port) {
        s.state = SourceState::to_remove;  // nowhere to dial it
        return true;
      }
      if (t.state == TransferState::stopped || t.connected_count > 34 || t.state == TransferState::preparing)
        return true;
      if (t.is_finished() && s.is_seed()) return true;
      // The `attempted` flag is needed because the stamp of a source that was not dialled yet says
      // nothing about an earlier try.
      if (s.attempted && elapsed(now, s.last_attempt_tick) < kReconnectIntervalMs) return true;
      int connecting = 0;
      for (auto& o : t.sources) connecting += o->state == SourceState::connecting;
      // At most three connections per transfer are being opened at a time. An idle source simply
      // waits for a later pass.
      if (connecting >= 3) return true;
      // Leftovers of an earlier connection would be sent to, or read as part of, the new one.
      s.outbox.clear();
      s.inbox.clear();
      s.header_bytes = 0;
      s.state_tick = s.last_attempt_tick = now;
      s.attempted = true;
      s.incoming = false;
      auto sock = platform::TcpSocket::connect(
          {platform::Ipv4::from_memory(s.address), s.port}, engine_network().connect_options());
      s.state = SourceState::connecting;
      if (!sock) {
        connection_failed(t, s);
        return true;
      }
      s.socket = std::move(*sock);
      return true;
    }
    case SourceState::connecting: {
      if (elapsed(now, s.state_tick) > connect_timeout) {
        connection_failed(t, s);
        return true;
      }
      // Three outcomes: an error, connected, or still under way, in which case nothing happens
      // until a later pass or the timeout above.
      auto r = s.socket.connect_progress();
      if (!r) {
        connection_failed(t, s);
        return true;
      }
      if (*r) {
        s.outbox.clear();
        // Put straight into the outbox, since a handshake has no length prefix and queue_message()
        // would add one.
        auto hs = std::make_unique<TBitTorrentOutPacket>();
        hs->priority = 1;
        hs->payload = handshake_bytes(t);
        s.outbox.push_back(std::move(hs));
        s.state = SourceState::handshake_sent;
        s.state_tick = now;
        s.inbox.clear();
        flush_outbox(t, s);
      }
      return true;
    }
    case SourceState::handshake_sent: {
      if (elapsed(now, s.state_tick) > handshake_timeout) {
        connection_failed(t, s);
        return true;
      }
      if (!s.outbox.empty()) flush_outbox(t, s);
      // flush_outbox() may have marked the source for disconnection, and then the socket must not
      // be read.
      if (s.state != SourceState::handshake_sent) return true;
      if (!s.socket.readable()) return true;
      // Asks for no more than the rest of the 68 bytes. A peer may send its first messages right
      // behind the handshake; those stay in the socket for read_message().
      auto n = s.socket.receive(std::span<char>(m_buffer, 68 - s.inbox.size()));
      if (!n) {
        connection_failed(t, s);
        return true;
      }
      s.inbox.append(m_buffer, *n);
      // Fewer than 20 bytes that match so far wait for more. A wrong byte fails the test below at
      // once, without waiting for the full header.
      if (s.inbox.size() < 20 && s.inbox.compare(0, s.inbox.size(), kProtocolHeader, s.inbox.size()) == 0)
        return true;
      if (s.inbox.compare(0, 20, kProtocolHeader, 20) != 0) {
        connection_failed(t, s);
        return true;
      }
      if (s.inbox.size() < 68) return true;
      // The peer serves another torrent, so dialling it again would not help and it is removed
      // without a second try.
      if (s.inbox.compare(28, 20, t.info_hash) != 0) {
        s.state = SourceState::to_remove;
        return true;
      }
      if (s.peer_id.size() != 20) s.peer_id = s.inbox.substr(48, 20);
      s.supports_extensions = (static_cast<unsigned char>(s.inbox[25]) & 0x10) != 0;
      s.supports_dht = (static_cast<unsigned char>(s.inbox[27]) & 0x01) != 0;
      s.inbox.clear();
      establish(t, s);
      return true;
    }
    case SourceState::handshake_received: {
      if (elapsed(now, s.state_tick) > handshake_timeout) {
        s.state = SourceState::to_remove;
        return true;
      }
      if (!s.socket.writable()) return true;
      // Two sources with one address must not both go on. A working connection wins over the
      // newcomer; otherwise the newcomer wins over the entry that is idle or still dialling.
      // Returning false lets run_peers() remove the loser first, and this source gets its turn
      // again in a later pass.
      for (auto& o : t.sources) {
        if (o.get() == &s || o->address != s.address) continue;
        if (o->state == SourceState::connected) s.state = SourceState::to_remove;
        else o->state = SourceState::to_remove;
        return false;
      }
      auto hs = std::make_unique<TBitTorrentOutPacket>();
      hs->priority = 1;
      hs->payload = handshake_bytes(t);
      s.outbox.clear();
      s.outbox.push_back(std::move(hs));
      establish(t, s);
      // The peer is connected first and room is made afterwards: an old idle connection is marked
      // to go, and if there is none the newcomer goes.
      if (static_cast<int>(t.sources.size()) > kMaxSources && !drop_idle_connection(t, &s))
        s.state = SourceState::to_remove;
      else if (t.connected_count > 55 && !drop_idle_connection(t, &s)) s.state = SourceState::to_remove;
      return true;
    }
    case SourceState::to_disconnect: disconnect_source(t, s, true); return true;
    case SourceState::connected: {
      // At most 64 messages per pass, so one busy peer cannot hold up the others.
      int guard = 0;
      while (read_message(t, s) && ++guard < 64) {
      }
      // A peer sends at least a keep-alive every two minutes: one silent for
      // twice that (what waits in the socket was read just now) holds a
      // connection slot for nothing, and enough of them would lock every
      // honest peer out.
      if (s.state == SourceState::connected && elapsed(tick32(), s.last_receive_tick) >= kSilenceLimit)
        s.state = SourceState::to_disconnect;
      return true;
    }
    default:
      return true;
  }
}

// Starts a connection's life with clean counters and sends the opening messages. The protocol
// wants the bit field first, so it is queued before the extension handshake and the DHT port. For
// an incoming peer our own handshake is already in the outbox and goes out ahead of them all.
void ttorrent::establish(tBittorrentTransfer& t, tbittorrentSource& s) {
  const std::uint32_t now = tick32();
  s.client_name = PeerIdToClientName(s.peer_id);
  s.state = SourceState::connected;
  s.state_tick = s.last_receive_tick = s.last_keepalive_tick = s.connected_tick = now;
  s.am_choking = s.peer_choking = true;
  s.am_interested = s.peer_interested = false;
  // The totals and their `_last` copies must be reset together, since update_speeds() takes the
  // difference as an unsigned number.
  s.uploaded = s.downloaded = s.uploaded_last = s.downloaded_last = 0;
  s.upload_speed = s.download_speed = 0;
  s.last_piece_in_tick = s.last_piece_out_tick = 0;
  s.choked_us = false;
  s.bad_pieces = 0;
  s.header_bytes = 0;
  s.inbox.clear();
  s.held_bitfield.clear();
  s.held_haves.clear();
  s.holds_bitfield = false;
  // A small start for block data until the next update_speeds() sets the allowance from the
  // measured speed.
  s.upload_allowance = 1024;
  ++t.connected_count;
  if (has_metadata(t)) queue_message(s, t.bitfield_bytes(), 0, 0, 0, true, PeerMessage::bitfield);
  if (s.supports_extensions) send_extension_handshake(t, s);
  // Azureus speaks another DHT and reads the message otherwise.
  if (s.supports_dht && s.is_not_azureus() && offers_dht(t))
    queue_message(s, U16ToBytesBE(dht_listen_port()), 0, 0, 0, true, PeerMessage::port);
  flush_outbox(t, s);
}

// For failures before a connection stands, which is why connected_count is left alone. The source
// goes back to idle for another try or, as decided below, is removed.
void ttorrent::connection_failed(tBittorrentTransfer& t, tbittorrentSource& s) {
  s.socket.close();
  s.state = SourceState::idle;
  s.inbox.clear();
  s.header_bytes = 0;
  s.outbox.clear();
  if (s.failures < 255) ++s.failures;
  // A port the peer never said it listens on proves nothing against it.
  if (!s.listens_on_port) {
    s.state = SourceState::to_remove;
    return;
  }
  // A first failure is forgiven and a second bans the address; with 100 or more sources at hand
  // even the first does.
  if (s.failures > 1 || t.sources.size() >= 100) {
    t.ban_address(s.address);
    s.state = SourceState::to_remove;
  }
}

// Pieces point back at the source that reserved them. Both ends of the link are cleared, as a
// piece left pointing here would be closed to other sources and, once the source is freed, would
// point at nothing.
void ttorrent::release_reservation(tBittorrentTransfer& t, tbittorrentSource& s) {
  for (auto& p : t.pieces)
    if (p->assigned_source == &s) p->assigned_source = nullptr;
  s.assigned_piece = nullptr;
}

// The counter and the list describe the same requests and must change together. Without this the
// list would keep pointers to a source that is gone.
void ttorrent::drop_requests_of(tBittorrentTransfer& t, tbittorrentSource& s) {
  s.requests_in_flight = 0;
  t.requests.erase(std::remove_if(t.requests.begin(), t.requests.end(),
                                  [&s](const TBitTorrentRequest& r) { return r.source == &s; }),
                   t.requests.end());
}

// Returns a source to idle so that it can be dialled again later. With `forget_requests` its
// requests go too and the connection count is taken afresh; the state is set to idle before that
// count, so this source is not in it.
void ttorrent::disconnect_source(tBittorrentTransfer& t, tbittorrentSource& s, bool forget_requests) {
  erase_ptr(t.unchoked, &s);
  // There is no port to dial again, so the source is only marked; remove_source() then drops its
  // requests and reservation and recounts.
  if (s.port == 0 || !s.listens_on_port) {
    s.state = SourceState::to_remove;
    return;
  }
  const bool was_connected = s.state == SourceState::connected;
  s.socket.close();
  s.optimistic_count = 0;
  s.header_bytes = 0;
  s.outbox.clear();
  s.inbox.clear();
  s.state = SourceState::idle;
  s.requests_in_flight = 0;
  release_reservation(t, s);
  s.last_attempt_tick = tick32();
  s.attempted = true;
  if (forget_requests) {
    drop_requests_of(t, s);
    int connected = 0;
    for (auto& o : t.sources) connected += o->state == SourceState::connected;
    t.connected_count = connected;
    t.count_seeds_and_leeches();
  } else if (was_connected && t.connected_count > 0) {
    --t.connected_count;
  }
}

// Each list that holds a plain pointer to the source is cleaned before the owner is erased. After
// the loop `s` no longer exists, which is why had_bitfield is read beforehand.
void ttorrent::remove_source(tBittorrentTransfer& t, tbittorrentSource& s) {
  erase_ptr(t.unchoked, &s);
  erase_ptr(t.optimistic_tried, &s);
  drop_requests_of(t, s);
  release_reservation(t, s);
  const bool had_bitfield = s.bitfield != nullptr;
  for (auto it = t.sources.begin(); it != t.sources.end(); ++it) {
    if (it->get() != &s) continue;
    auto owned = std::move(*it);
    t.sources.erase(it);
    break;
  }
  if (had_bitfield) recount_availability(t);
  int connected = 0;
  for (auto& o : t.sources) connected += o->state == SourceState::connected;
  t.connected_count = connected;
  t.count_seeds_and_leeches();
}

// Looks for a connection to give up in favour of another: the one that has gone longest without a
// block, sent by us when we are finished, received when we are not. A peer that exchanged none has
// stamp 0 and comes first. True means that one was marked; it still counts as connected until
// run_peers() reaches it.
bool ttorrent::drop_idle_connection(tBittorrentTransfer& t, tbittorrentSource* keep) {
  std::vector<tbittorrentSource*> order;
  for (auto& s : t.sources) order.push_back(s.get());
  const bool finished = t.is_finished();
  std::stable_sort(order.begin(), order.end(), [finished](auto* a, auto* b) {
    return finished ? a->last_piece_out_tick < b->last_piece_out_tick : a->last_piece_in_tick < b->last_piece_in_tick;
  });
  const std::uint32_t now = tick32();
  for (auto* s : order) {
    if (s == keep || s->state != SourceState::connected) continue;
    // Connections younger than five minutes are spared, so that a new peer has time to prove
    // useful.
    if (elapsed(now, s->connected_tick) > 299999) {
      s->state = SourceState::to_disconnect;
      return true;
    }
  }
  return false;
}

void ttorrent::hold_have(tbittorrentSource& s, std::uint32_t index) {
  // No bit field message can name a piece beyond this while the count is
  // unknown (message_cap), so no honest have does either.
  if (index / 8 >= kMinMessageCap) return;
  // Bits run from the high end of each byte, as in the bit field message: piece 10 lies in byte 1
  // under the mask 0x80 >> 2, which is 0x20.
  if (s.held_haves.size() <= index / 8) s.held_haves.resize(index / 8 + 1, '\0');
  s.held_haves[index / 8] = static_cast<char>(s.held_haves[index / 8] | (0x80 >> (index % 8)));
}

// Replays what peers announced while the piece count was unknown, so it must run once t.pieces is
// filled. For each peer the bit field comes first and the single haves are added on top, because
// the bit field is the older statement.
void ttorrent::apply_held_bits(tBittorrentTransfer& t) {
  const std::size_t n = t.pieces.size();
  for (auto& sp : t.sources) {
    auto& s = *sp;
    if (s.state != SourceState::connected) continue;
    // The held strings are cleared after the move, since a moved-from string may still hold
    // something, and the data must not be applied twice.
    const ByteString bits = std::move(s.held_bitfield), haves = std::move(s.held_haves);
    const bool had_bitfield = s.holds_bitfield;
    s.held_bitfield.clear();
    s.held_haves.clear();
    s.holds_bitfield = false;
    if (had_bitfield) {
      // A bit field of another length is not of this torrent: the
      // connection ends, as it would had the message come now.
      if (bits.size() != (n + 7) / 8) {
        s.state = SourceState::to_disconnect;
        continue;
      }
      s.bitfield = std::make_unique<TBittorrentBitField>(n);
      s.bitfield->SetFromBytes(bits);
    }
    // Stops at the piece count, so held haves for pieces that the torrent does not have are passed
    // over.
    for (std::size_t i = 0; i < n && i / 8 < haves.size(); ++i) {
      if (!((static_cast<unsigned char>(haves[i / 8]) >> (7 - i % 8)) & 1)) continue;
      if (!s.bitfield) s.bitfield = std::make_unique<TBittorrentBitField>(n);
      s.bitfield->bits[i] = 1;
    }
    if (!s.bitfield) continue;
    s.progress = BitFieldPercent(*s.bitfield);
    s.bitfield_changed = true;
    if (!s.am_interested && lacks_any(t, s)) {
      queue_message(s, {}, 0, 0, 0, false, PeerMessage::interested);
      s.am_interested = true;
    }
  }
  recount_availability(t);
  t.count_seeds_and_leeches();
}

// Counts how many copies of each piece are in reach, our own included. Seeds are left out: they
// would raise every piece alike and not change the order request_next_block() sorts by.
void ttorrent::recount_availability(tBittorrentTransfer& t) {
  for (auto& p : t.pieces) p->availability = p->verified ? 1 : 0;
  for (auto& s : t.sources) {
    if (!s->bitfield || s->is_seed()) continue;
    const auto& bits = s->bitfield->bits;
    for (std::size_t i = 0; i < t.pieces.size() && i < bits.size(); ++i)
      if (bits[i]) ++t.pieces[i]->availability;
  }
}

// The piece test is the one request_next_block() uses, so we do not declare interest in a piece
// that we would then not ask for.
bool ttorrent::lacks_any(const tBittorrentTransfer& t, const tbittorrentSource& s) const {
  if (!s.bitfield) return false;
  for (std::size_t i = 0; i < t.pieces.size() && i < s.bitfield->bits.size(); ++i)
    if (s.bitfield->bits[i] && !t.pieces[i]->verified && t.pieces[i]->in_file) return true;
  return false;
}

// Sends from the front of the queue in chunks of up to 1024 bytes until the socket takes no more.
// More than 40 waiting packets mean that the peer is not reading, and the connection is given up.
void ttorrent::flush_outbox(tBittorrentTransfer& t, tbittorrentSource& s) {
  if (s.outbox.size() > 40) {
    s.state = SourceState::to_disconnect;
    return;
  }
  const bool finished = t.is_finished();
  while (!s.outbox.empty()) {
    auto& p = *s.outbox.front();
    std::size_t chunk = std::min<std::size_t>(1024, p.payload.size());
    // The allowance holds for block data to regularly unchoked peers while we still download.
    // Optimistic peers are exempt, since they have had no chance yet to give anything, and so are
    // other messages.
    const bool limited =
        p.message_id == PeerMessage::piece && !finished && !s.am_choking && s.unchoke_kind != UnchokeKind::optimistic;
    if (limited) {
      // Returning leaves this packet and those behind it for a later pass. With an allowance of
      // 1500, a chunk of 1024 and one of 476 go out, and then it stops.
      if (s.upload_allowance <= 0) return;
      chunk = std::min<std::size_t>(chunk, static_cast<std::size_t>(s.upload_allowance));
    }
    auto sent = s.socket.send(std::string_view(p.payload).substr(0, chunk));
    if (!sent) {
      s.state = SourceState::to_disconnect;
      return;
    }
    if (*sent == 0) return;
    if (p.message_id == PeerMessage::piece) {
      // Bytes of block data: everything after the 13-byte head.
      const std::size_t total = p.block_length + 13;
      const std::size_t done_before = total - p.payload.size();
      const std::size_t head_left = done_before < 13 ? 13 - done_before : 0;
      const std::size_t data = *sent > head_left ? *sent - head_left : 0;
      s.uploaded += static_cast<std::int64_t>(data);
      t.uploaded += static_cast<std::int64_t>(data);
      t.uploaded_session += static_cast<std::int64_t>(data);
      if (!t.is_complete) total_uploaded += data;
      s.last_piece_out_tick = tick32();
      if (limited) s.upload_allowance -= static_cast<std::int64_t>(*sent);
    }
    // Marks a packet that is partly on the wire. Cancelling or replacing it now would cut a
    // message in half and throw the peer's framing out, so both places that erase queued blocks
    // leave started ones alone.
    p.started = 1;
    p.payload.erase(0, *sent);
    if (p.payload.empty()) s.outbox.erase(s.outbox.begin());
  }
}

// Never more than the current header or body still lacks, so the inbox holds a single message and
// the next one stays in the socket. A body of 16393 bytes is read as four times 4096 and then 9.
// The read buffer must hold 4096 bytes.
std::size_t ttorrent::bytes_wanted(const tbittorrentSource& s) {
  if (s.header_bytes < 4) return 4u - s.header_bytes;
  const std::uint32_t length = core::be32_at(std::string_view(s.header, 4), 0);
  return std::min<std::size_t>(4096, length - s.inbox.size());
}

// Feeds received bytes into the current message. Returns 0 when more is needed, 1 when a message
// was handled, 2 for a keep-alive and -1 when reading has to stop. `data` must not exceed
// bytes_wanted().
int ttorrent::take_bytes(tBittorrentTransfer& t, tbittorrentSource& s, std::string_view data) {
  if (data.empty() || data.size() > bytes_wanted(s)) return -1;
  if (s.header_bytes < 4) {
    std::memcpy(s.header + s.header_bytes, data.data(), data.size());
    s.header_bytes = static_cast<std::uint8_t>(s.header_bytes + data.size());
    if (s.header_bytes < 4) return 0;
    const std::uint32_t length = core::be32_at(std::string_view(s.header, 4), 0);
    if (length == 0) {
      s.last_receive_tick = tick32();
      s.header_bytes = 0;
      return 2;
    }
    // Checked before the reserve below, so that a length of gigabytes in the header does not claim
    // the memory.
    if (length > message_cap(t)) {
      s.state = SourceState::to_disconnect;
      return -1;
    }
    s.inbox.clear();
    s.inbox.reserve(length);
    return 0;
  }
  const std::size_t before = s.inbox.size();
  s.inbox.append(data);
  s.last_receive_tick = tick32();
  // The data is not empty, so the id byte is there even when the rest is still to come. Block
  // bytes are counted as they arrive, which keeps the speed smooth during a large block;
  // waste_block() takes them back if the block is not used.
  if (static_cast<PeerMessage>(s.inbox[0]) == PeerMessage::piece) {
    // Block bytes: everything after the id, index and begin.
    const std::size_t head_left = before < 9 ? 9 - before : 0;
    if (data.size() > head_left) s.downloaded += static_cast<std::int64_t>(data.size() - head_left);
    if (t.state != TransferState::stopped && t.state != TransferState::complete) t.state = TransferState::receiving;
    s.choked_us = false;
    s.last_piece_in_tick = tick32();
  }
  if (s.inbox.size() < core::be32_at(std::string_view(s.header, 4), 0)) return 0;
  dispatch_peer_message(t, s);
  s.inbox.clear();
  s.header_bytes = 0;
  // The handler may have marked the source to go, and then nothing more is read from it.
  return s.state == SourceState::connected ? 1 : -1;
}

// Sends before it reads. With more than 24 packets still waiting nothing is read, so a peer that
// does not take our answers cannot make us queue more of them.
bool ttorrent::read_message(tBittorrentTransfer& t, tbittorrentSource& s) {
  if (!s.outbox.empty()) {
    flush_outbox(t, s);
    if (s.state != SourceState::connected || s.outbox.size() > 24) return false;
  }
  while (true) {
    auto n = s.socket.receive(std::span<char>(m_buffer, bytes_wanted(s)));
    if (!n) {
      s.state = SourceState::to_disconnect;
      return false;
    }
    if (*n == 0) return false;
    const int r = take_bytes(t, s, std::string_view(m_buffer, *n));
    if (r < 0 || r == 2) return false;  // closing, or a keep-alive ends this pass
    if (r == 1) return true;
  }
}

void ttorrent::choke_source(tBittorrentTransfer& t, tbittorrentSource& s) {
  s.am_choking = true;
  erase_ptr(t.unchoked, &s);
  queue_message(s, {}, 0, 0, 0, false, PeerMessage::choke);
}

void ttorrent::dispatch_peer_message(tBittorrentTransfer& t, tbittorrentSource& s) {
  if (s.inbox.empty()) return;
  if (t.state == TransferState::stopped) {
    s.state = SourceState::to_disconnect;
    return;
  }
  const auto id = static_cast<PeerMessage>(s.inbox[0]);
  // A copy, because a handler can reach disconnect_source() by stopping the transfer, and that
  // clears the inbox.
  const ByteString payload = s.inbox.substr(1);
  const bool fetching =
      t.state == TransferState::fetching_metadata || t.state == TransferState::preparing || t.pieces.empty();
  switch (id) {
    case PeerMessage::choke:
      s.peer_choking = true;
      if (!t.is_finished()) {
        // A peer that chokes us drops what we asked for, so those blocks are freed for other
        // sources.
        drop_requests_of(t, s);
        // A peer that was giving us data and stops is choked in return, unless it is a seed or was
        // unchoked optimistically. choked_us keeps choke_cycle() from choosing it while we
        // download, until take_bytes() sees block data from it again.
        if (!s.is_seed() && s.unchoke_kind != UnchokeKind::optimistic && s.download_speed != 0) {
          s.choked_us = true;
          if (!s.am_choking) choke_source(t, s);
        }
      }
      break;
    case PeerMessage::unchoke:
      // A repeated unchoke is ignored, as dropping the requests then would throw away ones that
      // the peer is about to answer.
      if (s.peer_choking) {
        drop_requests_of(t, s);
        s.peer_choking = false;
        if (has_metadata(t) && s.am_interested) fill_pipeline(t, s, tick32());
      }
      break;
    case PeerMessage::interested:
      s.peer_interested = true;
      break;
    case PeerMessage::not_interested:
      s.peer_interested = false;
      if (!s.is_seed() && !s.am_choking) choke_source(t, s);
      break;
    case PeerMessage::have: {
      if (payload.size() < 4) break;
      const std::uint32_t index = core::be32_at(payload, 0);
      if (fetching) {
        hold_have(s, index);
        break;
      }
      if (index >= t.pieces.size()) break;
      if (!s.bitfield) s.bitfield = std::make_unique<TBittorrentBitField>(t.pieces.size());
      // A second `have` for the same piece must not raise its availability again.
      if (!s.bitfield->bits[index]) ++t.pieces[index]->availability;
      s.bitfield->bits[index] = 1;
      s.bitfield_changed = true;
      s.progress = BitFieldPercent(*s.bitfield);
      t.count_seeds_and_leeches();
      // Two peers that both have everything have nothing to exchange, so the slot is freed.
      if (t.is_finished() && s.is_seed()) {
        s.state = SourceState::to_remove;
      } else if (!t.pieces[index]->verified && t.pieces[index]->in_file && !s.am_interested) {
        queue_message(s, {}, 0, 0, 0, false, PeerMessage::interested);
        s.am_interested = true;
      }
      break;
    }
    case PeerMessage::bitfield:
      if (fetching) {
        // Sized by the piece count, which the metadata has yet to give.
        s.held_bitfield = payload;
        s.holds_bitfield = true;
        break;
      }
      if (!s.bitfield) s.bitfield = std::make_unique<TBittorrentBitField>(t.pieces.size());
      s.bitfield->SetFromBytes(payload);
      if (!s.am_interested && lacks_any(t, s)) {
        queue_message(s, {}, 0, 0, 0, false, PeerMessage::interested);
        s.am_interested = true;
      }
      s.progress = BitFieldPercent(*s.bitfield);
      // A bit field replaces the earlier one as a whole, so the counts are taken afresh instead of
      // being adjusted bit by bit.
      recount_availability(t);
      s.bitfield_changed = true;
      t.count_seeds_and_leeches();
      if (t.is_finished() && s.is_seed()) s.state = SourceState::to_remove;
      break;
    case PeerMessage::request:
      serve_request(t, s, payload);
      break;
    case PeerMessage::piece:
      receive_block(t, s, payload);
      break;
    case PeerMessage::cancel: {
      if (payload.size() < 12) break;
      const std::uint32_t index = core::be32_at(payload, 0), begin = core::be32_at(payload, 4), length = core::be32_at(payload, 8);
      if (index >= t.pieces.size()) break;
      std::erase_if(s.outbox, [&](const auto& p) {
        return p->message_id == PeerMessage::piece && !p->started && p->piece_index == index &&
               p->block_offset == begin && p->block_length == length;
      });
      break;
    }
    case PeerMessage::port:
      if (dht && !t.is_private && payload.size() >= 2)
        dht->add_ping_address(s.address, core::be16_at(payload, 0));
      break;
    case PeerMessage::extended:
      handle_extended_message(t, s, payload);
      break;
    default:
      break;  // 13-17 (fast extension) and unknown ids are read and ignored
  }
}

// Sorts requests by how wrong they are. An oversized block or an unknown piece ends the
// connection; a request for an unverified piece, or from a peer we choke, is passed over in
// silence, because it may have been sent before our choke arrived.
void ttorrent::serve_request(tBittorrentTransfer& t, tbittorrentSource& s, const ByteString& payload) {
  if (t.state == TransferState::stopped || payload.size() <= 11) return;
  const std::uint32_t index = core::be32_at(payload, 0), begin = core::be32_at(payload, 4), length = core::be32_at(payload, 8);
  if (length > kBlockSize || index >= t.pieces.size()) {
    s.state = SourceState::to_disconnect;
    return;
  }
  auto& piece = *t.pieces[index];
  // The sum is taken in 64 bits: in 32 bits a begin of 0xFFFFFFFF plus a length of 1 would give 0
  // and pass.
  if (!piece.verified || s.am_choking) return;
  // A range past the piece's end is no block of it.
  if (length == 0 || static_cast<std::uint64_t>(begin) + length > piece.size) return;
  // A repeated request replaces the copy still waiting, so asking again and again for one block
  // does not pile up copies of it.
  std::erase_if(s.outbox, [&](const auto& p) {
    return p->message_id == PeerMessage::piece && !p->started && p->piece_index == index && p->block_offset == begin;
  });
  ByteString data(length, '\0');
  std::int64_t left = 0;
  if (t.read_data(data.data(), length, piece.offset + begin, left) != 0 || left != 0) {
    s.state = SourceState::to_disconnect;
    return;
  }
  queue_message(s, U32ToBytesBE(index) + U32ToBytesBE(begin) + data, index, begin, length, false, PeerMessage::piece);
}

// A block is written only while this source holds a request for it: a peer
// cannot overwrite blocks we asked of another, cancel that peer's request,
// or have its unasked bytes counted as downloaded. What is not written is
// counted as waste. A failed hash is held against a source only when it
// supplied every block of the piece, so a hostile peer cannot pin its
// garbage on the honest one that happened to send the last block.
void ttorrent::receive_block(tBittorrentTransfer& t, tbittorrentSource& s, const ByteString& payload) {
  if (payload.size() <= 8) return;
  const auto length = static_cast<std::uint32_t>(payload.size() - 8);
  if (t.state == TransferState::stopped || t.state == TransferState::complete || s.peer_choking || t.pieces.empty())
    return waste_block(t, s, length);
  const std::uint32_t index = core::be32_at(payload, 0), begin = core::be32_at(payload, 4);
  const bool asked = std::any_of(t.requests.begin(), t.requests.end(), [&](const TBitTorrentRequest& r) {
    return r.source == &s && r.piece_index == index && r.block_offset == begin;
  });
  if (index >= t.pieces.size() || !asked) return waste_block(t, s, length);
  // In the end game several sources may have been asked for this block. Their requests go too, and
  // each gets a cancel, unless the same block is already coming in from it, when a cancel would be
  // too late.
  for (auto it = t.requests.begin(); it != t.requests.end();) {
    if (it->piece_index == index && it->block_offset == begin) {
      tbittorrentSource* other = it->source;
      if (other && other != &s && other->state == SourceState::connected) {
        const bool arriving = other->inbox.size() >= 9 &&
                              static_cast<PeerMessage>(other->inbox[0]) == PeerMessage::piece &&
                              core::be32_at(other->inbox, 1) == index && core::be32_at(other->inbox, 5) == begin;
        if (!arriving) {
          queue_message(*other, block_body(index, begin, it->block_length), index, begin, it->block_length, true,
                        PeerMessage::cancel);
          if (other->requests_in_flight > 0) --other->requests_in_flight;
        }
      }
      it = t.requests.erase(it);
    } else {
      ++it;
    }
  }
  if (s.requests_in_flight > 0) --s.requests_in_flight;
  auto& piece = *t.pieces[index];
  if (begin % kBlockSize != 0) return waste_block(t, s, length);
  const std::uint32_t block = begin / kBlockSize;
  if (block >= piece.blocks.size() || piece.blocks[block] || piece.verified) return waste_block(t, s, length);
  // The last block of a piece may be shorter: a piece of two and a half blocks has a third block
  // of half the size.
  const std::uint32_t expected = std::min<std::uint32_t>(kBlockSize, piece.size - begin);
  const bool last_piece = index + 1 == t.pieces.size();
  if (length != expected) {
    // A short block is only right at the end of the torrent; anything else
    // from a correct peer cannot happen.
    if (!last_piece && length != kBlockSize) s.state = SourceState::to_remove;
    return waste_block(t, s, length);
  }
  std::int64_t left = 0;
  const int written = t.write_data(payload.data() + 8, length, piece.offset + begin, left);
  if (written == tBittorrentTransfer::kDataIoFailed) {
    // A full disk or a failing one: the block is not recorded, and nothing
    // more is fetched until the user starts the transfer again.
    waste_block(t, s, length);
    stop_transfer(t);
    t.error_code = TransferError::data_io;
    core::Thread::Synchronize([&t] {
      if (t.status_row) t.status_row->state = t.state;
    });
    return;
  }
  if (written != 0 || left != 0) return waste_block(t, s, length);
  // Follows whether one address supplied the whole piece. The first block recorded sets the
  // supplier, and a block from any other address marks the piece as mixed.
  if (piece.bytes_received == 0) {
    piece.supplier = s.address;
    piece.several_suppliers = false;
  } else if (piece.supplier != s.address) {
    piece.several_suppliers = true;
  }
  piece.blocks[block] = 1;
  piece.bytes_received += static_cast<std::int32_t>(length);
  if (t.received + length <= t.total_size) t.received += length;
  total_downloaded += length;
  if (static_cast<std::uint32_t>(piece.bytes_received) >= piece.size) {
    // Past seven failed hashes the pieces are fetched from one source each, so that a bad piece
    // points to whoever sent it. This piece is complete, so the source is let go and can reserve
    // another.
    if (t.hash_failures > 7 && piece.assigned_source == &s) {
      piece.assigned_source = nullptr;
      s.assigned_piece = nullptr;
    }
    const bool sole_supplier = !piece.several_suppliers && piece.supplier == s.address;
    if (piece.Check()) {
      piece_verified(t, s, piece);
    } else {
      t.received = std::max<std::int64_t>(0, t.received - piece.size);
      ++t.hash_failures;
      // A source is banned for its fourth bad piece, counting those it supplied alone after the
      // transfer has passed eight failures.
      if (t.hash_failures > 8 && sole_supplier) {
        if (s.bad_pieces < 255) ++s.bad_pieces;
        if (s.bad_pieces > 3) {
          t.ban_address(s.address);
          s.state = SourceState::to_remove;
        }
      }
    }
  }
  if (s.state == SourceState::connected && has_metadata(t) && s.am_interested && t.state != TransferState::complete)
    fill_pipeline(t, s, tick32());
}

void ttorrent::waste_block(tBittorrentTransfer& t, tbittorrentSource& s, std::uint32_t length) {
  // The reader counted these bytes as they arrived; they leave `downloaded`
  // (and with it the source's speed) here.
  s.downloaded = std::max<std::int64_t>(0, s.downloaded - length);
  // Keeps the older total from exceeding the new one. With 5000 downloaded, 4000 at the last cycle
  // and 16384 wasted, both become 0; otherwise update_speeds() would turn a negative difference
  // into a huge speed.
  s.downloaded_last = std::min(s.downloaded_last, s.downloaded);
  s.wasted += length;
  t.wasted += length;
  total_wasted += length;
}

// Follows a piece whose hash was right: withdraws what was still asked for it, tells the connected
// peers, and, when it was the last one, finishes the transfer.
void ttorrent::piece_verified(tBittorrentTransfer& t, tbittorrentSource& s, TBitTorrentChunk& piece) {
  for (auto it = t.requests.begin(); it != t.requests.end();) {
    if (it->piece_index != piece.index) {
      ++it;
      continue;
    }
    if (it->source && it->source->state == SourceState::connected) {
      queue_message(*it->source, block_body(it->piece_index, it->block_offset, it->block_length), it->piece_index,
                    it->block_offset, it->block_length, true, PeerMessage::cancel);
      if (it->source->requests_in_flight > 0) --it->source->requests_in_flight;
    }
    it = t.requests.erase(it);
  }
  if (t.hash_failures > 7) ++s.good_pieces;
  t.resume_dirty = 1;
  for (auto& o : t.sources)
    if (o->state == SourceState::connected)
      queue_message(*o, U32ToBytesBE(piece.index), 0, 0, 0, false, PeerMessage::have);
  if (t.is_finished()) {
    // We need nothing more: seeds are marked to go, as they need nothing from us either, and the
    // others are told that our interest has ended but stay to be served.
    for (auto& o : t.sources) {
      if (o->state != SourceState::connected) continue;
      if (o->is_seed()) {
        o->state = SourceState::to_remove;
      } else if (o->am_interested) {
        o->am_interested = false;
        queue_message(*o, {}, 0, 0, 0, false, PeerMessage::not_interested);
      }
    }
    // The state `complete` is set only after complete() has succeeded. If it fails the transfer is
    // stopped, and starting it again repeats the attempt in sync_transfer_row().
    if (!t.complete()) {
      finish_failed(t);
      return;
    }
    if (!t.trackers.empty()) {
      auto& tr = *t.trackers[static_cast<std::size_t>(std::clamp<int>(t.current_tracker, 0, static_cast<int>(t.trackers.size()) - 1))];
      // Has the tracker told at its next turn, without waiting for the interval to run out.
      tr.announce_due_now = true;
    }
    t.state = TransferState::complete;
    for (auto& o : t.sources) o->download_speed = 0;
    t.download_speed = 0;
    core::Thread::Synchronize([&t] {
      if (t.status_row) {
        t.status_row->state = TransferState::complete;
        t.status_row->download_speed = 0;
      }
    });
  }
  if (s.am_interested) reevaluate_interest(t, s);
}

void ttorrent::reevaluate_interest(tBittorrentTransfer& t, tbittorrentSource& s) {
  if (!s.am_interested || s.state != SourceState::connected) return;
  if (t.is_finished() || !lacks_any(t, s)) {
    s.am_interested = false;
    queue_message(s, {}, 0, 0, 0, false, PeerMessage::not_interested);
  }
}

void ttorrent::send_keepalives(tBittorrentTransfer& t, std::uint32_t now) {
  for (auto& s : t.sources) {
    // Due after two minutes. Other messages do not put it off, as queue_message() does not move
    // the stamp.
    if (s->state != SourceState::connected || elapsed(now, s->last_keepalive_tick) <= 119999) continue;
    queue_message(*s, {}, 0, 0, 0, false, PeerMessage::keep_alive);
    s->last_keepalive_tick = now;
  }
}

// --- choking and requests ----------------------------------------------------------------

int ttorrent::pipeline_depth(std::uint32_t speed) {
  // How many blocks may be asked of a peer at once. A slow one holds a single block, so little is
  // tied up if it stalls; a peer at 6000 bytes a second gets three, which keeps it busy while new
  // requests travel.
  if (speed < 1024) return 1;
  if (speed < 5120) return 2;
  if (speed < 10240) return 3;
  if (speed < 20480) return 4;
  return 5;
}

// The more we upload, the more peers share it: 30000 bytes a second gives 6 slots. A finished
// transfer has 4. An optimistic peer brings one slot of its own and so takes none from the regular
// ones.
int ttorrent::slot_count(const tBittorrentTransfer& t, int optimistic_held) {
  int slots;
  if (t.is_finished()) {
    slots = 4;
  } else {
    const std::uint32_t u = t.upload_speed;
    slots = u < 5000 ? 3 : u < 10000 ? 4 : u < 25000 ? 5 : u < 45000 ? 6 : u < 70000 ? 7 : u <= 99999 ? 8 : 10;
  }
  return optimistic_held > 0 ? slots + 1 : slots;
}

void ttorrent::fill_pipeline(tBittorrentTransfer& t, tbittorrentSource& s, std::uint32_t now) {
  const int depth = pipeline_depth(s.download_speed);
  while (s.state == SourceState::connected && s.requests_in_flight < depth && request_next_block(t, s, now)) {
  }
}

// Picks one block and asks for it, in order of preference: the piece reserved for this source, a
// piece already begun, a fresh piece, and in the end game a random missing block. False means
// there is nothing to ask this source for, which ends the loop in fill_pipeline().
bool ttorrent::request_next_block(tBittorrentTransfer& t, tbittorrentSource& s, std::uint32_t now) {
  if (!s.bitfield || t.pieces.empty()) return false;
  const bool end_game = t.is_end_game();
  const auto& bits = s.bitfield->bits;
  auto has = [&](std::size_t i) { return i < bits.size() && bits[i]; };
  auto requested_by = [&](std::uint32_t index, std::uint32_t begin, const tbittorrentSource* who) {
    for (const auto& r : t.requests)
      if (r.piece_index == index && r.block_offset == begin && (!who || r.source == who)) return true;
    return false;
  };
  // The first missing block free for this source, or -1.
  auto free_block = [&](const TBitTorrentChunk& p, bool only_mine) -> int {
    for (std::size_t b = 0; b < p.blocks.size(); ++b) {
      if (p.blocks[b]) continue;
      const auto begin = static_cast<std::uint32_t>(b * kBlockSize);
      // Normally a block asked of anyone is taken. In the end game, and for a reserved piece, only
      // this source's own requests count, so the last blocks can be asked of several peers at
      // once.
      if (requested_by(p.index, begin, (end_game || only_mine) ? &s : nullptr)) continue;
      return static_cast<int>(b);
    }
    return -1;
  };
  TBitTorrentChunk* chosen = nullptr;
  int block = -1;
  // When every missing block of the reserved piece has been asked for, the source waits and does
  // not begin another, so a piece is tied to one supplier.
  if (s.assigned_piece && t.hash_failures > 7 && !end_game) {
    chosen = s.assigned_piece;
    block = free_block(*chosen, true);
    if (block < 0) return false;
  }
  if (!chosen) {
    // Pieces already begun come before new ones: a piece can be checked and passed on once it is
    // whole.
    for (auto& p : t.pieces) {
      if (p->verified || !p->in_file || !has(p->index) || p->bytes_received <= 0) continue;
      if (!end_game && p->assigned_source) continue;
      const int b = free_block(*p, false);
      if (b >= 0) {
        chosen = p.get();
        block = b;
        break;
      }
    }
  }
  if (!chosen) {
    std::vector<TBitTorrentChunk*> candidates;
    for (auto& p : t.pieces) {
      if (p->verified || !p->in_file || p->bytes_received > 0 || !has(p->index)) continue;
      if (!end_game && p->assigned_source) continue;
      candidates.push_back(p.get());
    }
    std::shuffle(candidates.begin(), candidates.end(), m_random);
    // In 299 of 600 cases, just under half, the choice falls on rare pieces; otherwise it stays
    // random. The first shuffle matters even then, as the stable sort keeps its order among
    // equally rare pieces. Of 500 candidates the 50 rarest are kept, of 90 the 20 rarest, and the
    // second shuffle spreads peers over them.
    if (!end_game && std::uniform_int_distribution<int>(0, 599)(m_random) > 300) {
      std::stable_sort(candidates.begin(), candidates.end(),
                       [](auto* a, auto* b) { return a->availability < b->availability; });
      const std::size_t keep = std::max<std::size_t>(20, candidates.size() / 10);
      if (candidates.size() > keep) candidates.resize(keep);
      std::shuffle(candidates.begin(), candidates.end(), m_random);
    }
    for (auto* p : candidates) {
      const int b = free_block(*p, false);
      if (b >= 0) {
        chosen = p;
        block = b;
        break;
      }
    }
  }
  if (!chosen && end_game) {
    for (auto& p : t.pieces) {
      if (p->verified || !p->in_file || !has(p->index) || p->blocks.empty()) continue;
      // A random start keeps sources from all choosing the same block. The test for empty blocks
      // above is needed because the distribution's upper bound would otherwise be -1, below its
      // lower one.
      int b = std::uniform_int_distribution<int>(0, static_cast<int>(p->blocks.size()) - 1)(m_random);
      if (p->blocks[static_cast<std::size_t>(b)]) {
        b = -1;
        for (std::size_t k = 0; k < p->blocks.size(); ++k)
          if (!p->blocks[k]) {
            b = static_cast<int>(k);
            break;
          }
      }
      if (b < 0) continue;
      if (requested_by(p->index, static_cast<std::uint32_t>(b) * kBlockSize, &s)) continue;
      chosen = p.get();
      block = b;
      break;
    }
  }
  if (!chosen || block < 0) return false;
  const std::uint32_t begin = static_cast<std::uint32_t>(block) * kBlockSize;
  const std::uint32_t length = std::min<std::uint32_t>(kBlockSize, chosen->size - begin);
  queue_message(s, block_body(chosen->index, begin, length), chosen->index, begin, length, true, PeerMessage::request);
  ++s.requests_in_flight;
  // The record holds a plain pointer to the source, so drop_requests_of() must run before the
  // source is freed. The final 1 counts this sending toward the limit in request_cycle().
  t.requests.push_back({chosen->index, begin, length, now, &s, 1});
  if (t.hash_failures > 7 && !end_game) {
    s.assigned_piece = chosen;
    chosen->assigned_source = &s;
  }
  return true;
}

// Repeats or gives up requests that have waited a minute, then fills the pipelines, so the places
// freed by dropped requests are used in the same cycle.
void ttorrent::request_cycle(tBittorrentTransfer& t, std::uint32_t now) {
  for (auto it = t.requests.begin(); it != t.requests.end();) {
    if (elapsed(now, it->tick) <= 59999) {
      ++it;
      continue;
    }
    tbittorrentSource* s = it->source;
    // The first sending counts as one, so a request goes out five times at most, about a minute
    // apart, and is dropped when it falls due after the fifth.
    bool drop = !s || it->times_sent >= 5;
    if (!drop) {
      // The block is already coming in, only slowly. Asking again would fetch it twice.
      const bool arriving = s->inbox.size() >= 9 && static_cast<PeerMessage>(s->inbox[0]) == PeerMessage::piece &&
                            core::be32_at(s->inbox, 1) == it->piece_index &&
                            core::be32_at(s->inbox, 5) == it->block_offset;
      if (arriving) {
        ++it;
        continue;
      }
      drop = s->peer_choking || !s->am_interested || it->piece_index >= t.pieces.size() ||
             t.pieces[it->piece_index]->verified;
    }
    if (drop) {
      if (s && s->requests_in_flight > 0) --s->requests_in_flight;
      it = t.requests.erase(it);
      continue;
    }
    queue_message(*s, block_body(it->piece_index, it->block_offset, it->block_length), it->piece_index,
                  it->block_offset, it->block_length, true, PeerMessage::request);
    ++it->times_sent;
    it->tick = now;
    ++it;
  }
  if (!has_metadata(t) || t.is_finished()) return;
  for (auto& s : t.sources)
    if (s->state == SourceState::connected && !s->peer_choking && s->am_interested) fill_pipeline(t, *s, now);
}

// Gives one randomly chosen interested peer a chance without regard to what it has given. It is
// how new peers, with nothing to show yet, get their first blocks. False means that nobody
// qualifies.
bool ttorrent::optimistic_unchoke(tBittorrentTransfer& t, std::uint32_t now) {
  const bool downloading = !t.is_finished();
  auto pick = [&]() {
    std::vector<tbittorrentSource*> c;
    for (auto& s : t.sources) {
      if (s->state != SourceState::connected || s->is_seed() || !s->peer_interested || !s->am_choking) continue;
      if (contains(t.unchoked, s.get()) || contains(t.optimistic_tried, s.get())) continue;
      // Passes over a peer that has had three chances and more than 1 MiB from us on this
      // connection and has sent nothing although we want its pieces.
      if (downloading && s->optimistic_count > 2 && s->downloaded == 0 && s->am_interested && s->uploaded > 1048576)
        continue;
      c.push_back(s.get());
    }
    return c;
  };
  auto candidates = pick();
  // When everyone has had a turn, the list of tried peers is emptied and the round begins again.
  if (candidates.empty() && !t.optimistic_tried.empty()) {
    t.optimistic_tried.clear();
    candidates = pick();
  }
  if (candidates.empty()) return false;
  m_random.seed(now);
  std::shuffle(candidates.begin(), candidates.end(), m_random);
  auto* s = candidates.front();
  s->am_choking = false;
  queue_message(*s, {}, 0, 0, 0, false, PeerMessage::unchoke);
  if (downloading) ++s->optimistic_count;
  s->unchoke_kind = UnchokeKind::optimistic;
  // Thirty seconds against the ten of a regular unchoke, so the peer has time to answer in kind.
  s->unchoke_until = now + 30000;
  t.unchoked.push_back(s);
  t.optimistic_tried.push_back(s);
  return true;
}

// Hands out the unchoke slots: expired ones are freed, the best peers fill them, and optimistic
// picks follow. The choke message is sent only in the last loop, so a peer whose time ran out but
// who is chosen again keeps its slot without a choke and an unchoke in between.
void ttorrent::choke_cycle(tBittorrentTransfer& t, std::uint32_t now) {
  std::erase_if(t.unchoked, [now](auto* s) { return has_come(now, s->unchoke_until) && now != s->unchoke_until; });
  int optimistic = 0;
  for (auto* s : t.unchoked) optimistic += s->unchoke_kind == UnchokeKind::optimistic;
  const int slots = slot_count(t, optimistic);
  const bool downloading = !t.is_finished();
  if (static_cast<int>(t.unchoked.size()) < slots) {
    std::vector<tbittorrentSource*> fast, rest;
    for (auto& sp : t.sources) {
      auto* s = sp.get();
      if (s->state != SourceState::connected || s->is_seed() || !s->peer_interested || contains(t.unchoked, s))
        continue;
      if (downloading && (!s->am_interested || s->choked_us)) continue;
      // While downloading, peers are judged by what they give us. The slower group must have given
      // something, which also keeps the division from a zero, and the whole-number ratio lets
      // through less than four times as much sent as received: 399 to 100 passes, 400 to 100 does
      // not.
      if (downloading) {
        if (s->download_speed >= 256) fast.push_back(s);
        else if (s->downloaded > 0 && s->uploaded / s->downloaded <= 3) rest.push_back(s);
      } else {
        if (s->upload_speed >= 256) fast.push_back(s);
        else rest.push_back(s);
      }
    }
    if (downloading) {
      std::stable_sort(fast.begin(), fast.end(), [](auto* a, auto* b) { return a->download_speed > b->download_speed; });
      std::stable_sort(rest.begin(), rest.end(), [](auto* a, auto* b) { return a->downloaded > b->downloaded; });
    } else {
      std::stable_sort(fast.begin(), fast.end(), [](auto* a, auto* b) { return a->upload_speed > b->upload_speed; });
      std::stable_sort(rest.begin(), rest.end(), [](auto* a, auto* b) { return a->uploaded > b->uploaded; });
    }
    fast.insert(fast.end(), rest.begin(), rest.end());
    for (auto* s : fast) {
      if (static_cast<int>(t.unchoked.size()) >= slots) break;
      // A peer still unchoked from its last turn gets no second message, just more time.
      if (s->am_choking) {
        s->am_choking = false;
        queue_message(*s, {}, 0, 0, 0, false, PeerMessage::unchoke);
      }
      s->unchoke_kind = UnchokeKind::regular;
      s->unchoke_until = now + 10000;
      t.unchoked.push_back(s);
    }
  }
  int o = optimistic;
  // At least one optimistic peer is looked for even with all slots taken. While slots stay free
  // more are added up to three: from none, the rounds begin with 0, 1 and 2, and the last one ends
  // the loop.
  if (o == 0 || (static_cast<int>(t.unchoked.size()) < slots && o < 3)) {
    while (true) {
      const int before = o;
      if (!optimistic_unchoke(t, now)) break;
      if (before >= 2) break;
      ++o;
      if (static_cast<int>(t.unchoked.size()) >= slots) break;
    }
  }
  for (auto& s : t.sources) {
    if (s->state != SourceState::connected || s->is_seed() || contains(t.unchoked, s.get()) || s->am_choking) continue;
    s->am_choking = true;
    queue_message(*s, {}, 0, 0, 0, false, PeerMessage::choke);
  }
}

// Once a minute weighs connections older than a minute and marks those not worth their slot.
// Marking leaves the list unchanged; run_peers() does the removing.
void ttorrent::drop_useless_peers(tBittorrentTransfer& t, std::uint32_t now) {
  for (auto& sp : t.sources) {
    auto& s = *sp;
    if (s.state == SourceState::to_remove || s.state != SourceState::connected ||
        elapsed(now, s.connected_tick) <= 59999)
      continue;
    const std::uint32_t age = elapsed(now, s.connected_tick);
    // The test for an empty prefix matters, as an empty one would match every peer id.
    if (s.peer_id.compare(0, client_prefix.size(), client_prefix) == 0 && !client_prefix.empty() &&
        s.client_name.size() < 13) {
      t.ban_address(s.address);
      s.state = SourceState::to_remove;
      continue;
    }
    // With fewer than 20 connections there is no shortage of slots, so the rules below do not
    // apply.
    if (t.connected_count < 20) continue;
    if (s.am_interested && !s.is_seed()) {
      // A peer that is no seed has five minutes to give 32000 bytes and must return at least a
      // third of what it gets: after 90000 bytes sent, 29000 received is too little. A seed takes
      // nothing from us and is given ten minutes.
      if (age > 300000 && s.downloaded < 32000) s.state = SourceState::to_remove;
      else if (s.downloaded < s.uploaded / 3) s.state = SourceState::to_remove;
    } else if (s.am_interested && s.is_seed()) {
      if (age > 600000 && s.downloaded < 32000) s.state = SourceState::to_remove;
    } else if (!s.am_interested) {
      if (age > 300000 && s.uploaded > 0) s.state = SourceState::to_remove;
    }
  }
}

}  // namespace nelvo::bt
