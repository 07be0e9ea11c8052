// rtp: the call audio's transport. Our own RTP sender and receiver (RFC
// 3550) with RTCP sender and receiver reports, over the platform's UDP
// sockets, and G.711 µ-law (payload type 0, 8000 Hz mono) as the audio
// codec. Streams that know custom payloads also carry the webcam snapshot
// packets as payload type 113.
//
// Wire layouts (network byte order):
//   RTP header   0 V=2|P|X|CC  1 M|PT  2 sequence(16)  4 timestamp(32)
//                8 SSRC(32)  12 CSRC(32) x CC  [extension: 16-bit profile,
//                16-bit length in words, words]  payload  [padding, its
//                count in the last byte]
//   RTCP         0 V=2|P|count(5)  1 type (200 SR, 201 RR, 202 SDES, 203
//                BYE)  2 length in words minus one  4 SSRC; SR: 8 NTP
//                time(64) 16 RTP time 20 packets 24 octets 28 report blocks;
//                RR: 8 report blocks. A report block is 24 bytes: SSRC,
//                fraction lost(8) and cumulative lost(24), highest
//                sequence, jitter, last SR, delay since last SR.
//
// The parsers take datagrams from anyone: every length is checked against
// the datagram before it is used, and a datagram that does not parse is
// dropped (counted) without touching any state.
//
// States: a transmitter is inactive or active (its socket open and a peer
// set); a receiver is inactive or active (its sockets bound and its thread
// running), and close() stops the thread and waits for it.
//
// Threads and locks: the transmitter's sends may come from any thread (the
// capture device's callback, the converter's thread) and are serialised by
// its mutex, which guards every member but the packet counter (an atomic).
// The receiver runs one thread of its own while active; its consumer and
// custom-payload callbacks run on that thread. The receiver's mutex guards
// its settings and the public endpoint; the thread's own sequence and
// report state is the thread's alone; the counters are atomics. Neither
// mutex is held while a callback runs or the other is taken.
//
// Invariants:
//  1. A datagram that does not parse changes nothing but the drop counter.
//  2. The consumer and the callbacks are set before the receiver is made
//     active and not changed while it is.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace nelvo::media {

inline constexpr std::uint8_t kRtpPayloadPcmu = 0;
inline constexpr std::uint8_t kRtpPayloadCustom = 113;
inline constexpr int kRtpSampleRate = 8000;
// Samples per audio packet: 20 ms.
inline constexpr std::size_t kRtpFrameSamples = 160;
// The largest datagram either end sends or takes.
inline constexpr std::size_t kRtpMaxDatagram = 4096;
// RTCP reports every this many RTP packets (5 s of audio).
inline constexpr std::uint32_t kRtcpReportPackets = 250;

// G.711 µ-law, the standard's segment coding with the bias 0x84.
std::uint8_t MulawEncode(std::int16_t sample);
std::int16_t MulawDecode(std::uint8_t code);

struct RtpPacket {
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::string_view payload;  // into the parsed datagram
};
std::optional<RtpPacket> ParseRtp(std::string_view datagram);
std::string BuildRtp(const RtpPacket& packet);

// The RTCP packet types read and sent (SDES and BYE are only written or
// skipped).
enum class RtcpType : std::uint8_t { sender_report = 200, receiver_report = 201 };

struct RtcpReportBlock {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;
  std::int32_t cumulative_lost = 0;  // 24-bit signed on the wire
  std::uint32_t highest_sequence = 0;
  std::uint32_t jitter = 0;
  std::uint32_t last_sr = 0;
  std::uint32_t delay_since_last_sr = 0;
};
struct RtcpReport {
  RtcpType type = RtcpType::sender_report;
  std::uint32_t ssrc = 0;
  std::uint64_t ntp_time = 0;  // SR only
  std::uint32_t rtp_time = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
  std::vector<RtcpReportBlock> blocks;
};
// The SR and RR packets of a compound RTCP datagram (other types skipped);
// nothing when any packet's length does not fit the datagram.
std::optional<std::vector<RtcpReport>> ParseRtcp(std::string_view datagram);
// An SR or RR followed by an SDES packet with the CNAME.
std::string BuildRtcp(const RtcpReport& report, std::string_view cname);

// "rtp://host:port" (host a name or dotted quad, port 1-65535); nothing
// otherwise.
struct RtpAddress {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<RtpAddress> ParseRtpUri(std::string_view uri);

class TRtpTransmitter {
 public:
  TRtpTransmitter();
  ~TRtpTransmitter();
  TRtpTransmitter(const TRtpTransmitter&) = delete;
  TRtpTransmitter& operator=(const TRtpTransmitter&) = delete;

