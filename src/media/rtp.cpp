/*
 * Encodes and decodes G.711 mu-law samples, RTP and RTCP packets and rtp URIs, and builds a sender
 * and a receiver of live audio on top of them. The transmitter collects PCM under its mutex, cuts
 * it into fixed frames, and opens its socket on the first write that has a host and port. The
 * receiver runs one thread that polls an RTP socket, an RTCP socket on the next port and a waker,
 * and hands decoded audio to its callbacks on that thread. Both sides exchange RTCP reports at
 * packet-count intervals, and the receiver also answers sender reports.
 */
#include "media/rtp.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <random>

#include "core/bytes.h"
#include "media/stun.h"

namespace nelvo::media {

// ---------------------------------------------------------------- G.711

namespace {
// Added before the segment shift and taken off after it, in both directions, so encoder and
// decoder must share the same value.
constexpr int kMulawBias = 0x84;
}  // namespace

// The code whose decoded value lies nearest the sample (the standard's
// decision levels are the midpoints between decoded values). Codes are
// sign | 7 bits of magnitude, inverted; the magnitude index grows with the
// decoded value, so a search over it finds the nearest.
std::uint8_t MulawEncode(std::int16_t sample) {
  // Widened to int first, so that -32768 can be negated without overflow.
  const int value = sample;
  const int magnitude = value < 0 ? -value : value;
  // The positive half of MulawDecode, by magnitude index: the low four bits are the step, the
  // upper three the segment shift. Index 0 gives 0, index 1 gives 8 and index 127 gives 32124.
  const auto decoded = [](int index) { return ((((index & 0x0F) << 3) + kMulawBias) << (index >> 4)) - kMulawBias; };
  int lo = 0, hi = 127;  // the last index whose decoded value is <= magnitude
  while (lo < hi) {
    // The midpoint rounds up because the lower bound moves to mid itself; rounding down would loop
    // forever once hi is lo + 1.
    const int mid = (lo + hi + 1) / 2;
    if (decoded(mid) <= magnitude) lo = mid;
    else hi = mid - 1;
  }
  int index = lo;
  // Picks the closer neighbour, with ties staying at the lower index. Sample 5 lies between 0 and
  // 8: 3 is less than 5, so index 1 is sent as 0xFE, while sample 4 keeps index 0. Magnitudes
  // above 32124 stay at index 127.
  if (index < 127 && decoded(index + 1) - magnitude < magnitude - decoded(index)) ++index;
  const int sign = value < 0 ? 0x80 : 0;
  return static_cast<std::uint8_t>(~(sign | index) & 0xFF);
}

// Undoes the inversion, rebuilds the biased magnitude and removes the bias on the side the sign
// bit names. Code 0xFF gives 0; code 0x00 has every bit set after inversion, so 252 << 7 is 32256
// and the result is 132 - 32256 = -32124.
std::int16_t MulawDecode(std::uint8_t code) {
  const int u = ~code & 0xFF;
  int t = ((u & 0x0F) << 3) + kMulawBias;
  t <<= (u & 0x70) >> 4;
  return static_cast<std::int16_t>((u & 0x80) != 0 ? kMulawBias - t : t - kMulawBias);
}

// ---------------------------------------------------------------- packets

namespace {

std::uint32_t random32() {
  // One generator per thread, seeded at its first use there, so that callers on different threads
  // need no lock.
  static thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<std::uint32_t>(rng());
}

// NTP time of the system clock (seconds since 1900 in the high word).
std::uint64_t ntp_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  const std::uint64_t seconds = static_cast<std::uint64_t>(us / 1000000) + 2208988800ULL;
  // Scales microseconds to units of 1/2^32 second: 500000 becomes 0x80000000. The remainder is
  // below 2^20, so the shift by 32 fits in 64 bits.
  const std::uint64_t fraction = (static_cast<std::uint64_t>(us % 1000000) << 32) / 1000000;
  return (seconds << 32) | fraction;
}

}  // namespace

