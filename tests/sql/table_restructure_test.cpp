// Restructuring a table keeps every row, whatever step fails; importing and
// copying tables between data sets and database files.
#include <gtest/gtest.h>

#include <stdexcept>

#include "table_support.h"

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

}  // namespace
}  // namespace nelvo::sql
