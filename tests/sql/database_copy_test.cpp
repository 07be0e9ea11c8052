// Copying tables and whole databases on real files: CopyTable and
// ImportTable with their logs, compaction and repair, the conversion of an
// old file at open, and processes killed in the middle of a compaction.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "core/clock.h"
#include "support/crash_mode.h"
#include "support/scoped_switch.h"
#include "support/source_paths.h"
#include "table_support.h"
#include "vfs/support/disk_check.h"
#include "vfs/disk_page_manager.h"
#include "vfs/index_manager.h"

namespace nelvo::sql {
namespace {

using testing::error_code;
using testing::error_text;
using testing::rows_of;
namespace fs = std::filesystem;

class SqlDatabaseCopy : public testing::TableFile {
 protected:
  void TearDown() override {
    g_table_probe = nullptr;
    TableFile::TearDown();
  }
  // People (with its primary index), Notes (a BLOB and a unique index) and
  // an empty table.
  void make_database() {
    make_people("People", 300);
    auto notes = table("Notes");
    notes->AdvFieldDefs.Add("K", aft::String, 20, true);
    notes->AdvFieldDefs.Add("BODY", aft::Memo, 0, false, 1, 6);
    auto* idx = notes->AdvIndexDefs.AddNew();
    idx->Name = "ByK";
    idx->Fields = "K";
    idx->Options = ixUnique;
    notes->CreateTable();
    notes->Open();
    for (int i = 0; i < 40; ++i) {
      notes->Append();
      notes->FieldByName("K").SetAsString("k" + std::to_string(i));
      notes->FieldByName("BODY").SetBlobBytes(std::string(static_cast<std::size_t>(100 + i * 50), 'a' + i % 26));
      notes->Post();
    }
    notes->Close();
    auto empty = table("Empty");
    empty->AdvFieldDefs.Add("X", aft::Integer, 0, false);
    empty->CreateTable();
  }
  std::map<std::string, std::vector<std::string>> content(const std::string& database = "main") {
    std::map<std::string, std::vector<std::string>> out;
    TStringList names;
    TVFSDatabase* d = g_default_session->FindDatabase(database);
    d->GetTableNames(names);
    for (const auto& n : names) out[n] = rows_of(*table(n, database));
    return out;
  }
  // Repeats(K, N) with eight rows whose K repeats (1 2 2 3 3 3 4 5) under
  // a unique index on K, as files written before repeats were refused hold
  // it; with a null key, also Keyed(ID, N) with a primary index over a row
  // whose ID is NULL, a row no copy can take.
  void make_repeats(bool null_key = false) {
    auto t = table("Repeats");
    t->AdvFieldDefs.Add("K", aft::Integer, 0, false);
    t->AdvFieldDefs.Add("N", aft::Integer, 0, false);
    t->CreateTable();
    t->Open();
    int n = 0;
    for (const int k : {1, 2, 2, 3, 3, 3, 4, 5}) {
      t->Append();
      t->FieldByName("K").SetAsInteger(k);
      t->FieldByName("N").SetAsInteger(++n);
      t->Post();
    }
    t->Close();
    const nelvo::testing::ScopedSwitch<bool> made_before(vfs::TVFSBaseIndexManager::RefuseDuplicateKeys, false);
    t->AddIndex("UK", "K", ixUnique);
    if (!null_key) return;
    auto keyed = table("Keyed");
    keyed->AdvFieldDefs.Add("ID", aft::Integer, 0, false);
    keyed->AdvFieldDefs.Add("N", aft::Integer, 0, false);
    keyed->CreateTable();
    keyed->Open();
    for (int i = 0; i < 4; ++i) {
      keyed->Append();
      if (i != 2) keyed->FieldByName("ID").SetAsInteger(i);
      keyed->FieldByName("N").SetAsInteger(10 + i);
      keyed->Post();
    }
    keyed->Close();
    keyed->AddIndex("PK", "ID", ixPrimary);
  }
  // Marks main.vfs as an old file cut in the middle of a commit (format
  // 1.0, state 1): the open converts it through a repair.
  void mark_old_and_cut() {
    std::fstream f(file("main.vfs"), std::ios::in | std::ios::out | std::ios::binary);
    const double version = 1.0;
    f.seekp(18);
    f.write(reinterpret_cast<const char*>(&version), 8);
    f.seekp(42);
    f.put(1);
  }
  std::unique_ptr<TVFSDatabase> other_database(const std::string& name, const std::string& file_name) {
    auto d = std::make_unique<TVFSDatabase>();
    d->SetDatabaseName(name);
    d->SetDatabaseFileName(file_name);
    return d;
  }
};

TEST_F(SqlDatabaseCopy, CopyTableToAnotherFileWithItsIndexes) {
  make_database();
  auto target = other_database("target", file("target.vfs"));
  target->CreateDatabase();
  for (const char* name : {"People", "Notes"}) {
    auto t = table(name);
    std::string log;
    bool go_on = true;
    std::vector<std::int32_t> percents;
    t->OnCopyProgress = [&](void*, std::int32_t p, bool&) { percents.push_back(p); };
    EXPECT_TRUE(t->CopyTable(name, log, go_on, file("target.vfs"), "", false, false, true, 0, 100)) << log;
    EXPECT_TRUE(log.empty()) << log;
    EXPECT_FALSE(percents.empty());
    EXPECT_LE(percents.back(), 100);
    EXPECT_EQ(rows_of(*table(name, "target")), rows_of(*t)) << name;
  }
  EXPECT_TRUE(table("People", "target")->IndexDefs().Find("PK")->Primary);
  EXPECT_TRUE(table("Notes", "target")->IndexDefs().Find("ByK")->Unique);
  // Once more: the table is there.
  auto t = table("People");
  std::string log;
  bool go_on = true;
  EXPECT_EQ(error_code([&] { t->CopyTable("People", log, go_on, file("target.vfs"), "", false, false, true, 0, 100); }),
            30448);
  EXPECT_FALSE(t->CopyTable("People", log, go_on, file("target.vfs"), "", true, false, true, 0, 100));
  EXPECT_EQ(log, "Table '" + file("target.vfs") + ".People' already exists");
  log.clear();
  EXPECT_TRUE(t->CopyTable("People", log, go_on, file("target.vfs"), "", false, true, true, 0, 100));  // overwrite
  EXPECT_EQ(rows_of(*table("People", "target")).size(), 300u);
  // Onto itself: the same file (also under another path) and the same name.
  fs::create_symlink(file("main.vfs"), file("alias.vfs"));
  for (const std::string& dest : {std::string(), file("main.vfs"), file("alias.vfs")}) {
    log.clear();
    EXPECT_EQ(error_code([&] { t->CopyTable("PEOPLE", log, go_on, dest, "", false, true, true, 0, 100); }), 30447)
        << dest;
    EXPECT_FALSE(t->CopyTable("People", log, go_on, dest, "", true, true, true, 0, 100));
    EXPECT_EQ(log, "Cannot copy table '" + file("main.vfs") + ".People' into it self") << dest;
  }
  EXPECT_EQ(rows_of(*t).size(), 300u);
  // Into the same file under another name, and into the memory database.
  log.clear();
  EXPECT_TRUE(t->CopyTable("Copy", log, go_on, "", "", false, false, false, 0, 100));
  EXPECT_EQ(rows_of(*table("Copy")), rows_of(*t));
  EXPECT_TRUE(t->CopyTable("People", log, go_on, "MEMORY", "", false, false, true, 0, 100));
  EXPECT_EQ(rows_of(*table("People", "MEMORY")).size(), 300u);
  EXPECT_EQ(error_code([&] { t->CopyTable("People", log, go_on, "MEMORY", "", false, false, true, 0, 100); }), 10515);
  auto in_memory = table("People", "MEMORY");
  for (const std::string& dest : {std::string(), std::string("MEMORY")}) {
    EXPECT_EQ(error_code([&] { in_memory->CopyTable("People", log, go_on, dest, "", false, true, true, 0, 100); }),
              30447)
        << dest;
  }
  EXPECT_EQ(rows_of(*in_memory).size(), 300u);
  table("People", "MEMORY")->DeleteTable();
}

TEST_F(SqlDatabaseCopy, ImportLogsWhatCannotBeConverted) {
  make_people("People", 30);
  // A column of another type: NAME holds no number, so every non-NULL one
  // is logged and copied as NULL; the rows themselves all arrive.
  auto numbers = table("Numbers");
  numbers->AdvFieldDefs.Add("ID", aft::Integer, 0, false);
  numbers->AdvFieldDefs.Add("NAME", aft::Integer, 0, false);
  numbers->CreateTable();
  auto source = table("People");
  source->Open();
  numbers->Open();
  std::string log;
  bool go_on = true;
  EXPECT_FALSE(CopyTableData(source.get(), *source, *numbers, 100, 0, nullptr, false, true, go_on, log));
  numbers->Close();
  EXPECT_EQ(log.rfind("Error copying table \"People\". Record #1, field 'NAME' was copied with Null value due to error: ",
                      0),
            0u)
      << log;
  EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
  const auto rows = rows_of(*numbers);
  ASSERT_EQ(rows.size(), 30u);
  for (const auto& r : rows) EXPECT_NE(r.find("NAME=<null>"), std::string::npos) << r;
  // Without ignoring errors the first one passes on.
  numbers->EmptyTable();
  numbers->Open();
  log.clear();
  EXPECT_ANY_THROW(CopyTableData(source.get(), *source, *numbers, 100, 0, nullptr, false, false, go_on, log));
  numbers->Cancel();
  numbers->Close();
  EXPECT_NE(log.find("Record #1, field 'NAME'"), std::string::npos);
  // Progress: 1000 rows over 0..100 report after rows 1, 12, 23, ...
  make_people("Thousand", 1000);
  auto thousand = table("Thousand");
  thousand->Open();
  auto into = table("Into");
  into->ImportTable(*thousand, log);
  log.clear();
  into->EmptyTable();
  into->Open();
  std::vector<std::int32_t> percents;
  EXPECT_TRUE(CopyTableData(thousand.get(), *thousand, *into, 100, 0,
                            [&](void*, std::int32_t p, bool&) { percents.push_back(p); }, false, false, go_on, log));
  into->Close();
  ASSERT_GE(percents.size(), 3u);
  EXPECT_EQ(percents[0], 0);   // after row 1
  EXPECT_EQ(percents[1], 1);   // after row 12: 11 of 1000
  EXPECT_EQ(percents[2], 2);   // after row 23: 2.2 %
  EXPECT_EQ(percents.size(), 91u);
  // ImportTable from a table: structure, indexes and rows.
  auto imported = table("Imported");
  log = "before\r\n";
  EXPECT_TRUE(imported->ImportTable(*source, log));
  EXPECT_EQ(log, "before\r\n");
  EXPECT_EQ(rows_of(*imported), rows_of(*source));
  EXPECT_TRUE(imported->IndexDefs().Find("PK"));
  // A stop: "Terminated by User.".
  into->EmptyTable();
  into->Open();
  log.clear();
  int calls = 0;
  EXPECT_FALSE(CopyTableData(thousand.get(), *thousand, *into, 0, 0,
                             [&](void*, std::int32_t, bool& c) { ++calls; c = false; }, false, false, go_on, log));
  into->Close();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(log, "Terminated by User.\r\n");
  EXPECT_EQ(rows_of(*into).size(), 1u);
  go_on = true;
}

TEST_F(SqlDatabaseCopy, CompactionKeepsEveryRowAndIsNotLarger) {
  make_database();
  // Rows deleted leave free pages behind.
  {
    auto t = table("People");
    t->Open();
    t->First();
    while (!t->Eof()) {
      if (t->FieldByName("ID").AsInteger() % 3) t->Delete();
      else t->Next();
    }
    t->Close();
  }
  const auto before = content();
  db->Close();
  const auto size_before = fs::file_size(file("main.vfs"));
  db->Open();
  EXPECT_EQ(error_text([&] { db->CompactDatabase(); }), "Cannot perform this operation on an open UID");
  db->Close();
  int befores = 0, afters = 0;
  db->BeforeCompact = [&](TVFSDatabase&) { ++befores; };
  db->AfterCompact = [&](TVFSDatabase&) { ++afters; };
  std::vector<std::int32_t> percents;
  db->OnCompactProgress = [&](void*, std::int32_t p, bool&) { percents.push_back(p); };
  EXPECT_TRUE(db->CompactDatabase());
  EXPECT_EQ(befores, 1);
  EXPECT_EQ(afters, 1);
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  EXPECT_FALSE(fs::exists(file("main.vfs.tmp")));
  EXPECT_LE(fs::file_size(file("main.vfs")), size_before);
  EXPECT_EQ(content(), before);
  EXPECT_TRUE(table("Notes")->IndexDefs().Find("ByK")->Unique);
  // A progress handler that stops: nothing changes, the copy goes.
  db->Close();
  db->OnCompactProgress = [&](void*, std::int32_t, bool& go_on) { go_on = false; };
  EXPECT_EQ(error_code([&] { db->CompactDatabase(); }), 30456);
  EXPECT_NE(error_text([&] { db->CompactDatabase(); }).find("Operation CompactDatabase failed: "), std::string::npos);
  EXPECT_NE(error_text([&] { db->CompactDatabase(); }).find("Terminated by User."), std::string::npos);
  EXPECT_FALSE(fs::exists(file("main.vfs.tmp")));
  db->OnCompactProgress = nullptr;
  EXPECT_EQ(content(), before);
  // Compacting into another file leaves the original alone.
  db->Close();
  EXPECT_TRUE(db->CompactDatabaseTo(file("copy.vfs")));
  auto copy = other_database("copy", file("copy.vfs"));
  copy->Open();
  EXPECT_EQ(content("copy"), before);
  copy->Close();
}

TEST_F(SqlDatabaseCopy, RepairAndAFailedReplaceKeepTheOriginal) {
  make_database();
  const auto before = content();
  db->Close();
  std::string log;
  db->RepairDatabase(log);
  EXPECT_TRUE(log.empty()) << log;
  EXPECT_FALSE(fs::exists(file("main.vfs.tmp")));
  EXPECT_EQ(content(), before);
  db->Close();
  EXPECT_TRUE(db->RepairDatabaseTo(file("repaired.vfs"), log));
  // The copy cannot take the original's name: reported, the original and
  // the copy both stay.
  g_table_probe = [&](const char* step) {
    if (std::string(step) != "database:copy-synced") return;
    fs::rename(file("main.vfs"), file("main.keep"));
    fs::create_directory(file("main.vfs"));
    std::ofstream(file("main.vfs") + "/x") << "x";
  };
  EXPECT_EQ(error_code([&] { db->CompactDatabase(); }), 30532);
  g_table_probe = nullptr;
  EXPECT_TRUE(fs::exists(file("main.vfs.tmp")));
  fs::remove_all(file("main.vfs"));
  fs::rename(file("main.keep"), file("main.vfs"));
  EXPECT_EQ(content(), before);
  db->Close();
  // The next compaction does not trip over the copy left behind.
  EXPECT_TRUE(db->CompactDatabase());
  EXPECT_FALSE(fs::exists(file("main.vfs.tmp")));
  EXPECT_EQ(content(), before);
}

// A file holding a unique index over repeated keys: the repair keeps every
// row, the index rebuilt over them as the file had it, whether the caller
// repairs it or the open does. The open's repair reaches the caller through
// the repair events and leaves its log beside the file.
TEST_F(SqlDatabaseCopy, ARepairKeepsEveryRowOfAUniqueIndexOverRepeats) {
  make_repeats();
  const auto before = content();
  ASSERT_EQ(before.at("Repeats").size(), 8u);
  const auto in_key_order = [&] {
    auto t = table("Repeats");
    t->SetIndexName("UK");
    std::vector<std::string> keys;
    t->Open();
    for (t->First(); !t->Eof(); t->Next()) keys.push_back(t->FieldByName("K").AsString());
    t->Close();
    return keys;
  };
  const std::vector<std::string> keys{"1", "2", "2", "3", "3", "3", "4", "5"};
  EXPECT_EQ(in_key_order(), keys);
  db->Close();
  std::string log;
  EXPECT_TRUE(db->RepairDatabaseTo(file("repaired.vfs"), log));
  EXPECT_TRUE(log.empty()) << log;
  EXPECT_EQ(db->RepairRowsNotImported, 0);
  auto repaired = other_database("repaired", file("repaired.vfs"));
  EXPECT_EQ(content("repaired"), before);
  repaired.reset();
  db->RepairDatabase(log);
  EXPECT_TRUE(log.empty()) << log;
  EXPECT_TRUE(db->RepairKeptFileName.empty());
  EXPECT_FALSE(fs::exists(file("main.vfs") + TVFSDatabase::kRepairKeptSuffix));
  EXPECT_EQ(content(), before);
  EXPECT_EQ(in_key_order(), keys);
  db->Close();

  mark_old_and_cut();
  int befores = 0, afters = 0, last_percent = -1;
  std::vector<void*> senders;
  db->BeforeRepair = [&](TVFSDatabase&) { ++befores; };
  db->AfterRepair = [&](TVFSDatabase&) { ++afters; };
  db->OnRepairProgress = [&](void* sender, std::int32_t percent, bool& go_on) {
    senders.push_back(sender);
    last_percent = percent;
    go_on = true;
  };
  db->Open();
  EXPECT_EQ(befores, 1);
  EXPECT_EQ(afters, 1);
  EXPECT_EQ(last_percent, 100);
  EXPECT_EQ(senders.back(), db.get());
  EXPECT_EQ(content(), before);
  EXPECT_EQ(in_key_order(), keys);
  const std::string kept_log = nelvo::testing::read_file_bytes(file("main.vfs") + TVFSDatabase::kRepairLogSuffix);
  EXPECT_TRUE(kept_log.starts_with("Repair of '" + file("main.vfs") + "' at its open: done")) << kept_log;
  EXPECT_FALSE(fs::exists(file("main.vfs") + TVFSDatabase::kRepairKeptSuffix));
}

// A row no copy can take (a NULL in a primary key an old file let in) is
// counted and logged, and the original file is kept, whole and synced,
// beside the repaired one under its stated name until the caller removes
// it; an earlier one still there is never overwritten. The open's repair
// keeps the same in its log.
TEST_F(SqlDatabaseCopy, ARowARepairCannotTakeIsCountedAndTheOriginalKept) {
  make_repeats(true);
  const auto before = content();
  ASSERT_EQ(before.at("Keyed").size(), 4u);
  db->Close();
  const std::string original = nelvo::testing::read_file_bytes(file("main.vfs"));
  const std::string kept = file("main.vfs") + TVFSDatabase::kRepairKeptSuffix;
  std::string log;
  db->RepairDatabase(log);
  EXPECT_EQ(db->RepairRowsNotImported, 1);
  EXPECT_EQ(db->RepairKeptFileName, kept);
  EXPECT_NE(log.find("Record #3 was not imported"), std::string::npos) << log;
  EXPECT_NE(log.find("1 record(s) could not be imported. The original file is kept as '" + kept + "'."),
            std::string::npos)
      << log;
  EXPECT_EQ(nelvo::testing::read_file_bytes(kept), original);
  EXPECT_FALSE(fs::exists(kept + ".part"));
  auto after = content();
  EXPECT_EQ(after.at("Repeats"), before.at("Repeats"));
  EXPECT_EQ(after.at("Keyed").size(), 3u);
  db->Close();

  // The open's repair of the same file, the first kept copy still there.
  nelvo::testing::write_file_bytes(file("main.vfs"), original);
  mark_old_and_cut();
  const std::string marked = nelvo::testing::read_file_bytes(file("main.vfs"));
  db->Open();
  EXPECT_EQ(content(), after);
  EXPECT_EQ(db->RepairKeptFileName, kept + ".2");
  EXPECT_EQ(nelvo::testing::read_file_bytes(kept), original);
  EXPECT_EQ(nelvo::testing::read_file_bytes(kept + ".2"), marked);
  const std::string kept_log = nelvo::testing::read_file_bytes(file("main.vfs") + TVFSDatabase::kRepairLogSuffix);
  EXPECT_NE(kept_log.find("Record #3 was not imported"), std::string::npos) << kept_log;
  EXPECT_NE(kept_log.find("The original file is kept as '" + kept + ".2'."), std::string::npos) << kept_log;
}

// A power cut at each sync of a repair that keeps the original (both
// orders a disk may keep names in): the file's name holds the old file or
// the whole repaired one, and a kept copy, when its name is there, is the
// whole original.
TEST_F(SqlDatabaseCopy, APowerCutInARepairLeavesTheOldOrTheRepairedFile) {
  make_repeats(true);
  const auto before = content();
  db->Close();
  const std::string original = nelvo::testing::read_file_bytes(file("main.vfs"));
  const std::string kept = file("main.vfs") + TVFSDatabase::kRepairKeptSuffix;
  std::string log;
  db->RepairDatabase(log);
  const auto repaired = content();
  ASSERT_NE(repaired, before);
  db->Close();
  int points = 0, olds = 0, news = 0;
  for (const auto order : platform::kCrashOrders)
    for (int n = 1;; ++n) {
      SCOPED_TRACE("power cut at sync " + std::to_string(n) + ", " + platform::crash_order_name(order));
      for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove(entry.path());
      nelvo::testing::write_file_bytes(file("main.vfs"), original);
      bool reached = false;
      {
        platform::CrashScope crash(order);
        platform::crash_at_sync(n);
        (void)error_code([&] { db->RepairDatabase(log); });
        reached = platform::power_is_cut();
        platform::power_cut();
      }
      ++points;
      const auto now = content();
      db->Close();
      if (now == before) ++olds;
      else if (now == repaired) ++news;
      else ADD_FAILURE() << "neither the old nor the repaired file";
      EXPECT_TRUE(vfs::test::check_disk_file(file("main.vfs"), {}).errors.empty());
      if (fs::exists(kept)) EXPECT_EQ(nelvo::testing::read_file_bytes(kept), original);
      if (!reached) {
        EXPECT_EQ(now, repaired);
        break;
      }
    }
  EXPECT_GT(olds, 0);
  EXPECT_GT(news, 0);
  std::printf("repair points tried: %d\n", points);
}

// A damaged file (its journal gone and its header forced clean after a cut
// in a series of keyed changes) whose repair once went on without end,
// trying the same rows again and again. The repair ends, checked by counts:
// each row is tried once (the progress event, which sees every row tried,
// stops a repair that tries more than the table's pages could hold), the
// log has a line at most for each row tried, and the repair's memory stays
// under a bound (the log's size and the child's peak).
TEST_F(SqlDatabaseCopy, TheRepairOfADamagedFileEnds) {
  db->Close();
  const std::string damaged_file = file("damaged.vfs");
  fs::copy_file(nelvo::testing::source_dir() / "tests/sql/fixtures/repair-never-ends.vfs", damaged_file);
  auto damaged = other_database("damaged", damaged_file);
  std::int64_t counted = 0;
  {
    auto t = table("T", "damaged");
    t->Open();
    counted = t->RecordCount();
  }
  damaged->Close();
  ASSERT_EQ(counted, 136);
  // The progress event comes at most once a row; a repair past that many
  // reports is stopped (the old one was at 100,000 and on).
  std::int64_t reports = 0;
  damaged->OnRepairProgress = [&](void*, std::int32_t, bool& go_on) {
    ++reports;
    go_on = reports <= 10 * counted;
  };
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const long peak_before = usage.ru_maxrss;
  std::string log;
  bool done = false;
  ASSERT_EQ(error_code([&] { done = damaged->RepairDatabaseTo(file("repaired.vfs"), log); }), 0);
  ::getrusage(RUSAGE_SELF, &usage);
  EXPECT_TRUE(done);
  EXPECT_LE(reports, counted + 1);
  EXPECT_EQ(log.find("Terminated by User"), std::string::npos);
  // One line a row tried at most, the rows tried at most the rows counted.
  const auto lines = std::count(log.begin(), log.end(), '\n');
  EXPECT_LE(lines, counted) << log.substr(0, 2000);
  EXPECT_LT(log.size(), 200u * static_cast<std::size_t>(counted));
  // Memory: the repair of a 90 KB file stays well under 256 MiB more than
  // the process had at its peak before (the old one passed 2 GB).
  EXPECT_LT(usage.ru_maxrss - peak_before, 256L * 1024);
  EXPECT_NE(log.find("Error copying table \"T\". The records from #"), std::string::npos) << log;
  // Every row that reads is in the copy, each once.
  std::int64_t readable = 0;
  {
    auto t = table("T", "damaged");
    t->Open();
    (void)error_code([&] {
      for (t->First(); !t->Eof(); t->Next()) ++readable;
    });
  }
  damaged.reset();
  auto repaired = other_database("repaired", file("repaired.vfs"));
  const auto rows = content("repaired").at("T");
  EXPECT_EQ(static_cast<std::int64_t>(rows.size()), readable);
  EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()).size(), rows.size());
  repaired.reset();

