// A restructure or table copy moves its rows in one batch, and the batch
// fills the new table's B-trees page by page (rows arrive in primary-key
// order). The table it gives must be the one a row-by-row fill gives: the
// same rows in every index order, the same lookups, and a file that passes
// the engine check.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sql/query.h"
#include "table_support.h"
#include "vfs/bulk_load.h"
#include "vfs/support/disk_database_support.h"
#include "support/scoped_switch.h"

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
  const std::int64_t loads = vfs::TVFSBulkLoad::Loads.load();
  {
    auto t = table("People");
    t->Open();
    t->IndexDefs();
    t->Close();
    t->RestructureFieldDefs.Add("EXTRA", aft::Integer, 0, false);
    std::string log;
    ASSERT_TRUE(t->RestructureTable(log)) << log;
  }
  EXPECT_EQ(vfs::TVFSBulkLoad::Loads.load(), loads + 1);  // the rows went in bulk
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
    EXPECT_EQ(vfs::TVFSBulkLoad::Loads.load(), loads + 2);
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

// The same restructure of two equal tables, once in bulk and once row by row
// (the bulk load switched off), must give equal tables: every index order,
// lookups, the engine check. Page sizes of 4096 and 1024 bytes: at 1024 the
// indexes are three levels deep. Each case changes the table another way.
struct Change {
  const char* what;
  std::function<void(TVFSTable&)> edit;
  bool bulk;  // whether the engine's bulk load takes it
};

class SqlBulkCopyAgainstRows : public SqlBulkCopy, public ::testing::WithParamInterface<int> {
 protected:
  // A database file of the page size under test, named "pages".
  void open_pages_file() {
    pages = std::make_unique<TVFSDatabase>();
    pages->SetDatabaseName("pages");
    pages->SetDatabaseFileName(file("pages.vfs"));
    pages->PageSize = GetParam();
    pages->CreateDatabase();
    pages->Open();
  }
  // T(ID, NAME STRING(32), V FLOAT, D DATE, FLAG BOOLEAN) with a primary
  // index, a unique case-insensitive one on CODE, a composite one on NAME
  // and V descending (NAME cut to 8 characters, so ties go to the records),
  // and one on V.
  void make(const std::string& name, int rows) {
    auto t = table(name, "pages");
    t->AdvFieldDefs.Add("ID", aft::Integer, 0, true);
    t->AdvFieldDefs.Add("CODE", aft::String, 16, false);
    t->AdvFieldDefs.Add("NAME", aft::String, 32, false);
    t->AdvFieldDefs.Add("V", aft::Float, 0, false);
    t->AdvFieldDefs.Add("D", aft::Date, 0, false);
    t->AdvFieldDefs.Add("FLAG", aft::Logical, 0, false);
    auto* pk = t->AdvIndexDefs.AddNew();
    pk->Name = "PK";
    pk->Fields = "ID";
    pk->Options = ixPrimary;
    auto* code = t->AdvIndexDefs.AddNew();
    code->Name = "ByCode";
    code->Fields = "CODE";
    code->Options = ixUnique | ixCaseInsensitive;
    auto* both = t->AdvIndexDefs.AddNew();
    both->Name = "ByNameV";
    both->Fields = "NAME;V";
    both->DescFields = "V";
    both->MaxIndexedSizes = "8;20";
    auto* v = t->AdvIndexDefs.AddNew();
    v->Name = "ByV";
    v->Fields = "V";
    t->CreateTable();
    t->Open();
    pages->StartTransaction();
    for (int i = 1; i <= rows; ++i) {
      t->Append();
      // Keys that do not arrive in order: IDs by a stride through the range.
      const int id = (i * 7919) % (rows + 1);
      t->FieldByName("ID").SetAsInteger(id == 0 ? rows + 1 : id);
      t->FieldByName("CODE").SetAsString((i % 2 ? "Code-" : "cODE+") + std::to_string(i));
      // Long names with a shared prefix longer than the index keeps.
      if (i % 5) t->FieldByName("NAME").SetAsString("a long shared prefix " + std::to_string(i % 97));
      if (i % 3) t->FieldByName("V").SetAsFloat((i % 41) * 0.25);
      t->FieldByName("D").SetAsInteger(700000 + i % 13);
      t->FieldByName("FLAG").SetAsInteger(i % 2);
      t->Post();
    }
    pages->Commit(false);
    t->Close();
  }
  bool restructure(const std::string& name, const Change& change, bool bulk, std::string& log) {
    const nelvo::testing::ScopedSwitch<bool> back(g_table_bulk_copy, bulk);
    auto t = table(name, "pages");
    t->Open();
    t->IndexDefs();
    t->Close();
    change.edit(*t);
    return t->RestructureTable(log);
  }
  std::vector<std::string> rows_in(const std::string& name, const std::string& index) {
    auto t = table(name, "pages");
    t->SetIndexName(index);
    return rows_of(*t);
  }
  std::unique_ptr<TVFSDatabase> pages;
};

