/*
 * Runs transfers against real files in a sandbox folder, from parsed torrent to finished download,
 * without any peer connection. The usual path is build(), write_data() for the content, Check() on
 * the pieces, then complete(), which takes the "__INCOMPLETE__" prefix off the file names. That
 * order matters: writing alone does not verify a piece, and the finished state rests on the
 * checks. Other tests put a transfer together by hand to look at sources, priorities and
 * bitfields, or hand it metadata as if peers had sent it. Resume files tie the parts together,
 * since they must agree with the names and state left on disk.
 */
#include <arpa/inet.h>
#include <sys/stat.h>

#include <set>

#include "bt_fixture.h"
#include "core/url.h"
#include "core/util.h"
#include "platform/locked_file.h"

namespace nelvo::bt::test {
namespace {

// Adds a shortcut to the sandbox that turns torrent bytes into a loaded transfer, ready to take
// data. A load that fails is not caught here, so callers look at error_code themselves.
class TransferTest : public BtSandbox {
 protected:
  std::unique_ptr<tBittorrentTransfer> build(const std::string& torrent, const std::string& name) {
    TTorrentParser p;
    EXPECT_TRUE(p.Load(torrent));
    auto t = std::make_unique<tBittorrentTransfer>();
    // With several files, the name is a folder, made before loading; with a single file, the same
    // path names the file itself and must not become a folder.
    if (p.file_entries.size() > 1) fsys::create_directories(sync + name);
    t->load_from_metadata(sync + name, p);
    return t;
  }
};

// Gives the address in network byte order, as in_addr holds it, which is the form passed to
// add_source() and ban_address().
std::uint32_t ip(const char* dotted) {
  in_addr a{};
  inet_aton(dotted, &a);
  return a.s_addr;
}

TEST_F(TransferTest, PiecesBlocksAndReadsAcrossFiles) {
  {
    const std::string d = pattern(600000, 1);
    auto t = build(make_torrent("big.bin", {{{}, 600000}}, d, 262144), "big.bin");
    ASSERT_EQ(t->error_code, TransferError::none);
    // 600000 bytes are two full pieces of 262144 and a rest of 75712. With 16384-byte blocks, a
    // full piece has 16, and the rest needs 5, the last one partly filled.
    ASSERT_EQ(t->pieces.size(), 3u);
    EXPECT_EQ(t->pieces[0]->size, 262144u);
    EXPECT_EQ(t->pieces[1]->size, 262144u);
    EXPECT_EQ(t->pieces[2]->size, 75712u);
    EXPECT_EQ(t->pieces[2]->blocks.size(), 5u);
    EXPECT_EQ(t->pieces[0]->blocks.size(), 16u);
    EXPECT_TRUE(fsys::exists(sync + "__INCOMPLETE__big.bin"));
    EXPECT_EQ(fsys::file_size(sync + "__INCOMPLETE__big.bin"), 600000u);  // pre-sized
  }
  const std::string d = pattern(1500, 2);
  // The 512-byte pieces cover 0-511, 512-1023 and 1024-1499. File "a" ends at 1000, so the middle
  // piece lies in both files, while the last one lies wholly in "b".
  auto t = build(make_torrent("two", {{{"a"}, 1000}, {{"b"}, 500}}, d, 512), "two");
  ASSERT_EQ(t->files.size(), 2u);
  std::int64_t left = -1;
  // The arguments are buffer, length and offset within the whole torrent; the last one returns how
  // many bytes were not handled. A result of 0 means success.
  ASSERT_EQ(t->write_data(d.data(), 1500, 0, left), 0);
  EXPECT_EQ(left, 0);
  EXPECT_EQ(read_file(sync + "two/__INCOMPLETE__a"), d.substr(0, 1000));
  char buf[600];
  // Starts 10 bytes before the end of "a", so 10 bytes come from "a" and 90 from the start of "b".
  EXPECT_EQ(t->read_data(buf, 100, 990, left), 0);
  EXPECT_EQ(std::string(buf, 100), d.substr(990, 100));
  // Just 500 bytes exist from offset 1000 on, so 100 of the 600 are left over. Running past the
  // end gives 2 for a read and 3 for a write.
  EXPECT_EQ(t->read_data(buf, 600, 1000, left), 2);
  EXPECT_EQ(left, 100);
  // The buffer still holds the 500 bytes just read from this offset, so the write does not change
  // the content and the piece checks below still pass.
  EXPECT_EQ(t->write_data(buf, 600, 1000, left), 3);
  EXPECT_EQ(left, 100);
  EXPECT_EQ(t->read_data(buf, 10, -5, left), 1);
  // Check() rereads the piece from disk and compares its hash; the byte counts tested next are
  // looked at after all three pieces have passed.
  for (auto& p : t->pieces) EXPECT_TRUE(p->Check());
  EXPECT_EQ(t->downloaded, 1500);
  EXPECT_EQ(t->files[0]->bytes_done + t->files[1]->bytes_done, 1500);
  // Closing "b" takes away the data from offset 1000 on. The read then fails with 4 and also
  // leaves an error code on the transfer.
  t->files[1]->close();
  EXPECT_EQ(t->read_data(buf, 100, 1000, left), 4);
  EXPECT_EQ(t->error_code, TransferError::file_not_open);
  // This piece had passed before, so a failed check must also take its verified mark back.
  EXPECT_FALSE(t->pieces[2]->Check());  // cannot be read whole: failed
  EXPECT_EQ(t->pieces[2]->verified, 0);
}

TEST_F(TransferTest, PriorityInTheFirstFiveMiBOfEachFile) {
  tBittorrentTransfer t;
  t.piece_length = 1 << 20;
  // Ten 1 MiB pieces: the first file takes pieces 0-7 and the second takes 8 and 9, with no piece
  // shared between them.
  t.total_size = 10 << 20;
  for (int i = 0; i < 10; ++i)
    t.pieces.push_back(std::make_unique<TBitTorrentChunk>(&t, i, 1u << 20, static_cast<std::int64_t>(i) << 20));
  fsys::create_directories(sync + "p");
  t.files.push_back(std::make_unique<TBitTorrentFile>(sync + "p", 0, true, &t, 8 << 20, 0, std::vector<ByteString>{"a"}));
  t.files.push_back(std::make_unique<TBitTorrentFile>(sync + "p", 0, true, &t, 2 << 20, 8 << 20, std::vector<ByteString>{"b"}));
  // Mapping needs both lists filled in, as it matches piece offsets against file offsets.
  t.map_pieces_to_files();
  for (int i = 0; i < 10; ++i) {
    // Five MiB of the first file are pieces 0-4. The second file is shorter than that, so both its
    // pieces count, leaving 5, 6 and 7 at priority 0.
    EXPECT_EQ(t.pieces[i]->priority, (i <= 4 || i >= 8) ? 1 : 0) << i;
    EXPECT_EQ(t.pieces[i]->in_file, 1) << i;
  }
}

TEST_F(TransferTest, SourcesTrackersAndBitfield) {
  tBittorrentTransfer t;
  EXPECT_TRUE(t.add_source(ip("10.0.0.1"), 6881, false, "Tracker", ""));
  EXPECT_FALSE(t.add_source(ip("10.0.0.1"), 6882, false, "Tracker", ""));  // same address, other port
  // Port 0 and address 0 are refused, and so are our own external address and banned ones.
  EXPECT_FALSE(t.add_source_text("10.0.0.2", 0, "Tracker", ""));
  EXPECT_FALSE(t.add_source(0, 6881, false, "Tracker", ""));
  hub.set_external_address("10.0.0.3");  // as the routers report it
  EXPECT_FALSE(t.add_source_text("10.0.0.3", 1, "Tracker", ""));
  t.ban_address(ip("10.0.0.4"));
  EXPECT_FALSE(t.add_source_text("10.0.0.4", 1, "Tracker", ""));
  ASSERT_NE(t.sources[0]->status_row, nullptr);
  EXPECT_EQ(t.sources[0]->address_text, "10.0.0.1");

  for (int i = 2; t.sources.size() < 300; ++i)
    ASSERT_TRUE(t.add_source(ip(("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)).c_str()),
                             1, false, "Tracker", ""));
  for (auto& s : t.sources) s->state = SourceState::connected;  // all connected: none can go
  t.sources[150]->state = SourceState::idle;
  t.sources[150]->downloaded = 5;
  // At 300 sources the numeric form refuses a newcomer, even though source 150 is idle by now.
  EXPECT_FALSE(t.add_source(ip("10.9.9.9"), 1, false, "Tracker", ""));
  // The text form admits the peer when one unconnected source can be dropped.
  EXPECT_TRUE(t.add_source_text("10.9.9.8", 1, "Tracker", ""));
  // The dropped source is merely marked for removal and still sits in the list, so the size grows
  // to 301.
  EXPECT_EQ(t.sources.size(), 301u);
  int marked = 0;
  for (auto& s : t.sources) marked += s->state == SourceState::to_remove;
  EXPECT_EQ(marked, 1);
  EXPECT_TRUE(t.add_source(ip("10.9.9.7"), 1, true, "Tracker", ""));  // prefer: admitted regardless
  EXPECT_EQ(t.sources.size(), 302u);

  t.add_tracker("http://a/");  // 9 characters
  t.add_tracker("http://127.0.0.1:1/announce");
  t.add_tracker("http://127.0.0.1:1/announce");
  t.add_tracker("UDP://127.0.0.1:2/announce");
  // Four calls leave two trackers: the 9-character URL is too short and the repeated one is not
  // added again. The scheme is recognised in capitals too.
  ASSERT_EQ(t.trackers.size(), 2u);
  for (auto& tr : t.trackers) EXPECT_EQ(tr->is_udp, tr->url.rfind("UDP", 0) == 0 ? 1 : 0);

  // Outbox order: a priority packet goes right after the last priority or
  // started one, else to the end.
  tbittorrentSource src;
  auto packet = [](PeerMessage id, std::uint8_t priority, std::uint8_t started) {
    auto p = std::make_unique<TBitTorrentOutPacket>();
    p->message_id = id;
    p->priority = priority;
    p->started = started;
    return p;
  };
  // A started packet cannot be overtaken. "not_interested" therefore goes behind "unchoke" but
  // ahead of the waiting "interested", and "have" follows it, so packets of equal priority keep
  // their order.
  src.queue_packet(packet(PeerMessage::unchoke, 0, 1));
  src.queue_packet(packet(PeerMessage::interested, 0, 0));
  src.queue_packet(packet(PeerMessage::not_interested, 1, 0));
  src.queue_packet(packet(PeerMessage::have, 1, 0));
  std::vector<PeerMessage> order;
  for (auto& p : src.outbox) order.push_back(p->message_id);
  EXPECT_EQ(order, (std::vector<PeerMessage>{PeerMessage::unchoke, PeerMessage::not_interested, PeerMessage::have,
                                             PeerMessage::interested}));
  EXPECT_EQ(src.ut_pex_id, 1);
  EXPECT_EQ(src.ut_metadata_id, 2);

  tBittorrentTransfer b;
  for (int i = 0; i < 10; ++i) b.pieces.push_back(std::make_unique<TBitTorrentChunk>(&b, i, 1, i));
  for (int i : {0, 2, 9}) b.pieces[i]->verified = 1;
  // The first piece is the highest bit: pieces 0 and 2 give 0xA0, and piece 9, the second bit of
  // the second byte, gives 0x40. Ten pieces need two bytes.
  EXPECT_EQ(b.bitfield_bytes(), std::string("\xA0\x40", 2));
  TBittorrentBitField f(10);
  // 0x7F is 0111 1111: piece 8 is clear, piece 9 is set and the other six bits belong to no piece.
  // Three of ten pieces make 30 percent.
  f.SetFromBytes(std::string("\xA0\x7F", 2));  // bits past piece 9 ignored
  EXPECT_EQ(f.bits, (std::vector<std::uint8_t>{1, 0, 1, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(BitFieldPercent(f), 30);
  TBittorrentBitField g(10);
  g.SetFromBytes(std::string("\xFF\xFF\xFF", 3));  // longer than the flags need: ignored
  EXPECT_EQ(BitFieldPercent(g), 0);
}

TEST_F(TransferTest, HostileNamesStayInsideTheSyncFolder) {
  std::string utf8_300;
  for (int i = 0; i < 300; ++i) utf8_300 += "\xc3\xa9";
  const std::string d = pattern(40, 3);
  const std::string torrent = make_torrent(
      "evil", {{{"..", "..", "escape"}, 10}, {{"/etc", "passwd"}, 10}, {{utf8_300}, 10}, {{"ok", ".", "x"}, 10}}, d, 16);
  auto t = build(torrent, "evil");
  ASSERT_EQ(t->error_code, TransferError::none);
  ASSERT_EQ(t->files.size(), 4u);
  // Parts made of ".." or "." are dropped, and a slash inside a part becomes "_", so a path from
  // the torrent cannot climb out or start at the root.
  EXPECT_EQ(t->files[0]->path, sync + "evil/__INCOMPLETE__escape");
  EXPECT_EQ(t->files[1]->path, sync + "evil/_etc/__INCOMPLETE__passwd");
  EXPECT_EQ(t->files[3]->path, sync + "evil/ok/__INCOMPLETE__x");
  const std::string long_leaf = t->files[2]->path.substr(t->files[2]->path.rfind('/') + 1);
  EXPECT_LE(long_leaf.size(), 255u);
  // The prefix takes 14 bytes and the name is cut to 240, between characters, so no two-byte
  // letter is split. The sum stays within the usual 255-byte limit for a file name.
  EXPECT_EQ(long_leaf.size(), 14u + 240u);  // 120 two-byte characters
  for (const auto& entry : fsys::recursive_directory_iterator(m_root.path()))
    EXPECT_EQ(entry.path().string().rfind(m_root.str(), 0), 0u);
  EXPECT_FALSE(fsys::exists(fsys::path(sync).parent_path().parent_path() / "escape"));

  // A link named like the torrent's folder: nothing is written through it.
  testing::TempDir outside;
  fsys::create_directory_symlink(outside.path(), sync + "linked");
  TTorrentParser p;
  ASSERT_TRUE(p.Load(make_torrent("linked", {{{"a"}, 20}, {{"b"}, 20}}, d, 16)));
  tBittorrentTransfer l;
  l.load_from_metadata(sync + "linked", p);
  // The load stops with an error before making files, leaves the link's target empty and saves no
  // resume file for the refused torrent.
  EXPECT_EQ(l.error_code, TransferError::file_missing);
  EXPECT_TRUE(l.files.empty());
  EXPECT_TRUE(fsys::is_empty(outside.path()));
  EXPECT_FALSE(fsys::exists(resume_path(p.info_hash)));
}

TEST_F(TransferTest, CompleteRenamesAndOpensReadOnly) {
  const std::string d = pattern(3000, 4);
  auto t = build(make_torrent("done", {{{"a"}, 1000}, {{"s", "b"}, 2000}}, d, 1024), "done");
  std::int64_t left;
  ASSERT_EQ(t->write_data(d.data(), 3000, 0, left), 0);
  // Each piece has to pass its check, as is_finished() goes by verified pieces and not by bytes
  // written.
  for (auto& p : t->pieces) ASSERT_TRUE(p->Check());
  EXPECT_TRUE(t->is_finished());
  t->complete();
  EXPECT_EQ(t->state, TransferState::complete);
  for (auto& f : t->files) {
    EXPECT_EQ(f->path.find("__INCOMPLETE__"), std::string::npos);
    EXPECT_TRUE(fsys::exists(f->path));
    // complete() renames the files and leaves them open for reading alone, so a late write cannot
    // damage finished data.
    EXPECT_EQ(f->WriteAt("x", 1, 0), TBitTorrentFile::kIoFailed);  // read-only now
  }
  EXPECT_EQ(read_file(sync + "done/s/b"), d.substr(1000));
  // Removing the transfer deletes the downloaded folder and the resume file with it.
  t->remove();
  EXPECT_FALSE(fsys::exists(sync + "done"));
  EXPECT_FALSE(fsys::exists(resume_path(t->info_hash)));
}

// Files whose paths meet once cleaned and cut: each still gets a place of
// its own, downloads whole (every piece checks) and takes its final name;
// the torrent, and so its info hash, is as it came.
TEST_F(TransferTest, EveryFileGetsAPathOfItsOwn) {
  // The long names differ only near their end, at character 246 and later. Cut to 200 characters
  // both become this stem; the second drops four more to make room for " (2)" and stays at 200.
  const std::string stem(200, 'n');
  const std::string long_1 = stem + std::string(45, 'x') + "_1.bin", long_2 = stem + std::string(45, 'x') + "_2.bin";
  ASSERT_EQ(long_1.size(), 251u);
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> paths;
    std::vector<std::string> placed;  // relative to the torrent's folder, once complete
  } cases[] = {
      {"the same path twice", {{"same.bin"}, {"same.bin"}}, {"same.bin", "same (2).bin"}},
      {"two long names cut to one", {{long_1}, {long_2}}, {stem, std::string(196, 'n') + " (2)"}},
      {"a file beside a folder of its name", {{"d"}, {"d", "x.bin"}}, {"d (2)", "d/x.bin"}},
      {"a folder after a file of its name", {{"e", "x.bin"}, {"e"}}, {"e/x.bin", "e (2)"}},
      {"a file named like another's temporary name", {{"__INCOMPLETE__f"}, {"f"}}, {"__INCOMPLETE__f", "f (2)"}},
      {"one folder cut to one, names distinct", {{long_1, "a"}, {long_2, "b"}}, {stem + "/a", stem + "/b"}},
  };
  int n = 0;
  // When a file and a folder want one name, the file takes the number, whichever came first. "f"
  // is numbered because its temporary name would be the other file's final name. Two folders cut
  // to one name are shared, as their files differ.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "t" + std::to_string(n++);
    constexpr std::size_t kEach = 40000;  // 16 KiB pieces straddle the files
    const std::string d = pattern(2 * kEach, n);
    const std::string torrent = make_torrent(name, {{c.paths[0], kEach}, {c.paths[1], kEach}}, d, 16384);
    TTorrentParser p;
    ASSERT_TRUE(p.Load(torrent));
    auto t = build(torrent, name);
    ASSERT_EQ(t->error_code, TransferError::none);
    ASSERT_EQ(t->files.size(), 2u);
    EXPECT_EQ(t->info_hash, p.info_hash);
    EXPECT_NE(t->files[0]->path, t->files[1]->path);
    std::int64_t left;
    // Piece 2 covers bytes 32768-49151 and crosses the file boundary at 40000, so it passes its
    // check only if the two files really have separate places on disk.
    ASSERT_EQ(t->write_data(d.data(), static_cast<std::int64_t>(d.size()), 0, left), 0);
    for (auto& piece : t->pieces) EXPECT_TRUE(piece->Check()) << piece->index;
    t->complete();
    EXPECT_EQ(t->state, TransferState::complete);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(t->files[i]->path, sync + name + "/" + c.placed[i]);
      EXPECT_EQ(read_file(sync + name + "/" + c.placed[i]), d.substr(i * kEach, kEach)) << c.placed[i];
    }
    int regular = 0;
    for (const auto& entry : fsys::recursive_directory_iterator(sync + name)) regular += entry.is_regular_file();
    // Exactly two regular files also shows that no temporary name was left behind.
    EXPECT_EQ(regular, 2);
    // The resume file finds them there again.
    const auto hash = t->info_hash;
    // The first transfer is destroyed before another opens the same files; its info hash was
    // copied above because the new one needs it to find the resume file.
    t.reset();
    tBittorrentTransfer r;
    r.info_hash = hash;
    r.load_resume();
    EXPECT_EQ(r.error_code, TransferError::none) << r.error_text;
    EXPECT_EQ(r.files.size(), 2u);
    // EXPECT does not end the test, so the size is tested again before indexing.
    if (r.files.size() == 2) {
      EXPECT_EQ(r.files[1]->path, sync + name + "/" + c.placed[1]);
    }
  }
  // Many copies of one name, one of them already numbered by the torrent:
  // every file its own name, the numbers counted on, not searched from 2.
  std::vector<FileSpec> many{{{"x (3).bin"}, 100}};
  for (int i = 0; i < 30; ++i) many.push_back({{"x.bin"}, 100});
  const std::string d = pattern(many.size() * 100, 7);
  auto t = build(make_torrent("many", many, d, 1024), "many");
  ASSERT_EQ(t->error_code, TransferError::none);
  std::set<std::string> names;
  for (const auto& f : t->files) names.insert(f->path);
  EXPECT_EQ(names.size(), many.size());
  // The first "x.bin" keeps its name and the second becomes (2). Number 3 is taken by the
  // torrent's own file, so the third becomes (4), and the thirtieth ends at (31).
  EXPECT_EQ(t->files[1]->path, sync + "many/__INCOMPLETE__x.bin");
  EXPECT_EQ(t->files[2]->path, sync + "many/__INCOMPLETE__x (2).bin");
  EXPECT_EQ(t->files[3]->path, sync + "many/__INCOMPLETE__x (4).bin");
  EXPECT_EQ(t->files.back()->path, sync + "many/__INCOMPLETE__x (31).bin");
}

// A file that cannot take its final name (the file layer refuses, or
// something of that name is there already) stops the transfer with the
// reason; it never shows complete, and nothing at the final name is
// replaced (nor, then, is any file renamed). Started again once the way is
// clear, it completes.
TEST_F(TransferTest, AFinalRenameThatFailsIsAnErrorNeverComplete) {
  // A failed ASSERT leaves the test early; the destructor still clears the fault, so it cannot
  // reach the tests that follow.
  struct Clear {
    ~Clear() { platform::clear_file_faults(); }
  } clear;
  struct Case {
    const char* what;
    bool fault;  // else a folder of the final name is in the way
    const char* reason;
  } cases[] = {
      {"the file layer refuses", true, "Permission denied"},
      {"a folder holds the final name", false, "File exists"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "done" + std::to_string(n++);
    const std::string d = pattern(3000, 4);
    auto t = build(make_torrent(name, {{{"a"}, 1000}, {{"s", "b"}, 2000}}, d, 1024), name);
    std::int64_t left;
    ASSERT_EQ(t->write_data(d.data(), 3000, 0, left), 0);
    for (auto& p : t->pieces) ASSERT_TRUE(p->Check());
    const std::string in_the_way = sync + name + "/s/b";
    platform::clear_file_faults();
    // The fault is set after the download so that it counts the renames of complete(): the first,
    // for "a", succeeds and the second, for "b", fails. The folder, in contrast, is noticed before
    // any file is renamed.
    if (c.fault)
      platform::set_file_fault(platform::FileCall::Rename, 2, EACCES);
    else
      fsys::create_directory(in_the_way);
    t->complete();
    EXPECT_NE(t->state, TransferState::complete);
    EXPECT_EQ(t->state, TransferState::stopped);
    EXPECT_EQ(t->error_code, TransferError::rename_failed);
    EXPECT_NE(t->error_text.find("__INCOMPLETE__b"), std::string::npos) << t->error_text;
    EXPECT_NE(t->error_text.find(c.reason), std::string::npos) << t->error_text;
    // The first file made it when the second failed on its own; with
    // something in the way, none was renamed.
    EXPECT_EQ(read_file(sync + name + (c.fault ? "/a" : "/__INCOMPLETE__a")), d.substr(0, 1000));
    EXPECT_EQ(read_file(sync + name + "/s/__INCOMPLETE__b"), d.substr(1000));
    EXPECT_EQ(fsys::is_directory(in_the_way), !c.fault);
    const std::string resume = read_file(resume_path(t->info_hash));
    // Byte 21 of the resume file holds the state, 1 for stopped and 2 for complete; the size is
    // asserted first so that the index is valid.
    ASSERT_GT(resume.size(), 21u);
    EXPECT_EQ(resume[21], 1);  // kept as stopped, not complete

    platform::clear_file_faults();
    if (!c.fault) fsys::remove(in_the_way);
    // The same call serves as the retry. It has to finish whatever is still unrenamed, with "a"
    // already in place in one case, and clear the old error.
    t->complete();
    EXPECT_EQ(t->state, TransferState::complete);
    EXPECT_EQ(t->error_code, TransferError::none);
    EXPECT_TRUE(t->error_text.empty());
    EXPECT_EQ(read_file(sync + name + "/a"), d.substr(0, 1000));
    EXPECT_EQ(read_file(in_the_way), d.substr(1000));
    EXPECT_EQ(read_file(resume_path(t->info_hash))[21], 2);
  }
  // A retry leaves alone a file that took its final name before, even one
  // whose own name begins with "__INCOMPLETE__".
  const std::string d = pattern(3000, 5);
  auto t = build(make_torrent("kept", {{{"__INCOMPLETE__f"}, 1000}, {{"g"}, 2000}}, d, 1024), "kept");
  std::int64_t left;
  ASSERT_EQ(t->write_data(d.data(), 3000, 0, left), 0);
  for (auto& p : t->pieces) ASSERT_TRUE(p->Check());
  platform::clear_file_faults();
  // The second rename, for "g", fails after the first file has taken its final name. Taking the
  // prefix off again in the retry would turn that file into "f", which the last check rules out.
  platform::set_file_fault(platform::FileCall::Rename, 2, EIO);
  EXPECT_FALSE(t->complete());
  platform::clear_file_faults();
  EXPECT_TRUE(t->complete());
  EXPECT_EQ(read_file(sync + "kept/__INCOMPLETE__f"), d.substr(0, 1000));
  EXPECT_EQ(read_file(sync + "kept/g"), d.substr(1000));
  EXPECT_FALSE(fsys::exists(sync + "kept/f"));
}

}  // namespace
}  // namespace nelvo::bt::test

namespace nelvo::bt::test {
namespace {

TEST_F(TransferTest, MetadataFromPeers) {
  const std::string d = pattern(3000, 9);
  const std::string torrent = make_torrent("", {{{"a"}, 1000}, {{"b"}, 2000}}, d, 1024);
  TTorrentParser full;
  ASSERT_TRUE(full.Load(torrent));
  // Cuts out the info dictionary: 6 characters skip the key "4:info", and one more is left off at
  // the end for the "e" closing the outer dictionary. The hash below confirms the cut, as an info
  // hash is the SHA-1 of exactly these bytes.
  const std::string info = torrent.substr(torrent.find("4:info") + 6, torrent.size() - torrent.find("4:info") - 7);
  ASSERT_EQ(crypto::TSha1::hash(info), full.info_hash);

  // Puts a transfer in the state it has once the last metadata byte has arrived: bytes in the open
  // file, size known, one peer connected. It then lets metadata_received() judge them against
  // full.info_hash, read at the time of the call.
  auto run = [&](const std::string& bytes) {
    auto t = std::make_unique<tBittorrentTransfer>();
    t->state = TransferState::fetching_metadata;
    t->info_hash = full.info_hash;
    t->metadata_file = data + "META_test";
    write_file(t->metadata_file, bytes);
    t->metadata_stream =
        std::move(*platform::LockedFile::open_plain(t->metadata_file, platform::FileAccess::ReadWrite));
    t->metadata_size = static_cast<std::int32_t>(bytes.size());
    t->add_source_text("10.0.0.1", 1, "DHT", "");
    t->sources[0]->state = SourceState::connected;
    t->metadata_received();
    return t;
  };
  // One extra byte changes the hash. The transfer drops what it has, with the size back to 0 and
  // the file emptied, and goes on fetching.
  auto bad = run(info + "x");
  EXPECT_EQ(bad->state, TransferState::fetching_metadata);
  EXPECT_EQ(bad->metadata_size, 0);
  EXPECT_EQ(fsys::file_size(data + "META_test"), 0u);
  // Each run uses the same metadata file name, so the earlier transfer is let go before the next
  // one opens it.
  bad.reset();

  auto good = run(info);
  // Matching metadata moves the transfer straight on to downloading; the temporary metadata file
  // is deleted and its name cleared.
  EXPECT_EQ(good->state, TransferState::downloading);
  const std::string hex = core::tutil::bytes_to_hex(full.info_hash);
  EXPECT_EQ(good->location, sync + hex);  // no name: the info hash
  EXPECT_TRUE(fsys::exists(sync + hex + "/__INCOMPLETE__b"));
  EXPECT_EQ(good->sources[0]->state, SourceState::connected);  // its connection stays
  EXPECT_FALSE(fsys::exists(data + "META_test"));
  EXPECT_TRUE(good->metadata_file.empty());
  good.reset();

  // Metadata that matches its hash but whose pieces cannot describe its
  // files makes no files: the transfer stays stopped.
  const std::string broken = "d6:lengthi3000e4:name1:z12:piece lengthi0e6:pieces20:" + std::string(20, 'h') + "e";
  // The expected hash is replaced by that of the broken dictionary, so the hash comparison passes
  // and the piece length of 0 is what gets it refused.
  full.info_hash = crypto::TSha1::hash(broken);
  auto refused = run(broken);
  EXPECT_EQ(refused->state, TransferState::stopped);
  EXPECT_TRUE(refused->files.empty());
  // Neither the final nor the temporary name may appear, and no resume file either, so a restart
  // finds nothing of the refused torrent.
  EXPECT_FALSE(fsys::exists(sync + "z"));
  EXPECT_FALSE(fsys::exists(sync + "__INCOMPLETE__z"));
  EXPECT_FALSE(fsys::exists(resume_path(full.info_hash)));
}

}  // namespace
}  // namespace nelvo::bt::test