  // A file cut to its header and a little more is one the repair cannot
  // read at all: an error, and the original stays as it was.
  fs::copy_file(nelvo::testing::source_dir() / "tests/sql/fixtures/repair-never-ends.vfs", file("cut.vfs"));
  fs::resize_file(file("cut.vfs"), 5000);
  const std::string cut = nelvo::testing::read_file_bytes(file("cut.vfs"));
  auto cut_database = other_database("cut", file("cut.vfs"));
  EXPECT_NE(error_code([&] { cut_database->RepairDatabase(log); }), 0);
  EXPECT_EQ(nelvo::testing::read_file_bytes(file("cut.vfs")), cut);
}

// A repair or compaction that cannot read the table list (its read fails
// and the handle, holding the database lock, cannot reconnect) fails, and
// the file stays byte for byte as it was; the open's repair fails with
// 20238 and says why in its log. Such a repair once made an empty copy
// with an empty log and put it in the file's place.
TEST_F(SqlDatabaseCopy, ARepairThatCannotReadTheTableListFails) {
  make_repeats();
  const auto before = content();
  db->Close();
  const std::string original = nelvo::testing::read_file_bytes(file("main.vfs"));
  core::ScopedManualClock clock;  // the lock's retries wait on it
  int listings = 0;
  g_table_probe = [&](const char* step) {
    if (std::string(step) != "database:listing-tables") return;
    ++listings;
    platform::set_file_fault(platform::FileCall::Lock, 1, EIO);
  };
  const auto unchanged = [&](const std::string& bytes) {
    EXPECT_TRUE(nelvo::testing::read_file_bytes(file("main.vfs")) == bytes);
    EXPECT_FALSE(fs::exists(file("main.vfs.tmp")));
    EXPECT_FALSE(fs::exists(file("main.vfs") + TVFSDatabase::kRepairKeptSuffix));
  };
  std::string log;
  {
    platform::FaultScope faults;
    EXPECT_EQ(error_code([&] { db->RepairDatabase(log); }), 20238);
  }
  EXPECT_EQ(listings, 1);
  unchanged(original);
  {
    platform::FaultScope faults;
    EXPECT_EQ(error_code([&] { db->CompactDatabase(); }), 20199);
  }
  EXPECT_EQ(listings, 2);
  unchanged(original);

  mark_old_and_cut();
  const std::string marked = nelvo::testing::read_file_bytes(file("main.vfs"));
  {
    platform::FaultScope faults;
    EXPECT_EQ(error_code([&] { db->Open(); }), 20238);
  }
  EXPECT_EQ(listings, 3);
  unchanged(marked);
  const std::string kept_log = nelvo::testing::read_file_bytes(file("main.vfs") + TVFSDatabase::kRepairLogSuffix);
  EXPECT_NE(kept_log.find("failed: Cannot read the table list"), std::string::npos) << kept_log;
  // Without the fault, the same file repairs at its open with every row.
  g_table_probe = nullptr;
  db->Open();
  EXPECT_EQ(content(), before);
}