TEST_P(SqlBulkCopyAgainstRows, EveryKindOfChangeGivesTheTableOfTheRowPath) {
  open_pages_file();
  const Change changes[] = {
      {"grow a text", [](TVFSTable& t) { t.RestructureFieldDefs.FindByName("NAME")->Size = 64; }, true},
      {"drop a column, rename another",
       [](TVFSTable& t) {
         t.RestructureFieldDefs.DeleteByName("FLAG");
         t.RestructureFieldDefs.FindByName("D")->Name = "DAY";
       },
       true},
      {"add a column and an index",
       [](TVFSTable& t) {
         t.RestructureFieldDefs.Add("EXTRA", aft::Integer, 0, false);
         auto* d = t.RestructureIndexDefs.AddNew();
         d->Name = "ByD";
         d->Fields = "D;FLAG";
         d->Options = ixDescending;
       },
       true},
      {"change a type", [](TVFSTable& t) { t.RestructureFieldDefs.FindByName("V")->FieldType = aft::Single; }, false},
      {"a default for a new column",
       [](TVFSTable& t) {
         t.RestructureFieldDefs.Add("DEF", aft::Integer, 0, false);
         t.RestructureFieldDefs.FindByName("DEF")->DefaultValue.SetAsInteger(5);
       },
       false},
  };
  // At 1024 bytes ByNameV holds 35 entries a leaf and 38 a node: three levels.
  const int rows = GetParam() == 1024 ? 1400 : 500;
  for (const Change& change : changes) {
    // The small pages only for the first two (three-level trees cost time).
    if (GetParam() == 1024 && &change - changes >= 2) break;
    SCOPED_TRACE(change.what);
    make("Bulk", rows);
    make("Rows", rows);
    const std::int64_t loads = vfs::TVFSBulkLoad::Loads.load();
    std::string bulk_log, rows_log;
    ASSERT_TRUE(restructure("Bulk", change, true, bulk_log)) << bulk_log;
    EXPECT_EQ(vfs::TVFSBulkLoad::Loads.load(), loads + (change.bulk ? 1 : 0));
    ASSERT_TRUE(restructure("Rows", change, false, rows_log)) << rows_log;
    EXPECT_EQ(vfs::TVFSBulkLoad::Loads.load(), loads + (change.bulk ? 1 : 0));
    EXPECT_EQ(bulk_log, rows_log);
    std::vector<std::string> indexes{"", "PK", "ByCode", "ByNameV", "ByV"};
    if (std::string(change.what) == "add a column and an index") indexes.push_back("ByD");
    for (const std::string& index : indexes) {
      const auto bulk = rows_in("Bulk", index);
      EXPECT_EQ(bulk.size(), static_cast<std::size_t>(rows)) << index;
      EXPECT_EQ(bulk, rows_in("Rows", index)) << index;
    }
    for (const char* table_name : {"Bulk", "Rows"}) {
      auto t = table(table_name, "pages");
      t->Open();
      for (int id = 0; id <= rows + 2; id += 17) {
        TVFSVariant key;
        key.SetAsInteger(id);
        EXPECT_EQ(t->Locate("ID", {&key}, 0), id >= 1 && id <= rows + 1) << table_name << " " << id;
      }
      TVFSVariant code;
      code.SetAsString("CODE-7");
      EXPECT_TRUE(t->Locate("CODE", {&code}, loCaseInsensitive)) << table_name;
      t->Close();
      t->DeleteTable();
    }
  }
  pages.reset();
  const auto check = vfs::disk_tables::check_tables(file("pages.vfs"));
  EXPECT_TRUE(check.errors.empty()) << check.text();
  EXPECT_TRUE(check.leaks.empty()) << check.text();
}

INSTANTIATE_TEST_SUITE_P(PageSizes, SqlBulkCopyAgainstRows, ::testing::Values(4096, 1024));

