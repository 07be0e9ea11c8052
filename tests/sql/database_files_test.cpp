// Database connections and data sets on real database files through the
// storage engine's own sessions and cursors, in a NELVO_ROOT sandbox: create,
// open, close and reopen, the format check, transactions, the open errors
// and the password, deleting a file that is held open, the BLOB cache while
// browsing, key searches and ranges over a generated table, and two
// processes on one multi-user file.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>

#include "core/clock.h"
#include "dataset_support.h"
#include "error_support.h"
#include "support/child_process.h"
#include "vfs/blob_pages.h"
#include "vfs/disk_table_data.h"

namespace nelvo::sql {
namespace {

using testing::CreateFileTable;
using testing::FileTableDataSet;
using testing::error_text;
using testing::error_code;

// Adds fields of the given types (a STRING of 20 characters).
void add_fields(TVFSFieldDefs& defs, std::initializer_list<std::pair<const char*, TVFSAdvancedFieldType>> fields) {
  for (const auto& [name, type] : fields) testing::add_field(defs, name, type, type == aft::String ? 20 : 0);
}

// ID, N and NAME.
struct CounterFields {
  TVFSFieldDefs defs;
  CounterFields() { add_fields(defs, {{"ID", aft::Integer}, {"N", aft::Integer}, {"NAME", aft::String}}); }
};

const TVFSFieldDefs& counter_fields() {
  static const CounterFields fields;
  return fields.defs;
}

std::vector<int> column_of(TDataSet& ds, const char* field) {
  std::vector<int> out;
  ds.First();
  while (!ds.Eof()) {
    out.push_back(ds.FieldByName(field).AsInteger());
    ds.Next();
  }
  return out;
}

void add_row(TDataSet& ds, int id, int n, const std::string& name = "") {
  ds.Append();
  ds.FieldByName("ID").SetAsInteger(id);
  ds.FieldByName("N").SetAsInteger(n);
  ds.FieldByName("NAME").SetAsString(name.empty() ? "row " + std::to_string(id) : name);
  ds.Post();
}

void patch_byte(const std::string& file, std::streamoff at, char value) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(at);
  f.put(value);
}

int read_byte(const std::string& file, std::streamoff at) {
  std::ifstream f(file, std::ios::binary);
  f.seekg(at);
  return f.get();
}

void patch_version(const std::string& file, double version) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(18);
  f.write(reinterpret_cast<const char*>(&version), sizeof version);
}

class SqlDatabaseFile : public ::testing::Test {
 protected:
  testing::FileEngineScope engine;

  void create(const std::string& path, const std::string& password = "", int cipher = 0) {
    TVFSDatabase maker;
    maker.SetDatabaseName("maker");
    maker.SetDatabaseFileName(path);
    maker.EncryptionAlgorithm = static_cast<std::uint8_t>(cipher);
    maker.SetPassword(password);
    maker.CreateDatabase();
    ASSERT_FALSE(maker.Connected());
  }
};

