#include <algorithm>
#include <utility>

#include "bt_fixture.h"
#include "core/failure.h"
#include "core/util.h"
#include "share/catalogue.h"
#include "share/dht_thread.h"
#include "platform/locked_file.h"
#include "support/writer_points.h"

namespace nelvo::bt::test {
namespace {

using core::tutil;

std::uint64_t le(const std::string& b, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b.at(at + static_cast<std::size_t>(i)));
  return v;
}

class ResumeTest : public BtSandbox {
 protected:
  // A single-file transfer of 3 pieces of 16 KiB (the last one short), one
  // tracker, two pieces verified.
  std::unique_ptr<tBittorrentTransfer> make(const std::string& name = "film.bin") {
    content = pattern(40000, 5);
    TTorrentParser p;
    EXPECT_TRUE(p.Load(make_torrent(name, {{{}, content.size()}}, content, 16384)));
    auto t = std::make_unique<tBittorrentTransfer>();
    t->load_from_metadata(sync + name, p);
    std::int64_t left;
    t->write_data(content.data(), static_cast<std::int64_t>(content.size()), 0, left);
    EXPECT_TRUE(t->pieces[0]->Check());
    EXPECT_TRUE(t->pieces[2]->Check());
    t->uploaded = 777;
    t->comment = "c";
    t->creation_date = 1234;
    t->added_time = 5678;
    t->seconds_active = 99;
    t->state = TransferState::stopped;
    t->save_resume();
    return t;
  }
  std::string content;
};

TEST_F(ResumeTest, ByteLayoutFieldByField) {
  auto t = make();
  const std::string b = read_file(resume_path(t->info_hash));
  ASSERT_GE(b.size(), 54u + 63u);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b.substr(1, 20), t->info_hash);
  EXPECT_EQ(b[21], 1);  // stopped
  EXPECT_EQ(le(b, 22, 8), 40000u);
  EXPECT_EQ(le(b, 30, 4), 16384u);
  EXPECT_EQ(le(b, 34, 8), 16384u + (40000u - 32768u));
  EXPECT_EQ(le(b, 42, 8), 777u);
  EXPECT_EQ(le(b, 50, 4), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(b.substr(54 + 21 * static_cast<std::size_t>(i), 20), t->pieces[static_cast<std::size_t>(i)]->hash);
    EXPECT_EQ(b[54 + 21 * static_cast<std::size_t>(i) + 20], i == 1 ? 0 : 1);
  }
  std::size_t at = 54 + 63;
  EXPECT_EQ(le(b, at, 4), 1u);
  const std::size_t loc_len = le(b, at + 4, 2);
  EXPECT_EQ(b.substr(at + 6, loc_len), sync + "film.bin");
  at += 6 + loc_len;
  EXPECT_EQ(le(b, at, 8), 40000u);
  EXPECT_EQ(le(b, at + 8, 2), 0u);
  EXPECT_EQ(le(b, at + 10, 4), t->files[0]->write_time);
  EXPECT_NE(t->files[0]->write_time, 0u);
  const std::size_t name_len = le(b, at + 14, 2);
  EXPECT_EQ(b.substr(at + 16, name_len), "__INCOMPLETE__film.bin");
  at += 16 + name_len;
  const std::string url = "http://127.0.0.1:1/announce";
  EXPECT_EQ(b.substr(at, 3 + url.size()), std::string("\x02", 1) + static_cast<char>(url.size()) + '\0' + url);
  at += 3 + url.size();
  EXPECT_EQ(b.substr(at), std::string("\x03\x01\x00" "c"
                                      "\x04\x04\x00\xD2\x04\x00\x00"
                                      "\x05\x04\x00\x2E\x16\x00\x00"
                                      "\x07\x04\x00\x63\x00\x00\x00",
                                      4 + 21));
}

