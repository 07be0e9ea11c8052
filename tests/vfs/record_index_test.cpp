// The B-tree record index through a test table data: building over existing
// records, navigation with its answers and flags, the position cache,
// record numbers, uniqueness, maintenance and range scans.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>

#include "sqlbase/excepts.h"
#include "support/record_support.h"
#include "vfs/btree_record_index.h"
#include "vfs/table_data.h"

namespace nelvo::vfs {
namespace {

using sql::EVFSException;
using testing::FieldSpec;
using testing::make_fields;
using testing::RealIndexes;
using testing::TestCursor;
using testing::TestDatabaseData;
using testing::TestSession;
using testing::TestTableData;
namespace aft = sql::aft;

// Runs f and turns a thrown EVFSException into its ErrorCode, so an error can be compared as a
// number; 0 means f returned normally. Any other exception type is not caught here and fails the
// test.
std::int32_t code_of_ri(const std::function<void()>& f) {
  try {
    f();
  } catch (const EVFSException& e) {
    return e.ErrorCode;
  }
  return 0;
}

// Table T (ID INTEGER, K INTEGER, NAME STRING(30)) with B-tree indexes.
struct IndexTable {
  // The cursor is built from references to db and session, so it is declared after them: members
  // are destroyed in reverse order, and the cursor goes first.
  RealIndexes real;
  TestDatabaseData db;
  TestSession session;
  std::unique_ptr<TestCursor> cursor;

