// A downloader written from the transfer protocol's byte tables (its own
// frame builder and reply reader, not the server's), and an upload server on
// 127.0.0.1 driven pass by pass on the test thread with a driven clock.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/util.h"
#include "crypto/crypto.h"
#include "crypto/peer_constants.h"
#include "share/upload.h"
#include "share_fixture.h"

namespace nelvo::share::test {

inline ByteString le16(std::uint16_t v) { return core::tutil::u16_to_bytes(v); }
inline ByteString le32(std::uint32_t v) { return core::tutil::u32_to_bytes(v); }
inline ByteString le64(std::uint64_t v) { return core::tutil::u64_to_bytes(v); }

// [16-bit length][type][value]
inline ByteString field(std::uint8_t type, const ByteString& value) {
  return le16(static_cast<std::uint16_t>(value.size())) + ByteString(1, static_cast<char>(type)) + value;
}

// The frame around a body: two bytes, filler count, filler, body length,
// body under pair E (inner key), all under pair F (outer key).
inline ByteString frame(const ByteString& body, int filler = 5) {
  const auto& k = crypto::peer_constants();
  ByteString f = "\x07\x09";
  f.push_back(static_cast<char>(filler));
  f += ByteString(static_cast<std::size_t>(filler), '\x33');
  f += le16(static_cast<std::uint16_t>(body.size()));
  f += crypto::tcrypto::scramble_e(body, k.transfer_inner_key);
  return crypto::tcrypto::scramble_f(f, k.transfer_outer_key);
}

struct RequestSpec {
  ByteString hash;
  std::optional<std::uint16_t> reply_key;  // type 50, mode 1
  ByteString raw50;                         // a type-50 value as given (overrides reply_key)
  std::optional<std::pair<std::int64_t, std::int64_t>> range;  // type 11
  bool details = false;
  bool piece_hashes = false;
  // Type 13: stated address (first octet lowest), port, local address.
  std::uint32_t address = 0x04030201;
  std::uint16_t port = 6346;
  std::uint32_t local = 0x0A00000A;
  ByteString alt;  // type 8
};

inline RequestSpec request_for(const ByteString& hash) {
  RequestSpec s;
  s.hash = hash;
  return s;
}

inline ByteString request_body(const RequestSpec& s) {
  ByteString b(1, '\x01');
  if (!s.raw50.empty()) b += field(50, s.raw50);
  else if (s.reply_key) b += field(50, ByteString(1, '\x01') + le16(*s.reply_key));
  b += field(1, s.hash);
  b += field(13, le32(s.address) + le16(s.port) + le32(s.local));
  b += field(2, "someone");
  b += field(9, "KZAR 0.0.1.3054");
  if (s.details) b += field(5, ByteString(1, '\x01'));
  if (s.range) b += field(11, le64(static_cast<std::uint64_t>(s.range->first)) + le64(static_cast<std::uint64_t>(s.range->second)));
  if (!s.alt.empty()) b += field(8, s.alt);
  if (s.piece_hashes) b += field(12, ByteString(1, '\x01'));
  return b;
}

struct Reply {
  bool complete = false;
  ByteString status;
  std::vector<ByteString> lines;
  ByteString body;
  ByteString header(const ByteString& name) const {
    for (const auto& l : lines)
      if (l.rfind(name + ": ", 0) == 0) return l.substr(name.size() + 2);
    return {};
  }
};

// Reads a reply from every byte received: obscured (pair C under `key`,
// running on through the body) unless it opens with "HTTP/".
inline Reply decode_reply(const ByteString& raw, std::uint16_t key) {
  Reply r;
  ByteString plain;
  if (raw.rfind("HTTP/", 0) == 0) {
    plain = raw;
  } else {
    if (raw.size() < 3) return r;
    std::uint16_t out = 0;
    plain = crypto::tcrypto::unscramble_c_with_key_out(raw, key, out);
    const std::size_t c = static_cast<unsigned char>(plain[2]);
    if (plain.size() < 3 + c) return r;
    plain = plain.substr(3 + c);
  }
  const std::size_t end = plain.find("\r\n\r\n");
  if (end == ByteString::npos) return r;
  r.complete = true;
  ByteString head = plain.substr(0, end + 2);
  r.body = plain.substr(end + 4);
  std::size_t at = 0;
  bool first = true;
  while (at < head.size()) {
    const std::size_t eol = head.find("\r\n", at);
    const ByteString line = head.substr(at, eol - at);
    if (first) r.status = line.substr(line.find(' ') + 1);
    else r.lines.push_back(line);
    first = false;
    at = eol + 2;
  }
  return r;
}

struct Client {
  platform::TcpSocket socket;
  ByteString received;
  bool closed = false;
  // The reply's running pair-C key over what was received so far, and the
  // unscrambled bytes (a plain reply is kept as it came).
  std::uint16_t key = 0;
  ByteString plain;

