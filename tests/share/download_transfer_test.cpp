// Downloads over loopback from our own upload servers: several sources, a
// corrupting source, resuming after SIGKILL, ranges beyond 2 GiB, and the
// small and exact-multiple sizes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/dispatcher.h"
#include "core/bytes.h"
#include "download_fixture.h"

namespace nelvo::share {
namespace {

using test::loopback;
using test::Uploader;

// A partial download on disk, as the client leaves one: data file with its
// trailer, and the piece table file in the progress form.
void make_partial(const std::filesystem::path& data_path, const std::filesystem::path& table_path, std::uint64_t size,
                  const ByteString& hash, const std::vector<ByteString>& pieces, std::uint64_t verified_below,
                  const std::vector<std::pair<std::uint32_t, std::uint16_t>>& sources) {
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
    s.pieces.push_back(p);
  }
  for (const auto& [a, port] : sources) {
    auto r = std::make_unique<tdownload_resource>();
    r->address = a;
    r->port = port;
    s.sources.push_back(std::move(r));
  }
  platform::UniqueFd fd = io::open_update(data_path);
  ASSERT_TRUE(fd);
  ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size + kTrailerSize)), 0);
  ASSERT_TRUE(io::write_at(fd.get(), size, build_trailer(s, false, 0)));
  if (!pieces.empty()) test::write_file(table_path, progress_form(s));
}

std::filesystem::path table_path(const test::DownloadDirs& d, const ByteString& hash) {
  return d.transactions / ("hash_" + core::tutil::bytes_to_hex(hash) + ".tmp");
}

struct DownloadTransfer : test::TransferFixture {
  // A file of `size` noise bytes in the uploaders' folder.
  std::filesystem::path make_source(const std::string& name, std::size_t size, unsigned seed) {
    const auto path = dirs.share.dir.path() / "shared" / name;
    test::write_file(path, test::noise(size, seed));
    return path;
  }
};

TEST_F(DownloadTransfer, ThreeSourcesOneCorruptingIsBannedAndTheFileIsExact) {
  constexpr std::size_t kSize = 50u << 20;
  const auto original = make_source("movie.bin", kSize, 7);
  const ByteString content = test::read_file(original);
  const ByteString hash = test::sha1(content);
  // The third source serves a copy with one byte changed in every piece.
  ByteString bad = content;
  for (std::size_t at = 1000; at < kSize; at += 1u << 20) bad[at] = static_cast<char>(bad[at] ^ 0x5A);
  const auto corrupt = dirs.share.dir.path() / "shared" / "corrupt.bin";
  test::write_file(corrupt, bad);
  const auto pieces = test::piece_hashes_of(original, kSize);
  ASSERT_EQ(pieces.size(), 50u);
  for (int last : {2, 3}) share_file(add_uploader(last), original, kSize, hash, pieces);
  share_file(add_uploader(4), corrupt, kSize, hash, pieces);
  start_client();
  NewDownload d;
  d.hash = hash;
  d.size = kSize;
  d.name = "movie.bin";
  for (auto& u : uploaders) d.sources.push_back({loopback(u->last), u->port});
  ASSERT_TRUE(queue_new_download(d));
  ASSERT_TRUE(run([&] { return !completed.empty(); }));
  tdownload_session* s = session();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->state, SessionState::completed);
  EXPECT_EQ(completed[0].path, dirs.sync / "movie.bin");
  EXPECT_EQ(test::run("sha1sum < '" + completed[0].path.string() + "'").substr(0, 40),
            test::run("sha1sum < '" + original.string() + "'").substr(0, 40));
  EXPECT_TRUE(s->is_source_banned(loopback(4)));
  EXPECT_FALSE(s->is_source_banned(loopback(2)));
  EXPECT_FALSE(s->is_source_banned(loopback(3)));
  EXPECT_NE(completed[0].index_offset, 0u);
  EXPECT_FALSE(std::filesystem::exists(table_path(dirs, hash)));
}

