/*
 * Runs a node of the BitTorrent DHT over one UDP socket: it answers other nodes' queries and finds
 * peers for the program's own transfers. A received datagram goes through parse_krpc to
 * answer_query or handle_answer, and an answer counts only if it matches an entry that
 * next_transaction put in pending. Accepted answers feed nodes to the routing table and to the
 * search that asked, where hand_nodes and advance_search pick the next nodes to query. Outgoing
 * datagrams wait in queue until send_dht_queue drains it. The caller must run dht_upkeep
 * regularly, since it drives bootstrapping, searches, expiry and the change of token secrets.
 */
#include "bt/dht.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "bt/transfer.h"
#include "core/bytes.h"
#include "core/url.h"
#include "core/util.h"
#include "crypto/random.h"
#include "crypto/sha1.h"
#include "overlay/nodes.h"

namespace nelvo::bt {

namespace {

// Limits on what a datagram can make the scanner do: a dictionary with more entries or a value
// nested deeper fails the whole message, while strings past kMaxValues are read over but not kept.
constexpr std::size_t kMaxEntries = 11;
constexpr int kMaxDepth = 4;
constexpr std::size_t kMaxValues = 200;
// One compact node record: a 20-byte id, a 4-byte address and a 2-byte port.
constexpr std::size_t kNodeEntry = 26;
constexpr std::size_t kMaxTakenNodes = 8;

// --- the bounded scan ---

bool scan_string(std::string_view s, std::size_t& at, std::string_view& out) {
  // Reads "<length>:<bytes>" and leaves at just past the string, so "4:spam" gives "spam" and
  // moves at by 6. The result is a view into s and lives no longer than the datagram buffer.
  std::size_t len = 0, digits = 0;
  while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
    if (++digits > 5) return false;  // no string of a datagram exceeds its 10000 bytes
    len = len * 10 + static_cast<std::size_t>(s[at] - '0');
    ++at;
  }
  if (digits == 0 || at >= s.size() || s[at] != ':') return false;
  ++at;
  // Compared with the bytes left rather than by adding len to at, so a string cannot reach past
  // the end of s.
  if (len > s.size() - at) return false;
  out = s.substr(at, len);
  at += len;
  return true;
}

bool scan_int(std::string_view s, std::size_t& at, std::string_view& digits) {
  // Gives the digits as text and leaves the conversion to the user of the value, so a long number
  // cannot overflow here. A minus sign is accepted in first place only, and the text may have at
  // most 20 characters.
  if (at >= s.size() || s[at] != 'i') return false;
  const std::size_t from = ++at;
  while (at < s.size() && s[at] != 'e') {
    if ((s[at] < '0' || s[at] > '9') && !(s[at] == '-' && at == from)) return false;
    if (at - from >= 20) return false;
    ++at;
  }
  if (at >= s.size() || at == from) return false;
  digits = s.substr(from, at - from);
  ++at;
  return true;
}

bool skip_value(std::string_view s, std::size_t& at, int depth) {
  // The depth test bounds the recursion: a run of nested "l" or "d" bytes is refused at the fifth
  // level below the start instead of using up the stack.
  if (at >= s.size() || depth > kMaxDepth) return false;
  std::string_view v;
  const char c = s[at];
  if (c == 'i') return scan_int(s, at, v);
  if (c >= '0' && c <= '9') return scan_string(s, at, v);
  if (c != 'l' && c != 'd') return false;
  ++at;
  while (at < s.size() && s[at] != 'e') {
    // A dictionary entry is a string key followed by a value; a list has values only, so the key
    // is read for "d" alone.
    if (c == 'd' && !scan_string(s, at, v)) return false;
    if (!skip_value(s, at, depth + 1)) return false;
  }
  if (at >= s.size()) return false;
  ++at;
  return true;
}

// A string or an integer (its digits); other values are skipped and give
// nothing.
bool scan_plain(std::string_view s, std::size_t& at, std::string_view& out, int depth) {
  if (at < s.size() && s[at] == 'i') return scan_int(s, at, out);
  if (at < s.size() && s[at] >= '0' && s[at] <= '9') return scan_string(s, at, out);
  out = {};
  return skip_value(s, at, depth);
}

// Reads the "a" or "r" dictionary into m. The answer flag decides which keys count: "nodes" and
// "values" are taken from answers, "target", "info_hash" and "port" from queries, and other keys
// are scanned and ignored. A malformed entry fails the whole message, and m may then be partly
// filled.
bool scan_args(std::string_view s, std::size_t& at, KrpcMessage& m, bool answer) {
  if (at >= s.size() || s[at] != 'd') return false;
  ++at;
  std::size_t entries = 0;
  while (at < s.size() && s[at] != 'e') {
    if (++entries > kMaxEntries) return false;
    std::string_view key, value;
    if (!scan_string(s, at, key)) return false;
    if (answer && key == "values") {
      if (at >= s.size() || s[at] != 'l') return false;
      ++at;
      while (at < s.size() && s[at] != 'e') {
        if (!scan_string(s, at, value)) return false;
        // Strings past the limit must still be scanned, because at has to reach the end of the
        // list for the next key to be found.
        if (m.values.size() < kMaxValues) m.values.emplace_back(value);
      }
      if (at >= s.size()) return false;
      ++at;
      continue;
    }
    if (!scan_plain(s, at, value, 2)) return false;
    if (key == "id") m.id = value;
    else if (key == "nodes" && answer) m.nodes = value;
    else if (key == "token") m.token = value;
    else if (!answer && key == "target") m.target = value;
    else if (!answer && key == "info_hash") m.info_hash = value;
    else if (!answer && key == "port") m.port = value;
  }
  if (at >= s.size()) return false;
  ++at;
  return true;
}

ByteString str(std::string_view v) { return std::to_string(v.size()) + ":" + ByteString(v); }

// Transaction ids travel as two little-endian bytes, the order in which handle_answer reads them
// back: 258 is sent as 02 01.
ByteString t_bytes(std::uint16_t t) {
  ByteString s;
  core::put_le16(s, t);
  return s;
}

// The compact address form used for peers and nodes: the address's four bytes as they lie in
// memory, then the port in big-endian order, so port 6881 becomes 1A E1.
ByteString addr6(std::uint32_t ip, std::uint16_t port) {
  ByteString s(reinterpret_cast<const char*>(&ip), 4);
  core::put_be16(s, port);
  return s;
}

// The caller must have checked the length: four bytes are read here, and port_of6 reads the two
// after them.
std::uint32_t ip_of6(std::string_view six) {
  std::uint32_t ip = 0;
  std::memcpy(&ip, six.data(), 4);
  return ip;
}
std::uint16_t port_of6(std::string_view six) { return core::be16_at(six, 4); }

bool blocked_or_private(std::uint32_t ip) { return overlay::is_blocked_address(ip) || overlay::is_private_address(ip); }

bool holds(const ContactList& list, const ContactPtr& c) {
  // Contacts are compared by id as well as by pointer, because take_nodes makes a new object each
  // time a node is reported.
  for (const auto& x : list)
    if (x == c || x->id == c->id) return true;
  return false;
}

}  // namespace