// Checks each variable part against the datagram's size before stepping over it, so the payload is
// what remains between the header parts and the padding. It may be empty; a malformed packet gives
// nullopt.
std::optional<RtpPacket> ParseRtp(std::string_view d) {
  if (d.size() < 12 || (static_cast<std::uint8_t>(d[0]) >> 6) != 2) return std::nullopt;
  const std::uint8_t b0 = static_cast<std::uint8_t>(d[0]);
  const std::uint8_t b1 = static_cast<std::uint8_t>(d[1]);
  // RTCP types 200-204 share the port range in a muxed stream: not RTP.
  if ((b1 & 0x7F) >= 72 && (b1 & 0x7F) <= 76) return std::nullopt;
  RtpPacket p;
  p.marker = (b1 & 0x80) != 0;
  p.payload_type = b1 & 0x7F;
  p.sequence = core::be16_at(d, 2);
  p.timestamp = core::be32_at(d, 4);
  p.ssrc = core::be32_at(d, 8);
  // The low four bits count the 4-byte contributing source ids after the fixed 12 bytes; two of
  // them put the payload at 20.
  std::size_t at = 12 + 4 * static_cast<std::size_t>(b0 & 0x0F);
  if (at > d.size()) return std::nullopt;
  if ((b0 & 0x10) != 0) {
    if (at + 4 > d.size()) return std::nullopt;
    // The extension's length field counts 32-bit words after its own 4-byte header, so a value of
    // 0 is valid and skips just that header.
    const std::size_t words = core::be16_at(d, at + 2);
    at += 4 + 4 * words;
    if (at > d.size()) return std::nullopt;
  }
  std::size_t end = d.size();
  if ((b0 & 0x20) != 0) {
    // The last byte tells how many padding bytes there are, itself included, which is why 0 is
    // refused. Padding may take up all that follows the headers but not reach into them.
    const std::size_t pad = static_cast<std::uint8_t>(d.back());
    if (pad == 0 || pad > end - at) return std::nullopt;
    end -= pad;
  }
  p.payload = d.substr(at, end - at);
  return p;
}

std::string BuildRtp(const RtpPacket& p) {
  std::string out;
  out.reserve(12 + p.payload.size());
  // Version 2 with no padding, extension or contributing sources, so the header is exactly 12
  // bytes.
  core::put_u8(out, 0x80);
  core::put_u8(out, (p.marker ? 0x80 : 0) | (p.payload_type & 0x7F));
  core::put_be16(out, p.sequence);
  core::put_be32(out, p.timestamp);
  core::put_be32(out, p.ssrc);
  out.append(p.payload);
  return out;
}

// Walks the packets of a compound datagram and collects the sender and receiver reports; other
// types are stepped over by their length. One malformed packet rejects the whole datagram,
// including reports already read. A datagram with no reports gives an empty vector, not nullopt.
std::optional<std::vector<RtcpReport>> ParseRtcp(std::string_view d) {
  std::vector<RtcpReport> reports;
  std::size_t at = 0;
  if (d.size() < 4) return std::nullopt;
  while (at < d.size()) {
    if (d.size() - at < 4 || (static_cast<std::uint8_t>(d[at]) >> 6) != 2) return std::nullopt;
    const std::size_t count = static_cast<std::uint8_t>(d[at]) & 0x1F;
    const RtcpType type{static_cast<std::uint8_t>(d[at + 1])};
    // The length field holds the packet's 32-bit words minus one: 6 means 28 bytes. The result is
    // at least 4, so the walk always advances.
    const std::size_t length = 4 * (static_cast<std::size_t>(core::be16_at(d, at + 2)) + 1);
    if (length > d.size() - at) return std::nullopt;
    const std::string_view packet = d.substr(at, length);
    at += length;
    if (type != RtcpType::sender_report && type != RtcpType::receiver_report) continue;
    RtcpReport r;
    r.type = type;
    // Report blocks start after the 8 bytes of header and SSRC, or at 28 in a sender report, whose
    // 20 bytes of sender info come first.
    std::size_t pos = 8;
    if (packet.size() < 8) return std::nullopt;
    r.ssrc = core::be32_at(packet, 4);
    if (type == RtcpType::sender_report) {
      if (packet.size() < 28) return std::nullopt;
      r.ntp_time = core::be64_at(packet, 8);
      r.rtp_time = core::be32_at(packet, 16);
      r.packet_count = core::be32_at(packet, 20);
      r.octet_count = core::be32_at(packet, 24);
      pos = 28;
    }
    if (pos + 24 * count > packet.size()) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i, pos += 24) {
      RtcpReportBlock b;
      b.ssrc = core::be32_at(packet, pos);
      b.fraction_lost = static_cast<std::uint8_t>(packet[pos + 4]);
      // The loss count is a signed 24-bit number sharing its word with the loss fraction. Bit 23
      // is extended upwards, so 0xFFFFFF becomes -1.
      std::uint32_t lost = core::be32_at(packet, pos + 4) & 0xFFFFFF;
      if ((lost & 0x800000) != 0) lost |= 0xFF000000u;
      b.cumulative_lost = static_cast<std::int32_t>(lost);
      b.highest_sequence = core::be32_at(packet, pos + 8);
      b.jitter = core::be32_at(packet, pos + 12);
      b.last_sr = core::be32_at(packet, pos + 16);
      b.delay_since_last_sr = core::be32_at(packet, pos + 20);
      r.blocks.push_back(b);
    }
    reports.push_back(std::move(r));
  }
  return reports;
}