TEST_F(DownloadTransfer, SmallAndExactMultipleSizesDownload) {
  // 1000 bytes: no pieces, one range; 512 KiB: two pieces of 256 KiB.
  for (std::size_t size : {std::size_t{1000}, std::size_t{512} << 10}) {
    completed.clear();
    uploaders.clear();
    const auto original = make_source("f" + std::to_string(size) + ".dat", size, 3);
    const ByteString hash = test::sha1(test::read_file(original));
    const auto pieces = size > 1024 ? test::piece_hashes_of(original, size) : std::vector<ByteString>{};
    share_file(add_uploader(2), original, size, hash, pieces);
    start_client();
    NewDownload d;
    d.hash = hash;
    d.size = size;
    d.name = "f" + std::to_string(size) + ".dat";
    d.sources.push_back({loopback(2), uploaders[0]->port});
    ASSERT_TRUE(queue_new_download(d));
    ASSERT_TRUE(run([&] { return !completed.empty(); }, 20000)) << size;
    EXPECT_EQ(test::read_file(completed[0].path), test::read_file(original)) << size;
  }
}

TEST_F(DownloadTransfer, TheDhtIsToldWhatARunningDownloadWantsAndWhenItIsDone) {
  const auto original = make_source("wanted.dat", 1000, 5);
  const ByteString hash = test::sha1(test::read_file(original));
  share_file(add_uploader(2), original, 1000, hash, {});
  start_client();
  NewDownload d;
  d.hash = hash;
  d.size = 1000;
  d.name = "wanted.dat";
  d.sources.push_back({loopback(2), uploaders[0]->port});
  ASSERT_TRUE(queue_new_download(d));
  ASSERT_TRUE(run([&] { return !completed.empty(); }, 20000));
  ASSERT_FALSE(dht_wanted.empty());
  EXPECT_EQ(dht_wanted.front(), std::make_pair(hash, true));
  run([&] { return dht_wanted.size() >= 2; }, 50);
  ASSERT_EQ(dht_wanted.size(), 2u);  // told once each way
  EXPECT_EQ(dht_wanted.back(), std::make_pair(hash, false));
}

// The host's side of a download whose size a reply tells: its display
// record learns the size and texts, the watched session reports progress,
// the second pass publishes the figures, starting and completing tell the
// host, and freeing the session marks the record.
TEST_F(DownloadTransfer, HostSeesRecordProgressAndFigures) {
  constexpr std::size_t kSize = 2u << 20;
  const auto original = make_source("song.bin", kSize, 11);
  const ByteString hash = test::sha1(test::read_file(original));
  share_file(add_uploader(2), original, kSize, hash, test::piece_hashes_of(original, kSize));
  std::vector<WatchedProgress> watched;
  std::vector<DownloadFigures> figures;
  int changed = 0, assigned = 0, added = 0;
  DownloadEnvironment e = environment();
  e.hooks.watched = [&](const WatchedProgress& p) { watched.push_back(p); };
  e.hooks.sources_assigned = [&] { ++assigned; };
  e.hooks.source_added = [&](const tdownload_session&, const tdownload_resource&) { ++added; };
  e.transfers_changed = [&] { ++changed; };
  e.publish = [&](const DownloadFigures& f) { figures.push_back(f); };
  client = std::make_unique<tdownload>(std::move(e));
  client->startup();
  auto display = std::make_shared<DownloadDisplay>();
  NewDownload d;
  d.hash = hash;
  d.name = "song.bin";  // the size comes with the first reply
  d.display = display;
  d.sources.push_back({loopback(2), uploaders[0]->port});
  ASSERT_TRUE(queue_new_download(d));
  auto& main = core::MainDispatcher::instance();
  ASSERT_TRUE(run([&] {
    if (session()) client->set_watched_item(session());
    main.run_pending();
    return !completed.empty();
  }));
  const tdownload_session* s = session();
  EXPECT_EQ(display->size, kSize);
  EXPECT_EQ(display->title, "T");
  EXPECT_GE(changed, 2);  // started, completed
  EXPECT_GE(assigned, 1);
  ASSERT_FALSE(watched.empty());
  std::uint64_t most = 0;
  for (const auto& w : watched) {
    EXPECT_EQ(w.item, s);
    EXPECT_FALSE(w.is_source);
    EXPECT_GE(w.bytes_done, most);
    most = w.bytes_done;
  }
  EXPECT_GT(most, 0u);
  // One more second pass publishes the last figures: every byte once, two
  // whole MiB for the received-MiB counter.
  run([&] { return !figures.empty() && figures.back().bytes_received == kSize; }, 50);
  ASSERT_FALSE(figures.empty());
  EXPECT_EQ(figures.back().bytes_received, kSize);
  std::uint32_t mib = 0, peak = 0;
  for (const auto& f : figures) {
    mib += f.mib_steps;
    peak = std::max(peak, f.speed);
  }
  EXPECT_EQ(mib, 2u);
  EXPECT_EQ(figures.back().peak_speed, peak);
  EXPECT_GT(peak, 0u);
  // A source the hub adds is shown to the host first.
  client->add_source(*session(), platform::Ipv4::from(8, 8, 8, 8).to_memory(), 6346,
                     platform::Ipv4::from(8, 8, 4, 4).to_memory(), 6346);
  EXPECT_EQ(added, 1);
  client->free_session(session(), false);
  EXPECT_EQ(display->first_word.load(), -1);
  // A watched call still on its way when the client goes does nothing.
  client.reset();
  main.run_pending();
}