bool parse_krpc(std::string_view s, KrpcMessage& m) {
  m = KrpcMessage{};
  // The smallest and largest sizes and the outer "d...e" are checked first, so the scan can start
  // at offset 1.
  if (s.size() < 5 || s.size() > kMaxDatagram || s.front() != 'd' || s.back() != 'e') return false;
  std::size_t at = 1;
  std::size_t entries = 0;
  while (at < s.size() && s[at] != 'e') {
    if (++entries > kMaxEntries) return false;
    std::string_view key, value;
    if (!scan_string(s, at, key)) return false;
    // The kind comes from which of "a", "r" or "e" is met first; the "y" key is scanned but not
    // consulted. A second "a" or "r" falls through to scan_plain and cannot overwrite the first
    // one's fields.
    if ((key == "a" || key == "r") && m.kind == KrpcKind::none) {
      m.kind = key == "a" ? KrpcKind::query : KrpcKind::answer;
      if (!scan_args(s, at, m, key == "r")) return false;
      continue;
    }
    if (key == "e" && m.kind == KrpcKind::none) m.kind = KrpcKind::error;
    if (!scan_plain(s, at, value, 1)) return false;
    if (key == "q") m.method = value;
    else if (key == "t") m.t = value;
  }
  // The closing "e" must be the last byte, so trailing bytes or a dictionary cut short make the
  // message invalid.
  if (at + 1 != s.size()) return false;
  if (m.kind == KrpcKind::query && m.method != "ping" && m.method != "find_node" && m.method != "get_peers" &&
      m.method != "announce_peer")
    return false;
  return m.kind != KrpcKind::none;
}

std::size_t bencode_value_end(std::string_view text) {
  std::size_t at = 0;
  // Returns the offset just past the first value, 3 for "i5e". No valid value is empty, so 0 can
  // stand for malformed text.
  return skip_value(text, at, 0) ? at : 0;
}

mdht_id random_node_id() {
  ByteString b;
  for (int i = 0; i < 20; ++i) b += static_cast<char>(crypto::random_between(0, 255).value_or(i * 37));
  return mdht_id::from_bytes(b);
}

