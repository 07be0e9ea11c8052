// Restructuring a table keeps every row, whatever step fails, and a crash
// in the middle leaves the old or the new table at the next open; importing
// and copying tables between data sets and database files.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "support/child_process.h"
#include "support/scoped_switch.h"
#include "support/writer_points.h"
#include "table_support.h"
#include "vfs/disk_page_manager.h"
#include "vfs/support/disk_check.h"

namespace nelvo::sql {
namespace {

using testing::error_code;
using testing::error_text;
using testing::rows_of;

class SqlRestructure : public testing::TableFile {
 protected:
  void TearDown() override {
    g_table_probe = nullptr;
    TableFile::TearDown();
  }
  TStringList names() {
    TStringList list;
    db->GetTableNames(list);
    return list;
  }
  // Opens the table, lets `change` edit its restructure definitions, closes
  // it and restructures.
  bool restructure(const std::string& name, const std::function<void(TVFSTable&)>& change, std::string& log) {
    auto t = table(name);
    t->Open();
    t->IndexDefs();
    change(*t);
    t->Close();
    return t->RestructureTable(log);
  }
  bool add_extra(const std::string& name) {
    std::string log;
    return restructure(name, [](TVFSTable& t) { t.RestructureFieldDefs.Add("EXTRA", aft::Integer, 0, false); }, log);
  }
  // A fresh connection object, closed, as after a reboot (whatever state a
  // failure left the old one in).
  void drop_connection() {
    try {
      db->Close();
    } catch (...) {
    }
    db.reset();
    db = std::make_unique<TVFSDatabase>();
    db->SetDatabaseName("main");
    db->SetDatabaseFileName(file("main.vfs"));
  }
  // Puts `bytes` back as the database file, without a journal.
  void put_back(const std::string& bytes) {
    drop_connection();
    nelvo::testing::write_file_bytes(file("main.vfs"), bytes);
    for (int slot = 0; slot < 2; ++slot) std::filesystem::remove(vfs::JournalName(file("main.vfs"), slot));
  }
  // Opens the file (which settles what a crash left), and tells which of
  // `states` the table `name` holds, alone under its name: its index in
  // `states`, -1 for none. The engine check of the closed file must pass.
  int table_state(const std::string& name, const std::vector<std::vector<std::string>>& states) {
    drop_connection();
    db->Open();
    int found = -1;
    if (names() == TStringList{name}) {
      const auto rows = rows_of(*table(name));
      for (std::size_t i = 0; i < states.size(); ++i)
        if (rows == states[i]) found = static_cast<int>(i);
    } else {
      ADD_FAILURE() << "tables: " << ::testing::PrintToString(names());
    }
    db->Close();
    const auto check = vfs::test::check_disk_file(file("main.vfs"), {});
    if (!check.errors.empty()) {
      ADD_FAILURE() << check.text();
      return -1;
    }
    return found;
  }
};

// Every row's values after `rewrite` made them the new table's.
std::vector<std::string> expected_rows(const std::vector<std::string>& before,
                                       const std::function<std::string(const std::string&)>& rewrite) {
  std::vector<std::string> out;
  for (const auto& row : before) out.push_back(rewrite(row));
  return out;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

TEST_F(SqlRestructure, EveryChangeKeepsEveryRowOfTenThousand) {
  make_people("People", 10000);
  auto reader = table("People");
  const std::vector<std::string> before = rows_of(*reader);
  ASSERT_EQ(before.size(), 10000u);
  std::string log;

  // Adding a column: NULL in every row.
  ASSERT_TRUE(restructure("People", [](TVFSTable& t) { t.RestructureFieldDefs.Add("EXTRA", aft::Integer, 0, false); },
                          log))
      << log;
  EXPECT_EQ(rows_of(*reader), expected_rows(before, [](const std::string& r) { return r + "|EXTRA=<null>"; }));
  // Growing a string from 32 to 64, and a value that needs the room.
  ASSERT_TRUE(restructure("People", [](TVFSTable& t) { t.RestructureFieldDefs.FindByName("NAME")->Size = 64; }, log));
  reader->Open();
  EXPECT_EQ(reader->FieldByName("NAME").Size(), 64);
  reader->Edit();
  reader->FieldByName("NAME").SetAsString(std::string(60, 'x'));
  reader->Cancel();
  reader->Close();
  EXPECT_EQ(rows_of(*reader), expected_rows(before, [](const std::string& r) { return r + "|EXTRA=<null>"; }));
  // Dropping a column.
  ASSERT_TRUE(restructure("People", [](TVFSTable& t) { t.RestructureFieldDefs.DeleteByName("v"); }, log));
  EXPECT_EQ(rows_of(*reader), expected_rows(before, [](const std::string& r) {
              return r.substr(0, r.find("|V=")) + "|EXTRA=<null>";
            }));
  // Changing a type, and renaming a column: matched by its field id.
  ASSERT_TRUE(restructure("People",
                          [](TVFSTable& t) {
                            t.RestructureFieldDefs.FindByName("ID")->FieldType = aft::LargeInt;
                            t.RestructureFieldDefs.FindByName("NAME")->Name = "TITLE";
                          },
                          log));
  reader->Open();
  EXPECT_EQ(reader->FieldByName("ID").DataType(), ftLargeint);
  reader->Close();
  EXPECT_EQ(rows_of(*reader), expected_rows(before, [](const std::string& r) {
              return replace_all(r.substr(0, r.find("|V=")), "NAME=", "TITLE=") + "|EXTRA=<null>";
            }));
  EXPECT_TRUE(log.empty()) << log;
  EXPECT_EQ(names(), TStringList{"People"});
  // The primary index came along.
  EXPECT_TRUE(reader->IndexDefs().Find("PK"));
}

TEST_F(SqlRestructure, AFailureAtAnyStepLeavesTheTableWithAllItsRows) {
  make_people("People", 200);
  auto reader = table("People");
  const std::vector<std::string> before = rows_of(*reader);
  const char* steps[] = {"restructure:rename-old", "restructure:renamed",  "restructure:create-new",
                         "restructure:created",    "restructure:copy-progress", "restructure:copied",
                         "restructure:drop-old"};
  for (const char* step : steps) {
    int hits = 0;
    g_table_probe = [&](const char* at) {
      if (std::string(at) == step && hits++ == 1 - 1) throw std::runtime_error(std::string("injected at ") + step);
    };
    std::string log;
    bool result = true;
    try {
      result = restructure("People", [](TVFSTable& t) { t.RestructureFieldDefs.Add("EXTRA", aft::Integer, 0, false); },
                           log);
    } catch (const std::runtime_error& e) {
      result = false;
      EXPECT_EQ(std::string(e.what()), std::string("injected at ") + step);
    }
    g_table_probe = nullptr;
    EXPECT_FALSE(result) << step;
    EXPECT_EQ(hits, 1) << step;
    // Under its own name with every row; only a failed drop of the old
    // table leaves that one behind (and says so in the log).
    const auto after = rows_of(*reader);
    ASSERT_EQ(after.size(), before.size()) << step;
    const bool dropped = std::string(step) == "restructure:drop-old";
    if (dropped) {
      EXPECT_EQ(after, expected_rows(before, [](const std::string& r) { return r + "|EXTRA=<null>"; }));
      EXPECT_NE(log.find("Error restructuring table. Cannot delete table due to error: injected at "),
                std::string::npos);
      ASSERT_EQ(names().size(), 2u);
      for (const auto& n : names())
        if (n != "People") {
          EXPECT_EQ(n.rfind("OLD_People_{", 0), 0u) << n;
          table(n)->DeleteTable();
        }
      // Back to the old structure for the next step.
      auto t = table("People");
      t->Open();
      t->Close();
      t->RestructureFieldDefs.DeleteByName("EXTRA");
      ASSERT_TRUE(t->RestructureTable());
    } else {
      EXPECT_EQ(after, before) << step;
      EXPECT_EQ(names(), TStringList{"People"}) << step;
    }
  }
}

TEST_F(SqlRestructure, ARowThatCannotBeCopiedOrAStopKeepsTheOldTable) {
  make_people("People", 50);
  auto reader = table("People");
  const auto before = rows_of(*reader);
  // A new required column without a default: the first row cannot be posted.
  std::string log;
  EXPECT_ANY_THROW(restructure("People", [](TVFSTable& t) { t.RestructureFieldDefs.Add("MUST", aft::Integer, 0, true); },
                               log));
  EXPECT_NE(log.find("Error copying table \"OLD_People_{"), std::string::npos) << log;
  EXPECT_NE(log.find("Record #1 was not imported due to error: "), std::string::npos) << log;
  EXPECT_EQ(rows_of(*reader), before);
  EXPECT_EQ(names(), TStringList{"People"});
  // A progress handler that stops.
  log.clear();
  auto t = table("People");
  t->Open();
  t->Close();
  t->RestructureFieldDefs.Add("EXTRA", aft::Integer, 0, false);
  int calls = 0;
  t->OnRestructureProgress = [&](void*, std::int32_t, bool& go_on) {
    ++calls;
    go_on = false;
  };
  EXPECT_FALSE(t->RestructureTable(log));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(log, "Terminated by User.\r\n");
  EXPECT_EQ(rows_of(*reader), before);
  EXPECT_EQ(names(), TStringList{"People"});
  // Definitions that cannot be created.
  log.clear();
  t->RestructureFieldDefs.FindByName("EXTRA")->Name = "";
  t->OnRestructureProgress = nullptr;
  EXPECT_FALSE(t->RestructureTable(log));
  EXPECT_EQ(log.rfind("Error restructuring table. Cannot create table due to error: Missing field name. FieldNo=3", 0),
            0u)
      << log;
  EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
  EXPECT_EQ(rows_of(*reader), before);
  EXPECT_EQ(t->TableName(), "People");
  EXPECT_EQ(names(), TStringList{"People"});
}

// A restructure asked for without reading the definitions first keeps the
// table as it is instead of making one without columns.
TEST_F(SqlRestructure, WithoutDefinitionsReadFirstTheTableStaysWhole) {
  make_people("People", 20);
  auto reader = table("People");
  const auto before = rows_of(*reader);
  auto t = table("People");
  std::string log;
  EXPECT_TRUE(t->RestructureTable(log)) << log;
  EXPECT_EQ(rows_of(*reader), before);
  EXPECT_TRUE(reader->IndexDefs().Find("PK"));
}

// A power cut at every sync of a restructure, an I/O error at every file
// call and a short write at every write: each step of it reaches the disk
// whole, and the next open finishes or rolls back what the crash cut short,
// so the table is the old one or the new one with every row, never two
// tables. Both outcomes must occur, or the points missed the middle. The
// rows go in bulk, then row by row (where the new table's state is written
// once, at the end of the copy).
TEST_F(SqlRestructure, APowerCutOrADiskErrorAtEveryPointLeavesTheOldOrTheNewTable) {
  make_people("People", 120);
  const auto before = rows_of(*table("People"));
  const auto after = expected_rows(before, [](const std::string& r) { return r + "|EXTRA=<null>"; });
  db->Close();
  const std::string original = nelvo::testing::read_file_bytes(file("main.vfs"));
  for (const bool bulk : {true, false}) {
    SCOPED_TRACE(bulk ? "in bulk" : "row by row");
    const nelvo::testing::ScopedSwitch<bool> copy_way(g_table_bulk_copy, bulk);
    int seen[2] = {0, 0};
    platform::WriterUnderTest w;
    w.settled_at_open = true;
    w.may_succeed_after_error = true;
    w.reset = [&] { put_back(original); };
    w.write = [&] {
      try {
        db->Open();
        return add_extra("People");
      } catch (const std::exception&) {
        return false;
      }
    };
    w.settle = [&] { drop_connection(); };
    w.state = [&] {
      const int state = table_state("People", {before, after});
      if (state == 0 || state == 1) ++seen[state];
      return state;
    };
    const int points = platform::try_every_failure_point(w);
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 1);  // the clean run, and at least one failure after the copy
    std::printf("restructure points tried: %d\n", points);
  }
}

// A restructure killed after each of its steps leaves two tables, or the
// old one under its "OLD_" name alone; the next open settles them: rolled
// back until the copy is in the new table, finished from then on. That
// open can itself be cut short at any of its syncs, and the open after it
// settles all the same.
TEST_F(SqlRestructure, AKilledRestructureIsSettledAtTheNextOpenEvenIfThatIsCutShort) {
  make_people("People", 40);
  const auto before = rows_of(*table("People"));
  const auto after = expected_rows(before, [](const std::string& r) { return r + "|EXTRA=<null>"; });
  db->Close();
  const std::string original = nelvo::testing::read_file_bytes(file("main.vfs"));
  const struct {
    const char* step;
    std::size_t tables;
    int settled;
  } cases[] = {{"restructure:renamed", 1, 0}, {"restructure:created", 2, 0}, {"restructure:copied", 2, 1}};
  int points = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("killed at ") + c.step);
    put_back(original);
    const int status = testing::run_in_child([&] {
      g_table_probe = [&](const char* at) {
        if (std::string(at) == c.step) ::raise(SIGKILL);
      };
      db->Open();
      add_extra("People");
    });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    db->ReadOnly = true;  // looks without settling
    db->Open();
    ASSERT_EQ(names().size(), c.tables);
    drop_connection();
    const std::string killed = nelvo::testing::read_file_bytes(file("main.vfs"));
    for (const auto order : platform::kCrashOrders)
    for (int m = 1;; ++m) {
      SCOPED_TRACE("settling cut at sync " + std::to_string(m) + ", " + platform::crash_order_name(order));
      put_back(killed);
      bool cut = false;
      {
        platform::CrashScope crash(order);
        platform::crash_at_sync(m);
        try {
          db->Open();
        } catch (const std::exception&) {
        }
        drop_connection();
        cut = platform::power_is_cut();
        platform::power_cut();
      }
      ++points;
      EXPECT_EQ(table_state("People", {before, after}), c.settled);
      if (!cut) break;
    }
    // A multi-user connection alone with the file settles it the same way.
    put_back(killed);
    db->MultiUser = true;
    db->Open();
    drop_connection();
    db->ReadOnly = true;
    db->Open();
    EXPECT_EQ(names(), TStringList{"People"});
    drop_connection();
    EXPECT_EQ(table_state("People", {before, after}), c.settled);
  }
  std::printf("settling points tried: %d\n", points);
}

