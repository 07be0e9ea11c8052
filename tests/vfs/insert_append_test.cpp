// Inserts of unique keys above an index's last key go in behind the last
// entry of the tree's last leaf without a descent from the root, and a
// record insert reads the record-page index's last leaf without a descent,
// while nothing changed those trees since the insert before. One script of
// edge cases runs with both ways on and off, at several key widths (so
// leaves and nodes split at many sizes) and record sizes (so the record-page
// index splits too), and on a file shared by processes (where neither way
// is taken): every outcome, the rows, the index entries and the database
// file byte for byte are the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "support/scoped_switch.h"
#include "vfs/btree_record_index.h"
#include "vfs/file_format.h"
#include "vfs/record_pages.h"
#include "vfs/support/disk_table_support.h"
#include "vfs/support/session_support.h"

namespace nelvo::vfs {
namespace {

// A cursor on table T: ID INTEGER with a unique index, K STRING(width) with
// a unique index, N INTEGER without one and, with a pad size, P STRING(pad).
struct AppendTable : sessions::CursorOnTable {
  std::int32_t width, pad;

  AppendTable(sql::TVFSBaseSession& session, std::int32_t w, std::int32_t p)
      : CursorOnTable(session, "T"), width(w), pad(p) {}

  // Made and opened; the indexes added to the open table (which gives them
  // their constraints).
  void create() {
    sql::TVFSFieldDefs f;
    std::vector<testing::FieldSpec> specs{
        {"ID", sql::aft::Integer, 0}, {"K", sql::aft::String, width}, {"N", sql::aft::Integer, 0}};
    if (pad > 0) specs.push_back({"P", sql::aft::String, pad});
    testing::make_fields(f, specs);
    cursor->CreateTable(f, {}, {});
    open();
    for (const char* column : {"ID", "K"}) {
      sql::TVFSIndexDef unique;
      unique.Name = std::string("U") + column;
      unique.SetColumns({column[0] == 'I' ? u"ID" : u"K"}, {"ASC"}, {"CASE"});
      unique.Unique = true;
      cursor->AddIndex(unique);
    }
  }
  std::string key(std::int32_t k) const {
    char text[16];
    std::snprintf(text, sizeof text, "k%07d", k);
    return text;
  }
  void set_int(const char* field, std::int32_t v) {
    cursor->SetFieldData(cursor->VisibleFieldDefs.IndexOfName(field), &v, buffer);
  }
  void set_text(const char* field, const std::string& text) {
    const auto no = cursor->VisibleFieldDefs.IndexOfName(field);
    std::string value(static_cast<std::size_t>(cursor->FieldDefs.GetItem(no)->MemoryDataSize), '\0');
    std::memcpy(value.data(), text.data(), std::min(text.size(), value.size() - 1));
    cursor->SetFieldData(no, value.data(), buffer);
  }
  void set_key(std::int32_t k) { set_text("K", key(k)); }
  std::int32_t get_int(const char* field) const {
    std::int32_t v = 0;
    return cursor->GetFieldData(cursor->VisibleFieldDefs.IndexOfName(field), &v, buffer) ? v : -999;
  }
  std::string get_key() const {
    const auto no = cursor->VisibleFieldDefs.IndexOfName("K");
    std::string value(static_cast<std::size_t>(cursor->FieldDefs.GetItem(no)->MemoryDataSize), '\0');
    if (!cursor->GetFieldData(no, value.data(), buffer)) return "null";
    return value.c_str();
  }
  std::int32_t insert(std::int32_t id, std::int32_t k) {
    cursor->Insert();
    cursor->InitRecordBuffer(buffer, true);
    set_int("ID", id);
    set_key(k);
    set_int("N", k);
    if (pad > 0) set_text("P", "p" + std::to_string(id));
    cursor->Post(true);
    return cursor->LastError;
  }
  // Positions on the row with this ID (storage order walk); false when none.
  bool find(std::int32_t id) {
    cursor->First();
    while (cursor->GetRecord(sql::gmNext) == sql::grOK) {
      cursor->SetBookmarkID(buffer, cursor->CurrentRecordID, 0);
      if (get_int("ID") == id) return true;
    }
    return false;
  }
};

std::string append_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct AppendRun {
  std::vector<std::string> trace;
  std::string file;
  std::int32_t most_waiting = 0;  // keys that waited at once (DeferAppends)
};

// The steps of a script and what each gave, in order.
struct Steps {
  std::vector<std::string>& trace;
  std::int32_t next_id = 1;

