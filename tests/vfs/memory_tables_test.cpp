// In-memory tables: slot numbering, storage-order record numbers, the page
// store and its stream form, BLOB fields (empty, plain, edits posted and
// cancelled), and random change sequences against a model with the B-tree
// indexes checked after each.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>

#include "sqlbase/excepts.h"
#include "sqlbase/memory.h"
#include "support/record_support.h"
#include "vfs/local_blob_stream.h"
#include "vfs/memory_tables.h"

namespace nelvo::vfs {
namespace {

using testing::make_fields;
using testing::TestCursor;
using testing::TestSession;

std::int32_t mem_code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const sql::EVFSException& e) {
    return e.ErrorCode;
  }
  return 0;
}

struct MemTable {
  TVFSMemoryDatabaseData db;
  TestSession session;
  std::unique_ptr<TestCursor> c;

  explicit MemTable(bool with_blob = false, bool with_index = false) {
    db.ConnectSession(session);
    c = std::make_unique<TestCursor>(db, session, "T");
    sql::TVFSFieldDefs f;
    if (with_blob) make_fields(f, {{"ID", sql::aft::Integer}, {"B", sql::aft::Blob}});
    else make_fields(f, {{"ID", sql::aft::Integer}});
    sql::TVFSIndexDefs i;
    c->CreateTable(f, i, {});
    if (with_index) {
      sql::TVFSIndexDef def;
      def.Name = "BY_ID";
      def.SetColumns({u"ID"}, {"ASC"}, {"CASE"});
      c->AddIndex(def);
    }
  }
  ~MemTable() { c.reset(); }
  TVFSMemoryTableData& t() { return static_cast<TVFSMemoryTableData&>(c->table()); }
  TVFSMemoryRecordManager& rm() { return *t().Records(); }
  std::int32_t insert(std::int32_t v) {
    c->new_record();
    c->set_int("ID", v);
    EXPECT_TRUE(c->insert());
    return c->CurrentRecordID.A;
  }
  bool read(std::int32_t slot) {
    c->CurrentRecordID = {slot, 0};
    c->AtBOF = c->AtEOF = false;
    return t().GetRecord(*c, grmCurrent) == grOK;
  }
  bool remove(std::int32_t slot) {
    if (!read(slot)) return false;
    return t().DeleteRecord(*c);
  }
  void write_blob(const std::string& bytes) {
    std::unique_ptr<sql::TStream> s(t().OpenBlobStream(*c, false, bomWrite, 1));
    auto& l = static_cast<TVFSLocalBLOBStream&>(*s);
    if (!bytes.empty()) l.Write(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    else l.SetSize(0);
    t().WriteBlobStream(*c, 1, l);
  }
  std::optional<std::string> read_blob() {
    if (sql::GetBufferBit(1, c->RecordBuffer)) return std::nullopt;
    std::unique_ptr<sql::TStream> s(t().OpenBlobStream(*c, false, bomRead, 1));
    std::string out(static_cast<std::size_t>(s->Size()), '\0');
    if (!out.empty()) { EXPECT_EQ(s->Read(out.data(), static_cast<std::int32_t>(out.size())), s->Size()); }
    return out;
  }
};

TEST(VfsMemoryTables, SlotsAndEnds) {
  MemTable m;
  EXPECT_EQ(m.insert(1), 0);
  EXPECT_EQ(m.insert(2), 1);
  ASSERT_TRUE(m.remove(0));
  EXPECT_EQ(m.rm().FirstRecordID, 1);
  EXPECT_EQ(m.insert(3), 2);  // slots are not reused below the last record
  ASSERT_TRUE(m.remove(2));
  EXPECT_EQ(m.rm().LastRecordID, 1);
  EXPECT_EQ(m.insert(4), 2);  // above the last record they are
  ASSERT_TRUE(m.remove(1));
  ASSERT_TRUE(m.remove(2));
  EXPECT_EQ(m.rm().RecordCount, 0);
  EXPECT_EQ(m.rm().FirstRecordID, 0);
  EXPECT_EQ(m.rm().LastRecordID, 0);
  EXPECT_FALSE(m.remove(0));
  EXPECT_EQ(m.insert(5), 0);
  EXPECT_EQ(m.t().GetBitmapSize(0), 1000);  // one bit per slot up to the capacity
  EXPECT_EQ(m.rm().UpdateCounter, 9);  // five inserts, four deletes
}

TEST(VfsMemoryTables, RecordNumbersAgreeWithLiveSlots) {
  MemTable m;
  for (int i = 0; i < 10; ++i) m.insert(i);
  EXPECT_EQ(m.rm().RecordNoToSlot(4), 3);  // no deletion yet: slot n - 1
  ASSERT_TRUE(m.remove(3));
  EXPECT_EQ(m.rm().RecordNoToSlot(4), 4);
  EXPECT_EQ(m.rm().SlotToRecordNo(4), 4);
  EXPECT_EQ(m.rm().RecordNoToSlot(10), -1);
  EXPECT_EQ(m.rm().RecordNoToSlot(0), -1);
  // Across many bytes of the deletion bits, against counting by hand.
  std::mt19937 rng(7);
  for (int i = 10; i < 300; ++i) m.insert(i);
  for (int k = 0; k < 120; ++k) m.remove(static_cast<std::int32_t>(rng() % 300));
  std::vector<std::int32_t> live;
  for (std::int32_t s = 0; s < 300; ++s)
    if (m.rm().SlotUsed(s)) live.push_back(s);
  ASSERT_EQ(static_cast<std::int64_t>(live.size()), m.rm().RecordCount);
  for (std::size_t n = 0; n < live.size(); ++n) {
    EXPECT_EQ(m.rm().RecordNoToSlot(static_cast<std::int64_t>(n) + 1), live[n]);
    EXPECT_EQ(m.rm().SlotToRecordNo(live[n]), static_cast<std::int64_t>(n) + 1);
    m.c->CurrentRecordID = {0, 0};
    m.t().GotoRecordNumber(*m.c, static_cast<std::int64_t>(n) + 1);
    EXPECT_EQ(m.c->CurrentRecordID.A, live[n]);
  }
  m.t().GotoRecordNumber(*m.c, static_cast<std::int64_t>(live.size()) + 1);  // none: the cursor stays
  EXPECT_EQ(m.c->CurrentRecordID.A, live.back());
  // Without a condition the bitmap marks exactly the live slots.
  m.t().RebuildRecordBitmap(*m.c);
  auto& bitmap = m.t().CursorBitmap(*m.c);
  EXPECT_TRUE(bitmap.Valid);
  EXPECT_EQ(bitmap.GetCount(), static_cast<std::int64_t>(live.size()));
  for (std::int32_t s = 0; s < 300; ++s) EXPECT_EQ(bitmap.Bits.GetBit(s), m.rm().SlotUsed(s)) << s;
}

TEST(VfsMemoryTables, CreationErrors) {
  TVFSMemoryDatabaseData db;
  TestSession s;
  TestCursor c(db, s, "T");
  sql::TVFSFieldDefs none;
  EXPECT_EQ(mem_code_of([&] { c.CreateTable(none, {}, {}); }), 10025);
  MemTable m;
  sql::TVFSConstraintDefs cons;
  cons.AddCheck()->ConstraintType = 1;  // a kind the engine does not keep
  EXPECT_EQ(mem_code_of([&] { m.t().SetConstraintDefs(cons); }), 30040);
  EXPECT_NE(m.t().ConstraintManager, nullptr);
  EXPECT_EQ(mem_code_of([] { TVFSMemoryRecordManager r(0, 10); }), 10011);
  EXPECT_EQ(db.GetNextObjectID() > 0, true);
}

// A unique index refused over repeated keys gives back every page its build
// took (the repeat comes last, after the tree has grown over several pages)
// and leaves no definition: the next commit of the session leaves the pages
// in use that were in use before.
TEST(VfsMemoryTables, RefusedUniqueIndexGivesItsPagesBack) {
  MemTable m;
  for (int i = 0; i < 3000; ++i) m.insert(i);
  m.insert(17);
  const std::int32_t session = CursorSessionID(m.c.get());
  m.t().Pages().CommitSession(session);
  const std::int32_t before = m.t().Pages().PageCount;
  sql::TVFSIndexDef def;
  def.Name = "UX";
  def.Unique = true;
  def.SetColumns({u"ID"}, {"ASC"}, {"CASE"});
  EXPECT_EQ(mem_code_of([&] { m.c->AddIndex(def); }), 30320);
  m.t().Pages().CommitSession(session);
  EXPECT_EQ(m.t().Pages().PageCount, before);
  EXPECT_EQ(m.c->IndexDefs.GetCount(), 0);
  EXPECT_EQ(m.t().ConstraintManager->ConstraintDefs.GetCount(), 0);
}

TEST(VfsMemoryTables, PagesComeBackWithTheirContent) {
  TVFSMemoryPageManager pm;
  TVFSPage* a = pm.AllocatePage(kSystemSession, 0);
  TVFSPage* b = pm.AllocatePage(kSystemSession, 0);
  EXPECT_EQ(a->PageNo, 0);
  EXPECT_EQ(b->PageNo, 1);
  std::memset(b->Buffer, 0x5A, 4096);
  pm.ReleasePage(a);
  pm.ReleasePage(b);
  pm.CommitSession(kSystemSession);
  pm.FreePage(kSystemSession, 1);
  pm.CommitSession(kSystemSession);
  EXPECT_EQ(pm.PageCount, 1);
  TVFSPage* again = pm.AllocatePage(kSystemSession, 0);
  EXPECT_EQ(again->PageNo, 1);
  EXPECT_EQ(again->Buffer[4095], 0x5A);
  pm.ReleasePage(again);
  pm.CommitSession(kSystemSession);
  TVFSPage probe(pm);
  probe.PageNo = 7;
  EXPECT_EQ(mem_code_of([&] { pm.InternalReadPage(probe); }), 10392);
  EXPECT_EQ(mem_code_of([&] { pm.InternalWritePage(probe); }), 10393);
  probe.PageNo = -1;

  // The stream form reads back; a cut or inflated one is refused before
  // anything is allocated for it.
  TVFSMemoryStream stream;
  pm.SaveToStream(stream);
  TVFSMemoryPageManager back;
  stream.Seek(0, soBeginning);
  back.LoadFromStream(stream);
  EXPECT_EQ(back.PageCount, 2);
  EXPECT_EQ(back.PageCapacity, 50);
  TVFSPage r(back);
  r.PageNo = 1;
  ASSERT_TRUE(back.InternalReadPage(r));
  EXPECT_EQ(r.Buffer[100], 0x5A);
  r.Buffer = nullptr;
  const std::string image(reinterpret_cast<const char*>(stream.Memory()), static_cast<std::size_t>(stream.Size()));
  for (const auto& [offset, value, code] : std::vector<std::tuple<int, std::int32_t, std::int32_t>>{
           {0, 0x7FFFFFFF, 10369}, {4, 60, 10370}, {8, 0, 10371}, {20, 51, 10374}}) {
    std::string bad = image;
    std::memcpy(bad.data() + offset, &value, 4);
    TVFSMemoryStream s;
    s.Write(bad.data(), static_cast<std::int32_t>(bad.size()));
    s.Seek(0, soBeginning);
    TVFSMemoryPageManager target;
    EXPECT_EQ(mem_code_of([&] { target.LoadFromStream(s); }), code) << offset;
  }
  TVFSMemoryStream cut;
  cut.Write(image.data(), 30);
  cut.Seek(0, soBeginning);
  TVFSMemoryPageManager target;
  EXPECT_NE(mem_code_of([&] { target.LoadFromStream(cut); }), 0);
}

TEST(VfsMemoryTables, BlobFields) {
  MemTable m(true);
  m.c->new_record();
  m.c->set_int("ID", 1);
  m.write_blob("");  // empty: the field stays NULL
  EXPECT_TRUE(sql::GetBufferBit(1, m.c->RecordBuffer));
  m.write_blob("hello blob");
  ASSERT_TRUE(m.c->insert());
  // Algorithm 0: a 12-byte header and the plain bytes.
  const void* data = nullptr;
  TVFSBlobDataInfo info;
  m.t().GetBlobData(*m.c, 1, data, info, m.c->RecordBuffer);
  EXPECT_EQ(info.UncompressedSize, 10);
  EXPECT_EQ(info.DataSize, 10);
  EXPECT_EQ(std::string(static_cast<const char*>(data), 10), "hello blob");
  m.t().FreeBlobData(*m.c, 1, const_cast<void*>(data));

  // Read mode refuses writes; read-write starts with the stored bytes.
  {
    std::unique_ptr<sql::TStream> s(m.t().OpenBlobStream(*m.c, false, bomRead, 1));
    auto& l = static_cast<TVFSLocalBLOBStream&>(*s);
    EXPECT_EQ(mem_code_of([&] { l.Write("x", 1); }), 10115);
    EXPECT_EQ(mem_code_of([&] { l.SetSize(0); }), 10116);
    EXPECT_EQ(l.Seek(6, soBeginning), 6);
    char buf[4];
    EXPECT_EQ(l.Read(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "blob");
    std::unique_ptr<sql::TStream> w(m.t().OpenBlobStream(*m.c, false, bomReadWrite, 1));
    EXPECT_EQ(w->Size(), 10);
  }

  // An edit whose new BLOB is cancelled leaves the stored record intact; a
  // posted one lets the old block go.
  ASSERT_TRUE(m.read(0));
  m.c->edit();
  m.write_blob("replacement");
  EXPECT_EQ(m.t().Blobs().Count(), 2u);
  m.t().FreeRecordBlobCaches(m.c->RecordBuffer);  // the cursor's cancel
  ASSERT_TRUE(m.read(0));
  EXPECT_EQ(m.read_blob(), "hello blob");
  EXPECT_EQ(m.t().Blobs().Count(), 1u);
  m.c->edit();
  m.write_blob("replacement");
  m.write_blob("second one");  // the unposted first one goes at once
  EXPECT_EQ(m.t().Blobs().Count(), 2u);
  ASSERT_TRUE(m.c->update());
  EXPECT_EQ(m.t().Blobs().Count(), 1u);
  ASSERT_TRUE(m.read(0));
  EXPECT_EQ(m.read_blob(), "second one");
  // A copy of the record elsewhere keeps a handle that no longer names a
  // block: reading it is an error, not a read of freed memory.
  std::vector<unsigned char> stale(static_cast<unsigned char*>(m.c->OldRecordBuffer),
                                   static_cast<unsigned char*>(m.c->OldRecordBuffer) + m.c->RecordBufferSize);
  EXPECT_EQ(mem_code_of([&] {
              const void* d = nullptr;
              TVFSBlobDataInfo i;
              m.t().GetBlobData(*m.c, 1, d, i, stale.data());
            }),
            10511);
  ASSERT_TRUE(m.remove(0));
  EXPECT_EQ(m.t().Blobs().Count(), 0u);
}

TEST(VfsMemoryTables, RandomChangesAgreeWithAModel) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    MemTable m(true, true);
    std::mt19937 rng(seed);
    struct Row {
      std::int32_t id;
      std::optional<std::string> blob;
    };
    std::map<std::int32_t, Row> model;
    auto blob_of = [&](int k) { return std::string(static_cast<std::size_t>(rng() % 300), static_cast<char>('a' + k % 26)); };
    for (int step = 0; step < 400; ++step) {
      const unsigned op = rng() % 10;
      if (op < 4 || model.empty()) {
        m.c->new_record();
        Row r{static_cast<std::int32_t>(rng() % 50), std::nullopt};
        m.c->set_int("ID", r.id);
        if (rng() % 2) {
          r.blob = blob_of(step);
          m.write_blob(*r.blob);
          if (r.blob->empty()) r.blob.reset();
        }
        ASSERT_TRUE(m.c->insert());
        model[m.c->CurrentRecordID.A] = r;
        continue;
      }
      auto it = model.begin();
      std::advance(it, static_cast<long>(rng() % model.size()));
      ASSERT_TRUE(m.read(it->first));
      if (op < 6) {
        ASSERT_TRUE(m.t().DeleteRecord(*m.c));
        model.erase(it);
        continue;
      }
      m.c->edit();
      Row r = it->second;
      r.id = static_cast<std::int32_t>(rng() % 50);
      m.c->set_int("ID", r.id);
      if (rng() % 2) {
        r.blob = blob_of(step);
        m.write_blob(*r.blob);
        if (r.blob->empty()) r.blob.reset();
      }
      if (op < 9) {
        ASSERT_TRUE(m.c->update());
        it->second = r;
      } else {
        m.t().FreeRecordBlobCaches(m.c->RecordBuffer);  // cancelled
      }
    }
    ASSERT_EQ(m.rm().RecordCount, static_cast<std::int64_t>(model.size()));
    std::size_t blobs = 0;
    for (const auto& [slot, row] : model) {
      ASSERT_TRUE(m.read(slot));
      EXPECT_EQ(m.c->get_int("ID"), row.id);
      EXPECT_EQ(m.read_blob(), row.blob) << "slot " << slot;
      blobs += row.blob ? 1 : 0;
    }
    EXPECT_EQ(m.t().Blobs().Count(), blobs) << "blocks left behind";
    auto* def = m.t().IndexManager->IndexDefs.GetIndexDef(0);
    auto* btree = dynamic_cast<TVFSBTreeRecordIndex*>(m.t().IndexManager->GetIndex(def->ObjectID));
    ASSERT_NE(btree, nullptr);
    btree->CheckIntegrity(kSystemSession);
    std::size_t entries = 0;
    btree->ForEachEntry(kSystemSession, [&](const unsigned char*, const TVFSRecordID& id) {
      EXPECT_TRUE(model.count(id.A)) << "index names a missing record";
      ++entries;
    });
    EXPECT_EQ(entries, model.size());
  }
}

}  // namespace
}  // namespace nelvo::vfs
