// Temporary tables: the append-only record store and its spill file, the
// page store that spills past its budget, BLOB entries, the table's
// operations, and a whole table spilling under a small injected budget
// (read back exactly, no file visible in the temporary folder, none made at
// all when the data is kept in memory).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <vector>

#include "platform/temp_file.h"
#include "sqlbase/excepts.h"
#include "sqlbase/memory.h"
#include "support/record_support.h"
#include "support/sandbox.h"
#include "vfs/local_blob_stream.h"
#include "vfs/temporary_tables.h"

namespace nelvo::vfs {
namespace {

using testing::make_fields;
using testing::TestCursor;
using testing::TestSession;

// Turns an expected failure into a comparable number: the engine's error code, or 0 when `f` ends
// without throwing. Only EVFSException is caught, so an exception of another type leaves through
// here and fails the test.
std::int32_t tmp_code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const sql::EVFSException& e) {
    return e.ErrorCode;
  }
  return 0;
}

TEST(VfsTemporaryTables, RecordStoreSpillsPastItsBudget) {
  constexpr std::int32_t kSize = 8;
  TVFSTemporaryRecordManager rm(kSize, 10, 2, false);
  // Records 0 to 2 stay in memory and record 3 is the first to go to the spill file. The budget
  // has to be set before the inserts that are meant to cross it.
  rm.MaxMemoryRecords = 3;
  TVFSNavigationInfo info;
  for (std::uint8_t mode : {grmCurrent, grmNext, grmPrior}) {
    info.Mode = mode;
    rm.GetRecord(0, info);
    EXPECT_EQ(info.Result, grEOF);  // empty: 2 whatever the mode
  }
  // Each record's eight bytes hold its own number, so a read from the wrong place shows up as a
  // wrong value.
  auto rec = [](std::int64_t i) {
    std::array<unsigned char, kSize> r{};
    std::memcpy(r.data(), &i, 8);
    return r;
  };
  TVFSRecordID id;
  ASSERT_TRUE(rm.InsertRecord(0, rec(0).data(), id));
  EXPECT_EQ(id, (TVFSRecordID{0, 0}));  // six zero bytes
  for (int i = 1; i < 4; ++i) ASSERT_TRUE(rm.InsertRecord(0, rec(i).data(), id));
  EXPECT_EQ(id, (TVFSRecordID{3, 0}));
  ASSERT_NE(rm.SpillFile(), nullptr);
  EXPECT_EQ(rm.SpillFile()->Size(), 0);  // record 3 waits in the write buffer
  std::array<unsigned char, kSize> out{};
  // Reading a spilled record forces the write buffer out first: the file grows from 0 to 8 bytes
  // here. Spilled records count from the start of the file, so record 3 lies at (3 - 3) * 8 = 0.
  rm.ReadRecordAt(out.data(), 3);
  EXPECT_EQ(out, rec(3));
  EXPECT_EQ(rm.SpillFile()->Size(), kSize);  // at byte 0 of the spill file
  for (int i = 4; i < 20; ++i) ASSERT_TRUE(rm.InsertRecord(0, rec(i).data(), id));
  for (int i = 0; i < 20; ++i) {
    rm.ReadRecordAt(out.data(), i);
    EXPECT_EQ(out, rec(i)) << i;
  }
  EXPECT_EQ(rm.UpdateCounter, 0);
  // The store is append-only: update and delete answer false instead of throwing, even for a
  // record that exists.
  EXPECT_FALSE(rm.UpdateRecord(0, rec(9).data(), {1, 0}));
  EXPECT_FALSE(rm.DeleteRecord(0, {1, 0}));
  // Record numbers count from 1 while IDs count from 0: ID 19 is record 20, and ID 20, one past
  // the last, gives -1.
  EXPECT_EQ(rm.RecordIDToRecordNo(0, {19, 0}), 20);
  EXPECT_EQ(rm.RecordIDToRecordNo(0, {20, 0}), -1);
  EXPECT_EQ(rm.CompareRecordIDs({-1, 0}, {1, 0}), 1);  // 48-bit values, unsigned

  struct Case {
    bool before, after;
    std::uint8_t mode;
    std::int32_t from;
    std::uint8_t result;
    std::int32_t to;
  };
  // With IDs 0 to 19 stored, the before-first and after-last marks outrank the ID given: grmNext
  // from before the first yields 0 and grmPrior from after the last yields 19, though both start
  // with ID 7. A move that finds nothing leaves the ID as it was.
  for (const Case& c : std::vector<Case>{{true, false, grmNext, 7, grOK, 0},
                                         {true, false, grmPrior, 7, grBOF, 7},
                                         {true, false, grmCurrent, 7, grNotFound, 7},
                                         {false, true, grmPrior, 7, grOK, 19},
                                         {false, true, grmNext, 7, grEOF, 7},
                                         {false, false, grmNext, 19, grEOF, 19},
                                         {false, false, grmPrior, 0, grBOF, 0},
                                         {false, false, grmNext, 4, grOK, 5},
                                         {false, false, grmCurrent, 20, grNotFound, 20}}) {
    TVFSNavigationInfo n;
    n.BeforeFirst = c.before;
    n.AfterLast = c.after;
    n.Mode = c.mode;
    n.RecordID = {c.from, 0};
    n.RecordBuffer = out.data();
    rm.GetRecord(0, n);
    EXPECT_EQ(n.Result, c.result) << int(c.mode) << " from " << c.from;
    EXPECT_EQ(n.RecordID.A, c.to);
    // The buffer is compared only on grOK; after a miss it may still hold the record of an earlier
    // case.
    if (n.Result == grOK) { EXPECT_EQ(out, rec(c.to)); }
  }
  rm.EmptyTable(0);
  EXPECT_EQ(rm.SpillFile(), nullptr);
  EXPECT_EQ(rm.RecordCount, 0);
  EXPECT_EQ(tmp_code_of([] { TVFSTemporaryRecordManager r(0, 10, 10, false); }), 10124);
}