// What goes wrong goes wrong as it does row by row: the same result, log
// and error, the old table kept whole; a copy stopped by its progress event
// keeps the rows reported before the stop; a table over the memory budget
// is copied row by row.
TEST_F(SqlBulkCopy, ErrorsStopsAndTheBudgetBehaveAsRowByRow) {
  make_people("People", 400);
  add_indexes("People");
  const auto before = rows_by("People", "PK");
  struct Outcome {
    bool result = false;
    std::string log, error;
    std::vector<std::string> rows;
    std::vector<std::int32_t> percents;
  };
  auto restructure = [&](bool bulk, const std::function<void(TVFSTable&)>& edit) {
    g_table_bulk_copy = bulk;
    Outcome out;
    auto t = table("People");
    t->Open();
    t->IndexDefs();
    t->Close();
    edit(*t);
    try {
      out.result = t->RestructureTable(out.log);
    } catch (const std::exception& e) {
      out.error = e.what();
    }
    // The old table's temporary name differs from run to run.
    out.log = std::regex_replace(out.log, std::regex("\\{[-0-9A-F]+\\}"), "{GUID}");
    out.error = std::regex_replace(out.error, std::regex("\\{[-0-9A-F]+\\}"), "{GUID}");
    g_table_bulk_copy = true;
    out.rows = rows_by("People", "PK");
    return out;
  };
  const std::pair<const char*, std::function<void(TVFSTable&)>> failing[] = {
      {"a unique index over equal keys",
       [](TVFSTable& t) {
         auto* d = t.RestructureIndexDefs.AddNew();
         d->Name = "UniqueV";
         d->Fields = "V;NAME";
         d->MaxIndexedSizes = "20;2";  // "name 1…" and "name 12…" tie in two characters, not in full
         d->Options = ixUnique;
         auto* e = t.RestructureIndexDefs.AddNew();
         e->Name = "UniqueNull";
         e->Fields = "NAME";
         e->Options = ixUnique;  // NULL on every seventh row: equal keys
       }},
      {"a required new column", [](TVFSTable& t) { t.RestructureFieldDefs.Add("MUST", aft::Integer, 0, true); }},
  };
  for (const auto& [what, edit] : failing) {
    SCOPED_TRACE(what);
    const std::int64_t loads = vfs::TVFSBulkLoad::Loads.load();
    const Outcome bulk = restructure(true, edit);
    const Outcome rows = restructure(false, edit);
    EXPECT_EQ(vfs::TVFSBulkLoad::Loads.load(), loads);
    EXPECT_FALSE(bulk.error.empty() && bulk.result);
    EXPECT_EQ(bulk.result, rows.result);
    EXPECT_EQ(bulk.log, rows.log);
    EXPECT_EQ(bulk.error, rows.error);
    EXPECT_EQ(bulk.rows, before);
    EXPECT_EQ(rows.rows, before);
  }

  // A copy stopped by its progress event at 40 %.
  auto copy = [&](bool bulk, const char* name) {
    g_table_bulk_copy = bulk;
    Outcome out;
    auto t = table("People");
    t->OnCopyProgress = [&](void*, std::int32_t percent, bool& go_on) {
      out.percents.push_back(percent);
      go_on = percent < 40;
    };
    bool go_on = true;
    out.result = t->CopyTable(name, out.log, go_on, "", "", false, false, true, 0, 100);
    g_table_bulk_copy = true;
    out.rows = rows_by(name, "PK");
    return out;
  };
  std::int64_t loads = vfs::TVFSBulkLoad::Loads.load();
  const Outcome bulk = copy(true, "BulkCopy");
  EXPECT_EQ(vfs::TVFSBulkLoad::Loads.load(), loads + 1);
  const Outcome rows = copy(false, "RowCopy");
  EXPECT_EQ(bulk.percents, rows.percents);
  EXPECT_EQ(bulk.percents.back(), 40);
  EXPECT_EQ(bulk.log, rows.log);
  EXPECT_EQ(bulk.rows, rows.rows);
  EXPECT_LT(bulk.rows.size(), before.size());
  EXPECT_EQ(rows_by("BulkCopy", "ByName"), rows_by("RowCopy", "ByName"));

  // Over the budget: row by row, the same table.
  const std::int64_t budget = vfs::TVFSBulkLoad::MemoryBudget;
  vfs::TVFSBulkLoad::MemoryBudget = 1000;
  loads = vfs::TVFSBulkLoad::Loads.load();
  std::string log;
  bool go_on = true;
  const bool copied = table("People")->CopyTable("Big", log, go_on, "", "", false, false, true, 0, 100);
  vfs::TVFSBulkLoad::MemoryBudget = budget;
  EXPECT_TRUE(copied) << log;
  EXPECT_EQ(vfs::TVFSBulkLoad::Loads.load(), loads);
  EXPECT_EQ(rows_by("Big", "ByV"), rows_by("People", "ByV"));

  db.reset();
  const auto check = vfs::disk_tables::check_tables(file("main.vfs"));
  EXPECT_TRUE(check.errors.empty()) << check.text();
  EXPECT_TRUE(check.leaks.empty()) << check.text();
}


