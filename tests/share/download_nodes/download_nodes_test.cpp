// Node programs on 127.0.43.x download files from each other, the sources
// given by address (no router and no DHT needed): a 50 MiB file from three
// uploaders, one of which corrupts every piece it serves; a download killed
// with SIGKILL and resumed from its trailer and piece table file; a partly
// filled piece that fails and bans nobody; a file whose size is an exact
// multiple of its piece size; a 3 GiB file that lacks only its last pieces.
// Every result is checked with sha1sum (the 3 GiB one by the hash the
// downloading node's catalogue builder takes of it).
//
// The nodes run on the real clock (separate processes have no clock a test
// could drive), so every wait is a bounded real-time poll of what a node
// says; the download that must still be running when it is killed is held
// back by the node's own download allowance, not by the test.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/util.h"
#include "overlay/node_process.h"
#include "share/download_internal.h"
#include "share/file_io.h"
#include "share/index.h"

namespace nelvo::share {
namespace {

namespace fs = std::filesystem;
using overlay::testing::Node;
using Clock = std::chrono::steady_clock;

constexpr const char* kPort = "5430";

std::string address(int last) { return "127.0.43." + std::to_string(last); }
std::string source(int last) { return address(last) + ":" + kPort; }
std::uint32_t address_value(int last) {
  return platform::Ipv4::from(127, 0, 43, static_cast<std::uint8_t>(last)).to_memory();
}

std::string sha1sum(const fs::path& path) {
  std::string out;
  if (FILE* p = ::popen(("sha1sum '" + path.string() + "' 2>/dev/null").c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out.substr(0, out.find(' '));
}

// `size` bytes of noise (a fast generator: the test sources run unoptimised).
void write_noise(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 16);
  for (std::uint64_t done = 0; done < size;) {
    for (auto& w : block) {
      seed += 0x9E3779B97F4A7C15ull;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      w = z ^ (z >> 31);
    }
    const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(size - done, block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    done += static_cast<std::uint64_t>(n);
  }
}

// A node program and every line it wrote so far.
struct Peer {
  std::unique_ptr<Node> node;
  int last = 0;
  fs::path sync, transactions;
  std::vector<std::string> lines;
  std::string partial;

  void pump() {
    partial += node->read_available();
    for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
      lines.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
  }
  bool said(const std::string& line) const {
    for (const auto& l : lines)
      if (l == line) return true;
    return false;
  }
  std::string last_of(const std::string& prefix) const {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (it->rfind(prefix, 0) == 0) return it->substr(prefix.size());
    return {};
  }
  std::string tail() const {
    std::string out;
    for (std::size_t i = lines.size() > 8 ? lines.size() - 8 : 0; i < lines.size(); ++i) out += " | " + lines[i];
    return out;
  }
  // Polls (bounded, real time) until `done` holds.
  template <class F>
  bool until(F done, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      pump();
      if (done()) return true;
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The download's state as the node's download thread reads it:
  // state, size, verified, received, sources, banned; empty when none.
  std::map<std::string, std::string> download(const std::string& hash_hex) {
    const std::string prefix = "event download " + hash_hex + " ";
    std::size_t before = 0;
    for (const auto& l : lines) before += l.rfind(prefix, 0) == 0 ? 1 : 0;
    node->say("download " + hash_hex);
    std::map<std::string, std::string> out;
    until(
        [&] {
          std::size_t n = 0;
          for (const auto& l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
          return n > before;
        },
        std::chrono::seconds(10));
    const std::string rest = last_of(prefix);
    for (std::size_t at = 0; at < rest.size();) {
      const auto end = std::min(rest.find(' ', at), rest.size());
      const std::string word = rest.substr(at, end - at);
      const auto eq = word.find('=');
      if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
      at = end + 1;
    }
    return out;
  }
};

// A wait that lasts while a download moves, in place of a fixed wall-clock
// deadline: a busy machine slows a download, it does not stop it. It ends
// once what the node reports of the download (state, bytes received and
// verified, sources, bans) has stood still for `idle`, or at a cap no
// healthy run comes near.
class WhileMoving {
 public:
  explicit WhileMoving(std::chrono::seconds idle) : m_idle(idle) {}
  // Notes one look at the download; false once it has stood still too long.
  bool go_on(const std::map<std::string, std::string>& d) {
    std::string mark;
    for (const char* key : {"state", "received", "verified", "sources", "banned"}) {
      const auto it = d.find(key);
      mark += (it == d.end() ? std::string() : it->second) + " ";
    }
    const auto now = Clock::now();
    if (mark != m_last) {
      m_last = mark;
      m_moved = now;
    }
    return now - m_moved < m_idle && now - m_start < std::chrono::minutes(20);
  }

 private:
  std::chrono::seconds m_idle;
  Clock::time_point m_start = Clock::now(), m_moved = m_start;
  std::string m_last;
};

// A node with its share threads on 127.0.43.<last>; `root` keeps its
// sandbox across a restart.
std::unique_ptr<Peer> make_peer(int last, std::vector<std::string> extra = {}, const fs::path& root = {}) {
  auto p = std::make_unique<Peer>();
  p->last = last;
  std::vector<std::string> args{"--address", address(last), "--port",    kPort,
                                "--share",   "--uid",       "D" + std::to_string(last % 10) + "L4N7Q8",
                                "--machine", "M00000000000430" + std::to_string(last % 10)};
  args.insert(args.end(), extra.begin(), extra.end());
  p->node = std::make_unique<Node>(args, root);
  EXPECT_TRUE(p->until([&] { return !p->last_of("event transactions ").empty(); }, std::chrono::seconds(30)));
  p->sync = p->last_of("event sync ");
  p->transactions = p->last_of("event transactions ");
  fs::create_directories(p->transactions);
  return p;
}

// Starts the network; an uploader's files are indexed and shared by then.
void start(Peer& p, std::uint32_t shares = 0) {
  p.node->say("start");
  EXPECT_TRUE(p.until([&] { return p.said("event started"); }, std::chrono::seconds(30))) << p.tail();
  if (shares > 0) {
    EXPECT_TRUE(p.until([&] { return p.said("event shares " + std::to_string(shares)); }, std::chrono::seconds(120)))
        << p.tail();
  }
}

std::string get_line(const std::string& hash_hex, std::uint64_t size, const std::string& name,
                     const std::vector<int>& sources) {
  std::string line = "get " + hash_hex + " " + std::to_string(size) + " " + name;
  for (int s : sources) line += " " + source(s);
  return line;
}

// Waits for the download of `hash_hex` to end as `name` while it moves.
bool downloaded(Peer& p, const std::string& name, const std::string& hash_hex) {
  WhileMoving moving(std::chrono::seconds(60));
  for (;;) {
    p.pump();
    if (p.said("event downloaded " + name)) return true;
    if (!moving.go_on(p.download(hash_hex))) return false;
  }
}

ByteString read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return ByteString(std::istreambuf_iterator<char>(in), {});
}

// Piece hashes of a file (ceil(size / piece size) pieces).
std::vector<ByteString> piece_hashes(const fs::path& path) {
  const ByteString bytes = read_bytes(path);
  const std::uint32_t piece = tsync::piece_size_for(static_cast<std::int64_t>(bytes.size()));
  std::vector<ByteString> out;
  for (std::size_t at = 0; at < bytes.size(); at += piece) out.push_back(core::tutil::sha1_bytes(bytes.substr(at, piece)));
  return out;
}

// A partial download as the client leaves one, made before its node
// starts: the data file sized with ftruncate (sparse: its bytes read as
// zeros) with its trailer naming the source, and the piece table file in
// its progress form. Pieces below `verified_below` count as verified (their
// bytes must be the zeros already there); `written[i]` claims that many
// unverified bytes of piece i.
void make_partial(const fs::path& data_path, const fs::path& table_path, std::uint64_t size, const ByteString& hash,
                  const std::vector<ByteString>& pieces, std::uint64_t verified_below,
                  const std::map<std::size_t, std::uint64_t>& written, std::uint32_t source_address) {
  tdownload_session s;
  s.size = size;
  s.hash = hash;
  s.piece_size = tsync::piece_size_for(static_cast<std::int64_t>(size));
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    TDownloadPiece p;
    p.start = i * s.piece_size;
    p.hash = pieces[i];
    p.verified = p.start + s.piece_length(i) <= verified_below;
    if (p.verified) {
      s.verified_bytes += s.piece_length(i);
      s.bytes_done += s.piece_length(i);
    }
    if (auto w = written.find(i); w != written.end()) p.written = w->second;
    s.pieces.push_back(p);
  }
  auto r = std::make_unique<tdownload_resource>();
  r->address = source_address;
  r->port = static_cast<std::uint16_t>(std::stoi(kPort));
  s.sources.push_back(std::move(r));
  platform::UniqueFd fd = io::open_update(data_path);
  ASSERT_TRUE(fd);
  ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size + kTrailerSize)), 0);
  ASSERT_TRUE(io::write_at(fd.get(), size, build_trailer(s, false, 0)));
  std::ofstream(table_path, std::ios::binary) << progress_form(s);
}

// The piece table file of a download (named by the hash in capitals).
std::string table_file_name(const std::string& hash_hex) {
  return "hash_" + core::tutil::bytes_to_hex(core::tutil::hex_to_bytes(hash_hex)) + ".tmp";
}

struct DownloadNodes : ::testing::Test {
  // A node killed on purpose still gets "quit" from its end: the write to
  // its closed pipe must not end the test.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(DownloadNodes, ThreeSourcesOneCorruptingIsBannedAndTheFileIsExact) {
  constexpr std::uint64_t kSize = 50ull << 20;  // fifty pieces of 1 MiB
  std::vector<std::unique_ptr<Peer>> up;
  // The third uploader flips the first byte of every piece it serves.
  const std::string piece = std::to_string(tsync::piece_size_for(static_cast<std::int64_t>(kSize)));
  for (int last : {2, 3, 4})
    up.push_back(make_peer(last, last == 4 ? std::vector<std::string>{"--corrupt-every", piece}
                                           : std::vector<std::string>{}));
  const fs::path original = up[0]->sync / "movie.zip";
  write_noise(original, kSize, 50);
  for (std::size_t i = 1; i < up.size(); ++i) fs::create_hard_link(original, up[i]->sync / "movie.zip");
  const std::string sha1 = sha1sum(original);
  ASSERT_EQ(sha1.size(), 40u);
  for (auto& u : up) start(*u, 1);
  auto b = make_peer(5);
  start(*b);
  b->node->say(get_line(sha1, kSize, "movie.zip", {2, 3, 4}));
  // While it runs (each look waits for the thread's next half-second
  // pass): once the corrupting source is banned it is no source any more,
  // and the good ones are never banned.
  bool banned_seen = false, banned_source = false, good_banned = false;
  WhileMoving moving(std::chrono::seconds(60));
  for (bool going = true; going && !b->said("event downloaded movie.zip");) {
    auto d = b->download(sha1);
    going = moving.go_on(d);
    if (d["banned"].find(address(4)) != std::string::npos) banned_seen = true;
    if (banned_seen && d["sources"].find(address(4) + ":") != std::string::npos) banned_source = true;
    if (d["banned"].find(address(2)) != std::string::npos || d["banned"].find(address(3)) != std::string::npos)
      good_banned = true;
  }
  ASSERT_TRUE(b->said("event downloaded movie.zip")) << b->tail();
  EXPECT_EQ(sha1sum(b->sync / "movie.zip"), sha1);
  auto d = b->download(sha1);
  EXPECT_EQ(d["state"], "5");
  EXPECT_EQ(d["banned"], address(4));
  EXPECT_TRUE(banned_seen);
  EXPECT_FALSE(banned_source);
  EXPECT_FALSE(good_banned);
}

// B's download is held to 128 KiB/s by its own allowance, killed with
// SIGKILL once two pieces are verified, and started again on its files:
// it resumes from the trailer (its source) and the piece table file (the
// verified pieces) and fetches only what is missing.
TEST_F(DownloadNodes, AKilledDownloadResumesFromItsTrailerAndPieceTable) {
  constexpr std::uint64_t kSize = 2ull << 20;  // eight pieces of 256 KiB
  auto up = make_peer(6);
  write_noise(up->sync / "song.zip", kSize, 60);
  const std::string sha1 = sha1sum(up->sync / "song.zip");
  ASSERT_EQ(sha1.size(), 40u);
  start(*up, 1);
  const fs::path root = fs::temp_directory_path() / ("nelvo-dlnodes-" + std::to_string(::getpid()) + "-b");
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } remove{root};
  auto b = make_peer(7, {"--download-limit", "128"}, root);
  start(*b);
  b->node->say(get_line(sha1, kSize, "song.zip", {6}));
  std::uint64_t verified_before = 0;
  WhileMoving moving(std::chrono::seconds(60));
  for (bool going = true; going && verified_before < 2 * 262144;) {
    auto d = b->download(sha1);
    if (!d["verified"].empty()) verified_before = std::stoull(d["verified"]);
    going = moving.go_on(d);
  }
  ASSERT_GE(verified_before, 2u * 262144) << b->tail();
  ASSERT_LT(verified_before, kSize);
  const pid_t pid = b->node->pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  const fs::path sync = b->sync, transactions = b->transactions;
  b.reset();
  ASSERT_TRUE(fs::exists(sync / "sync_song.zip"));
  ASSERT_TRUE(fs::exists(transactions / table_file_name(sha1)));
  ASSERT_FALSE(fs::exists(sync / "song.zip"));