TMdht::TMdht(const mdht_id& own, std::uint32_t now) : table(own, now), m_random(now ^ own.w[4]) {
  table.random.seed(own.w[3] ^ now);
  started = now;
  next_own_search = now + 60;
  last_purge = now;
  // The table's callbacks carry no time, so they use last_upkeep. That is why zone_timers and
  // dht_upkeep set it before doing anything that may call back.
  table.ping = [this](const ContactPtr& c) { send_ping(c->address, c->port, last_upkeep); };
  table.start_node_search = [this](const mdht_id& target) { start_search(SearchKind::node, target, last_upkeep); };
  // Two rotations fill both secrets with random bytes. After a single one m_previous_secret would
  // still hold the starting value of m_secret, and token_valid accepts tokens made from either.
  rotate_secret();
  rotate_secret();
  last_secret_change = now;
}

TMdht::~TMdht() = default;

// --- socket ------------------------------------------------------------------------------

bool TMdht::open_dht_socket(const platform::Endpoint& local) {
  auto s = platform::UdpSocket::bind(local);
  if (!s) return false;
  m_socket = std::move(*s);
  return true;
}

std::optional<platform::Endpoint> TMdht::local_endpoint() const {
  auto e = m_socket.local_endpoint();
  if (!e) return std::nullopt;
  return *e;
}

int TMdht::receive_dht_packets(std::uint32_t now, int max) {
  if (!m_socket.is_open()) return 0;
  char buffer[kMaxDatagram];
  int n = 0;
  while (n < max) {
    platform::Endpoint from;
    auto r = m_socket.receive_from(std::span<char>(buffer, sizeof buffer), &from);
    // An error and an empty socket both end the pass; whatever is left is read at the next call.
    // The count returned includes datagrams that handle_datagram goes on to drop.
    if (!r || !*r) break;
    ++n;
    handle_datagram(std::string_view(buffer, **r), from.address.to_memory(), from.port, now);
  }
  return n;
}

void TMdht::send_dht_queue() {
  while (!queue.empty()) {
    auto& d = queue.front();
    // With no open socket, or after a send error, the datagram is dropped and the queue moves on;
    // only a full socket buffer keeps it for later. A lost query simply ages out of pending.
    if (m_socket.is_open()) {
      auto r = m_socket.send_to({platform::Ipv4::from_memory(d.address), d.port}, d.bytes);
      if (r && !*r) break;  // the socket's buffer is full: the rest waits for the next drain
    }
    queue.pop_front();
  }
}

void TMdht::queue_datagram(std::uint32_t ip, std::uint16_t port, ByteString bytes) {
  queue.push_back({ip, port, std::move(bytes)});
}

// --- tokens ----------------------------------------------------------------------------

void TMdht::rotate_secret() {
  // Keeping the old secret lets a token outlive one change. With a change every 300 seconds, a
  // token made 10 seconds after one change is accepted for about 590 seconds, one made just before
  // the next for about 300.
  m_previous_secret = m_secret;
  m_secret.clear();
  for (int i = 0; i < 20; ++i)
    m_secret += static_cast<char>(crypto::random_between(0, 255).value_or(static_cast<int>(m_random() & 0xFF)));
}

ByteString TMdht::token_for(std::uint32_t ip) const {
  // The token is derived from the secret and the asker's address, so nothing has to be stored for
  // each node that asked; the port plays no part.
  return crypto::TSha1::hash(m_secret + core::turl::ip_to_text(ip)).substr(0, 8);
}

bool TMdht::token_valid(std::uint32_t ip, std::string_view token) const {
  if (token.size() != 8) return false;
  const ByteString dotted = core::turl::ip_to_text(ip);
  return token == crypto::TSha1::hash(m_secret + dotted).substr(0, 8) ||
         token == crypto::TSha1::hash(m_previous_secret + dotted).substr(0, 8);
}

// --- queries we send -----------------------------------------------------------------------

std::uint16_t TMdht::next_transaction(DhtQuery kind, std::uint32_t ip, std::uint16_t port, std::uint32_t search,
                                      std::uint32_t now) {
  const std::uint16_t t = transaction;
  // Ids run up to 65533 and then start again at 0. Reuse does no harm in practice, since
  // handle_answer also compares address and port and pending entries last about 20 seconds.
  transaction = transaction >= 65533 ? 0 : static_cast<std::uint16_t>(transaction + 1);
  pending.push_back({now, t, kind, ip, port, search});
  return t;
}

void TMdht::send_ping(std::uint32_t ip, std::uint16_t port, std::uint32_t now) {
  // Tested before next_transaction, here and in the other senders, so that no pending entry is
  // made for a query that is not queued.
  if (queue.size() > kMaxQueue) return;
  // Search serial 0 marks a query that belongs to no search.
  const auto t = next_transaction(DhtQuery::ping, ip, port, 0, now);
  queue_datagram(ip, port, "d1:ad2:id20:" + table.own_id().to_bytes() + "e1:q4:ping1:t2:" + t_bytes(t) + "1:y1:qe");
}