TEST_F(ResumeTest, ReloadsTheSameState) {
  auto t = make();
  const ByteString hash = t->info_hash;
  const std::uint32_t write_time = t->files[0]->write_time;
  t.reset();  // the file holds data: it stays
  ASSERT_TRUE(fsys::exists(resume_path(hash)));

  tBittorrentTransfer r;
  r.info_hash = hash;
  r.load_resume();
  EXPECT_EQ(r.error_code, TransferError::none);
  EXPECT_EQ(r.state, TransferState::stopped);
  EXPECT_EQ(r.total_size, 40000);
  EXPECT_EQ(r.piece_length, 16384);
  EXPECT_EQ(r.uploaded, 777);
  EXPECT_EQ(r.downloaded, 16384 + 40000 - 32768);
  EXPECT_EQ(r.received, r.downloaded);
  ASSERT_EQ(r.pieces.size(), 3u);
  EXPECT_EQ(r.pieces[0]->verified, 1);
  EXPECT_EQ(r.pieces[1]->verified, 0);
  EXPECT_EQ(r.pieces[2]->blocks, std::vector<std::uint8_t>(1, 1));
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0]->path, sync + "__INCOMPLETE__film.bin");
  EXPECT_EQ(r.files[0]->write_time, write_time);
  EXPECT_EQ(r.location, sync + "film.bin");
  ASSERT_EQ(r.trackers.size(), 1u);
  EXPECT_EQ(r.comment, "c");
  EXPECT_EQ(r.creation_date, 1234u);
  EXPECT_EQ(r.added_time, 5678u);
  EXPECT_EQ(r.seconds_active, 99);
  EXPECT_EQ(r.files[0]->bytes_done, r.downloaded);
  EXPECT_EQ(StateFromResumeCode(2), TransferState::complete);
  EXPECT_EQ(StateFromResumeCode(0), TransferState::downloading);
  EXPECT_EQ(ResumeStateCode(TransferState::receiving), 0);
}

TEST_F(ResumeTest, ErrorCodes) {
  auto t = make();
  const ByteString hash = t->info_hash;
  t.reset();
  const std::string good = read_file(resume_path(hash));
  const std::size_t loc_at = 54 + 63;
  const std::size_t files_at = loc_at + 6 + le(good, loc_at + 4, 2);
  std::string other_hash = good;
  other_hash[5] ^= 1;
  // No refused file is emptied or deleted: one of another transfer's hash
  // or cut short keeps its bytes.
  struct Case {
    std::string bytes;
    TransferError code;
    bool emptied;
  } cases[] = {
      {other_hash, TransferError::resume_other_transfer, false},
      {good.substr(0, 53), TransferError::resume_header_short, false},
      {good.substr(0, 54 + 30), TransferError::resume_pieces_short, false},
      {good.substr(0, loc_at + 8), TransferError::resume_location_short, false},
      {good.substr(0, files_at + 12), TransferError::resume_files_bad, false},
      {good.substr(0, files_at + 20), TransferError::resume_files_bad, false},  // a name shorter than its length
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_underlying(c.code));
    write_file(resume_path(hash), c.bytes);
    {
      tBittorrentTransfer r;
      r.info_hash = hash;
      r.load_resume();
      EXPECT_EQ(r.error_code, c.code);
      EXPECT_EQ(fsys::file_size(resume_path(hash)) == 0, c.emptied);
    }
    EXPECT_EQ(fsys::exists(resume_path(hash)), !c.emptied);
  }
  {
    tBittorrentTransfer r;
    r.info_hash = std::string(20, 'n');
    r.load_resume();
    EXPECT_EQ(r.error_code, TransferError::no_resume_file);
  }
  // Something that cannot be opened for reading and writing (a folder in
  // the file's place): error 2, and it is never deleted.
  fsys::remove(resume_path(hash));
  fsys::create_directory(resume_path(hash));
  {
    tBittorrentTransfer r;
    r.info_hash = hash;
    r.load_resume();
    EXPECT_EQ(r.error_code, TransferError::resume_unopenable);
  }
  EXPECT_TRUE(fsys::is_directory(resume_path(hash)));
  fsys::remove(resume_path(hash));
  write_file(resume_path(hash), good);
  // A resume file this object did not create survives it.
  { tBittorrentTransfer bystander; bystander.info_hash = hash; }
  EXPECT_EQ(read_file(resume_path(hash)), good);

  // A deleted data file: error 10, needs a recheck, the resume file stays,
  // and the trackers are not read.
  fsys::remove(sync + "__INCOMPLETE__film.bin");
  {
    tBittorrentTransfer r;
    r.info_hash = hash;
    r.load_resume();
    EXPECT_EQ(r.error_code, TransferError::file_missing);
    EXPECT_EQ(r.needs_recheck, 1);
    EXPECT_TRUE(r.trackers.empty());
  }
  EXPECT_EQ(read_file(resume_path(hash)), good);
}