TEST_F(SqlDatabaseFile, CreateOpenCloseReopenAndTransactions) {
  const std::string path = engine.file("main.vfs");
  {
    TVFSDatabase maker;
    maker.SetDatabaseName("maker");
    maker.SetDatabaseFileName(path);
    maker.PageSize = 8192;
    maker.MaxConnections = 20;
    maker.CreateDatabase();
    EXPECT_FALSE(maker.Connected());
  }
  ASSERT_TRUE(std::filesystem::is_regular_file(path));
  TVFSDatabase db;
  db.SetDatabaseName("main");
  db.SetDatabaseFileName(path);
  db.Open();
  ASSERT_TRUE(db.Connected());
  // The file's own values come back.
  EXPECT_EQ(db.PageSize, 8192);
  EXPECT_EQ(db.MaxConnections, 20);
  EXPECT_FALSE(db.ReadOnly);

  // Creating a file that the process has open.
  TVFSDatabase again;
  again.SetDatabaseName("again");
  again.SetDatabaseFileName(path);
  EXPECT_EQ(error_code([&] { again.CreateDatabase(); }), 20092);
  EXPECT_EQ(error_text([&] { db.CreateDatabase(); }), "Cannot perform this operation on an open UID");

  CreateFileTable(db, "T", counter_fields());
  EXPECT_TRUE(db.TableExists("T"));
  EXPECT_FALSE(db.TableExists("U"));

  // Transactions: none to end, one at a time, rolled back and committed.
  EXPECT_EQ(error_code([&] { db.Commit(false); }), 20229);
  EXPECT_EQ(error_code([&] { db.Rollback(); }), 20229);
  FileTableDataSet ds("main", "T");
  ds.Open();
  db.StartTransaction();
  EXPECT_TRUE(db.InTransaction());
  EXPECT_EQ(error_text([&] { db.StartTransaction(); }), "UID is already within a transaction");
  add_row(ds, 1, 10);
  add_row(ds, 4, 40);
  EXPECT_EQ(ds.RecordCount(), 2);
  db.Rollback();
  EXPECT_FALSE(db.InTransaction());
  ds.Refresh();  // the rows shown are gone: nothing to show
  EXPECT_EQ(ds.RecordCount(), 0);
  EXPECT_TRUE(ds.IsEmpty());
  ds.Close();
  ds.Open();
  EXPECT_EQ(ds.RecordCount(), 0);
  db.StartTransaction();
  add_row(ds, 2, 20);
  db.Commit(true);
  EXPECT_EQ(error_code([&] { db.Commit(false); }), 20229);
  add_row(ds, 3, 30);  // outside a transaction: stored at once

  // Closing the connection closes its data sets.
  db.Close();
  EXPECT_FALSE(db.Connected());
  EXPECT_FALSE(ds.Active());
  EXPECT_EQ(error_text([&] { db.StartTransaction(); }), "Cannot perform this operation on a closed UID");

  // Reopened, by another connection as well: the committed rows only.
  TStringList names;
  db.GetTableNames(names);  // connects for the question only
  EXPECT_EQ(names, (TStringList{"T"}));
  EXPECT_FALSE(db.Connected());
  TVFSDatabase later;
  later.SetDatabaseName("later");
  later.SetDatabaseFileName(path);
  later.Open();
  FileTableDataSet rows("later", "T");
  rows.Open();
  EXPECT_EQ(column_of(rows, "ID"), (std::vector<int>{2, 3}));
  EXPECT_EQ(column_of(rows, "N"), (std::vector<int>{20, 30}));
  rows.Close();
  later.Close();
  // Nothing of the file is held any more: it can be made anew.
  again.CreateDatabase();
  again.Open();
  TStringList none;
  again.GetTableNames(none);
  EXPECT_TRUE(none.empty());
}

