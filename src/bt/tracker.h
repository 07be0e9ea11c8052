// TBitTorrentTracker: one announce URL of a transfer, with the reading of
// bencoded HTTP announce and scrape replies; the URL and byte helpers that
// build tracker requests; and the table that turns a peer id into a client
// name for display.
//
// Invariants:
//  1. Replies are outside bytes: every problem lands in `last_error` with a
//     fixed text and a false result, and the tracker stays usable.
//  2. Peers from a reply go through the transfer's admission rules
//     (add_source_text), never into `sources` directly.
//  3. A tracker whose scheme is not "http://" or "udp://" is never
//     contacted (`supported` false).
//  4. At most one request is under way per tracker: a socket is open only
//     between a request's start and its reply, failure or time-out.
//
// A request's steps (TrackerStep): UDP: udp_connect_sent -> udp_request_sent
// -> done; HTTP: tcp_connecting -> http_request_sent -> done. "Done" closes
// the socket and sets the next announce.
//
// Threads: a tracker belongs to its transfer and so to the engine thread;
// no mutex guards it.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/types.h"
#include "platform/socket.h"

namespace nelvo::bt {

class tBittorrentTransfer;

// Where a tracker's request stands.
enum class TrackerStep : std::uint8_t {
  udp_connect_sent = 0,
  udp_request_sent = 1,  // announce or scrape
  tcp_connecting = 2,
  http_request_sent = 3,
};
// The announce event; the numbers are the UDP tracker protocol's.
enum class TrackerEvent : std::uint32_t { none = 0, completed = 1, started = 2 };

class TBitTorrentTracker {
 public:
  TBitTorrentTracker(const ByteString& url, tBittorrentTransfer* transfer);
  ~TBitTorrentTracker();
  TBitTorrentTracker(const TBitTorrentTracker&) = delete;
  TBitTorrentTracker& operator=(const TBitTorrentTracker&) = delete;

  bool parse_announce_reply(std::string_view body);
  bool parse_scrape_reply(std::string_view body);
  bool supports_scrape() const;

  ByteString host;
  std::uint16_t port = 80;
  ByteString url;
  ByteString last_error;
  std::int32_t interval = 120;
  ByteString tracker_id;
  ByteString tracker_message;
  std::int32_t leechers = 0;
  std::int32_t seeders = 0;
  std::uint8_t is_udp = 0;
  tBittorrentTransfer* transfer = nullptr;
  // Request state (driven by the engine's tracker requests).
  // False for a scheme other than "http://" and "udp://": such a tracker is
  // never contacted.
  bool supported = true;
  ByteString status_text;
  TrackerStep step = TrackerStep::udp_connect_sent;
  platform::UdpSocket udp_socket;
  platform::TcpSocket tcp_socket;
  std::uint32_t next_announce_tick = 0;
  bool announce_due_now = true;  // before the first request, and when made due at once
  std::uint32_t step_tick = 0;
  platform::Endpoint resolved;
  std::uint32_t transaction_id = 0;
  ByteString connection_id;
  TrackerEvent event = TrackerEvent::none;
  ByteString http_event;
  bool started_sent = false, completed_sent = false, scrape_mode = false;
  ByteString receive_buffer;
  bool has_socket() const { return udp_socket.is_open() || tcp_socket.is_open(); }
  void close_sockets() {
    udp_socket.close();
    tcp_socket.close();
  }
};

ByteString ScrapeUrl(const ByteString& url);
ByteString UrlPathPart(const ByteString& url);
ByteString ScrapePath(const ByteString& url);
ByteString UrlHost(const ByteString& url);
std::uint16_t UrlPort(const ByteString& url);
ByteString UrlEncodeBytes(const ByteString& bytes);
ByteString U32ToBytesBE(std::uint32_t value);
ByteString U16ToBytesBE(std::uint16_t value);
std::uint32_t BytesToU32BE(std::string_view bytes);
std::uint16_t BytesToU16BE(std::string_view bytes);
ByteString RemoveAll(const ByteString& text, const ByteString& separator);
// "0014" from the version text "0.0.1.3054".
ByteString ClientVersionDigits(const ByteString& version = "0.0.1.3054");
void AppendRandomAlnum(ByteString& text, int count);
void AppendRandomBytes(ByteString& text, int count);
// A 20-byte peer id to a display name (8-bit text; "Unknown" below 20 bytes).
ByteString PeerIdToClientName(std::string_view peer_id);
void AssignWideIf(WideString& target, const WideString& text, bool flag);

}  // namespace nelvo::bt