void TMdht::send_find_node(std::uint32_t ip, std::uint16_t port, const mdht_id& target, std::uint32_t search,
                           std::uint32_t now) {
  if (queue.size() > kMaxQueue) return;
  const auto t = next_transaction(DhtQuery::find_node, ip, port, search, now);
  queue_datagram(ip, port,
                 "d1:ad2:id20:" + table.own_id().to_bytes() + "6:target20:" + target.to_bytes() +
                     "e1:q9:find_node1:t2:" + t_bytes(t) + "1:y1:qe");
}

void TMdht::send_get_peers(std::uint32_t ip, std::uint16_t port, const ByteString& info_hash, std::uint32_t search,
                           std::uint32_t now) {
  if (queue.size() > kMaxQueue) return;
  const auto t = next_transaction(DhtQuery::get_peers, ip, port, search, now);
  queue_datagram(ip, port,
                 "d1:ad2:id20:" + table.own_id().to_bytes() + "9:info_hash20:" + info_hash +
                     "e1:q9:get_peers1:t2:" + t_bytes(t) + "1:y1:qe");
}

void TMdht::send_announce(std::uint32_t ip, std::uint16_t port, const ByteString& info_hash, const ByteString& token,
                          std::uint32_t now) {
  if (queue.size() > kMaxQueue) return;
  const auto t = next_transaction(DhtQuery::announce_peer, ip, port, 0, now);
  const std::uint16_t ours = listen_port ? listen_port() : 0;
  // Bencode wants dictionary keys in sorted order, hence id, info_hash, port, token inside and a,
  // q, t, y outside. The port is an integer: 6881 is written "4:porti6881e".
  queue_datagram(ip, port,
                 "d1:ad2:id20:" + table.own_id().to_bytes() + "9:info_hash20:" + info_hash + "4:porti" +
                     std::to_string(ours) + "e5:token" + str(token) + "e1:q13:announce_peer1:t2:" + t_bytes(t) +
                     "1:y1:qe");
}

// --- receiving ---------------------------------------------------------------------------

void TMdht::handle_datagram(std::string_view bytes, std::uint32_t ip, std::uint16_t port, std::uint32_t now) {
  if (bytes.size() < 5 || blocked_or_private(ip)) return;
  KrpcMessage m;
  if (!parse_krpc(bytes, m)) return;
  // Any message that parses counts as a sign of life, errors included, which have no other effect.
  // dht_upkeep and zone_timers judge the network's silence by this stamp.
  last_valid_packet = now;
  if (m.kind == KrpcKind::query) answer_query(m, ip, port, now);
  else if (m.kind == KrpcKind::answer) handle_answer(m, ip, port, now);
}

ByteString TMdht::nodes_text(const mdht_id& target) const {
  ContactList list;
  table.closest_to(ContactType::fresh, target, false, true, list, 8);
  ByteString out;
  // Writes 26 bytes a node in the layout take_nodes reads, so eight contacts make a 208-byte
  // string.
  for (const auto& c : list) out += c->id.to_bytes() + addr6(c->address, c->port);
  return out;
}

void TMdht::answer_query(const KrpcMessage& m, std::uint32_t ip, std::uint16_t port, std::uint32_t now) {
  if (m.id.size() != 20) return;
  if (queue.size() > kMaxQueue) return;
  const ByteString own = table.own_id().to_bytes();
  // The leading "e" closes the "r" dictionary that each reply opens. The asker's transaction id is
  // returned unchanged, whatever its length.
  const ByteString tail = "e1:t" + str(m.t) + "1:y1:re";
  if (m.method == "ping") {
    queue_datagram(ip, port, "d1:rd2:id20:" + own + tail);
  } else if (m.method == "find_node") {
    if (m.target.size() != 20) return;
    note_node(mdht_id::from_bytes(m.id), ip, port, now);
    const ByteString nodes = nodes_text(mdht_id::from_bytes(m.target));
    if (nodes.empty()) return;
    queue_datagram(ip, port, "d1:rd2:id20:" + own + "5:nodes" + str(nodes) + tail);
  } else if (m.method == "get_peers") {
    if (m.info_hash.size() != 20) return;
    const DhtStoreEntry* entry = nullptr;
    for (const auto& e : store)
      if (e.info_hash == m.info_hash) entry = &e;
    const std::size_t peers = entry ? entry->peers.size() : 0;
    ByteString nodes;
    // Closer nodes are added while few peers are known, so the asker can carry on its search; with
    // more than 8 peers the peers alone are sent.
    if (peers <= 8) nodes = nodes_text(mdht_id::from_bytes(m.info_hash));
    if (peers == 0 && nodes.empty()) return;
    // Keys in sorted order: id, nodes, token, values.
    ByteString r = "d1:rd2:id20:" + own;
    if (!nodes.empty()) r += "5:nodes" + str(nodes);
    r += "5:token" + str(token_for(ip));
    if (peers > 0) {
      r += "6:valuesl";
      for (const auto& p : entry->peers) r += "6:" + p;
      r += "e";
    }
    queue_datagram(ip, port, r + tail);
  } else if (m.method == "announce_peer") {
    // The token shows that this address received a get_peers answer from us recently, so a sender
    // cannot register an address it does not receive at. The address stored is likewise the
    // datagram's own, not one named in the message.
    if (m.info_hash.size() != 20 || !token_valid(ip, m.token)) return;
    // Only hashes near our own id are kept, measured by the highest word of the XOR distance.
    // query_candidate uses the same radius to choose which nodes to ask for peers.
    if ((table.own_id() ^ mdht_id::from_bytes(m.info_hash)).w[0] > kAnnounceRadius) return;
    std::uint32_t announced = 0;
    auto [end, ec] = std::from_chars(m.port.data(), m.port.data() + m.port.size(), announced);
    // The whole text must be a number from 1 to 65535: an empty port, "-1", "68x" and "70000" are
    // all refused.
    if (ec != std::errc() || end != m.port.data() + m.port.size() || announced == 0 || announced > 65535) return;
    store_peer(m.info_hash, ip, static_cast<std::uint16_t>(announced), now);
    queue_datagram(ip, port, "d1:rd2:id20:" + own + tail);
  }
}