// A file cut short before its tagged fields (an older writer's in-place
// rewrite killed midway) still says where the data lies: the transfer stays,
// and only pieces whose data still checks count as verified.
TEST_F(ResumeTest, FileCutBeforeItsTagsKeepsTheTransferAndRechecksItsData) {
  auto t = make();
  const ByteString hash = t->info_hash;
  t.reset();
  const std::string good = read_file(resume_path(hash));
  const std::size_t files_at = 54 + 63 + 6 + le(good, 54 + 63 + 4, 2);
  const std::string cut = good.substr(0, files_at + 16 + 22);
  // Piece 0 lost its bytes on disk; piece 2 is intact.
  {
    std::fstream data(sync + "__INCOMPLETE__film.bin", std::ios::in | std::ios::out | std::ios::binary);
    data.seekp(100);
    data << "XXXX";
  }
  write_file(resume_path(hash), cut);
  {
    tBittorrentTransfer r;
    r.info_hash = hash;
    r.load_resume();
    EXPECT_EQ(r.error_code, TransferError::none);
    EXPECT_EQ(r.state, TransferState::stopped);
    ASSERT_EQ(r.pieces.size(), 3u);
    EXPECT_EQ(r.pieces[0]->verified, 0);
    EXPECT_EQ(r.pieces[0]->bytes_received, 0);
    EXPECT_EQ(r.pieces[2]->verified, 1);
    EXPECT_EQ(r.downloaded, 40000 - 32768);
    EXPECT_EQ(r.received, r.downloaded);
    EXPECT_EQ(r.files[0]->bytes_done, r.downloaded);
    EXPECT_EQ(r.resume_dirty, 1);  // the engine writes it whole at its next cycle
    EXPECT_TRUE(r.save_resume());
  }
  const std::string rewritten = read_file(resume_path(hash));
  EXPECT_EQ(rewritten[54 + 20], 0);  // piece 0 no longer verified
  EXPECT_GT(rewritten.size(), cut.size());

  // At the next start the scan hands it over; its data file is kept.
  write_file(resume_path(hash), cut);
  ttorrent::set_engine_starter([](tBittorrentTransfer*) {});
  EXPECT_EQ(ttorrent::scan_resume_files(), 1);
  EXPECT_EQ(take_new_transfers().size(), 1u);
  EXPECT_TRUE(fsys::exists(sync + "__INCOMPLETE__film.bin"));
  EXPECT_TRUE(fsys::exists(resume_path(hash)));
}

// The file is replaced whole: a save that fails leaves the previous file as
// it was, reports the error and is tried again; one that succeeds leaves no
// temporary file, and the transfer's open descriptor follows the new file.
TEST_F(ResumeTest, SaveReplacesTheFileWholeOrNotAtAll) {
  auto t = make();
  const std::string before = read_file(resume_path(t->info_hash));
  const std::string temp = resume_path(t->info_hash) + ".tmp";
  fsys::create_directory(temp);  // the temporary file cannot be made
  t->uploaded = 888;
  t->resume_dirty = 0;
  EXPECT_FALSE(t->save_resume());
  EXPECT_EQ(t->resume_write_error, EISDIR);
  EXPECT_EQ(t->resume_dirty, 1);
  EXPECT_EQ(read_file(resume_path(t->info_hash)), before);

  fsys::remove(temp);
  EXPECT_TRUE(t->save_resume());
  EXPECT_EQ(t->resume_write_error, 0);
  EXPECT_FALSE(fsys::exists(temp));
  const std::string after = read_file(resume_path(t->info_hash));
  EXPECT_EQ(le(after, 42, 8), 888u);
  EXPECT_EQ(after.size(), before.size());

  const std::string path = resume_path(t->info_hash);
  t->remove();  // empties the file through the open descriptor: it goes
  EXPECT_FALSE(fsys::exists(path));
}