namespace copy_paths {

// Every row of a table with each value exact: the bytes the field objects
// give (BLOB contents for BLOBs), "<null>" for NULL.
// `binary`: the fixed and variable byte columns alone, else all others.
std::vector<std::string> exact_rows(TVFSTable& t, bool binary = false) {
  std::vector<std::string> rows;
  t.Open();
  for (t.First(); !t.Eof(); t.Next()) {
    std::string row;
    for (std::int32_t i = 0; i < t.FieldCount(); ++i) {
      TField& f = t.Fields(i);
      if ((f.FieldName() == "BY" || f.FieldName() == "VB") != binary) continue;
      row += f.FieldName() + "=";
      if (f.IsNull()) {
        row += "<null>";
      } else if (f.IsBlob()) {
        row += f.BlobBytes();
      } else {
        std::string bytes(static_cast<std::size_t>(f.DataSize()), '\0');
        f.GetData(bytes.data());
        row += bytes;
      }
      row += '|';
    }
    rows.push_back(row);
  }
  t.Close();
  return rows;
}

// The first row that differs, if any (the rows are long).
void expect_same(const std::vector<std::string>& got, const std::vector<std::string>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t r = 0; r < got.size(); ++r) {
    if (got[r] == expected[r]) continue;
    std::size_t at = 0;
    while (at < got[r].size() && at < expected[r].size() && got[r][at] == expected[r][at]) ++at;
    const std::size_t field = expected[r].rfind('|', at) == std::string::npos ? 0 : expected[r].rfind('|', at) + 1;
    ADD_FAILURE() << "row " << r << " differs from: " << ::testing::PrintToString(got[r].substr(field, 80))
                  << " expected: " << ::testing::PrintToString(expected[r].substr(field, 80));
    return;
  }
}

}  // namespace copy_paths