// Writes a report followed by an SDES packet with the same SSRC, as one compound datagram that
// ParseRtcp can read back. Any type other than sender_report is laid out as a receiver report,
// without the sender info.
std::string BuildRtcp(const RtcpReport& r, std::string_view cname) {
  std::string out;
  // The count field has five bits; blocks past the 31st are left out.
  const std::size_t blocks = std::min<std::size_t>(r.blocks.size(), 31);
  // Words minus one, as the length field wants it: a sender report without blocks has 7 words, a
  // receiver report 2, and each block adds 6. A receiver report with one block gives 7, or 32
  // bytes.
  const std::size_t words = (r.type == RtcpType::sender_report ? 6 : 1) + 6 * blocks;
  core::put_u8(out, 0x80 | blocks);
  core::put_u8(out, std::to_underlying(r.type));
  core::put_be16(out, static_cast<std::uint16_t>(words));
  core::put_be32(out, r.ssrc);
  if (r.type == RtcpType::sender_report) {
    core::put_be32(out, static_cast<std::uint32_t>(r.ntp_time >> 32));
    core::put_be32(out, static_cast<std::uint32_t>(r.ntp_time));
    core::put_be32(out, r.rtp_time);
    core::put_be32(out, r.packet_count);
    core::put_be32(out, r.octet_count);
  }
  for (std::size_t i = 0; i < blocks; ++i) {
    const RtcpReportBlock& b = r.blocks[i];
    core::put_be32(out, b.ssrc);
    core::put_be32(out, (static_cast<std::uint32_t>(b.fraction_lost) << 24) |
                   (static_cast<std::uint32_t>(b.cumulative_lost) & 0xFFFFFF));
    core::put_be32(out, b.highest_sequence);
    core::put_be32(out, b.jitter);
    core::put_be32(out, b.last_sr);
    core::put_be32(out, b.delay_since_last_sr);
  }
  // SDES with one chunk: the SSRC, CNAME item, end, padded to a word.
  const std::string_view name = cname.substr(0, 255);
  std::string chunk;
  core::put_be32(chunk, r.ssrc);
  core::put_u8(chunk, 1);
  core::put_u8(chunk, static_cast<std::uint8_t>(name.size()));
  chunk.append(name);
  // At least one zero is written, since it ends the item list even when the chunk is already
  // aligned. The name "nelvo" makes 4 + 2 + 5 = 11 bytes, and one zero brings it to 12.
  do core::put_u8(chunk, 0);
  while (chunk.size() % 4 != 0);
  core::put_u8(out, 0x81);
  core::put_u8(out, 202);
  // The 4-byte packet header is the word the length field leaves out, so the chunk's own word
  // count is the value: 12 bytes give 3.
  core::put_be16(out, static_cast<std::uint16_t>(chunk.size() / 4));
  out += chunk;
  return out;
}