// A restructure killed (SIGKILL) before any of its writes, on a table with
// BLOB values: the next open finds the old or the new table with every row,
// and the engine check passes.
TEST_F(SqlRestructure, AKilledRestructureLeavesTheOldOrTheNewTable) {
  auto notes = table("Notes");
  notes->AdvFieldDefs.Add("ID", aft::Integer, 0, true);
  notes->AdvFieldDefs.Add("BODY", aft::Blob, 0, false);
  notes->CreateTable();
  notes->Open();
  for (int i = 0; i < 30; ++i) {
    notes->Append();
    notes->FieldByName("ID").SetAsInteger(i);
    notes->FieldByName("BODY").SetBlobBytes(std::string(static_cast<std::size_t>(i % 3 == 0 ? 9000 + i * 300 : 700),
                                                        static_cast<char>('a' + i % 26)));
    notes->Post();
  }
  notes->Close();
  const auto before = rows_of(*notes);
  const auto after = expected_rows(before, [](const std::string& r) { return r + "|EXTRA=<null>"; });
  db->Close();
  const std::string original = nelvo::testing::read_file_bytes(file("main.vfs"));
  platform::clear_file_faults();
  db->Open();
  ASSERT_TRUE(add_extra("Notes"));
  const int writes = platform::file_calls(platform::FileCall::Write);
  platform::clear_file_faults();
  ASSERT_GT(writes, 10);
  const int step = std::max(1, writes / 50);
  int points = 0, seen[2] = {0, 0};
  for (int k = 1; k <= writes; k += step) {
    SCOPED_TRACE("killed before write " + std::to_string(k) + " of " + std::to_string(writes));
    put_back(original);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      platform::kill_at_call(platform::FileCall::Write, k);
      try {
        db->Open();
        add_extra("Notes");
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    EXPECT_EQ(nelvo::testing::wait_exit_code(child), 128 + SIGKILL);
    ++points;
    const int state = table_state("Notes", {before, after});
    ASSERT_TRUE(state == 0 || state == 1) << state;
    ++seen[state];
  }
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[1], 0);
  std::printf("restructure kill points tried: %d\n", points);
}