TEST_F(DownloadTransfer, PartlyFilledPieceThatFailsBansNobody) {
  constexpr std::size_t kSize = 600 << 10;  // three pieces of 256 KiB
  const auto original = make_source("part.bin", kSize, 5);
  const ByteString hash = test::sha1(test::read_file(original));
  const auto pieces = test::piece_hashes_of(original, kSize);
  Uploader& u = add_uploader(2);
  share_file(u, original, kSize, hash, pieces);
  const auto data = dirs.sync / "sync_part.bin";
  make_partial(data, table_path(dirs, hash), kSize, hash, pieces, 0, {{loopback(2), u.port}});
  {
    // Piece 0 claims 1000 bytes that are not the file's: the source fills
    // the rest, the piece fails, and it was not the source's alone.
    tdownload_session s;
    s.size = kSize;
    s.hash = hash;
    s.piece_size = 262144;
    ByteString table = test::read_file(table_path(dirs, hash));
    ASSERT_TRUE(load_pieces(table, s));
    s.pieces[0].written = 1000;
    test::write_file(table_path(dirs, hash), progress_form(s));
  }
  start_client(true);
  ASSERT_EQ(client->sessions().size(), 1u);
  tdownload_session* s = session();
  // The source that filled the rest of the failing piece is dropped, not
  // banned: the same source offered again is taken and completes the file.
  ASSERT_TRUE(run([&] { return s->sources.empty(); }, 40000));
  EXPECT_TRUE(s->banned.empty());
  EXPECT_FALSE(s->pieces[0].verified);
  client->add_source(*s, loopback(3), 1, loopback(2), u.port);
  ASSERT_EQ(s->sources.size(), 1u);
  ASSERT_TRUE(run([&] { return !completed.empty(); }, 40000));
  EXPECT_TRUE(s->banned.empty());
  EXPECT_EQ(test::read_file(completed[0].path), test::read_file(original));
}

// The uploader closes a kept connection after 15 s of silence. A client
// whose next request goes out just after that close finds the connection
// ended before any reply: the source is not at fault (the client was slow),
// is asked again on a new connection, and the file comes from it.
TEST_F(DownloadTransfer, ARequestCrossingTheUploadersIdleCloseIsRetriedNotBanned) {
  constexpr std::size_t kSize = 24 << 10;
  const auto original = make_source("tune.zip", kSize, 9);
  const ByteString hash = test::sha1(test::read_file(original));
  Uploader& u = add_uploader(2);
  share_file(u, original, kSize, hash, test::piece_hashes_of(original, kSize));
  start_client();
  NewDownload d;
  d.hash = hash;
  d.size = kSize;
  d.name = "tune.zip";
  d.sources.push_back({loopback(2), u.port});
  ASSERT_TRUE(queue_new_download(d));
  auto state = [&] {
    tdownload_session* s = session();
    return s && !s->sources.empty() ? s->sources.front()->state : SourceState::idle;
  };
  // The piece-table request is out; the uploader answers it and keeps the
  // connection. The client, held up, reads the table 15.2 s later, just
  // after the uploader closed the connection, and sends its range request
  // into it at once.
  ASSERT_TRUE(run([&] { return state() == SourceState::awaiting_reply; }, 2000));
  clock->advance(100);
  for (int i = 0; i < 3; ++i) u.server->pass();
  clock->advance(15100);
  u.server->pass();
  ASSERT_TRUE(run([&] { return !completed.empty(); }, 20000));
  EXPECT_TRUE(session()->banned.empty());
  EXPECT_EQ(test::read_file(completed[0].path), test::read_file(original));
}