// Splits at the last colon and needs a non-empty host and a port made of digits up to the end, so
// a trailing path is refused. Port 0 is accepted here; the transmitter and receiver refuse it when
// they open.
std::optional<RtpAddress> ParseRtpUri(std::string_view uri) {
  constexpr std::string_view scheme = "rtp://";
  if (uri.size() <= scheme.size() || uri.substr(0, scheme.size()) != scheme) return std::nullopt;
  const std::string_view rest = uri.substr(scheme.size());
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view digits = rest.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The range is checked before the narrowing below, which would otherwise turn 65536 into 0.
  if (ec != std::errc() || end != digits.data() + digits.size() || port > 65535) return std::nullopt;
  return RtpAddress{std::string(rest.substr(0, colon)), static_cast<std::uint16_t>(port)};
}

// ---------------------------------------------------------------- transmitter

TRtpTransmitter::TRtpTransmitter() = default;
TRtpTransmitter::~TRtpTransmitter() = default;

// An unreadable URI clears host and port, which stops sending. Dropping the resolved address makes
// the next send look up the new host; an open socket is kept, so SSRC and sequence run on.
void TRtpTransmitter::SetURI(const std::string& uri) {
  std::lock_guard lock(m_mutex);
  const auto parsed = ParseRtpUri(uri);
  m_host = parsed ? parsed->host : std::string();
  m_port = parsed ? parsed->port : 0;
  m_remote.reset();
}

std::string TRtpTransmitter::URI() const {
  std::lock_guard lock(m_mutex);
  return m_host.empty() ? std::string() : "rtp://" + m_host + ":" + std::to_string(m_port);
}

void TRtpTransmitter::SetPort(std::uint16_t port) {
  std::lock_guard lock(m_mutex);
  m_port = port;
  m_remote.reset();
}

std::uint16_t TRtpTransmitter::Port() const {
  std::lock_guard lock(m_mutex);
  return m_port;
}

bool TRtpTransmitter::active() const {
  std::lock_guard lock(m_mutex);
  return m_active;
}

// Switching on may leave the transmitter inactive when there is no endpoint, the lookup fails or
// the bind fails. Switching off discards samples short of a full frame, and the next opening
// starts a new stream.
void TRtpTransmitter::set_active(bool on) {
  std::lock_guard lock(m_mutex);
  if (on) {
    ensure_open_locked();
    return;
  }
  m_socket.close();
  m_active = false;
  m_remote.reset();
  m_pending.clear();
}

std::optional<platform::Endpoint> TRtpTransmitter::LocalEndpoint() const {
  std::lock_guard lock(m_mutex);
  if (!m_socket.is_open()) return std::nullopt;
  auto ep = m_socket.local_endpoint();
  if (!ep) return std::nullopt;
  return *ep;
}

// The caller must hold m_mutex. Every send path passes through here, so it is cheap once open, and
// a failed attempt is simply made again on the next call. A host lookup runs with the mutex held,
// so other calls on this object wait for it.
bool TRtpTransmitter::ensure_open_locked() {
  // Without an endpoint nothing is sent: the call names the ports first.
  if (m_host.empty() || m_port == 0) return false;
  if (!m_remote) {
    auto addresses = platform::resolve_ipv4(m_host);
    if (!addresses || addresses->empty()) return false;
    m_remote = platform::Endpoint{addresses->front(), m_port};
  }
  if (!m_socket.is_open()) {
    auto sock = platform::UdpSocket::bind(platform::Endpoint{});
    if (!sock) return false;
    m_socket = std::move(*sock);
    // A fresh socket is a new RTP stream: identity, sequence and timestamp start at random values,
    // and the counts for the sender report start again at zero.
    m_ssrc = random32();
    m_sequence = static_cast<std::uint16_t>(random32());
    m_timestamp = random32();
    m_packets = 0;
    m_octets = 0;
  }
  m_active = true;
  return true;
}