void TMdht::store_peer(const ByteString& info_hash, std::uint32_t ip, std::uint16_t port, std::uint32_t now) {
  const ByteString peer = addr6(ip, port);
  for (auto& e : store) {
    if (e.info_hash != info_hash) continue;
    // Removing the peer before adding it again keeps the list ordered from oldest to newest
    // announcement. With A, B stored, a repeat from A gives B, A, so a full list loses B first,
    // and a repeat never pushes out another peer.
    std::erase(e.peers, peer);
    if (e.peers.size() >= kMaxStorePeers) e.peers.erase(e.peers.begin());
    e.peers.push_back(peer);
    e.last_announce = now;
    return;
  }
  // When the store is full a new hash is ignored rather than replacing an old one; room appears as
  // dht_upkeep expires entries.
  if (store.size() >= kMaxStoreHashes) return;
  store.push_back({info_hash, now, {peer}});
}

void TMdht::note_node(const mdht_id& id, std::uint32_t ip, std::uint16_t port, std::uint32_t now) {
  if (auto c = table.find_by_id(id)) {
    // A known id may change its port but not its address, so a message from elsewhere cannot take
    // over a contact.
    if (c->address == ip) c->port = port;
    return;
  }
  const mdht_id d = id ^ table.own_id();
  for (std::uint32_t w : d.w)
    if (w < 10000) return;  // too close to our own id to be honest
  // One node for each address: a second id from the same address is not added.
  if (table.find_by_address(ip)) return;
  table.add(id, ip, port, now);
}

ContactList TMdht::take_nodes(std::string_view nodes, std::uint32_t now) {
  ContactList records;
  // Refused records do not count towards the limit of eight, and an incomplete record at the end
  // is ignored: 60 bytes hold two records and 8 bytes left over.
  for (std::size_t at = 0; at + kNodeEntry <= nodes.size() && records.size() < kMaxTakenNodes; at += kNodeEntry) {
    const mdht_id id = mdht_id::from_bytes(nodes.substr(at, 20));
    const std::uint32_t ip = ip_of6(nodes.substr(at + 20, 6));
    const std::uint16_t port = port_of6(nodes.substr(at + 20, 6));
    if (id.is_zero() || blocked_or_private(ip) || port == 0) continue;
    // A record that contradicts the table, by giving a known address another id or a known id
    // another address, is skipped.
    if (auto by_address = table.find_by_address(ip); by_address && !(by_address->id == id)) continue;
    if (auto by_id = table.find_by_id(id); by_id && by_id->address != ip) continue;
    // The bootstrap node stays out of the routing table but may still be handed to a search.
    if (ip != bootstrap_ip) table.add(id, ip, port, now);
    auto c = tmdhtbucket::Create(now);
    c->set_contact(id, ip, port, table.own_id());
    records.push_back(std::move(c));
  }
  return records;
}

TmDHTsearch* TMdht::find_search(std::uint32_t serial) {
  // Queries remember a serial rather than a pointer, because a search can be deleted while its
  // queries are still waiting for answers; the result is then null.
  for (auto& s : searches)
    if (s->serial == serial) return s.get();
  return nullptr;
}