TEST_F(DownloadTransfer, ThreeGibFileCompletesOverRangesBeyondTwoGib) {
  constexpr std::uint64_t kSize = 3ull << 30;
  constexpr std::uint64_t kPiece = 4194304;
  // The uploader's file: sparse, with noise in its last two pieces.
  const auto original = dirs.share.dir.path() / "shared" / "big.iso";
  std::filesystem::create_directories(original.parent_path());
  const ByteString tail = test::noise(2 * kPiece, 11);
  {
    platform::UniqueFd fd = io::open_update(original);
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(kSize)), 0);
    ASSERT_TRUE(io::write_at(fd.get(), kSize - tail.size(), tail));
  }
  const ByteString zero_hash = test::sha1(ByteString(kPiece, '\0'));
  std::vector<ByteString> pieces(kSize / kPiece, zero_hash);
  pieces[pieces.size() - 2] = test::sha1(tail.substr(0, kPiece));
  pieces.back() = test::sha1(tail.substr(kPiece));
  const ByteString hash = test::sha1("big.iso");
  Uploader& u = add_uploader(2);
  share_file(u, original, kSize, hash, pieces);
  // The partial download lacks only the last two pieces (truncate: sparse).
  make_partial(dirs.sync / "sync_big.iso", table_path(dirs, hash), kSize, hash, pieces, kSize - 2 * kPiece,
               {{loopback(2), u.port}});
  start_client(true);
  ASSERT_EQ(client->sessions().size(), 1u);
  ASSERT_EQ(session()->error, 0);
  ASSERT_TRUE(run([&] { return !completed.empty(); }, 40000));
  const auto done = dirs.sync / "big.iso";
  EXPECT_EQ(std::filesystem::file_size(done), kSize);
  platform::UniqueFd fd = io::open_read(done);
  EXPECT_EQ(io::read_at(fd.get(), kSize - tail.size(), tail.size()), tail);
}

