// The upload server's UDP service: once this node knows it is firewalled, a
// router that keeps it alive asks it to ping a downloader's address; that
// downloader may then ask over UDP whether a file is here, fetch its
// piece-hash table in 1000-byte slices and fetch the file in blocks of up
// to 8192 bytes, one datagram per request.
//
// What must stay true:
//  - only a router in the keep-alive list names ping targets;
//  - table slices (1033 bytes) and data blocks (up to 8 KiB) go only to an
//    address that is a ping target (within its seven pings) or holds a live
//    UDP session, so a forged source address gets nothing reflected at it;
//  - every datagram is checked for its opcode's length before a byte of it
//    is read; replies never exceed 10000 bytes;
//  - UDP sessions hold upload slots and end 60 s after their last request.
#include <algorithm>
#include <new>

#include "core/failure.h"
#include "core/bytes.h"
#include "core/util.h"
#include "crypto/sha1.h"
#include "overlay/kzar.h"
#include "overlay/nodes.h"
#include "overlay/router_wire.h"
#include "share/file_io.h"
#include "share/index.h"
#include "share/upload.h"
#include "share/upload_wire.h"

namespace nelvo::share {

namespace {

constexpr std::size_t kUdpMax = 10000;
constexpr std::size_t kUdpBlock = 8192;
constexpr std::size_t kUdpSlice = 1000;
constexpr std::uint32_t kUdpSessionIdleMs = 60000;
constexpr std::uint32_t kPings = 7;
// Bounds on what peers can make this node hold: ping targets (named by
// routers) and UDP sessions (each keeps a file open; small files skip the
// slot rule, so without a bound a peer could open one per transfer id).
constexpr std::size_t kMaxPingTargets = 256;
constexpr std::size_t kMaxUdpSessions = 100;
// Piece-hash records larger than this are not served over UDP.
constexpr std::uint64_t kMaxUdpTable = 16 * 1048576;

constexpr std::uint8_t opcode(UdpOp op) { return static_cast<std::uint8_t>(op); }
constexpr std::uint8_t opcode(overlay::RouterUdp op) { return static_cast<std::uint8_t>(op); }
static_assert(opcode(overlay::RouterUdp::echo_answer) < opcode(UdpOp::query),
              "router and transfer opcodes arrive on one socket and must not overlap");

ByteString echo(std::string_view d, UdpOp op, std::size_t upto = std::string_view::npos) {
  ByteString out(d.substr(0, upto));
  out[0] = udp_op_byte(op);
  return out;
}

ByteString lower_extension(const ByteString& path) {
  const std::size_t dot = path.find_last_of('.');
  const std::size_t slash = path.find_last_of('/');
  if (dot == ByteString::npos || (slash != ByteString::npos && slash > dot)) return {};
  ByteString e = path.substr(dot);
  for (char& c : e)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return e;
}

}  // namespace

std::uint16_t tupload::udp_port() const {
  auto e = m_udp.local_endpoint();
  return e ? e->port : 0;
}

void tupload::open_udp_when_firewalled() {
  if (m_udp.is_open()) return;
  bool firewalled = false;
  on_main([&] { firewalled = m_env.firewalled && m_env.firewalled(); });
  if (firewalled) open_udp_socket();
}

bool tupload::open_udp_socket() {
  if (m_udp.is_open()) return true;
  const std::uint16_t port = m_env.port();
  // Port 0 (tests) lets the system choose.
  const std::uint16_t wanted = port == 0 || port == 65535 ? 0 : static_cast<std::uint16_t>(port + 1);
  auto s = platform::UdpSocket::bind({m_env.listen_address, wanted});
  if (!s) return false;
  m_udp = std::move(*s);
  return true;
}

void tupload::send_udp(const platform::Endpoint& to, std::string_view d) {
  if (d.size() > kUdpMax) return;
  (void)m_udp.send_to(to, d);
}

bool tupload::receive_udp() {
  if (!m_udp.is_open() || !m_udp.readable()) return false;
  char buf[kUdpMax];
  platform::Endpoint from;
  auto got = m_udp.receive_from(std::span<char>(buf, sizeof buf), &from);
  if (!got || !*got) return false;
  // A failing datagram is dropped; the service goes on.
  static core::FailureSite site("share upload: datagram");
  try {
    site.pass();
    handle_udp(std::string_view(buf, **got), from);
  } catch (...) {
    site.drop();
  }
  return true;
}

bool tupload::is_ping_target(std::uint32_t ipv4) const {
  return std::any_of(m_ping_targets.begin(), m_ping_targets.end(),
                     [&](const UdpPingTarget& t) { return t.ipv4 == ipv4; });
}

bool tupload::udp_sender_proven(const platform::Endpoint& from) const {
  const std::uint32_t ip = from.address.to_memory();
  if (is_ping_target(ip)) return true;
  return std::any_of(m_udp_sessions.begin(), m_udp_sessions.end(),
                     [&](const auto& s) { return s->address == ip && s->port == from.port; });
}

std::optional<SharedFileInfo> tupload::lookup_on_main(const ByteString& hash) {
  std::optional<SharedFileInfo> file;
  bool out_of_memory = false;
  const std::uint16_t key = core::tutil::hash_sum16(hash);
  on_main([&] {
    if (m_env.indexing_runs() || !m_env.shares_any()) return;
    try {
      file = m_env.lookup(hash, key);
    } catch (...) {
      static core::FailureSite site("share upload: file lookup");
      file.reset();
      out_of_memory = site.note() == core::Failure::OutOfMemory;
    }
  });
  // The lookup ran on the main thread; its allocation failure ends this one.
  if (out_of_memory) throw std::bad_alloc();
  return file;
}

void tupload::handle_udp(std::string_view d, const platform::Endpoint& from) {
  if (d.empty()) return;
  const std::uint32_t sender = from.address.to_memory();
  if (m_env.is_blocked_address(sender) || m_env.is_private_address_text(from.address.text())) return;
  // The router's opcodes and the transfer's share this socket and do not
  // overlap; the router's keep-alive answer and a ping need nothing back.
  const auto op = static_cast<std::uint8_t>(d[0]);
  switch (op) {
    case opcode(overlay::RouterUdp::keepalive_answer):
    case opcode(UdpOp::ping):
      return;
    case opcode(overlay::RouterUdp::ping_request): {
      if (d.size() < 7 || !m_env.has_keepalive_host || !m_env.has_keepalive_host(sender)) return;
      if (m_ping_targets.size() >= kMaxPingTargets) return;
      UdpPingTarget t;
      t.ipv4 = core::le32_at(d, 1);
      t.port = core::le16_at(d, 5);
      if (t.port == 0 || t.ipv4 == 0 || m_env.is_blocked_address(t.ipv4)) return;
      ping_udp_target(t);
      m_ping_targets.push_back(t);
      return;
    }
    case opcode(UdpOp::query): {
      if (d.size() < 21 || d.size() > 100 || !is_ping_target(sender)) return;
      const auto file = lookup_on_main(ByteString(d.substr(1, 20)));
      const ByteString ext = file ? lower_extension(file->path) : ByteString();
      const bool yes = file && ext != ".mp3" && ext != ".avi";
      send_udp(from, echo(d, yes ? UdpOp::query_yes : UdpOp::query_no));
      return;
    }
    case opcode(UdpOp::table): {
      if (d.size() < 29 || !udp_sender_proven(from)) return;
      const auto file = lookup_on_main(ByteString(d.substr(1, 20)));
      if (!file) return send_udp(from, echo(d, UdpOp::table_not_shared));
      serve_udp_table(d, from, *file);
      return;
    }
    case opcode(UdpOp::data): {
      if (d.size() < 35 || !udp_sender_proven(from)) return;
      const auto file = lookup_on_main(ByteString(d.substr(1, 20)));
      if (!file) return send_udp_error(d, from, 0);
      serve_udp_data(d, from, *file);
      return;
    }
    default:
      return;
  }
}

void tupload::ping_udp_target(UdpPingTarget& t) {
  send_udp({platform::Ipv4::from_memory(t.ipv4), t.port}, ByteString(1, udp_op_byte(UdpOp::ping)));
  ++t.count;
  t.last = m_now;
  t.interval *= 2;
}

void tupload::ping_udp_targets() {
  for (auto it = m_ping_targets.begin(); it != m_ping_targets.end();) {
    if (it->count < kPings && m_now - it->last >= it->interval) ping_udp_target(*it);
    if (it->count >= kPings)
      it = m_ping_targets.erase(it);
    else
      ++it;
  }
}

void tupload::send_udp_error(std::string_view d, const platform::Endpoint& from, std::uint8_t code) {
  ByteString out = echo(d, UdpOp::refused, 33);
  out.push_back(static_cast<char>(code));
  send_udp(from, out);
}

ByteString tupload::udp_info_fields(const ByteString& hash, std::uint32_t requester) const {
  ByteString t = typed_field(RequestField::version, ByteString("KZAR ") + kServerVersion);
  t += typed_field(RequestField::alias, m_uid);
  t += typed_field(RequestField::address_block, m_env.my_address_block());
  std::vector<AltSource> list;
  for (const AltSource& s : find_alt_sources(hash))
    if (s.address != requester) list.push_back(s);
  if (list.size() > 6) overlay::shuffle_from(list, 0);
  if (list.size() > 6) list.resize(6);
  if (!list.empty()) {
    ByteString records;
    for (const AltSource& s : list) {
      core::put_le32(records, s.push_address);
      core::put_le16(records, s.push_port);
      core::put_le32(records, s.address);
      core::put_le16(records, s.port);
    }
    t += typed_field(RequestField::alt_sources, records);
  }
  return t;
}

void tupload::serve_udp_table(std::string_view d, const platform::Endpoint& from, const SharedFileInfo& file) {
  const std::uint32_t offset = core::le32_at(d, 25);
  platform::UniqueFd index = io::open_read(m_env.index_file);
  if (!index) return send_udp(from, echo(d, UdpOp::table_none));
  const ByteString head = io::read_at(index.get(), file.piece_table_offset, kPieceHeadSize);
  if (head.size() != kPieceHeadSize || core::le64_at(head, 0) != 1 || core::le32_at(head, 32) != 1 ||
      head.substr(12, 20) != d.substr(1, 20))
    return send_udp(from, echo(d, UdpOp::table_none));
  const std::uint32_t length = core::le32_at(head, 8);
  if (length > kMaxUdpTable) return send_udp(from, echo(d, UdpOp::table_none));
  // The table as the TCP reply's body carries it: file header, record head,
  // piece hashes.
  const std::uint64_t size = kHeaderSize + kPieceHeadSize + static_cast<std::uint64_t>(length);
  if (offset >= size) return send_udp(from, echo(d, UdpOp::table_end));
  const ByteString prefix = file_header("IDNX") + head;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kUdpSlice, size - offset));
  ByteString slice;
  if (offset < prefix.size()) slice = prefix.substr(offset, n);
  if (slice.size() < n) {
    const std::uint64_t from_table = offset + slice.size() - prefix.size();
    const ByteString part =
        io::read_at(index.get(), file.piece_table_offset + kPieceHeadSize + from_table, n - slice.size());
    if (part.size() != n - slice.size()) return send_udp(from, echo(d, UdpOp::table_unreadable));
    slice += part;
  }
  ByteString out = echo(d, UdpOp::data_reply, 29);
  core::put_le32(out, static_cast<std::uint32_t>(size));
  out += slice;
  send_udp(from, out);
}