// A failed sync of the copy or of its folder, and a power cut before any
// sync: the compaction reports the failure and the original stays in
// place, unchanged (or, past the rename, the whole compacted copy holds the
// same rows).
TEST_F(SqlDatabaseCopy, ACompactionThatCannotSyncLeavesTheOriginal) {
  make_database();
  const auto before = content();
  db->Close();
  const std::string original = nelvo::testing::read_file_bytes(file("main.vfs"));
  int syncs = 0;
  {
    platform::FaultScope faults;
    ASSERT_TRUE(db->CompactDatabase());
    syncs = platform::file_calls(platform::FileCall::Sync);
  }
  ASSERT_GT(syncs, 3);
  int points = 0, failures = 0;
  for (int n = 1; n <= syncs; ++n) {
    SCOPED_TRACE("sync " + std::to_string(n));
    nelvo::testing::write_file_bytes(file("main.vfs"), original);
    bool failed = false;
    {
      platform::FaultScope faults;
      platform::set_file_fault(platform::FileCall::Sync, n, EIO);
      failed = error_code([&] { db->CompactDatabase(); }) != 0;
    }
    ++points;
    // The sync a close makes of a file whose last commit ran without flush
    // is the close's best effort: its failure leaves that commit to the
    // write-back and fails nothing (the copy is synced whole before it
    // takes the name). Every other sync's failure fails the compaction.
    if (failed) ++failures;
    const bool last = n == syncs;  // the folder, after the rename
    if (failed && !last) {
      EXPECT_EQ(nelvo::testing::read_file_bytes(file("main.vfs")), original);
    }
    EXPECT_EQ(content(), before);
    db->Close();
  }
  EXPECT_GE(failures, syncs - 2);  // the source's close and the copy's
  for (const auto order : platform::kCrashOrders)
  for (int n = 1;; ++n) {
    SCOPED_TRACE("power cut at sync " + std::to_string(n) + ", " + platform::crash_order_name(order));
    nelvo::testing::write_file_bytes(file("main.vfs"), original);
    bool reached = false;
    {
      platform::CrashScope crash(order);
      platform::crash_at_sync(n);
      (void)error_code([&] { db->CompactDatabase(); });
      reached = platform::power_is_cut();
      platform::power_cut();
    }
    ++points;
    EXPECT_EQ(content(), before);
    db->Close();
    EXPECT_TRUE(vfs::test::check_disk_file(file("main.vfs"), {}).errors.empty());
    if (!reached) break;
  }
  std::printf("compaction points tried: %d\n", points);
}