// Rows copied one by one into a table filled in a batch (a restructure or a
// table copy without the bulk load) take columns of the same type and size
// as they are, are not read back after their post, and take their pages in
// runs of the free-space maps. The table must be the one the field objects
// give row by row outside a batch: every type, NULLs, BLOBs, a column
// added, dropped, retyped and grown, over more rows than one run holds.
TEST_F(SqlBulkCopy, ACopyIntoABatchGivesTheRowsOfTheFieldObjects) {
  const auto& columns = testing::kEveryColumnType;
  const int rows = 4200;  // more than one run of the maps
  {
    auto t = table("Every");
    for (const auto& c : columns) t->AdvFieldDefs.Add(c.name, c.type, c.size, false);
    auto* pk = t->AdvIndexDefs.AddNew();
    pk->Name = "PK";
    pk->Fields = "AI";
    pk->Options = ixPrimary;
    t->CreateTable();
    t->AddIndex("ByS", "S");
    t->Open();
    db->StartTransaction();
    for (int i = 1; i <= rows; ++i) {
      t->Append();
      for (std::int32_t k = 0; k < static_cast<std::int32_t>(std::size(columns)); ++k) {
        const std::string name = columns[k].name;
        // Each column NULL on another fifth of the rows (AI is set by the engine).
        if (name == "AI" || (i + k) % 5 == 0) continue;
        TField& f = t->FieldByName(name);
        const std::string n = std::to_string(i);
        switch (columns[k].type) {
          case aft::Char: case aft::WideChar: f.SetAsString(n.substr(n.size() > 3 ? n.size() - 3 : 0)); break;
          case aft::String: case aft::WideString: f.SetAsString("row " + n + (i % 3 ? " \xd0\x96" : "")); break;
          case aft::ShortInt: case aft::Byte: f.SetAsInteger(i % 100); break;
          case aft::SmallInt: case aft::Word: f.SetAsInteger(i * 7 % 30000); break;
          case aft::Integer: case aft::Cardinal: f.SetAsInteger(i * 104729); break;
          case aft::LargeInt: f.SetAsLargeInt(static_cast<std::int64_t>(i) * 10000000019LL - 5); break;
          case aft::Single: case aft::Float: case aft::Extended: f.SetAsFloat(i / 7.0 - 100); break;
          case aft::Currency: f.SetAsFloat(i * 0.25); break;
          case aft::Logical: f.SetAsInteger(i % 2); break;
          case aft::Date: f.SetAsInteger(700000 + i % 400); break;
          case aft::Time: f.SetAsFloat((i % 1440) / 1440.0); break;
          case aft::DateTime: case aft::TimeStamp: f.SetAsFloat(45000 + i / 1440.0); break;
          case aft::Bytes: case aft::VarBytes: {
            const std::string bytes = std::string("\x01\x00\xff", 3) + n.substr(0, 4);
            TVFSVariant v;
            v.SetData(bytes.data(), static_cast<std::int32_t>(bytes.size()), true,
                      columns[k].type == aft::Bytes ? bft::Bytes : bft::VarBytes);
            f.SetValue(v);
            break;
          }
          case aft::Guid: f.SetAsString(fmt::format("{{{:08X}-0000-4000-8000-00000000ABCD}}", i)); break;
          default:  // BLOBs on every ninth row, a long one on every 99th
            if (i % 9 == 0) f.SetBlobBytes(std::string(static_cast<std::size_t>(i % 99 == 0 ? 5000 : i % 90), 'a' + i % 26));
        }
      }
      t->Post();
    }
    db->Commit(false);
    t->Close();
  }
  // The new structure: a column added, one dropped, one retyped, one grown.
  auto define = [&](TVFSTable& t) {
    for (const auto& c : columns) {
      if (std::string(c.name) == "W") continue;
      const bool retyped = std::string(c.name) == "SI";
      t.AdvFieldDefs.Add(c.name, retyped ? TVFSAdvancedFieldType{aft::Integer} : c.type, std::string(c.name) == "S" ? 64 : c.size, false);
    }
    t.AdvFieldDefs.Add("EXTRA", aft::Integer, 0, false);
    auto* pk = t.AdvIndexDefs.AddNew();
    pk->Name = "PK";
    pk->Fields = "AI";
    pk->Options = ixPrimary;
  };
  bool go_on = true;
  std::string log;
  auto source = table("Every");
  source->Open();
  // Through the field objects, outside a batch.
  auto plain = table("Plain");
  define(*plain);
  plain->CreateTable();
  plain->Open();
  db->StartTransaction();
  ASSERT_TRUE(CopyTableData(source.get(), *source, *plain, 100, 0, {}, false, false, go_on, log)) << log;
  db->Commit(false);
  plain->Close();
  // Into a batch.
  auto batch = table("Batch");
  define(*batch);
  batch->CreateTable();
  batch->Open();
  batch->Cursor->BeginBatch();
  ASSERT_TRUE(CopyTableData(source.get(), *source, *batch, 100, 0, {}, false, false, go_on, log)) << log;
  batch->Cursor->EndBatch();
  batch->Close();
  source->Close();
  EXPECT_TRUE(log.empty()) << log;

  // Byte values come through whole on both paths, as the source holds them.
  const auto expected = copy_paths::exact_rows(*plain);
  const auto bytes = copy_paths::exact_rows(*table("Every"), true);
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(rows));
  copy_paths::expect_same(copy_paths::exact_rows(*batch), expected);
  EXPECT_NE(bytes[0].find(std::string("BY=\x01\x00\xff" "1", 7)), std::string::npos);
  copy_paths::expect_same(copy_paths::exact_rows(*batch, true), bytes);
  copy_paths::expect_same(copy_paths::exact_rows(*plain, true), bytes);
  EXPECT_NE(expected[0].find("SI=<null>"), std::string::npos);  // NULLs came along
  // The restructure itself, row by row.
  {
    const nelvo::testing::ScopedSwitch<bool> back(g_table_bulk_copy, false);
    auto t = table("Every");
    t->Open();
    t->IndexDefs();
    t->Close();
    t->RestructureFieldDefs.DeleteByName("W");
    t->RestructureFieldDefs.FindByName("SI")->FieldType = aft::Integer;
    t->RestructureFieldDefs.FindByName("S")->Size = 64;
    t->RestructureFieldDefs.Add("EXTRA", aft::Integer, 0, false);
    ASSERT_TRUE(t->RestructureTable(log)) << log;
  }
  auto restructured = table("Every");
  copy_paths::expect_same(copy_paths::exact_rows(*restructured), expected);
  copy_paths::expect_same(copy_paths::exact_rows(*restructured, true), bytes);

  db.reset();
  const auto check = vfs::disk_tables::check_tables(file("main.vfs"));
  EXPECT_TRUE(check.errors.empty()) << check.text();
  EXPECT_TRUE(check.leaks.empty()) << check.text();
}