TEST(VfsTemporaryTables, PageStoreSpillsAndNeverReusesSpilledNumbers) {
  TVFSTemporaryPageManager pm(false);
  // Pages 0 and 1 fit in memory; page 2 is the first that has to spill.
  pm.MaxMemoryPages = 2;
  auto alloc = [&](unsigned char fill) {
    TVFSPage* p = pm.AllocatePage(kSystemSession, 0);
    std::memset(p->Buffer, fill, 4096);
    // The number is copied while the page is still held, since the pointer must not be used after
    // ReleasePage.
    const std::int32_t no = p->PageNo;
    pm.ReleasePage(p);
    pm.CommitSession(kSystemSession);
    return no;
  };
  EXPECT_EQ(alloc(1), 0);
  EXPECT_EQ(alloc(2), 1);
  EXPECT_EQ(pm.SpillFile(), nullptr);
  EXPECT_EQ(alloc(3), 2);  // the first spilled page is MaxMemoryPages
  ASSERT_NE(pm.SpillFile(), nullptr);
  unsigned char raw[4096];
  // A spilled page lies at its own number times 4096, so page 2 starts at byte 8192. Spilled
  // records differ: they are packed from byte 0.
  SetStreamPosition(*pm.SpillFile(), 1, 2 * 4096);
  ASSERT_EQ(pm.SpillFile()->Read(raw, 4096), 4096);
  EXPECT_EQ(raw[0], 3);
  EXPECT_GE(pm.SpillFile()->Size(), 3 * 4096);
  // One freed page is spilled and the other is in memory, so the next allocation shows that
  // neither kind of number comes back.
  pm.FreePage(kSystemSession, 2);
  pm.FreePage(kSystemSession, 0);
  pm.CommitSession(kSystemSession);
  EXPECT_EQ(alloc(4), 3);  // neither freed number: the limit only grows
  // Read back from the file itself.
  TVFSPage probe(pm);
  // The probe is built by hand and not taken from the manager, so its buffer gets the content only
  // through InternalReadPage. Checking the last byte shows that the whole page was stored.
  probe.PageNo = 3;
  ASSERT_TRUE(pm.InternalReadPage(probe));
  EXPECT_EQ(probe.Buffer[4095], 4);
  probe.PageNo = 2;
  EXPECT_EQ(tmp_code_of([&] { pm.InternalReadPage(probe); }), 10396);
  EXPECT_EQ(tmp_code_of([&] { pm.InternalWritePage(probe); }), 10397);
}

