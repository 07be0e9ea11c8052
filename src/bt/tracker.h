// TBitTorrentTracker: one announce URL of a transfer, with the reading of
// bencoded HTTP announce and scrape replies; the URL and byte helpers that
// build tracker requests; and the table that turns a peer id into a client
// name for display.
//
// Replies are outside bytes: every problem lands in `last_error` with a
// fixed text and a false result, and the tracker stays usable. Peers from a
// reply go through the transfer's admission rules (add_source_text).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/types.h"
#include "platform/socket.h"

namespace nelvo::bt {

class tBittorrentTransfer;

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
  std::uint8_t step = 0;  // 0 UDP connect sent, 1 UDP announce or scrape sent, 2 TCP connecting, 3 HTTP request sent
  platform::UdpSocket udp_socket;
  platform::TcpSocket tcp_socket;
  std::uint32_t next_announce_tick = 0;
  bool announce_due_now = true;  // before the first request, and when made due at once
  std::uint32_t step_tick = 0;
  platform::Endpoint resolved;
  std::uint32_t transaction_id = 0;
  ByteString connection_id;
  std::uint32_t event = 0;  // 0 none, 1 completed, 2 started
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
