// A real database file for table tests: the engine unit started, one
// connection "main" on a file of a temporary folder, and helpers that make,
// fill and read tables through TVFSTable.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sql/database.h"
#include "sql/engine.h"
#include "sql/error_support.h"
#include "sql/table.h"
#include "support/sandbox.h"

namespace nelvo::sql::testing {

// Every row as one text: the fields' values joined by "|" ("<null>" for NULL).
inline std::vector<std::string> rows_of(TVFSTable& t) {
  const bool was_open = t.Active();
  if (!was_open) t.Open();
  std::vector<std::string> rows;
  for (t.First(); !t.Eof(); t.Next()) {
    std::string row;
    for (std::int32_t i = 0; i < t.FieldCount(); ++i) {
      TField& f = t.Fields(i);
      if (i) row += '|';
      row += f.FieldName() + "=";
      if (f.IsNull()) row += "<null>";
      else if (f.IsBlob()) row += f.BlobBytes();
      else row += f.AsString();
    }
    rows.push_back(row);
  }
  if (!was_open) t.Close();
  return rows;
}

class TableFile : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_unit_initialize();
    db = std::make_unique<TVFSDatabase>();
    db->SetDatabaseName("main");
    db->SetDatabaseFileName(file("main.vfs"));
    db->CreateDatabase();
    db->Open();
  }
  void TearDown() override {
    db.reset();
    engine_unit_finalize();
  }
  std::string file(const char* name) const { return (dir.path() / name).string(); }

  std::unique_ptr<TVFSTable> table(const std::string& name, const std::string& database = "main") {
    auto t = std::make_unique<TVFSTable>();
    t->SetDatabaseName(database);
    t->SetTableName(name);
    return t;
  }
  // T(ID INTEGER, NAME STRING(32), V FLOAT) with `rows` rows; NAME is NULL
  // on every seventh row.
  void make_people(const std::string& name, int rows) {
    auto t = table(name);
    t->AdvFieldDefs.Add("ID", aft::Integer, 0, true);
    t->AdvFieldDefs.Add("NAME", aft::String, 32, false);
    t->AdvFieldDefs.Add("V", aft::Float, 0, false);
    auto* idx = t->AdvIndexDefs.AddNew();
    idx->Name = "PK";
    idx->Fields = "ID";
    idx->Options = ixPrimary;
    t->CreateTable();
    t->Open();
    db->StartTransaction();  // one commit for all rows
    for (int i = 1; i <= rows; ++i) {
      t->Append();
      t->FieldByName("ID").SetAsInteger(i);
      if (i % 7) t->FieldByName("NAME").SetAsString("name " + std::to_string(i));
      t->FieldByName("V").SetAsFloat(i * 0.5);
      t->Post();
    }
    db->Commit(false);
    t->Close();
  }

  nelvo::testing::TempDir dir;
  std::unique_ptr<TVFSDatabase> db;
};

}  // namespace nelvo::sql::testing
