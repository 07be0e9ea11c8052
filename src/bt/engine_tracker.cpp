// The engine's tracker requests: UDP connect, announce and scrape, and the
// hand-built HTTP GET whose reply body goes to the tracker's reply readers.
#include <algorithm>
#include <random>
#include <utility>

#include "bt/engine.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "core/util.h"

namespace nelvo::bt {

namespace {

// The core clock cut to 32 bits wraps after about 49.7 days, so values from here may be compared
// only through a difference, as has_come and the timeout checks in poll_tracker do.
std::uint32_t tick32() { return static_cast<std::uint32_t>(core::ticks()); }
// The signed difference stays right across the wrap: with due 0xFFFFFFF0 and now 0x10 it is 32, so
// the time has come, while the reverse gives -32. It holds only while the two ticks lie less than
// 2^31 ms apart, which bounds the delays that may be scheduled.
bool has_come(std::uint32_t now, std::uint32_t due) { return static_cast<std::int32_t>(now - due) >= 0; }

// A transaction id nobody on the path can predict.
std::uint32_t random_transaction() {
  // One device for each thread, opened on first use and then kept, so a new id does not open the
  // random source again.
  static thread_local std::random_device device;
  return device();
}

std::uint32_t interval_ms(const TBitTorrentTracker& tr) { return announce_interval_ms(tr.interval); }

// Gives the tracker in turn, or null only when the list is empty. An index outside the list is put
// back to 0 here, so callers may use the result without checking it against the list again.
TBitTorrentTracker* current(tBittorrentTransfer& t) {
  if (t.trackers.empty()) return nullptr;
  if (t.current_tracker < 0 || t.current_tracker >= static_cast<int>(t.trackers.size())) t.current_tracker = 0;
  return t.trackers[static_cast<std::size_t>(t.current_tracker)].get();
}

// For header text only, so that field names match in any case; the body must keep its own. The
// unsigned char parameter matters because tolower is undefined for negative char values.
ByteString lower(ByteString s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A dotted address skips the name lookup. On failure the result is empty and `error` holds the
// status text; a lookup that succeeds but lists no address is reported with kSocketResolveFailed.
std::optional<platform::Endpoint> resolve(TBitTorrentTracker& tr, ByteString& error) {
  if (auto dotted = platform::Ipv4::parse(tr.host)) return platform::Endpoint{*dotted, tr.port};
  auto found = platform::resolve_ipv4(tr.host);
  if (!found || found->empty()) {
    error = "Socket Error (" + std::to_string(found ? platform::kSocketResolveFailed : found.error().code) + ")";
    return std::nullopt;
  }
  // A UDP tracker keeps the address; an HTTP one keeps its name for "Host".
  if (tr.is_udp) tr.host = found->front().text();
  return platform::Endpoint{found->front(), tr.port};
}

// The head of every UDP tracker request: the 8-byte connection id (cut or
// padded), the action and the transaction id, big-endian.
ByteString udp_request_head(std::string_view connection_id, std::uint32_t action, std::uint32_t transaction) {
  ByteString p(connection_id);
  p.resize(8, '\0');
  core::put_be32(p, action);
  core::put_be32(p, transaction);
  return p;
}

}  // namespace

// Clamps before multiplying, so 0 or a negative interval gives 60000 ms and a huge one
// 2,000,000,000 ms. That ceiling fits 32 bits and stays below 2^31, which has_come needs, even
// with the extra 30000 that start_tracker_request adds.
std::uint32_t announce_interval_ms(std::int32_t interval) {
  return static_cast<std::uint32_t>(std::clamp<std::int32_t>(interval, kMinAnnounceInterval, 2000000)) * 1000;
}

// Starts again from the first chunk on every call, since poll_tracker passes the whole body
// received so far; `out` is complete only when 1 is returned. For "4\r\nabcd\r\n0\r\n" the first
// round appends "abcd" and moves `at` from 0 to 9, and the second reads size 0 and returns 1.
int DecodeChunked(std::string_view in, ByteString& out) {
  out.clear();
  std::size_t at = 0;
  while (true) {
    const auto eol = in.find("\r\n", at);
    // A size line still without its end after more than 64 bytes is taken as malformed, so a peer
    // sending no line break is not waited for until the size cap.
    if (eol == std::string_view::npos) return in.size() - at > 64 ? -1 : 0;
    std::string_view line = in.substr(at, eol - at);
    // Anything after a semicolon is a chunk extension and plays no part in the size.
    if (auto semi = line.find(';'); semi != std::string_view::npos) line = line.substr(0, semi);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    // Eight hex digits give at most 0xFFFFFFFF, so the sum below cannot overflow even a 32-bit
    // size_t.
    if (line.empty() || line.size() > 8) return -1;
    std::size_t size = 0;
    for (char c : line) {
      const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                    : (c >= 'a' && c <= 'f')                  ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F')                  ? c - 'A' + 10
                                                               : -1;
      if (d < 0) return -1;
      size = size * 16 + static_cast<std::size_t>(d);
    }
    // Checked before `at + size + 2` is formed, which keeps that sum small.
    if (size > kMaxTrackerReply) return -1;
    at = eol + 2;
    if (size == 0) return 1;  // trailers are not needed
    // Waits for the data and its closing line break together, so the check of those two bytes
    // below never reads past the input.
    if (in.size() < at + size + 2) return 0;
    out.append(in.substr(at, size));
    if (in.substr(at + size, 2) != "\r\n") return -1;
    at += size + 2;
  }
}

// Also clears announce_due_now, so a caller that wants an immediate request must set that flag
// after this call, as http_finish does.
void ttorrent::set_tracker_next(TBitTorrentTracker& tr, std::uint32_t now, std::uint32_t delay_ms) {
  tr.announce_due_now = false;
  tr.next_announce_tick = now + delay_ms;
}

ByteString ttorrent::udp_connect_packet(std::uint32_t transaction) const {
  // The protocol's magic connection id; action 0: connect.
  return udp_request_head(std::string_view("\x00\x00\x04\x17\x27\x10\x19\x80", 8), 0, transaction);
}

// The connection id and transaction id must already come from the connect step, because
// poll_tracker accepts only a reply that repeats this transaction id. The fields are fixed in
// order and width: 16 bytes of head, 20 each of info hash and peer id, then the counters, 98 in
// all when both ids have their 20 bytes.
ByteString ttorrent::udp_announce_packet(const tBittorrentTransfer& t, const TBitTorrentTracker& tr) const {
  ByteString p = udp_request_head(tr.connection_id, 1, tr.transaction_id);  // action 1: announce
  p += t.info_hash + peer_id;
  core::put_be64(p, static_cast<std::uint64_t>(t.downloaded));
  core::put_be64(p, static_cast<std::uint64_t>(t.total_size - t.downloaded));
  core::put_be64(p, static_cast<std::uint64_t>(t.uploaded));
  core::put_be32(p, std::to_underlying(tr.event));
  core::put_be32(p, 0);            // IP address: the sender's
  core::put_be32(p, 0);            // key
  core::put_be32(p, 0xFFFFFFFFu);  // peers wanted: the tracker's default
  core::put_be16(p, engine_network().port());
  return p;
}

ByteString ttorrent::udp_scrape_packet(const tBittorrentTransfer& t, const TBitTorrentTracker& tr) const {
  return udp_request_head(tr.connection_id, 2, tr.transaction_id) + t.info_hash;  // action 2: scrape
}

// Builds a scrape or an announce according to scrape_mode. The announce takes http_event as a
// ready "&event=..." piece or nothing, so poll_tracker must set it first.
ByteString ttorrent::http_request(const tBittorrentTransfer& t, const TBitTorrentTracker& tr) const {
  ByteString line;
  if (tr.scrape_mode) {
    line = "GET " + ScrapePath(tr.url) + "?info_hash=" + UrlEncodeBytes(t.info_hash);
  } else {
    const std::int64_t left = t.total_size - t.downloaded;
    line = "GET " + UrlPathPart(tr.url) + "?info_hash=" + UrlEncodeBytes(t.info_hash) + "&peer_id=" + peer_id;
    if (!tr.tracker_id.empty()) line += "&trackerid=" + tr.tracker_id;
    // With 300 or more sources it asks for no further peers but still reports the counters; below
    // that it asks for 100.
    line += "&port=" + std::to_string(engine_network().port()) + "&uploaded=" + std::to_string(t.uploaded) +
            "&downloaded=" + std::to_string(t.downloaded) + "&left=" + std::to_string(left) + tr.http_event +
            "&numwant=" + (t.sources.size() > 299 ? "0" : "100") + "&compact=1&key=" + tracker_key;
  }
  line += " HTTP/1.1\r\n";
  line += ByteString("User-Agent: KZAR ") + kClientVersion + "\r\n";
  // The tracker is asked to close after its reply, which lets poll_tracker take the end of the
  // connection as the end of a body that has no stated length.
  line += "Connection: close\r\n";
  // The port is named only when it is not 80, the default for HTTP.
  line += "Host: " + tr.host + (tr.port != 80 ? ":" + std::to_string(tr.port) : ByteString()) + "\r\n";
  line += "Accept: text/html, */*\r\n\r\n";
  return line;
}

// Opens at most one request for the current tracker and returns at once; poll_tracker carries it
// on over later calls for as long as has_socket() is true. Nothing starts while the transfer is
// stopped, preparing or in error, or before the tracker is due, unless announce_due_now is set.
void ttorrent::start_tracker_request(tBittorrentTransfer& t) {
  if (t.trackers.empty() || t.state == TransferState::stopped || t.error_code != TransferError::none ||
      t.state == TransferState::preparing)
    return;
  TBitTorrentTracker* tr = current(t);
  const std::uint32_t now = tick32();
  if (!tr->supported) {
    // Never contacted: an https:// tracker must not get a plain request.
    tr->status_text = "Unsupported tracker";
    if (t.trackers.size() > 1) t.next_tracker();
    return;
  }
  if (tr->has_socket()) return;
  if (!tr->announce_due_now && !has_come(now, tr->next_announce_tick)) return;
  tr->close_sockets();
  tr->last_error.clear();
  // The next time is set before anything can fail, so a failure that sets no time of its own, as
  // in udp_fail, still waits. With an interval of 1800 that is 1,830,000 ms; a good reply later
  // replaces it with the plain interval.
  set_tracker_next(*tr, now, interval_ms(*tr) + 30000);
  ByteString error;
  auto endpoint = resolve(*tr, error);
  if (tr->is_udp) {
    tr->transaction_id = random_transaction();
    tr->step = TrackerStep::udp_connect_sent;
    // Eight zero bytes hold the place until the connect reply brings the real id.
    tr->connection_id = ByteString(8, '\0');
    // From the address the node's connections come from (any, without one).
    const auto local = engine_network().connect_options().local_address;
    auto sock = platform::UdpSocket::bind({local.value_or(platform::Ipv4{}), 0});
    // A failed lookup and a failed bind share this exit; the lookup's text wins, and the bind's
    // code is used only when there is none.
    if (!endpoint || !sock) {
      if (error.empty()) error = "Socket Error (" + std::to_string(sock ? 0 : sock.error().code) + ")";
      udp_fail(t, *tr, error.c_str());
      return;
    }
    tr->udp_socket = std::move(*sock);
    // Kept because poll_tracker compares each datagram's sender with it and sends the second
    // packet there.
    tr->resolved = *endpoint;
    auto sent = tr->udp_socket.send_to(*endpoint, udp_connect_packet(tr->transaction_id));
    if (!sent) {
      udp_fail(t, *tr, ("Socket Error (" + std::to_string(sent.error().code) + ")").c_str());
      return;
    }
  } else {
    if (!endpoint) {
      http_fail(t, *tr, error);
      return;
    }
    auto sock = platform::TcpSocket::connect(*endpoint, engine_network().connect_options());
    if (!sock) {
      http_fail(t, *tr, "Socket Error (" + std::to_string(sock.error().code) + ")");
      return;
    }
    tr->tcp_socket = std::move(*sock);
    tr->resolved = *endpoint;
    tr->step = TrackerStep::tcp_connecting;
  }
  tr->status_text = tr->scrape_mode ? "Scraping [" + ScrapeUrl(tr->url) + "]" : "Connecting [" + tr->url + "]";
  // The timeouts in poll_tracker count from this tick.
  tr->step_tick = now;
}

// Leaves the schedule alone: the time set by start_tracker_request stands, unless the caller set a
// shorter one just before, as the action mismatch on connect does with 120000 ms.
void ttorrent::udp_fail(tBittorrentTransfer& t, TBitTorrentTracker& tr, const char* text) {
  tr.status_text = text;
  tr.udp_socket.close();
  t.next_tracker();
}

// Unlike udp_fail this sets the retry itself, two minutes from now. The buffer is emptied so that
// part of a failed reply cannot run into the next one.
void ttorrent::http_fail(tBittorrentTransfer& t, TBitTorrentTracker& tr, const ByteString& text) {
  tr.tcp_socket.close();
  tr.receive_buffer.clear();
  set_tracker_next(tr, tick32(), 120000);
  tr.status_text = text;
  t.next_tracker();
}

// Moves the open request on by what has arrived and never waits. UDP goes from udp_connect_sent to
// udp_request_sent, HTTP from tcp_connecting to http_request_sent; each way ends by closing the
// socket, which lets start_tracker_request begin again when the next time comes.
void ttorrent::poll_tracker(tBittorrentTransfer& t) {
  TBitTorrentTracker* trp = current(t);
  if (!trp || !trp->has_socket()) return;
  TBitTorrentTracker& tr = *trp;
  const std::uint32_t now = tick32();
  if (tr.is_udp) {
    ByteString datagram(16385, '\0');
    platform::Endpoint from;
    auto got = tr.udp_socket.receive_from(std::span<char>(datagram.data(), datagram.size()), &from);
    if (!got) {
      udp_fail(t, tr, ("Socket Error (" + std::to_string(got.error().code) + ")").c_str());
      return;
    }
    // Datagrams from anyone but the tracker are not replies.
    while (*got && !(from == tr.resolved)) {
      got = tr.udp_socket.receive_from(std::span<char>(datagram.data(), datagram.size()), &from);
      if (!got) {
        udp_fail(t, tr, ("Socket Error (" + std::to_string(got.error().code) + ")").c_str());
        return;
      }
    }
    if (!*got) {
      // No datagram is no error until 15 seconds have passed since the last step; the text tells
      // which of the two replies was missing.
      if (now - tr.step_tick > 15000)
        udp_fail(t, tr,
                 tr.step == TrackerStep::udp_connect_sent ? "UDP Error (Timeout ACK1)" : "UDP Error (Timeout ACK2)");
      return;
    }
    datagram.resize(**got);
    const std::string_view d(datagram);
    if (tr.step == TrackerStep::udp_connect_sent) {
      // A connect reply needs 16 bytes: action, transaction id and the 8-byte connection id read
      // below.
      if (d.size() <= 15) return udp_fail(t, tr, "UDP Error (Size Error1)");
      if (core::be32_at(d, 0) != 0) {
        set_tracker_next(tr, now, 120000);
        return udp_fail(t, tr, "UDP Error (Action Mismatch1)");
      }
      if (core::be32_at(d, 4) != tr.transaction_id) return udp_fail(t, tr, "UDP Error (ID Mismatch1)");
      tr.connection_id = ByteString(d.substr(8, 8));
      // The second exchange gets its own 15 seconds and its own transaction id, so a late copy of
      // the connect reply fails the id check instead of passing as the answer.
      tr.step_tick = now;
      tr.step = TrackerStep::udp_request_sent;
      tr.transaction_id = random_transaction();
      // An unreported completion goes before an unreported start. The sent flags change only when
      // a reply arrives, so an event whose packet is lost is sent again next time.
      if (t.is_finished() && !tr.completed_sent) tr.event = TrackerEvent::completed;
      else tr.event = tr.started_sent ? TrackerEvent::none : TrackerEvent::started;
      ByteString packet;
      // With 200 or more sources and no event to report, only the counts are asked for; an event
      // always needs an announce, since a scrape carries none.
      if (t.sources.size() < 200 || tr.event != TrackerEvent::none) {
        packet = udp_announce_packet(t, tr);
      } else {
        packet = udp_scrape_packet(t, tr);
        tr.scrape_mode = true;
      }
      auto sent = tr.udp_socket.send_to(tr.resolved, packet);
      if (!sent) udp_fail(t, tr, ("Socket Error (" + std::to_string(sent.error().code) + ")").c_str());
      return;
    }
    // udp_request_sent
    if (d.size() <= 7) return udp_fail(t, tr, "UDP Error (Size Error2)");
    if (core::be32_at(d, 4) != tr.transaction_id) return udp_fail(t, tr, "UDP Error (ID Mismatch2)");
    const std::uint32_t action = core::be32_at(d, 0);
    // Action 3 is the protocol's error reply. Its text starts at byte 8 and is cut to 1024 bytes;
    // the size check above makes that start valid even when the text is empty.
    if (action == 3) {
      tr.last_error = ByteString(d.substr(8, 1024));
      tr.udp_socket.close();
      tr.status_text = tr.last_error;
      set_tracker_next(tr, now, 120000);
      t.next_tracker();
      return;
    }
    if (action != 1 && action != 2) return udp_fail(t, tr, "UDP Error (Action Mismatch2)");
    // Both replies need 20 bytes before their fields can be read: an announce has five 32-bit
    // fields, and a scrape has the 8-byte head plus three counts for one torrent.
    if (d.size() < 20) return udp_fail(t, tr, "UDP Error (Size Error2)");
    if (tr.event == TrackerEvent::completed && t.is_finished()) tr.completed_sent = true;
    if (tr.event == TrackerEvent::started) tr.started_sent = true;
    if (action == 1) {
      // Limited while still unsigned, so a value with its top bit set becomes 2000000 and not a
      // negative interval.
      tr.interval = static_cast<std::int32_t>(std::min<std::uint32_t>(core::be32_at(d, 8), 2000000));
      tr.leechers = static_cast<std::int32_t>(std::min<std::uint32_t>(core::be32_at(d, 12), 0x7FFFFFFF));
      tr.seeders = static_cast<std::int32_t>(std::min<std::uint32_t>(core::be32_at(d, 16), 0x7FFFFFFF));
      // Each peer takes 6 bytes, 4 of address and 2 of port. A 32-byte reply gives peers at 20 and
      // 26; a shorter rest at the end is ignored.
      for (std::size_t at = 20; at + 6 <= d.size(); at += 6) {
        // The address keeps its network order in memory, as every source's does.
        t.add_source(core::le32_at(d, at), core::be16_at(d, at + 4), true, "UDP", "");
      }
    } else {
      // A scrape has the seeders first and the leechers last, the other way round from an
      // announce; the count at byte 12 between them is not used.
      tr.seeders = static_cast<std::int32_t>(std::min<std::uint32_t>(core::be32_at(d, 8), 0x7FFFFFFF));
      tr.leechers = static_cast<std::int32_t>(std::min<std::uint32_t>(core::be32_at(d, 16), 0x7FFFFFFF));
      tr.scrape_mode = false;
    }
    tr.udp_socket.close();
    set_tracker_next(tr, now, interval_ms(tr));
    tr.status_text = "Ok";
    return;
  }

  if (tr.step == TrackerStep::tcp_connecting) {
    if (now - tr.step_tick > 15000) return http_fail(t, tr, "Socket Error (Timeout)");
    auto r = tr.tcp_socket.connect_progress();
    if (!r) return http_fail(t, tr, "Socket Error (" + std::to_string(r.error().code) + ")");
    if (!*r) return;
    if (t.is_finished() && !tr.completed_sent) tr.http_event = "&event=completed";
    else if (!tr.started_sent && !tr.completed_sent) tr.http_event = "&event=started";
    else tr.http_event.clear();
    // Mirrors the text as a value so that http_finish knows which sent flag to set once the reply
    // is in.
    tr.event = tr.http_event == "&event=completed" ? TrackerEvent::completed
               : tr.http_event.empty()               ? TrackerEvent::none
                                                     : TrackerEvent::started;
    const ByteString request = http_request(t, tr);
    auto sent = tr.tcp_socket.send(request);
    // A request this small goes out whole on a fresh connection; a part
    // taken is as good as a failure here.
    if (!sent || *sent != request.size()) return http_fail(t, tr, "Socket Error");
    tr.receive_buffer.clear();
    tr.step_tick = now;
    tr.step = TrackerStep::http_request_sent;
    return;
  }

  // http_request_sent: the reply
  bool closed = false;
  char chunk[1024];
  // Reads until nothing more is waiting, the peer closes or the cap is passed. The size is tested
  // before each read, so the buffer may pass the cap by up to one chunk, and the check after the
  // loop then refuses it.
  while (tr.receive_buffer.size() <= kMaxTrackerReply) {
    auto n = tr.tcp_socket.receive(std::span<char>(chunk, sizeof chunk));
    if (!n) {
      if (n.error().code == platform::kSocketPeerClosed) {
        closed = true;
        break;
      }
      return http_fail(t, tr, "Socket Error (" + std::to_string(n.error().code) + ")");
    }
    if (*n == 0) break;
    tr.receive_buffer.append(chunk, *n);
    // Every arrival restarts the clock, so the 30-second limit below measures silence and not the
    // length of the whole reply.
    tr.step_tick = now;
  }
  if (tr.receive_buffer.size() > kMaxTrackerReply) return http_fail(t, tr, "Socket Error (Reply too large)");
  if (closed && tr.receive_buffer.empty()) return http_fail(t, tr, "Socket Error");
  const ByteString& buf = tr.receive_buffer;
  std::size_t header_end = buf.find("\r\n\r\n");
  std::size_t separator = 4;
  // Also accepts a 200 reply whose header lines end in a bare line feed; the blank line is then 2
  // bytes long instead of 4.
  if (header_end == ByteString::npos && buf.rfind("HTTP", 0) == 0 && buf.find(" 200 OK\n") != ByteString::npos) {
    header_end = buf.find("\n\n");
    separator = 2;
  }
  ByteString body;
  bool done = false;
  if (header_end != ByteString::npos) {
    const ByteString header = lower(buf.substr(0, header_end));
    const std::size_t start = header_end + separator;
    auto cl = header.find("content-length:");
    if (cl != ByteString::npos) {
      std::size_t at = cl + 15;
      while (at < header.size() && header[at] == ' ') ++at;
      std::uint64_t length = 0;
      std::size_t digits = 0;
      // Ten digits at most keep the value below 10^10, far inside 64 bits, and the check against
      // the cap follows before it is used as a size.
      while (at < header.size() && std::isdigit(static_cast<unsigned char>(header[at])) && digits < 10) {
        length = length * 10 + static_cast<std::uint64_t>(header[at] - '0');
        ++at;
        ++digits;
      }
      if (length > kMaxTrackerReply) return http_fail(t, tr, "Socket Error (Reply too large)");
      // `start` never lies past the end of the buffer, because the separator was found in it, so
      // the subtraction cannot wrap. Bytes beyond the stated length are dropped.
      if (buf.size() - start >= length) {
        body = buf.substr(start, static_cast<std::size_t>(length));
        done = true;
      }
    } else if (header.find("transfer-encoding: chunked") != ByteString::npos ||
               header.find("transfer-encoding:chunked") != ByteString::npos) {
      const int r = DecodeChunked(std::string_view(buf).substr(start), body);
      if (r < 0) return http_fail(t, tr, "Socket Error (Bad chunk)");
      done = r == 1;
    } else if (closed) {
      body = buf.substr(start);
      done = true;
    }
  } else if (closed) {
    body = buf;  // no header: the reply is taken whole
    done = true;
  }
  if (!done) {
    // After a close no more bytes can come, so an unfinished body is a failure at once and need
    // not wait for the timeout.
    if (closed) return http_fail(t, tr, "Socket Error");
    if (now - tr.step_tick > 30000) return http_fail(t, tr, "Socket Error (Timeout)");
    return;
  }
  http_finish(t, tr, body);
}

// Takes a whole body, for a scrape or an announce. The socket is closed first, so the tracker is
// free for its next request whatever the body says. A scrape leaves the sent flags alone, and an
// error in it is shown without moving to another tracker.
void ttorrent::http_finish(tBittorrentTransfer& t, TBitTorrentTracker& tr, const ByteString& body) {
  const std::uint32_t now = tick32();
  tr.receive_buffer.clear();
  tr.tcp_socket.close();
  if (tr.scrape_mode) {
    if (!body.empty()) tr.parse_scrape_reply(body);
    tr.status_text = "Ok";
    if (!tr.tracker_message.empty()) tr.status_text += " " + tr.tracker_message.substr(0, 100);
    tr.scrape_mode = false;
    set_tracker_next(tr, now, interval_ms(tr));
    if (!tr.last_error.empty()) tr.status_text = tr.last_error;
    return;
  }
  if (!body.empty()) tr.parse_announce_reply(body);
  else tr.last_error.clear();
  if (t.sources.size() > static_cast<std::size_t>(kMaxSources)) trim_sources(t);
  tr.status_text = "Ok";
  if (!tr.tracker_message.empty()) tr.status_text += " " + tr.tracker_message.substr(0, 100);
  set_tracker_next(tr, now, interval_ms(tr));
  // Events count as delivered only when the tracker reported no error; otherwise they go out again
  // with a later announce.
  if (tr.last_error.empty()) {
    if (tr.event == TrackerEvent::started) tr.started_sent = true;
    if (tr.event == TrackerEvent::completed) tr.completed_sent = true;
    // An announce that gave no counts is followed by a scrape at the next chance. The flag must be
    // set after set_tracker_next, which clears it; http_finish then turns scrape_mode off, so the
    // two do not alternate without a pause.
    if (tr.seeders == 0 && tr.leechers == 0 && tr.supports_scrape()) {
      tr.scrape_mode = true;
      tr.announce_due_now = true;
    }
  } else {
    tr.status_text = tr.last_error;
    t.next_tracker();
  }
}

// Only marks sources, since remove_source alone may free them after dropping the pointers to them.
// Connected sources and idle ones not yet tried are kept, so the list may stay above kMaxSources.
void ttorrent::trim_sources(tBittorrentTransfer& t) {
  std::stable_sort(t.sources.begin(), t.sources.end(),
                   [](const auto& a, const auto& b) { return a->last_piece_in_tick < b->last_piece_in_tick; });
  for (auto& s : t.sources)
    if (s->state == SourceState::idle && s->attempted) s->state = SourceState::to_remove;
}

}  // namespace nelvo::bt