  void note(const std::string& what, std::int32_t v) { trace.push_back(what + "=" + std::to_string(v)); }
  void add(AppendTable& t, std::int32_t k) { note("add " + std::to_string(k), t.insert(next_id++, k)); }
  void add_id(AppendTable& t, std::int32_t id, std::int32_t k) {
    note("add id " + std::to_string(id), t.insert(id, k));
  }
  void remove(AppendTable& t, std::int32_t id) {
    note("find " + std::to_string(id), t.find(id) ? 1 : 0);
    t.cursor->Delete();
    note("delete", t.cursor->LastError);
  }
  void rekey(AppendTable& t, std::int32_t id, std::int32_t k) {
    note("find " + std::to_string(id), t.find(id) ? 1 : 0);
    t.cursor->Edit();
    std::memcpy(t.old, t.buffer, static_cast<std::size_t>(t.cursor->RecordBufferSize));
    t.set_key(k);
    t.cursor->Post(false);
    note("rekey", t.cursor->LastError);
  }
  // The rows in storage order, the entries of every index in key order
  // (as the rows they name), each index checked.
  void contents(AppendTable& t) {
    std::map<std::pair<std::int32_t, std::int32_t>, std::string> rows;
    t.cursor->First();
    while (t.cursor->GetRecord(sql::gmNext) == sql::grOK) {
      const std::string row =
          std::to_string(t.get_int("ID")) + ":" + t.get_key() + ":" + std::to_string(t.get_int("N"));
      rows[{t.cursor->CurrentRecordID.A, t.cursor->CurrentRecordID.B}] = row;
      trace.push_back(row);
    }
    auto& table = *t.cursor->TableData();
    for (std::int32_t i = 0; i < table.IndexManager->IndexDefs.GetCount(); ++i) {
      auto* def = table.IndexManager->IndexDefs.GetIndexDef(i);
      auto* btree = dynamic_cast<TVFSBTreeRecordIndex*>(table.IndexManager->GetIndex(def->ObjectID));
      if (!btree) continue;
      btree->CheckIntegrity(kSystemSession);
      btree->ForEachEntry(kSystemSession, [&](const unsigned char*, const sql::TVFSRecordID& id) {
        const auto row = rows.find({id.A, id.B});
        trace.push_back(row == rows.end() ? "no row " + std::to_string(id.A) + "/" + std::to_string(id.B)
                                          : "entry " + row->second);
      });
    }
  }
};

// Keys waiting in the table's indexes now.
std::int32_t waiting_keys(AppendTable& t) {
  auto& manager = *t.cursor->TableData()->IndexManager;
  std::int32_t n = 0;
  for (const auto& index : manager.OpenIndexes)
    if (auto* btree = dynamic_cast<TVFSBTreeRecordIndex*>(index.get())) n += btree->WaitingAppends();
  return n;
}

// A new database file of that page size, with the same random start.
std::string make_file(disk_tables::ScratchDir& dir, std::uint16_t page_size) {
  const std::string file = dir.file("t.db");
  TVFSRandom::Instance().Seed(4242);
  auto maker = sessions::make_session(file, false);
  maker->PageSize = page_size;
  maker->CreateDatabase();
  return file;
}

AppendRun run_append_script(bool fast, std::int32_t width, std::int32_t pad, std::uint16_t page_size,
                            bool multi_user) {
  const nelvo::testing::ScopedSwitch<bool> append(TVFSBTreeRecordIndex::AppendAtEnd, fast);
  const nelvo::testing::ScopedSwitch<bool> last_leaf(TVFSDiskRecordManager::KeepLastLeaf, fast);
  AppendRun out;
  disk_tables::ScratchDir dir;
  core::ScopedManualClock clock;
  const std::string file = make_file(dir, page_size);
  auto connect = [&] {
    auto s = sessions::make_session(file, multi_user);
    s->SetConnected(true);
    return s;
  };
  auto s1 = connect();
  auto s2 = connect();
  auto t1 = std::make_unique<AppendTable>(*s1, width, pad);
  t1->create();
  auto t2 = std::make_unique<AppendTable>(*s2, width, pad);
  t2->open();
  Steps steps{out.trace};
  std::int32_t& next_id = steps.next_id;
  auto note = [&](const std::string& what, std::int32_t v) { steps.note(what, v); };
  auto add = [&](AppendTable& t, std::int32_t k) { steps.add(t, k); };
  auto add_id = [&](AppendTable& t, std::int32_t id, std::int32_t k) { steps.add_id(t, id, k); };
  auto remove = [&](AppendTable& t, std::int32_t id) { steps.remove(t, id); };
  auto rekey = [&](AppendTable& t, std::int32_t id, std::int32_t k) { steps.rekey(t, id, k); };
  // Ascending past several leaf and node splits.
  for (std::int32_t k = 1; k <= 700; ++k) add(*t1, k * 10);
  // The last key again, a middle key again, an ID again: refused.
  add(*t1, 7000);
  add(*t1, 3500);
  add_id(*t1, 5, 7005);
  add(*t1, 7001);
  // The last rows go and come back; a run of deletes at the end merges leaves.
  remove(*t1, next_id - 1);
  add(*t1, 7001);
  for (std::int32_t id = next_id - 1; id > next_id - 120; id -= 2) remove(*t1, id);
  for (std::int32_t k = 7002; k < 7060; ++k) add(*t1, k);
  // A key moved to the end by an edit, then keys behind it.
  rekey(*t1, 3, 9000);
  add(*t1, 9001);
  add(*t1, 8999);  // below the last key: a descent
  // Descending keys, then ascending again.
  for (std::int32_t k = 5; k >= 1; --k) add(*t1, k);
  for (std::int32_t k = 9002; k < 9100; ++k) add(*t1, k);
  // A transaction rolled back after it split the last leaf, then one committed.
  s1->StartTransaction();
  for (std::int32_t k = 9100; k < 9400; ++k) add(*t1, k);
  s1->Rollback();
  for (std::int32_t k = 9100; k < 9130; ++k) add(*t1, k);
  s1->StartTransaction();
  for (std::int32_t k = 9130; k < 9200; ++k) add(*t1, k);
  s1->Commit(false);
  // Two sessions in turn, one of them inside a transaction.
  for (std::int32_t k = 9200; k < 9300; k += 2) {
    add(*t1, k);
    add(*t2, k + 1);
  }
  s2->StartTransaction();
  for (std::int32_t k = 9300; k < 9340; k += 2) {
    add(*t2, k + 1);
    add(*t1, k);
  }
  s2->Commit(false);
  add(*t1, 9400);
  // The cursor closed and opened again; then the connections.
  t1->close();
  t1->open();
  for (std::int32_t k = 9401; k < 9450; ++k) add(*t1, k);
  t1.reset();
  t2.reset();
  s1->SetConnected(false);
  s2->SetConnected(false);
  s1 = connect();
  t1 = std::make_unique<AppendTable>(*s1, width, pad);
  t1->open();
  for (std::int32_t k = 9450; k < 9600; ++k) add(*t1, k);
  // Emptied, then filled again from the start.
  t1->close();
  t1->cursor->EmptyTable();
  note("empty", t1->cursor->LastError);
  t1->open();
  for (std::int32_t k = 1; k < 300; ++k) add(*t1, k);

  steps.contents(*t1);
  t1.reset();
  s1->SetConnected(false);
  s1.reset();
  out.file = append_file_bytes(file);
  return out;
}

TEST(VfsInsertAppend, KeysAboveTheLastGiveWhatADescentGives) {
  struct Case {
    std::int32_t width, pad;
    std::uint16_t page_size;
    bool multi_user = false;
  };
  // Two records a page: a record-page index leaf of some 160 pages. A file
  // shared by processes takes neither way (nothing is remembered there).
  for (const Case c : {Case{8, 0, 4096}, Case{40, 0, 4096}, Case{120, 0, 4096}, Case{8, 400, 1024},
                       Case{40, 0, 4096, true}}) {
    SCOPED_TRACE(std::to_string(c.width) + " " + std::to_string(c.pad) + " " + std::to_string(c.page_size) +
                 (c.multi_user ? " shared" : ""));
    const AppendRun descended = run_append_script(false, c.width, c.pad, c.page_size, c.multi_user);
    const AppendRun appended = run_append_script(true, c.width, c.pad, c.page_size, c.multi_user);
    EXPECT_EQ(appended.trace, descended.trace);
    EXPECT_GT(descended.trace.size(), 2500u);
    // The two keys and the ID given again were refused, nothing else (a
    // shared file also refuses what the other session holds locked).
    if (!c.multi_user) {
      EXPECT_EQ(std::count_if(descended.trace.begin(), descended.trace.end(),
                              [](const std::string& line) { return !line.ends_with("=0") && line.starts_with("add"); }),
                3);
    }
    ASSERT_FALSE(descended.file.empty());
    EXPECT_TRUE(appended.file == descended.file) << "the database files differ";
  }
}

// A copy into a batch that holds its table's state (as a restructure's
// does) lets the keys that arrive in order wait in memory and go into the
// tree in runs. The same batches with the hold and without it: every
// outcome, the rows and the entries are the same, and the trees check clean.
// (Their pages are taken in another order, so the files differ.)
AppendRun run_held_script(bool held, std::int32_t width, std::uint16_t page_size) {
  AppendRun out;
  disk_tables::ScratchDir dir;
  core::ScopedManualClock clock;
  const std::string file = make_file(dir, page_size);
  auto session = sessions::make_session(file, false);
  session->SetConnected(true);
  auto t = std::make_unique<AppendTable>(*session, width, 0);
  t->create();
  Steps steps{out.trace};
  const auto batch = [&](bool keep, const auto& body) {
    t->cursor->BeginBatch();
    if (held) t->cursor->HoldStateInBatch();
    body();
    t->cursor->EndHeldState();
    if (keep)
      t->cursor->EndBatch();
    else
      t->cursor->CancelBatch();
  };
  const auto watch = [&] { out.most_waiting = std::max(out.most_waiting, waiting_keys(*t)); };
  batch(true, [&] {
    // Past the most keys that wait at once, and past many leaf splits.
    for (std::int32_t k = 1; k <= 3000; ++k) {
      steps.add(*t, k * 10);
      watch();
    }
    // The last key again and an ID of a waiting key again: refused.
    steps.add(*t, 30000);
    steps.add_id(*t, steps.next_id - 1, 30003);
    steps.add_id(*t, 5, 30004);
    // A key below the last one: a descent, while the IDs go on waiting.
    steps.add(*t, 30001);
    steps.add(*t, 15005);
    for (std::int32_t k = 30002; k < 30600; ++k) steps.add(*t, k);
    watch();
    // A look into an index in the middle of the batch.
    std::int32_t entries = 0;
    auto& manager = *t->cursor->TableData()->IndexManager;
    auto* ids = dynamic_cast<TVFSBTreeRecordIndex*>(manager.GetIndex(manager.IndexDefs.GetIndexDef(0)->ObjectID));
    ids->ForEachEntry(CursorSessionID(t->cursor.get()),
                      [&](const unsigned char*, const sql::TVFSRecordID&) { ++entries; });
    steps.note("entries", entries);
    for (std::int32_t k = 30600; k < 30700; ++k) steps.add(*t, k);
    steps.remove(*t, 42);
    steps.remove(*t, steps.next_id - 1);
    for (std::int32_t k = 30700; k < 31000; ++k) steps.add(*t, k);
    steps.rekey(*t, 3, 40000);
    steps.add(*t, 40001);
  });
  // Cancelled while keys wait: none of them stays.
  batch(false, [&] {
    for (std::int32_t k = 40002; k < 40500; ++k) steps.add(*t, k);
    watch();
  });
  batch(true, [&] {
    for (std::int32_t k = 40002; k < 40200; ++k) steps.add(*t, k);
  });
  steps.contents(*t);
  return out;
}

TEST(VfsInsertAppend, KeysThatWaitInAHeldCopyGiveWhatInsertsOneByOneGive) {
  for (const auto& [width, page_size] : {std::pair<std::int32_t, std::uint16_t>{8, 4096}, {40, 4096}, {120, 1024}}) {
    SCOPED_TRACE(std::to_string(width) + " " + std::to_string(page_size));
    const AppendRun plain = run_held_script(false, width, page_size);
    const AppendRun held = run_held_script(true, width, page_size);
    EXPECT_EQ(held.trace, plain.trace);
    EXPECT_GT(plain.trace.size(), 9000u);
    EXPECT_EQ(plain.most_waiting, 0);
    EXPECT_GT(held.most_waiting, 1000);
    // The three given again were refused, nothing else.
    EXPECT_EQ(std::count_if(plain.trace.begin(), plain.trace.end(),
                            [](const std::string& line) { return !line.ends_with("=0") && line.starts_with("add"); }),
              3);
  }
}

}  // namespace
}  // namespace nelvo::vfs