TEST_F(SqlDatabaseFile, MissingFileAndPasswordsNeverInMessages) {
  TVFSDatabase missing;
  missing.SetDatabaseName("missing");
  missing.SetDatabaseFileName(engine.file("none.vfs"));
  EXPECT_EQ(error_text([&] { missing.Open(); }), "UID file '" + engine.file("none.vfs") + "' does not exist");
  EXPECT_FALSE(missing.Connected());
  EXPECT_FALSE(std::filesystem::exists(engine.file("none.vfs")));

  const std::string secret = "s3cr3t-Pa55";
  const std::string path = engine.file("enc.vfs");
  create(path, secret, 1);
  const std::vector<std::string> passwords = {secret, "wrong-guess", "other-guess"};
  std::vector<std::string> messages;

  TVFSDatabase db;
  db.SetDatabaseName("enc");
  db.SetDatabaseFileName(path);
  db.SetPassword("wrong-guess");
  // The first open in the process: the engine finds the password wrong.
  EXPECT_EQ(error_code([&] { db.Open(); }), 30445);
  messages.push_back(error_text([&] { db.Open(); }));
  EXPECT_FALSE(db.Connected());
  db.SetPassword("");
  EXPECT_EQ(error_code([&] { db.Open(); }), 30445);

  // OnPassword: a handler that gives the right one opens.
  int asked = 0;
  db.SetPassword("wrong-guess");
  db.OnPassword = [&](TVFSDatabase& d, bool& go_on) {
    ++asked;
    EXPECT_FALSE(go_on);
    d.SetPassword(secret);
    go_on = true;
  };
  db.Open();
  EXPECT_EQ(asked, 1);
  ASSERT_TRUE(db.Connected());
  EXPECT_EQ(db.EncryptionAlgorithm, 1);
  CreateFileTable(db, "T", counter_fields());

  // The file open in the process: another connection's wrong password is
  // refused before it reaches anything.
  TVFSDatabase other;
  other.SetDatabaseName("other");
  other.SetDatabaseFileName(path);
  other.SetPassword("other-guess");
  EXPECT_EQ(error_code([&] { other.Open(); }), 20298);
  messages.push_back(error_text([&] { other.Open(); }));
  EXPECT_FALSE(other.Connected());
  other.SetPassword(secret);
  other.Open();
  EXPECT_TRUE(other.TableExists("T"));
  other.Close();
  db.Close();

  // Pages of the encrypted file carry none of the passwords in the clear.
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes.find(secret), std::string::npos);

  ASSERT_EQ(messages.size(), 2u);
  for (const auto& m : messages) {
    EXPECT_FALSE(m.empty());
    for (const auto& p : passwords) EXPECT_EQ(m.find(p), std::string::npos) << m;
  }
}

TEST_F(SqlDatabaseFile, FormatCheckOnAFileWhoseStateByteIsNot2) {
  const std::string path = engine.file("old.vfs");
  create(path);
  EXPECT_DOUBLE_EQ(ReadDatabaseFormatVersion(path), 1.0);  // what the engine writes
  patch_byte(path, 42, 1);  // a commit that never finished, and no journal

  TVFSDatabase db;
  db.SetDatabaseName("old");
  db.SetDatabaseFileName(path);
  int asked = 0;
  db.OnNeedRepair = [&](TVFSDatabase&, bool& repair) {
    ++asked;
    EXPECT_FALSE(repair);
  };
  int repairs = 0;
  db.BeforeRepair = [&](TVFSDatabase&) { ++repairs; };
  // A version below 2.99 converts through a repaired copy without asking,
  // which leaves a complete file (state byte 2) under the same name.
  db.Open();
  ASSERT_TRUE(db.Connected());
  EXPECT_EQ(repairs, 1);
  EXPECT_EQ(asked, 0);
  db.Close();
  EXPECT_EQ(read_byte(path, 42), 2);

  patch_byte(path, 42, 1);
  db.SilentMode = true;  // no check at all
  db.Open();
  ASSERT_TRUE(db.Connected());
  EXPECT_EQ(repairs, 1);
  // Only the connect that opens the file first in the process reports it.
  TVFSDatabase second;
  second.SetDatabaseName("second");
  second.SetDatabaseFileName(path);
  second.Open();
  EXPECT_TRUE(second.Connected());
  second.Close();
  db.Close();

  // A newer file asks OnNeedRepair, which declines: it opens as it is.
  patch_version(path, 3.0);
  db.SilentMode = false;
  db.Open();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(db.Connected());
  db.Close();

  // State byte 2: no check.
  patch_byte(path, 42, 2);
  patch_version(path, 1.0);
  db.Open();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(db.Connected());
}