void TMdht::handle_answer(const KrpcMessage& m, std::uint32_t ip, std::uint16_t port, std::uint32_t now) {
  if (m.id.size() != 20 || m.t.size() != 2) return;
  const std::uint16_t t = core::le16_at(m.t, 0);
  // Id, address and port must all match a query we sent. The entry is copied and erased at once,
  // so a repeated answer finds nothing.
  auto it = std::find_if(pending.begin(), pending.end(), [&](const DhtTransaction& p) {
    return p.t == t && p.address == ip && p.port == port;
  });
  if (it == pending.end()) return;
  const DhtTransaction tr = *it;
  pending.erase(it);
  const bool from_bootstrap = bootstrap_ip != 0 && ip == bootstrap_ip;
  const mdht_id id = mdht_id::from_bytes(m.id);
  TmDHTsearch* search = tr.search ? find_search(tr.search) : nullptr;
  // A stopping search takes no more results, but the contact that answered is still noted in the
  // table.
  if (search && search->stopping) search = nullptr;
  switch (tr.kind) {
    case DhtQuery::ping:
      if (from_bootstrap) {
        // The first contact with an empty table goes through here: the bootstrap node answers the
        // ping, is asked for nodes near our own id, and its answer fills the table through
        // take_nodes.
        send_find_node(ip, port, table.own_id(), 0, now);
      } else {
        note_node(id, ip, port, now);
        table.note_answer(ip, port, now);
      }
      break;
    case DhtQuery::get_peers: {
      if (!from_bootstrap) table.note_answer(ip, port, now);
      if (!search || !transfers) break;
      const ByteString hash = search->target.to_bytes();
      tBittorrentTransfer* transfer = nullptr;
      // The transfer is looked up again by hash, since it may have gone since the query was sent.
      // Without one, or for a private one, nothing is added or announced.
      for (auto& x : *transfers)
        if (x && x->info_hash == hash) transfer = x.get();
      if (!transfer || transfer->is_private) break;
      ++search->answers;
      std::vector<ByteString> seen;
      for (const auto& v : m.values) {
        if (v.size() != 6 || seen.size() >= 100) continue;
        if (std::find(seen.begin(), seen.end(), v) != seen.end()) continue;
        seen.push_back(v);
        transfer->add_source(ip_of6(v), port_of6(v), true, "DHT", "");
      }
      if (transfer->sources.size() >= 250) stop_search(*search, now);
      // More than 25 bytes means at least one whole node record. The stopping flag is read again
      // because the line above may just have set it.
      if (m.nodes.size() > 25 && !search->stopping) hand_nodes(*search, take_nodes(m.nodes, now), ip, port, now);
      if (!(firewalled && firewalled()) && !m.token.empty() && m.token.size() <= 64)
        send_announce(ip, port, hash, m.token, now);
      break;
    }
    case DhtQuery::find_node:
      if (!from_bootstrap) table.note_answer(ip, port, now);
      if (m.nodes.size() > 25 && (search || from_bootstrap)) {
        ContactList records = take_nodes(m.nodes, now);
        if (search) hand_nodes(*search, records, ip, port, now);
      }
      break;
    default:
      break;
  }
}

// --- searches ---------------------------------------------------------------------------

void TMdht::query_candidate(TmDHTsearch& s, const ContactPtr& c, std::uint32_t now) {
  // Nodes near the target are asked for peers, as those are the ones expected to store
  // announcements for it; farther ones are asked for nodes that lead closer.
  if (s.kind == SearchKind::peers && (c->id ^ s.target).w[0] < kAnnounceRadius)
    send_get_peers(c->address, c->port, s.target.to_bytes(), s.serial, now);
  else
    send_find_node(c->address, c->port, s.target, s.serial, now);
}

void TMdht::hand_nodes(TmDHTsearch& s, const ContactList& records, std::uint32_t ip, std::uint16_t port,
                       std::uint32_t now) {
  s.last_activity = now;
  s.received.insert(s.received.end(), records.begin(), records.end());
  ContactPtr from;
  for (const auto& c : s.asked)
    if (c->address == ip && c->port == port) from = c;
  // Only a node this search asked can steer it; otherwise the records stay in received and go no
  // further.
  if (!from) return;
  if (!holds(s.answered, from)) s.answered.push_back(from);
  const std::uint32_t from_d = (from->id ^ s.target).w[0];
  for (const auto& r : records) {
    if (holds(s.candidates, r) || holds(s.asked, r)) continue;
    s.candidates.push_back(r);
    const std::uint32_t d = (r->id ^ s.target).w[0];
    // A record farther from the target than the node that named it waits among the candidates. A
    // nearer one may join the best three and is then asked at once: with best at 10, 20 and 30 and
    // the answerer at 25, a record at 15 replaces 30, while one at 28 waits.
    if (d > from_d) continue;
    bool joined = false;
    if (s.best.size() < 3) {
      s.best.push_back(r);
      joined = true;
    } else {
      auto far = std::max_element(s.best.begin(), s.best.end(), [&](const ContactPtr& a, const ContactPtr& b) {
        return (a->id ^ s.target).w[0] < (b->id ^ s.target).w[0];
      });
      if (d < ((*far)->id ^ s.target).w[0]) {
        *far = r;
        joined = true;
      }
    }
    if (!joined || s.stopping) continue;
    std::erase(s.candidates, r);
    s.asked.push_back(r);
    query_candidate(s, r, now);
  }
  // Node searches count their answers here, peer searches in handle_answer, so neither is counted
  // twice.
  if (s.kind == SearchKind::node) ++s.answers;
}

