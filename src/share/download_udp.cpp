// The download client's UDP route: when neither this node nor a source can
// take a TCP connection, the source's push host is asked (RouterUdp::relay)
// to make the source ping us and to tell us its UDP port; then the source is
// greeted (UdpOp::query), its piece-hash table fetched in 1000-byte slices
// (UdpOp::table) when the download has none, and ranges fetched one block
// of up to 8192 bytes per request (UdpOp::data).
//
// What must stay true:
//  - only datagrams from the chosen push host (while asking) or from the
//    source itself count; every answer must echo our hash and transfer id;
//  - a datagram is checked for its length before any byte is read, and a
//    table slice is written only next to what is already held (no gaps) and
//    within the table's bounded size;
//  - data is taken only when its declared length matches and, when a SHA-1
//    came with it, the digest matches; it lands at the range's running offset.
#include <algorithm>

#include "crypto/random.h"
#include "core/bytes.h"
#include "crypto/sha1.h"
#include "overlay/nodes.h"
#include "overlay/router_wire.h"
#include "share/download_internal.h"
#include "share/file_io.h"
#include "share/upload_wire.h"

namespace nelvo::share {

namespace {

// Unanswered sends allowed before step_udp_source gives up. The count starts again at each
// restart_udp, so it limits silence within one exchange and not the sends of a whole transfer.
constexpr std::uint32_t kUdpTries = 5;
constexpr std::size_t kUdpBlock = 8192;
// 16 MiB, the same bound as kMaxPieceTable. The table is collected in the source's `buffer`, so
// this caps what a source can make us hold in memory.
constexpr std::size_t kUdpMaxTable = 16 * 1048576;
constexpr char kUdpVersion[] = "KZAR 0.0.1.3054";

// The 25 bytes every request to a source begins with: the opcode, the 20-byte hash and the
// transfer id, low byte first. Request-specific values therefore start at byte 25.
ByteString udp_head(UdpOp op, const tdownload_session& s, const tdownload_resource& r) {
  ByteString d(1, udp_op_byte(op));
  d += s.hash;
  core::put_le32(d, r.udp_id);
  return d;
}

// The length test comes first because the hash (bytes 1 to 20) and the id (bytes 21 to 24) are
// read straight after it. The opcode is left to the caller.
bool echoes(std::string_view d, const tdownload_session& s, const tdownload_resource& r) {
  return d.size() >= 25 && d.substr(1, 20) == s.hash && core::le32_at(d, 21) == r.udp_id;
}

// One datagram of at most `limit` bytes (longer ones are cut and read as
// such), or none.
std::optional<std::pair<ByteString, platform::Endpoint>> next_datagram(tdownload_resource& r, std::size_t limit) {
  // No socket, nothing waiting and a failed receive all come back as none. An empty datagram does
  // not: it yields an empty string, so callers must test the length before reading d[0].
  if (!r.udp || !r.udp->readable()) return std::nullopt;
  char buf[10000];
  platform::Endpoint from;
  auto got = r.udp->receive_from(std::span<char>(buf, std::min(sizeof buf, limit)), &from);
  if (!got || !*got) return std::nullopt;
  return std::make_pair(ByteString(buf, **got), from);
}

ByteString random_hex4() {
  static const char* const kHex = "0123456789ABCDEF";
  ByteString h;
  // When the random source fails, the digit becomes 0, so the result is four characters long in
  // either case.
  for (int i = 0; i < 4; ++i) h.push_back(kHex[crypto::random_between(0, 15).value_or(0)]);
  return h;
}

// The source's shown name from what an answer carried: nick@client, a made-up
// nick when only the client is known, "@????" when neither is and the
// current one is too short to keep.
void name_source(tdownload_resource& r, const ByteString& nick, const ByteString& client_text) {
  // A nick that comes without a client is not used: the name then changes only if the current one
  // is shorter than two characters. The stored client_version is the full text, not the shortened
  // name.
  const ByteString client = client_text.empty() ? ByteString() : client_name_of(client_text);
  if (!nick.empty() && !client.empty()) {
    r.nick = nick + "@" + client;
  } else if (!client.empty()) {
    r.nick = "nelvo_" + random_hex4() + "@" + client;
  } else if (r.nick.size() < 2) {
    r.nick = "nelvo_" + random_hex4() + "@????";
  }
  if (!client_text.empty()) r.client_version = client_text;
}

}  // namespace

UdpDataAnswer read_udp_data_answer(std::string_view d) {
  UdpDataAnswer a;
  // The data field comes first here: length at bytes 33 and 34, type at 35, data from 36. `fields`
  // stays false, which tells udp_read_data to leave the source's name alone.
  if (d.size() >= 36 && static_cast<RequestField>(d[35]) == RequestField::udp_data) {
    const std::size_t len = core::le16_at(d, 33);
    a.data = d.substr(36);
    a.ok = a.data.size() == len;
    return a;
  }
  std::size_t at = 33;
  // Each field is a 16-bit length, a type byte and the value. A 5-byte alias at 33 has its value
  // at 36 to 40, and the next field starts at 41. The data field ends the walk, and its length
  // must equal all that is left.
  while (at + 3 <= d.size()) {
    const std::size_t len = core::le16_at(d, at);
    const auto type = static_cast<RequestField>(d[at + 2]);
    at += 3;
    if (type == RequestField::udp_data) {
      a.data = d.substr(at);
      a.ok = a.data.size() == len;
      return a;
    }
    // A field running past the datagram ends the reading with `ok` still false; the fields read
    // before it are kept.
    if (at + len > d.size()) return a;
    const std::string_view value = d.substr(at, len);
    at += len;
    a.fields = true;
    switch (type) {
      case RequestField::alias: a.nick = ByteString(value); break;
      case RequestField::alt_sources: a.alt_sources = ByteString(value); break;
      case RequestField::version: a.client = ByteString(value); break;
      case RequestField::address_block: a.address_block = ByteString(value); break;
      case RequestField::udp_digest:
        if (value.size() == 20) a.digest = ByteString(value);
        break;
      // Unknown types are skipped by their length, so they do not disturb the fields after them.
      default: break;
    }
  }
  return a;
}

// Returns false with the source untouched when it has no push host or the socket cannot be bound.
// Otherwise the source owns a fresh socket and a random transfer id of at least 1, and the push
// host is asked at once if a session is set; if not, step_udp_source sends the first request.
bool tdownload::start_udp_route(tdownload_resource& r) {
  if (r.push_hosts.empty()) return false;
  const auto port = static_cast<std::uint16_t>(1024 + crypto::random_between(0, 58999).value_or(0));
  // Port 0 leaves the choice of a free port to the operating system.
  const auto bind_port = static_cast<std::uint16_t>(m_env.udp_bind_address.any() ? port : 0);
  auto sock = platform::UdpSocket::bind({m_env.udp_bind_address, bind_port});
  if (!sock) return false;
  r.udp.emplace(std::move(*sock));
  r.udp_id = static_cast<std::uint32_t>(crypto::random_between(1, 0x7FFFFFFF).value_or(1));
  r.push_host_address(r.udp_host, r.udp_host_port);
  r.udp_port = 0;
  r.restart_udp(1000);
  r.udp_last_send = 0;
  r.state = SourceState::udp_ask_push;
  r.state_tick = m_now;
  if (r.session) udp_ask_push_host(*r.session, r);
  return true;
}

void tdownload::udp_release(tdownload_resource& r) {
  // The count is settled before release_source runs, while the state still says that this source
  // was receiving.
  if (r.state == SourceState::udp_receiving && r.session) settle_receiving_count(*r.session);
  r.udp.reset();
  release_source(r, true);
}

bool tdownload::udp_due(tdownload_resource& r) const {
  return !r.udp_sent_once || m_now - r.udp_last_send >= r.udp_interval;
}

// Callers may call this on every step: it sends only when due, so restart_udp must come first when
// a request has to leave at once. A failed send still counts as a try. With doubling from 1000 ms,
// the five sends fall at about 0, 2, 6, 14 and 30 seconds; without it, from 5000 ms, at 0, 5, 10,
// 15 and 20.
void tdownload::udp_send(tdownload_resource& r, const platform::Endpoint& to, const ByteString& d, bool doubling) {
  if (!udp_due(r) || !r.udp) return;
  (void)r.udp->send_to(to, d);
  r.udp_sent_once = true;
  r.udp_last_send = m_now;
  ++r.udp_retries;
  if (doubling) r.udp_interval *= 2;
}

void tdownload::udp_ask_push_host(tdownload_session& s, tdownload_resource& r) {
  ByteString d(1, overlay::router_udp_byte(overlay::RouterUdp::relay));
  core::put_le32(d, r.address);
  d += s.hash;
  core::put_le32(d, r.udp_id);
  udp_send(r, {platform::Ipv4::from_memory(r.udp_host), r.udp_host_port}, d, true);
}

void tdownload::udp_send_hello(tdownload_session& s, tdownload_resource& r) {
  udp_send(r, {platform::Ipv4::from_memory(r.address), r.udp_port}, udp_head(UdpOp::query, s, r), true);
}

void tdownload::udp_request_piece_table(tdownload_session& s, tdownload_resource& r) {
  s.piece_hash_request = true;
  ByteString d = udp_head(UdpOp::table, s, r);
  // The bytes already held are the offset asked for, so a repeated request resumes at the first
  // missing byte.
  core::put_le32(d, static_cast<std::uint32_t>(r.buffer.size()));
  udp_send(r, {platform::Ipv4::from_memory(r.address), r.udp_port}, d, true);
}

void tdownload::udp_request_range(tdownload_session& s, tdownload_resource& r) {
  const std::uint64_t length = r.range_end - r.range_start + 1;
  // The min keeps the unsigned subtraction from wrapping when more than the range's length was
  // counted.
  const std::uint64_t missing = length - std::min(length, r.received_in_range);
  ByteString d = udp_head(UdpOp::data, s, r);
  core::put_le64(d, r.range_start + r.received_in_range);
  // A rest above one block is asked for with length 0. For the range 0 to 19999 with 8192 bytes
  // received, 11808 are missing and 0 is sent; with 16384 received, the last 3616 are asked for by
  // number.
  core::put_le16(d, missing <= kUdpBlock ? static_cast<std::uint16_t>(missing) : 0);
  // Only requests made before a range's first block carry these fields; once the state is
  // udp_receiving, the bare head, offset and length are enough.
  if (r.state == SourceState::udp_requesting) {
    d += typed_field(RequestField::version, kUdpVersion);
    d += typed_field(RequestField::alias, m_env.alias());
    d += typed_field(RequestField::plain_client_info, client_info_encoded(s, false));
    d += typed_field(RequestField::address_block, m_env.my_address_block());
    d += typed_field(RequestField::alt_sources, alt_sources_field(s, r));
  }
  udp_send(r, {platform::Ipv4::from_memory(r.address), r.udp_port}, d, false);
}

// Reads at most one datagram per call. Only when none was waiting does it check the tries and
// repeat the state's request, which udp_send holds back until it is due.
void tdownload::step_udp_source(tdownload_session& s, tdownload_resource& r) {
  if (!r.udp) return udp_release(r);
  const SourceState state = r.state;
  bool handled = false;
  switch (state) {
    case SourceState::udp_ask_push: handled = udp_read_ask(s, r); break;
    case SourceState::udp_greeting: handled = udp_read_hello(s, r); break;
    case SourceState::udp_piece_hashes: handled = udp_read_table(s, r); break;
    case SourceState::udp_requesting:
    case SourceState::udp_receiving: handled = udp_read_data(s, r); break;
    default: return;
  }
  // A reader that returned true may have freed `r` through remove_source, so nothing may touch it
  // from here on. False means that no datagram came and the state is unchanged.
  if (handled) return;
  if (r.udp_retries >= kUdpTries) {
    // The silent push host is dropped before the release, so that a later attempt does not choose
    // it again.
    if (state == SourceState::udp_ask_push) r.remove_push_host(r.udp_host);
    if (state == SourceState::udp_piece_hashes) r.piece_hash_fetcher = false;
    return udp_release(r);
  }
  switch (state) {
    case SourceState::udp_ask_push: udp_ask_push_host(s, r); break;
    case SourceState::udp_greeting: udp_send_hello(s, r); break;
    case SourceState::udp_piece_hashes: udp_request_piece_table(s, r); break;
    default: udp_request_range(s, r); break;
  }
}

bool tdownload::udp_read_ask(tdownload_session& s, tdownload_resource& r) {
  auto got = next_datagram(r, 50);
  if (!got) return false;
  const auto& [d, from] = *got;
  const std::uint32_t sender = from.address.to_memory();
  // The restart clears the pacing left from asking the push host; without it the hello could wait
  // for the doubled interval.
  auto greet = [&] {
    r.state = SourceState::udp_greeting;
    r.restart_udp(1000);
    udp_send_hello(s, r);
  };
  if (sender == r.udp_host && from.port == r.udp_host_port) {
    // The length test stands first, so an empty datagram never reaches d[0]. A short answer counts
    // as a refusal and costs the push host its place in the list.
    if (d.size() < 29 || d[0] == overlay::router_udp_byte(overlay::RouterUdp::relay_no_leaf) ||
        d[0] == overlay::router_udp_byte(overlay::RouterUdp::relay_no_port)) {
      r.remove_push_host(r.udp_host);
      udp_release(r);
      return true;
    }
    if (d[0] == overlay::router_udp_byte(overlay::RouterUdp::relay_done)) {
      r.udp_port = core::le16_at(d, 1);
      greet();
    }
    return true;
  }
  if (sender == r.address) {
    // The port the datagram really came from is taken, as it is the one that reaches the source
    // through its firewall. Only an exact one-byte ping leads to the greeting.
    r.udp_port = from.port;
    if (d == ByteString(1, udp_op_byte(UdpOp::ping))) greet();
  }
  return true;
}

bool tdownload::udp_read_hello(tdownload_session& s, tdownload_resource& r) {
  auto got = next_datagram(r, 100);
  if (!got) return false;
  const auto& [d, from] = *got;
  if (from.address.to_memory() != r.address) {
    udp_release(r);
    return true;
  }
  r.udp_port = from.port;
  if (d.empty()) return true;
  if (d[0] == udp_op_byte(UdpOp::ping)) {
    r.restart_udp(2000);
    udp_send_hello(s, r);
    return true;
  }
  if (d[0] != udp_op_byte(UdpOp::query_yes)) {
    remove_source(r, false);  // frees r
    return true;
  }
  // While another source is fetching the piece-hash table, this one is let go: it has no pieces to
  // choose from yet and must not fetch the table a second time.
  if (!echoes(d, s, r) || (s.piece_hash_request && !r.piece_hash_fetcher)) {
    udp_release(r);
    return true;
  }
  // Without this reset, the table request below would be held back by the hello's pacing.
  r.udp_retries = 0;
  r.udp_sent_once = false;
  // No pieces yet, though the sizes are known: this source becomes the table's fetcher and starts
  // from an empty buffer, because the buffer's size is the offset requested.
  if (s.pieces.empty() && s.piece_size > 0 && s.size > 0) {
    give_up_piece(r);
    r.range_start = 0;
    r.range_end = 2;
    r.piece_hash_fetcher = true;
    r.buffer.clear();
    r.udp_interval = 1000;
    r.state = SourceState::udp_piece_hashes;
    udp_request_piece_table(s, r);
    return true;
  }
  udp_next_range(s, r);
  return true;
}

void tdownload::udp_next_range(tdownload_session& s, tdownload_resource& r) {
  r.state = SourceState::udp_requesting;
  if (!pick_piece_for_source(s, r)) {
    udp_release(r);
    return;
  }
  // The pacing and the running offset are reset before the request, which computes its offset from
  // received_in_range and would otherwise skip the start of the new range.
  r.restart_udp(5000);
  r.received_in_range = 0;
  udp_request_range(s, r);
}

bool tdownload::udp_read_table(tdownload_session& s, tdownload_resource& r) {
  // The limit is above the 1033 bytes of a full slice, so an overlong datagram is not cut to
  // exactly that size and mistaken for one.
  auto got = next_datagram(r, 1051);
  if (!got) return false;
  const auto& [d, from] = *got;
  if (from.address.to_memory() != r.address) return true;
  r.udp_port = from.port;
  if (d.size() <= 28) return true;
  if (!echoes(d, s, r)) {
    udp_release(r);
    return true;
  }
  switch (static_cast<UdpOp>(d[0])) {
    case UdpOp::data_reply: {
      if (d.size() < 34) return true;
      const std::uint32_t offset = core::le32_at(d, 25);
      const std::string_view slice = std::string_view(d).substr(33);
      // Slices land only next to what is held: no gaps, bounded in size.
      if (offset > r.buffer.size() || offset + slice.size() > kUdpMaxTable) {
        r.piece_hash_fetcher = false;
        udp_release(r);
        return true;
      }
      // Cutting back to the offset makes a repeated slice harmless. With 2000 bytes held, a second
      // copy of the slice at 1000 cuts the buffer to 1000 and refills it to 2000.
      r.buffer.resize(offset);
      r.buffer += slice;
      // 33 bytes of head and 1000 of table: a full slice, so more may follow. A table of 2345
      // bytes ends with a slice of 345; one of exactly 2000 bytes needs table_end to finish.
      if (d.size() == 1033) {
        r.restart_udp(1000);
        udp_request_piece_table(s, r);
        return true;
      }
      udp_table_done(s, r);
      return true;
    }
    case UdpOp::table_end:
      udp_table_done(s, r);
      return true;
    case UdpOp::table_none:
    case UdpOp::table_unreadable:
    case UdpOp::table_not_shared:
      r.piece_hash_fetcher = false;
      // Clearing the session's flag lets the next greeted source past the test in udp_read_hello,
      // so that it can try the table instead.
      s.piece_hash_request = false;
      udp_release(r);
      return true;
    default:
      return true;
  }
}

void tdownload::udp_table_done(tdownload_session& s, tdownload_resource& r) {
  if (check_received_table(r.buffer, s) != TableCheck::complete) {
    r.piece_hash_fetcher = false;
    s.piece_hash_request = false;
    r.buffer.clear();
    udp_release(r);
    return;
  }
  if (!adopt_received_table(s, r)) {
    r.no_piece_hashes = true;
    udp_release(r);
    return;
  }
  r.range_start = r.range_end = 0;
  // The source is greeted again instead of being asked for data directly. With the session's
  // pieces in place, its next yes leads to udp_next_range.
  r.state = SourceState::udp_greeting;
  r.restart_udp(1000);
  r.received_in_range = 0;
  udp_send_hello(s, r);
}

bool tdownload::udp_read_data(tdownload_session& s, tdownload_resource& r) {
  auto got = next_datagram(r, 10000);
  if (!got) return false;
  const auto& [d, from] = *got;
  if (from.address.to_memory() != r.address) return true;
  r.udp_port = from.port;
  if (d.size() <= 32) return true;
  if (!echoes(d, s, r)) {
    udp_release(r);
    return true;
  }
  switch (static_cast<UdpOp>(d[0])) {
    case UdpOp::data_reply: break;
    case UdpOp::busy: {
      const UdpDataAnswer busy = read_udp_data_answer(d);
      if (!busy.alt_sources.empty()) add_sources_from_alt(s, busy.alt_sources);
      // The first 10 bytes of the address block are not push hosts; the packed list follows them.
      if (busy.address_block.size() >= 10) r.set_push_hosts(std::string_view(busy.address_block).substr(10));
      name_source(r, busy.nick.empty() ? "nelvo_" + random_hex4() : busy.nick,
                  busy.client.empty() ? ByteString("KZAR") : busy.client);
      // A busy source stays in the list and is not due again for 60 seconds; 102 is the queue
      // position that means busy.
      r.next_poll = m_now + 60000;
      r.queue_position = 102;
      udp_release(r);
      return true;
    }
    case UdpOp::refused:
      remove_source(r, false);
      return true;
    case UdpOp::details:
      name_source(r, {}, {});  // the details themselves change nothing
      return true;
    default:
      return true;
  }
  // Only the block at the running offset is taken. After 8192 bytes of a range starting at 0, a
  // late copy of the block at 0 is dropped here, and the timed repeat in step_udp_source keeps the
  // transfer going.
  if (core::le64_at(d, 25) != r.range_start + r.received_in_range) return true;
  const UdpDataAnswer a = read_udp_data_answer(d);
  if (a.fields) name_source(r, a.nick, a.client);
  if (!a.alt_sources.empty()) add_sources_from_alt(s, a.alt_sources);
  if (a.address_block.size() >= 10) r.set_push_hosts(std::string_view(a.address_block).substr(10));
  const std::optional<ByteString>& digest = a.digest;
  const std::string_view data = a.data;
  const bool has_data = a.ok;
  // A source without a piece may deliver only while the session has no piece list at all.
  if (!has_data || (!r.piece && !s.pieces.empty())) return true;
  // A damaged block is asked for again at the same offset, since nothing was written and the
  // counters have not moved. The restart makes the request leave now and not after the interval.
  if (digest && crypto::TSha1::hash(data) != *digest) {
    r.restart_udp(5000);
    udp_request_range(s, r);
    return true;
  }
  if (r.state == SourceState::udp_requesting) {
    if (s.error != 0 || !s.data) {
      udp_release(r);
      return true;
    }
    begin_range_transfer(s, r, SourceState::udp_receiving);
  }
  // Cut to what the range still lacks, so that an oversized block cannot write into the bytes
  // after it: with 3616 remaining, 8192 received bytes give 3616.
  const std::string_view taken = data.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), r.remaining)));
  if (!write_received_data(r, taken)) {
    udp_release(r);
    return true;
  }
  // Each accepted block resets the tries and asks for the next one at once, so a long range is
  // limited only by consecutive silence.
  if (r.remaining > 0) {
    r.restart_udp(5000);
    udp_request_range(s, r);
    return true;
  }
  // The range is whole: the next one is chosen and asked for in state 11.
  settle_receiving_count(s);
  // The state moves back only after the count was settled, the same order as in udp_release.
  r.state = SourceState::udp_requesting;
  range_finished(r);
  return true;
}

}  // namespace nelvo::share