TEST_F(SqlDatabaseFile, DeleteRefusesAFileThatIsHeldOpen) {
  const std::string path = engine.file("held.vfs");
  create(path);
  TVFSDatabase db;
  db.SetDatabaseName("held");
  db.SetDatabaseFileName(path);
  db.Open();
  CreateFileTable(db, "T", counter_fields());
  {
    FileTableDataSet ds("held", "T");
    ds.Open();
    add_row(ds, 1, 1);
  }
  EXPECT_EQ(error_text([&] { db.DeleteDatabase(); }), "Cannot perform this operation on an open UID");
  // Another connection cannot delete it from under this one.
  TVFSDatabase other;
  other.SetDatabaseName("other");
  other.SetDatabaseFileName(path);
  EXPECT_EQ(error_code([&] { other.DeleteDatabase(); }), 30533);
  EXPECT_TRUE(std::filesystem::exists(path));
  {
    FileTableDataSet ds("held", "T");
    ds.Open();
    add_row(ds, 2, 2);
  }
  db.Close();
  db.Open();
  {
    FileTableDataSet ds("held", "T");
    ds.Open();
    EXPECT_EQ(column_of(ds, "ID"), (std::vector<int>{1, 2}));
  }
  db.Close();
  other.DeleteDatabase();
  EXPECT_FALSE(std::filesystem::exists(path));
  other.DeleteDatabase();  // already gone: nothing to report
  EXPECT_EQ(error_text([&] { db.Open(); }), "UID file '" + path + "' does not exist");
}

// Browsing reads BLOB values into the storage engine's cache: each goes
// before the next record takes its buffer, and the table closes cleanly.
TEST_F(SqlDatabaseFile, BrowsingBlobsKeepsTheCacheSmall) {
  const std::string path = engine.file("blobs.vfs");
  create(path);
  TVFSDatabase db;
  db.SetDatabaseName("blobs");
  db.SetDatabaseFileName(path);
  db.Open();
  TVFSFieldDefs fields;
  add_fields(fields, {{"ID", aft::Integer}, {"DATA", aft::Blob}});
  CreateFileTable(db, "B", fields);
  FileTableDataSet ds("blobs", "B");
  ds.Open();
  for (int i = 1; i <= 40; ++i) {
    ds.Append();
    ds.FieldByName("ID").SetAsInteger(i);
    ds.FieldByName("DATA").SetBlobBytes(ByteString(5000 + i, static_cast<char>(i)));
    ds.Post();
  }
  auto& table = dynamic_cast<vfs::TVFSDiskTableData&>(*static_cast<vfs::TVFSLocalCursor*>(ds.Cursor)->TableData());
  for (int pass = 0; pass < 3; ++pass) {
    ds.First();
    while (!ds.Eof()) {
      const int id = ds.FieldByName("ID").AsInteger();
      EXPECT_EQ(ds.FieldByName("DATA").BlobBytes(), ByteString(5000 + id, static_cast<char>(id)));
      ds.Next();
    }
  }
  EXPECT_LE(table.BlobManager->Cache().Count(), 4);
  // Lookups read into the set's scratch buffer: the same holds.
  std::vector<std::unique_ptr<TVFSVariant>> result;
  for (int id = 1; id <= 40; ++id) {
    TVFSVariant key;
    key.SetAsInteger(id);
    ds.Lookup("ID", {&key}, "DATA", result);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]->DataSize(), 5000 + id);
  }
  EXPECT_LE(table.BlobManager->Cache().Count(), 4);
  ds.Close();
  db.Close();
}

// On a multi-user file an edit reads the record again (to see whether
// another process changed it): a BLOB value read before stays accounted for.
TEST_F(SqlDatabaseFile, EditsOfAMultiUserFileAfterReadingBlobs) {
  const std::string path = engine.file("shared.vfs");
  create(path);
  TVFSDatabase db;
  db.SetDatabaseName("shared");
  db.SetDatabaseFileName(path);
  db.MultiUser = true;
  db.Open();
  TVFSFieldDefs fields;
  add_fields(fields, {{"ID", aft::Integer}, {"N", aft::Integer}, {"DATA", aft::Blob}});
  CreateFileTable(db, "B", fields);
  FileTableDataSet ds("shared", "B");
  ds.Open();
  ds.Append();
  ds.FieldByName("ID").SetAsInteger(1);
  ds.FieldByName("DATA").SetBlobBytes(ByteString(3000, 'b'));
  ds.Post();
  auto& table = dynamic_cast<vfs::TVFSDiskTableData&>(*static_cast<vfs::TVFSLocalCursor*>(ds.Cursor)->TableData());
  for (int round = 1; round <= 10; ++round) {
    EXPECT_EQ(ds.FieldByName("DATA").BlobBytes().size(), 3000u);
    ds.Edit();
    if (round % 2) {
      ds.Cancel();
    } else {
      ds.FieldByName("N").SetAsInteger(round);
      ds.Post();
    }
  }
  EXPECT_LE(table.BlobManager->Cache().Count(), 2);
  EXPECT_EQ(ds.FieldByName("N").AsInteger(), 10);
  ds.Close();
  db.Close();
}