bool TMdht::start_search(SearchKind kind, const mdht_id& target, std::uint32_t now) {
  // One search for each target, whatever its kind; a stopping search still holds its target until
  // dht_upkeep deletes it.
  for (const auto& s : searches)
    if (s->target == target) return false;
  auto s = std::make_unique<TmDHTsearch>();
  s->serial = m_next_serial++;
  s->kind = kind;
  s->target = target;
  s->started = s->last_activity = now;
  table.closest_to(ContactType::unproven, target, true, true, s->candidates, 50);
  // The candidates are used up as they are asked, so the first list is kept apart for dht_upkeep
  // to lower in_use on each of its contacts when the search ends.
  s->initial = s->candidates;
  TmDHTsearch& ref = *s;
  searches.push_back(std::move(s));
  // With no contacts the result is false, yet the search stays listed until it is stopped and
  // deleted, and refuses others for its target meanwhile.
  if (ref.candidates.empty()) return false;
  for (int i = 0; i < 3 && !ref.candidates.empty(); ++i) {
    ContactPtr c = ref.candidates.front();
    ref.candidates.erase(ref.candidates.begin());
    ref.asked.push_back(c);
    // A close node gets get_peers at once: in a small network the first
    // nodes asked may be the only ones that hold the peers.
    query_candidate(ref, c, now);
  }
  return true;
}

void TMdht::stop_search(TmDHTsearch& s, std::uint32_t now) {
  if (s.stopping) return;
  s.stopping = true;
  const std::uint32_t limit = s.kind == SearchKind::peers ? 80 : 45;
  // Moves the start back so that dht_upkeep deletes the search in 15 seconds at the latest: a peer
  // search gets an age of 65 against its limit of 80. The limits must match those in dht_upkeep.
  s.started = now - (limit - 15);
}

void TMdht::advance_search(TmDHTsearch& s, std::uint32_t now) {
  if (s.stopping) return;
  const std::uint32_t age = now - s.started;
  if (s.kind == SearchKind::peers && (s.answers >= 60 || age >= 75)) {
    stop_search(s, now);
    return;
  }
  if (s.candidates.empty() && age > 10) {
    stop_search(s, now);
    return;
  }
  // While useful answers arrive, hand_nodes keeps the search going by itself. After 3 seconds
  // without one, each pass asks up to four more of the nearest candidates.
  if (now - s.last_activity < 3) return;
  sort_by_distance(s.candidates, s.target);
  int sent = 0;
  while (sent < 4 && !s.candidates.empty()) {
    ContactPtr c = s.candidates.front();
    s.candidates.erase(s.candidates.begin());
    if (holds(s.asked, c)) continue;
    s.asked.push_back(c);
    query_candidate(s, c, now);
    ++sent;
  }
}

bool TMdht::search_own_node(std::uint32_t now) { return start_search(SearchKind::node, table.own_id(), now); }

bool TMdht::search_torrent_peers(tBittorrentTransfer& t, std::uint32_t now) {
  // A private torrent is never searched or announced: the DHT would publish
  // its hash and our address to everyone.
  if (t.info_hash.size() != 20 || t.is_private) return false;
  const bool started_one = start_search(SearchKind::peers, mdht_id::from_bytes(t.info_hash), now);
  // Stamped only on success, so a transfer whose search could not start stays first in line for
  // another try.
  if (started_one) t.dht_search_stamp = now;
  return started_one;
}

void TMdht::add_ping_address(std::uint32_t ip, std::uint16_t port) {
  if (ping_list.size() >= kMaxPingList || port == 0 || blocked_or_private(ip)) return;
  const ByteString a = addr6(ip, port);
  if (std::find(ping_list.begin(), ping_list.end(), a) == ping_list.end()) ping_list.push_back(a);
}

// --- upkeep ------------------------------------------------------------------------------