// A power cut at each sync of a save, and a disk error at each of its
// calls: the file holds the previous save or this one, never a mix, and a
// save that reports failure left the previous one.
TEST_F(ResumeTest, SaveHoldsTheOldOrTheNewFileAtEveryFailurePoint) {
  auto t = make();
  const std::string path = resume_path(t->info_hash);
  t->uploaded = 888;
  ASSERT_TRUE(t->save_resume());
  const std::string saved_new = read_file(path);
  t->uploaded = 777;
  ASSERT_TRUE(t->save_resume());
  const std::string saved_old = read_file(path);
  ASSERT_NE(saved_old, saved_new);

  platform::WriterUnderTest w;
  w.reset = [&] {
    t->uploaded = 777;
    ASSERT_TRUE(t->save_resume());
    ASSERT_EQ(read_file(path), saved_old);
  };
  w.write = [&] {
    t->uploaded = 888;
    const bool saved = t->save_resume();
    EXPECT_EQ(t->resume_write_error != 0, !saved);  // a failure is kept for the caller
    EXPECT_EQ(t->resume_dirty, saved ? t->resume_dirty : 1);  // and tried again
    return saved;
  };
  w.settle = [&] {
    t->resume_file.reset();
  };
  w.state = [&] {
    const std::string now = read_file(path);
    return now == saved_old ? 0 : now == saved_new ? 1 : -1;
  };
  const int points = platform::try_every_failure_point(w);
  EXPECT_GE(points, 6);
  std::printf("resume file: %d failure points tried\n", points);
}

TEST_F(ResumeTest, ScanHandsOverAndCleansUp) {
  auto t = make();
  const ByteString hash = t->info_hash;
  t.reset();
  // Error 3 (header of another hash), a name of the wrong length, a good one.
  const std::string bad_hash(20, 'b');
  write_file(resume_path(bad_hash), read_file(resume_path(hash)));
  write_file(data + "Data/TempDl/PBTHash_ABCD.dat", "x");
  std::vector<tBittorrentTransfer*> started;
  ttorrent::set_engine_starter([&](tBittorrentTransfer* x) { started.push_back(x); });
  std::vector<ByteString> logged;
  transfer_creation::set_log([&](const ByteString& line) { logged.push_back(line); });
  EXPECT_EQ(ttorrent::scan_resume_files(), 1);
  transfer_creation::set_log(nullptr);
  // Refused with its reason, and kept.
  EXPECT_TRUE(fsys::exists(resume_path(bad_hash)));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("in its header, not " + tutil::bytes_to_hex(bad_hash)), std::string::npos) << logged[0];
  EXPECT_TRUE(fsys::exists(data + "Data/TempDl/PBTHash_ABCD.dat"));
  auto handed = take_new_transfers();
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(started, std::vector<tBittorrentTransfer*>{handed[0].get()});
  EXPECT_EQ(handed[0]->info_hash, hash);
  ASSERT_NE(handed[0]->status_row, nullptr);
  EXPECT_EQ(handed[0]->status_row->display_name, "film.bin");
}

