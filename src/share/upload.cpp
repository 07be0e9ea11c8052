// The upload server's intake, request evaluation, replies and cycles. The
// sessions, slots and queue are in upload_session.cpp.
#include "share/upload.h"
#include "share/seams.h"

#include <algorithm>
#include <new>
#include <mutex>
#include <stdexcept>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/failure.h"
#include "core/net.h"
#include "core/url.h"
#include "core/util.h"
#include "overlay/kzar.h"
#include "overlay/nodes.h"
#include "share/index.h"
#include "share/indexer.h"
#include "share/upload_wire.h"

namespace nelvo::share {

// push.cpp
platform::ConnectOptions default_push_connect_options();
std::optional<PushTarget> default_take_push_request();

namespace {

using core::tutil;

// Guards g_bt_hand_over, which is set and copied under this lock. The copy is called after the
// lock is released, since std::mutex is not recursive and a hand-over that registered another one
// would deadlock.
std::mutex g_hand_over_lock;
BitTorrentHandOver g_bt_hand_over;

std::mutex g_push_lock;
std::vector<std::unique_ptr<UploadConnection>> g_incoming_pushes;

constexpr std::uint32_t kNewIdleMs = 15000;
constexpr std::uint32_t kReplyLingerMs = 25000;
constexpr std::size_t kMaxNewPerAddress = 10;
// Applies only while this node runs a router: with 10 connections already waiting in m_new, the
// next accepted ones are closed at once.
constexpr std::size_t kRouterNewLimit = 10;

// Reads up to 1025 bytes into the connection's buffer. -1: close it (error,
// peer closed, or more than 4096 bytes buffered); 0: nothing; 1: appended.
int receive_into(UploadConnection& c, std::uint32_t now) {
  char chunk[kReceiveChunk];
  auto r = c.socket.receive(std::span<char>(chunk, sizeof chunk));
  if (!r) return -1;
  if (*r == 0) return 0;
  // The size is checked before the append, so a connection's buffer does not grow past the limit
  // here: a chunk that would cross it is discarded and the connection is closed.
  if (c.buffer.size() + *r > kMaxBufferedOpening) return -1;
  // Received bytes alone move the idle clock. A read that returns nothing leaves last_activity as
  // it was, so a connection that is readable without yielding data gains no time.
  c.last_activity = now;
  c.buffer.append(chunk, *r);
  return 1;
}

// Copies what a reply needs out of the share record by value. The caller can then use the result
// on the server thread without holding a reference into the share list, which is read on the main
// thread.
SharedFileInfo info_of(const overlay::record_shared_file& r) {
  SharedFileInfo i;
  // Assigns the MediaDescription base part as a whole, so a field added to that base is carried
  // over without a change here. The members below belong to SharedFileInfo itself and must be
  // copied one by one.
  static_cast<overlay::MediaDescription&>(i) = r;
  i.path = r.path;
  i.size = r.size;
  i.piece_table_offset = r.piece_table_offset;
  return i;
}

// Fills the members left unset and leaves those the caller set. The lambdas look at g_kzar on each
// call instead of capturing it, so a server built before the hub exists picks it up later; until
// then they return zero, empty or false.
void fill_defaults(UploadEnvironment& e) {
  using overlay::g_kzar;
  if (!e.port) e.port = [] { return g_kzar ? g_kzar->get_port() : std::uint16_t{0}; };
  if (!e.upload_band_allow) e.upload_band_allow = [] { return g_kzar ? g_kzar->get_upload_band_allow() : 0u; };
  if (!e.limit_upload) e.limit_upload = [] { return g_kzar ? g_kzar->get_limit_upload() : std::uint8_t{0}; };
  if (!e.set_limit_upload)
    e.set_limit_upload = [](std::uint8_t v) {
      if (g_kzar) g_kzar->set_limit_upload(v);
    };
  if (!e.max_upload_per_ip)
    e.max_upload_per_ip = [] { return g_kzar ? g_kzar->get_max_upload_per_ip() : std::uint8_t{0}; };
  if (!e.more_resource_use_on_idle)
    e.more_resource_use_on_idle = [] { return g_kzar && g_kzar->get_more_resource_use_on_idle(); };
  if (!e.my_address_block) e.my_address_block = [] { return g_kzar ? g_kzar->my_address_block() : ByteString(); };
  if (!e.add_nodes_from_packed)
    e.add_nodes_from_packed = [](std::string_view packed) {
      if (g_kzar && g_kzar->leaf()) g_kzar->nodes().add_nodes_from_packed(packed);
    };
  if (!e.is_blocked_address) e.is_blocked_address = overlay::is_blocked_address;
  if (!e.is_private_address_text) e.is_private_address_text = overlay::is_private_address_text;
  if (!e.send_keepalives)
    e.send_keepalives = [](std::uint32_t now, platform::UdpSocket* udp) {
      return g_kzar ? g_kzar->send_keepalives(now, udp) : 0;
    };
  if (!e.uid)
    e.uid = [] {
      const overlay::HubProfile p = overlay::tkzar::profile();
      return p.uid ? p.uid() : ByteString();
    };
  if (!e.external_address_text)
    e.external_address_text = [] { return g_kzar ? g_kzar->external_address_text() : ByteString(); };
  if (!e.indexing_runs) e.indexing_runs = [] { return tindex::exists(); };
  if (!e.router_runs) e.router_runs = [] { return g_kzar && g_kzar->router() != nullptr; };
  if (!e.shares_any) e.shares_any = [] { return g_kzar && !g_kzar->shares.list.empty(); };
  if (!e.lookup)
    e.lookup = [](const ByteString& hash, std::uint16_t key) -> std::optional<SharedFileInfo> {
      if (!g_kzar) return std::nullopt;
      // The 16-bit key is compared before the 20-byte hash, which rejects most records cheaply.
      // The hash comparison still decides, because different hashes can share one key. An empty
      // slot or a record not marked shared never matches.
      for (const auto& r : g_kzar->shares.list)
        if (r && r->shared && r->key == key && r->hash == hash) return info_of(*r);
      return std::nullopt;
    };
  if (!e.hand_bittorrent)
    e.hand_bittorrent = [](std::unique_ptr<UploadConnection> c) {
      BitTorrentHandOver h;
      {
        std::lock_guard l(g_hand_over_lock);
        h = g_bt_hand_over;
      }
      return h && h(std::move(c->socket), c->buffer, c->address, c->port);
    };
  if (!e.take_push_request) e.take_push_request = default_take_push_request;
  if (!e.push_connect_options) e.push_connect_options = default_push_connect_options;
  if (!e.has_keepalive_host)
    e.has_keepalive_host = [](std::uint32_t ip) { return g_kzar && g_kzar->has_keepalive_host(ip); };
  if (!e.firewalled) e.firewalled = [] { return g_kzar && g_kzar->m_firewalled.load(); };
  if (!e.is_excluded_address)
    e.is_excluded_address = [](std::uint32_t ip) { return g_kzar && g_kzar->leaf() && g_kzar->nodes().is_excluded_address(ip); };
  if (!e.hand_push) e.hand_push = [](std::unique_ptr<UploadConnection> c) { add_incoming_push(std::move(c)); };
  if (!e.note_bootstrap_peer)
    e.note_bootstrap_peer = [](std::uint32_t ip, std::uint16_t port) {
      if (!g_kzar) return;
      g_kzar->m_dht_bootstrap_ip = ip;
      g_kzar->m_dht_bootstrap_port = port;
    };
  if (!e.publish)
    e.publish = [](const UploadFigures& f) {
      if (!g_kzar) return;
      // Three of the figures are stored in the hub: the queue length, the uploads in slots and the
      // total speed.
      g_kzar->m_upload_queue_length = f.queue_length;
      g_kzar->m_active_uploads = f.slot_uploads;
      g_kzar->m_upload_rate = f.total_speed;
    };
  // Unlike the callbacks, both paths are taken once, at construction. If g_sync is null at that
  // moment they stay empty for the life of this server.
  if (e.index_file.empty() && g_sync) e.index_file = g_sync->index_file();
  if (e.transactions_folder.empty() && g_sync) e.transactions_folder = g_sync->hash_file().parent_path();
}

}  // namespace


void set_bittorrent_hand_over(BitTorrentHandOver hand_over) {
  std::lock_guard l(g_hand_over_lock);
  g_bt_hand_over = std::move(hand_over);
}

bool seams::bittorrent_hand_over_filled() {
  std::lock_guard l(g_hand_over_lock);
  return static_cast<bool>(g_bt_hand_over);
}

void add_incoming_push(std::unique_ptr<UploadConnection> connection) {
  std::lock_guard l(g_push_lock);
  g_incoming_pushes.push_back(std::move(connection));
}

std::vector<std::unique_ptr<UploadConnection>> take_incoming_pushes() {
  std::lock_guard l(g_push_lock);
  // Moving the vector out leaves the list empty, so each push is handed to exactly one caller, and
  // the lock is held for no longer than the move.
  return std::move(g_incoming_pushes);
}

// The environment is completed first because later calls use its members without testing them. The
// marks all start at the current tick, otherwise the cycles would measure their first interval
// from zero and could come due at once.
tupload::tupload(UploadEnvironment env) : m_env(std::move(env)) {
  fill_defaults(m_env);
  tick();
  m_mark_500 = m_mark_1s = m_mark_15s = m_mark_1min = m_mark_limited = m_now;
}

// The thread must have ended before close_all runs, since the members are not locked. WaitFor
// belongs in this destructor: in a base destructor the thread could still be using members already
// destroyed. When Execute has already closed everything, the second close_all finds empty lists.
tupload::~tupload() {
  Terminate();
  WaitFor();
  close_all();
}

// Keeps the low 32 bits of the clock, so the value wraps after about 49.7 days. Unsigned
// differences stay right across the wrap: a mark of 0xFFFFFF00 and a now of 0x00000100 give 0x200,
// or 512 ms.
void tupload::tick() { m_now = static_cast<std::uint32_t>(core::ticks()); }

bool tupload::on_main(const std::function<void()>& fn) { return core::Thread::Synchronize(fn); }

void tupload::close_all() {
  // Sessions end first and with keep false, because their connections are not to wait for a
  // further request while the server closes.
  for (auto& s : m_sessions) end_session(*s, false);
  m_sessions.clear();
  m_new.clear();
  m_replies.clear();
  m_kept.clear();
  m_push_out.clear();
  m_push_made.clear();
  m_ping_targets.clear();
  m_udp_sessions.clear();
  m_queue.clear();
  for (auto& b : m_alt) b.clear();
  m_listener.close();
  m_udp.close();
}

// --- thread body ---------------------------------------------------------------

void tupload::Execute() {
  core::sleep_ms(1000);
  if (m_env.listen_tcp && !open_listener()) return;
  tick();
  // The marks are set again because the initial sleep and the search for a port may have taken
  // long since construction; without this the first pass could find several cycles due together.
  m_mark_500 = m_mark_1s = m_mark_15s = m_mark_1min = m_mark_limited = m_now;
  on_main([this] { refresh_settings(); });
  // A failing pass is dropped; the next one starts afresh. Out of memory the
  // server's work ends and its connections are closed.
  static core::FailureSite site("share upload: pass");
  while (!Terminated()) {
    bool moved = false;
    try {
      site.pass();
      // If pass throws, moved stays false and the loop rests before trying again, so a failure
      // that repeats does not turn into a busy loop.
      moved = pass();
    } catch (...) {
      if (site.note() == core::Failure::OutOfMemory) break;
    }
    // Rest only when no session could move data: a busy server keeps
    // sending, an idle one gives the processor back.
    if (!moved) wait_for_requests(15);
  }
  close_all();
}

// The idle rest of the loop: up to `ms`, but over as soon as a connection
// comes in or a new, kept or push-made connection has bytes to read, so a
// downloader's next request is not left waiting for the rest to end. A
// driven clock keeps its own sleep (tests move time themselves).
void tupload::wait_for_requests(int ms) {
  if (core::clock().is_manual()) {
    core::sleep_ms(static_cast<std::uint32_t>(ms));
    return;
  }
  std::vector<platform::PollItem> items;
  if (m_listener.is_open()) items.push_back({m_listener.fd()});
  if (m_udp.is_open()) items.push_back({m_udp.fd()});
  // Connections that wait to be read are watched here. Queued replies and pushes still connecting
  // are left out, since the 500-ms cycle moves them on.
  for (const auto* list : {&m_new, &m_kept, &m_push_made})
    for (const auto& c : *list)
      if (c && c->socket.is_open()) items.push_back({c->socket.fd()});
  if (items.empty() || !platform::wait_ready(items, ms)) core::sleep_ms(static_cast<std::uint32_t>(ms));
}

bool tupload::open_listener() {
  // Held in 32 bits so that the step past 65535 can be seen. Starting at 65534 the ports tried are
  // 65534, 65535, 80, 81 and so on, with 50 ms between attempts.
  std::uint32_t port = m_env.port();
  while (true) {
    auto l = platform::TcpSocket::listen({m_env.listen_address, static_cast<std::uint16_t>(port)});
    if (l) {
      m_listener = std::move(*l);
      // The port is read back from the socket because it can differ from the one asked for: with
      // port 0, the default when there is no hub, the system picks one.
      auto local = m_listener.local_endpoint();
      m_listening_port = local ? local->port : static_cast<std::uint16_t>(port);
      return true;
    }
    core::sleep_ms(50);
    if (Terminated()) return false;
    port = port >= 65535 ? 80 : port + 1;
  }
}

bool tupload::pass() {
  tick();
  accept_connections();
  // A first request on a new connection and a further one on a kept
  // connection are read as soon as they are there: the downloader asks for
  // its next range the moment one ends, and a look every half second or
  // second would leave the connection idle for most of that time. Each look
  // is a zero-wait readiness check per connection; the rules (idle limits,
  // bytes per read) are the same at any rhythm.
  dispatch_connections();
  poll_kept_connections();
  receive_udp();
  bool moved = false;
  // send_cycle stands on the left of the || so that it runs whatever moved already holds. Swapped
  // round, the second call further down would be skipped whenever the first had moved data.
  if (!m_sessions.empty()) moved = send_cycle() || moved;
  // The clock is read again because sending may have taken noticeable time, and the cycles below
  // should be judged by the time after it.
  tick();
  if (m_now - m_mark_500 > 500) cycle_500ms();
  // One of the two longer cycles runs per pass. When both are due the 15-second one goes first;
  // m_mark_1s is untouched, so the one-second cycle follows in the next pass.
  if (m_now - m_mark_15s > 15000) {
    cycle_15s();
  } else if (m_now - m_mark_1s > 1000) {
    cycle_1s();
  }
  if (!m_sessions.empty()) moved = send_cycle() || moved;
  return moved;
}

void tupload::cycle_500ms() {
  // The mark moves before the work, so if a step throws, the remaining steps wait for the next
  // 500-ms turn. cycle_1s does the opposite.
  m_mark_500 = m_now;
  on_main([this] { refresh_settings(); });
  start_next_push();
  advance_pushes();
  send_replies();
}

void tupload::cycle_1s() {
  measure_speeds();
  expire_queue();
  poll_push_connections();
  ping_udp_targets();
  expire_udp_sessions();
  if (m_now - m_mark_1min >= 60000) cycle_1min();
  // The mark moves last: a step that throws leaves it unchanged, and the next pass runs the whole
  // cycle again. The one-minute check above is made only from here, so it falls due to the nearest
  // second or so.
  m_mark_1s = m_now;
}

void tupload::cycle_15s() {
  m_mark_15s = m_now;
  apply_time_limits();
  m_env.send_keepalives(m_now, &m_udp);
}

void tupload::cycle_1min() {
  m_mark_1min = m_now;
  open_udp_when_firewalled();
  // A session gives way only when at least 10 are queued and the slots are full. Kept connections
  // count as used: with a limit of 4, three active uploads and one kept connection are enough.
  if (m_queue.size() > 9 && count_active_uploads() + m_kept.size() >= m_env.limit_upload()) drop_slowest_session();
}

// Runs through on_main, because some of the callbacks belong to the main thread. The server thread
// waits for it meanwhile, which is why this may change m_sessions without a lock.
void tupload::refresh_settings() {
  m_band_limit = m_env.upload_band_allow();
  m_external_text = m_env.external_address_text();
  m_per_user = m_env.max_upload_per_ip();
  m_uid = m_env.uid();
  if (m_env.more_resource_use_on_idle()) {
    // Zero means no limit, so this overrides the configured band limit for as long as the idle
    // option is on.
    m_band_limit = 0;
    if (!m_limit_raised) {
      // Done once per server, guarded by m_limit_raised; otherwise each 500-ms refresh would add
      // another 4. The sum is computed as int and capped before the cast: 6 becomes 10, and 253
      // becomes 255 instead of wrapping to 1.
      m_env.set_limit_upload(static_cast<std::uint8_t>(std::min(m_env.limit_upload() + 4, 255)));
      m_limit_raised = true;
    }
  }
  m_env.publish(figures());
  if (!m_env.shares_any()) {
    // With nothing shared, running uploads end but their connections are kept, so a further
    // request on one of them can still be answered.
    for (auto& s : m_sessions) end_session(*s, true);
    m_sessions.clear();
  }
}

// --- intake --------------------------------------------------------------------

void tupload::accept_connections() {
  // Takes in whatever is waiting in one go. A refused connection is closed by its socket going out
  // of scope at the continue, and the loop goes on to the next; an accept that fails or yields
  // nothing ends the intake for this pass.
  while (m_listener.is_open() && m_listener.readable()) {
    platform::Endpoint peer;
    auto r = m_listener.accept(&peer);
    if (!r || !*r) return;
    platform::TcpSocket socket = std::move(**r);
    const ByteString address = peer.address.text();
    if (m_new.size() >= kRouterNewLimit && m_env.router_runs()) continue;
    if (m_env.is_blocked_address(peer.address.to_memory())) continue;
    std::size_t same = 0;
    for (const auto& c : m_new) same += c->address == address ? 1 : 0;
    // The connections already in m_new are counted without the new one, so with 10 from an address
    // one more is admitted and the next is closed. Those already dispatched elsewhere do not
    // count.
    if (same > kMaxNewPerAddress) continue;
    auto c = std::make_unique<UploadConnection>();
    c->socket = std::move(socket);
    c->address = address;
    c->last_activity = m_now;
    m_new.push_back(std::move(c));
  }
}

void tupload::dispatch_connections() {
  std::vector<std::unique_ptr<UploadConnection>> keep;
  // The list is taken out of m_new first, because handle_opening appends to m_new while this loop
  // runs; iterating over m_new itself would let that append invalidate the loop's references.
  auto list = std::move(m_new);
  m_new.clear();
  std::size_t i = 0;
  // The cycle ends early; the connections not reached stay.
  static core::FailureSite site("share upload: new connections");
  try {
    for (; i < list.size(); ++i) {
      auto& c = list[i];
      // Silence is what closes a new connection: bytes that came in time
      // are read even when this cycle comes late (the thread was held up).
      // Closed unread, the connection would be reset under its sender, who
      // takes that as a failing source.
      if (!c->socket.readable()) {
        if (m_now - c->last_activity <= kNewIdleMs) keep.push_back(std::move(c));
        continue;  // else closed: silent too long
      }
      const int got = receive_into(*c, m_now);
      if (got < 0) continue;
      if (got == 0) {
        keep.push_back(std::move(c));
        continue;
      }
      site.pass();
      std::unique_ptr<UploadConnection> taken = std::move(c);
      handle_opening(std::move(taken));
      // handle_opening hands back what must wait for more bytes.
    }
  } catch (...) {
    site.drop();
    // The connection that failed is dropped with the exception. Those after it have not been
    // looked at and go back unchanged; those before it are already in keep, in m_new or with
    // another owner.
    for (std::size_t j = i + 1; j < list.size(); ++j)
      if (list[j]) keep.push_back(std::move(list[j]));
  }
  for (auto& c : keep) m_new.push_back(std::move(c));
}

// Takes ownership, so a return without passing the connection on closes it. The buffer is
// classified afresh from its start each time, which lets an opening arrive in pieces over several
// passes.
void tupload::handle_opening(std::unique_ptr<UploadConnection> c) {
  switch (classify_opening(c->buffer)) {
    case Opening::wait:
      m_new.push_back(std::move(c));
      return;
    case Opening::bittorrent:
      if (c->address == m_external_text) return;  // our own handshake: closed
      on_main([&] {
        if (!m_env.hand_bittorrent(std::move(c))) c.reset();
      });
      return;
    case Opening::bittorrent_short:
    case Opening::probe:
    case Opening::text_refused:
      return;  // closed without a byte sent
    case Opening::text_push:
      on_main([&] { m_env.hand_push(std::move(c)); });
      return;
    case Opening::frame:
      break;
  }
  const Frame f = read_frame(c->buffer);
  if (f.status == FrameStatus::need_more) {
    m_new.push_back(std::move(c));
    return;
  }
  if (f.status == FrameStatus::close) return;
  if (is_file_request(f.kind)) {
    // The frame is replaced by its body because handle_request expects the request fields alone in
    // the buffer.
    c->buffer = f.body;
    handle_request(std::move(c), false);
    return;
  }
  if (f.kind == FrameKind::push_greeting) {
    auto text = push_handoff_text(f.body);
    if (!text) return;
    // The binary greeting is turned into its text form, so the receiver of hand_push gets text in
    // the buffer here just as it does for a text_push opening.
    c->buffer = *text;
    on_main([&] { m_env.hand_push(std::move(c)); });
  }
  // Any other kind: closed.
}

// --- evaluation ----------------------------------------------------------------

void tupload::handle_request(std::unique_ptr<UploadConnection> c, bool kept) {
  Request r;
  // The address of the connection is the starting value; an address block in the request replaces
  // it during evaluate. Slot and queue decisions thus still have an address when the block is
  // absent.
  r.address = overlay::ipv4_value(c->address);
  try {
    evaluate(*c, r, kept);
  } catch (...) {
    static core::FailureSite site("share upload: request");
    site.drop();
    if (c) send_status(std::move(c), r, "500 Internal Server Error");
    return;
  }
  if (!c) return;
  // The evaluation's outcome was decided above; the connection moved with it.
  if (r.file && !r.fields.unsupported_mode) {
    const TransferRequest& q = r.fields;
    const ByteString ext = [&] {
      const std::size_t dot = r.file->path.find_last_of('.');
      // A dot counts only after the last slash: "/a.b/song" has no extension, while "/a/Song.MP3"
      // gives ".mp3" after lowering and is answered with 404.
      const std::size_t slash = r.file->path.find_last_of('/');
      ByteString e = dot == ByteString::npos || (slash != ByteString::npos && slash > dot) ? ByteString()
                                                                                          : r.file->path.substr(dot);
      for (char& ch : e)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      return e;
    }();
    if (ext == ".mp3" || ext == ".avi") return send_status(std::move(c), r, "404 Not Found");
    static core::FailureSite site("share upload: reply");
    try {
      site.pass();
      if (q.wants_details) return send_details(std::move(c), r);
      // A file of 1024 bytes or less skips the piece-hash reply and falls through to the normal
      // slot decision, so such a request is answered with the file or with busy.
      if (q.wants_piece_hashes && r.file->size > 1024) {
        // c is passed by reference here and to start_file_reply, so that after a failure the
        // caller can tell whether it still owns the connection. A non-null c can still carry a
        // 500; a null one has moved on and must not be used.
        if (!start_piece_hash_reply(c, r) && c) send_status(std::move(c), r, "500 Internal Server Error");
        return;
      }
      // One packed source takes 12 bytes, so a shorter field holds no complete record.
      if (q.alt_sources.size() >= 12) add_alt_sources(q.hash, q.alt_sources);
      if (decide_slot(r, kept)) {
        start_file_reply(c, r);
      } else {
        send_busy(std::move(c), r);
      }
    } catch (...) {
      site.drop();
      if (c) send_status(std::move(c), r, "500 Internal Server Error");
    }
    return;
  }
  if (r.fields.unsupported_mode) return send_status(std::move(c), r, "501 Not Implemented");
  send_status(std::move(c), r, r.rehashing ? "510 Rehashing Library" : "404 Not Found");
}

void tupload::evaluate(UploadConnection& c, Request& r, bool /*kept*/) {
  r.fields = parse_request(c.buffer);
  if (r.fields.unsupported_mode) return;
  const TransferRequest& q = r.fields;
  // The fields are handled in the order they were sent, and that matters: a version field notes
  // the sender as a bootstrap peer only if an address block came before it, since r.port is 0
  // until then.
  for (const RequestField type : q.order) {
    if (type == RequestField::address_block) {
      r.address = q.address;
      r.port = q.port;
      r.local_address = q.local_address;
      if (!q.push_hosts.empty()) m_env.add_nodes_from_packed(q.push_hosts);
    } else if (type == RequestField::version && q.build >= kRecentBuild && r.address != 0 && r.port != 0) {
      const std::uint32_t ip = r.address;
      const std::uint16_t port = r.port;
      on_main([&] { m_env.note_bootstrap_peer(ip, port); });
    }
  }
  r.hash_key = tutil::hash_sum16(q.hash);
  bool failed = false;
  bool out_of_memory = false;
  // The lambda writes to locals by reference, which works because on_main returns after it has
  // run. A false result means it did not run; r.file would then be empty for the wrong reason, so
  // it becomes an error and a 500, not a 404.
  const bool ran = on_main([&] {
    if (m_env.indexing_runs()) {
      r.rehashing = true;
      return;
    }
    if (q.hash.size() != 20 || !m_env.shares_any()) return;
    try {
      r.file = m_env.lookup(q.hash, r.hash_key);
    } catch (...) {
      // The exception is caught inside the lambda so that it does not escape into the main thread,
      // and is carried back in the two flags.
      static core::FailureSite site("share upload: file lookup");
      failed = true;
      out_of_memory = site.note() == core::Failure::OutOfMemory;
    }
  });
  // The lookup ran on the main thread; its allocation failure ends this one.
  if (out_of_memory) throw std::bad_alloc();
  if (!ran || failed) throw std::runtime_error("lookup failed");
  if (r.file) r.path_key = tutil::quick_text_key(r.file->path, true);
}

// --- replies -------------------------------------------------------------------

void tupload::queue_reply(std::unique_ptr<UploadConnection> c, ByteString bytes) {
  c->buffer = std::move(bytes);
  c->last_activity = m_now;
  m_replies.push_back(std::move(c));
}

void tupload::send_status(std::unique_ptr<UploadConnection> c, const Request& r, std::string_view status) {
  // Receives the running key that a following data stream would continue from. A status reply has
  // no such stream, so the value is dropped.
  std::uint16_t key = 0;
  queue_reply(std::move(c), obscure_reply(status_reply_text(status), r.fields.reply_key, key));
}

ByteString tupload::common_lines() const {
  ByteString t = "X-My-Nick: " + m_uid + "\r\n";
  t += "X-ACDet: " + base64(m_env.my_address_block()) + "\r\n";
  return t;
}

ByteString tupload::details_lines(const SharedFileInfo& f) {
  // The text fields are encoded because a line break inside a title would otherwise end its header
  // line early. The size is plain digits and needs no encoding.
  ByteString t = "X-Title: " + core::turl::encode(f.title) + "\r\n";
  t += "X-Artist: " + core::turl::encode(f.artist) + "\r\n";
  t += "X-Album: " + core::turl::encode(f.album) + "\r\n";
  t += "X-Type: " + core::turl::encode(f.category) + "\r\n";
  t += "X-Language: " + core::turl::encode(f.language) + "\r\n";
  t += "X-Date: " + core::turl::encode(f.year) + "\r\n";
  t += "X-Comments: " + core::turl::encode(f.comments) + "\r\n";
  t += "X-Size: " + std::to_string(f.size) + "\r\n";
  return t;
}

void tupload::send_details(std::unique_ptr<UploadConnection> c, const Request& r) {
  const ByteString t = reply_head("200 OK") + common_lines() + details_lines(*r.file) + "\r\n";
  // The details reply travels plain: the receiver knows it by "HTTP/".
  queue_reply(std::move(c), t);
}

void tupload::send_replies() {
  std::vector<std::unique_ptr<UploadConnection>> keep;
  for (auto& c : m_replies) {
    // last_activity is not renewed by sending, so the 25 s run from the moment the reply was
    // queued. A fully sent connection stays until then, leaving the receiver time to read the
    // reply before the close.
    if (m_now - c->last_activity >= kReplyLingerMs) continue;  // closed
    if (!c->buffer.empty() && c->socket.writable()) {
      auto sent = c->socket.send(c->buffer);
      if (!sent) continue;
      // The socket may take part of the reply; the rest stays at the front of the buffer for the
      // next cycle.
      c->buffer.erase(0, *sent);
    } else if (!c->buffer.empty() && !c->socket.is_open()) {
      continue;
    }
    keep.push_back(std::move(c));
  }
  m_replies = std::move(keep);
}

// --- alternate sources -----------------------------------------------------------

void tupload::add_alt_sources(const ByteString& hash, std::string_view field) {
  if (hash.size() != 20) return;
  // The first hash byte picks one of 256 buckets. The cast is needed because char may be signed:
  // 0xE0 would become a negative index instead of 224.
  auto& bucket = m_alt[static_cast<unsigned char>(hash[0])];
  // Stops before an incomplete record: a field of 30 bytes gives records at 0 and 12, and the last
  // 6 bytes are ignored. In each record the push address is at 0, its port at 4, the source
  // address at 6 and its port at 10, little-endian.
  for (std::size_t at = 0; at + 12 <= field.size(); at += 12) {
    const std::string_view rec = field.substr(at, 12);
    AltSource s;
    s.push_address = core::le32_at(rec, 0);
    s.push_port = core::le16_at(rec, 4);
    s.address = core::le32_at(rec, 6);
    s.port = core::le16_at(rec, 10);
    if (m_env.is_blocked_address(s.address) || m_env.is_blocked_address(s.push_address)) continue;
    const ByteString dotted = overlay::ipv4_text(s.address);
    if (dotted == m_external_text) continue;
    if (m_env.is_private_address_text(dotted) || m_env.is_private_address_text(overlay::ipv4_text(s.push_address)))
      continue;
    if (s.port == 0 || s.push_port == 0) continue;
    // Searched only after the filters, so a field whose records are all rejected leaves no empty
    // entry behind.
    auto file = std::find_if(bucket.begin(), bucket.end(), [&](const AltFile& f) { return f.hash == hash; });
    if (file == bucket.end()) {
      bucket.push_back({hash, {}});
      // push_back may move the vector's storage, so the iterator is taken anew.
      file = bucket.end() - 1;
    }
    const bool known = std::any_of(file->sources.begin(), file->sources.end(), [&](const AltSource& o) {
      // Address and port identify a source. A repeat is ignored even if its push address differs,
      // so the first record stays and keeps its place.
      return o.address == s.address && o.port == s.port;
    });
    if (known) continue;
    // At 70 sources the oldest, at the back, makes room for the newest at the front.
    if (file->sources.size() >= kMaxAltSources) file->sources.pop_back();
    file->sources.push_front(s);
  }
}

std::vector<AltSource> tupload::find_alt_sources(const ByteString& hash) const {
  if (hash.size() != 20) return {};
  for (const AltFile& f : m_alt[static_cast<unsigned char>(hash[0])])
    if (f.hash == hash) return {f.sources.begin(), f.sources.end()};
  return {};
}

ByteString tupload::alt_source_headers(const ByteString& hash, std::uint32_t requester) const {
  std::vector<AltSource> list;
  for (const AltSource& s : find_alt_sources(hash))
    if (s.address != requester) list.push_back(s);
  // Shuffled only when there are more than 6, so that different requesters are sent to different
  // sources. With 6 or fewer all of them are listed, newest first.
  if (list.size() > 6) overlay::shuffle_from(list, 0);
  ByteString t;
  for (std::size_t i = 0; i < list.size() && i < 6; ++i) {
    t += "X-Alt: " + overlay::ipv4_text(list[i].push_address) + ":" + std::to_string(list[i].push_port) + "|" +
         overlay::ipv4_text(list[i].address) + ":" + std::to_string(list[i].port) + "\r\n";
  }
  return t;
}

}  // namespace nelvo::share