// A file left in the middle of a commit with a journal that cannot be
// copied back (not this file's, or not whole): nothing tells a half-written
// page from a committed one, so the open's conversion refuses to copy the
// file, reports that it cannot convert it, and changes nothing. Without
// any journal the conversion runs as for any old file.
TEST_F(SqlDatabaseCopy, AConversionThatCannotTellTornPagesChangesNothing) {
  make_database();
  const auto before = content();
  db->Close();
  {
    std::fstream f(file("main.vfs"), std::ios::in | std::ios::out | std::ios::binary);
    const double version = 1.0;
    f.seekp(18);
    f.write(reinterpret_cast<const char*>(&version), 8);
    f.seekp(42);
    f.put(1);
  }
  const std::string marked = nelvo::testing::read_file_bytes(file("main.vfs"));
  const std::string journal = vfs::JournalName(file("main.vfs"));
  int repairs = 0;
  db->BeforeRepair = [&](TVFSDatabase&) { ++repairs; };
  for (const std::string& bytes : {std::string("VFSJRNL2 torn"), std::string(4096, 'x')}) {
    nelvo::testing::write_file_bytes(journal, bytes);
    EXPECT_EQ(error_code([&] { db->Open(); }), 20238);
    EXPECT_FALSE(db->Connected());
    EXPECT_EQ(repairs, 0);
    EXPECT_EQ(nelvo::testing::read_file_bytes(file("main.vfs")), marked);
    EXPECT_EQ(nelvo::testing::read_file_bytes(journal), bytes);
    EXPECT_FALSE(fs::exists(file("main.vfs.tmp")));
  }
  fs::remove(journal);
  db->Open();
  EXPECT_EQ(repairs, 1);
  EXPECT_EQ(content(), before);
}