// Two connections of one process on a multi-user file: a BLOB read of a
// row the other deleted shows the row there now, with its own value.
TEST_F(SqlDatabaseFile, BlobOfARowAnotherSessionDeleted) {
  const std::string path = engine.file("shared.vfs");
  create(path);
  TVFSDatabase a, b;
  for (auto [db, name] : {std::pair{&a, "a"}, std::pair{&b, "b"}}) {
    db->SetDatabaseName(name);
    db->SetDatabaseFileName(path);
    db->MultiUser = true;
    db->Open();
  }
  EXPECT_EQ(a.GetActiveSessionCount(), 2);
  TVFSFieldDefs fields;
  add_fields(fields, {{"ID", aft::Integer}, {"DATA", aft::Blob}});
  CreateFileTable(a, "T", fields);
  FileTableDataSet mine("a", "T"), theirs("b", "T");
  mine.Open();
  for (int i = 1; i <= 3; ++i) {
    mine.Append();
    mine.FieldByName("ID").SetAsInteger(i);
    mine.FieldByName("DATA").SetBlobBytes(ByteString(10 * i, static_cast<char>('a' + i)));
    mine.Post();
  }
  theirs.Open();
  mine.First();
  mine.Next();
  theirs.First();
  theirs.Next();
  ASSERT_EQ(theirs.FieldByName("ID").AsInteger(), 2);
  theirs.Delete();
  // Row 2 is gone: the set refreshes to row 3 and reads row 3's value.
  EXPECT_EQ(mine.FieldByName("DATA").BlobBytes(), ByteString(30, 'd'));
  EXPECT_EQ(mine.FieldByName("ID").AsInteger(), 3);
  // A row changed by the other: the value read is the stored one.
  theirs.Edit();
  theirs.FieldByName("DATA").SetBlobBytes("changed");
  theirs.Post();
  EXPECT_EQ(mine.FieldByName("DATA").BlobBytes(), "changed");
}

// --- key searches, ranges and filters over a generated table --------------------------------

// Sets the data set's key buffer `which` to N = n through the set-key state.
void* set_key(FileTableDataSet& ds, TVFSDataSet::KeyIndex which, int n) {
  void* key = ds.InitKeyBuffer(ds.KeyBuffers[which]);
  ds.CurrentKeyBuffer = key;
  ds.SetKeyState();
  ds.FieldByName("N").SetAsInteger(n);
  ds.Post();
  auto* info = static_cast<unsigned char*>(key) + ds.Cursor->KeyInfoOffset;
  info[0] = 1;  // modified
  const std::int32_t fields = 1;
  std::memcpy(info + 2, &fields, sizeof fields);
  return key;
}

bool goto_key(FileTableDataSet& ds, int n, bool nearest) {
  ds.Cursor->SearchKey = set_key(ds, TVFSDataSet::kiLookup, n);
  const bool found = ds.Cursor->GotoKey(nearest);
  ds.Cursor->SearchKey = nullptr;
  if (found) ds.ResyncToCursor();
  return found;
}

void set_range(FileTableDataSet& ds, int low, int high) {
  void* start = set_key(ds, TVFSDataSet::kiCurRangeStart, low);
  void* end = set_key(ds, TVFSDataSet::kiCurRangeEnd, high);
  ds.Cursor->SetRange(start, end, 1, 1, false, false);
  ds.First();
}

