/*
 * Drives the upload side with outside bytes, aborting when a result breaks its bounds. The frame,
 * field and opening bodies call parsers and keep nothing between inputs. The UDP body sends
 * datagrams to one tupload that lives for the whole process, with two real files, a hand-made
 * index.db and fixed callbacks for its surroundings. Sessions and ping targets may therefore build
 * up from input to input, and the limits at its end are checked against that running total.
 */
#include "upload_targets.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "crypto/sha1.h"
#include "share/index.h"
#include "share/upload.h"
#include "share/upload_wire.h"

namespace nelvo::share::fuzz {

namespace {

// A broken promise of a reader is a crash, so the fuzzer reports it.
void check(bool ok) {
  if (!ok) std::abort();
}

void check_request(const TransferRequest& r, std::string_view fields) {
  check(r.hash.empty() || r.hash.size() == 20);
  // Push hosts are packed six bytes each, so any remainder means a torn entry.
  check(r.push_hosts.size() % 6 == 0 && r.push_hosts.size() <= fields.size());
  check(r.alt_sources.size() <= fields.size());
  check(r.build >= 0);
  // A request with a hash may be marked unsupported only if it carried an order.
  check(!r.unsupported_mode || r.hash.empty() || r.order.size() > 0);
}

}  // namespace

void transfer_frame(std::string_view data) {
  const Frame f = read_frame(data);
  if (f.status == FrameStatus::complete) {
    // The extra byte is the frame's kind, which is not part of the body.
    check(f.body.size() + 1 <= data.size());
    check_request(parse_request(f.body), f.body);
  }
  // The same bytes as the body of a well-formed frame read back whole.
  if (data.size() >= kMinBodyLength && data.size() < 65536) {
    // The first byte becomes the kind and the rest the body, so both must come back unchanged.
    const Frame g = read_frame(build_frame(data));
    check(g.status == FrameStatus::complete && g.kind == FrameKind{static_cast<std::uint8_t>(data[0])} &&
          g.body == data.substr(1));
  }
}

void transfer_fields(std::string_view data) {
  std::size_t total = 0;
  // Counts three bytes of header per field: values of 4 and 5 bytes use 15. A total above the
  // input would mean fields that overlap or run past the end.
  for (const TypedField& f : read_typed_fields(data, 3)) total += 3 + f.value.size();
  check(total <= data.size());
  check_request(parse_request(data), data);
  if (auto text = push_handoff_text(data)) {
    // 52 is the 10 characters of the prefix, 40 hex digits of the SHA1 and two line feeds.
    check(text->rfind("PUSH SHA1:", 0) == 0 && text->size() >= 52 && text->size() <= 52 + data.size());
    check(text->substr(text->size() - 2) == "\n\n");
  }
  (void)client_name_of(data);
  (void)build_number_of(data);
}

void transfer_opening(std::string_view data) {
  const Opening o = classify_opening(data);
  if (o == Opening::bittorrent) check(data.size() == kBitTorrentHandshakeSize);
  if (o == Opening::probe) check(data.size() == 7);
  if (o == Opening::text_push) check(data.substr(0, 5) == "PUSH ");
  if (o == Opening::wait) {
    const std::string_view head = data.substr(0, 4);
    const bool text = head == "GET " || head == "CHAT" || head == "PUSH";
    // Waiting for more is right only for a short opening or a text one without its blank line. Six
    // bytes may wait and so may an unfinished GET; seven bytes that are not text may not, as that
    // is the probe's size.
    check((data.size() < 10 && data.size() != 7) ||
          (text && data.find("\r\n\r\n") == std::string_view::npos && data.find("\n\n") == std::string_view::npos));
  }
}

void transfer_udp(std::string_view data) {
  if (data.size() < 2) return;
  static const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("nelvo-fuzz-udp-" + std::to_string(::getpid()));
  // The folder and both hashes must be set up before the server, whose initialiser and lookup use
  // them.
  static const ByteString small_hash = crypto::TSha1::hash("small"), big_hash = crypto::TSha1::hash("big");
  static std::unique_ptr<tupload> server = [] {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "small.bin") << std::string(5000, 's');
    std::ofstream(folder / "big.bin") << std::string(300000, 'b');
    // index.db: one record for the small file, 3 piece hashes.
    ByteString table(60, 'p');
    ByteString index = file_header("IDNX");
    // Appends the low n bytes of v, lowest first: put(60, 4) gives 3C 00 00 00.
    auto put = [&](std::uint64_t v, int n) {
      for (int i = 0; i < n; ++i) index.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    // The record head is 8 + 4 + 20 + 4 = 36 bytes, with the table length 60 in its second field;
    // the table follows.
    put(1, 8);
    put(60, 4);
    index += small_hash;
    put(1, 4);
    index += table;
    std::ofstream(folder / "index.db", std::ios::binary) << index;
    UploadEnvironment e;
    e.port = [] { return std::uint16_t{0}; };
    e.upload_band_allow = [] { return 0u; };
    e.limit_upload = [] { return std::uint8_t{2}; };
    e.set_limit_upload = [](std::uint8_t) {};
    e.max_upload_per_ip = [] { return std::uint8_t{0}; };
    e.more_resource_use_on_idle = [] { return false; };
    e.my_address_block = [] { return ByteString(10, 'a'); };
    e.add_nodes_from_packed = [](std::string_view) {};
    e.is_blocked_address = [](std::uint32_t) { return false; };
    e.is_private_address_text = [](std::string_view) { return false; };
    e.send_keepalives = [](std::uint32_t, platform::UdpSocket*) { return 0; };
    e.has_keepalive_host = [](std::uint32_t ip) { return ip == 0x0500007F; };
    e.uid = [] { return ByteString("fuzz"); };
    e.external_address_text = [] { return ByteString("9.9.9.9"); };
    e.indexing_runs = [] { return false; };
    e.router_runs = [] { return false; };
    e.shares_any = [] { return true; };
    // Knows just the two hashes. Only the small file gets a piece table offset, so requests can
    // meet a file with a table and one without.
    e.lookup = [](const ByteString& hash, std::uint16_t) -> std::optional<SharedFileInfo> {
      SharedFileInfo f;
      if (hash == small_hash) {
        f.path = (folder / "small.bin").string();
        f.size = 5000;
        f.piece_table_offset = 14;
      } else if (hash == big_hash) {
        f.path = (folder / "big.bin").string();
        f.size = 300000;
      } else {
        return std::nullopt;
      }
      return f;
    };
    e.note_bootstrap_peer = [](std::uint32_t, std::uint16_t) {};
    e.publish = [](const UploadFigures&) {};
    e.index_file = folder / "index.db";
    e.transactions_folder = folder;
    e.listen_address = platform::Ipv4::from(127, 0, 0, 1);
    auto s = std::make_unique<tupload>(std::move(e));
    // The downloader at 127.0.0.6:4000 is a ping target; the UDP socket
    // stays closed, so answers are made and dropped.
    ByteString ping = "\x06";
    // The address, then port 4000 low byte first (A0 0F is 0x0FA0). The length is given because
    // the zero bytes would otherwise end the literal.
    ping += ByteString("\x7f\x00\x00\x06\xa0\x0f", 6);
    s->handle_udp(ping, {platform::Ipv4::from(127, 0, 0, 5), 4000});
    check(s->ping_target_count() == 1);
    return s;
  }();
  // One sender for each standing: .5 is the keepalive host, .6 the ping target registered above,
  // .7 neither.
  static const platform::Endpoint senders[] = {{platform::Ipv4::from(127, 0, 0, 5), 4000},
                                               {platform::Ipv4::from(127, 0, 0, 6), 4000},
                                               {platform::Ipv4::from(127, 0, 0, 7), 4000}};
  // The unsigned cast keeps the index from going negative for bytes above 7F; byte 7 picks
  // 127.0.0.6.
  const platform::Endpoint& from = senders[static_cast<std::uint8_t>(data[0]) % 3];
  std::string_view d = data.substr(1);
  // Bytes 1-20 name one of the files when the second byte asks for it, so
  // the serving paths are reached.
  ByteString named(d);
  // The low two bits of the second byte choose: 1 or 3 the small file, 2 the big one, 0 leaves the
  // datagram as it came. The replacement overwrites that byte too. Shorter datagrams have no room
  // for a hash and stay unchanged.
  if (named.size() >= 21 && (named[1] & 3) != 0) named.replace(1, 20, (named[1] & 1) ? small_hash : big_hash);
  server->handle_udp(named, from);
  check(server->ping_target_count() <= 256);
  check(server->udp_session_count() <= 100);
}

}  // namespace nelvo::share::fuzz