// The same, copied row by row (the bulk load off, no progress event): its
// pages come from runs of the free-space maps, of which several end while
// the rows go in, and the new table's state is written once, when the last
// row is in. Killed before any write of the copy, the next open finds the
// old table with every row (nothing of the new one was committed); killed
// at a spread of the other writes, the old or the new table; and the engine
// check passes.
TEST_F(SqlRestructure, AKilledRowByRowRestructureLeavesTheOldOrTheNewTable) {
  const nelvo::testing::ScopedSwitch<bool> row_by_row(g_table_bulk_copy, false);
  make_people("People", 5000);  // two runs
  const auto before = rows_of(*table("People"));
  const auto after = expected_rows(before, [](const std::string& r) { return r + "|EXTRA=<null>"; });
  db->Close();
  const std::string original = nelvo::testing::read_file_bytes(file("main.vfs"));
  // The writes of the copy: those between the end of the commit before it
  // and the start of the commit of its batch, the longest such stretch.
  std::vector<int> starts, ends;
  vfs::g_commit_probe = [&](vfs::TVFSCommitPoint point) {
    if (point == vfs::TVFSCommitPoint::JournalCreated) starts.push_back(platform::file_calls(platform::FileCall::Write));
    if (point == vfs::TVFSCommitPoint::JournalRemoved) ends.push_back(platform::file_calls(platform::FileCall::Write));
  };
  platform::clear_file_faults();
  db->Open();
  ASSERT_TRUE(add_extra("People"));
  const int writes = platform::file_calls(platform::FileCall::Write);
  vfs::g_commit_probe = nullptr;
  platform::clear_file_faults();
  int copy_from = 0, copy_to = 0;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    const auto next = std::upper_bound(starts.begin(), starts.end(), ends[i]);
    if (next != starts.end() && *next - ends[i] > copy_to - copy_from) {
      copy_from = ends[i];
      copy_to = *next;
    }
  }
  ASSERT_GE(copy_to - copy_from, 4) << "the runs of the copy wrote no maps";
  std::vector<int> kills;
  for (int k = copy_from + 1; k <= copy_to; ++k) kills.push_back(k);
  const std::size_t in_copy = kills.size();
  for (int k = 1; k <= writes; k += std::max(1, writes / 8)) kills.push_back(k);
  int seen[2] = {0, 0};
  for (const int k : kills) {
    SCOPED_TRACE("killed before write " + std::to_string(k) + " of " + std::to_string(writes));
    put_back(original);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      platform::kill_at_call(platform::FileCall::Write, k);
      try {
        db->Open();
        add_extra("People");
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    EXPECT_EQ(nelvo::testing::wait_exit_code(child), 128 + SIGKILL);
    const int state = table_state("People", {before, after});
    ASSERT_TRUE(state == 0 || state == 1) << state;
    if (static_cast<std::size_t>(&k - kills.data()) < in_copy) {
      EXPECT_EQ(state, 0);
    }
    ++seen[state];
  }
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[1], 0);
}