TEST_F(SqlDatabaseFile, KeySearchRangesAndFiltersMatchADirectScan) {
  const std::string path = engine.file("keys.vfs");
  create(path);
  TVFSDatabase db;
  db.SetDatabaseName("keys");
  db.SetDatabaseFileName(path);
  db.Open();
  TVFSIndexDefs indexes;
  auto* by_n = indexes.AddIndexDef();
  by_n->Name = "BYN";
  by_n->SetColumns({u"N"}, {"ASC"}, {"CASE"});
  CreateFileTable(db, "G", counter_fields(), indexes);

  // 300 rows in a scrambled order; N has gaps and repeats, NAME one of 7.
  constexpr int kRows = 300;
  std::map<int, std::pair<int, std::string>> rows;  // ID -> (N, NAME)
  {
    FileTableDataSet fill("keys", "G");
    fill.Open();
    for (int i = 0; i < kRows; ++i) {
      const int id = (i * 211) % kRows + 1;
      const int n = (id * 7919) % 523 / 3 * 2;  // even numbers 0..348
      const std::string name = "name" + std::to_string(id % 7);
      add_row(fill, id, n, name);
      rows[id] = {n, name};
    }
  }
  auto scan = [&](auto pred) {
    std::vector<int> ns;  // N of the matching rows, in index order
    for (const auto& [id, v] : rows)
      if (pred(id, v.first, v.second)) ns.push_back(v.first);
    std::sort(ns.begin(), ns.end());
    return ns;
  };
  auto all = [](int, int, const std::string&) { return true; };

  FileTableDataSet ds("keys", "G");
  ds.Index = "BYN";
  ds.Open();
  ASSERT_EQ(ds.IndexFieldCount, 1);
  EXPECT_EQ(column_of(ds, "N"), scan(all));
  EXPECT_EQ(ds.RecordCount(), kRows);

  // Key searches: exact and nearest, for present, missing and outside keys.
  const auto ns = scan(all);
  for (int k : {-5, 0, 1, 2, 57, 58, 120, 347, 348, 349, 1000}) {
    const bool present = std::binary_search(ns.begin(), ns.end(), k);
    ds.First();
    EXPECT_EQ(goto_key(ds, k, false), present) << k;
    if (present) { EXPECT_EQ(ds.FieldByName("N").AsInteger(), k); }
    const auto next = std::lower_bound(ns.begin(), ns.end(), k);
    EXPECT_EQ(goto_key(ds, k, true), next != ns.end()) << k;
    if (next != ns.end()) { EXPECT_EQ(ds.FieldByName("N").AsInteger(), *next) << k; }
  }

  // Ranges, alone and under a filter text and an OnFilterRecord handler.
  struct Range {
    int low, high;
  } ranges[] = {{0, 348}, {10, 11}, {57, 121}, {100, 100}, {300, 1000}, {-10, -1}};
  for (const auto& r : ranges) {
    set_range(ds, r.low, r.high);
    auto in_range = [&](int, int n, const std::string&) { return n >= r.low && n <= r.high; };
    EXPECT_EQ(column_of(ds, "N"), scan(in_range)) << r.low << ".." << r.high;
    EXPECT_EQ(ds.RecordCount(), static_cast<std::int64_t>(scan(in_range).size()));

    ds.SetFilter("NAME <> 'name3' AND ID > 40");
    ds.SetOnFilterRecord([](TDataSet& d, bool& accept) { accept = d.FieldByName("ID").AsInteger() % 3 != 0; });
    ds.SetFiltered(true);
    auto filtered = [&](int id, int n, const std::string& name) {
      return in_range(id, n, name) && name != "name3" && id > 40 && id % 3 != 0;
    };
    EXPECT_EQ(column_of(ds, "N"), scan(filtered)) << r.low << ".." << r.high;
    EXPECT_EQ(ds.RecordCount(), static_cast<std::int64_t>(scan(filtered).size()));
    ds.SetFiltered(false);
    ds.SetOnFilterRecord(nullptr);
    ds.SetFilter("");
  }
  // The range goes: every row again.
  EXPECT_TRUE(ds.ResetRange());
  EXPECT_FALSE(ds.ResetRange());
  EXPECT_EQ(column_of(ds, "N"), scan(all));
}

// --- two processes on one multi-user file ----------------------------------------------------