// A resume file is taken only as the record of its own torrent (the info
// dictionary beside it hashes to the info hash of its name and header and
// lists its pieces) and of a place in the sync folder. Any other is refused
// with its reason in the log, and nothing is deleted: neither the resume
// file nor the partial data file it points to.
TEST_F(ResumeTest, AResumeFileOfAnotherTorrentOrPlaceIsRefusedAndKept) {
  auto a = make();
  const ByteString hash_a = a->info_hash;
  a.reset();
  TTorrentParser pb;
  ASSERT_TRUE(pb.Load(make_torrent("other.bin", {{{}, 30000}}, pattern(30000, 9), 16384)));
  auto b = std::make_unique<tBittorrentTransfer>();
  b->load_from_metadata(sync + "other.bin", pb);
  const ByteString hash_b = b->info_hash;
  b.reset();
  const std::string folder = data + "Data/TempDl/";
  auto info_path = [&](const ByteString& h) { return folder + "PBTHash_" + tutil::bytes_to_hex(h) + ".info"; };
  const std::string good_a = read_file(resume_path(hash_a)), info_a = read_file(info_path(hash_a));
  const std::string info_b = read_file(info_path(hash_b));
  ASSERT_FALSE(info_a.empty());
  ASSERT_FALSE(info_b.empty());
  const std::string partial = read_file(sync + "__INCOMPLETE__film.bin");
  ASSERT_EQ(partial.size(), 40000u);

  auto headed = [](std::string bytes, const ByteString& h) { return bytes.replace(1, 20, h); };
  const std::size_t loc_at = 54 + 63;
  auto placed = [&](const std::string& location) {
    const std::size_t old_length = le(good_a, loc_at + 4, 2);
    std::string out = good_a.substr(0, loc_at + 4);
    out += static_cast<char>(location.size() & 0xFF);
    out += static_cast<char>(location.size() >> 8);
    return out + location + good_a.substr(loc_at + 6 + old_length);
  };
  struct Case {
    const char* what;
    ByteString hash;       // of the file's name
    std::string bytes;     // the resume file
    std::string info;      // beside it; none when empty
    std::string reason;
  } cases[] = {
      {"A's file named and headed as B, B's dictionary beside it", hash_b, headed(good_a, hash_b), info_b,
       "lists other pieces"},
      {"A's file named and headed as B, no dictionary beside it", hash_b, headed(good_a, hash_b), "",
       "no readable info dictionary"},
      {"A's file named and headed as B, A's dictionary beside it", hash_b, headed(good_a, hash_b), info_a,
       "whose SHA-1 is " + tutil::bytes_to_hex(hash_a)},
      {"a header naming another hash", hash_a, headed(good_a, hash_b), info_a, "in its header"},
      {"a location in another folder", hash_a, placed(data + "elsewhere/film.bin"), info_a, "outside the sync folder"},
      {"a location that climbs out", hash_a, placed(sync + "../film.bin"), info_a, "outside the sync folder"},
  };
  ttorrent::set_engine_starter([](tBittorrentTransfer*) {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& entry : fsys::directory_iterator(folder)) fsys::remove(entry.path());
    write_file(resume_path(c.hash), c.bytes);
    if (!c.info.empty()) write_file(info_path(c.hash), c.info);
    std::vector<ByteString> logged;
    transfer_creation::set_log([&](const ByteString& line) { logged.push_back(line); });
    EXPECT_EQ(ttorrent::scan_resume_files(), 0);
    transfer_creation::set_log(nullptr);
    EXPECT_TRUE(take_new_transfers().empty());
    EXPECT_EQ(logged.size(), 1u);
    if (logged.size() == 1) {
      EXPECT_NE(logged[0].find(c.reason), std::string::npos) << logged[0];
      EXPECT_NE(logged[0].find(resume_path(c.hash)), std::string::npos) << logged[0];
    }
    EXPECT_EQ(read_file(resume_path(c.hash)), c.bytes);
    if (!c.info.empty()) {
      EXPECT_EQ(read_file(info_path(c.hash)), c.info);
    }
    EXPECT_EQ(read_file(sync + "__INCOMPLETE__film.bin"), partial);
  }
  // The file as it was written is taken.
  for (const auto& entry : fsys::directory_iterator(folder)) fsys::remove(entry.path());
  write_file(resume_path(hash_a), good_a);
  write_file(info_path(hash_a), info_a);
  EXPECT_EQ(ttorrent::scan_resume_files(), 1);
  EXPECT_EQ(take_new_transfers().size(), 1u);
}

TEST_F(ResumeTest, AddTorrentFileOnceAndShareIt) {
  content = pattern(50000, 6);
  const std::string torrent = make_torrent("", {{{"d", "a"}, 20000}, {{"b"}, 30000}}, content, 16384);
  const std::string source = m_root.str() + "/in/My Film.torrent";
  write_file(source, torrent);
  ttorrent::add_torrent_file(utf8_to_wide(source));
  ttorrent::wait_for_creators();
  ttorrent::add_torrent_file(utf8_to_wide(source));  // the same file again
  ttorrent::wait_for_creators();

  auto handed = take_new_transfers();
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0]->location, sync + "My Film");  // named after the ".torrent" file
  EXPECT_EQ(handed[0]->state, TransferState::downloading);
  EXPECT_TRUE(fsys::exists(sync + "My Film/d/__INCOMPLETE__a"));
  EXPECT_TRUE(fsys::exists(resume_path(handed[0]->info_hash)));

  // The record reaches the hub: its share list (which the upload server
  // offers from), its shared hashes and the catalogue for the routers.
  ASSERT_EQ(hub.shares.list.size(), 1u);
  const auto& r = *hub.shares.list[0];
  EXPECT_EQ(r.hash, crypto::TSha1::hash(torrent));
  EXPECT_EQ(r.key, core::tutil::hash_sum16(r.hash));
  EXPECT_EQ(r.path, sync + "My Film.torrent");
  EXPECT_EQ(r.extension, ".torrent");
  EXPECT_EQ(r.title, "My Film");
  EXPECT_EQ(r.size, torrent.size());
  EXPECT_EQ(r.shared, 1);
  EXPECT_EQ(r.catalogue, 1);
  EXPECT_EQ(r.media_type, nelvo::overlay::MediaType::other);
  EXPECT_TRUE(r.piece_table_hash.empty());  // 1 KiB or less: no pieces
  EXPECT_EQ(hub.m_share_count.load(), 1u);
  ASSERT_EQ(hub.shares.pending.size(), 1u);
  EXPECT_EQ(hub.shares.pending[0]->hash, r.hash);
  EXPECT_EQ(hub.shares.shared_hashes, std::vector<ByteString>{r.hash});
  EXPECT_EQ(share::tsync_pieces::piece_size_for(1024), 0u);
  EXPECT_EQ(share::tsync_pieces::piece_size_for(1025), 256u << 10);
  EXPECT_EQ(share::tsync_pieces::piece_size_for(1ull << 30), 4u << 20);
}

