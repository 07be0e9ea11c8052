// The cursor's and the session's own operations on the in-memory test cursor.
#include <gtest/gtest.h>

#include <cstring>

#include "memory_cursor.h"
#include "error_support.h"

namespace nelvo::sql {
namespace {

using testing::error_code;

// Runs a cursor and a session purely in memory, checking record layout, value conversion,
// navigation, restrictions, projection and named objects. Each cursor test opens a MemoryCursor
// over these definitions; one record buffer then carries values in through SetFieldValue or
// SetFieldData, to the store with Post, and back with GetRecord. The offsets and error codes
// expected in the tests depend on the order, types and sizes of the four fields here, so a change
// to them must be carried through the layout arithmetic. The session test stands apart and needs
// no table.
struct Table {
  TVFSFieldDefs fields;
  TVFSIndexDefs indexes;
  TVFSConstraintDefs constraints;
  Table() {
    auto add = [&](const char* name, TVFSAdvancedFieldType t, std::int32_t size) {
      return testing::add_field(fields, name, t, size);
    };
    add("ID", aft::Integer, 0);
    add("NAME", aft::String, 5);
    add("W", aft::WideString, 3);
    add("WHEN", aft::DateTime, 0)->DefaultValue.SetAsDateTimePair(738000, 1000);
    auto* pk = indexes.AddIndexDef();
    pk->Name = "PK";
    pk->ObjectID = 9;
    pk->SetColumns({u"ID"}, {"ASC"}, {"CASE"});
  }
};

TEST(SqlCursor, LayoutAndFieldValues) {
  Table t;
  testing::MemoryCursor c;
  c.Open(t.fields, t.indexes, t.constraints);
  // M = 1 null-flag byte + 4 + 6 + 8 + 8.
  const std::int32_t m = 1 + 4 + 6 + 8 + 8;
  EXPECT_EQ(c.DataOffset, 1);
  EXPECT_EQ(c.BookmarkOffset, m);
  EXPECT_EQ(c.RecordSize, m + 7);
  EXPECT_EQ(c.CalcFieldsOffset, m + 7);
  EXPECT_EQ(c.KeyInfoOffset, m);
  EXPECT_EQ(c.KeyBufferSize, m + 6);

  // With true the defaults are applied: WHEN starts at its pair, while ID, which has none, stays
  // NULL but still reports its type.
  c.InitRecordBuffer(c.RecordBuffer, true);
  TVFSVariant v;
  c.GetFieldValue(v, 0, true);
  EXPECT_TRUE(v.IsNull());
  EXPECT_EQ(v.DataType(), bft::Integer);
  c.GetFieldValue(v, 3, false);  // the default was applied
  std::int32_t day, ms;
  v.GetAsDateTimePair(day, ms);
  EXPECT_EQ(day, 738000);

  TVFSVariant in;
  in.SetAsString("12");
  c.SetFieldValue(in, 0, nullptr, true);  // converted to the field's type
  in.SetAsString("abcdefgh");
  c.SetFieldValue(in, 1, nullptr, false);  // cut to the field, terminated
  TVFSVariant wide;
  wide.SetAsWideString(u"xy");
  c.SetFieldValue(wide, 2, nullptr, false);
  c.GetFieldValue(v, 0, true);
  EXPECT_EQ(v.GetAsInteger(), 12);
  c.GetFieldValue(v, 1, true);
  EXPECT_EQ(v.GetAsString(), "abcde");
  c.GetFieldValue(v, 2, false);
  EXPECT_EQ(v.GetAsWideString(), u"xy");

  // Five characters and the NUL: the field's full size, so a longer copy would overrun this array.
  char raw[6] = {};
  EXPECT_TRUE(c.GetFieldData(1, raw, c.RecordBuffer));
  EXPECT_STREQ(raw, "abcde");
  c.SetFieldData(1, "hi", c.RecordBuffer);
  // Null data makes the field NULL, which GetFieldData then reports by returning false.
  c.SetFieldData(0, nullptr, c.RecordBuffer);
  EXPECT_FALSE(c.GetFieldData(0, raw, c.RecordBuffer));
  TVFSVariant null(bft::String);
  c.SetFieldValue(null, 1, nullptr, true);
  c.GetFieldValue(v, 1, true);
  EXPECT_TRUE(v.IsNull());

  // Index 4 is one past the last field. Each entry point has its own code, and the last argument
  // selects a different one for the same bad index.
  EXPECT_EQ(error_code([&] { c.GetFieldValue(v, 4, true); }), 20191);
  EXPECT_EQ(error_code([&] { c.GetFieldValue(v, -1, false); }), 10317);
  EXPECT_EQ(error_code([&] { c.SetFieldValue(v, 4, nullptr, true); }), 20192);
  EXPECT_EQ(error_code([&] { c.SetFieldValue(v, 4, nullptr, false); }), 20193);
  EXPECT_EQ(error_code([&] { c.GetFieldData(4, raw, c.RecordBuffer); }), 10005);
  EXPECT_EQ(error_code([&] { c.SetFieldData(4, raw, c.RecordBuffer); }), 10006);
  c.Close();
}

TEST(SqlCursor, RecordsBookmarksAndNormalizedBuffers) {
  Table t;
  testing::MemoryCursor c;
  c.Open(t.fields, t.indexes, t.constraints);
  const auto* base = static_cast<unsigned char*>(c.RecordBuffer);
  for (int i = 0; i < 3; ++i) {
    c.InitRecordBuffer(c.RecordBuffer, false);
    TVFSVariant v;
    v.SetAsInteger(i);
    c.SetFieldValue(v, 0, nullptr, true);
    // Junk after the text's NUL is zeroed before the record is kept.
    c.SetFieldData(1, "ab", c.RecordBuffer);
    // "ab" and its NUL fill bytes 0 to 2 of the text, so byte 4 lies past the end and no string
    // read would show the junk.
    static_cast<unsigned char*>(c.RecordBuffer)[c.FieldDefs.GetItem(1)->MemoryOffset + 4] = 'Z';
    c.Post(true);
    EXPECT_EQ(c.GetBookmarkFlag(c.RecordBuffer), 3);
    EXPECT_EQ(c.GetBookmarkID(c.RecordBuffer).A, i);
  }
  EXPECT_EQ(c.GetRecordCount(), 3);
  // First stands before the first record: gmPrior finds nothing, the first gmNext gives record 0
  // and the second record 1.
  c.First();
  EXPECT_EQ(c.GetRecord(gmPrior), grBOF);
  EXPECT_EQ(c.GetRecord(gmNext), grOK);
  EXPECT_EQ(c.GetRecord(gmNext), grOK);
  EXPECT_EQ(c.CurrentRecordID, (TVFSRecordID{1, 0}));
  // The bookmark area: record id at M, its second part at M + 4, the flag at M + 6.
  std::int32_t a;
  std::memcpy(&a, base + c.BookmarkOffset, 4);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(base[c.BookmarkOffset + 6], 0);
  EXPECT_EQ(base[c.FieldDefs.GetItem(1)->MemoryOffset + 4], 0);

  // The two reads below pass record 2 and reach the end, so the restore has to bring back the
  // record id and clear AtEOF as well. The position must be restored before FreePosition, which
  // also sets the caller's pointer to null.
  void* pos = c.SavePosition();
  EXPECT_EQ(c.GetRecord(gmNext), grOK);
  EXPECT_EQ(c.GetRecord(gmNext), grEOF);
  c.RestorePosition(pos);
  c.FreePosition(pos);
  EXPECT_EQ(pos, nullptr);
  EXPECT_EQ(c.CurrentRecordID, (TVFSRecordID{1, 0}));
  EXPECT_FALSE(c.AtEOF);
  EXPECT_EQ(c.GetRecord(gmCurrent), grOK);
  TVFSVariant v;
  c.GetFieldValue(v, 0, true);
  EXPECT_EQ(v.GetAsInteger(), 1);

  // The caller owns the key buffer and frees it through the memory manager. After InitKeyBuffer
  // the null bit of field 0 is set.
  void* key = c.AllocKeyBuffer();
  c.InitKeyBuffer(key);
  EXPECT_TRUE(GetBufferBit(0, key));
  MemoryManager().FreeAndNillMem(key);
  c.Close();
}

TEST(SqlCursor, RestrictionsIndexesAndProjection) {
  Table t;
  testing::MemoryCursor c;
  c.Open(t.fields, t.indexes, t.constraints);
  // An unknown index name raises no error; it leaves the cursor with no index, id -1.
  c.SetIndexName("nope");
  EXPECT_EQ(c.CurrentIndexID, -1);
  EXPECT_FALSE(c.HasCurrentIndex());
  // Names match without regard to case, and 9 is the ObjectID given in Table. Choosing an index by
  // name alone is no restriction, whereas a range or a list of index fields is.
  c.SetIndexName("pk");
  EXPECT_EQ(c.CurrentIndexID, 9);
  EXPECT_FALSE(c.IsRestricted());
  int start = 0;
  c.SetRange(&start, nullptr, 1, 0, false, false);
  EXPECT_TRUE(c.IsRangeActive());
  EXPECT_TRUE(c.IsRestricted());
  c.CancelRange();
  EXPECT_FALSE(c.IsRangeActive());
  c.SetIndexFieldNames({u"ID"}, {"ASC"}, {"CASE"});
  EXPECT_TRUE(c.HasIndexFieldNames());
  EXPECT_TRUE(c.IsRestricted());
  c.FilterCallback = [](const void*, void*) { return true; };
  EXPECT_TRUE(c.IsFiltered());
  // A filter text needs the expression side; none is registered here.
  EXPECT_EQ(error_code([&] { c.SetFilter("ID > 1", false, false); }), 30339);

  // "x" equals "X" when case is ignored, so the second gets the suffix _1; an empty alias keeps
  // the field's own name.
  c.SetProjection({"NAME", "ID", "W"}, {"X", "x", ""});
  ASSERT_EQ(c.VisibleFieldDefs.GetCount(), 3);
  EXPECT_EQ(c.VisibleFieldDefs.GetItem(0)->Name, "X");
  EXPECT_EQ(c.VisibleFieldDefs.GetItem(1)->Name, "x_1");
  EXPECT_EQ(c.VisibleFieldDefs.GetItem(1)->FieldNo, 0);
  EXPECT_EQ(c.VisibleFieldDefs.GetItem(2)->Name, "W");
  c.InitRecordBuffer(c.RecordBuffer, false);
  TVFSVariant v;
  v.SetAsInteger(5);
  c.SetFieldValue(v, 1, nullptr, false);  // visible 1 is the table's ID
  // The last argument picks the numbering: false counts the visible fields, true the table's own.
  // The value written as visible 1 is therefore read back as table field 0.
  c.GetFieldValue(v, 0, true);
  EXPECT_EQ(v.GetAsInteger(), 5);
  // In turn: fewer aliases than fields, no fields at all, and a field the table lacks.
  EXPECT_EQ(error_code([&] { c.SetProjection({"ID"}, {}); }), 10321);
  EXPECT_EQ(error_code([&] { c.SetProjection({}, {}); }), 10322);
  EXPECT_EQ(error_code([&] { c.SetProjection({"NONE"}, {""}); }), 10323);

  EXPECT_EQ(error_code([&] { c.RenameField("NONE", "X"); }), 30345);
  // The clash with NAME is found although the case differs.
  EXPECT_EQ(error_code([&] { c.RenameField("ID", "name"); }), 30346);
  c.RenameField("ID", "KEY");
  EXPECT_NE(c.FieldDefs.FindByName("key"), nullptr);
  c.Close();
}

TEST(SqlSession, NamedObjectsAndTransactions) {
  testing::MemorySession s;
  auto named = std::make_unique<TVFSSessionNamedObject>();
  // The bytes e9 and c9 are the small and capital forms of one accented letter in Latin-1, so the
  // match must fold case beyond ASCII.
  named->Name = "Temp\xe9";
  s.AddNamedObject(std::move(named));
  auto again = std::make_unique<TVFSSessionNamedObject>();
  again->Name = "TEMP\xc9";
  // The session takes ownership in the call below, so the plain pointer is taken before the move.
  auto* kept = again.get();
  s.AddNamedObject(std::move(again));  // replaces the one of that name
  EXPECT_EQ(s.NamedObjects.size(), 1u);
  EXPECT_EQ(s.FindNamedObjectByName("temp\xe9"), kept);

  // Objects with an id are replaced by id: the second 42 takes the first one's place, leaving two
  // objects with the named one above.
  s.AddNamedObject(std::make_unique<TVFSSessionNamedObjectSequenceValue>(42, 7));
  s.AddNamedObject(std::make_unique<TVFSSessionNamedObjectSequenceValue>(42, 8));
  auto* seq = dynamic_cast<TVFSSessionNamedObjectSequenceValue*>(s.FindNamedObjectByID(42));
  ASSERT_NE(seq, nullptr);
  EXPECT_EQ(seq->LastValue, 8);
  EXPECT_EQ(s.NamedObjects.size(), 2u);
  s.DeleteNamedObject(42);
  EXPECT_EQ(s.FindNamedObjectByID(42), nullptr);

  // Ending a transaction that was never started is an error, the same one for Commit and Rollback.
  EXPECT_EQ(error_code([&] { s.Commit(false); }), 20229);
  EXPECT_EQ(error_code([&] { s.Rollback(); }), 20229);
  s.StartTransaction();
  s.Commit(true);
  EXPECT_FALSE(s.InTransaction);
}

}  // namespace
}  // namespace nelvo::sql