// One direction of a barrier between two processes.
struct Signal {
  int fd[2] = {-1, -1};
  Signal() {
    if (::pipe(fd) != 0) throw std::runtime_error("pipe");
  }
  void give() const {
    const char c = 1;
    if (::write(fd[1], &c, 1) != 1) throw std::runtime_error("the other process is gone");
  }
  void take() const {
    char c = 0;
    if (::read(fd[0], &c, 1) != 1) throw std::runtime_error("the other process is gone");
  }
  void close_all() {
    for (int& f : fd)
      if (f >= 0) ::close(f), f = -1;
  }
};

// In a child: keeps the ends it uses (reading or writing) and closes the
// rest, so that a process that ends early never leaves the other waiting.
void keep_ends(std::initializer_list<Signal*> all, std::initializer_list<Signal*> reads,
               std::initializer_list<Signal*> writes) {
  for (Signal* s : all) {
    const bool r = std::find(reads.begin(), reads.end(), s) != reads.end();
    const bool w = std::find(writes.begin(), writes.end(), s) != writes.end();
    if (!r && s->fd[0] >= 0) ::close(s->fd[0]), s->fd[0] = -1;
    if (!w && s->fd[1] >= 0) ::close(s->fd[1]), s->fd[1] = -1;
  }
}

void expect(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// What a data-set operation raises: its engine code, 0 when it works.
template <typename F>
std::int32_t engine_code(F&& f) {
  try {
    f();
  } catch (const EVFSEngineError& e) {
    return e.ErrorCode;
  }
  return 0;
}

// Runs body in a forked child with the engine of its own and a clock whose
// sleeps cost nothing; its exit code is the verdict (0: every check held).
template <typename Body>
pid_t spawn(Body&& body) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  int rc = 0;
  try {
    core::ScopedManualClock clock;
    engine_unit_initialize();
    rc = body();
    engine_unit_finalize();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "child %d: %s\n", static_cast<int>(::getpid()), e.what());
    rc = 98;
  } catch (...) {
    rc = 97;
  }
  ::_exit(rc);
}

struct SharedFile {
  TVFSDatabase db;
  FileTableDataSet ds{"shared", "T"};
  explicit SharedFile(const std::string& path) {
    db.SetDatabaseName("shared");
    db.SetDatabaseFileName(path);
    db.MultiUser = true;
    db.Open();
    ds.Open();
  }
};