// Byte columns hold raw bytes: a zero byte is a value like any other, at the
// start, in the middle or at the end, and a value may fill the whole area.
// Every way a row travels (the field objects, a copy outside and inside a
// batch, a row-by-row restructure, an import, a SELECT INTO, one field copied
// to another) must give back the bytes the source holds.
TEST_F(SqlBulkCopy, ByteColumnsKeepEveryByteOnEveryPath) {
  const std::string values[] = {
      std::string("\0abc", 4),         std::string("ab\0cd", 5),         std::string("abc\0", 4),
      std::string("\0", 1),            std::string("\xff\0\xff\0\x01\x02\x03\x04\x05", 9),
      std::string(16, '\0') + "\x7f",  std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02", 11),
  };
  const std::size_t rows = std::size(values) + 1;  // the last row NULL
  auto define = [](TVFSTable& t) {
    t.AdvFieldDefs.Add("ID", aft::Integer, 0, true);
    t.AdvFieldDefs.Add("BY", aft::Bytes, 8, false);
    t.AdvFieldDefs.Add("VB", aft::VarBytes, 16, false);
    auto* pk = t.AdvIndexDefs.AddNew();
    pk->Name = "PK";
    pk->Fields = "ID";
    pk->Options = ixPrimary;
  };
  // What an area of `size` bytes holds for a value: the value, cut to the
  // area, then zeros.
  auto area = [](const std::string& v, std::size_t size) {
    std::string a = v.substr(0, size);
    a.resize(size, '\0');
    return a;
  };
  {
    auto t = table("Src");
    define(*t);
    t->CreateTable();
    t->Open();
    for (std::size_t i = 0; i < rows; ++i) {
      t->Append();
      t->FieldByName("ID").SetAsInteger(static_cast<std::int32_t>(i + 1));
      if (i < std::size(values)) {
        for (const char* name : {"BY", "VB"}) {
          TVFSVariant v;
          v.SetData(values[i].data(), static_cast<std::int32_t>(values[i].size()), true,
                    std::string(name) == "BY" ? bft::Bytes : bft::VarBytes);
          t->FieldByName(name).SetValue(v);
        }
      }
      t->Post();
    }
    // The field objects give the whole area back, zeros and all.
    std::size_t i = 0;
    for (t->First(); !t->Eof(); t->Next(), ++i) {
      for (const auto& [name, size] : {std::pair{"BY", 9}, std::pair{"VB", 17}}) {
        TVFSVariant got;
        t->FieldByName(name).GetValue(got);
        if (i == std::size(values)) {
          EXPECT_TRUE(got.IsNull()) << name;
          continue;
        }
        ASSERT_FALSE(got.IsNull()) << name << " row " << i;
        EXPECT_EQ(std::string(static_cast<const char*>(got.Data()), static_cast<std::size_t>(got.DataSize())),
                  area(values[i], static_cast<std::size_t>(size)))
            << name << " row " << i;
      }
    }
    t->Close();
  }
  const auto source = copy_paths::exact_rows(*table("Src"), true);
  ASSERT_EQ(source.size(), rows);
  EXPECT_EQ(source[1], std::string("BY=ab\0cd\0\0\0\0|VB=ab\0cd", 21) + std::string(12, '\0') + "|");

  bool go_on = true;
  std::string log;
  auto copy_into = [&](const std::string& name, bool batch) {
    auto src = table("Src");
    src->Open();
    auto t = table(name);
    define(*t);
    t->CreateTable();
    t->Open();
    if (batch) t->Cursor->BeginBatch();
    else db->StartTransaction();
    EXPECT_TRUE(CopyTableData(src.get(), *src, *t, 100, 0, {}, false, false, go_on, log)) << log;
    if (batch) t->Cursor->EndBatch();
    else db->Commit(false);
  };
  copy_into("Plain", false);
  copy_paths::expect_same(copy_paths::exact_rows(*table("Plain"), true), source);
  copy_into("Batch", true);
  copy_paths::expect_same(copy_paths::exact_rows(*table("Batch"), true), source);
  {
    auto src = table("Src");
    src->Open();
    ASSERT_TRUE(table("Imported")->ImportTable(*src, log)) << log;
  }
  copy_paths::expect_same(copy_paths::exact_rows(*table("Imported"), true), source);
  {
    TVFSQuery q;
    q.SetDatabaseName("main");
    q.SetSQLText("SELECT * INTO Selected FROM Src");
    q.ExecSQL();
  }
  copy_paths::expect_same(copy_paths::exact_rows(*table("Selected"), true), source);
  // One field copied onto another, as a data-set copy does it: in reverse
  // order, so every row changes.
  {
    auto src = table("Src");
    auto dst = table("Plain");
    src->Open();
    dst->Open();
    db->StartTransaction();
    for (src->First(), dst->Last(); !src->Eof(); src->Next(), dst->Prior()) {
      dst->Edit();
      CopyDataSetFieldValue(src->FieldByName("BY"), dst->FieldByName("BY"));
      CopyDataSetFieldValue(src->FieldByName("VB"), dst->FieldByName("VB"));
      dst->Post();
    }
    db->Commit(false);
  }
  {
    auto reversed = copy_paths::exact_rows(*table("Plain"), true);
    std::reverse(reversed.begin(), reversed.end());
    copy_paths::expect_same(reversed, source);
  }
  // The restructure, row by row, growing VB.
  {
    const nelvo::testing::ScopedSwitch<bool> back(g_table_bulk_copy, false);
    auto t = table("Src");
    t->Open();
    t->IndexDefs();
    t->Close();
    t->RestructureFieldDefs.FindByName("VB")->Size = 20;
    t->RestructureFieldDefs.Add("EXTRA", aft::Integer, 0, false);
    ASSERT_TRUE(t->RestructureTable(log)) << log;
  }
  {
    const auto grown = copy_paths::exact_rows(*table("Src"), true);
    ASSERT_EQ(grown.size(), rows);
    for (std::size_t i = 0; i < std::size(values); ++i)
      EXPECT_EQ(grown[i], "BY=" + area(values[i], 9) + "|VB=" + area(values[i], 21) + "|") << i;
  }
  EXPECT_TRUE(log.empty()) << log;

  db.reset();
  const auto check = vfs::disk_tables::check_tables(file("main.vfs"));
  EXPECT_TRUE(check.errors.empty()) << check.text();
  EXPECT_TRUE(check.leaks.empty()) << check.text();
}