// The indexing run may be hashing another file into "hash.tmp" when a
// torrent file is added: the creator builds its own piece table and leaves
// the indexer's file alone.
TEST_F(ResumeTest, AnAddedTorrentFileGetsItsOwnPieceTableBesideTheIndexersRun) {
  content = pattern(2'000'000, 7);
  const std::string torrent = make_torrent("", {{{"big.bin"}, content.size()}}, content, 16384);
  ASSERT_GT(torrent.size(), 1024u);
  const std::string transactions = wide_to_utf8(fs::g_fs->transactions_folder());
  const std::string indexers_table = pattern(20 * 7, 3);
  write_file(transactions + "hash.tmp", indexers_table);
  const std::string source = m_root.str() + "/in/Big.torrent";
  write_file(source, torrent);
  ttorrent::add_torrent_file(utf8_to_wide(source));
  ttorrent::wait_for_creators();

  EXPECT_EQ(read_file(transactions + "hash.tmp"), indexers_table);
  const std::size_t piece = share::tsync_pieces::piece_size_for(torrent.size());
  ASSERT_GT(piece, 0u);
  std::string table;
  for (std::size_t at = 0; at < torrent.size(); at += piece) table += crypto::TSha1::hash(std::string_view(torrent).substr(at, piece));
  ASSERT_EQ(hub.shares.list.size(), 1u);
  const auto& r = *hub.shares.list[0];
  EXPECT_EQ(r.piece_table_hash, crypto::TSha1::hash(table));
  EXPECT_EQ(r.piece_table_offset, 14u);  // after the 14-byte "IDNX" header
  const std::string local = read_file(transactions + "local_index.db");
  ASSERT_EQ(local.size(), 14u + 36u + table.size());
  EXPECT_EQ(local.substr(14 + 12, 20), r.hash);
  EXPECT_EQ(local.substr(14 + 36), table);
}