// A source that cannot be reached: the client asks its push host (a
// scripted one here) for a push, the source's PUSH connection arrives
// through the upload server's hand-over, and our upload server answers the
// requests that come over it.
TEST_F(DownloadTransfer, FirewalledSourceIsReachedThroughAPush) {
  constexpr std::size_t kSize = 600 << 10;
  const auto original = make_source("pushed.bin", kSize, 8);
  const ByteString hash = test::sha1(test::read_file(original));
  Uploader& u = add_uploader(2);
  share_file(u, original, kSize, hash, test::piece_hashes_of(original, kSize));
  auto push_host = platform::TcpSocket::listen({platform::Ipv4::from(127, 0, 0, 3), 0});
  ASSERT_TRUE(push_host);
  const std::uint16_t push_port = push_host->local_endpoint()->port;
  start_client();
  NewDownload d;
  d.hash = hash;
  d.size = kSize;
  d.name = "pushed.bin";
  ASSERT_TRUE(queue_new_download(d));
  ASSERT_TRUE(run([&] { return session() != nullptr; }, 100));
  tdownload_session* s = session();
  // Nothing listens on 127.0.0.5:1.
  client->add_source(*s, loopback(3), push_port, loopback(5), 1);
  ASSERT_EQ(s->sources.size(), 1u);

  std::optional<platform::TcpSocket> asked;
  ByteString frame;
  ASSERT_TRUE(run([&] {
    if (!asked) {
      auto a = push_host->accept();
      if (a && *a) asked.emplace(std::move(**a));
      return false;
    }
    char buf[256];
    auto n = asked->receive(std::span<char>(buf, sizeof buf));
    if (n) frame.append(buf, *n);
    if (frame.size() < 3 || frame.size() < 3u + core::le16_at(frame, 0)) return false;
    (void)asked->send("UP\x12\x34");
    return true;
  }, 2000));
  EXPECT_EQ(frame[2], 7);
  EXPECT_EQ(frame.size(), 3u + 4 + 2 + 20 + 8 + 1);
  ASSERT_TRUE(run([&] { return !s->sources.empty() && s->sources[0]->state == SourceState::waiting_push; }, 100));
  const ByteString token = s->sources[0]->token;
  ASSERT_EQ(token.size(), 8u);

  // The pushing source connects to this node's listener.
  auto listener = platform::TcpSocket::listen({platform::Ipv4::from(127, 0, 0, 6), 0});
  ASSERT_TRUE(listener);
  auto out = platform::TcpSocket::connect({platform::Ipv4::from(127, 0, 0, 6), listener->local_endpoint()->port});
  ASSERT_TRUE(out);
  std::optional<platform::TcpSocket> in;
  for (int i = 0; i < 1000 && !in; ++i) {
    (void)out->connect_progress();
    auto a = listener->accept();
    if (a && *a) in.emplace(std::move(**a));
  }
  ASSERT_TRUE(in);
  auto handed = std::make_unique<UploadConnection>();
  handed->socket = std::move(*in);
  handed->address = "127.0.0.5";
  handed->buffer = "PUSH SHA1:" + core::tutil::bytes_to_hex(hash) + token + "\n\n";
  add_incoming_push(std::move(handed));
  // A second PUSH naming a token nobody waits for is closed.
  auto stray = std::make_unique<UploadConnection>();
  stray->buffer = "PUSH SHA1:" + core::tutil::bytes_to_hex(hash) + "DEADBEEF\n\n";
  add_incoming_push(std::move(stray));

  ByteString request;
  ASSERT_TRUE(run([&] {
    char buf[2048];
    auto n = out->receive(std::span<char>(buf, sizeof buf));
    if (n) request.append(buf, *n);
    const Frame f = read_frame(request);
    if (f.status != FrameStatus::complete) return false;
    auto c = std::make_unique<UploadConnection>();
    c->socket = std::move(*out);
    c->address = "127.0.0.1";
    c->buffer = f.body;
    u.server->handle_request(std::move(c), false);
    return true;
  }, 2000));
  ASSERT_TRUE(run([&] { return !completed.empty(); }, 40000));
  EXPECT_EQ(test::read_file(completed[0].path), test::read_file(original));
  EXPECT_TRUE(take_incoming_pushes().empty());
}

// With an allowance of 100 KiB/s and two receiving sources, each gets
// 26 reads of at most 984 bytes every half second; only the body bytes
// that come with a reply head (one read of the head) are on top.
TEST_F(DownloadTransfer, AllowanceCapsEachHalfSecond) {
  constexpr std::size_t kSize = 1u << 20;
  const auto original = make_source("paced.bin", kSize, 12);
  const ByteString hash = test::sha1(test::read_file(original));
  const auto pieces = test::piece_hashes_of(original, kSize);
  for (int last : {2, 3}) share_file(add_uploader(last), original, kSize, hash, pieces);
  band = 100;
  start_client();
  NewDownload d;
  d.hash = hash;
  d.size = kSize;
  d.name = "paced.bin";
  for (auto& u : uploaders) d.sources.push_back({loopback(u->last), u->port});
  ASSERT_TRUE(queue_new_download(d));
  // Every read of a share happens in one turn: the most one turn took.
  std::uint64_t mark = 0, most = 0;
  int sharing_turns = 0;
  ASSERT_TRUE(run([&] {
    const std::uint64_t got = client->bytes_received() - mark;
    mark = client->bytes_received();
    most = std::max(most, got);
    sharing_turns += got > 0 ? 1 : 0;
    return !completed.empty();
  }, 100000));
  // 1 MiB at 100 KiB/s: ten seconds, about twenty shares.
  EXPECT_GE(sharing_turns, 19);
  EXPECT_LE(most, 2u * 26 * 984 + 2 * 1024);
  EXPECT_GT(most, 0u);
  EXPECT_EQ(test::read_file(completed[0].path), test::read_file(original));
}