struct TempTable {
  TVFSTemporaryDatabaseData db;
  TestSession session;
  std::unique_ptr<TestCursor> c;

  // A `text` above 0 adds a string column S of that length. The index is built on S, so `index`
  // needs a nonzero `text`.
  explicit TempTable(bool keep_in_memory = false, std::int32_t text = 0, bool index = false) {
    db.ConnectSession(session);
    c = std::make_unique<TestCursor>(db, session, "TEMPORARY_TABLE_1");
    c->DisableTempFiles = keep_in_memory;
    sql::TVFSFieldDefs f;
    if (text) make_fields(f, {{"ID", sql::aft::Integer}, {"B", sql::aft::Blob}, {"S", sql::aft::String, text}});
    else make_fields(f, {{"ID", sql::aft::Integer}, {"B", sql::aft::Blob}});
    c->CreateTable(f, {}, {});
    if (index) {
      sql::TVFSIndexDef def;
      def.Name = "BY_S";
      def.SetColumns({u"S"}, {"ASC"}, {"CASE"});
      c->AddIndex(def);
    }
  }
  // The cursor goes first, while the session and the database it was built on still exist.
  ~TempTable() { c.reset(); }
  TVFSTemporaryTableData& t() { return static_cast<TVFSTemporaryTableData&>(c->table()); }
  // Fills a local stream and hands it to the table, which puts the BLOB's offset into the record
  // buffer. The row itself is stored only by a later insert(), so write the BLOB between
  // new_record() and insert().
  void write_blob(const std::string& bytes) {
    std::unique_ptr<sql::TStream> s(t().OpenBlobStream(*c, false, bomWrite, 1));
    auto& l = static_cast<TVFSLocalBLOBStream&>(*s);
    if (!bytes.empty()) l.Write(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    else l.SetSize(0);
    t().WriteBlobStream(*c, 1, l);
  }
  std::string read_blob() {
    // A null BLOB gets a marker text of its own, so that it cannot be mistaken for one of length
    // zero.
    if (sql::GetBufferBit(1, c->RecordBuffer)) return "<null>";
    std::unique_ptr<sql::TStream> s(t().OpenBlobStream(*c, false, bomRead, 1));
    std::string out(static_cast<std::size_t>(s->Size()), '\0');
    if (!out.empty()) { EXPECT_EQ(s->Read(out.data(), static_cast<std::int32_t>(out.size())), s->Size()); }
    return out;
  }
  // The BLOB field in the record buffer is an 8-byte offset into the table's BLOB stream. It is
  // copied out with memcpy because its place in the buffer need not be aligned.
  std::int64_t offset() const {
    std::int64_t p;
    std::memcpy(&p, static_cast<unsigned char*>(c->RecordBuffer) + c->FieldDefs.GetItem(1)->MemoryOffset, 8);
    return p;
  }
};

TEST(VfsTemporaryTables, TableOperations) {
  TempTable m(true);
  for (int i = 0; i < 5; ++i) {
    m.c->new_record();
    m.c->set_int("ID", i);
    ASSERT_TRUE(m.c->insert());
  }
  // Record numbers start at 1, and anything lower goes to the first row: 0 and -3 both land on ID
  // 0, while 5 lands on ID 4.
  for (const auto& [n, expect] : std::vector<std::pair<std::int64_t, std::int32_t>>{{0, 0}, {-3, 0}, {1, 0}, {5, 4}}) {
    m.t().GotoRecordNumber(*m.c, n);
    EXPECT_EQ(m.c->CurrentRecordID.A, expect) << n;
    EXPECT_EQ(m.t().GetRecordNumber(*m.c), expect + 1);
  }
  m.t().GotoRecordNumber(*m.c, 9);  // past the end without an error
  // Both end marks are cleared so that the grNotFound below has to come from the position itself.
  m.c->AtBOF = m.c->AtEOF = false;
  EXPECT_EQ(m.t().GetRecord(*m.c, grmCurrent), grNotFound);
  EXPECT_FALSE(m.t().UpdateRecord(*m.c));
  EXPECT_FALSE(m.t().DeleteRecord(*m.c));
  EXPECT_EQ(m.t().GetRecordCount(m.c.get()), 5);
  EXPECT_EQ(m.t().GetBitmapSize(0), 5);
  EXPECT_EQ(m.t().RecordManager->UpdateCounter, 0);
  m.t().RebuildRecordBitmap(*m.c);
  EXPECT_EQ(m.t().CursorBitmap(*m.c).GetCount(), 5);
  EXPECT_FALSE(m.t().CursorBitmap(*m.c).IsStale());

  // BLOBs: size 0 appends nothing; two writes append two entries.
  m.c->new_record();
  const std::int64_t before = m.t().BlobStream->Size();
  m.write_blob("");
  EXPECT_TRUE(sql::GetBufferBit(1, m.c->RecordBuffer));
  EXPECT_EQ(m.t().BlobStream->Size(), before);
  m.write_blob("first");
  const std::int64_t first = m.offset();
  m.write_blob("second");
  // An entry takes 20 bytes besides its data, so the one after "first" starts 25 bytes further on.
  // The field now points to the second entry; the first stays in the stream, which has grown by 51
  // bytes in all.
  EXPECT_EQ(m.offset(), first + 20 + 5);
  EXPECT_EQ(m.t().BlobStream->Size(), before + 2 * 20 + 5 + 6);
  ASSERT_TRUE(m.c->insert());
  EXPECT_EQ(m.read_blob(), "second");
  TVFSBlobDataInfo zero;
  m.t().SetBlobData(*m.c, 1, nullptr, zero, m.c->RecordBuffer);
  EXPECT_TRUE(sql::GetBufferBit(1, m.c->RecordBuffer));

  // An offset that names no entry is an error, not a read past the stream.
  m.c->CurrentRecordID = {5, 0};
  ASSERT_EQ(m.t().GetRecord(*m.c, grmCurrent), grOK);
  // The three offsets are negative, far past the end, and three bytes into a real entry. The last
  // lies inside the stream, so a plain range check would not catch it.
  for (std::int64_t bad : {std::int64_t{-1}, std::int64_t{1} << 40, first + 3}) {
    std::memcpy(static_cast<unsigned char*>(m.c->RecordBuffer) + m.c->FieldDefs.GetItem(1)->MemoryOffset, &bad, 8);
    const void* data = nullptr;
    TVFSBlobDataInfo info;
    EXPECT_NE(tmp_code_of([&] { m.t().GetBlobData(*m.c, 1, data, info, m.c->RecordBuffer); }), 0) << bad;
    // The delete frees the stream if the open should succeed after all.
    EXPECT_NE(tmp_code_of([&] { delete m.t().OpenBlobStream(*m.c, false, bomRead, 1); }), 0) << bad;
  }

  // An emptied table takes BLOBs again.
  m.t().EmptyTable(m.c.get());
  EXPECT_EQ(m.t().BlobStream, nullptr);
  m.c->new_record();
  m.write_blob("after empty");
  ASSERT_TRUE(m.c->insert());
  EXPECT_EQ(m.read_blob(), "after empty");
  EXPECT_EQ(m.t().GetRecordCount(nullptr), 1);

  // Drop: refused with a cursor attached, kept when forced.
  EXPECT_EQ(tmp_code_of([&] { m.t().DropTable(nullptr, false); }), 20017);
  m.t().DropTable(nullptr, true);
  EXPECT_EQ(m.db.Tables.size(), 1u);
  EXPECT_EQ(m.db.GetNextObjectID(), m.db.LastObjectID);

  TVFSTemporaryDatabaseData db;
  TestCursor none(db, m.session, "X");
  EXPECT_EQ(tmp_code_of([&] { none.CreateTable({}, {}, {}); }), 10132);
}

// The engine's available memory capped for the test's lifetime.
struct Budget {
  // The limit counts what is already allocated, so `bytes` is what remains for new use. Keep only
  // one Budget alive at a time: the destructor sets the limit to 0, not to an earlier value.
  explicit Budget(std::int64_t bytes) {
    sql::MemoryManager().set_memory_limit(sql::MemoryManager().allocated_bytes() + bytes);
  }
  ~Budget() { sql::MemoryManager().set_memory_limit(0); }
};

// Records in memory lie in blocks (16 of these 64 KB records each): the
// first block grows step by step, later ones come whole, and a budget may
// end inside a block. Every record reads back where it was put.
TEST(VfsTemporaryTables, RecordBlocksKeepEveryRecord) {
  constexpr std::int32_t kSize = 1 << 16;
  for (const bool keep : {true, false}) {
    TVFSTemporaryRecordManager rm(kSize, 4, 3, keep);
    // 37 is two full blocks of 16 and five records of a third, so the budget ends inside a block.
    if (!keep) rm.MaxMemoryRecords = 37;
    auto rec = [](std::int64_t i) {
      // The fill byte differs for each of the 100 records, and the number stands at both ends, so
      // a shifted, cut or swapped record is noticed.
      std::vector<unsigned char> r(kSize, static_cast<unsigned char>(i * 7));
      std::memcpy(r.data(), &i, 8);
      std::memcpy(r.data() + kSize - 8, &i, 8);
      return r;
    };
    TVFSRecordID id;
    std::vector<unsigned char> out(kSize);
    for (std::int64_t i = 0; i < 100; ++i) {
      ASSERT_TRUE(rm.InsertRecord(0, rec(i).data(), id)) << i;
      // The record just put and the first one, while blocks are added.
      rm.ReadRecordAt(out.data(), i);
      ASSERT_EQ(out, rec(i)) << i;
      rm.ReadRecordAt(out.data(), 0);
      ASSERT_EQ(out, rec(0)) << i;
    }
    for (std::int64_t i = 0; i < 100; ++i) {
      rm.ReadRecordAt(out.data(), i);
      EXPECT_EQ(out, rec(i)) << keep << " " << i;
    }
    EXPECT_EQ(rm.MemoryRecordCount, keep ? 100 : 37);
    // 100 records need seven blocks of 16, hence 112; under the budget the third block is cut
    // short and the capacity stops at 37.
    EXPECT_EQ(rm.MemoryCapacity, keep ? 112 : 37);  // whole blocks, or the budget
    EXPECT_EQ(rm.SpillFile() != nullptr, !keep);
    rm.EmptyTable(0);
    // After emptying, position 0 is an error until the next insert, which starts again at 0.
    EXPECT_EQ(tmp_code_of([&] { rm.ReadRecordAt(out.data(), 0); }), 10127);
    ASSERT_TRUE(rm.InsertRecord(0, rec(5).data(), id));
    rm.ReadRecordAt(out.data(), 0);
    EXPECT_EQ(out, rec(5));
  }
}

TEST(VfsTemporaryTables, SpillingTableReadsBackExactly) {
  // A folder of this run's own: the check that spill files have no name
  // must not see another test run's files.
  const nelvo::testing::TempDir spill_folder;
  const auto& folder = spill_folder.path();
  const char* old = std::getenv("TMPDIR");
  // The value is copied because setenv may invalidate the pointer from getenv. Afterwards `old`
  // serves only to tell whether the variable was set.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", folder.c_str(), 1);
  for (bool keep : {false, true}) {
    const std::int64_t files = platform::temp_files_created();
    // Declared before the table, so the cap is in place when the table is built and is lifted only
    // after the table is gone.
    std::optional<Budget> budget;
    if (!keep) budget.emplace(3 << 20);
    TempTable m(keep, 100, true);
    auto* rm = m.t().Records();
    auto* pm = m.t().Pages();
    if (!keep) { EXPECT_LT(rm->MaxMemoryRecords, 8000); }
    // The fixed seed gives both passes the same texts.
    std::mt19937 rng(3);
    std::vector<std::string> texts;
    for (int i = 0; i < 8000; ++i) {
      m.c->new_record();
      m.c->set_int("ID", i);
      // The leading random number makes the index keys arrive out of order, and the row number at
      // the end makes each unique. The longest is 10 + 80 + 4 = 94 characters, within the 100 of
      // column S.
      texts.push_back(std::to_string(rng()) + std::string(80, '-') + std::to_string(i));
      m.c->set_text("S", texts.back());
      // Every 250th row carries a BLOB, 32 in all and about 1.9 MB. The letter changes with each
      // and wraps after 26, so row 6500 has 'a' again.
      if (i % 250 == 0) m.write_blob(std::string(60000, static_cast<char>('a' + i / 250 % 26)));
      ASSERT_TRUE(m.c->insert()) << i;
    }
    if (!keep) {
      EXPECT_NE(rm->SpillFile(), nullptr);
      EXPECT_NE(pm->SpillFile(), nullptr);
      EXPECT_GT(pm->PageNoLimit, pm->MaxMemoryPages);
      EXPECT_TRUE(std::filesystem::is_empty(folder)) << "a spill file has a name";
      EXPECT_GT(platform::temp_files_created(), files);
    } else {
      EXPECT_EQ(platform::temp_files_created(), files) << "a file was made for data kept in memory";
    }
    // First() leaves the cursor ahead of the first row: the first grmNext below has to return ID
    // 0.
    m.c->First();
    for (int i = 0; i < 8000; ++i) {
      ASSERT_EQ(m.t().GetRecord(*m.c, grmNext), grOK) << i;
      ASSERT_EQ(m.c->get_int("ID"), i);
      if (i % 250 == 0) { ASSERT_EQ(m.read_blob(), std::string(60000, static_cast<char>('a' + i / 250 % 26))) << i; }
      else ASSERT_EQ(m.read_blob(), "<null>");
    }
    EXPECT_EQ(m.t().GetRecord(*m.c, grmNext), grEOF);
    auto* def = m.t().IndexManager->IndexDefs.GetIndexDef(0);
    auto* btree = dynamic_cast<TVFSBTreeRecordIndex*>(m.t().IndexManager->GetIndex(def->ObjectID));
    ASSERT_NE(btree, nullptr);
    btree->CheckIntegrity(kSystemSession);
    std::int64_t entries = 0;
    btree->ForEachEntry(kSystemSession, [&](const unsigned char*, const TVFSRecordID&) { ++entries; });
    // One index entry per row: none was lost or doubled when index pages spilled.
    EXPECT_EQ(entries, 8000);
    // Checked again because reading the rows and walking the index must not create a file either.
    if (keep) { EXPECT_EQ(platform::temp_files_created(), files); }
  }
  // A variable that was not set before is removed again, since an empty value is not the same as
  // none.
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace nelvo::vfs