  // Started again, with no allowance and nothing asked of it.
  b = make_peer(7, {}, root);
  start(*b);
  auto d = b->download(sha1);
  ASSERT_FALSE(d["verified"].empty()) << b->tail();
  EXPECT_GE(std::stoull(d["verified"]), verified_before);
  const auto complete = [&] { return fs::exists(sync / "song.zip") && !fs::exists(sync / "sync_song.zip"); };
  WhileMoving resumed(std::chrono::seconds(60));
  while (!complete() && resumed.go_on(b->download(sha1))) {
  }
  EXPECT_TRUE(complete()) << b->tail();
  d = b->download(sha1);
  EXPECT_EQ(d["state"], "5");
  ASSERT_FALSE(d["received"].empty());
  EXPECT_LE(std::stoull(d["received"]), kSize - verified_before);
  EXPECT_EQ(sha1sum(sync / "song.zip"), sha1);
  EXPECT_FALSE(fs::exists(transactions / table_file_name(sha1)));
}

// A piece whose first 1000 bytes came earlier (and are wrong) is filled by
// the one source: it fails, but was not that source's alone, so the source
// is dropped and banned nowhere; offered again it completes the file. A
// file whose size is an exact multiple of its piece size downloads whole.
TEST_F(DownloadNodes, APieceOfSeveralSourcesBansNobodyAndAnExactMultipleDownloads) {
  constexpr std::uint64_t kPartSize = 600 << 10;  // pieces of 256, 256 and 88 KiB
  constexpr std::uint64_t kExactSize = 1 << 20;   // four pieces of 256 KiB
  ASSERT_EQ(kExactSize % tsync::piece_size_for(kExactSize), 0u);
  auto up = make_peer(8);
  write_noise(up->sync / "part.zip", kPartSize, 80);
  write_noise(up->sync / "exact.zip", kExactSize, 81);
  const std::string part = sha1sum(up->sync / "part.zip"), exact = sha1sum(up->sync / "exact.zip");
  ASSERT_EQ(part.size(), 40u);
  start(*up, 2);
  auto b = make_peer(9);
  make_partial(b->sync / "sync_part.zip", b->transactions / table_file_name(part), kPartSize,
               core::tutil::hex_to_bytes(part), piece_hashes(up->sync / "part.zip"), 0, {{0, 1000}}, address_value(8));
  start(*b);
  // The source comes from the trailer; it leaves once piece 0 has failed.
  bool had_source = false;
  std::map<std::string, std::string> d;
  WhileMoving moving(std::chrono::seconds(60));
  for (bool going = true; going;) {
    d = b->download(part);
    going = moving.go_on(d);
    if (d["sources"] == source(8)) had_source = true;
    if (had_source && d["sources"].empty()) break;
  }
  EXPECT_TRUE(had_source) << b->tail();
  EXPECT_TRUE(d["sources"].empty()) << b->tail();
  EXPECT_EQ(d["banned"], "");
  EXPECT_LT(std::stoull(d["verified"].empty() ? "0" : d["verified"]), kPartSize);
  b->node->say(get_line(part, kPartSize, "part.zip", {8}));
  b->node->say(get_line(exact, kExactSize, "exact.zip", {8}));
  EXPECT_TRUE(downloaded(*b, "part.zip", part)) << b->tail();
  EXPECT_TRUE(downloaded(*b, "exact.zip", exact)) << b->tail();
  EXPECT_EQ(b->download(part)["banned"], "");
  EXPECT_EQ(sha1sum(b->sync / "part.zip"), part);
  EXPECT_EQ(sha1sum(b->sync / "exact.zip"), exact);
}