// Without an allowance a receiving source gets at most twenty reads of 1024
// bytes a turn, however much its socket holds, and it gets all twenty when
// the bytes are there.
TEST_F(DownloadTransfer, WithoutAnAllowanceASourceReadsTwentyBlocksATurn) {
  constexpr std::size_t kSize = 1u << 20;
  const auto original = make_source("unpaced.bin", kSize, 13);
  const ByteString hash = test::sha1(test::read_file(original));
  share_file(add_uploader(2), original, kSize, hash, test::piece_hashes_of(original, kSize));
  start_client();
  NewDownload d;
  d.hash = hash;
  d.size = kSize;
  d.name = "unpaced.bin";
  d.sources.push_back({loopback(2), uploaders[0]->port});
  ASSERT_TRUE(queue_new_download(d));
  // Turns that only read (the reply head's first bytes come with the head).
  std::uint64_t mark = 0, most = 0;
  bool receiving = false;
  ASSERT_TRUE(run([&] {
    const std::uint64_t got = client->bytes_received() - mark;
    mark = client->bytes_received();
    if (receiving && !client->receiving().empty()) most = std::max(most, got);
    receiving = !client->receiving().empty();
    return !completed.empty();
  }));
  EXPECT_EQ(most, 20u * 1024);
  EXPECT_EQ(test::read_file(completed[0].path), test::read_file(original));
}

// Resume after SIGKILL: a child runs the download and kills itself once a
// share of the bytes has arrived (mid-range, its caches unflushed); the
// parent resumes from the trailer and the piece table file.
TEST_F(DownloadTransfer, ResumesAfterKillAtAnyPoint) {
  constexpr std::size_t kSize = 3u << 20;  // twelve pieces of 256 KiB
  const auto original = make_source("song.dat", kSize, 9);
  const ByteString hash = test::sha1(test::read_file(original));
  const auto pieces = test::piece_hashes_of(original, kSize);
  for (double share : {0.05, 0.4, 0.85}) {
    std::filesystem::remove_all(dirs.sync);
    std::filesystem::create_directories(dirs.sync);
    completed.clear();
    uploaders.clear();
    client.reset();
    const pid_t pid = ::fork();
    if (pid == 0) {
      share_file(add_uploader(2), original, kSize, hash, pieces);
      start_client();
      NewDownload d;
      d.hash = hash;
      d.size = kSize;
      d.name = "song.dat";
      d.sources.push_back({loopback(2), uploaders[0]->port});
      queue_new_download(d);
      run([&] { return client->bytes_received() >= static_cast<std::uint64_t>(share * kSize); }, 40000);
      ::raise(SIGKILL);
      ::_exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << share;
    ASSERT_TRUE(std::filesystem::exists(dirs.sync / "sync_song.dat")) << share;
    Uploader& u = add_uploader(2);
    share_file(u, original, kSize, hash, pieces);
    start_client(true);
    ASSERT_EQ(client->sessions().size(), 1u) << share;
    tdownload_session* s = session();
    EXPECT_EQ(s->error, 0) << share;
    EXPECT_EQ(s->size, kSize);
    // The source comes back from the trailer; the child's server is gone
    // and the new one listens on another port.
    ASSERT_EQ(s->sources.size(), 1u) << share;
    EXPECT_EQ(s->sources[0]->address, loopback(2));
    s->sources[0]->port = u.port;
    ASSERT_TRUE(run([&] { return !completed.empty(); }, 40000)) << share;
    EXPECT_EQ(test::read_file(completed[0].path), test::read_file(original)) << share;
  }
}

}  // namespace
}  // namespace nelvo::share