void tupload::serve_udp_data(std::string_view d, const platform::Endpoint& from, const SharedFileInfo& file) {
  const std::uint32_t transfer_id = core::le32_at(d, 21);
  const std::uint64_t offset = core::le64_at(d, 25);
  std::uint64_t length = core::le16_at(d, 33);
  if (offset >= file.size) return send_udp_error(d, from, 5);
  const bool has_fields = d.size() > 35;
  TransferRequest fields;
  if (has_fields) {
    fields = parse_request(d.substr(35));
    if (fields.alt_sources.size() >= 12) add_alt_sources(ByteString(d.substr(1, 20)), fields.alt_sources);
    if (fields.has_address && fields.has_version && fields.port != 0) {
      const std::uint32_t ip = from.address.to_memory();
      const std::uint16_t port = fields.port;
      on_main([&] { m_env.note_bootstrap_peer(ip, port); });
    }
    if (fields.wants_details) {
      ByteString out(1, udp_op_byte(UdpOp::details));
      out += d.substr(1, 24);
      out += details_lines(file);
      if (out.size() > kUdpMax) out.resize(kUdpMax);
      return send_udp(from, out);
    }
  }
  const std::uint32_t address = from.address.to_memory();
  const ByteString hash(d.substr(1, 20));
  std::uint64_t piece = tsync::piece_size_for(static_cast<std::int64_t>(file.size));
  if (piece == 0) piece = file.size;
  auto found = std::find_if(m_udp_sessions.begin(), m_udp_sessions.end(), [&](const auto& s) {
    return s->address == address && s->port == from.port && s->transfer_id == transfer_id && s->hash == hash;
  });
  UdpSession* s = found == m_udp_sessions.end() ? nullptr : found->get();
  if (length == 0 || length > kUdpBlock) length = kUdpBlock;
  if (!s) {
    if (!has_fields) return send_udp_error(d, from, 2);
    const bool allowed =
        m_udp_sessions.size() < kMaxUdpSessions &&
        (count_active_uploads() < m_env.limit_upload() || file.size <= m_env.small_file_threshold);
    if (!allowed) {
      ByteString out = echo(d, UdpOp::busy, 33);
      out += udp_info_fields(hash, address);
      return send_udp(from, out);
    }
    platform::UniqueFd stream = io::open_read(std::filesystem::path(file.path));
    if (!stream) return send_udp_error(d, from, 3);
    auto ns = std::make_unique<UdpSession>();
    ns->address = address;
    ns->port = from.port;
    ns->transfer_id = transfer_id;
    ns->hash = hash;
    ns->stream = std::move(stream);
    ns->range_first = offset;
    ns->range_last = offset + piece - 1;
    ns->range_length = piece;
    ns->file_size = file.size;
    ns->created = m_now;
    s = ns.get();
    m_udp_sessions.push_back(std::move(ns));
  }
  s->last_request = m_now;
  s->position = offset;
  if (offset + kUdpBlock > s->range_last) {
    s->range_last += piece;
    s->range_length += piece;
  }
  if (s->position + length > file.size) length = file.size - s->position;
  if (length == 0) return send_udp_error(d, from, 4);
  const ByteString data = io::read_at(s->stream.get(), s->position, static_cast<std::size_t>(length));
  ByteString out = echo(d, UdpOp::data_reply, 33);
  if (has_fields) out += udp_info_fields(hash, address);
  out += ByteString("\x14\x00\x24", 3);
  const std::size_t digest_at = out.size();
  out += ByteString(20, '\0');
  core::put_le16(out, static_cast<std::uint16_t>(data.size()));
  out.push_back(35);
  if (!data.empty()) {
    out.replace(digest_at, 20, crypto::TSha1::hash(data));
    out += data;
    s->position += data.size();
    s->sent += data.size();
    m_total_uploaded += data.size();
    m_since_mib += data.size();
  }
  send_udp(from, out);
}

void tupload::expire_udp_sessions() {
  std::erase_if(m_udp_sessions,
                [&](const auto& s) { return m_now - s->last_request > kUdpSessionIdleMs; });
}

}  // namespace nelvo::share