// A broken ".torrent" file makes no transfer, no folder, no data file, no
// resume file and no copy in the sync folder, is offered to nobody (the
// hub's share list, the share DHT's publish queue), and the caller hears
// why. The sound file beside them is copied, shared and queued.
TEST_F(ResumeTest, ABrokenTorrentFileIsRefusedWithItsErrorText) {
  // The share DHT runs, so that what is published waits on its queue; the
  // clock holds it in its start-up wait, so it takes nothing off the queue.
  m_clock->set_sleep_mode(core::ManualClock::SleepMode::blocking);
  share::start_dht_thread(platform::Ipv4::from(127, 0, 0, 1));
  struct StopDht {
    core::ManualClock& clock;
    ~StopDht() {
      clock.set_sleep_mode(core::ManualClock::SleepMode::instant);
      clock.advance(10);
      share::stop_dht_thread();
      share::hub_publish_queues().clear_hashes();
      share::hub_publish_queues().clear_keywords();
    }
  } stop_dht{*m_clock};
  auto& queues = share::hub_publish_queues();
  queues.clear_hashes();
  queues.clear_keywords();
  write_file(sync + "notes.txt", "the user's own");
  auto listing = [this] {
    std::vector<std::string> names;
    for (const auto& entry : fsys::recursive_directory_iterator(sync)) names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = listing();

  const std::string data = pattern(50000, 8);
  std::string hashes;  // the four hashes 50000 bytes of 16384-byte pieces need
  for (std::size_t at = 0; at < data.size(); at += 16384) hashes += crypto::TSha1::hash(std::string_view(data).substr(at, 16384));
  auto torrent = [](const std::string& piece_length, const std::string& pieces, const std::string& length = "50000") {
    return "d8:announce27:http://127.0.0.1:1/announce4:infod6:lengthi" + length + "e4:name8:film.bin" + piece_length +
           pieces + "ee";
  };
  const std::string good_length = "12:piece lengthi16384e";
  const std::string good_pieces = "6:pieces" + bstr(hashes);
  struct Case {
    const char* what;
    std::string metainfo;
    std::u16string error;
  };
  const Case cases[] = {
      {"piece length 0", torrent("12:piece lengthi0e", good_pieces),
       u"Corrupt File: \"info.piece length\" of 0 is outside 1 to 2147483647"},
      {"piece length 2^31", torrent("12:piece lengthi2147483648e", good_pieces),
       u"Corrupt File: \"info.piece length\" of 2147483648 is outside 1 to 2147483647"},
      {"piece length 2^40", torrent("12:piece lengthi1099511627776e", good_pieces),
       u"Corrupt File: \"info.piece length\" of 1099511627776 is outside 1 to 2147483647"},
      {"no pieces", torrent(good_length, ""), u"Corrupt File: Missing \"info.pieces\" segment"},
      {"pieces of 81 bytes", torrent(good_length, "6:pieces" + bstr(hashes + "x")),
       u"Corrupt File: \"info.pieces\" of 81 bytes is not a whole number of 20-byte hashes"},
      {"a hash short", torrent(good_length, "6:pieces" + bstr(hashes.substr(20))),
       u"Corrupt File: \"info.pieces\" holds 3 hashes where the 50000 bytes of the files need 4"},
      {"a negative length", torrent(good_length, good_pieces, "-50000"),
       u"Corrupt File: a file \"length\" is negative, or the lengths add up past 2^63"},
      {"no info", "d8:announce27:http://127.0.0.1:1/announcee", u"Corrupt File: Missing \"info\" segment"},
      {"not bencoded", "garbage", u"Error parsing file; does not appear to be valid bencoded metainfo"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string source = m_root.str() + "/in/broken" + std::to_string(n++) + ".torrent";
    write_file(source, c.metainfo);
    std::u16string heard;
    ttorrent::add_torrent_file(utf8_to_wide(source), [&heard](const WideString& why) { heard = why; });
    ttorrent::wait_for_creators();
    EXPECT_EQ(heard, c.error) << c.what;
    EXPECT_TRUE(take_new_transfers().empty()) << c.what;
    EXPECT_EQ(listing(), before) << c.what;
    if (fsys::exists(data + "Data/TempDl")) {
      EXPECT_TRUE(fsys::is_empty(data + "Data/TempDl")) << c.what;
    }
    EXPECT_TRUE(hub.shares.list.empty()) << c.what;
    EXPECT_EQ(hub.m_share_count.load(), 0u) << c.what;
    EXPECT_EQ(queues.hash_count() + queues.keyword_count(), 0u) << c.what;
  }
  // The sound file beside them is taken, copied and shared.
  const std::string source = m_root.str() + "/in/good.torrent";
  const std::string good = torrent(good_length, good_pieces);
  write_file(source, good);
  std::u16string heard;
  ttorrent::add_torrent_file(utf8_to_wide(source), [&heard](const WideString& why) { heard = why; });
  ttorrent::wait_for_creators();
  EXPECT_EQ(heard, u"");
  EXPECT_EQ(take_new_transfers().size(), 1u);
  EXPECT_EQ(read_file(sync + "good.torrent"), good);
  ASSERT_EQ(hub.shares.list.size(), 1u);
  EXPECT_EQ(hub.shares.list[0]->hash, crypto::TSha1::hash(good));
  EXPECT_EQ(queues.hash_count(), 1u);
}

// Emptying and deleting the resume file go through the file layer: when the
// disk refuses to empty it, removing the transfer leaves it whole.
TEST_F(ResumeTest, RemovingATransferEmptiesItsResumeFileThroughTheFileLayer) {
  struct Clear {
    ~Clear() { platform::clear_file_faults(); }
  } clear;
  for (const bool fails : {true, false}) {
    SCOPED_TRACE(fails);
    auto t = make();
    const std::string path = resume_path(t->info_hash);
    const std::string saved = read_file(path);
    ASSERT_FALSE(saved.empty());
    platform::clear_file_faults();
    if (fails) platform::set_file_fault(platform::FileCall::Truncate, 1, EIO);
    t->remove();
    EXPECT_GE(platform::file_calls(platform::FileCall::Truncate), 1);
    if (fails) {
      EXPECT_EQ(read_file(path), saved);
      fsys::remove(path);
    } else {
      EXPECT_FALSE(fsys::exists(path));
    }
  }
}

// A finished download that is a broken torrent file goes from the catalogue
// to the engine as the program wires them, and the catalogue reports the
// engine's reason as one of its own failures.
TEST_F(ResumeTest, TheCatalogueReportsWhyItsTorrentFileWasRefused) {
  const std::string bytes = "d8:announce27:http://127.0.0.1:1/announcee";
  const std::string source = m_root.str() + "/in/done.torrent";
  write_file(source, bytes);
  share::tcatalog::set_torrent_handler(&ttorrent::add_torrent_file);
  struct Unset {
    ~Unset() { share::tcatalog::set_torrent_handler(nullptr); }
  } unset;
  share::CatalogueJob job;
  job.path = source;
  job.size = bytes.size();
  job.expected_hash = crypto::TSha1::hash(bytes);
  job.expected_key = core::tutil::hash_sum16(job.expected_hash);
  share::CatalogueEnvironment env;
  env.publish_file = [](const overlay::record_shared_file&) {};
  const char* site = "share catalogue: torrent file refused";
  const std::uint64_t before = core::failure_count(site);
  ::testing::internal::CaptureStderr();
  share::tcatalog(job, env).catalog_file();
  ttorrent::wait_for_creators();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(core::failure_count(site), before + 1);
  EXPECT_NE(said.find(std::string(site) + ": " + source + ": Corrupt File: Missing \"info\" segment"), std::string::npos)
      << said;
  EXPECT_TRUE(take_new_transfers().empty());
}

// A download over two files with a power cut just before each sync of its
// data and resume files, in both orders a disk may keep names and data: at
// restart the resume file marks as verified only pieces whose bytes are on
// the disk.
TEST_F(ResumeTest, APowerCutAtAnySyncLeavesOnlyPiecesOnTheDiskMarkedVerified) {
  content = pattern(5 * 16384 + 1000, 9);
  struct Ended {
    ~Ended() {
      platform::crash_mode_end();
      platform::clear_file_faults();
    }
  };
  for (auto order : {platform::CrashOrder::NamesAtFolderSync, platform::CrashOrder::NamesAtOnce}) {
    int cuts = 0;
    for (int n = 1;; ++n) {
      SCOPED_TRACE(std::to_string(static_cast<int>(order)) + " cut before sync " + std::to_string(n));
      const std::string name = "dl" + std::to_string(static_cast<int>(order)) + "_" + std::to_string(n);
      TTorrentParser p;
      ASSERT_TRUE(p.Load(make_torrent(name, {{{"a"}, 30000}, {{"b"}, content.size() - 30000}}, content, 16384)));
      fsys::create_directories(sync + name);
      Ended ended;
      platform::clear_file_faults();
      platform::crash_mode_begin(order);
      platform::crash_at_sync(n);
      {
        auto t = std::make_unique<tBittorrentTransfer>();
        try {
          t->load_from_metadata(sync + name, p);
        } catch (const std::exception&) {
          // the cut came while a data file was made
        }
        // Pieces arrive out of order, each saved as the engine saves a
        // verified piece.
        for (std::size_t i : {2u, 0u, 5u, 1u, 4u, 3u}) {
          if (t->files.size() != 2 || platform::power_is_cut()) break;
          auto& piece = *t->pieces[i];
          std::int64_t left = 0;
          t->write_data(content.data() + piece.offset, piece.size, piece.offset, left);
          piece.Check();
          t->save_resume();
        }
      }  // every handle closed, as a reboot would
      const bool reached = platform::power_is_cut();
      platform::power_cut();
      platform::crash_mode_end();

      tBittorrentTransfer again;
      again.info_hash = p.info_hash;
      again.load_resume();
      // The info dictionary reached the disk before any resume file that
      // it vouches for: a cut never leaves one refused for the want of it.
      EXPECT_NE(again.error_code, TransferError::resume_refused) << again.error_text;
      if (!is_resume_error(again.error_code)) {
        const std::string on_disk = read_file(sync + name + "/__INCOMPLETE__a") + read_file(sync + name + "/__INCOMPLETE__b");
        for (const auto& piece : again.pieces) {
          if (!piece->verified) continue;
          const auto at = static_cast<std::size_t>(piece->offset);
          EXPECT_EQ(crypto::TSha1::hash(on_disk.substr(std::min(at, on_disk.size()), piece->size)), piece->hash)
              << "piece " << piece->index;
        }
      }
      if (!reached) break;
      ++cuts;
    }
    EXPECT_GT(cuts, 10);  // every piece's save had its syncs cut
  }
}

}  // namespace
}  // namespace nelvo::bt::test