// Rows copied into a table filled in a batch go from the source's record
// straight to the destination's cursor where every copied column is taken
// as it is, and through the field objects where one is not (a BLOB, a
// changed type). Either way the table, the result, the log and the error
// must be those of the same copy outside a batch, through the field objects:
// autoinc keys and the counter after them, NULLs, defaults and required
// fields of new columns, a unique index that refuses rows (skipped and
// logged with ignore_errors, stopping the copy without it).
TEST_F(SqlBulkCopy, ARowCopyIntoABatchGivesWhatTheFieldObjectsGive) {
  constexpr int kSource = 300;
  {
    auto t = table("Src");
    t->AdvFieldDefs.Add("ID", aft::AutoInc, 0, false);
    t->AdvFieldDefs.Add("CODE", aft::String, 8, false);
    t->AdvFieldDefs.Add("NAME", aft::String, 32, false);
    t->AdvFieldDefs.Add("V", aft::Float, 0, false);
    t->AdvFieldDefs.Add("NOTE", aft::Memo, 0, false);
    auto* pk = t->AdvIndexDefs.AddNew();
    pk->Name = "PK";
    pk->Fields = "ID";
    pk->Options = ixPrimary;
    t->CreateTable();
    t->Open();
    db->StartTransaction();
    for (int i = 1; i <= kSource; ++i) {
      t->Append();
      t->FieldByName("CODE").SetAsString("c" + std::to_string(i % 100 == 7 ? 7 : i));  // rows 107 and 207 repeat 7
      if (i % 4) t->FieldByName("NAME").SetAsString("name " + std::to_string(i));
      if (i % 6) t->FieldByName("V").SetAsFloat(i * 0.5);
      if (i % 5 == 0) t->FieldByName("NOTE").SetBlobBytes(std::string(static_cast<std::size_t>(i), 'n'));
      t->Post();
    }
    db->Commit(false);
    t->Close();
  }
  struct Case {
    const char* what;
    std::function<void(TVFSTable&)> fields;  // columns beside the source's
    bool unique = false;                      // a unique index on CODE
    bool blob = false;                        // NOTE copied
    TVFSAdvancedFieldType v = aft::Float;
  };
  const Case cases[] = {
      {"new columns with defaults",
       [](TVFSTable& t) {
         t.AdvFieldDefs.Add("DEF", aft::Integer, 0, false);
         t.AdvFieldDefs.FindByName("DEF")->DefaultValue.SetAsInteger(5);
         t.AdvFieldDefs.Add("REQ", aft::Integer, 0, true);
         t.AdvFieldDefs.FindByName("REQ")->DefaultValue.SetAsInteger(7);
       }},
      {"a unique index refuses rows", [](TVFSTable&) {}, true},
      {"a required column without a value",
       [](TVFSTable& t) { t.AdvFieldDefs.Add("MUST", aft::Integer, 0, true); }},
      {"a BLOB column", [](TVFSTable&) {}, false, true},
      {"a changed type", [](TVFSTable&) {}, false, false, aft::Single},
  };
  struct Outcome {
    bool result = false;
    std::string log, error;
    std::vector<std::string> rows;
    std::string next;  // the key the engine gives the row appended after the copy
    std::string source_at;  // the source's row after the copy (it was on row 42)
  };
  int made = 0;
  auto copy = [&](const Case& c, bool batch, bool ignore_errors) {
    Outcome out;
    const std::string name = "T" + std::to_string(++made);
    auto t = table(name);
    t->AdvFieldDefs.Add("ID", aft::AutoInc, 0, false);
    t->AdvFieldDefs.Add("CODE", aft::String, 8, false);
    t->AdvFieldDefs.Add("NAME", aft::String, 32, false);
    t->AdvFieldDefs.Add("V", c.v, 0, false);
    if (c.blob) t->AdvFieldDefs.Add("NOTE", aft::Memo, 0, false);
    auto* pk = t->AdvIndexDefs.AddNew();
    pk->Name = "PK";
    pk->Fields = "ID";
    pk->Options = ixPrimary;
    c.fields(*t);
    t->CreateTable();
    if (c.unique) t->AddIndex("ByCode", "CODE", ixUnique);
    auto src = table("Src");
    src->Open();
    src->MoveBy(41);
    t->Open();
    if (batch) t->Cursor->BeginBatch();
    else db->StartTransaction();
    bool go_on = true;
    try {
      out.result = CopyTableData(src.get(), *src, *t, 100, 0, {}, false, ignore_errors, go_on, out.log);
      out.source_at = src->FieldByName("ID").AsString() + "/" + src->FieldByName("CODE").AsString();
      if (batch) t->Cursor->EndBatch();
      else db->Commit(false);
    } catch (const std::exception& e) {
      out.error = e.what();
      if (batch) t->Cursor->CancelBatch();
      else db->Rollback();
    }
    t->Close();
    out.rows = rows_of(*t);
    t->Open();
    t->Append();
    t->FieldByName("CODE").SetAsString("next");
    if (t->FindField("MUST")) t->FieldByName("MUST").SetAsInteger(1);
    t->Post();
    out.next = t->FieldByName("ID").AsString();
    t->Close();
    return out;
  };
  for (const Case& c : cases) {
    for (const bool ignore_errors : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (ignore_errors ? ", errors ignored" : ""));
      const Outcome plain = copy(c, false, ignore_errors);
      const Outcome batch = copy(c, true, ignore_errors);
      EXPECT_EQ(batch.result, plain.result);
      EXPECT_EQ(batch.log, plain.log);
      EXPECT_EQ(batch.error, plain.error);
      EXPECT_EQ(batch.rows, plain.rows);
      EXPECT_EQ(batch.next, plain.next);
      if (batch.error.empty()) {
        EXPECT_EQ(batch.source_at, "42/c42");
        EXPECT_EQ(plain.source_at, "42/c42");
      }
      // What each case must give, written out.
      const std::string what = c.what;
      if (what == "new columns with defaults") {
        ASSERT_EQ(batch.rows.size(), static_cast<std::size_t>(kSource));
        EXPECT_EQ(batch.rows[3], "ID=4|CODE=c4|NAME=<null>|V=2|DEF=5|REQ=7");
        EXPECT_EQ(batch.rows[5], "ID=6|CODE=c6|NAME=name 6|V=<null>|DEF=5|REQ=7");
        EXPECT_EQ(batch.next, std::to_string(kSource + 1));
        EXPECT_TRUE(batch.result && batch.log.empty()) << batch.log;
      } else if (what == "a unique index refuses rows") {
        const char* refused = "Error copying table \"Src\". Record #107 was not imported due to error: ";
        EXPECT_EQ(batch.log.rfind(refused, 0), 0u) << batch.log;
        if (ignore_errors) {
          EXPECT_FALSE(batch.result);
          EXPECT_NE(batch.log.find("Record #207 was not imported"), std::string::npos) << batch.log;
          EXPECT_EQ(batch.rows.size(), static_cast<std::size_t>(kSource - 2));
        } else {
          EXPECT_FALSE(batch.error.empty());
          EXPECT_TRUE(batch.rows.empty());
          EXPECT_EQ(batch.log.find("Record #108"), std::string::npos) << batch.log;
        }
      } else if (what == "a required column without a value") {
        EXPECT_TRUE(batch.rows.empty());
        EXPECT_NE(batch.log.find("Record #1 was not imported due to error: Field 'MUST' must have a value"),
                  std::string::npos)
            << batch.log;
        EXPECT_EQ(batch.error, ignore_errors ? "" : "Field 'MUST' must have a value");
      } else {
        ASSERT_EQ(batch.rows.size(), static_cast<std::size_t>(kSource));
        EXPECT_TRUE(batch.result && batch.log.empty()) << batch.log;
        const std::string row = c.blob ? "ID=5|CODE=c5|NAME=name 5|V=2.5|NOTE=nnnnn" : "ID=5|CODE=c5|NAME=name 5|V=2.5";
        EXPECT_EQ(batch.rows[4], row);
      }
    }
  }

  // A restructure row by row whose copy goes straight to the cursor: a new
  // column's default in every row, the table whole and checked.
  make_people("People", 500);
  const auto before = rows_of(*table("People"));
  {
    const nelvo::testing::ScopedSwitch<bool> row_by_row(g_table_bulk_copy, false);
    auto t = table("People");
    t->Open();
    t->IndexDefs();
    t->Close();
    t->RestructureFieldDefs.Add("DEF", aft::Integer, 0, false);
    t->RestructureFieldDefs.FindByName("DEF")->DefaultValue.SetAsInteger(5);
    std::string log;
    ASSERT_TRUE(t->RestructureTable(log)) << log;
    EXPECT_TRUE(log.empty()) << log;
  }
  std::vector<std::string> expected;
  for (const auto& row : before) expected.push_back(row + "|DEF=5");
  EXPECT_EQ(rows_of(*table("People")), expected);

  db.reset();
  const auto check = vfs::disk_tables::check_tables(file("main.vfs"));
  EXPECT_TRUE(check.errors.empty()) << check.text();
  EXPECT_TRUE(check.leaks.empty()) << check.text();
}

}  // namespace
}  // namespace nelvo::sql