// While another connection to the file is open, a restructure in the
// middle of its steps is that connection's own: an open then settles
// nothing, in multi-user mode (the other holds a session slot) as in
// single-user mode (the other holds the file, this one reads). The
// restructure then ends as it would alone.
TEST_F(SqlRestructure, ARestructureRunningInAnotherConnectionIsLeftAlone) {
  db->Close();
  db->MultiUser = true;
  make_people("People", 30);
  const auto before = rows_of(*table("People"));
  const auto after = expected_rows(before, [](const std::string& r) { return r + "|EXTRA=<null>"; });
  for (const bool multi_user : {true, false}) {
    SCOPED_TRACE(multi_user ? "multi-user" : "single-user");
    drop_connection();
    db->MultiUser = multi_user;
    db->Open();
    TStringList seen;
    g_table_probe = [&](const char* step) {
      if (std::string(step) != "restructure:created") return;
      TVFSSession other_session;
      other_session.SetSessionName("Other");
      TVFSDatabase other(&other_session);
      other.SetDatabaseName("other");
      other.SetDatabaseFileName(file("main.vfs"));
      other.MultiUser = multi_user;
      other.Open();
      other.GetTableNames(seen);
      other.Close();
    };
    EXPECT_TRUE(add_extra("People"));
    g_table_probe = nullptr;
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].rfind("OLD_People_{", 0) == 0 || seen[1].rfind("OLD_People_{", 0) == 0);
    EXPECT_EQ(rows_of(*table("People")), after);
    EXPECT_EQ(names(), TStringList{"People"});
    // Back to the old structure for the next mode.
    std::string log;
    ASSERT_TRUE(restructure("People", [](TVFSTable& t) { t.RestructureFieldDefs.DeleteByName("EXTRA"); }, log));
    EXPECT_EQ(rows_of(*table("People")), before);
  }
}

}  // namespace
}  // namespace nelvo::sql