// Needs m_mutex held and ensure_open_locked to have succeeded, since it dereferences m_remote.
// `samples` is how far the media clock moves after this packet, so the packet itself carries the
// time of its first sample.
void TRtpTransmitter::send_locked(std::uint8_t payload_type, std::string_view payload, std::uint32_t samples) {
  RtpPacket p;
  p.payload_type = payload_type;
  p.sequence = m_sequence++;
  p.timestamp = m_timestamp;
  p.ssrc = m_ssrc;
  p.payload = payload;
  // Marks the first packet after the socket was opened.
  p.marker = m_packets == 0;
  m_timestamp += samples;
  (void)m_socket.send_to(*m_remote, BuildRtp(p));
  ++m_packets;
  ++m_packets_total;
  m_octets += static_cast<std::uint32_t>(payload.size());
  // Reporting after the very first packet gives the receiver a clock reference at once; afterwards
  // every kRtcpReportPackets packets. Reports go to the port above the RTP port.
  if (m_packets == 1 || m_packets % kRtcpReportPackets == 0) {
    RtcpReport sr;
    sr.type = RtcpType::sender_report;
    sr.ssrc = m_ssrc;
    sr.ntp_time = ntp_now();
    sr.rtp_time = m_timestamp;
    sr.packet_count = m_packets;
    sr.octet_count = m_octets;
    platform::Endpoint rtcp = *m_remote;
    rtcp.port = static_cast<std::uint16_t>(rtcp.port + 1);
    (void)m_socket.send_to(rtcp, BuildRtcp(sr, "nelvo"));
  }
}

// Takes any number of samples and sends the whole frames; the rest waits in m_pending for the next
// call. When the transmitter can't open, the samples are dropped rather than queued.
void TRtpTransmitter::WritePcm(std::span<const std::int16_t> samples) {
  std::lock_guard lock(m_mutex);
  if (!ensure_open_locked()) return;
  m_pending.insert(m_pending.end(), samples.begin(), samples.end());
  std::size_t at = 0;
  std::string payload;
  while (m_pending.size() - at >= kRtpFrameSamples) {
    payload.resize(kRtpFrameSamples * (doEncode ? 1 : 2));
    for (std::size_t i = 0; i < kRtpFrameSamples; ++i) {
      const std::int16_t s = m_pending[at + i];
      if (doEncode) {
        payload[i] = static_cast<char>(MulawEncode(s));
      } else {
        // L16 is sent in network byte order, two bytes per sample.
        core::set_be<std::uint16_t>(payload, 2 * i, static_cast<std::uint16_t>(s));
      }
    }
    // Without encoding the payload is linear 16-bit (L16, type 11).
    send_locked(doEncode ? kRtpPayloadPcmu : 11, payload, kRtpFrameSamples);
    at += kRtpFrameSamples;
  }
  // Erased once after the loop, so the leftover samples move only once per call.
  m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(at));
}

bool TRtpTransmitter::SendCustom(std::string_view payload) {
  std::lock_guard lock(m_mutex);
  // The 12 bytes are the RTP header that BuildRtp puts in front, so the whole datagram stays
  // within kRtpMaxDatagram.
  if (!customPayloadAware || payload.size() > kRtpMaxDatagram - 12 || !ensure_open_locked()) return false;
  // Zero samples: custom data shares the sequence numbers with the audio but doesn't move its
  // timestamps.
  send_locked(kRtpPayloadCustom, payload, 0);
  return true;
}

// ---------------------------------------------------------------- receiver

TRtpReceiver::TRtpReceiver() = default;

// Stops the thread first, because destroying a std::thread that is still joinable ends the
// program.
TRtpReceiver::~TRtpReceiver() { set_active(false); }

void TRtpReceiver::SetURI(const std::string& uri) {
  std::lock_guard lock(m_mutex);
  const auto parsed = ParseRtpUri(uri);
  m_host = parsed ? parsed->host : std::string();
  m_port = parsed ? parsed->port : 0;
}

std::string TRtpReceiver::URI() const {
  std::lock_guard lock(m_mutex);
  return m_host.empty() ? std::string() : "rtp://" + m_host + ":" + std::to_string(m_port);
}

// Read when the receiver is switched on; a running one keeps its sockets until it is switched off
// and on again.
void TRtpReceiver::SetPort(std::uint16_t port) {
  std::lock_guard lock(m_mutex);
  m_port = port;
}

std::uint16_t TRtpReceiver::Port() const {
  std::lock_guard lock(m_mutex);
  return m_port;
}

std::optional<platform::Endpoint> TRtpReceiver::PublicEndpoint() const {
  std::lock_guard lock(m_mutex);
  return m_public;
}