  // Published settings.
  void SetURI(const std::string& uri);
  std::string URI() const;
  void SetPort(std::uint16_t port);
  std::uint16_t Port() const;
  bool isFormatProvider = false;
  int rtcpTimeoutReports = 6;
  bool doEncode = true;
  bool customPayloadAware = true;
  int mpegTS_PID = 0;

  // Opens the socket on the first send; deactivating closes it and starts a
  // new stream (new SSRC) on the next.
  bool active() const;
  void set_active(bool on);

  // Mono 16-bit 8000 Hz PCM: encoded (doEncode) and sent in 20 ms packets;
  // a partial frame waits for the next call.
  void WritePcm(std::span<const std::int16_t> samples);
  // One custom-payload packet (payload type 113); false when the stream
  // does not carry custom payloads or nothing could be sent.
  bool SendCustom(std::string_view payload);

  std::uint64_t PacketsSent() const { return m_packets_total.load(); }
  std::optional<platform::Endpoint> LocalEndpoint() const;

 private:
  bool ensure_open_locked();
  void send_locked(std::uint8_t payload_type, std::string_view payload, std::uint32_t samples);

  mutable std::mutex m_mutex;  // guards everything below
  std::string m_host;
  std::uint16_t m_port = 0;
  platform::UdpSocket m_socket;
  std::optional<platform::Endpoint> m_remote;
  bool m_active = false;
  std::uint32_t m_ssrc = 0;
  std::uint16_t m_sequence = 0;
  std::uint32_t m_timestamp = 0;
  std::uint32_t m_packets = 0;
  std::uint32_t m_octets = 0;
  std::vector<std::int16_t> m_pending;
  std::atomic<std::uint64_t> m_packets_total{0};
};

class TRtpReceiver {
 public:
  TRtpReceiver();
  ~TRtpReceiver();
  TRtpReceiver(const TRtpReceiver&) = delete;
  TRtpReceiver& operator=(const TRtpReceiver&) = delete;

  bool isFormatProvider = true;
  // Decoded audio goes here (the wave-out pipe).
  std::function<void(std::span<const std::int16_t>)> consumer;
  // Custom payloads (type 113) go here when customPayloadAware.
  std::function<void(std::string_view)> onCustomPayload;
  std::string localAddress = "0.0.0.0";
  bool customPayloadAware = true;
  int mpegTS_PID = 0;
  // The STUN server asked for this end's public address when the receiver
  // opens (empty: none is asked).
  std::string STUNserver;
  // A new sender (another SSRC) restarts the statistics instead of being
  // refused.
  bool reconnectIfNoData = true;
  int rtcpTimeoutReports = 6;
  void SetURI(const std::string& uri);
  std::string URI() const;
  void SetPort(std::uint16_t port);
  std::uint16_t Port() const;

  bool active() const { return m_active.load(); }
  // Binds the RTP port (and the RTCP port above it) and starts the thread;
  // false when the port cannot be bound. Deactivating closes the sockets
  // and joins the thread (waiting at most for its current datagram).
  bool set_active(bool on);
  // The pack's close: deactivates, waiting up to `timeout_ms` for the thread.
  void close(int timeout_ms = 3000);

  std::uint64_t PacketsReceived() const { return m_received.load(); }
  std::uint64_t SamplesDelivered() const { return m_samples.load(); }
  std::uint64_t Dropped() const { return m_dropped.load(); }
  std::uint64_t SenderReports() const { return m_sender_reports.load(); }
  std::optional<platform::Endpoint> PublicEndpoint() const;

 private:
  void run();
  void handle_rtp(std::string_view datagram, const platform::Endpoint& from);
  void handle_rtcp(std::string_view datagram, const platform::Endpoint& from);
  void send_receiver_report(const platform::Endpoint& to);

  mutable std::mutex m_mutex;  // guards the settings and the public endpoint
  std::string m_host;
  std::uint16_t m_port = 0;
  std::optional<platform::Endpoint> m_public;

  std::atomic<bool> m_active{false};
  std::atomic<bool> m_stop{false};
  platform::UdpSocket m_rtp;
  platform::UdpSocket m_rtcp;
  std::unique_ptr<platform::Waker> m_waker;
  std::thread m_thread;

  // Receiver-thread state.
  std::uint32_t m_sender_ssrc = 0;
  bool m_have_sender = false;
  std::uint32_t m_base_seq = 0;
  std::uint32_t m_max_seq = 0;
  std::uint32_t m_cycles = 0;
  std::uint32_t m_since_report = 0;
  std::uint32_t m_last_sr = 0;
  std::optional<platform::Endpoint> m_sender;

  std::atomic<std::uint64_t> m_received{0}, m_samples{0}, m_dropped{0}, m_sender_reports{0};
};

}  // namespace nelvo::media
