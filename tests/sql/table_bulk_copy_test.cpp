// A restructure or table copy moves its rows in one batch, and the batch
// fills the new table's B-trees page by page (rows arrive in primary-key
// order). The table it gives must be the one a row-by-row fill gives: the
// same rows in every index order, the same lookups, and a file that passes
// the engine check.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "table_support.h"
#include "vfs/support/disk_database_support.h"

namespace nelvo::sql {
namespace {

using testing::rows_of;

constexpr int kRows = 2500;

class SqlBulkCopy : public testing::TableFile {
 protected:
  // The indexes beside the primary one: NAME (NULL on every seventh row,
  // so equal keys too) and V descending (its keys arrive in reverse).
  void add_indexes(const std::string& name) {
    auto t = table(name);
    t->AddIndex("ByName", "NAME");
    t->AddIndex("ByV", "V", ixDescending);
  }
  // The restructured People, made by hand: each row one Post inside a
  // transaction, so every split of its B-trees halves the page.
  void make_plain(const std::string& name) {
    auto t = table(name);
    t->AdvFieldDefs.Add("ID", aft::Integer, 0, true);
    t->AdvFieldDefs.Add("NAME", aft::String, 32, false);
    t->AdvFieldDefs.Add("V", aft::Float, 0, false);
    t->AdvFieldDefs.Add("EXTRA", aft::Integer, 0, false);
    auto* pk = t->AdvIndexDefs.AddNew();
    pk->Name = "PK";
    pk->Fields = "ID";
    pk->Options = ixPrimary;
    t->CreateTable();
    add_indexes(name);
    t->Open();
    db->StartTransaction();
    for (int i = 1; i <= kRows; ++i) {
      t->Append();
      t->FieldByName("ID").SetAsInteger(i);
      if (i % 7) t->FieldByName("NAME").SetAsString("name " + std::to_string(i));
      t->FieldByName("V").SetAsFloat(i * 0.5);
      t->Post();
    }
    db->Commit(false);
    t->Close();
  }
  std::vector<std::string> rows_by(const std::string& name, const std::string& index) {
    auto t = table(name);
    t->SetIndexName(index);
    return rows_of(*t);
  }
  // The row Locate finds for each probe, or "-" when it finds none.
  std::vector<std::string> lookups(const std::string& name) {
    auto t = table(name);
    t->Open();
    std::vector<std::string> out;
    for (int id = -1; id <= kRows + 1; id += 37) {
      TVFSVariant key;
      key.SetAsInteger(id);
      out.push_back(t->Locate("ID", {&key}, 0) ? t->FieldByName("NAME").AsString() : "-");
    }
    for (int n = 3; n <= kRows + 7; n += 41) {
      TVFSVariant key;
      key.SetAsString("name " + std::to_string(n));
      out.push_back(t->Locate("NAME", {&key}, 0) ? t->FieldByName("ID").AsString() : "-");
    }
    t->Close();
    return out;
  }
};

TEST_F(SqlBulkCopy, ARestructuredTableEqualsOneFilledRowByRow) {
  make_people("People", kRows);
  add_indexes("People");
  {
    auto t = table("People");
    t->Open();
    t->IndexDefs();
    t->Close();
    t->RestructureFieldDefs.Add("EXTRA", aft::Integer, 0, false);
    std::string log;
    ASSERT_TRUE(t->RestructureTable(log)) << log;
  }
  make_plain("Plain");

  for (const char* index : {"", "PK", "ByName", "ByV"}) {
    const auto bulk = rows_by("People", index);
    EXPECT_EQ(bulk.size(), static_cast<std::size_t>(kRows)) << index;
    EXPECT_EQ(bulk, rows_by("Plain", index)) << index;
  }
  EXPECT_EQ(lookups("People"), lookups("Plain"));
  EXPECT_EQ(lookups("People")[1], "name 36");

  // A table copy into another file takes the same path.
  {
    auto target = std::make_unique<TVFSDatabase>();
    target->SetDatabaseName("target");
    target->SetDatabaseFileName(file("copy.vfs"));
    target->CreateDatabase();
    std::string log;
    bool go_on = true;
    ASSERT_TRUE(table("People")->CopyTable("People", log, go_on, file("copy.vfs"), "", false, false, true, 0, 100))
        << log;
    for (const char* index : {"PK", "ByName", "ByV"})
      EXPECT_EQ(rows_by("People", index), [&] {
        auto t = table("People", "target");
        t->SetIndexName(index);
        return rows_of(*t);
      }()) << index;
  }

  db.reset();
  const auto check = vfs::disk_tables::check_tables(file("main.vfs"));
  EXPECT_TRUE(check.errors.empty()) << check.text();
  EXPECT_TRUE(check.leaks.empty()) << check.text();
  const auto copied = vfs::disk_tables::check_tables(file("copy.vfs"));
  EXPECT_TRUE(copied.errors.empty()) << copied.text();
  EXPECT_TRUE(copied.leaks.empty()) << copied.text();
}

}  // namespace
}  // namespace nelvo::sql