// Must not be called with false from the consumer or onCustomPayload: they run on the receive
// thread, which would then join itself. Switching on returns false when the port, the local
// address or the RTP bind fails.
bool TRtpReceiver::set_active(bool on) {
  if (!on) {
    if (!m_active.load()) return true;
    // The flag is set before the signal so that the woken thread sees it, and the sockets are
    // closed only after the join because run() still uses them.
    m_stop = true;
    if (m_waker) m_waker->signal();
    if (m_thread.joinable()) m_thread.join();
    m_rtp.close();
    m_rtcp.close();
    m_active = false;
    return true;
  }
  if (m_active.load()) return true;
  std::uint16_t port;
  {
    std::lock_guard lock(m_mutex);
    port = m_port;
    m_public.reset();
  }
  // 65535 is refused because RTCP needs the port above it.
  if (port == 0 || port == 65535) return false;
  auto local = platform::Ipv4::parse(localAddress);
  if (!local) return false;
  auto rtp = platform::UdpSocket::bind(platform::Endpoint{*local, port});
  if (!rtp) return false;
  auto rtcp = platform::UdpSocket::bind(platform::Endpoint{*local, static_cast<std::uint16_t>(port + 1)});
  m_rtp = std::move(*rtp);
  if (rtcp) m_rtcp = std::move(*rtcp);  // reports are optional; the audio is not
  m_waker = std::make_unique<platform::Waker>();
  // Set before the thread starts, since run() and its handlers use these fields without the mutex.
  // Without a known sender, the next valid packet sets the new sequence base.
  m_have_sender = false;
  m_since_report = 0;
  m_sender.reset();
  m_stop = false;
  m_active = true;
  m_thread = std::thread([this] { run(); });
  return true;
}

void TRtpReceiver::close(int /*timeout_ms*/) {
  // The thread wakes at once on the waker; joining never waits for more
  // than the datagram being handled.
  set_active(false);
}

void TRtpReceiver::run() {
  std::optional<StunTransactionId> stun_id;
  {
    std::string server;
    {
      std::lock_guard lock(m_mutex);
      server = STUNserver;
    }
    // The request leaves through the RTP socket itself, so the mapped address in the answer
    // belongs to the port the audio arrives on. The answer comes back among the RTP datagrams and
    // is sorted out below.
    if (auto ep = ResolveStunServer(server)) {
      stun_id = NewStunTransactionId();
      (void)m_rtp.send_to(*ep, BuildStunBindingRequest(*stun_id));
    }
  }
  char buffer[kRtpMaxDatagram];
  while (!m_stop.load()) {
    platform::PollItem items[3] = {{m_rtp.fd()}, {m_rtcp.is_open() ? m_rtcp.fd() : -1}, {m_waker->fd()}};
    auto ready = platform::wait_ready(std::span(items), 1000);
    if (!ready) break;
    if (m_stop.load()) break;
    m_waker->drain();
    // Bounded, so that a steady stream of audio can't keep the RTCP socket and the stop flag from
    // getting their turn.
    for (int round = 0; round < 64; ++round) {
      platform::Endpoint from;
      auto got = m_rtp.receive_from(std::span(buffer, sizeof buffer), &from);
      if (!got || !*got) break;
      const std::string_view datagram(buffer, **got);
      // STUN messages go no further, even those whose answer doesn't match the request, so they
      // are not counted as dropped audio.
      if (stun_id && IsStunMessage(datagram)) {
        if (auto mapped = ParseStunBindingResponse(datagram, *stun_id)) {
          std::lock_guard lock(m_mutex);
          m_public = mapped;
        }
        continue;
      }
      handle_rtp(datagram, from);
    }
    for (int round = 0; m_rtcp.is_open() && round < 16; ++round) {
      platform::Endpoint from;
      auto got = m_rtcp.receive_from(std::span(buffer, sizeof buffer), &from);
      if (!got || !*got) break;
      handle_rtcp(std::string_view(buffer, **got), from);
    }
  }
}