  Client() = default;
  explicit Client(platform::TcpSocket accepted) : socket(std::move(accepted)) {}
  explicit Client(std::uint16_t port) {
    auto s = platform::TcpSocket::connect({platform::Ipv4::from(127, 0, 0, 1), port});
    EXPECT_TRUE(s.has_value());
    if (s) socket = std::move(*s);
    for (int i = 0; i < 1000 && socket.is_open(); ++i) {
      auto p = socket.connect_progress();
      if (!p || *p) break;
      platform::PollItem item{socket.fd(), false, true};
      (void)platform::wait_ready(std::span(&item, 1), 100);
    }
  }
  void send(const ByteString& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      auto n = socket.send(std::string_view(bytes).substr(done));
      ASSERT_TRUE(n.has_value());
      done += *n;
    }
  }
  // Takes whatever waits; notes the peer's end.
  void read() {
    char buf[65536];
    while (!closed) {
      auto n = socket.receive(std::span(buf, sizeof buf));
      if (!n) {
        closed = true;
        return;
      }
      if (*n == 0) return;
      received.append(buf, *n);
      ByteString part(buf, *n);
      if (received.rfind("HTTP/", 0) != 0)
        key = crypto::tcrypto::unscramble_in_place(
            crypto::ScramblerPair::c, std::span(reinterpret_cast<unsigned char*>(part.data()), part.size()), key);
      plain += part;
    }
  }
  // Whether a whole reply is in: its head, and as many body bytes as its
  // Content-Length names.
  bool reply_complete() const {
    const std::size_t end = plain.find("\r\n\r\n");
    if (end == ByteString::npos) return false;
    const std::size_t at = plain.find("Content-Length: ");
    if (at == ByteString::npos || at > end) return true;
    return plain.size() - end - 4 >= std::stoull(plain.substr(at + 16, plain.find("\r\n", at) - at - 16));
  }
};

struct ServerFixture : ::testing::Test {
  core::ScopedManualClock clock;
  ShareDirs dirs;
  std::map<ByteString, SharedFileInfo> files;
  int lookups = 0;
  bool indexing = false;
  bool throw_in_lookup = false;
  std::uint8_t slot_limit = 4;
  std::uint8_t per_user = 0;
  std::uint32_t band_limit = 0;  // KiB/s
  std::vector<std::unique_ptr<UploadConnection>> pushes, bittorrent;
  std::unique_ptr<tupload> server;

  UploadEnvironment environment() {
    UploadEnvironment e;
    e.port = [] { return std::uint16_t{0}; };
    e.upload_band_allow = [this] { return band_limit; };
    e.limit_upload = [this] { return slot_limit; };
    e.set_limit_upload = [this](std::uint8_t v) { slot_limit = v; };
    e.max_upload_per_ip = [this] { return per_user; };
    e.more_resource_use_on_idle = [] { return false; };
    e.my_address_block = [] { return ByteString("\x01\x02\x03\x04\xca\x18\x0a\x00\x00\x0a", 10); };
    e.add_nodes_from_packed = [](std::string_view) {};
    e.send_keepalives = [](std::uint32_t, platform::UdpSocket*) { return 0; };
    e.uid = [] { return ByteString("uploader"); };
    e.external_address_text = [] { return ByteString("9.9.9.9"); };
    e.indexing_runs = [this] { return indexing; };
    e.router_runs = [] { return false; };
    e.shares_any = [this] { return !files.empty(); };
    e.lookup = [this](const ByteString& hash, std::uint16_t) -> std::optional<SharedFileInfo> {
      ++lookups;
      if (throw_in_lookup) throw std::runtime_error("lookup");
      auto it = files.find(hash);
      if (it == files.end()) return std::nullopt;
      return it->second;
    };
    e.hand_bittorrent = [this](std::unique_ptr<UploadConnection> c) {
      bittorrent.push_back(std::move(c));
      return true;
    };
    e.hand_push = [this](std::unique_ptr<UploadConnection> c) { pushes.push_back(std::move(c)); };
    e.note_bootstrap_peer = [](std::uint32_t, std::uint16_t) {};
    e.publish = [](const UploadFigures&) {};
    e.index_file = dirs.cache / "index.db";
    e.transactions_folder = dirs.transactions;
    e.listen_address = platform::Ipv4::from(127, 0, 0, 1);
    return e;
  }

  void SetUp() override { start(); }

  void start() {
    server = std::make_unique<tupload>(environment());
    ASSERT_TRUE(server->open_listener());
    server->refresh_settings();
  }

  // A shared file of `size` bytes; its hash is derived from the name.
  ByteString share(const std::string& name, std::size_t size, unsigned seed = 1) {
    const auto path = dirs.dir.path() / "shared" / name;
    write_file(path, noise(size, seed));
    const ByteString hash = sha1(name);
    SharedFileInfo info;
    info.path = path.string();
    info.size = size;
    info.title = "A title";
    files[hash] = info;
    return hash;
  }

  // Runs server passes until `done` holds: the clock moves 1 ms after a
  // pass that moved data and `idle_ms` after one that did not.
  template <class F>
  bool pump(F done, int max_passes = 400, std::uint64_t idle_ms = 501) {
    bool moved = false;
    for (int i = 0; i < max_passes; ++i) {
      clock->advance(moved ? 1 : idle_ms);
      moved = server->pass();
      if (done()) return true;
    }
    return done();
  }

  // Sends one request and waits until the client has the whole reply (or
  // was closed).
  Reply exchange(Client& c, const ByteString& bytes, std::uint16_t key) {
    c.key = key;
    c.send(bytes);
    pump([&] {
      c.read();
      return c.reply_complete() || c.closed;
    }, 40000);
    return decode_reply(c.received, key);
  }
};

}  // namespace nelvo::share::test