void TMdht::bootstrap(std::uint32_t now) {
  // Known addresses are tried first, one each call and in random order; the bootstrap host is used
  // only once the list is empty, and at most every 900 seconds.
  if (!ping_list.empty()) {
    if (ping_list.size() > 1) std::shuffle(ping_list.begin(), ping_list.end(), m_random);
    const ByteString a = ping_list.front();
    ping_list.erase(ping_list.begin());
    send_ping(ip_of6(a), port_of6(a), now);
    return;
  }
  if (bootstrap_host.empty() || (last_bootstrap != 0 && now - last_bootstrap < 900)) return;
  // Set before the name is resolved, so a failed lookup also waits the full 900 seconds.
  last_bootstrap = now;
  ByteString host = bootstrap_host;
  std::uint16_t port = kDefaultBootstrapPort;
  if (auto colon = host.rfind(':'); colon != ByteString::npos) {
    std::uint32_t p = 0;
    auto [end, ec] = std::from_chars(host.data() + colon + 1, host.data() + host.size(), p);
    // Only a valid port that takes up the whole text after the last colon is split off:
    // "host:7000" gives "host" and 7000. Otherwise the text stays whole and the default port is
    // used.
    if (ec == std::errc() && end == host.data() + host.size() && p > 0 && p < 65536) {
      port = static_cast<std::uint16_t>(p);
      host.resize(colon);
    }
  }
  std::uint32_t ip = overlay::ipv4_value(host);
  if (ip == 0 && resolve) ip = resolve(host);
  if (ip == 0) return;
  bootstrap_ip = ip;
  bootstrap_port = port;
  send_ping(ip, port, now);
}

void TMdht::zone_timers(std::uint32_t now) {
  last_upkeep = now;
  // Never having heard anything does not count as a long silence.
  const bool long_silence = last_valid_packet != 0 && now - last_valid_packet > 900;
  table.timer_pass(now, long_silence);
}

void TMdht::dht_upkeep(std::uint32_t now) {
  last_upkeep = now;
  if ((last_valid_packet == 0 || now - last_valid_packet > 1200) && now - started > 60) bootstrap(now);
  for (std::size_t i = 0; i < searches.size(); ++i) advance_search(*searches[i], now);
  // Deletion after the pass: advancing may hand out contacts of any search.
  std::erase_if(searches, [now](const std::unique_ptr<TmDHTsearch>& s) {
    const std::uint32_t age = now - s->started;
    // A node search ends at 45 seconds, or from 10 seconds once it has more than 9 answers; a peer
    // search ends at 80. The predicate runs once for each search, so in_use is lowered once for
    // each initial contact.
    const bool done = s->kind == SearchKind::node ? (age >= 45 || (s->answers > 9 && age >= 10)) : age >= 80;
    if (done)
      for (auto& c : s->initial)
        if (c->in_use > 0) --c->in_use;
    return done;
  });
  // An answer arriving more than 20 seconds after its query finds no entry and is ignored.
  std::erase_if(pending, [now](const DhtTransaction& p) { return now - p.sent > 20; });
  bool peer_search = false;
  for (const auto& s : searches) peer_search = peer_search || s->kind == SearchKind::peers;
  // One peer search runs at a time, and the time stamp keeps several calls within one second from
  // each trying a transfer.
  if (!peer_search && now - started > 20 && transfers && now != last_transfer_try) {
    last_transfer_try = now;
    std::vector<tBittorrentTransfer*> order;
    for (auto& t : *transfers)
      if (t) order.push_back(t.get());
    // The transfer searched longest ago comes first, and a stamp of 0, never searched, comes
    // before them all; equal stamps keep the list's order.
    std::stable_sort(order.begin(), order.end(),
                     [](auto* a, auto* b) { return a->dht_search_stamp < b->dht_search_stamp; });
    for (auto* t : order) {
      if (t->state == TransferState::stopped || t->state == TransferState::preparing || t->is_private ||
          t->sources.size() > 200)
        continue;
      if (t->dht_search_stamp != 0 && now - t->dht_search_stamp <= 900) continue;
      search_torrent_peers(*t, now);
      break;  // one transfer per second
    }
  }
  if (now - last_purge >= 1800) {
    last_purge = now;
    // Expiry is by hash, not by peer: one fresh announcement keeps all the peers stored under it.
    std::erase_if(store, [now](const DhtStoreEntry& e) { return now - e.last_announce > 1800; });
  }
  if (now - last_secret_change >= 300) {
    last_secret_change = now;
    rotate_secret();
  }
  // The signed difference stays right when the 32-bit clock wraps: with now at 5 and the due time
  // at 4294967290 it is 11, so the search is due. The next time is set only if a search started,
  // so a failed one is tried again at the next pass.
  if (static_cast<std::int32_t>(now - next_own_search) >= 0 && search_own_node(now)) next_own_search = now + 1080;
}

}  // namespace nelvo::bt
