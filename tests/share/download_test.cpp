// The download client's tables: trailer reading and writing, source packing
// and restoring, piece tables, the write cache, pre-sizing, names, limits,
// source rules, the reply readers and the piece choice.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "core/dispatcher.h"
#include "core/bytes.h"
#include "core/failure.h"
#include "crypto/crypto.h"
#include "crypto/peer_constants.h"
#include "share/upload_wire.h"
#include "download_fixture.h"
#include "support/crash_mode.h"

namespace nelvo::share {
namespace {

using test::loopback;

// The fixture starts one client for each test, and its helpers put sessions and sources straight
// into the client's tables. They pass by the queue and add_source, so a test that uses them sees
// no open file and no limit check on the way in. Tests that need real files go through
// queue_new_download, take_new_sessions and start_new_sessions, in that order.
struct Download : test::TransferFixture {
  void SetUp() override {
    test::TransferFixture::SetUp();
    start_client();
  }
  // A session listed in the thread, not opened.
  tdownload_session& listed(std::uint64_t size, const ByteString& hash = test::sha1("x")) {
    // The session lives on the heap and the list only owns the pointer, so the reference returned
    // below stays good when later calls add more sessions and the list grows.
    auto s = std::make_unique<tdownload_session>();
    s->size = size;
    s->hash = hash;
    // The piece size has to follow the size, because piece_count and piece_length work from it: 10
    // MiB gives pieces of 512 KiB, 300 KiB gives pieces of 256 KiB.
    s->piece_size = tsync::piece_size_for(static_cast<std::int64_t>(size));
    client->sessions().push_back(std::move(s));
    return *client->sessions().back();
  }
  tdownload_resource& source(tdownload_session& s, std::uint32_t address, std::uint8_t failures = 0) {
    auto r = std::make_unique<tdownload_resource>();
    r->address = address;
    r->port = 6346;
    r->failures = failures;
    // The source points back to its session without owning it; the session owns the source through
    // its list, so the source must not outlive it.
    r->session = &s;
    s.sources.push_back(std::move(r));
    return *s.sources.back();
  }
};

// A failing step of the thread's start leaves a line and a count, and the
// thread goes on; out of memory it ends its work by itself, cleanly.
TEST_F(Download, AFailingStartStepIsTracedAndOnlyAnAllocationFailureEndsTheThread) {
  // The line is compared with the whole captured error output, so a case also fails on an extra
  // message. Out of memory expects two lines, since it is reported by the scan step and again by
  // the startup around it.
  struct Case {
    const char* label;
    std::function<int()> scan;
    const char* line;
    bool ends_by_itself;
  };
  const Case cases[] = {
      {"torrent engine error", [] () -> int { throw std::runtime_error("torrent table unreadable"); },
       "nelvo: share download: torrent resume scan: torrent table unreadable; dropped, going on\n", false},
      {"out of memory", [] () -> int { throw std::bad_alloc(); },
       "nelvo: share download: torrent resume scan: out of memory; the thread's work ends\n"
       "nelvo: share download: startup: out of memory; the thread's work ends\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Both counts are read before the thread runs and compared as differences, because they keep
    // growing from one case to the next.
    const std::uint64_t scans = core::failure_count("share download: torrent resume scan");
    const std::uint64_t starts = core::failure_count("share download: startup");
    set_bittorrent_resume_scan(c.scan);
    ::testing::internal::CaptureStderr();
    {
      // Blocking mode has to be set before the thread starts. Its first pause then holds it until
      // the clock is advanced, which gives the test a fixed point from which to watch the start.
      clock->set_sleep_mode(core::ManualClock::SleepMode::blocking);
      DownloadEnvironment e = environment();
      // The client's own resume scan is switched off, while the torrent scan installed above still
      // runs, so the expected output comes from that one step.
      e.resume_scan = false;
      tdownload thread(std::move(e));
      thread.Start();
      clock->wait_for_sleepers(1);  // the pause before the start
      // The value is taken while the thread is held in its first pause. A later change therefore
      // means that it got through the start and went to sleep again.
      const std::uint64_t slept = clock->slept_ms();
      clock->advance(500);
      // The thread either ends by itself or sleeps again in its loop, where
      // the driven clock holds it; the bound only guards a hang.
      auto& d = core::dispatcher();
      // The loop stops on whichever comes first, the end of the thread or its next sleep. Pending
      // dispatcher work is run in each round so that nothing handed to this thread is left
      // waiting.
      for (int i = 0; i < 6000 && !thread.Finished() && clock->slept_ms() == slept; ++i) {
        d.wait_for_work(10);
        d.run_pending();
      }
      EXPECT_EQ(thread.Finished(), c.ends_by_itself);
      // The order matters for a thread still held in a blocking sleep: ask it to end, make further
      // sleeps instant, then advance the clock to release the current one. WaitFor before that
      // release would hang.
      thread.Terminate();
      clock->set_sleep_mode(core::ManualClock::SleepMode::instant);
      clock->advance(10);
      thread.WaitFor();
      EXPECT_EQ(thread.FatalException(), "") << "the failure never escapes the thread";
    }
    // The scan is set outside the client and would stay in place after this case, so it is taken
    // out once the thread is gone.
    set_bittorrent_resume_scan(nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.line);
    EXPECT_EQ(core::failure_count("share download: torrent resume scan"), scans + 1);
    // Out of memory passes through the scan step to the startup and counts there too; the runtime
    // error is dropped at the scan step and leaves this count as it was.
    EXPECT_EQ(core::failure_count("share download: startup"), starts + (c.ends_by_itself ? 1 : 0));
  }
}

std::uint32_t public_ip(int n) { return platform::Ipv4::from(8, 8, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)).to_memory(); }

// --- trailer ------------------------------------------------------------------------------

TEST_F(Download, TrailerReadFailuresAndLimits) {
  tdownload_session good;
  good.size = 5000;
  good.hash = test::sha1("a");
  good.title = "Title";
  const ByteString block = build_trailer(good, false, 0);
  ASSERT_EQ(block.size(), kTrailerSize);
  // Bytes 51 and 52 hold the length of the tail, low byte first: 3500 is 0x0DAC, so 0xAC goes to
  // 51 and 0x0D to 52. Only the stated length changes, not the bytes behind it.
  auto with_tail = [&](std::uint16_t length) {
    ByteString b = block;
    b[51] = static_cast<char>(length & 0xFF);
    b[52] = static_cast<char>(length >> 8);
    return b;
  };
  // Each block differs from the good one in a single point: one byte missing, one wrong byte in
  // the magic, or another tail length. The lengths 3500 and 3501 stand on either side of the
  // limit.
  struct Case {
    ByteString bytes;
    std::int32_t code;
  } cases[] = {
      {block.substr(1), kTrailerShort},
      {"sync-" + block.substr(5), kTrailerMagic},
      {with_tail(0), kTrailerTailZero},
      {with_tail(3500), kTrailerRead},
      {with_tail(3501), kTrailerTailLong},
  };
  for (const Case& c : cases) {
    tdownload_session s;
    EXPECT_EQ(parse_trailer(c.bytes, s, {}), c.code);
  }
  tdownload_session back;
  // A hundred foreign bytes in front do no harm, because the reader takes the trailer from the end
  // of what it gets. That lets it work on the end of a data file.
  ASSERT_EQ(parse_trailer(ByteString(100, 'z') + block, back, {}), kTrailerRead);
  EXPECT_EQ(back.size, 5000u);
  EXPECT_EQ(back.title, "Title");
  EXPECT_EQ(back.hash, good.hash);

  // Two progress entries (the first with a non-zero second half), then a
  // field of type 14 that ends the reading with the fields before it kept.
  ByteString two = block.substr(0, 21) + ByteString(8, '\0') + ByteString(8, '\x01') + block.substr(21);
  // The 16 inserted bytes made the block too long. Cutting it at the end keeps the magic at the
  // first byte of the trailer; without the cut, a reader that counts from the end would look for
  // it 16 bytes too late.
  two.resize(kTrailerSize);
  tdownload_session t;
  ASSERT_EQ(parse_trailer(two, t, {}), kTrailerRead);
  EXPECT_EQ(t.title, "Title");
  ByteString typed = block;
  // The tail starts at 53: type 1 (empty) then type 2; make the second type 14.
  ASSERT_EQ(typed[53 + 3], '\x02');
  // An empty field takes three bytes, so the second field begins at 53 + 3 = 56. The assertion
  // before this guards that layout: if the writer's order changed, the patch would hit some other
  // byte.
  typed[53 + 3] = 14;
  tdownload_session u;
  ASSERT_EQ(parse_trailer(typed, u, {}), kTrailerRead);
  // Title and hash are both written from the changed field on, so neither is read, yet the result
  // is still kTrailerRead and not an error.
  EXPECT_EQ(u.title, "");
  EXPECT_TRUE(u.hash.empty());
}

// Source i has the address public_ip(i + 1) and 40 - i failures, so the list runs from worst to
// best and the packing has to sort it. Of the 39 sources left after the bad one, the 35 with the
// fewest failures fit.
TEST_F(Download, PacksThirtyFiveSourcesFewestFailuresFirstAndNeverBadOnes) {
  tdownload_session& s = listed(5000);
  for (int i = 0; i < 40; ++i) source(s, public_ip(i + 1), static_cast<std::uint8_t>(40 - i));
  s.sources[39]->bad = true;  // the one with the fewest failures
  const ByteString packed = client->pack_sources(s);
  // A record is 17 bytes: 4 of address, 2 of port and 11 more, so 35 of them make 595 bytes.
  ASSERT_EQ(packed.size(), 35u * 17);
  EXPECT_EQ(core::le32_at(packed, 0), public_ip(39));  // 2 failures: the best that is not bad
  for (std::size_t at = 0; at < packed.size(); at += 17) EXPECT_NE(core::le32_at(packed, at), public_ip(40));

  // Restoring: 80 records make 70 sources; a record with port 0 makes none.
  ByteString records;
  // Each record is built to the full 17 bytes (4 + 2 + 11). With 80 distinct addresses only the
  // limit of 70 can cut the number down, not a repeated address.
  for (int i = 0; i < 80; ++i) {
    core::put_le32(records, public_ip(i + 1));
    core::put_le16(records, 6346);
    records += ByteString(11, '\0');
  }
  tdownload_session r;
  client->restore_sources(r, records, true);
  EXPECT_EQ(r.sources.size(), 70u);
  ByteString zero_port;
  core::put_le32(zero_port, public_ip(1));
  // Thirteen zeros complete the record after the address; the first two of them are the port.
  zero_port += ByteString(13, '\0');
  tdownload_session z;
  client->restore_sources(z, zero_port, true);
  EXPECT_TRUE(z.sources.empty());
}

// The parts are chosen to overflow the tail. The packed sources take 35 * 17 = 595 bytes, and with
// 3000 of comments and 800 of title that makes 4395 against a limit of 3500. Dropping the sources
// still leaves 3800, so text has to be cut as well.
TEST_F(Download, TrailerTailStaysWithinItsLimit) {
  tdownload_session& s = listed(5000);
  for (int i = 0; i < 35; ++i) source(s, public_ip(i + 1));
  s.comments = ByteString(3000, 'c');
  s.title = ByteString(800, 't');
  const ByteString block = build_trailer(s, false, 0);
  tdownload_session back;
  int restored = 0;
  // The packed sources come back only through this callback. The count starts at 0 and stays there
  // if the reader never calls it, so 0 covers both an absent and an empty field.
  ASSERT_EQ(parse_trailer(block, back, [&](std::string_view p, bool) { restored = static_cast<int>(p.size() / 17); }),
            kTrailerRead);
  EXPECT_EQ(restored, 0);  // the sources went first
  EXPECT_LE(back.comments.size() + back.title.size(), 3500u);
  EXPECT_GT(back.comments.size(), 2000u);
}

// --- piece tables ---------------------------------------------------------------------------

TEST_F(Download, PieceTableSizesChecksAndLoading) {
  // Builds a plain table by hand: a header of 50 bytes with the magic, the byte length of the
  // hashes and the file's hash, then 20 bytes for each piece. Twenty pieces give 50 + 400 bytes.
  auto table = [](const tdownload_session& s, std::uint64_t pieces) {
    ByteString t = piece_table_magic_plain();
    core::put_le64(t, 1);
    core::put_le32(t, static_cast<std::uint32_t>(pieces * 20));
    t += s.hash;
    core::put_le32(t, 1);
    for (std::uint64_t i = 0; i < pieces; ++i) t += test::sha1(std::to_string(i));
    return t;
  };
  tdownload_session& ten = listed(10u << 20);
  EXPECT_EQ(ten.piece_count(), 20u);
  EXPECT_EQ(table(ten, ten.piece_count()).size(), 50u + 400);
  tdownload_session& more = listed((10u << 20) + 1);
  EXPECT_EQ(more.piece_count(), 21u);
  // One byte over 10 MiB no longer fits in 20 pieces of 512 KiB, so a 21st piece holds just that
  // byte. Code that takes each piece to be full length would read past the end of the data.
  EXPECT_EQ(more.piece_length(20), 1u);

  tdownload_session& small = listed(300u << 10);
  const ByteString plain = table(small, 2);
  ASSERT_TRUE(load_pieces(plain, small));
  // 300 KiB is one piece of 256 KiB and a rest of 44 KiB.
  EXPECT_EQ(small.piece_length(1), 44u << 10);
  // The progress form keeps the 50 byte header but takes 58 bytes for two pieces, where the plain
  // table takes 40, as it also records how far each piece has come.
  EXPECT_EQ(progress_form(small).size(), 50u + 58);
  // The whole table is 90 bytes. The cuts at 49, 50 and 89 end inside the header, right behind it
  // and one byte before the end; each asks for more bytes instead of giving the table up. A wrong
  // magic can't be mended by waiting, so it is bad at once.
  EXPECT_EQ(check_received_table(plain.substr(0, 49), small), TableCheck::wait);
  EXPECT_EQ(check_received_table(plain.substr(0, 50), small), TableCheck::wait);
  EXPECT_EQ(check_received_table(plain.substr(0, 89), small), TableCheck::wait);
  EXPECT_EQ(check_received_table(plain, small), TableCheck::complete);
  EXPECT_EQ(check_received_table("XXXX" + plain.substr(4), small), TableCheck::bad);

  // A progress form one byte too long is not loaded.
  tdownload_session copy;
  // The copy gets the same size, hash and piece size as the session the form was made from, so the
  // extra byte is the only reason left to refuse it.
  copy.size = small.size;
  copy.hash = small.hash;
  copy.piece_size = small.piece_size;
  EXPECT_FALSE(load_pieces(progress_form(small) + "x", copy));
  EXPECT_TRUE(copy.pieces.empty());
  // A plain table with 1.5 pieces verified marks only the first.
  copy.verified_bytes = 3 * small.piece_size / 2;
  ASSERT_TRUE(load_pieces(plain, copy));
  EXPECT_TRUE(copy.pieces[0].verified);
  EXPECT_FALSE(copy.pieces[1].verified);
  // A whole unverified entry adds nothing to bytes done.
  small.pieces[0].written = small.piece_size;
  small.pieces[1].written = 100;
  ASSERT_TRUE(load_pieces(progress_form(small), copy));
  // Piece 0 has all its 262144 bytes but was never verified, so it counts for nothing and only the
  // 100 bytes of piece 1 remain. The load also replaces the table and the total left in the copy
  // by the load before.
  EXPECT_EQ(copy.bytes_done, 100u);
}

// Both pieces are marked as received, but only the first has the right hash. A piece that fails is
// given back in full: its written count and its share of the session's bytes done go, so that it
// is fetched again, and the source that was on it is marked bad.
TEST_F(Download, VerifyingAPieceThatDiffersEmptiesItAndMarksTheSource) {
  NewDownload d;
  d.hash = test::sha1("v");
  d.size = 300u << 10;
  d.name = "v.bin";
  ASSERT_TRUE(queue_new_download(d));
  client->take_new_sessions();
  client->start_new_sessions();
  tdownload_session& s = *session();
  const ByteString data = test::noise(s.size, 4);
  ASSERT_TRUE(io::write_at(s.data.get(), 0, data));
  s.pieces.resize(2);
  s.pieces[0].hash = test::sha1(data.substr(0, 262144));
  // The hash of the first three bytes stands in for a wrong hash; it cannot match the 45056 bytes
  // of the second piece.
  s.pieces[1].hash = test::sha1(data.substr(0, 3));
  s.pieces[1].start = 262144;
  s.pieces[1].written = s.piece_length(1);
  s.bytes_done = s.size;
  tdownload_resource& r = source(s, public_ip(1));
  // The source holds a plain pointer into the vector of pieces, so the vector must have its final
  // size before this and must not grow while the pointer is in use.
  r.piece = &s.pieces[0];
  EXPECT_TRUE(client->verify_piece(s, r));
  EXPECT_TRUE(s.pieces[0].verified);
  r.piece = &s.pieces[1];
  EXPECT_FALSE(client->verify_piece(s, r));
  EXPECT_TRUE(r.bad);
  EXPECT_EQ(s.pieces[1].written, 0u);
  // 307200 bytes were counted as done; the failed piece takes its 45056 away and leaves the 262144
  // of the verified one.
  EXPECT_EQ(s.bytes_done, 262144u);
}

// --- write cache and sizing ---------------------------------------------------------------------

TEST_F(Download, WriteCacheWritesWholeBlocksAtItsOffset) {
  const auto path = dirs.sync / "cache.bin";
  platform::UniqueFd fd = io::open_update(path);
  const ByteString block = test::noise(1024, 2);
  {
    // The cache only borrows the descriptor. The inner block is there so that the destructor runs,
    // and writes what is left, before the file size is checked again.
    TWriteCache c(fd.get(), 4096);
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(c.write(block));
    // 64 blocks of 1024 bytes fill the 65536 byte cache exactly, and a full cache is not yet
    // written out.
    EXPECT_EQ(io::size_of(fd.get()), 0);
    // The 65th block finds no room, so the full 65536 bytes go to the file at 4096 first. The
    // block itself then waits in the cache, which is why neither the file size nor offset() counts
    // its 1024 bytes.
    ASSERT_TRUE(c.write(block));
    EXPECT_EQ(io::size_of(fd.get()), 4096 + 65536);
    EXPECT_EQ(c.offset(), 4096u + 65536);
  }
  EXPECT_EQ(io::size_of(fd.get()), 4096 + 65536 + 1024);
  {
    // A cache that was given nothing writes nothing on destruction. Its offset of 1 MiB lies past
    // the end of the file, so a stray write there would show in the size.
    TWriteCache empty(fd.get(), 1u << 20);
  }
  EXPECT_EQ(io::size_of(fd.get()), 4096 + 65536 + 1024);
  // A write longer than the cache goes straight to the file after a flush.
  TWriteCache big(fd.get(), 0);
  ASSERT_TRUE(big.write("ab"));
  ASSERT_TRUE(big.write(ByteString(70000, 'q')));
  EXPECT_EQ(big.fill(), 0u);
  // The two cached bytes come before the long write. Without the flush in front, the q's would
  // land at 0 or the cached bytes would be written over them.
  EXPECT_EQ(io::read_at(fd.get(), 0, 3), "abq");
}

// The two sizes stand on either side of the limit. At the limit start_new_sessions sizes the file
// itself and the session is active when it returns; one byte more starts an allocator, and the
// session becomes active only in a later connect_pass.
TEST_F(Download, TwentyMibIsSizedAtOnceOneByteMoreByTheAllocator) {
  for (std::uint64_t size : {kDirectSizingLimit, kDirectSizingLimit + 1}) {
    NewDownload d;
    d.hash = test::sha1(std::to_string(size));
    d.size = size;
    d.name = "s" + std::to_string(size) + ".bin";
    ASSERT_TRUE(queue_new_download(d));
    client->take_new_sessions();
    client->start_new_sessions();
    tdownload_session& s = *session();
    if (size == kDirectSizingLimit) {
      EXPECT_EQ(s.state, SessionState::active);
      EXPECT_EQ(s.allocator, nullptr);
    } else {
      EXPECT_NE(s.allocator, nullptr);
      // The wait makes the state certain before it is read: the allocator's end leaves the session
      // allocated, and connect_pass then frees the allocator and makes the session active.
      s.allocator->WaitFor();
      EXPECT_EQ(s.state, SessionState::allocated);
      client->connect_pass();
      EXPECT_EQ(s.state, SessionState::active);
      EXPECT_EQ(s.allocator, nullptr);
    }
    EXPECT_EQ(std::filesystem::file_size(s.data_path), size + kTrailerSize);
    // The trailer lies directly behind the data, so its magic stands at offset size from the start
    // of the download, before any data has come in.
    ByteString tail = io::read_at(s.data.get(), size, 5);
    EXPECT_EQ(tail, "sync_");
  }
}

// --- names and completion -------------------------------------------------------------------------

TEST_F(Download, HostileNamesStayInsideTheSyncFolder) {
  const auto outside = dirs.share.dir.path() / "outside";
  std::filesystem::create_directories(outside);
  // The link lies inside the sync folder but leads out of it, so a check on the text of the path
  // alone would let the sub path \link through.
  std::filesystem::create_directory_symlink(outside, dirs.sync / "link");
  const char* names[] = {"../../x", "a/b", "c\x01tl", "..", "sub\\..\\up"};
  const ByteString long_name(300, 'n');
  std::vector<std::pair<ByteString, ByteString>> cases;
  for (const char* n : names) cases.push_back({n, ""});
  cases.push_back({long_name, ""});
  cases.push_back({"climb.bin", "\\..\\..\\out"});
  cases.push_back({"linked.bin", "\\link"});
  int i = 0;
  for (const auto& [name, sub] : cases) {
    NewDownload d;
    d.hash = test::sha1("h" + std::to_string(i++));
    d.size = 100;
    d.name = name;
    d.sub_path = sub;
    ASSERT_TRUE(queue_new_download(d));
    client->take_new_sessions();
    client->start_new_sessions();
    tdownload_session& s = *session();
    // Either outcome will do: the download opened under a cleaned name inside the folder, or it
    // was refused. The checks after the loop make sure that nothing was created outside in either
    // case.
    if (s.error == 0) {
      EXPECT_TRUE(inside_folder(dirs.sync, s.data_path)) << s.data_path;
      // The 5 is the length of the sync_ prefix that an unfinished file carries; the name of 300
      // letters has to be cut to 255 or fewer.
      EXPECT_LE(s.data_path.filename().string().size(), 5 + 255u);
    } else {
      EXPECT_EQ(s.state, SessionState::open_failed);
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_FALSE(std::filesystem::exists(dirs.share.dir.path() / "x"));
  // Only the slashes go and the dots stay. Without a separator, "....x" is an ordinary file name.
  EXPECT_EQ(clean_name("../../x"), "....x");
  // The parts are looked at one by one: the parent step and the part made up of a control
  // character vanish, and the forward slash becomes a separator, so b/c ends up as two folders.
  EXPECT_EQ(clean_sub_path("\\..\\a\\\x02\\b/c"), "\\a\\b\\c");
}

// The bytes and bytes_done are set by hand, because no source is involved; complete_session then
// has to cut the trailer, find a free name and report the file.
TEST_F(Download, CompletionKeepsAnExistingFileAndTakesANumberedName) {
  test::write_file(dirs.sync / "song.mp3", "keep me");
  NewDownload d;
  d.hash = test::sha1("song");
  d.size = 10;
  d.name = "song.mp3";
  ASSERT_TRUE(queue_new_download(d));
  client->take_new_sessions();
  client->start_new_sessions();
  tdownload_session& s = *session();
  ASSERT_TRUE(io::write_at(s.data.get(), 0, "0123456789"));
  s.bytes_done = 10;
  client->complete_session(s);
  EXPECT_EQ(test::read_file(dirs.sync / "song.mp3"), "keep me");
  const ByteString name = s.data_path.filename().string();
  // song.mp3 has 8 characters, so a longer name that still begins with song and ends in .mp3 has
  // the addition before the extension.
  EXPECT_TRUE(name.rfind("song", 0) == 0 && name.size() > 8 && name.substr(name.size() - 4) == ".mp3") << name;
  // Exactly the ten data bytes are left, which shows that the trailer was cut off and did not
  // become part of the finished file.
  EXPECT_EQ(test::read_file(s.data_path), "0123456789");
  ASSERT_EQ(completed.size(), 1u);
}

// The disk fails, or the power goes, at each step of finishing a download
// (the sync of its data, the cut of its trailer, the sync of the cut): the
// error is kept, the file is neither renamed nor indexed, and its trailer is
// there after a reboot, so the next start picks the download up again. A
// refused trailer write is kept as the session's error too.
TEST_F(Download, AFailedFinishLeavesTheDownloadUnfinishedWithItsTrailer) {
  using platform::FileCall;
  // The nth call is counted within the finish: the first sync is that of the data, the second that
  // of the cut. The order of a crash matters only where power_cut is set.
  struct Case {
    FileCall call;
    int nth;
    bool power_cut;
    platform::CrashOrder order = platform::CrashOrder::NamesAtFolderSync;
  } cases[] = {{FileCall::Sync, 1, false},   {FileCall::Truncate, 1, false}, {FileCall::Sync, 2, false},
               {FileCall::Sync, 1, true},    {FileCall::Sync, 2, true},
               {FileCall::Sync, 1, true, platform::CrashOrder::NamesAtOnce},
               {FileCall::Sync, 2, true, platform::CrashOrder::NamesAtOnce}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(round);
    NewDownload d;
    d.hash = test::sha1("cut" + std::to_string(round));
    d.size = 10;
    d.name = "cut" + std::to_string(round++) + ".bin";
    ASSERT_TRUE(queue_new_download(d));
    client->take_new_sessions();
    client->start_new_sessions();
    tdownload_session& s = *session();
    ASSERT_TRUE(io::write_at(s.data.get(), 0, "0123456789"));
    s.bytes_done = 10;
    // The path is copied because the session, and its own path with it, is destroyed when the
    // client is reset below.
    const auto path = s.data_path;
    if (c.power_cut) {
      // The crash is set up only after the download was queued and started, so the syncs of that
      // work are not counted. The scope ends with the block, and the restart further down runs on
      // a working disk.
      platform::CrashScope crash(c.order);
      platform::crash_at_sync(c.nth);
      client->complete_session(s);
      EXPECT_TRUE(platform::power_is_cut());
      platform::power_cut();
    } else {
      platform::FaultScope faults;
      platform::set_file_fault(c.call, c.nth, EIO);
      client->complete_session(s);
    }
    EXPECT_EQ(s.state, SessionState::open_failed);
    EXPECT_EQ(s.error, EIO);
    EXPECT_TRUE(completed.empty());
    EXPECT_EQ(s.data_path, path);
    // When the second sync fails the cut has already been made, so the trailer must be put back
    // for the size to be 10 bytes and a trailer again. Without it the restart would have nothing
    // to recognise the download by.
    EXPECT_EQ(std::filesystem::file_size(path), 10u + kTrailerSize);

    // The old client goes first, as a process would on a reboot; the new one is started with the
    // resume scan and knows only what is on the disk. References into the old session are dead
    // from here on.
    client.reset();
    start_client(true);
    ASSERT_EQ(client->sessions().size(), 1u);
    tdownload_session& again = *session();
    EXPECT_EQ(again.error, 0);
    EXPECT_EQ(again.hash, d.hash);
    EXPECT_EQ(test::read_file(path).substr(0, 10), "0123456789");
    if (c.call == FileCall::Sync && c.nth == 1 && !c.power_cut) {
      // A trailer write the disk refuses.
      again.data = platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      // A write on a descriptor opened with O_RDONLY fails with EBADF, so the refusal comes from
      // the system and needs no planted fault.
      EXPECT_FALSE(client->update_sync_trailer(again));
      EXPECT_EQ(again.error, EBADF);
    }
    // Freeing with true deletes the files too. If they stayed, the scan of the next round would
    // find two downloads where one is expected.
    client->free_session(&again, true);
  }
}

// A download leaves three kinds of trace: its data file, its piece table among the transactions
// and the folders made for its sub path. Freeing it with true removes all of them, climbing from
// disc to album as each becomes empty.
TEST_F(Download, DeletingADownloadRemovesItsFilesAndEmptySubFolder) {
  NewDownload d;
  d.hash = test::sha1("del");
  d.size = 300u << 10;
  d.name = "gone.bin";
  d.sub_path = "\\album\\disc";
  ASSERT_TRUE(queue_new_download(d));
  client->take_new_sessions();
  client->start_new_sessions();
  tdownload_session* s = session();
  ASSERT_EQ(s->error, 0);
  EXPECT_EQ(s->data_path, dirs.sync / "album" / "disc" / "sync_gone.bin");
  s->pieces.resize(2);
  client->save_piece_progress(*s);
  const auto table = dirs.transactions / ("hash_" + core::tutil::bytes_to_hex(d.hash) + ".tmp");
  ASSERT_TRUE(std::filesystem::exists(table));
  // This file belongs to no download. It has to survive, and it shows that the removal of folders
  // stops below the sync folder.
  test::write_file(dirs.sync / "keep.txt", "x");
  client->free_session(s, true);
  EXPECT_TRUE(client->sessions().empty());
  EXPECT_FALSE(std::filesystem::exists(dirs.sync / "album"));
  EXPECT_FALSE(std::filesystem::exists(table));
  EXPECT_TRUE(std::filesystem::exists(dirs.sync / "keep.txt"));
}

// The scan runs when a client starts, so the files are laid out first and the client from the
// set-up is then replaced. One file is too short to hold a trailer and is deleted; the other sits
// in a sub folder and is found there.
TEST_F(Download, ResumeScanDeletesShortFilesAndResumesWholeTrailers) {
  test::write_file(dirs.sync / "sync_short.bin", ByteString(4095, 'x'));
  tdownload_session s;
  // With a size of 0 the file is nothing but its trailer, which is the smallest download the scan
  // can resume.
  s.size = 0;
  s.hash = test::sha1("z");
  std::filesystem::create_directories(dirs.sync / "deeper");
  test::write_file(dirs.sync / "deeper" / "sync_ok.bin", build_trailer(s, true, 0));
  client.reset();
  start_client(true);
  EXPECT_FALSE(std::filesystem::exists(dirs.sync / "sync_short.bin"));
  ASSERT_EQ(client->sessions().size(), 1u);
  EXPECT_EQ(session()->error, 0);
  EXPECT_EQ(session()->hash, s.hash);
}

// --- limits --------------------------------------------------------------------------------------

TEST_F(Download, DownloadLimitsQueueAndHold) {
  for (int i = 0; i < 4; ++i) listed(5000, test::sha1(std::to_string(i)));
  auto& ss = client->sessions();
  // A source queued at position 3 keeps its session from being the first choice.
  source(*ss[3], public_ip(1)).queue_position = 3;
  for (auto& s : ss) s->display = std::make_shared<DownloadDisplay>();
  client->max_download_allowed_value = 2;
  // The argument is how many downloads are active now. Four against a maximum of two means that
  // two must be queued, and the session that has a source waiting in a remote queue is spared, so
  // 1 and 2 go and 3 stays.
  client->apply_download_limits(4);
  EXPECT_EQ(ss[0]->state, SessionState::active);
  EXPECT_EQ(ss[1]->state, SessionState::queued);
  EXPECT_EQ(ss[1]->display->state, std::to_underlying(SessionState::queued));  // the host's record says so too
  EXPECT_EQ(ss[0]->display->state, 0);
  EXPECT_EQ(ss[2]->state, SessionState::queued);
  EXPECT_EQ(ss[3]->state, SessionState::active);
  ss[0]->state = SessionState::completed;
  // Session 0 has finished and only session 3 is active, so one place is free. It goes to the
  // first queued session in list order, and session 2 waits on.
  client->apply_download_limits(1);
  EXPECT_EQ(ss[1]->state, SessionState::active);
  EXPECT_EQ(ss[2]->state, SessionState::queued);

  for (auto& s : ss) s->state = SessionState::active;
  // A maximum of 0 sets no limit by number, so only the one download rule acts here. It puts
  // sessions on hold instead of queueing them, which keeps the two reasons apart.
  client->max_download_allowed_value = 0;
  client->one_download_rule = true;  // an upload allowance of 5
  client->apply_download_limits(4);
  EXPECT_EQ(ss[0]->state, SessionState::active);
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(ss[static_cast<std::size_t>(i)]->state, SessionState::held);
    EXPECT_EQ(ss[static_cast<std::size_t>(i)]->display->state, std::to_underlying(SessionState::held));
  }
  ss[0]->state = SessionState::completed;
  // With nothing active the rule lets one held session go on.
  client->apply_download_limits(0);
  EXPECT_EQ(ss[1]->state, SessionState::active);
}

// The flag is worked out anew at each refresh, so raising the allowance has to clear it as well.
TEST_F(Download, UploadAllowanceOfFiveSetsTheOneDownloadRule) {
  upload_band = 5;
  client->refresh_settings();
  EXPECT_TRUE(client->one_download_rule);
  upload_band = 8;
  client->refresh_settings();
  EXPECT_FALSE(client->one_download_rule);
}

// --- source rules ---------------------------------------------------------------------------------

TEST_F(Download, SourceRules) {
  tdownload_session& s = listed(5000);
  const std::uint32_t push = public_ip(500);
  // The arguments are push host and port, then source address and port. Each of these three calls
  // has one zero among them, and one is enough to refuse the record.
  client->add_source(s, 0, 6346, public_ip(1), 6346);
  client->add_source(s, push, 0, public_ip(1), 6346);
  client->add_source(s, push, 6346, public_ip(1), 0);
  EXPECT_TRUE(s.sources.empty());
  client->add_source(s, push, 6346, public_ip(1), 6346);
  ASSERT_EQ(s.sources.size(), 1u);
  // A second record for the address adds only its push host; the sixth
  // pushes the first out; a listed one is not repeated; a private one is refused.
  for (int i = 1; i <= 5; ++i) client->add_source(s, public_ip(500 + i), 6346, public_ip(1), 6346);
  client->add_source(s, public_ip(503), 6346, public_ip(1), 6346);
  client->add_source(s, platform::Ipv4::from(192, 168, 1, 1).to_memory(), 6346, public_ip(1), 6346);
  ASSERT_EQ(s.sources.size(), 1u);
  ASSERT_EQ(s.sources[0]->push_hosts.size(), 5u);
  // Host 500 came first and was pushed out by the sixth, so the list runs from 501 to 505, oldest
  // first; the repeat of 503 did not move it.
  EXPECT_EQ(core::le32_at(s.sources[0]->push_hosts[0], 0), public_ip(501));
  // Nothing while the source receives.
  s.sources[0]->state = SourceState::receiving;
  client->add_source(s, public_ip(600), 6346, public_ip(1), 6346);
  EXPECT_EQ(core::le32_at(s.sources[0]->push_hosts[4], 0), public_ip(505));

  // 70 sources (140 for video): the ready, unqueued one with most failures goes.
  for (int i = 2; i <= 70; ++i) client->add_source(s, push, 6346, public_ip(i), 6346);
  ASSERT_EQ(s.sources.size(), 70u);
  // The first source is still receiving from the step above and so cannot be the one to go. Of the
  // others, public_ip(7) is the only one with 9 failures, which makes the choice certain.
  for (auto& r : s.sources) r->failures = r->address == public_ip(7) ? 9 : 1;
  client->add_source(s, push, 6346, public_ip(71), 6346);
  EXPECT_EQ(s.sources.size(), 70u);
  EXPECT_FALSE(std::any_of(s.sources.begin(), s.sources.end(), [](auto& r) { return r->address == public_ip(7); }));
  s.media_type = overlay::MediaType::video;
  for (int i = 72; i <= 160; ++i) client->add_source(s, push, 6346, public_ip(i), 6346);
  // 89 more addresses on top of 70 would make 159, so the larger limit for video is what stops the
  // list at 140.
  EXPECT_EQ(s.sources.size(), 140u);

  // The node's own external address as a text alternate adds nothing.
  tdownload_session& t = listed(5000, test::sha1("t"));
  client->add_source_from_text(t, "8.8.1.1:6346|9.9.9.9:6346");
  EXPECT_TRUE(t.sources.empty());
  // The text is the push host, a bar, then the source; the port 6347 stands only in the second
  // part and shows which half becomes the source.
  client->add_source_from_text(t, "8.8.1.1:6346|8.8.2.2:6347");
  ASSERT_EQ(t.sources.size(), 1u);
  EXPECT_EQ(t.sources[0]->port, 6347);

  // Alternate blocks: 0.0.0.0 or port 0 as push host add nothing; at most
  // five records go out, only of sources that delivered.
  ByteString alt;
  core::put_le32(alt, 0);
  core::put_le16(alt, 6346);
  core::put_le32(alt, public_ip(900));
  core::put_le16(alt, 6346);
  client->add_sources_from_alt(t, alt);
  EXPECT_EQ(t.sources.size(), 1u);
  for (int i = 0; i < 10; ++i) client->add_source(t, push, 6346, public_ip(700 + i), 6346);
  for (std::size_t i = 0; i < t.sources.size(); ++i) t.sources[i]->delivered = i % 2 == 0;
  const ByteString block = client->alt_sources_field(t, *t.sources[0]);
  // Six of the eleven sources have delivered, those at even places, and five records go out. A
  // record is 12 bytes, an address and port for the push host and the same for the source, so 5 *
  // 12 = 60.
  EXPECT_EQ(block.size(), 60u);

  // Sources the hub hands over by hash reach the session at the next pass.
  set_download_thread(client.get());
  tdownload_session& h = listed(5000, test::sha1("h"));
  hand_source(h.hash, push, 6346, public_ip(3000), 6346);
  hand_source_text(h.hash, "8.8.1.1:6346|8.8.3.3:6346");
  // No session has this hash, so the record is dropped and must not turn up in another session.
  hand_source(test::sha1("nobody"), push, 6346, public_ip(3001), 6346);
  set_download_thread(nullptr);
  hand_source(h.hash, push, 6346, public_ip(3002), 6346);  // no thread: dropped
  // Handed sources wait until the thread's next pass; the clock is moved on so that the turn below
  // makes one.
  clock->advance(600);
  client->turn();
  EXPECT_EQ(h.sources.size(), 2u);

  EXPECT_TRUE(source_state_in_mask(SourceState::receiving, source_bit(SourceState::receiving)));
  // The mask has 16 bits, so states from 16 up have no place in it. They must be refused before
  // any shift, as shifting by 200 is undefined in C++.
  EXPECT_FALSE(source_state_in_mask(SourceState{16}, 0xFFFF));
  EXPECT_FALSE(source_state_in_mask(SourceState{200}, 0xFFFF));
}

// --- reply readers and piece choice --------------------------------------------------------------

TEST_F(Download, ReplyReaders) {
  EXPECT_TRUE(content_range_matches("bytes=0-99/100", 0, 99, 100));
  EXPECT_FALSE(content_range_matches("bytes=0-99/101", 0, 99, 100));
  EXPECT_FALSE(content_range_matches("", 0, 99, 100));
  // The last byte is inclusive, so 4 MiB at the end of a 3 GiB file run to total - 1. These
  // numbers do not fit a signed 32 bit integer.
  EXPECT_TRUE(content_range_matches("bytes=3217031168-3221225471/3221225472", 3217031168ull, 3221225471ull,
                                    3221225472ull));
  EXPECT_EQ(http_reply_class("HTTP/1.1 206 OK"), ReplyClass::ok);
  EXPECT_EQ(http_reply_class("HTTP/1.1 503 Busy"), ReplyClass::busy);
  EXPECT_EQ(http_reply_class("HTTP/1.1 404 Not Found"), ReplyClass::refused);
  EXPECT_EQ(http_reply_class("FTP 200"), ReplyClass::refused);
  HeaderList h = parse_headers("X-Alt: a\r\nbroken\r\nx-alt: b\r\n: v\r\nEmpty:\r\n");
  // Lines without a colon, without a name or without a value are left out, so only the two X-Alt
  // lines count.
  EXPECT_EQ(h.size(), 2u);
  // Each call removes the first match, whatever its case, so repeated headers come out in order
  // and an empty string says that there are no more.
  EXPECT_EQ(take_header(h, "x-alt"), "a");
  EXPECT_EQ(take_header(h, "x-alt"), "b");
  EXPECT_EQ(take_header(h, "x-alt"), "");

  // Obscured heads: filler 16 passes, 17 marks bad; a head without its
  // blank line waits, and beyond 3072 bytes is bad.
  auto obscured = [](int filler, const ByteString& text, std::uint16_t key) {
    // The plain form is two bytes, one byte with the length of the filler, the filler and then the
    // text; the whole is scrambled with the reply key.
    ByteString m = "ab";
    m.push_back(static_cast<char>(filler));
    m += ByteString(static_cast<std::size_t>(filler), 'f');
    m += text;
    return crypto::tcrypto::scramble_c(m, key);
  };
  const ByteString head = "HTTP/1.1 200 OK\r\nX-My-Nick: u\r\n\r\nBODY";
  EXPECT_EQ(read_head(obscured(16, head, 77), 77).status, HeadStatus::scrambled_complete);
  // head_end is an offset into the decoded text, just past the blank line, so file data that
  // arrived together with the head is not lost.
  EXPECT_EQ(read_head(obscured(16, head, 77), 77).text.substr(read_head(obscured(16, head, 77), 77).head_end), "BODY");
  EXPECT_EQ(read_head(obscured(17, head, 77), 77).status, HeadStatus::bad);
  EXPECT_EQ(read_head(obscured(3, "HTTP/1.1 200 OK\r\nX-Pad: " + ByteString(100, 'p'), 9), 9).status, HeadStatus::wait);
  EXPECT_EQ(read_head(obscured(3, "HTTP/1.1 200 OK\r\nX-Pad: " + ByteString(3100, 'p'), 9), 9).status, HeadStatus::bad);
  EXPECT_EQ(read_head("HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", 0).status, HeadStatus::plain_no_size);
  EXPECT_EQ(read_head("HTTP/1.1 200 OK\r\nX-Size: 5\r\n\r\n", 0).status, HeadStatus::plain_complete);

  EXPECT_EQ(tdownload::allowance_split(100, 2), std::make_pair(26, std::size_t{984}));
  EXPECT_EQ(tdownload::allowance_split(1, 1), std::make_pair(1, std::size_t{512}));
}

// A reply names the source's push host, port and local address either in
// the scrambled "x-b6mi" block (with "x-mylip" overriding the local address)
// or, without it, in "x-acdet".
TEST_F(Download, ReplyAddressHeaders) {
  const std::uint32_t host = public_ip(7), other_host = public_ip(8);
  // The layout is the push host and its port, four unread bytes, the source's port and its local
  // address: 4 + 2 + 4 + 2 + 4 = 16 bytes. It is scrambled first and then put into base64.
  ByteString b6mi_block;
  core::put_le32(b6mi_block, host);
  core::put_le16(b6mi_block, 411);
  b6mi_block += ByteString(4, 'z');  // bytes 7-10 carry nothing we read
  core::put_le16(b6mi_block, 7001);
  core::put_le32(b6mi_block, platform::Ipv4::from(10, 0, 0, 9).to_memory());
  const ByteString b6mi =
      base64(crypto::tcrypto::scramble_c(b6mi_block, crypto::peer_constants().btrnt_header_key));
  // This block is base64 only, and its order differs: the source's address and port and its local
  // address come first, the push host last. Other values than in the first block show which header
  // was used.
  ByteString acdet_block;
  core::put_le32(acdet_block, public_ip(1));
  core::put_le16(acdet_block, 7002);
  core::put_le32(acdet_block, platform::Ipv4::from(10, 0, 0, 2).to_memory());
  core::put_le32(acdet_block, other_host);
  core::put_le16(acdet_block, 412);
  const ByteString acdet = base64(acdet_block);
  struct Case {
    const char* name;
    ByteString headers;
    std::uint32_t push_host;
    std::uint16_t port;
    std::uint32_t local;
  } cases[] = {
      {"b6mi", "X-B6MI: " + b6mi + "\r\nX-ACDet: " + acdet + "\r\n", host, 7001,
       platform::Ipv4::from(10, 0, 0, 9).to_memory()},
      {"b6mi and mylip", "X-B6MI: " + b6mi + "\r\nX-MyLIP: 0A000005\r\n", host, 7001,
       platform::Ipv4::from(10, 0, 0, 5).to_memory()},
      {"mylip of zeros", "X-B6MI: " + b6mi + "\r\nX-MyLIP: 00000000\r\n", host, 7001,
       platform::Ipv4::from(10, 0, 0, 9).to_memory()},
      {"acdet alone", "X-ACDet: " + acdet + "\r\n", other_host, 7002, platform::Ipv4::from(10, 0, 0, 2).to_memory()},
      {"b6mi too short", "X-B6MI: " + base64("short") + "\r\n", 0, 6346, 0},
  };
  for (const Case& c : cases) {
    tdownload_session& s = listed(1000, test::sha1(c.name));
    tdownload_resource& r = source(s, public_ip(1));
    // The source starts with one push host, port 6346 and no local address. The case with a block
    // that is too short must leave all three as they are, which is why its push host is given as
    // 0.
    r.add_push_host(public_ip(9), 400, false);
    HeadRead h;
    h.status = HeadStatus::scrambled_complete;
    h.text = "HTTP/1.1 503 Busy\r\nX-My-Nick: n\r\n" + c.headers + "\r\n";
    h.head_end = h.text.size();
    client->handle_reply_head(s, r, h);
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    r.push_host_address(address, port);
    EXPECT_EQ(address, c.push_host ? c.push_host : public_ip(9)) << c.name;
    // A push host named in a reply replaces the list; it is not added to it.
    EXPECT_EQ(r.push_hosts.size(), 1u) << c.name;
    EXPECT_EQ(r.port, c.port) << c.name;
    EXPECT_EQ(r.local_address, c.local) << c.name;
    EXPECT_EQ(r.queue_position, 102u) << c.name;  // the 503 still counts
  }
}

// The request goes through the same readers the upload side uses, so a change to the layout on one
// side alone makes this test fail.
TEST_F(Download, RequestReadsBackOnTheUploadSide) {
  tdownload_session& s = listed(300u << 10);
  tdownload_resource& r = source(s, public_ip(1));
  r.reply_key = 0x1234;
  r.key_flag = 1;
  r.range_start = 5;
  r.range_end = 99;
  const Frame f = read_frame(client->build_request(s, r));
  ASSERT_EQ(f.status, FrameStatus::complete);
  EXPECT_EQ(f.kind, FrameKind::request);
  const TransferRequest q = parse_request(f.body);
  EXPECT_EQ(q.reply_key, 0x1234);
  EXPECT_EQ(q.hash, s.hash);
  EXPECT_EQ(q.first, 5);
  // The range is inclusive at both ends and is passed on unchanged, so 5 to 99 asks for 95 bytes.
  EXPECT_EQ(q.last, 99);
  EXPECT_TRUE(q.wants_piece_hashes);
  EXPECT_FALSE(q.wants_details);
  EXPECT_EQ(q.client_name, "KZAR");
  EXPECT_EQ(q.build, 3054);
  const ByteString block = client->client_info_plain(s);
  ASSERT_EQ(block.size(), 23u);
  EXPECT_EQ(block[0], '\xFF');  // reachable
  EXPECT_EQ(block[17], '\x11');
  EXPECT_EQ(block[22], '\xFF');
  const ByteString variant = crypto::tcrypto::unscramble_d(client->client_info_encoded(s, false),
                                                          crypto::peer_constants().client_state_key);
  ASSERT_EQ(variant.size(), 22u);
  EXPECT_EQ(variant[21], '\xFF');
  // The value is checked against bounds instead of one number; the encoded form is 22 bytes long,
  // one less than the plain one.
  EXPECT_GE(core::le16_at(variant, 18), 250);
  EXPECT_LE(core::le16_at(variant, 18), 504);
}

TEST_F(Download, PieceChoice) {
  // 1000 bytes without pieces: each source asks for everything from bytes done.
  tdownload_session& small = listed(1000);
  tdownload_resource& r = source(small, public_ip(1));
  ASSERT_TRUE(client->pick_piece_for_source(small, r));
  EXPECT_EQ(r.range_start, 0u);
  EXPECT_EQ(r.range_end, 999u);
  // What is already there is skipped: with 400 bytes done the next request runs from 400 to 999,
  // the remaining 600 bytes.
  small.bytes_done = 400;
  ASSERT_TRUE(client->pick_piece_for_source(small, r));
  EXPECT_EQ(r.range_start, 400u);
  EXPECT_EQ(r.range_end, 999u);

  // A video file: piece 0, then the last three from the end down.
  tdownload_session& video = listed(10u << 20, test::sha1("video"));
  video.media_type = overlay::MediaType::video;
  video.pieces.resize(video.piece_count());
  // Resizing only makes blank entries, so each start is filled in here; the ranges asked for below
  // are worked out in file offsets.
  for (std::size_t i = 0; i < video.pieces.size(); ++i) video.pieces[i].start = i * video.piece_size;
  tdownload_resource& v = source(video, public_ip(2));
  std::vector<std::size_t> order;
  // The pieces are not released between the picks, so each call has to move on to the next choice
  // instead of giving the same piece again.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(client->pick_piece_for_source(video, v));
    order.push_back(static_cast<std::size_t>(v.piece - video.pieces.data()));
  }
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 19, 18, 17}));
  // A partly written piece comes first, from where it stopped.
  video.pieces[5].written = 1000;
  ASSERT_TRUE(client->pick_piece_for_source(video, v));
  // Piece 5 starts at 5 * 524288 = 2621440, so the range begins at 2622440 and ends at 3145727,
  // the last byte before piece 6.
  EXPECT_EQ(v.range_start, 5 * video.piece_size + 1000);
  EXPECT_EQ(v.range_end, 6 * video.piece_size - 1);
  // Nothing free and nobody slow: no range.
  for (auto& p : video.pieces) p.in_use = true;
  // Each piece is in use and the session has no source but this one, so there is neither a free
  // piece nor another source to take one from.
  EXPECT_FALSE(client->pick_piece_for_source(video, v));
  EXPECT_FALSE(client->take_over_slow_source(video, v));
}

}  // namespace
}  // namespace nelvo::share
