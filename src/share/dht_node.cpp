/*
 * Runs one node of a distributed hash table over datagrams: it answers other nodes, keeps a
 * routing table, and drives its own lookups to find or publish sources and keywords. receive()
 * opens a datagram and dispatch() picks a handler by opcode; handlers work on the routing zones,
 * the store or a running tenquiry. step() is the timer side: it pushes lookups on, ends firewall
 * tests, expires state and starts publications. set_clock() must come before setup(), which
 * derives its deadlines from that clock, and until setup() has finished the other entry points do
 * little or nothing. The publish queues and the wanted hashes have locks; the remaining state has
 * none here, so calls that touch it must not overlap.
 */
#include "share/dht_node.h"

#include <algorithm>
#include <fstream>

#include "core/bytes.h"
#include "core/failure.h"
#include "core/util.h"
#include "overlay/keywords.h"
#include "overlay/napcmd.h"
#include "platform/atomic_file.h"
#include "share/dht_torrents.h"

namespace nelvo::share {

namespace {

// Limit on the XOR of two first id words. A value up to 0x01000000 means their top seven bits
// agree, which holds for about one random id in 256.
constexpr std::uint32_t kTolerance = 16777216;  // 2^24
constexpr std::uint32_t kHelloDistance = 10000;
constexpr std::size_t kNodeFileMax = 200;
// Hellos to one bootstrap contact that does not answer (16 s apart).
constexpr int kBootstrapTries = 5;

// A single small word is enough to refuse: an XOR of {5, 900000, 900000, 900000} fails on its
// first word. The node's own id gives all zeros and is refused too.
bool far_enough(const dht_id& own, const dht_id& id) {
  const dht_id d = own.xor_with(id);
  for (auto w : d.w)
    if (w < kHelloDistance) return false;
  return true;
}

// Two bytes start each plain datagram: the frame byte, then the opcode that dispatch() reads at
// d[1]. This is why handlers find their fields from offset 2 on.
ByteString head(std::uint8_t opcode) {
  ByteString d;
  d.push_back(static_cast<char>(kFramePlain));
  d.push_back(static_cast<char>(opcode));
  return d;
}

// The length comes before the type. A 300-byte comment goes out as 255, the type byte and the
// first 255 bytes, so a reader still finds the next field in the right place.
void tail_field(ByteString& out, DhtTailField type, const ByteString& value) {
  const std::size_t n = std::min<std::size_t>(value.size(), 255);  // a one-byte length: cut at 255
  out.push_back(static_cast<char>(n));
  out.push_back(static_cast<char>(tail_field_byte(type)));
  out.append(value, 0, n);
}

// Both separators count, so paths of either style work. A path without one comes back whole, and a
// path that ends in one gives an empty name.
ByteString last_component(const ByteString& path) {
  const auto cut = path.find_last_of("/\\");
  return cut == ByteString::npos ? path : path.substr(cut + 1);
}

}  // namespace

// --- queues ---

void DhtPublishQueues::add_hash(const ByteString& hash) {
  std::lock_guard lock(m_lock);
  m_hashes.push_back(hash);
}

// The keywords are moved out, and the caller's vector comes back empty.
void DhtPublishQueues::add_keywords(std::vector<overlay::record_keyword>& keywords) {
  std::lock_guard lock(m_lock);
  for (auto& k : keywords) m_keywords.push_back(std::move(k));
  keywords.clear();
}

// Newest first: items are added and taken at the same end, so a hash queued just now goes before
// an older backlog. Taking it removes it; a caller that cannot use it has to queue it again.
std::optional<ByteString> DhtPublishQueues::take_newest_hash() {
  std::lock_guard lock(m_lock);
  if (m_hashes.empty()) return std::nullopt;
  ByteString h = std::move(m_hashes.back());
  m_hashes.pop_back();
  return h;
}

std::optional<overlay::record_keyword> DhtPublishQueues::take_newest_keyword() {
  std::lock_guard lock(m_lock);
  if (m_keywords.empty()) return std::nullopt;
  auto k = std::move(m_keywords.back());
  m_keywords.pop_back();
  return k;
}

void DhtPublishQueues::clear_hashes() {
  std::lock_guard lock(m_lock);
  m_hashes.clear();
}

void DhtPublishQueues::clear_keywords() {
  std::lock_guard lock(m_lock);
  m_keywords.clear();
}

std::size_t DhtPublishQueues::hash_count() {
  std::lock_guard lock(m_lock);
  return m_hashes.size();
}

std::size_t DhtPublishQueues::keyword_count() {
  std::lock_guard lock(m_lock);
  return m_keywords.size();
}

// Returns a copy, so the caller can walk it without holding the lock while other calls change the
// queue.
std::vector<overlay::record_keyword> DhtPublishQueues::keywords_copy() {
  std::lock_guard lock(m_lock);
  return m_keywords;
}

// --- ids and entries ---

dht_id keyword_id(const ByteString& keyword) { return dht_id::from_bytes(core::tutil::sha1_bytes(keyword)); }

// A file hash is used as the id directly, while keyword_id() has to run a word through SHA-1
// first.
dht_id hash_id(const ByteString& hash) { return dht_id::from_bytes(hash); }

// Entry layout: 20 bytes of hash, the keyword fields, one category byte, the size in 8 bytes, two
// media values of 4 bytes, then tail fields to the end. announce_router() builds the same layout
// by hand, so a change here has to be made there too.
ByteString build_publish_entry(const overlay::record_shared_file& r) {
  ByteString e = r.hash.substr(0, 20);
  // Pads a short hash with zeros, because the keyword fields must begin at offset 20.
  e.resize(20, '\0');
  overlay::TNapCmdList work;
  e += overlay::share_keyword_fields(work, r);
  e.push_back(static_cast<char>(core::tutil::media_type_to_category(overlay::media_byte(r.media_type))));
  core::put_le64(e, r.size);
  core::put_le32(e, r.media_values[0]);
  core::put_le32(e, r.media_values[2]);
  tail_field(e, DhtTailField::title, r.title);
  // Only the file name is published; the directories above it stay local.
  tail_field(e, DhtTailField::file_name, last_component(r.path));
  const std::pair<DhtTailField, const ByteString*> texts[] = {
      {DhtTailField::artist, &r.artist},     {DhtTailField::album, &r.album}, {DhtTailField::category, &r.category},
      {DhtTailField::language, &r.language}, {DhtTailField::year, &r.year},   {DhtTailField::comments, &r.comments},
      {DhtTailField::url, &r.url}};
  // Texts of one character are left out along with empty ones.
  for (const auto& [type, text] : texts)
    if (text->size() > 1) tail_field(e, type, *text);
  if (r.media_type == overlay::MediaType::audio && r.extra_text.size() > 1)
    tail_field(e, DhtTailField::extra_text, r.extra_text);
  // The fixed part has room for values 0 and 2 alone, so value 1 travels as a tail field, and zero
  // is expressed by its absence. A value of 192 becomes length 4, the type byte, then C0 00 00 00.
  if (r.media_values[1] > 0) {
    ByteString v;
    core::put_le32(v, r.media_values[1]);
    tail_field(e, DhtTailField::media_value, v);
  }
  return e;
}

// Packs search words one after another: a byte of 20, the length, a 16-bit hash of the word, then
// the word itself. "linux" takes 1 + 1 + 2 + 5 = 9 bytes. Words outside 2 to 120 bytes are
// skipped, so the result can be empty.
ByteString plain_query_fields(const std::vector<ByteString>& words) {
  ByteString out;
  for (const auto& w : words) {
    if (w.size() < 2 || w.size() > 120) continue;
    out.push_back(20);
    out.push_back(static_cast<char>(w.size()));
    core::put_le16(out, core::tutil::keyword_hash_exact(w));
    out += w;
  }
  return out;
}

// --- lookups ---

tenquiry::~tenquiry() {
  // Gives back the contacts that go() borrowed from the routing table. The loop writes to those
  // contacts, so a lookup must be destroyed while the zones that own them still exist. The test
  // keeps a count from dropping below zero.
  for (auto* c : in_use)
    if (c->in_use > 0) --c->in_use;
}

// In seconds. prepare_to_stop() counts back from this value, so it has to agree with the age at
// which lookup_upkeep() removes the lookup.
std::uint32_t tenquiry::lifetime() const {
  return (type == source_publication || type == keyword_publication) ? 140 : 45;
}

// The number of answers at which lookup_upkeep() starts to wind a lookup down. A new payload type
// needs its own case: with the default of 0 it would be stopped at the first upkeep.
std::uint32_t tenquiry::budget() const {
  switch (type) {
    case keyword_search: return 300;
    case source_publication:
    case keyword_publication: return 10;
    case source_search: return 20;
    default: return 0;
  }
}

// --- node ---

DhtNode::DhtNode(DhtEnvironment env) : m_env(std::move(env)) {
  if (!m_env.queues) m_env.queues = &m_own_queues;
  std::uint32_t seed = m_env.seed;
  // A seed of 0 means a random one. Any other value makes the generator repeatable, and with it an
  // id that setup() has to draw.
  if (seed == 0) seed = std::random_device{}();
  m_ctx.rng.seed(seed);
  // Both callbacks capture this, so the node must stay at one address for as long as the context
  // may call them.
  m_ctx.start_node_lookup = [this](const dht_id& t) { start_node_lookup(t); };
  m_ctx.send_hello_req = [this](std::uint32_t ip, std::uint16_t port) { send_hello(dht_hello_req, ip, port); };
}

DhtNode::~DhtNode() {
  if (m_set_up) teardown();
}

// Two clocks run side by side: now counts seconds and tick counts milliseconds. Ages must be taken
// from the clock that stamped them; parked answers and firewall tests use tick.
void DhtNode::set_clock(std::uint32_t now, std::uint64_t tick) {
  m_ctx.now = now;
  m_ctx.tick = tick;
}

// The order matters: the own id must be known before the root zone is built, and the zone must
// exist before saved nodes are loaded into it.
void DhtNode::setup() {
  const std::uint32_t now = m_ctx.now;
  m_store = std::make_unique<DhtStore>();
  m_lookups.clear();
  m_start = m_ctx.refresh_slot = m_next_second = now;
  m_next_store_expiry = now + 3600;
  m_next_requester_expiry = now + 600;
  // The first lookup of the own id waits three minutes, which leaves time for some contacts to
  // arrive; per_second() then repeats it hourly.
  m_next_own_lookup = now + 180;
  m_next_save = now + 600;
  m_late_from = now + 240;
  m_last_bootstrap = m_last_probe = 0;
  m_bootstrap.reset();
  m_bootstrap_tries = 0;
  m_ctx.last_received = 0;
  m_answers = 0;
  m_fw_answers = m_fw_reached = 0;

  // The own id: drawn once per installation and kept beside the node file.
  bool have_id = false;
  if (!m_env.id_file.empty()) {
    std::ifstream in(m_env.id_file, std::ios::binary);
    // One byte more than an id, so that a longer file is noticed: a count of exactly 16 means the
    // file held 16 bytes and nothing else.
    char b[17];
    in.read(b, 17);
    if (in.gcount() == 16) {
      m_ctx.own_id = dht_id::from_bytes(std::string_view(b, 16));
      // An all-zero id counts as none, and a new one is drawn below.
      have_id = !m_ctx.own_id.is_zero();
    }
  }
  if (!have_id) {
    std::random_device rd;
    do {
      for (auto& w : m_ctx.own_id.w) w = m_env.seed ? m_ctx.rng() : rd();
    } while (m_ctx.own_id.is_zero());
    if (!m_env.id_file.empty()) {
      std::error_code ec;
      // Failure to store the id is tolerated: the node runs with the id it has drawn, and the next
      // start draws another.
      std::filesystem::create_directories(m_env.id_file.parent_path(), ec);
      (void)platform::replace_file(m_env.id_file, m_ctx.own_id.to_bytes(), 0600);
    }
  }
  m_root = std::make_unique<TRoutingZone>(m_ctx, nullptr, 0, false, dht_id{});
  if (!m_env.node_file.empty()) {
    std::error_code ec;
    // On an error file_size() returns the largest possible value, which passes the first test, so
    // ec has to be checked as well.
    if (std::filesystem::file_size(m_env.node_file, ec) > 0 && !ec) load_nodes();
  }
  m_root->start_timer();
  if (!m_env.torrent_file.empty()) {
    // The records stay in m_kept after their keywords are queued, because publish_next_keyword()
    // looks there for files that find_shared_file does not return.
    m_kept = load_torrent_hashes(m_env.torrent_file, m_env.unix_now ? m_env.unix_now() : 0);
    std::vector<overlay::record_keyword> keywords;
    if (m_env.file_keywords)
      for (const auto& r : m_kept) m_env.file_keywords(*r, keywords);
    m_env.queues->add_keywords(keywords);
  }
  // Set last: until then receive(), step() and the functions that start lookups return at once.
  m_set_up = true;
}

// Drops what setup() and later traffic built up, in an order set by who points at whom. A second
// call does nothing.
void DhtNode::teardown() {
  if (!m_set_up) return;
  // Cleared first, so that a call arriving back here during the steps below finds the node already
  // closed.
  m_set_up = false;
  {
    std::lock_guard lock(m_wanted_lock);
    m_wanted.clear();
  }
  m_fw_tests.clear();
  // Lookups go before the zones, because ~tenquiry() writes to contacts that the zones own.
  m_lookups.clear();
  // Has to run while m_root still exists, since the saved sample is drawn from it.
  save_nodes();
  m_root.reset();
  m_ctx.zone_timers.clear();
  m_store.reset();
  m_kept.clear();
  m_parked.clear();
  m_test_asked.clear();
}

// The address is the one a firewall tester last reported, so it may still be unset early on.
// Receivers written like add_sender() and on_bootstrap_res() put the datagram's source in its
// place.
ByteString DhtNode::own_record() const {
  ContactRecord r;
  r.id = m_ctx.own_id;
  r.ipv4 = m_external_ipv4;
  r.udp_port = r.tcp_port = m_env.port ? m_env.port() : 0;
  r.type = ContactType::veteran;
  return encode_contact(r);
}

// Takes datagrams that are already sealed, which lets a parked answer go out later without being
// built again. Plain ones go through send_plain().
void DhtNode::send_raw(std::uint32_t ipv4, std::uint16_t port, const ByteString& sealed) {
  if (sealed.empty() || !m_env.send) return;
  m_env.send(ipv4, port, sealed);
}

void DhtNode::send_plain(std::uint32_t ipv4, std::uint16_t port, const ByteString& plain, bool deflate) {
  if (plain.size() < 2) return;
  send_raw(ipv4, port, seal_datagram(plain, deflate));
}

// Opens a 60-second window in which something arriving from this address and port counts as an
// answer. Asking again restarts the window.
void DhtNode::note_asked(std::uint32_t ipv4, std::uint16_t port) { m_asked[{ipv4, port}] = m_ctx.now; }

void DhtNode::note_answered(std::uint32_t ipv4, std::uint16_t port) {
  // Only an answer to something we sent proves the address: a forged source
  // cannot see what we asked.
  auto it = m_asked.find({ipv4, port});
  if (it == m_asked.end() || m_ctx.now - it->second > 60) return;
  m_proven[{ipv4, port}] = m_ctx.now;
  // The address has just proven itself, so the full answer that answer() held back goes out now.
  // It is moved out of the map before its entry is erased.
  auto parked = m_parked.find({ipv4, port});
  if (parked != m_parked.end()) {
    auto datagrams = std::move(parked->second.datagrams);
    m_parked.erase(parked);
    for (const auto& d : datagrams) send_raw(ipv4, port, d);
  }
}

bool DhtNode::proven(std::uint32_t ipv4, std::uint16_t port) const {
  auto it = m_proven.find({ipv4, port});
  return it != m_proven.end() && m_ctx.now - it->second <= kProofAge;
}

// Sends an answer in full if it is small or the address is proven. Otherwise the address gets at
// most kUnprovenAnswer bytes of a shorter version, the full answer is parked and a hello request
// goes out. The hello response reaches note_answered(), which sends the parked datagrams. This way
// a short request under a borrowed source address does not draw a long reply onto that address.
void DhtNode::answer(std::uint32_t ipv4, std::uint16_t port, std::vector<ByteString> full,
                     const std::function<std::vector<ByteString>()>& limited) {
  std::size_t total = 0;
  for (const auto& d : full) total += d.size();
  if (total <= kUnprovenAnswer || proven(ipv4, port)) {
    for (const auto& d : full) send_raw(ipv4, port, d);
    return;
  }
  std::size_t sent = 0;
  if (limited)
    for (const auto& d : limited()) {
      // Datagrams are not split: the first one that does not fit ends the short answer, even if a
      // later one would fit.
      if (sent + d.size() > kUnprovenAnswer) break;
      send_raw(ipv4, port, d);
      sent += d.size();
    }
  // One answer is parked for an address and port, so a later one replaces it. per_second() drops
  // it after kParkedAnswerMs if no proof arrives.
  m_parked[{ipv4, port}] = {m_ctx.tick, std::move(full)};
  send_hello(dht_hello_req, ipv4, port);
}

void DhtNode::send_hello(std::uint8_t opcode, std::uint32_t ipv4, std::uint16_t port) {
  ByteString d = head(opcode);
  d += own_record();
  // A hello response expects nothing back, so it must not open the window in which an answer
  // proves the address. Bootstrap requests also come through here and do open it.
  if (opcode != dht_hello_res) note_asked(ipv4, port);
  send_plain(ipv4, port, d, false);
}

void DhtNode::receive(std::string_view datagram, std::uint32_t ipv4, std::uint16_t port) {
  if (!m_set_up || datagram.size() < 2) return;
  const char first = datagram[0];
  if (first == 'd' || first == 'A' || first == '!') return;
  if ((m_env.is_blocked && m_env.is_blocked(ipv4)) || (m_env.is_private && m_env.is_private(ipv4))) return;
  auto plain = open_datagram(datagram);
  if (!plain) return;
  // Set as soon as the datagram opens, before its content is accepted, so even one that is refused
  // below counts as network activity for the quiet test in per_second().
  m_ctx.last_received = m_ctx.now;
  // The handlers read at fixed offsets, such as d[18] for the record count, with few length checks
  // of their own. They depend on this test, and a new opcode needs its minimum length covered by
  // it.
  if (!datagram_accepted(*plain)) return;
  try {
    dispatch(*plain, ipv4, port);
  } catch (...) {
    // One datagram's failure ends only its handling; out of memory the
    // thread's work ends.
    static core::FailureSite site("share dht: datagram");
    site.drop();
  }
}

void DhtNode::dispatch(const ByteString& d, std::uint32_t ipv4, std::uint16_t port) {
  switch (static_cast<std::uint8_t>(d[1])) {
    case dht_bootstrap_req: on_bootstrap_req(d, ipv4, port); break;
    case dht_bootstrap_res: on_bootstrap_res(d, ipv4, port); break;
    case dht_hello_req:
      // The response goes out whether or not the table takes the sender.
      add_sender(d, ipv4, port);
      send_hello(dht_hello_res, ipv4, port);
      break;
    case dht_hello_res: on_hello_res(d, ipv4, port); break;
    case dht_node_req:
    case dht_node_req_typed: on_node_req(d, ipv4, port); break;
    case dht_node_res: on_node_res(d, ipv4, port); break;
    case dht_keyword_search_req: on_keyword_search_req(d, ipv4, port); break;
    case dht_keyword_search_res: on_keyword_search_res(d, ipv4, port); break;
    case dht_publish_keyword_req: on_publish_keyword_req(d, ipv4, port); break;
    case dht_publish_keyword_res: {
      m_root->set_alive(ipv4, port, false);
      // The target fills bytes 2 to 17. It is the only link back to the lookup, which gets the
      // answer counted toward its budget.
      const dht_id target = dht_id::from_bytes(std::string_view(d).substr(2, 16));
      count_answer(tenquiry::keyword_publication, [&](const tenquiry& q) { return q.target == target; });
      ++m_answers;
      break;
    }
    case dht_find_sources_req: on_find_sources_req(d, ipv4, port); break;
    case dht_find_sources_res:
    case dht_requesters_res: on_find_sources_res(d, ipv4, port); break;
    case dht_publish_source_req: on_publish_source_req(d, ipv4, port); break;
    case dht_publish_source_res: {
      m_root->set_alive(ipv4, port, false);
      const dht_id target = dht_id::from_bytes(std::string_view(d).substr(2, 16));
      count_answer(tenquiry::source_publication, [&](const tenquiry& q) { return q.target == target; });
      ++m_answers;
      break;
    }
    // Tells the sender which address and port its datagram came from as seen here, which it may
    // not know itself behind address translation.
    case dht_address_req: {
      ByteString r = head(dht_address_res);
      put_ipv4(r, ipv4);
      core::put_le16(r, port);
      send_plain(ipv4, port, r, false);
      break;
    }
    case dht_firewall_check_req: on_firewall_check_req(d, ipv4, port); break;
    case dht_firewall_check_address: on_firewall_check_address(d, ipv4, port); break;
    case dht_firewall_check_res: on_firewall_check_res(d, ipv4, port); break;
    default: break;  // 0x91 and 0x92 are only sent
  }
}

// Returns true only when the contact was newly added. A known id has its ports refreshed if the
// address is unchanged; from a different address it is ignored, so a second host cannot take over
// an existing entry. A new contact needs an id far enough from the own one and an address not yet
// in the table.
bool DhtNode::add_record(const ContactRecord& r) {
  if (TContact* known = m_root->find_by_id(r.id)) {
    if (known->ipv4 == r.ipv4) {
      known->udp_port = r.udp_port;
      known->tcp_port = r.tcp_port;
    }
    return false;
  }
  if (!far_enough(m_ctx.own_id, r.id) || m_root->find_by_ip(r.ipv4)) return false;
  return m_root->add(r.id, r.ipv4, r.type, r.tcp_port, r.udp_port);
}

// The address and UDP port in the record are the sender's claim, so the datagram's source replaces
// them. The id, type and TCP port are kept from the record.
void DhtNode::add_sender(const ByteString& d, std::uint32_t ipv4, std::uint16_t port) {
  ContactRecord r = decode_contact(std::string_view(d).substr(2, kContactSize));
  r.ipv4 = ipv4;
  r.udp_port = port;
  add_record(r);
}

void DhtNode::on_bootstrap_req(const ByteString& d, std::uint32_t ipv4, std::uint16_t port) {
  add_sender(d, ipv4, port);
  std::vector<TContact*> sample;
  m_root->random_sample(sample, 20);
  ByteString r = head(dht_bootstrap_res);
  // One more than the sample for the own record, which must come last: on_bootstrap_res() takes
  // the record that completes the count as the sender's. A full sample makes 2 + 2 + 21 x 25 = 529
  // bytes.
  core::put_le16(r, static_cast<std::uint16_t>(sample.size() + 1));
  for (auto* c : sample) r += encode_contact(c->record());
  r += own_record();
  answer(ipv4, port, {seal_datagram(r, false)}, {});
}

void DhtNode::on_bootstrap_res(const ByteString& d, std::uint32_t ipv4, std::uint16_t port) {
  const std::size_t count = core::le16_at(d, 2);
  std::size_t at = 4, read = 0;
  // Both limits are needed. If the count says 21 but the bytes hold 5 records, five are read and
  // none is taken for the sender's own, since read does not reach count. The offset moves only
  // after a whole record was found, so the subtraction cannot wrap.
  while (d.size() - at >= kContactSize && read < count) {
    ContactRecord r = decode_contact(std::string_view(d).substr(at, kContactSize));
    at += kContactSize;
    ++read;
    if (read == count) {
      // The last record is the sender's own, whose address is 0 until it has
      // learnt it: the datagram's source is where it answers.
      r.ipv4 = ipv4;
      r.udp_port = port;
    }
    if ((m_env.is_blocked && m_env.is_blocked(r.ipv4)) || (m_env.is_private && m_env.is_private(r.ipv4))) continue;
    add_record(r);
  }
  note_answered(ipv4, port);
  m_root->set_alive(ipv4, port, false);
  ++m_answers;
  // The bootstrap contact has answered, so per_second() stops asking it.
  if (m_bootstrap && m_bootstrap->first == ipv4 && m_bootstrap->second == port) m_bootstrap.reset();
}

void DhtNode::on_hello_res(const ByteString& d, std::uint32_t ipv4, std::uint16_t port) {
  // The sender is added first, so that set_alive() can find a contact that was not in the table
  // before.
  add_sender(d, ipv4, port);
  note_answered(ipv4, port);
  m_root->set_alive(ipv4, port, true);
  // Three test results are needed before per_second() publishes anything, so hello responses keep
  // prompting tests until then.
  if (m_fw_answers < 3) request_firewall_check(ipv4, port);
  if (m_ctx.now >= m_late_from) {
    ByteString r = head(dht_late_notice);
    r.push_back(0);
    send_plain(ipv4, port, r, false);
  }
}

void DhtNode::on_node_req(const ByteString& d, std::uint32_t ipv4, std::uint16_t port) {
  const bool typed = static_cast<std::uint8_t>(d[1]) == dht_node_req_typed;
  const std::size_t at = typed ? 3 : 2;
  std::size_t wanted = 11;
  if (typed) {
    // The low five bits give the number of contacts wanted, so 0x44 asks for 4 and the most is 31.
    // The untyped request has no such byte: it gets up to 11 contacts, and its ids start one byte
    // earlier.
    wanted = static_cast<std::uint8_t>(d[2]) & 0x1F;
    if (wanted == 0) return;
  }
  const dht_id target = dht_id::from_bytes(std::string_view(d).substr(at, 16));
  const dht_id receiver = dht_id::from_bytes(std::string_view(d).substr(at + 16, 16));
  // The request names the node it is meant for. If this address belonged to another id before, the
  // asker holds a stale contact and gets no answer.
  if (!(receiver == m_ctx.own_id)) return;
  std::vector<TContact*> list;
  m_root->get_closest(ContactType::fresh, target, false, true, list, std::min<std::size_t>(wanted, 32),
                      m_ctx.own_id.xor_with(target));
  ByteString r = head(dht_node_res);
  r += target.to_bytes();
  r.push_back(static_cast<char>(list.size()));
  for (auto* c : list) r += encode_contact(c->record());
  answer(ipv4, port, {seal_datagram(r, false)}, {});
}

// Feeds a list of contacts both to the routing table and to the lookup that asked for it. The
// echoed target at offset 2 finds the lookup, the count is at 18, and record i starts at 19 + 25 x
// i.
void DhtNode::on_node_res(const ByteString& d, std::uint32_t ipv4, std::uint16_t port) {
  note_answered(ipv4, port);
  m_root->set_alive(ipv4, port, false);
  // Hellos go out only from bins of seven or more contacts, which a network
  // of a few dozen nodes rarely has: without this the node would never have
  // its three firewall tests, and never publish. A node that answered our
  // node request is as good a tester as one that answered a hello.
  if (m_fw_answers < 3) request_firewall_check(ipv4, port);
  const dht_id target = dht_id::from_bytes(std::string_view(d).substr(2, 16));
  const std::size_t n = static_cast<std::uint8_t>(d[18]);
  std::vector<std::unique_ptr<TContact>> copies;
  for (std::size_t i = 0; i < n && i < 32; ++i) {
    const ContactRecord r = decode_contact(std::string_view(d).substr(19 + i * kContactSize, kContactSize));
    if ((m_env.is_blocked && m_env.is_blocked(r.ipv4)) || (m_env.is_private && m_env.is_private(r.ipv4))) continue;
    // Keeps ids and addresses paired: a record is skipped if its address is known under another
    // id, or its id under another address.
    if (TContact* by_ip = m_root->find_by_ip(r.ipv4)) {
      if (!(by_ip->id == r.id)) continue;
    } else if (TContact* by_id = m_root->find_by_id(r.id)) {
      if (by_id->ipv4 != r.ipv4) continue;
    }
    m_root->add(r.id, r.ipv4, r.type, r.tcp_port, r.udp_port);
    // The lookup gets its own copy, because the table may refuse a contact or drop it later while
    // the lookup still needs it.
    auto copy = std::make_unique<TContact>();
    copy->assign(r.id, r.ipv4, m_ctx.own_id, r.tcp_port, r.udp_port, m_ctx.now);
    copies.push_back(std::move(copy));
  }
  // Two lookups may share a target (two keyword publications of one word):
  // the one that asked this responder gets its answer.
  tenquiry* q = nullptr;
  for (auto& l : m_lookups) {
    if (!(l->target == target)) continue;
    if (!q) q = l.get();
    const bool asked = std::any_of(l->tried.begin(), l->tried.end(),
                                   [&](const TContact* c) { return c->ipv4 == ipv4 && c->udp_port == port; });
    if (asked) {
      q = l.get();
      break;
    }
  }
  if (q) process_response(*q, ipv4, port, std::move(copies));
  ++m_answers;
}

// A node accepts and serves only targets near its own id. store_packet() applies the same limit on
// the sending side, so payloads are not sent to nodes that would ignore them.
bool DhtNode::within_tolerance(const dht_id& target) const {
  return (m_ctx.own_id.w[0] ^ target.w[0]) <= kTolerance;
}

void DhtNode::on_keyword_search_req(const ByteString& d, std::uint32_t ipv4, std::uint16_t port) {
  auto seal_all = [](std::vector<ByteString> plain) {
    std::vector<ByteString> out;
    for (auto& p : plain) out.push_back(seal_datagram(p, p.size() > 200));
    return out;
  };
  auto full = seal_all(m_store->answer_keyword_search(d, 0));
  if (full.empty()) return;
  // The short version is worked out only if answer() asks for it. The lambda refers to d, which is
  // fine because answer() calls it before returning and does not keep it.
  answer(ipv4, port, std::move(full),
         [&] { return seal_all(m_store->answer_keyword_search(d, kUnprovenAnswer - 40)); });
}

void DhtNode::on_keyword_search_res(const ByteString& d, std::uint32_t ipv4, std::uint16_t port) {
  m_root->set_alive(ipv4, port, false);
  // The search id is the only thing that ties a result to its lookup. An answer to a search that
  // has already been removed is dropped.
  const std::uint16_t id = core::le16_at(d, 2);
  tenquiry* q = nullptr;
  for (auto& l : m_lookups)
    if (l->type == tenquiry::keyword_search && l->search_id == id) {
      q = l.get();
      break;
    }
  if (!q) return;
  // Counted before the filters run, so an answer whose results are all filtered out still uses up
  // budget.
  ++q->answers;
  ResultFilters f;
  f.is_blocked = m_env.is_blocked;
  f.file_category = m_env.file_category;
  f.random = [this] { return static_cast<std::uint32_t>(m_ctx.rng()); };
  auto results = read_search_results(d, overlay::media_type_of(q->media), f);
  ++m_answers;
  // A result for a file that is being downloaded also becomes a source for it, so a keyword search
  // can help a download that never asked for sources here.
  for (auto& r : results) {
    if (r.is_magnet) continue;
    if (auto session = wanted(r.hash)) {
      if (m_env.add_source) m_env.add_source({r.publisher_ipv4, r.publisher_port, 0, r.nick, *session, {}, r.hash});
      r.made_source = true;
    }
  }
  if (!results.empty() && m_env.on_results) m_env.on_results(std::move(results));
}

void DhtNode::on_publish_keyword_req(const ByteString& d, std::uint32_t ipv4, std::uint16_t port) {
  const dht_id target = dht_id::from_bytes(std::string_view(d).substr(2, 16));
  if (!within_tolerance(target)) return;
  std::uint16_t publisher_port = core::le16_at(d, 18);
  // A publisher that gives no port is recorded with the port its datagram came from.
  if (publisher_port == 0) publisher_port = port;
  std::size_t at = 20;
  bool last_stored = false;
  // Entries follow one another, each after a two-byte length: 100 bytes at offset 20 put the next
  // at 122. The check below keeps the offset within the datagram, so this subtraction does not
  // wrap. A remainder of 30 bytes or less ends the loop.
  while (d.size() - at > 30) {
    const std::size_t len = core::le16_at(d, at);
    if (at + 2 + len > d.size()) break;
    last_stored = m_store->store_keyword_entry(std::string_view(d).substr(at + 2, len), ipv4, publisher_port,
                                               m_ctx.now);
    at += 2 + len;
  }
  // The outcome of the last entry read decides whether an acknowledgement is sent.
  if (last_stored) {
    ByteString r = head(dht_publish_keyword_res);
    r += target.to_bytes();
    send_plain(ipv4, port, r, false);
  }
}

void DhtNode::on_find_sources_req(const ByteString& d, std::uint32_t ipv4, std::uint16_t port) {
  const ByteString hash = d.substr(2, 20);
  if (!within_tolerance(hash_id(hash))) return;
  // The port after the hash is optional. With it the asker is recorded as a requester of this
  // file, and may get a list of requesters in addition to the sources.
  if (d.size() >= 24) {
    ByteString r84 = m_store->record_requester(hash, core::le16_at(d, 22), ipv4, m_ctx.now);
    if (!r84.empty()) answer(ipv4, port, {seal_datagram(r84, false)}, {});
  }
  ByteString full = m_store->find_sources_answer(hash, kMaxDatagram);
  if (full.empty()) return;
  // The shorter list is built only for an address that has not proven itself and whose full answer
  // is too large.
  answer(ipv4, port, {seal_datagram(full, false)}, [&]() -> std::vector<ByteString> {
    ByteString small = m_store->find_sources_answer(hash, kUnprovenAnswer);
    if (small.empty()) return {};
    return {seal_datagram(small, false)};
  });
}

void DhtNode::on_find_sources_res(const ByteString& d, std::uint32_t ipv4, std::uint16_t port) {
  m_root->set_alive(ipv4, port, false);
  const ByteString hash = d.substr(2, 20);
  tenquiry* q = nullptr;
  // The payload of a source search begins with the hash, so its first 20 bytes identify the
  // lookup.
  for (auto& l : m_lookups)
    if (l->type == tenquiry::source_search && l->payload.compare(0, 20, hash) == 0) {
      q = l.get();
      break;
    }
  if (!q) return;
  ++q->answers;
  if (static_cast<std::uint8_t>(d[1]) == dht_requesters_res) return;  // checked for length only
  ++m_answers;
  // The search may outlive the download. Once unwant_hash() has removed the hash, its sources are
  // dropped.
  auto session = wanted(hash);
  if (!session) return;
  for (const auto& s : read_source_results(d, m_env.is_blocked)) {
    if (m_env.add_source)
      m_env.add_source({s.publisher_ipv4, s.port, s.local_ipv4, dht_nick(static_cast<std::uint32_t>(m_ctx.rng())),
                        *session, s.router_records, hash});
  }
}

// Everything after the hash goes to the store as it came, together with the datagram's source
// address. The reply returns the hash and one popularity byte, 2 + 20 + 1 = 23 bytes.
void DhtNode::on_publish_source_req(const ByteString& d, std::uint32_t ipv4, std::uint16_t port) {
  const ByteString hash = d.substr(2, 20);
  if (!within_tolerance(hash_id(hash))) return;
  const std::uint8_t popularity = m_store->store_source(hash, std::string_view(d).substr(22), ipv4, m_ctx.now);
  ByteString r = head(dht_publish_source_res);
  r += hash;
  r.push_back(static_cast<char>(popularity));
  send_plain(ipv4, port, r, false);
}

void DhtNode::request_firewall_check(std::uint32_t ipv4, std::uint16_t port) {
  // At most one request a second. The flag marks that a request has been made at all, because the
  // stored tick means nothing before the first one.
  if (m_fw_requested && m_ctx.tick - m_last_fw_request < 1000) return;
  m_fw_requested = true;
  m_last_fw_request = m_ctx.tick;
  // Remembered so that results from nodes that were not asked are ignored.
  m_test_asked[{ipv4, port}] = m_ctx.tick;
  ByteString r = head(dht_firewall_check_req);
  core::put_le16(r, m_env.port ? m_env.port() : 0);
  send_plain(ipv4, port, r, false);
}

// Tests whether the asker can be reached: it starts a TCP connection to the datagram's source
// address at the port given, and finish_firewall_checks() reports the outcome later. The address
// as seen from here is sent back at once.
void DhtNode::on_firewall_check_req(const ByteString& d, std::uint32_t ipv4, std::uint16_t port) {
  const std::uint16_t tcp_port = core::le16_at(d, 2);
  if (m_fw_tests.size() >= 64) return;  // a burst of requests opens no more sockets than this
  FirewallTest t{ipv4, port, tcp_port, m_ctx.tick, {}};
  auto s = platform::TcpSocket::connect({platform::Ipv4::from_memory(ipv4), tcp_port});
  // If the connection cannot even be started the test is still queued, with a closed socket, and
  // is reported as not reached at the next check.
  if (s) t.socket = std::move(*s);
  m_fw_tests.push_back(std::move(t));
  ByteString r = head(dht_firewall_check_address);
  put_ipv4(r, ipv4);
  core::put_le16(r, port);
  send_plain(ipv4, port, r, false);
}

void DhtNode::finish_firewall_checks() {
  for (auto it = m_fw_tests.begin(); it != m_fw_tests.end();) {
    // -1 means still connecting, 0 not reached, 1 reached. A test still open after 15 seconds
    // counts as not reached.
    int result = -1;
    if (m_ctx.tick - it->start >= 15001) {
      result = 0;
    } else if (!it->socket.is_open()) {
      result = 0;
    } else {
      auto p = it->socket.connect_progress();
      if (!p)
        result = 0;
      else if (*p)
        result = 1;
    }
    if (result < 0) {
      ++it;
      continue;
    }
    ByteString r = head(dht_firewall_check_res);
    r.push_back(static_cast<char>(result));
    put_ipv4(r, it->ipv4);
    // Copied out first, since erase() destroys the entry they are read from.
    const auto ip = it->ipv4;
    const auto port = it->udp_port;
    it = m_fw_tests.erase(it);
    send_plain(ip, port, r, false);
  }
}

bool DhtNode::asked_for_test(std::uint32_t ipv4, std::uint16_t port) const {
  auto it = m_test_asked.find({ipv4, port});
  return it != m_test_asked.end() && m_ctx.tick - it->second <= kFirewallAnswerMs;
}

void DhtNode::on_firewall_check_address(const ByteString& d, std::uint32_t ipv4, std::uint16_t port) {
  // Only a node that was recently asked for a test may set the external address. The result
  // removes that mark, so an address that arrives after the result is ignored.
  if (!asked_for_test(ipv4, port)) return;
  m_external_ipv4 = get_ipv4(d, 2);
  if (m_env.set_external_ipv4) m_env.set_external_ipv4(m_external_ipv4);
}

void DhtNode::on_firewall_check_res(const ByteString& d, std::uint32_t ipv4, std::uint16_t port) {
  if (!asked_for_test(ipv4, port)) return;
  // One request counts once: a repeated result no longer finds the mark.
  m_test_asked.erase({ipv4, port});
  if (m_fw_answers < 255) ++m_fw_answers;
  if (d[2] == 1 && m_fw_reached < 250) ++m_fw_reached;
  // Three tests must have reached this node before it is reported as open; a single success is not
  // enough.
  if (m_fw_answers > 2 && m_fw_reached > 2 && m_env.clear_firewalled) m_env.clear_firewalled();
}

// Returns a copy, so the lock is released before callers run add_source and cannot be held across
// unknown code.
std::optional<DownloadSessionRef> DhtNode::wanted(const ByteString& hash) {
  if (hash.size() != 20) return std::nullopt;
  std::lock_guard lock(m_wanted_lock);
  auto it = m_wanted.find(hash);
  if (it == m_wanted.end()) return std::nullopt;
  return it->second;
}

void DhtNode::want_hash(const ByteString& hash, DownloadSessionRef session) {
  if (hash.size() != 20) return;
  std::lock_guard lock(m_wanted_lock);
  // A second call for the same hash replaces the session that new sources go to.
  m_wanted[hash] = session;
}

void DhtNode::unwant_hash(const ByteString& hash) {
  std::lock_guard lock(m_wanted_lock);
  m_wanted.erase(hash);
}

// --- lookups ---

tenquiry* DhtNode::find_lookup(const dht_id& target) {
  for (auto& q : m_lookups)
    if (q->target == target) return q.get();
  return nullptr;
}

bool DhtNode::is_lookup_running(const dht_id& target) const {
  for (const auto& q : m_lookups)
    if (q->target == target) return true;
  return false;
}

std::size_t DhtNode::count_lookups_of_type(std::uint8_t type) const {
  return static_cast<std::size_t>(
      std::count_if(m_lookups.begin(), m_lookups.end(), [&](const auto& q) { return q->type == type; }));
}

void DhtNode::count_answer(std::uint8_t type, const std::function<bool(const tenquiry&)>& match) {
  // The first match gets the answer; two publications of one word are not told apart here.
  for (auto& q : m_lookups)
    if (q->type == type && match(*q)) {
      ++q->answers;
      return;
    }
}

// Takes ownership, then sends the first requests at once. The vector holds pointers, so the
// returned address survives later additions and lasts until lookup_upkeep() or teardown() removes
// the lookup.
tenquiry* DhtNode::add_lookup(std::unique_ptr<tenquiry> q) {
  q->created = m_ctx.now;
  m_lookups.push_back(std::move(q));
  tenquiry* raw = m_lookups.back().get();
  go(*raw);
  return raw;
}

void DhtNode::start_node_lookup(const dht_id& target) {
  if (!m_set_up || is_lookup_running(target)) return;
  auto q = std::make_unique<tenquiry>();
  q->type = tenquiry::node;
  q->target = target;
  add_lookup(std::move(q));
}

void DhtNode::start_node_complete_lookup(const dht_id& target) {
  if (!m_set_up || is_lookup_running(target)) return;
  auto q = std::make_unique<tenquiry>();
  q->type = tenquiry::node_complete;
  q->target = target;
  add_lookup(std::move(q));
}

// Returns the id under which answers will arrive, or 0 if the node is not set up. media_filter
// goes to the other nodes, while requested_media stays here to filter their results.
std::uint16_t DhtNode::start_keyword_search(const dht_id& target, const ByteString& query_fields,
                                            std::uint8_t media_filter, std::uint8_t requested_media) {
  if (!m_set_up) return 0;
  auto q = std::make_unique<tenquiry>();
  q->type = tenquiry::keyword_search;
  q->target = target;
  q->search_id = m_next_search_id++;
  // After 65535 the counter wraps, and 0 is skipped because it means failure to the caller.
  if (m_next_search_id == 0) m_next_search_id = 1;
  q->media = requested_media;
  q->payload.push_back(static_cast<char>(media_filter));
  core::put_le16(q->payload, q->search_id);
  q->payload += query_fields.substr(0, 250);  // the request stays within 255 bytes
  const std::uint16_t id = q->search_id;
  add_lookup(std::move(q));
  return id;
}

void DhtNode::start_source_search(const ByteString& hash) {
  if (!m_set_up || hash.size() != 20) return;
  auto q = std::make_unique<tenquiry>();
  q->type = tenquiry::source_search;
  q->target = hash_id(hash);
  if (is_lookup_running(q->target)) return;
  q->payload = hash;
  // Hash and port make 22 bytes, 24 with the head, which is the length from which
  // on_find_sources_req() reads the port.
  core::put_le16(q->payload, m_env.port ? m_env.port() : 0);
  add_lookup(std::move(q));
}

// The request carries the contact's id because a node ignores requests that name another id. A
// lookup that is stopping asks no one new but still takes answers.
void DhtNode::send_node_request(tenquiry& q, TContact& c) {
  if (q.stopping) return;
  ByteString r = head(dht_node_req);
  r += q.target.to_bytes();
  r += c.id.to_bytes();
  note_asked(c.ipv4, c.udp_port);
  send_plain(c.ipv4, c.udp_port, r, false);
  ++q.node_requests;
}

void DhtNode::go(tenquiry& q) {
  if (q.candidates.empty()) {
    // Up to 50 of the closest known contacts. They belong to the table, so they are also noted in
    // in_use, which the destructor uses to release them.
    m_root->get_closest(ContactType::unproven, q.target, true, true, q.candidates, 50, m_ctx.own_id.xor_with(q.target));
    q.in_use.insert(q.in_use.end(), q.candidates.begin(), q.candidates.end());
  }
  // With an empty table nothing is sent. jump_start() then stops the lookup, a node lookup at once
  // and the others after 20 seconds.
  if (q.candidates.empty()) return;
  // Four first requests for a keyword search, three for other kinds; a plain node lookup breaks
  // out after one.
  std::size_t n = std::min<std::size_t>(q.candidates.size(), q.type == tenquiry::keyword_search ? 4 : 3);
  for (std::size_t i = 0; i < n && !q.candidates.empty(); ++i) {
    TContact* c = q.candidates.front();
    q.candidates.erase(q.candidates.begin());
    q.tried.push_back(c);
    c->mark_checked(m_ctx.now);
    send_node_request(q, *c);
    if (q.type == tenquiry::node) break;
  }
}

namespace {
// Compares ids, not pointers: each response brings its own copies, so one node can appear as
// several objects.
bool in_list(const std::vector<TContact*>& list, const dht_id& id) {
  for (auto* c : list)
    if (c->id == id) return true;
  return false;
}
}  // namespace

// Takes one node's answer into a lookup. Contacts that are new and no farther than the responder
// may be asked at once; other new ones wait in candidates for jump_start(). Distance here is the
// XOR of the first id words.
void DhtNode::process_response(tenquiry& q, std::uint32_t ipv4, std::uint16_t port,
                               std::vector<std::unique_ptr<TContact>> contacts) {
  q.last_response = m_ctx.now;
  std::vector<TContact*> given;
  for (auto& c : contacts) {
    given.push_back(c.get());
    // The lookup owns the copies from here on, because candidates, tried and best keep bare
    // pointers to them until the lookup ends.
    q.owned.push_back(std::move(c));
  }
  // One answer is enough for a plain node lookup, since its contacts have already gone into the
  // table. With no candidates left, the next jump_start() stops it.
  if (q.type == tenquiry::node) {
    ++q.answers;
    q.candidates.clear();
    return;
  }
  TContact* responder = nullptr;
  for (auto* c : q.tried)
    if (c->ipv4 == ipv4 && c->udp_port == port) {
      responder = c;
      break;
    }
  if (!responder) return;
  if (std::find(q.responded.begin(), q.responded.end(), responder) == q.responded.end())
    q.responded.push_back(responder);
  // A responder is a payload candidate: the first nodes asked left the
  // candidates when they were asked, and no other answer brings a node
  // already tried back, so the closest nodes the table knew would never get
  // the payload.
  if (std::find(q.candidates.begin(), q.candidates.end(), responder) == q.candidates.end())
    q.candidates.push_back(responder);
  const std::uint32_t responder_word = responder->id.w[0] ^ q.target.w[0];
  for (TContact* s : given) {
    if (in_list(q.candidates, s->id) || in_list(q.tried, s->id)) continue;
    q.candidates.push_back(s);
    const std::uint32_t s_word = s->id.w[0] ^ q.target.w[0];
    // A contact farther from the target than the node that named it brings the search no closer,
    // so it just stays a candidate.
    if (responder_word < s_word) continue;
    bool entered = false;
    // best holds at most three contacts. With distances 5, 9 and 20, a new contact at 12 replaces
    // the one at 20 and is asked at once, while one at 25 is not.
    if (q.best.size() > 2) {
      sort_by_distance(q.best, q.target);
      if (s_word < (q.best.back()->id.w[0] ^ q.target.w[0])) {
        q.best.back() = s;
        entered = true;
      }
    } else {
      q.best.push_back(s);
      entered = true;
    }
    if (entered) {
      q.tried.push_back(s);
      s->mark_checked(m_ctx.now);
      send_node_request(q, *s);
    }
  }
  if (q.type == tenquiry::node_complete) ++q.answers;
}

// Moves a lookup one step on. After three seconds without a response it walks the candidates from
// the closest: an untried one is asked and ends the step, one that responded gets the payload, and
// one that was asked but stayed silent is dropped.
void DhtNode::jump_start(tenquiry& q) {
  if (q.candidates.empty()) {
    if (q.type == tenquiry::node || m_ctx.now - q.created > 20) prepare_to_stop(q);
    return;
  }
  // last_response is 0 until the first answer, so a lookup that has heard nothing goes on without
  // this pause.
  if (q.last_response != 0 && m_ctx.now - q.last_response < 3) return;
  sort_by_distance(q.candidates, q.target);
  while (!q.candidates.empty()) {
    TContact* c = q.candidates.front();
    if (std::find(q.tried.begin(), q.tried.end(), c) == q.tried.end()) {
      q.tried.push_back(c);
      c->mark_checked(m_ctx.now);
      send_node_request(q, *c);
      return;
    }
    // store_packet() sends to the closest candidate in the list, so c must still be in it here and
    // is removed afterwards.
    if (std::find(q.responded.begin(), q.responded.end(), c) != q.responded.end()) store_packet(q);
    q.candidates.erase(std::find(q.candidates.begin(), q.candidates.end(), c));
    if (q.stopping) return;
  }
}

// Sends the payload to the closest candidate, if that is near enough to the target for the node to
// accept it. Node lookups carry no payload and fall through to the default.
void DhtNode::store_packet(tenquiry& q) {
  sort_by_distance(q.candidates, q.target);
  if (q.candidates.empty()) return;
  TContact* c = q.candidates.front();
  if ((c->id.w[0] ^ q.target.w[0]) > kTolerance) return;
  std::uint8_t opcode = 0;
  switch (q.type) {
    case tenquiry::keyword_search: opcode = dht_keyword_search_req; break;
    case tenquiry::source_publication:
      if (q.answers > 10) {
        prepare_to_stop(q);
        return;
      }
      opcode = dht_publish_source_req;
      break;
    case tenquiry::source_search:
      if (q.answers > 20) {
        prepare_to_stop(q);
        return;
      }
      opcode = dht_find_sources_req;
      break;
    case tenquiry::keyword_publication:
      if (q.answers > 10) {
        prepare_to_stop(q);
        return;
      }
      send_publish_entries(q, *c);
      ++q.payloads_sent;
      return;
    default: return;
  }
  ByteString d = head(opcode);
  d += q.payload;
  send_plain(c->ipv4, c->udp_port, d, false);
  ++q.payloads_sent;
}

// Each datagram repeats the 2 + 16 + 2 = 20 byte start, so it can be read on its own, and its
// entries begin at the offset on_publish_keyword_req() expects.
void DhtNode::send_publish_entries(tenquiry& q, const TContact& c) {
  ByteString start = head(dht_publish_keyword_req);
  start += q.target.to_bytes();
  core::put_le16(start, m_env.port ? m_env.port() : 0);
  ByteString d = start;
  for (const auto& e : q.entries) {
    core::put_le16(d, static_cast<std::uint16_t>(e.size()));
    d += e;
    // Checked after adding, so a datagram can pass the limit by one entry: 500 bytes added to 8600
    // give 9102 with the length field, which goes out before the next entry.
    if (d.size() > 8999) {
      send_plain(c.ipv4, c.udp_port, d, true);
      d = start;
    }
  }
  if (d.size() > start.size()) send_plain(c.ipv4, c.udp_port, d, d.size() > 200);
}

// Leaves 15 seconds for late answers by moving the creation time. At now = 1000 and a lifetime of
// 45, created becomes 970: the age is 30 and 15 seconds remain. The flag keeps a second call from
// extending that.
void DhtNode::prepare_to_stop(tenquiry& q) {
  if (q.stopping) return;
  q.stopping = true;
  q.created = m_ctx.now + 15 - q.lifetime();
}

void DhtNode::lookup_upkeep() {
  const std::uint32_t now = m_ctx.now;
  for (std::size_t i = 0; i < m_lookups.size();) {
    tenquiry& q = *m_lookups[i];
    const std::uint32_t age = now - q.created;
    // `created` may lie ahead of now for a stopping lookup: age then wraps
    // high, so compare as signed.
    const auto sage = static_cast<std::int32_t>(age);
    bool remove = false;
    if (q.type == tenquiry::node_complete) {
      // Ends after 45 seconds, or after 10 seconds once ten nodes have answered.
      if (sage > 45 || (sage > 10 && q.answers > 9))
        remove = true;
      else
        jump_start(q);
    } else if (q.type >= tenquiry::keyword_search) {
      const auto life = static_cast<std::int32_t>(q.lifetime());
      if (sage >= life)
        remove = true;
      else if (q.answers >= q.budget() || life - sage < 20)
        prepare_to_stop(q);
      else
        jump_start(q);
    } else {
      if (sage <= 45)
        jump_start(q);
      else
        remove = true;
    }
    if (remove)
      m_lookups.erase(m_lookups.begin() + static_cast<std::ptrdiff_t>(i));
    else
      ++i;
  }
}

// --- publishing ---

void DhtNode::publish_next_hash() {
  // Tested before the queue is touched, so the hash stays queued while the node is busy.
  if (count_lookups_of_type(tenquiry::source_publication) > 2 && m_lookups.size() > 5) return;
  auto hash = m_env.queues->take_newest_hash();
  if (!hash || hash->size() != 20) return;
  const dht_id target = hash_id(*hash);
  if (is_lookup_running(target)) return;
  auto q = std::make_unique<tenquiry>();
  q->type = tenquiry::source_publication;
  q->target = target;
  // The payload is the hash, the local address and the port, in the order the receiver splits
  // them: hash at offset 2, the rest from 22.
  q->payload = *hash;
  put_ipv4(q->payload, m_env.local_ipv4 ? m_env.local_ipv4() : 0);
  core::put_le16(q->payload, m_env.port ? m_env.port() : 0);
  // A node that cannot be reached directly adds up to 30 bytes about its keepalive hosts.
  if (m_env.firewalled && m_env.firewalled() && m_env.keepalive_hosts_field)
    q->payload += m_env.keepalive_hosts_field().substr(0, 30);
  add_lookup(std::move(q));
}

// Publishes one word to the nodes near its SHA-1, with an entry for each file it can still find.
// Files are looked up among the shared ones first, then among the kept torrents.
void DhtNode::publish_next_keyword() {
  if (count_lookups_of_type(tenquiry::keyword_publication) > 2 && m_lookups.size() > 5) return;
  auto keyword = m_env.queues->take_newest_keyword();
  if (!keyword) return;
  auto q = std::make_unique<tenquiry>();
  q->type = tenquiry::keyword_publication;
  q->target = keyword_id(keyword->word);
  for (auto it = keyword->hashes.rbegin(); it != keyword->hashes.rend(); ++it) {
    const std::uint16_t key = core::tutil::hash_sum16(*it);
    if (m_env.find_shared_file) {
      if (auto record = m_env.find_shared_file(key, *it)) {
        q->entries.push_back(build_publish_entry(*record));
        continue;
      }
    }
    for (const auto& kept : m_kept)
      if (kept->key == key && kept->hash == *it) {
        q->entries.push_back(build_publish_entry(*kept));
        break;
      }
  }
  // None of the files can be found any more, so the word is dropped without a lookup.
  if (q->entries.empty()) return;
  add_lookup(std::move(q));
}

// Publishes this node's router address and port as a made-up file entry, at most once every 15
// minutes.
void DhtNode::announce_router() {
  if (!m_env.router_runs || !m_env.router_runs()) return;
  if (m_probed && m_ctx.now - m_last_probe < 900) return;
  m_probed = true;
  m_last_probe = m_ctx.now;
  // One of 256 texts is picked, so repeated announcements spread over different targets.
  const ByteString text = ByteString(kProbeMarker) + std::to_string(m_ctx.rng() % 256);
  const ByteString hash = core::tutil::sha1_bytes(text);
  ByteString fields;
  fields.push_back(static_cast<char>(overlay::keyword_field_byte(overlay::KeywordField::title)));
  core::put_le16(fields, core::tutil::keyword_hash_exact(text));
  fields.push_back(static_cast<char>(text.size()));
  fields += text;
  ByteString e = hash;
  core::put_le16(e, static_cast<std::uint16_t>(fields.size()));
  e += fields;
  e.push_back(static_cast<char>(dht_category_byte(DhtCategory::other)));
  core::put_le64(e, 2);
  // Address and router port take the two 4-byte places that hold media values in an ordinary
  // entry.
  core::put_le32(e, m_external_ipv4);
  core::put_le32(e, m_env.router_port ? m_env.router_port() : 0);
  tail_field(e, DhtTailField::title, text);
  tail_field(e, DhtTailField::file_name, text);
  // The hash is the SHA-1 of the text, so this equals keyword_id(text) and a keyword search for
  // the text leads to the same nodes.
  const dht_id target = hash_id(hash);
  if (is_lookup_running(target)) return;
  auto q = std::make_unique<tenquiry>();
  q->type = tenquiry::keyword_publication;
  q->target = target;
  q->entries.push_back(std::move(e));
  add_lookup(std::move(q));
}

// --- timers ---

void DhtNode::step() {
  if (!m_set_up) return;
  TRoutingZone::run_timers(m_ctx);
  // Runs at most once per clock second and does not make up for gaps: if now jumps from 100 to
  // 105, per_second() runs once and is next due at 106.
  if (m_ctx.now >= m_next_second) {
    m_next_second = m_ctx.now + 1;
    per_second();
  }
}

void DhtNode::per_second() {
  const std::uint32_t now = m_ctx.now;
  lookup_upkeep();
  finish_firewall_checks();
  for (auto it = m_parked.begin(); it != m_parked.end();)
    it = (m_ctx.tick - it->second.since > kParkedAnswerMs) ? m_parked.erase(it) : std::next(it);
  // Both maps are read with their age checked, so old entries only cost
  // memory: they are swept once a minute, not walked whole every second.
  if (now >= m_next_proof_sweep) {
    m_next_proof_sweep = now + 60;
    std::erase_if(m_asked, [&](const auto& e) { return now - e.second > 60; });
    std::erase_if(m_proven, [&](const auto& e) { return now - e.second > kProofAge; });
  }
  std::erase_if(m_test_asked, [&](const auto& e) { return m_ctx.tick - e.second > kFirewallAnswerMs; });

  // The node looks for a way in while it has received nothing, after 20 minutes of silence, or
  // until ten answers have come in.
  const bool quiet = m_ctx.last_received == 0 || now - m_ctx.last_received > 1200 || m_answers < 10;
  if (quiet && (m_last_bootstrap == 0 || now - m_last_bootstrap > 15)) {
    // A newly reported contact replaces the kept one; the kept one is asked
    // again, a bounded number of times, until it answers.
    if (auto contact = m_env.take_bootstrap ? m_env.take_bootstrap() : std::nullopt; contact && contact->second != 0) {
      m_bootstrap = contact;
      m_bootstrap_tries = 0;
    }
    if (m_bootstrap && m_bootstrap_tries < kBootstrapTries) {
      send_hello(dht_bootstrap_req, m_bootstrap->first, m_bootstrap->second);
      ++m_bootstrap_tries;
      m_last_bootstrap = now;
    }
  }
  const bool keepalive = m_env.has_keepalive_hosts && m_env.has_keepalive_hosts();
  // Publishing waits for two minutes of uptime and three test results. A node that fewer than
  // three testers could reach publishes only if it has keepalive hosts.
  if (now - m_start > 120 && m_fw_answers > 2 && (m_fw_reached > 2 || (m_fw_reached < 3 && keepalive))) {
    // Each call takes at most one item from its queue, so a long backlog is spread over many
    // seconds.
    publish_next_hash();
    announce_router();
    publish_next_keyword();
  }
  if (now >= m_next_own_lookup) {
    m_next_own_lookup = now + 3600;
    start_node_complete_lookup(m_ctx.own_id);
  }
  if (now >= m_next_store_expiry) {
    m_next_store_expiry = now + 3600;
    m_store->expire_sources(now, kSourceAge);
    m_store->expire_keyword_index(now);
  }
  if (now >= m_next_requester_expiry) {
    m_next_requester_expiry = now + 600;
    m_store->expire_requesters(now, kRequesterAge);
  }
  if (now >= m_next_save) {
    m_next_save = now + 1800;
    save_nodes();
  }
}

// --- node file ---
//
//   0 4 count (signed)   4 25 x count contact records

void DhtNode::save_nodes() {
  // Without a root zone there is nothing to sample, and writing would replace the saved nodes with
  // an empty list.
  if (m_env.node_file.empty() || !m_root) return;
  std::vector<TContact*> sample;
  // Up to 200 contacts, which makes a file of at most 4 + 200 x 25 = 5004 bytes.
  m_root->random_sample(sample, kNodeFileMax);
  ByteString out;
  core::put_le32(out, static_cast<std::uint32_t>(sample.size()));
  for (auto* c : sample) out += encode_contact(c->record());
  std::error_code ec;
  std::filesystem::create_directories(m_env.node_file.parent_path(), ec);
  (void)platform::replace_file(m_env.node_file, out, 0600);
}

void DhtNode::load_nodes() {
  std::ifstream in(m_env.node_file, std::ios::binary);
  if (!in) return;
  char b[kContactSize];
  in.read(b, 4);
  if (in.gcount() != 4) return;
  // A negative count skips the loop. One that is too large does no harm, because the first short
  // read ends it.
  const auto count = static_cast<std::int32_t>(core::le32_at(std::string_view(b, 4), 0));
  for (std::int32_t i = 0; i < count; ++i) {
    in.read(b, kContactSize);
    if (in.gcount() != static_cast<std::streamsize>(kContactSize)) break;
    const ContactRecord r = decode_contact(std::string_view(b, kContactSize));
    // The block list may have changed since the file was written, so saved addresses are checked
    // again.
    if ((m_env.is_blocked && m_env.is_blocked(r.ipv4)) || (m_env.is_private && m_env.is_private(r.ipv4))) continue;
    if (r.type >= ContactType::dead) continue;
    m_root->add(r.id, r.ipv4, r.type, r.tcp_port, r.udp_port);
  }
}

}  // namespace nelvo::share