// Runs on the receive thread. It follows one SSRC at a time: a packet from another is dropped, or
// with reconnectIfNoData becomes the new sender and restarts the sequence tracking.
void TRtpReceiver::handle_rtp(std::string_view datagram, const platform::Endpoint& from) {
  const auto p = ParseRtp(datagram);
  if (!p) {
    ++m_dropped;
    return;
  }
  if (m_have_sender && p->ssrc != m_sender_ssrc && !reconnectIfNoData) {
    ++m_dropped;
    return;
  }
  if (!m_have_sender || p->ssrc != m_sender_ssrc) {
    m_have_sender = true;
    m_sender_ssrc = p->ssrc;
    m_base_seq = p->sequence;
    m_max_seq = p->sequence;
    m_cycles = 0;
    m_since_report = 0;
  } else {
    // The 16-bit difference tells new from late packets across a wrap. From 65535 to 0 it is 1, so
    // the packet is newer and m_cycles grows by 0x10000; from 10 back to 8 it is 65534, so the
    // maximum stays.
    const std::uint16_t delta = static_cast<std::uint16_t>(p->sequence - m_max_seq);
    if (delta < 0x8000) {
      if (p->sequence < m_max_seq) m_cycles += 0x10000;
      m_max_seq = p->sequence;
    }
  }
  m_sender = from;
  ++m_received;
  if (p->payload_type == kRtpPayloadPcmu) {
    // One mu-law byte becomes one sample, and a payload is shorter than its datagram, so
    // kRtpMaxDatagram entries are enough.
    std::int16_t pcm[kRtpMaxDatagram];
    const std::size_t n = p->payload.size();
    for (std::size_t i = 0; i < n; ++i) pcm[i] = MulawDecode(static_cast<std::uint8_t>(p->payload[i]));
    m_samples += n;
    // Called without the mutex held; the span points into this stack frame and is valid only
    // during the call.
    if (consumer) consumer(std::span<const std::int16_t>(pcm, n));
  } else if (p->payload_type == kRtpPayloadCustom && customPayloadAware) {
    if (onCustomPayload) onCustomPayload(p->payload);
  } else {
    ++m_dropped;
  }
  if (++m_since_report >= kRtcpReportPackets) {
    platform::Endpoint rtcp = from;
    rtcp.port = static_cast<std::uint16_t>(from.port + 1);
    send_receiver_report(rtcp);
  }
}

void TRtpReceiver::handle_rtcp(std::string_view datagram, const platform::Endpoint& from) {
  const auto reports = ParseRtcp(datagram);
  if (!reports) {
    ++m_dropped;
    return;
  }
  for (const RtcpReport& r : *reports) {
    if (r.type != RtcpType::sender_report) continue;
    ++m_sender_reports;
    // The middle 32 bits of the NTP time, which is how a report block names the sender report it
    // refers to: 0x1111222233334444 gives 0x22223333.
    m_last_sr = static_cast<std::uint32_t>(r.ntp_time >> 16);
    platform::Endpoint back = m_sender ? *m_sender : from;
    back.port = from.port;  // the report comes from the sender's RTCP port
    send_receiver_report(back);
  }
}

void TRtpReceiver::send_receiver_report(const platform::Endpoint& to) {
  // Restarted even when no report can be sent, so both triggers, the packet count and an incoming
  // sender report, share one interval.
  m_since_report = 0;
  if (!m_have_sender || !m_rtcp.is_open()) return;
  RtcpReport rr;
  rr.type = RtcpType::receiver_report;
  // Chosen once per process, so all receivers in it report under the same SSRC.
  static const std::uint32_t own_ssrc = random32();
  rr.ssrc = own_ssrc;
  RtcpReportBlock b;
  b.ssrc = m_sender_ssrc;
  const std::uint32_t extended = m_cycles + m_max_seq;
  // Counts both ends of the range. With base 65534 and a maximum of 1 after one wrap, extended is
  // 65537 and expected is 4; three packets received then means one lost.
  const std::int64_t expected = static_cast<std::int64_t>(extended) - m_base_seq + 1;
  const std::int64_t lost = expected - static_cast<std::int64_t>(m_received.load());
  // Duplicates can push the loss below zero; the clamp keeps it within the signed 24 bits that
  // BuildRtcp writes.
  b.cumulative_lost = static_cast<std::int32_t>(std::clamp<std::int64_t>(lost, -0x800000, 0x7FFFFF));
  b.highest_sequence = extended;
  b.last_sr = m_last_sr;
  rr.blocks.push_back(b);
  (void)m_rtcp.send_to(to, BuildRtcp(rr, "nelvo"));
}

}  // namespace nelvo::media