TEST(SqlDatabaseProcesses, RecordLockWithFailAbortRetryAChangeUnderneathAnEditAndADelete) {
  // Forked before any engine object of this test exists; the parent makes
  // the file only once both children wait for it.
  nelvo::testing::TempDir root;
  nelvo::testing::ScopedEnv env;
  env.set("NELVO_ROOT", root.str());
  const std::string path = (root.path() / "shared.vfs").string();
  // The two take turns: nothing one process waits for is ever held by the
  // other only for a moment, so waits that cost no time decide the same way
  // on any machine.
  Signal go, locked, refused, released, shown, changed, done;
  const auto all = {&go, &locked, &refused, &released, &shown, &changed, &done};
  const pid_t a = spawn([&] {
    keep_ends(all, {&go, &refused, &shown, &done}, {&locked, &released, &changed});
    go.take();
    SharedFile f(path);
    f.ds.First();
    f.ds.Edit();  // holds the record lock of row 1
    locked.give();
    refused.take();
    f.ds.Cancel();  // the lock goes
    released.give();
    shown.take();
    f.ds.Next();
    expect(f.ds.FieldByName("ID").AsInteger() == 2, "row 2");
    f.ds.Edit();
    f.ds.FieldByName("N").SetAsInteger(20);
    f.ds.Post();
    changed.give();
    done.take();
    return 0;
  });
  const pid_t b = spawn([&] {
    keep_ends(all, {&locked, &released, &changed}, {&refused, &shown, &done});
    locked.take();  // A holds the record lock of row 1
    SharedFile f(path);
    expect(f.db.GetActiveSessionCount() == 2, "two processes hold the file");
    f.ds.First();
    std::string text;
    const std::int32_t code = engine_code([&] {
      try {
        f.ds.Edit();
      } catch (const std::exception& e) {
        text = e.what();
        throw;
      }
    });
    expect(code == -12, "a held record lock gives -12, not " + std::to_string(code));
    expect(text == "UID Error #12 Record is locked", text);
    expect(f.ds.State() == dsBrowse, "browsing after a refused edit");
    // Abort: silent.
    f.ds.OnEditError = [](TDataSet&, EDatabaseError&, TDataAction& action) { action = daAbort; };
    bool aborted = false;
    try {
      f.ds.Edit();
    } catch (const EAbort&) {
      aborted = true;
    }
    expect(aborted && f.ds.State() == dsBrowse, "an aborted edit");
    // Retry: the handler waits (the clock costs nothing) while the lock
    // goes, and the edit tried again works.
    int retries = 0;
    const auto before = core::clock().ticks();
    f.ds.OnEditError = [&](TDataSet&, EDatabaseError& e, TDataAction& action) {
      auto* engine = dynamic_cast<EVFSEngineError*>(&e);
      expect(engine && engine->ErrorCode == -12, "the retried error");
      ++retries;
      refused.give();
      released.take();
      core::sleep_ms(100);
      action = daRetry;
    };
    f.ds.Edit();
    expect(retries == 1 && f.ds.State() == dsEdit, "the retried edit");
    expect(core::clock().ticks() - before >= 100, "the retry waited on the clock");
    f.ds.OnEditError = nullptr;
    f.ds.FieldByName("N").SetAsInteger(11);
    f.ds.Post();
    f.ds.Next();
    expect(f.ds.FieldByName("N").AsInteger() == 2, "row 2 as first read");
    shown.give();
    changed.take();
    const std::int32_t stale = engine_code([&] { f.ds.Edit(); });
    expect(stale == -4, "a row changed underneath gives -4, not " + std::to_string(stale));
    expect(f.ds.State() == dsBrowse && f.ds.OldValuesBuffer == nullptr, "browsing after -4");
    f.ds.Refresh();
    expect(f.ds.FieldByName("N").AsInteger() == 20, "the other process's value after a refresh");
    f.ds.Edit();
    f.ds.FieldByName("N").SetAsInteger(21);
    f.ds.Post();
    // With its own connection closed, B cannot delete the file A holds.
    f.db.Close();
    TVFSDatabase deleter;
    deleter.SetDatabaseName("deleter");
    deleter.SetDatabaseFileName(path);
    const std::int32_t refused_delete = error_code([&] { deleter.DeleteDatabase(); });
    expect(refused_delete == 30533, "deleting a file another process holds: " + std::to_string(refused_delete));
    done.give();
    return 0;
  });
  // The parent keeps only the go signal's writing end.
  for (Signal* s : {&locked, &refused, &released, &shown, &changed, &done}) s->close_all();
  ::close(go.fd[0]);
  go.fd[0] = -1;

  engine_unit_initialize();
  {
    TVFSDatabase maker;
    maker.SetDatabaseName("maker");
    maker.SetDatabaseFileName(path);
    maker.MultiUser = true;
    maker.CreateDatabase();
    maker.Open();
    CreateFileTable(maker, "T", counter_fields());
    FileTableDataSet ds("maker", "T");
    ds.Open();
    add_row(ds, 1, 1);
    add_row(ds, 2, 2);
  }
  engine_unit_finalize();
  go.give();
  go.close_all();
  EXPECT_EQ(nelvo::testing::wait_exit_code(a), 0);
  EXPECT_EQ(nelvo::testing::wait_exit_code(b), 0);

  // Neither process lost the other's change.
  engine_unit_initialize();
  {
    SharedFile f(path);
    EXPECT_EQ(column_of(f.ds, "N"), (std::vector<int>{11, 21}));
    EXPECT_EQ(f.db.GetActiveSessionCount(), 1);
  }
  engine_unit_finalize();
}

}  // namespace
}  // namespace nelvo::sql