// A commit on `database` killed right after its state 1 reached the file:
// the file is in the middle of the commit, its journal beside it.
void kill_after_state_one(const std::function<void()>& commit) {
  const int status = testing::run_in_child([&] {
    vfs::g_commit_probe = [](vfs::TVFSCommitPoint p) {
      if (p == vfs::TVFSCommitPoint::StateOneWritten) ::raise(SIGKILL);
    };
    commit();
  });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// The application's open of a file cut in the middle of a commit, whose
// journal cannot be copied back, keeps error 20238 and its text and names
// why after it: here the journal beside the file is another database's.
TEST_F(SqlDatabaseCopy, TheOpenNamesAJournalOfAnotherFileAsWhyItCannotConvert) {
  make_people("People", 20);
  db->Close();
  auto other = other_database("other", file("other.vfs"));
  other->CreateDatabase();
  other->Close();
  kill_after_state_one([&] {
    db->Open();
    make_people("More", 3);
  });
  kill_after_state_one([&] {
    other->Open();
    auto t = table("Other", "other");
    t->AdvFieldDefs.Add("X", aft::Integer, 0, false);
    t->CreateTable();
  });
  const std::string journal = vfs::JournalName(file("main.vfs"));
  ASSERT_TRUE(fs::exists(journal));
  fs::copy_file(vfs::JournalName(file("other.vfs")), journal, fs::copy_options::overwrite_existing);
  const std::string cut = nelvo::testing::read_file_bytes(file("main.vfs"));
  db->OnNeedRepair = [](TVFSDatabase&, bool& repair) { repair = true; };
  std::int32_t code = 0;
  const std::string text = error_text([&] {
    try {
      db->Open();
    } catch (const EVFSException& e) {
      code = e.ErrorCode;
      throw;
    }
  });
  EXPECT_EQ(code, 20238);
  EXPECT_TRUE(text.starts_with("Cannot convert UID to the new format. Please contact support. ")) << text;
  EXPECT_NE(text.find("'" + journal + "' of its cut commit belongs to another database file"), std::string::npos)
      << text;
  EXPECT_EQ(nelvo::testing::read_file_bytes(file("main.vfs")), cut);
}

// The same when the file's own journal is damaged: its header no longer
// passes its checksum.
TEST_F(SqlDatabaseCopy, TheOpenNamesADamagedJournalAsWhyItCannotConvert) {
  make_people("People", 20);
  db->Close();
  kill_after_state_one([&] {
    db->Open();
    make_people("More", 3);
  });
  const std::string journal = vfs::JournalName(file("main.vfs"));
  std::string bytes = nelvo::testing::read_file_bytes(journal);
  ASSERT_GT(bytes.size(), 132u);
  bytes[60] ^= 0x40;  // inside the header it keeps
  nelvo::testing::write_file_bytes(journal, bytes);
  db->OnNeedRepair = [](TVFSDatabase&, bool& repair) { repair = true; };
  std::int32_t code = 0;
  const std::string text = error_text([&] {
    try {
      db->Open();
    } catch (const EVFSException& e) {
      code = e.ErrorCode;
      throw;
    }
  });
  EXPECT_EQ(code, 20238);
  EXPECT_TRUE(text.starts_with("Cannot convert UID to the new format. Please contact support. ")) << text;
  EXPECT_NE(text.find("'" + journal + "' of its cut commit is damaged"), std::string::npos) << text;
  EXPECT_EQ(nelvo::testing::read_file_bytes(journal), bytes);
}

TEST_F(SqlDatabaseCopy, AnOldFileIsConvertedAtOpen) {
  make_database();
  const auto before = content();
  db->Close();
  {
    std::fstream f(file("main.vfs"), std::ios::in | std::ios::out | std::ios::binary);
    const double version = 1.0;
    f.seekp(18);
    f.write(reinterpret_cast<const char*>(&version), 8);
    f.seekp(42);
    f.put(1);
  }
  ASSERT_DOUBLE_EQ(ReadDatabaseFormatVersion(file("main.vfs")), 1.0);
  int repairs = 0;
  db->BeforeRepair = [&](TVFSDatabase&) { ++repairs; };
  db->Open();
  EXPECT_EQ(repairs, 1);
  EXPECT_TRUE(db->Connected());
  db->Close();
  {
    std::ifstream f(file("main.vfs"), std::ios::binary);
    f.seekg(42);
    EXPECT_EQ(f.get(), 2);  // a complete file again
  }
  EXPECT_FALSE(fs::exists(file("main.vfs.tmp")));
  db->Open();
  EXPECT_EQ(repairs, 1);
  EXPECT_EQ(content(), before);
}

// fork + SIGKILL at the n-th step a compaction passes (its own steps and
// every commit of the storage engine), then the original name must hold a
// complete database with every row.
TEST_F(SqlDatabaseCopy, AKilledCompactionLeavesTheOldOrTheNewDatabase) {
  make_people("People", 25);
  make_people("Second", 5);
  const auto before = content();
  db->Close();
  // Count the steps in a child that finishes.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  auto count_steps = [&] {
    ::close(pipe_fds[0]);
    auto report = [&] { (void)!::write(pipe_fds[1], "s", 1); };
    g_table_probe = [&](const char*) { report(); };
    vfs::g_commit_probe = [&](vfs::TVFSCommitPoint) { report(); };
    db->CompactDatabase();
  };
  const int status = testing::run_in_child(count_steps);
  ::close(pipe_fds[1]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::size_t steps = 0;
  char c;
  while (::read(pipe_fds[0], &c, 1) == 1) ++steps;
  ::close(pipe_fds[0]);
  ASSERT_GT(steps, 3u);
  EXPECT_EQ(content(), before);
  db->Close();
  // Every step when there are few, else the last ones (the replacement)
  // and an even spread of the rest.
  std::vector<std::size_t> kills;
  for (std::size_t k = 1; k <= steps; ++k)
    if (steps <= 40 || k + 6 > steps || k % (steps / 30 + 1) == 0) kills.push_back(k);
  for (const std::size_t k : kills) {
    const int killed = testing::run_in_child([&] {
      std::size_t hits = 0;
      auto step = [&] {
        if (++hits == k) ::raise(SIGKILL);
      };
      g_table_probe = [&](const char*) { step(); };
      vfs::g_commit_probe = [&](vfs::TVFSCommitPoint) { step(); };
      db->CompactDatabase();
    });
    ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << k;
    EXPECT_EQ(content(), before) << "killed at step " << k << " of " << steps;
    db->Close();
  }
  // Whatever was left behind, the next compaction works.
  EXPECT_TRUE(db->CompactDatabase());
  EXPECT_EQ(content(), before);
}

// A BLOB writer killed 100 times at seeded points: after a row's new BLOB
// is posted, at a step of its commit, or at one of its writes. Each writer opens the file left by
// the one before; after the last kill one open gives back what the dead
// transactions had taken, so the file stays near its compacted size (it
// grew by every kill's pages before), every row holds one whole version of
// its BLOB, and no list of a dead writer is left beside the file.
TEST_F(SqlDatabaseCopy, AHundredKilledBlobWritersLeaveAFileNearItsCompactedSize) {
  constexpr int kRows = 16, kKills = 100;
  // A body: its row, its version and its length, then bytes drawn from them
  // (no compression shrinks them).
  const auto body = [](int row, int version, std::size_t length) {
    std::string out(12 + length, '\0');
    std::memcpy(out.data(), &row, 4);
    std::memcpy(out.data() + 4, &version, 4);
    const auto n = static_cast<std::uint32_t>(length);
    std::memcpy(out.data() + 8, &n, 4);
    std::mt19937 bytes(static_cast<std::uint32_t>(row * 1000003 + version));
    for (std::size_t i = 12; i < out.size(); ++i) out[i] = static_cast<char>(bytes());
    return out;
  };
  const auto whole = [&](const std::string& b, int row) {
    if (b.size() < 12) return false;
    int r = 0, v = 0;
    std::uint32_t n = 0;
    std::memcpy(&r, b.data(), 4);
    std::memcpy(&v, b.data() + 4, 4);
    std::memcpy(&n, b.data() + 8, 4);
    return r == row && b == body(row, v, n);
  };
  {
    auto t = table("Blobs");
    t->AdvFieldDefs.Add("K", aft::Integer, 0, true);
    t->AdvFieldDefs.Add("BODY", aft::Blob, 0, false);
    auto* idx = t->AdvIndexDefs.AddNew();
    idx->Name = "PK";
    idx->Fields = "K";
    idx->Options = ixPrimary;
    t->CreateTable();
    t->Open();
    for (int k = 0; k < kRows; ++k) {
      t->Append();
      t->FieldByName("K").SetAsInteger(k);
      t->FieldByName("BODY").SetBlobBytes(body(k, 0, 16000));
      t->Post();
    }
    t->Close();
  }
  db->Close();
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int kill = 0; kill < kKills; ++kill) {
    const std::uint64_t child_seed = rng();
    const std::size_t k = 1 + rng() % 40;
    // Every other writer dies at a write of its own instead: inside an
    // allocation as often as anywhere else.
    const int write = kill % 2 == 1 ? static_cast<int>(1 + rng() % 400) : 0;
    const int status = testing::run_in_child([&] {
      std::size_t steps = 0;
      const auto step = [&] {
        if (write == 0 && ++steps == k) ::raise(SIGKILL);
      };
      if (write != 0) platform::kill_at_call(platform::FileCall::Write, write);
      vfs::g_commit_probe = [&](vfs::TVFSCommitPoint) { step(); };
      std::mt19937_64 pick(child_seed);
      db->Open();
      auto t = table("Blobs");
      t->Open();
      for (int version = 1;; ++version) {
        db->StartTransaction();
        for (int change = 0; change < 2; ++change) {
          const int row = static_cast<int>(pick() % kRows);
          TVFSVariant key;
          key.SetAsInteger(row);
          if (!t->Locate("K", {&key}, 0)) throw std::runtime_error("row " + std::to_string(row) + " is gone");
          t->Edit();
          t->FieldByName("BODY").SetBlobBytes(body(row, kill * 1000 + version, 8000 + pick() % 16000));
          t->Post();
          step();
        }
        db->Commit(false);
      }
    });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer " << kill << " was not killed";
  }
  db->Open();
  {
    auto t = table("Blobs");
    t->Open();
    int rows = 0;
    for (t->First(); !t->Eof(); t->Next(), ++rows)
      EXPECT_TRUE(whole(t->FieldByName("BODY").BlobBytes(), t->FieldByName("K").AsInteger()))
          << "row " << t->FieldByName("K").AsInteger();
    EXPECT_EQ(rows, kRows);
    t->Close();
  }
  db->Close();
  // No page is left used with the dead mark: no commit writes that mark,
  // so such a page is one a dead transaction took that nothing reaches.
  const auto check = vfs::test::check_disk_file(file("main.vfs"), {});
  EXPECT_TRUE(check.errors.empty()) << check.text();
  EXPECT_TRUE(check.dead.empty()) << check.dead.size() << " pages used with the dead mark";
  const auto size = fs::file_size(file("main.vfs"));
  ASSERT_TRUE(db->CompactDatabaseTo(file("compacted.vfs")));
  const auto compacted = fs::file_size(file("compacted.vfs"));
  std::printf("after %d kills: %llu bytes, compacted %llu\n", kKills, static_cast<unsigned long long>(size),
              static_cast<unsigned long long>(compacted));
  EXPECT_LE(static_cast<double>(size), 1.5 * static_cast<double>(compacted));
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string().find("main.vfs-pages-"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace nelvo::sql
