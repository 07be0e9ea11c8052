/*
 * Checks how SHA-1 piece tables are sized, built, stored in index.db, found again and sent out in
 * chunks. Files hashed by a tindex reach index.db only through the tsync set in its environment,
 * and commit_piece_index runs before the file is read and loaded. Other tests write index.db by
 * hand or append finished downloads to it, then judge the result by load reports, lookups and raw
 * bytes. Expected tables come from the split and sha1sum commands, so the hashing is not checked
 * against itself.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/clock.h"
#include "core/bytes.h"
#include "core/util.h"
#include "share/file_io.h"
#include "share/bt_services.h"
#include "share/indexer.h"
#include "share_fixture.h"

namespace nelvo::share {
namespace {

using core::tutil;
using test::noise;
using test::read_file;
using test::write_file;

TEST(PieceIndex, PieceSizeTable) {
  // The sizes sit on both sides of the steps: 1024 bytes has no pieces and 1025 has, 10,485,759
  // still uses 262,144 while one byte more doubles it.
  const std::vector<std::pair<std::int64_t, std::uint32_t>> table = {
      {-1, 0},           {1024, 0},           {1025, 262'144},          {10'485'759, 262'144},
      {10'485'760, 524'288}, {52'428'800, 1'048'576}, {104'857'600, 2'097'152}, {1'073'741'823, 2'097'152},
      {1'073'741'824, 4'194'304}};
  for (const auto& [size, piece] : table) EXPECT_EQ(tsync::piece_size_for(size), piece) << size;
  // 10,485,760 / 524,288 is exactly 20, so a full last piece must not add an empty one; one byte
  // more needs a 21st.
  EXPECT_EQ(tsync::piece_count_for(10'485'760), 20u);
  EXPECT_EQ(tsync::piece_count_for(10'485'761), 21u);
  // The piece size is 0 here, so the count has to come out as 0 without dividing by it.
  EXPECT_EQ(tsync::piece_count_for(1024), 0u);
}

// The table of one file as `split -b <piece size>` and `sha1sum` give it.
ByteString split_table(const std::filesystem::path& file, std::uint32_t piece, const std::filesystem::path& work) {
  // The folder must hold no older part_ files, since the glob below would hash them too; that is
  // why it is removed at the end.
  std::filesystem::create_directories(work);
  // A fixed suffix of four letters makes the sorted order of part_* the same as the order of the
  // pieces.
  test::run("cd '" + work.string() + "' && split -a 4 -b " + std::to_string(piece) + " '" + file.string() + "' part_");
  const std::string sums = test::run("cd '" + work.string() + "' && sha1sum part_*");
  ByteString table;
  std::istringstream lines(sums);
  // sha1sum prints the digest and then the name, so words are read in pairs; the name is dropped
  // and 40 hex digits become 20 bytes.
  std::string hex, name;
  while (lines >> hex >> name) table += tutil::hex_to_bytes(hex);
  std::filesystem::remove_all(work);
  return table;
}

// Keeps what hash_file returned for each file, so that it can be compared with index.db once all
// of them are committed.
struct Indexed {
  std::filesystem::path path;
  std::size_t size;
  FileHashes hashes;
};

TEST(PieceIndex, TablesMatchSplitAndSha1sum) {
  core::ScopedManualClock clock;
  test::ShareDirs dirs;
  tsync sync(dirs.paths());
  IndexEnvironment env;
  env.sync = &sync;
  env.sync_folder = dirs.dir.str() + "/sync/";
  env.index_priority = [] { return 5; };
  tindex index(env);
  sync.reset_piece_index();

  std::vector<Indexed> files;
  // By piece count: 300 KiB gives 2, 10 MiB gives 20, 600 KiB gives 3, 786,433 bytes gives 4 with
  // a last piece of one byte, 1000 bytes gives no table and 1025 gives a single piece.
  const std::vector<std::size_t> sizes = {300 * 1024, 10'485'760, 600 * 1024, 262'144 * 3 + 1, 1000, 1025};
  unsigned seed = 1;
  for (std::size_t size : sizes) {
    const auto path = dirs.dir.path() / "sync" / ("f" + std::to_string(size) + ".bin");
    // A new seed for each file keeps the contents and hashes apart, so that a lookup by hash can
    // find only its own file.
    write_file(path, noise(size, seed++));
    auto h = index.hash_file(path.string(), size);
    ASSERT_TRUE(h.has_value()) << size;
    files.push_back({path, size, *h});
  }
  // The commit has to come before the load: the offsets checked below are positions in the
  // committed index.db, and local_index.db must be gone by then.
  ASSERT_TRUE(sync.commit_piece_index());
  EXPECT_FALSE(std::filesystem::exists(dirs.transactions / "local_index.db"));
  ASSERT_EQ(sync.load_piece_index().stopped, "");
  const std::string index_db = read_file(dirs.cache / "index.db");
  for (const Indexed& f : files) {
    const std::string sum = test::run("sha1sum '" + f.path.string() + "'");
    EXPECT_EQ(f.hashes.hash, tutil::hex_to_bytes(sum.substr(0, 40))) << f.size;
    // Files of at most 1024 bytes still get a whole-file hash, but no table: offset 0, an empty
    // table hash and no entry to find.
    if (f.size <= 1024) {
      EXPECT_EQ(f.hashes.piece_table_offset, 0u);
      EXPECT_EQ(f.hashes.piece_table_hash, "");
      EXPECT_EQ(sync.find_piece_index(f.hashes.hash, tutil::hash_sum16(f.hashes.hash)), nullptr);
      continue;
    }
    const std::uint32_t piece = tsync::piece_size_for(static_cast<std::int64_t>(f.size));
    const ByteString want = split_table(f.path, piece, dirs.dir.path() / "split");
    const record_piece_index* entry = sync.find_piece_index(f.hashes.hash, tutil::hash_sum16(f.hashes.hash));
    ASSERT_NE(entry, nullptr) << f.size;
    EXPECT_EQ(entry->offset, f.hashes.piece_table_offset);
    EXPECT_EQ(entry->length, want.size()) << f.size;
    // The offset names the start of the record, not of the table. The head before the table takes
    // 36 bytes: 8 for the constant, 4 for the length, 20 for the hash and 4 for the second
    // constant.
    EXPECT_EQ(index_db.substr(entry->offset + 36, entry->length), want) << f.size;
    EXPECT_EQ(f.hashes.piece_table_hash, test::sha1(want));
    EXPECT_EQ(want.size() / 20, tsync::piece_count_for(static_cast<std::int64_t>(f.size)));
  }
  EXPECT_EQ(files[0].hashes.piece_table_hash.size(), 20u);
  // Lengths count bytes, 20 for each piece: 2 pieces make 40 and 20 pieces make 400.
  EXPECT_EQ(sync.find_piece_index(files[0].hashes.hash, tutil::hash_sum16(files[0].hashes.hash))->length, 40u);
  EXPECT_EQ(sync.find_piece_index(files[1].hashes.hash, tutil::hash_sum16(files[1].hashes.hash))->length, 400u);
}

TEST(PieceIndex, PacingOfTheLowestPriority) {
  core::ScopedManualClock clock;
  test::ShareDirs dirs;
  tsync sync(dirs.paths());
  const auto path = dirs.dir.path() / "f.bin";
  write_file(path, noise(100 * 1024, 3));
  // The same file is hashed with each priority, so the priority alone accounts for the different
  // sleeping time.
  for (const auto& [priority, slept] : std::vector<std::pair<int, std::uint64_t>>{{0, 500}, {5, 0}, {3, 50}}) {
    IndexEnvironment env;
    env.sync = &sync;
    // The init-capture gives the lambda its own int instead of a tie to the loop's structured
    // binding.
    env.index_priority = [p = priority] { return p; };
    tindex index(env);
    // The clock adds up sleeps over all rounds, so only the difference belongs to this call.
    const std::uint64_t before = clock->slept_ms();
    ASSERT_TRUE(index.hash_file(path.string(), 100 * 1024).has_value());
    EXPECT_EQ(clock->slept_ms() - before, slept) << priority;
  }
}

TEST(PieceIndex, FileThatChangedSizeIsNotHashed) {
  core::ScopedManualClock clock;
  test::ShareDirs dirs;
  tsync sync(dirs.paths());
  IndexEnvironment env;
  env.sync = &sync;
  env.index_priority = [] { return 5; };
  tindex index(env);
  const auto path = dirs.dir.path() / "f.bin";
  write_file(path, noise(5000, 4));
  // The size passed in has to equal the size on disk; one byte too many or too few yields no hash,
  // and the right size still works afterwards.
  EXPECT_FALSE(index.hash_file(path.string(), 5001).has_value());
  EXPECT_FALSE(index.hash_file(path.string(), 4999).has_value());
  EXPECT_TRUE(index.hash_file(path.string(), 5000).has_value());
}

// index.db with one record per table: [hash, table bytes].
void write_index(const std::filesystem::path& file, const std::vector<std::pair<ByteString, ByteString>>& records,
                 std::uint64_t first_constant = 1) {
  ByteString out = file_header("IDNX");
  for (const auto& [hash, table] : records) {
    // Tests pass another value here to make a record the loader must refuse.
    core::put_le64(out, first_constant);
    // This is the table's length in bytes, not its number of pieces: two pieces are stored as 40.
    core::put_le32(out, static_cast<std::uint32_t>(table.size()));
    out += hash;
    core::put_le32(out, 1);
    out += table;
  }
  write_file(file, out);
}

TEST(PieceIndex, LoadingDamagedIndexes) {
  test::ShareDirs dirs;
  const ByteString h1(20, 'a'), h2(20, 'b');
  // The cases share one file, so each `make` runs just before its own load and replaces what the
  // last case left.
  struct Case {
    const char* name;
    std::function<void()> make;
    int records;
    bool stopped;
  };
  const auto file = dirs.cache / "index.db";
  const std::vector<Case> cases = {
      {"header only", [&] { write_index(file, {}); }, 0, false},
      {"two records", [&] { write_index(file, {{h1, ByteString(40, 'x')}, {h2, ByteString(20, 'y')}}); }, 2, false},
      {"first constant 2", [&] { write_index(file, {{h1, ByteString(40, 'x')}}, 2); }, 0, true},
      {"table past the end",
       [&] {
         // Cutting one byte leaves 19 of the second table's 20 bytes. The first record still
         // counts, and the load reports why it stopped.
         write_index(file, {{h1, ByteString(40, 'x')}, {h2, ByteString(20, 'y')}});
         std::filesystem::resize_file(file, std::filesystem::file_size(file) - 1);
       },
       1, true},
      {"other magic", [&] { write_file(file, file_header("IDMD")); }, 0, true},
  };
  for (const Case& c : cases) {
    c.make();
    // A new share index for each case, so that records loaded earlier cannot raise the count.
    tsync sync(dirs.paths());
    const LoadReport report = sync.load_piece_index();
    EXPECT_EQ(report.records, c.records) << c.name;
    // An empty `stopped` means the load reached the end of the file without damage, which also
    // holds for a bare header with 0 records.
    EXPECT_EQ(report.stopped.empty(), !c.stopped) << c.name << ": " << report.stopped;
    EXPECT_EQ(sync.piece_index().size(), static_cast<std::size_t>(c.records)) << c.name;
  }
}

// The indexing thread copies index.db's records into local_index.db while
// the torrent creator appends its table to the same file from its own thread.
// Every offset either of them was given must hold its own record, whole, and
// the file must be exactly those records one after another.
TEST(PieceIndex, CopiesAndTorrentAppendsSideBySideKeepEveryRecordWhole) {
  test::ShareDirs dirs;
  // How the two threads interleave is up to the scheduler; repeating the run gives a clash more
  // chances to show.
  constexpr int kRounds = 3;
  constexpr int kRecords = 150;
  // 1000 pieces: a record takes many writes, which leaves time for the other
  // appender to find the same end of the file.
  const ByteString creator_table = noise(20 * 1000, 99);
  // All of the creator's records are identical, so only their offsets can tell whether two of them
  // landed in the same place.
  const ByteString creator_hash = test::sha1("made by the torrent creator");
  std::vector<std::pair<ByteString, ByteString>> records;
  for (int i = 0; i < kRecords; ++i)
    records.emplace_back(test::sha1("indexed " + std::to_string(i)), noise(20 * 1000, static_cast<unsigned>(i + 1)));
  write_index(dirs.cache / "index.db", records);

  for (int round = 0; round < kRounds; ++round) {
    // The size check at the end needs a file that holds this round's records alone.
    std::filesystem::remove(dirs.transactions / "local_index.db");
    tsync sync(dirs.paths());
    ASSERT_EQ(sync.load_piece_index().records, kRecords);
    // append_piece_table is not handed a share index, so the global is set before the thread
    // starts and cleared only after it has been joined.
    g_sync = &sync;
    std::vector<std::uint32_t> creator_offsets;
    // Until the join only this thread touches creator_offsets; the main thread reads it
    // afterwards, so it needs no lock.
    std::thread creator([&] {
      for (int i = 0; i < kRecords; ++i) creator_offsets.push_back(tsync_pieces::append_piece_table(creator_hash, creator_table));
    });
    for (const auto& [hash, table] : records) {
      // Loaded above, so always there (an ASSERT here would leave the
      // creator's thread running).
      if (record_piece_index* entry = sync.find_piece_index(hash, tutil::hash_sum16(hash))) sync.copy_piece_hashes(*entry);
    }
    creator.join();
    g_sync = nullptr;

    const std::string local = read_file(dirs.transactions / "local_index.db");
    const auto record_at = [&](std::uint32_t offset, const ByteString& hash, const ByteString& table) {
      // The bounds come first because std::string::compare throws when its start lies past the
      // end; a bad offset should fail the check, not end the test.
      if (offset < kHeaderSize || offset + kPieceHeadSize + table.size() > local.size()) return false;
      // Positions inside a record: constant at 0, table length at 8, hash at 12, second constant
      // at 32, table after the head.
      return core::le64_at(local, offset) == 1 && core::le32_at(local, offset + 8) == table.size() &&
             local.compare(offset + 12, 20, hash) == 0 && core::le32_at(local, offset + 32) == 1 &&
             local.compare(offset + kPieceHeadSize, table.size(), table) == 0;
    };
    std::set<std::uint32_t> given;
    for (std::uint32_t offset : creator_offsets) {
      EXPECT_TRUE(record_at(offset, creator_hash, creator_table)) << "round " << round << ", creator at " << offset;
      given.insert(offset);
    }
    for (const auto& [hash, table] : records) {
      const record_piece_index* entry = sync.find_piece_index(hash, tutil::hash_sum16(hash));
      // Once `copied` is set, the entry's offset refers to local_index.db and no longer to
      // index.db.
      ASSERT_TRUE(entry != nullptr && entry->copied) << "round " << round;
      EXPECT_TRUE(record_at(entry->offset, hash, table)) << "round " << round << ", copy at " << entry->offset;
      given.insert(entry->offset);
    }
    // No offset given twice, and nothing in the file but the given records.
    EXPECT_EQ(given.size(), 2u * kRecords) << "round " << round;
    // With a 14-byte header and 36-byte heads this is 14 + 300 * 20,036 = 6,010,814 bytes; a gap
    // or an overlap would change it.
    EXPECT_EQ(local.size(), kHeaderSize + 2u * kRecords * (kPieceHeadSize + 20 * 1000)) << "round " << round;
  }
}

TEST(PieceIndex, ExportAndUdpChunks) {
  core::ScopedManualClock clock;
  test::ShareDirs dirs;
  const ByteString h1 = test::sha1("one"), h2 = test::sha1("two");
  const ByteString table(400, 't');
  // h1's record starts at 14, right after the header, and takes 36 + 400 bytes, so h2's record
  // starts at 450.
  write_index(dirs.cache / "index.db", {{h1, table}, {h2, ByteString(20, 'u')}});
  tsync sync(dirs.paths());
  // A request is 29 bytes: kind, 20-byte hash, 4 bytes, and the 4-byte offset from which the
  // requester wants the table file.
  auto request = [](const ByteString& hash, std::uint32_t offset) {
    ByteString r(1, '\x14');
    r += hash;
    core::put_le32(r, 0xABCD);
    core::put_le32(r, offset);
    return r;
  };
  std::vector<ByteString> replies;
  auto send = [&](const ByteString& reply) { replies.push_back(reply); };

  // The second argument is where the record starts in index.db. The file served is a small index
  // of its own, header plus this one record: 14 + 36 + 400 = 450 bytes.
  sync.serve_piece_table_chunk(request(h1, 0), 14, send);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0][0], 21);
  // A data reply has its chunk length at byte 29 and the data from byte 33 on.
  EXPECT_EQ(core::le32_at(replies[0], 29), 450u);
  ASSERT_EQ(replies[0].size(), 33u + 450u);
  EXPECT_EQ(replies[0].substr(33, 14), file_header("IDNX"));
  EXPECT_EQ(replies[0].substr(33 + 14 + 36), table);
  EXPECT_TRUE(std::filesystem::exists(dirs.cache / "TempUL" / ("UDPPHash_" + tutil::bytes_to_hex(h1) + ".dat")));

  // An offset equal to the file's size leaves nothing to send, so the reply is kind 23 with no
  // length field or data.
  sync.serve_piece_table_chunk(request(h1, 450), 14, send);
  EXPECT_EQ(replies[1][0], 23);
  EXPECT_EQ(replies[1].size(), 29u);

  // From offset 440 only the last 10 of the 450 bytes remain.
  sync.serve_piece_table_chunk(request(h1, 440), 14, send);
  EXPECT_EQ(replies[2][0], 21);
  EXPECT_EQ(replies[2].size(), 33u + 10u);

  // The offset names h1's record, the request asks for h2: a foreign head.
  sync.serve_piece_table_chunk(request(h2, 0), 14, send);
  EXPECT_EQ(replies[3][0], 22);
  EXPECT_EQ(replies[3].size(), 29u);
  // An offset past the index: kind 22 after the bounded retries.
  const std::uint64_t before = clock->slept_ms();
  sync.serve_piece_table_chunk(request(h2, 0), 100000, send);
  EXPECT_EQ(replies[4][0], 22);
  EXPECT_EQ(clock->slept_ms() - before, 500u);
  // Too short to carry an offset: no answer.
  sync.serve_piece_table_chunk(request(h1, 0).substr(0, 28), 14, send);
  EXPECT_EQ(replies.size(), 5u);
}

TEST(PieceIndex, CompletedDownloadsUseTheCeilingPieceCount) {
  test::ShareDirs dirs;
  tsync sync(dirs.paths());
  const ByteString h = test::sha1("download");
  std::vector<ByteString> pieces;
  for (int i = 0; i < 20; ++i) pieces.push_back(test::sha1(std::to_string(i)));
  const auto table_file = dirs.transactions / "hash_x.tmp";
  write_file(table_file, "t");
  // Exactly 10 MiB in 512 KiB pieces: 20 pieces, no empty one.
  EXPECT_EQ(sync.index_completed_download(h, 10'485'760, 524'288, {pieces.begin(), pieces.end() - 1}, table_file), 0u);
  // The temporary table file is removed even though 19 hashes for 20 pieces were refused with
  // offset 0.
  EXPECT_FALSE(std::filesystem::exists(table_file));
  // The refused call left no record behind, so this one is the first and starts right after the
  // 14-byte header.
  const std::uint32_t offset = sync.index_completed_download(h, 10'485'760, 524'288, pieces, {});
  EXPECT_EQ(offset, 14u);
  // A torn record at the end (a crash in an append) is cut off by the next.
  const auto index = dirs.cache / "index.db";
  std::string bytes = read_file(index);
  // These 50 bytes are a 36-byte head that promises a 400-byte table, followed by only 14 bytes of
  // it.
  write_file(index, bytes + bytes.substr(14, 50));
  const ByteString h2 = test::sha1("second");
  // 300,000 bytes in pieces of 262,144 need 2 hashes. The returned offset is the size before the
  // torn bytes were added, which shows that they were overwritten and not kept.
  EXPECT_EQ(sync.index_completed_download(h2, 300'000, 262'144, {pieces[0], pieces[1]}, {}), bytes.size());
  const LoadReport report = sync.load_piece_index();
  EXPECT_EQ(report.records, 2);
  EXPECT_EQ(report.stopped, "");
  EXPECT_EQ(sync.find_piece_index(h, tutil::hash_sum16(h))->length, 400u);
}

}  // namespace
}  // namespace nelvo::share