// The uploader's 3 GiB file is sparse with noise in its last two pieces;
// B's partial download (made sparse with ftruncate) lacks only those two.
// They come over ranges beyond 2 GiB, and nothing else is fetched. The
// uploader's index of the whole file is its own (the real hash and piece
// table of a file over 2 GiB).
// Each side hashes 3 GiB under the sanitizers; on a busy two-core machine
// that has taken minutes. A healthy run returns as soon as the event comes.
constexpr auto kHashingWait = std::chrono::seconds(900);

TEST_F(DownloadNodes, AThreeGibFileLackingItsLastPiecesCompletesOverRangesBeyondTwoGib) {
  constexpr std::uint64_t kSize = 3ull << 30;
  const std::uint64_t piece = tsync::piece_size_for(static_cast<std::int64_t>(kSize));
  ASSERT_EQ(kSize % piece, 0u);
  auto up = make_peer(10);
  const fs::path original = up->sync / "bigimage.zip";
  write_noise(up->sync.parent_path() / "tail.tmp", 2 * piece, 100);
  const ByteString tail = read_bytes(up->sync.parent_path() / "tail.tmp");
  {
    platform::UniqueFd fd = io::open_update(original);
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(kSize)), 0);
    ASSERT_TRUE(io::write_at(fd.get(), kSize - tail.size(), tail));
  }
  // The file's hash as the uploader's indexer found it (a sha1sum of 3 GiB
  // here would double the hashing).
  start(*up, 1);
  up->node->say("shares");
  ASSERT_TRUE(up->until([&] { return !up->last_of("event shared ").empty(); }, std::chrono::seconds(10)));
  const std::string shared = up->last_of("event shared ");
  ASSERT_EQ(shared.substr(40), " " + std::to_string(kSize) + " bigimage.zip");
  const std::string sha1 = shared.substr(0, 40);
  std::vector<ByteString> pieces(kSize / piece, core::tutil::sha1_bytes(ByteString(piece, '\0')));
  pieces[pieces.size() - 2] = core::tutil::sha1_bytes(tail.substr(0, piece));
  pieces.back() = core::tutil::sha1_bytes(tail.substr(piece));
  auto b = make_peer(11);
  make_partial(b->sync / "sync_bigimage.zip", b->transactions / table_file_name(sha1), kSize,
               core::tutil::hex_to_bytes(sha1), pieces, kSize - 2 * piece, {}, address_value(10));
  start(*b);
  EXPECT_TRUE(b->until([&] { return fs::exists(b->sync / "bigimage.zip") && !fs::exists(b->sync / "sync_bigimage.zip"); },
                       kHashingWait))
      << b->tail();
  auto d = b->download(sha1);
  EXPECT_EQ(d["state"], "5");
  ASSERT_FALSE(d["received"].empty());
  EXPECT_LE(std::stoull(d["received"]), 2 * piece);
  EXPECT_EQ(fs::file_size(b->sync / "bigimage.zip"), kSize);
  platform::UniqueFd fd = io::open_read(b->sync / "bigimage.zip");
  EXPECT_TRUE(io::read_at(fd.get(), kSize - tail.size(), tail.size()) == tail);
  // B's catalogue builder hashes the whole finished file and shares it only
  // when that hash is the one the download asked for (a sha1sum of 3 GiB in
  // the test would hash it a second time).
  EXPECT_TRUE(b->until([&] { return b->said("event shares 1"); }, kHashingWait)) << b->tail();
  b->node->say("shares");
  EXPECT_TRUE(b->until([&] { return !b->last_of("event shared ").empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(b->last_of("event shared "), shared);
}

}  // namespace
}  // namespace nelvo::share