  IndexTable() {
    db.ConnectSession(session);
    // The tests pass this same 1 as the first argument of the index and table calls.
    session.SessionID = 1;
    cursor = std::make_unique<TestCursor>(db, session, "T");
    sql::TVFSFieldDefs f;
    make_fields(f, {{"ID", aft::Integer}, {"K", aft::Integer}, {"NAME", aft::String, 30}});
    cursor->CreateTable(f, {}, {});
  }
  TestTableData& t() { return static_cast<TestTableData&>(cursor->table()); }
  // Goes through the cursor, so every index the table already has is maintained on the way. With
  // null_k the value k is ignored, and a null name leaves NAME unset. A refused insert is reported
  // but does not stop the test.
  TVFSRecordID insert(std::int32_t id, std::int32_t k, const char* name = "x", bool null_k = false) {
    cursor->new_record();
    cursor->set_int("ID", id);
    if (null_k) cursor->set_null("K");
    else cursor->set_int("K", k);
    if (name) cursor->set_text("NAME", name);
    EXPECT_TRUE(cursor->insert());
    return cursor->CurrentRecordID;
  }
  // Empty orders mean ASC for every column, and the comparison is always "CASE". The object id is
  // read back by name from the index manager's definitions, so a test must not use one name for
  // two indexes of the same table.
  std::int32_t add_index(const char* name, std::vector<WideString> columns, bool unique = false,
                         std::vector<std::string> orders = {}) {
    sql::TVFSIndexDef def;
    def.Name = name;
    if (orders.empty()) orders.assign(columns.size(), "ASC");
    def.SetColumns(columns, orders, std::vector<std::string>(columns.size(), "CASE"));
    def.Unique = unique;
    cursor->AddIndex(def);
    return t().IndexManager->IndexDefs.FindByName(name)->ObjectID;
  }
  // The cast is to a reference, so an index of another class throws std::bad_cast instead of
  // giving a null pointer.
  TVFSBTreeRecordIndex& index(std::int32_t id) {
    return dynamic_cast<TVFSBTreeRecordIndex&>(*t().IndexManager->GetIndex(id));
  }
  // Reads the whole record with the table's record manager, not through an index, which makes it
  // usable both as the expected value and as the key buffer of a search.
  std::vector<unsigned char> record(const TVFSRecordID& id) {
    std::vector<unsigned char> buffer(static_cast<std::size_t>(t().GetMemoryRecordSize()));
    TVFSNavigationInfo info;
    info.RecordID = id;
    info.RecordBuffer = buffer.data();
    t().RecordManager->GetRecord(1, info);
    EXPECT_EQ(info.Result, grOK);
    return buffer;
  }
  // Returns -999 when GetRecordFieldData returns false. No test here stores that value in a field,
  // so it cannot be mistaken for data.
  std::int32_t field(const std::vector<unsigned char>& buffer, const char* name) {
    std::int32_t v = 0;
    return GetRecordFieldData(t().FieldManager->FieldDefs.IndexOfName(name), t().FieldManager->FieldDefs, &v,
                              buffer.data())
               ? v
               : -999;
  }
  // A key buffer (a record buffer) with K = k.
  std::vector<unsigned char> key_k(std::int32_t k) {
    // The buffer starts as zeros, so no null bit is set and the fields other than K hold zeros.
    // Only an index on K can be searched with it.
    std::vector<unsigned char> key(static_cast<std::size_t>(t().GetMemoryRecordSize()), 0);
    SetRecordFieldData(t().FieldManager->FieldDefs.IndexOfName("K"), t().FieldManager->FieldDefs, &k, key.data());
    return key;
  }
  std::vector<unsigned char> key_name(const std::string& text) {
    std::vector<unsigned char> key(static_cast<std::size_t>(t().GetMemoryRecordSize()), 0);
    // 30 characters of NAME and a closing zero. The text must be at most 30 bytes long, or the
    // zero is lost and the copy may run past the string.
    std::string value(31, '\0');
    std::memcpy(value.data(), text.data(), text.size());
    SetRecordFieldData(t().FieldManager->FieldDefs.IndexOfName("NAME"), t().FieldManager->FieldDefs, value.data(),
                       key.data());
    return key;
  }
};

TEST(VfsRecordIndex, CreateIndexCoversEveryRecordAndAnEmptyTableGetsOneEmptyLeaf) {
  IndexTable table;
  const std::int32_t empty = table.add_index("EMPTY_K", {u"K"});
  auto& e = table.index(empty);
  TVFSKeyPath path;
  // An empty tree has no entry to stand on, so GoFirst returns false and a move from BeforeFirst
  // answers grNotFound rather than an end-of-table result.
  EXPECT_FALSE(e.GoFirst(1, path));
  TVFSNavigationInfo info;
  info.Mode = grmNext;
  info.BeforeFirst = true;
  std::vector<unsigned char> buffer(static_cast<std::size_t>(table.t().GetMemoryRecordSize()));
  info.RecordBuffer = buffer.data();
  e.GetRecord(1, info, 0, nullptr);
  EXPECT_EQ(info.Result, grNotFound);
  // The empty index goes before the inserts, so that BY_K below is built from a full table in one
  // go and not grown record by record. The reference e must not be used after this.
  table.t().DropIndex(empty, table.cursor.get());

  // The fixed seed gives the same keys on every run: 1000 records over 200 values, so about five
  // records share each key.
  std::mt19937 rng(7);
  for (int i = 0; i < 1000; ++i) table.insert(i, static_cast<std::int32_t>(rng() % 200), "n");
  const std::int32_t id = table.add_index("BY_K", {u"K"});
  testing::check_engine(table.t(), {1});
  // Several leaves: record numbers walk them.
  EXPECT_GT(table.index(id).GetRecordNo(1, table.cursor->CurrentRecordID,
                                        table.record(table.cursor->CurrentRecordID).data()),
            0);
  // Either drop may raise the error as far as this line can tell, but a run that got through both
  // would give 0 and fail.
  EXPECT_EQ(code_of_ri([&] { table.index(id).DropIndex(1); table.index(id).DropIndex(1); }), 20119);
}

TEST(VfsRecordIndex, NavigationAnswersAndFlags) {
  IndexTable table;
  const std::vector<std::int32_t> keys = {5, 1, 9, 3};
  for (std::size_t i = 0; i < keys.size(); ++i) table.insert(static_cast<std::int32_t>(i), keys[i]);
  auto& index = table.index(table.add_index("BY_K", {u"K"}));
  std::vector<unsigned char> buffer(static_cast<std::size_t>(table.t().GetMemoryRecordSize()));
  // Takes info by value and returns the changed copy, so a caller's flags survive the call. The
  // shared buffer works both ways: going in it holds the key of the record the move starts from,
  // coming out it holds the record reached.
  const auto get = [&](TVFSNavigationInfo info) {
    info.RecordBuffer = buffer.data();
    index.GetRecord(1, info, 0, nullptr);
    return info;
  };
  struct Case {
    std::uint8_t mode;
    bool before_first, after_last;
    std::int32_t from_key;  // -1: no current record
    std::uint8_t result;
    std::int32_t key;  // of the record reached
    bool bof, eof;
  };
  std::map<std::int32_t, TVFSRecordID> by_key;
  // Each key costs one full walk of the index. The result of one step is the start of the next:
  // the id and the buffer carry the position, and BeforeFirst must come back false, or the walk
  // would start over without end.
  for (std::int32_t k : keys) {
    TVFSNavigationInfo info;
    info.Mode = grmNext;
    info.BeforeFirst = true;
    // Find by walking: the id of the record with that key.
    for (info = get(info); info.Result == grOK; info.Mode = grmNext, info = get(info))
      if (table.field(buffer, "K") == k) by_key[k] = info.RecordID;
  }
  // The keys lie in the order 1, 3, 5, 9. When a flag is set it decides the answer and the mode
  // does not: from BeforeFirst both grmNext and grmPrior reach 1, from AfterLast both reach 9.
  // Without a flag, 3 leads to 5 or to 1, and a step past either end sets the flag of that end.
  const Case cases[] = {
      {grmNext, true, false, -1, grOK, 1, false, false},   {grmPrior, true, false, -1, grOK, 1, false, false},
      {grmPrior, false, true, -1, grOK, 9, false, false},  {grmNext, false, true, -1, grOK, 9, false, false},
      {grmNext, false, false, 3, grOK, 5, false, false},   {grmPrior, false, false, 3, grOK, 1, false, false},
      {grmNext, false, false, 9, grEOF, -1, false, true},  {grmPrior, false, false, 1, grBOF, -1, true, false},
  };
  for (const Case& c : cases) {
    TVFSNavigationInfo info;
    info.Mode = c.mode;
    info.BeforeFirst = c.before_first;
    info.AfterLast = c.after_last;
    if (c.from_key >= 0) {
      info.RecordID = by_key[c.from_key];
      // The index finds the starting entry by its key, so the buffer must hold the starting record
      // and not the one left by the case before.
      buffer = table.record(info.RecordID);
    }
    info = get(info);
    EXPECT_EQ(info.Result, c.result) << int(c.mode) << " from " << c.from_key;
    if (c.key >= 0) {
      EXPECT_EQ(table.field(buffer, "K"), c.key);
    }
    EXPECT_EQ(info.BeforeFirst, c.bof);
    EXPECT_EQ(info.AfterLast, c.eof);
  }
  // An index has no answer to grmCurrent; it raises 20053 instead of returning a result.
  TVFSNavigationInfo current;
  current.Mode = grmCurrent;
  EXPECT_EQ(code_of_ri([&] { get(current); }), 20053);
}

TEST(VfsRecordIndex, PositionCacheIsUsedOnlyWithItsStampAndAValidPath) {
  IndexTable table;
  // Each key from 0 to 49 is held by 12 records, so the twenty steps below pass the 12 entries
  // with K = 0 and stop on the eighth with K = 1.
  for (int i = 0; i < 600; ++i) table.insert(i, i % 50);
  auto& index = table.index(table.add_index("BY_K", {u"K"}));
  std::vector<unsigned char> buffer(static_cast<std::size_t>(table.t().GetMemoryRecordSize()));
  TVFSIndexPositionCache cache;
  TVFSNavigationInfo info;
  info.Mode = grmNext;
  info.BeforeFirst = true;
  info.RecordBuffer = buffer.data();
  // The first call starts from BeforeFirst, the others from the record just reached. All of them
  // pass the stamp 42, which is the one the cache is valid for afterwards.
  for (int i = 0; i < 20; ++i) index.GetRecord(1, info, 42, &cache), info.Mode = grmNext;
  ASSERT_EQ(info.Result, grOK);
  EXPECT_EQ(cache.RecordID, info.RecordID);
  const TVFSRecordID at = info.RecordID;
  // A buffer that names no entry: only the cache can place the move.
  std::vector<unsigned char> wrong = table.key_k(777);
  const auto move_from = [&](std::int32_t stamp, TVFSIndexPositionCache* c) {
    TVFSNavigationInfo m;
    m.Mode = grmNext;
    m.RecordID = at;
    std::vector<unsigned char> b = wrong;
    m.RecordBuffer = b.data();
    index.GetRecord(1, m, stamp, c);
    return m;
  };
  // GetRecord writes to the cache it is given, so every attempt works on a fresh copy of the good
  // one.
  TVFSIndexPositionCache copy = cache;
  EXPECT_EQ(move_from(42, &copy).Result, grOK);  // the cached path, one step on
  copy = cache;
  EXPECT_EQ(move_from(43, &copy).Result, grNotFound);  // stale stamp: looked up by key, not there
  copy = cache;
  copy.IndexID += 1;
  EXPECT_EQ(move_from(42, &copy).Result, grNotFound);  // another index's cache
  // Damaged paths with the right stamp are checked against the tree first.
  for (int damage = 0; damage < 4; ++damage) {
    copy = cache;
    TVFSKeyPathLevel& leaf = copy.Path.Levels[copy.Path.Count - 1];
    if (damage == 0) leaf.EntryNo = 5000;
    if (damage == 1) leaf.PageNo = 1 << 20;
    if (damage == 2) copy.Path.Levels[0].PageNo = leaf.PageNo;
    // The remainder wraps from the leaf's last entry to its first, so the entry number stays
    // within the leaf.
    if (damage == 3) leaf.EntryNo = (leaf.EntryNo + 1) % leaf.EntryCount;
    EXPECT_EQ(move_from(42, &copy).Result, grNotFound) << damage;
  }
}

// The starting id belongs to no record, as if it had been deleted, and the buffer still holds its
// key 2. Of the keys 1, 2, 2, 2, 3 the next must be 3 and the prior 1: none of the three equal
// entries may be returned, because nothing tells on which side of them the lost record lay.
TEST(VfsRecordIndex, NearKeySkipsTheVanishedRecordsDuplicates) {
  IndexTable table;
  for (std::int32_t k : {1, 2, 2, 2, 3}) table.insert(k * 10, k);
  auto& index = table.index(table.add_index("BY_K", {u"K"}));
  std::vector<unsigned char> buffer = table.key_k(2);
  for (std::uint8_t mode : {grmNext, grmPrior}) {
    TVFSNavigationInfo info;
    info.Mode = mode;
    info.RecordID = {9999, 0};
    std::vector<unsigned char> b = buffer;
    info.RecordBuffer = b.data();
    index.GetRecordNearKey(1, info, 0, nullptr);
    ASSERT_EQ(info.Result, grOK);
    EXPECT_EQ(table.field(b, "K"), mode == grmNext ? 3 : 1);
  }
}

TEST(VfsRecordIndex, RecordNumbersAcrossLeaves) {
  IndexTable table;
  std::vector<TVFSRecordID> ids;
  // K falls from 999 to 0 while the index sorts it upwards, so index order is insertion order
  // reversed.
  for (int i = 0; i < 1000; ++i) ids.push_back(table.insert(i, 999 - i));
  auto& index = table.index(table.add_index("BY_K", {u"K"}));
  const std::int64_t n = static_cast<std::int64_t>(ids.size());
  for (std::int64_t no : {std::int64_t{1}, std::int64_t{2}, std::int64_t{400}, n}) {
    TVFSRecordID id;
    // Record numbers count from 1. For example, number 400 must be ids[600], the record with K =
    // 999 - 600 = 399.
    index.GetRecordIDByNo(1, id, no);
    // K descends with insertion: number no holds the record inserted last - no + 1.
    EXPECT_EQ(id, ids[static_cast<std::size_t>(n - no)]);
    EXPECT_EQ(index.GetRecordNo(1, id, table.record(id).data()), no);
  }
  TVFSRecordID id;
  // Both sides of the valid range 1 to n raise the same error.
  EXPECT_EQ(code_of_ri([&] { index.GetRecordIDByNo(1, id, n + 1); }), 20075);
  EXPECT_EQ(code_of_ri([&] { index.GetRecordIDByNo(1, id, 0); }), 20075);
  // The key 3 exists but the record id does not, so -1 shows that a matching key alone is not
  // enough.
  EXPECT_EQ(index.GetRecordNo(1, {123456, 0}, table.key_k(3).data()), -1);
  // Paths that leave the tree.
  TVFSKeyPath path;
  ASSERT_TRUE(index.GoFirst(1, path));
  TVFSKeyPath bad = path;
  // The first path has an entry past the leaf's end, the second claims one level more than the
  // tree has. Both must be refused instead of being read as a page position.
  bad.Levels[bad.Count - 1].EntryNo = 4000;
  EXPECT_EQ(code_of_ri([&] { index.GetRecordIDAtPath(1, bad, id); }), 20075);
  bad = path;
  bad.Count = path.Count + 1;
  EXPECT_EQ(code_of_ri([&] { index.GetRecordIDAtPath(1, bad, id); }), 20075);
  // The undamaged path still works after the failures and leads to K = 0, the record inserted
  // last.
  index.GetRecordIDAtPath(1, path, id);
  EXPECT_EQ(id, ids.back());
  // Path numbers round-trip through the bitmap numbering.
  const std::int64_t number = path.ToNumber(index.GetPathBase());
  TVFSKeyPath back;
  back.FromNumber(number, index.GetPathBase());
  index.GetRecordIDAtPath(1, back, id);
  EXPECT_EQ(id, ids.back());
}

TEST(VfsRecordIndex, UniqueIndexRefusesASecondNullAndUpdatesOutsideTheKeyTouchNoPage) {
  IndexTable table;
  // The null must be in the table before the unique index is built, so that it is an entry of the
  // index when CanInsertKey is asked.
  table.insert(1, 0, "a", true);
  table.insert(2, 5, "b");
  auto& index = table.index(table.add_index("U_K", {u"K"}, true));
  EXPECT_FALSE(index.CanInsertKey(1, table.key_k(5).data()));
  EXPECT_TRUE(index.CanInsertKey(1, table.key_k(6).data()));
  // No record holds K = 0 as a value, so once the null bit is set a refusal can come only from the
  // null already in the index.
  std::vector<unsigned char> null_k = table.key_k(0);
  sql::SetBufferBit(true, table.t().FieldManager->FieldDefs.IndexOfName("K"), null_k.data());
  EXPECT_FALSE(index.CanInsertKey(1, null_k.data()));
  // Committing first clears away the pages written by the inserts and the index build, so the
  // count of pending pages taken below has something small to stand against.
  table.t().CommitChanges(1, false);

  // An update of NAME only: the index leaves every page alone.
  TestCursor& c = *table.cursor;
  // The cursor's buffer must hold the stored record before edit, so that old and new values differ
  // in NAME alone.
  std::memcpy(c.RecordBuffer, table.record(c.CurrentRecordID).data(), table.t().GetMemoryRecordSize());
  c.edit();
  c.set_text("NAME", "changed");
  const std::int32_t before = table.t().pages().pending(1);
  // Both forms of the call are made, and the count of session 1's pending pages must be the same
  // after them as before.
  index.UpdateRecord(c, true);
  index.UpdateRecord(c, false);
  EXPECT_EQ(table.t().pages().pending(1), before);
  EXPECT_TRUE(c.update());
  c.edit();
  // The opposite case: K goes from 5 to 7, so the index entry really has to move, and the engine
  // check then runs over the result.
  c.set_int("K", 7);
  EXPECT_TRUE(c.update());
  testing::check_engine(table.t(), {1});
}

// Record ids a range scan returns.
std::vector<TVFSRecordID> range_ids(TVFSBTreeRecordIndex& index, const sql::TVFSScanSearchCondition* start,
                                    const sql::TVFSScanSearchCondition* end, bool forward) {
  std::vector<TVFSRecordID> out;
  TVFSIndexRangeState* state = index.CreateRangeState();
  TVFSRecordID id;
  for (bool first = true; index.GetRangeRecord(1, first, state, id, nullptr, end, start, forward); first = false)
    out.push_back(id);
  // A range state belongs to whoever created it and has to be handed back to the same index.
  index.FreeRangeState(state);
  return out;
}

TEST(VfsRecordIndex, RangeScansInRecordIdOrderBothWaysAndByPrefix) {
  IndexTable table;
  std::vector<TVFSRecordID> sevens;
  const char* names[] = {"abc", "abd", "b", "ab", "a", "abz"};
  // K repeats every 9 records and the name every 6, so each key has 100 records and each name 150.
  for (int i = 0; i < 900; ++i) {
    const auto id = table.insert(i, i % 9, names[i % 6]);
    if (i % 9 == 7) sevens.push_back(id);
  }
  auto& by_k = table.index(table.add_index("BY_K", {u"K"}));
  auto& by_name = table.index(table.add_index("BY_NAME", {u"NAME"}));
  sql::TVFSScanSearchCondition eq(true);
  std::vector<unsigned char> key = table.key_k(7);
  eq.Kind = sql::sk::Equal;
  eq.Key = key.data();
  eq.KeyColumnCount = 1;
  // Entries with equal keys lie in record id order, and the ids here grow with insertion, so the
  // list gathered during the inserts is the exact expected order.
  EXPECT_EQ(range_ids(by_k, &eq, nullptr, true), sevens);
  auto reversed = sevens;
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(range_ids(by_k, &eq, nullptr, false), reversed);

  std::vector<unsigned char> prefix = table.key_name("ab");
  eq.Key = prefix.data();
  eq.PartialKey = true;
  std::size_t expected = 0;
  // rfind with position 0 tests for a leading "ab". It holds for abc, abd, ab and abz but not for
  // b and a, so 4 of 6 names match and 600 records are expected.
  for (int i = 0; i < 900; ++i) expected += std::string(names[i % 6]).rfind("ab", 0) == 0;
  const auto found = range_ids(by_name, &eq, nullptr, true);
  EXPECT_EQ(found.size(), expected);
  auto backward = range_ids(by_name, &eq, nullptr, false);
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(backward, found);
  for (const auto& id : found) {
    const auto r = table.record(id);
    // Reads the name straight from its place in the record buffer, relying on the closing zero the
    // string field is stored with.
    const std::string name(reinterpret_cast<const char*>(r.data() + table.t().FieldManager->FieldDefs.FindByName("NAME")->MemoryOffset));
    EXPECT_EQ(name.rfind("ab", 0), 0u) << name;
  }

  // A scan resumed from a record of the range goes on with the next one.
  eq.Key = key.data();
  eq.PartialKey = false;
  // A new state with first set to false has no position of its own, so the scan must find its
  // place from the id and the record buffer.
  TVFSIndexRangeState* state = by_k.CreateRangeState();
  TVFSRecordID id = sevens[3];
  auto buffer = table.record(id);
  ASSERT_TRUE(by_k.GetRangeRecord(1, false, state, id, buffer.data(), nullptr, &eq, true));
  EXPECT_EQ(id, sevens[4]);
  // The state has already given a record, so asking it for a first one raises 20078. A null state
  // raises 20077.
  EXPECT_EQ(code_of_ri([&] { by_k.GetRangeRecord(1, true, state, id, nullptr, nullptr, &eq, true); }), 20078);
  by_k.FreeRangeState(state);
  EXPECT_EQ(code_of_ri([&] { by_k.GetRangeRecord(1, true, nullptr, id, nullptr, nullptr, &eq, true); }), 20077);
}

TEST(VfsRecordIndex, EqualityScansEndAtTheLastEqualEntryAcrossLeaves) {
  // Runs of equal keys of every length from one to many, so that runs end
  // inside a leaf, at its last entry and in the next leaf; single entries
  // (what a unique key has) everywhere in between.
  IndexTable table;
  std::map<std::int32_t, std::vector<TVFSRecordID>> by_value;
  std::mt19937 rng(25);
  std::int32_t k = 0;
  for (int i = 0; i < 1000;) {
    // Runs are 1 to 3 records long and mostly 2: half of the draws fix 2, the rest spread over 1,
    // 2 and 3. The last run may be cut short when the 1000 records are reached.
    const int run = rng() % 2 == 0 ? 2 : 1 + static_cast<int>(rng() % 3);
    for (int j = 0; j < run && i < 1000; ++j, ++i) by_value[k].push_back(table.insert(i, k));
    k += 2;  // odd values are missing
  }
  auto& by_k = table.index(table.add_index("BY_K", {u"K"}));
  // The cases one look at a leaf cannot decide: a run that starts at a
  // leaf's last entry, or ends at a leaf's first, and goes on past it.
  std::int32_t starts_at_leaf_end = 0, ends_at_leaf_start = 0;
  for (const auto& [value, ids] : by_value) {
    if (ids.size() < 2) continue;
    TVFSKeyPath a, b;
    // Equal entries lie in record id order, so the first and the last id of a run give the paths
    // of its two ends.
    ASSERT_TRUE(by_k.FindRecordPath(1, ids.front(), a, table.record(ids.front()).data()));
    ASSERT_TRUE(by_k.FindRecordPath(1, ids.back(), b, table.record(ids.back()).data()));
    const TVFSKeyPathLevel& first = a.Levels[a.Count - 1];
    // A run of two or more that starts at its leaf's last entry must go on in the next leaf; one
    // whose last entry is number 0 must have begun in the leaf before.
    starts_at_leaf_end += first.EntryNo == first.EntryCount - 1;
    ends_at_leaf_start += b.Levels[b.Count - 1].EntryNo == 0;
  }
  // Guards the test itself: if another seed or entry size no longer produced these two cases, the
  // scans below would pass without having met them.
  EXPECT_GT(starts_at_leaf_end, 0);
  EXPECT_GT(ends_at_leaf_start, 0);
  sql::TVFSScanSearchCondition eq(true);
  eq.Kind = sql::sk::Equal;
  eq.KeyColumnCount = 1;
  // From -1, below every key, to k, which after the loop is one step above the last value used.
  // That covers both outsides and every odd gap, where the scan must return nothing.
  for (std::int32_t v = -1; v <= k; ++v) {
    std::vector<unsigned char> key = table.key_k(v);
    eq.Key = key.data();
    const auto it = by_value.find(v);
    const std::vector<TVFSRecordID> expected = it == by_value.end() ? std::vector<TVFSRecordID>{} : it->second;
    ASSERT_EQ(range_ids(by_k, &eq, nullptr, true), expected) << "K = " << v;
    auto reversed = expected;
    std::reverse(reversed.begin(), reversed.end());
    ASSERT_EQ(range_ids(by_k, &eq, nullptr, false), reversed) << "K = " << v;
    // Resumed from each record of the run: the next one, none after the last.
    for (std::size_t i = 0; i < expected.size(); ++i) {
      TVFSIndexRangeState* state = by_k.CreateRangeState();
      TVFSRecordID id = expected[i];
      auto buffer = table.record(id);
      const bool more = by_k.GetRangeRecord(1, false, state, id, buffer.data(), nullptr, &eq, true);
      by_k.FreeRangeState(state);
      // The scan may go on only while a record of the run remains. After the last one it must
      // stop, although the index itself has further entries.
      ASSERT_EQ(more, i + 1 < expected.size()) << "K = " << v << ", entry " << i;
      if (more) {
        ASSERT_EQ(id, expected[i + 1]);
      }
    }
  }
}

TEST(VfsRecordIndex, AScanGivesTheTreesOwnWalkAndASearchForItsLastRecordFindsItWhereItLies) {
  // Runs of equal keys over many leaves, so that steps cross leaves and a
  // search by key alone would land on the run's first entry.
  IndexTable table;
  constexpr int kRecords = 900;
  // 7919 leaves 89 when divided by 90, so K runs 0, 89, 88 and so on: every value comes up ten
  // times, and records with equal keys are inserted far apart.
  for (int i = 0; i < kRecords; ++i) table.insert(i, (i * 7919) % 90);
  auto& by_k = table.index(table.add_index("BY_K", {u"K"}));
  for (const bool forward : {true, false}) {
    std::vector<TVFSRecordID> walk;
    std::vector<TVFSKeyPath> paths;
    TVFSKeyPath p;
    // The plain walk along the tree is the reference. The path is stored at each step, so a later
    // search can be compared with the exact place and not only with the record id.
    for (bool ok = forward ? by_k.GoFirst(1, p) : by_k.GoLast(1, p); ok;
         ok = forward ? by_k.GoNext(1, p) : by_k.GoPrior(1, p)) {
      TVFSRecordID id;
      by_k.ReadReferenceAtPath(1, p, id);
      walk.push_back(id);
      paths.push_back(p);
    }
    ASSERT_EQ(walk.size(), static_cast<std::size_t>(kRecords));
    ASSERT_GT(paths.front().Count, 1) << "the tree must have more than one leaf";
    TVFSIndexRangeState* state = by_k.CreateRangeState();
    std::vector<TVFSRecordID> scanned;
    TVFSRecordID id;
    // With both conditions null the range is the whole index, so the scan must visit exactly what
    // the walk visited.
    for (bool first = true; by_k.GetRangeRecord(1, first, state, id, nullptr, nullptr, nullptr, forward);
         first = false) {
      scanned.push_back(id);
      // The search from the record the scan returned: the entry of that
      // record, not of the first record with its key.
      if (scanned.size() % 7 != 1) continue;
      TVFSKeyPath found;
      ASSERT_TRUE(by_k.FindRecordPath(1, id, found, table.record(id).data()));
      ASSERT_EQ(found.Compare(paths[scanned.size() - 1]), 0) << "record " << scanned.size() - 1;
      ASSERT_EQ(found.Levels[found.Count - 1].PageNo, paths[scanned.size() - 1].Levels[found.Count - 1].PageNo);
    }
    by_k.FreeRangeState(state);
    EXPECT_EQ(scanned, walk) << (forward ? "forward" : "backward");
  }

  // The tree changes after a step (entries before the record's move it to
  // another place): the search finds the record where it lies now.
  TVFSIndexRangeState* state = by_k.CreateRangeState();
  TVFSRecordID id;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(by_k.GetRangeRecord(1, i == 0, state, id, nullptr, nullptr, nullptr, true));
  by_k.FreeRangeState(state);
  // -1 sorts before every key present, so 100 new entries go in ahead of the record found above,
  // the fifth with K = 0.
  for (int i = 0; i < 100; ++i) table.insert(kRecords + i, -1);
  TVFSKeyPath found;
  ASSERT_TRUE(by_k.FindRecordPath(1, id, found, table.record(id).data()));
  TVFSRecordID at;
  // The path alone proves little after the change, so the entry it leads to is read back and
  // compared with the id.
  by_k.ReadReferenceAtPath(1, found, at);
  EXPECT_EQ(at, id);
  testing::check_engine(table.t(), {1});
}

TEST(VfsRecordIndex, EstimatesStayWithinTheTotal) {
  IndexTable table;
  std::mt19937 rng(11);
  for (int i = 0; i < 1000; ++i) table.insert(i, static_cast<std::int32_t>(rng() % 100));
  auto& index = table.index(table.add_index("BY_K", {u"K"}));
  const std::uint8_t kinds[] = {sql::sk::Equal, sql::sk::Before, sql::sk::After, sql::sk::BeforeOrEqual,
                                sql::sk::AfterOrEqual};
  for (int round = 0; round < 200; ++round) {
    // Search keys run from -10 to 109 while stored keys run from 0 to 99, so ranges also begin or
    // end outside the data. The kinds are drawn freely, which includes pairs that contradict each
    // other; the estimate must stay between 0 and the total even then.
    std::vector<unsigned char> ka = table.key_k(static_cast<std::int32_t>(rng() % 120) - 10);
    std::vector<unsigned char> kb = table.key_k(static_cast<std::int32_t>(rng() % 120) - 10);
    sql::TVFSScanSearchCondition a(true), b(true);
    a.Kind = kinds[rng() % 5];
    b.Kind = kinds[rng() % 5];
    a.Key = ka.data();
    b.Key = kb.data();
    a.KeyColumnCount = b.KeyColumnCount = 1;
    const std::int64_t n = index.EstimateRangeCount(1, &a, round % 2 ? &b : nullptr, 1000);
    EXPECT_GE(n, 0);
    EXPECT_LE(n, 1000);
  }
  // An equality on a key held by about a hundredth of the records.
  std::vector<unsigned char> k = table.key_k(42);
  sql::TVFSScanSearchCondition eq(true);
  eq.Kind = sql::sk::Equal;
  eq.Key = k.data();
  eq.KeyColumnCount = 1;
  // About 10 of the 1000 records have this key. The limit of 100 leaves room for a rough estimate
  // but rules out one that ignores the condition.
  EXPECT_LT(index.EstimateRangeCount(1, &eq, nullptr, 1000), 100);
}

}  // namespace
}  // namespace nelvo::vfs
