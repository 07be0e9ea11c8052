// Test support of filtered navigation: a table of integers, doubles, texts
// and NULLs with B-tree indexes, a cursor whose filter (parsed by the SQL
// expression engine), range, callback and key restriction the tests set, and
// the rows it shows. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sql/expression.h"
#include "vfs/support/record_support.h"
#include "vfs/btree_record_index.h"
#include "vfs/table_data.h"

namespace nelvo::vfs::testing {

// One row: every column may be NULL.
struct FilterRow {
  std::optional<std::int32_t> a;
  std::optional<double> b;
  std::optional<std::string> c;
  std::optional<std::int32_t> d;
};

// Table T (ID INTEGER, A INTEGER, B FLOAT, C STRING(8), D INTEGER); ID is
// the row's number from 1 in insertion order, which is storage order.
struct FilterTable {
  RealIndexes real;
  TestDatabaseData db;
  TestSession session;
  std::unique_ptr<TestCursor> cursor;
  std::int32_t rows = 0;

  FilterTable() {
    sql::RegisterSQLExpressions();
    db.ConnectSession(session);
    session.SessionID = 1;
    cursor = std::make_unique<TestCursor>(db, session, "T");
    sql::TVFSFieldDefs f;
    make_fields(f, {{"ID", sql::aft::Integer},
                    {"A", sql::aft::Integer},
                    {"B", sql::aft::Float},
                    {"C", sql::aft::String, 8},
                    {"D", sql::aft::Integer}});
    cursor->CreateTable(f, {}, {});
  }
  ~FilterTable() {
    clear_restrictions();
    sql::RegisterExpressionFactory({});
  }
  TestTableData& t() { return static_cast<TestTableData&>(cursor->table()); }
  const sql::TVFSFieldDefs& fields() { return t().FieldManager->FieldDefs; }
  void put(const char* name, const void* value, void* buffer) {
    SetRecordFieldData(fields().IndexOfName(name), fields(), value, buffer);
  }
  void insert(const FilterRow& row) {
    TestCursor& c = *cursor;
    c.new_record();
    const std::int32_t id = ++rows;
    put("ID", &id, c.RecordBuffer);
    put("A", row.a ? &*row.a : nullptr, c.RecordBuffer);
    put("B", row.b ? &*row.b : nullptr, c.RecordBuffer);
    std::string text(9, '\0');
    if (row.c) std::memcpy(text.data(), row.c->data(), std::min<std::size_t>(row.c->size(), 8));
    put("C", row.c ? text.data() : nullptr, c.RecordBuffer);
    put("D", row.d ? &*row.d : nullptr, c.RecordBuffer);
    EXPECT_TRUE(c.insert());
  }
  std::int32_t add_index(const char* name, std::vector<WideString> columns, std::vector<std::string> orders = {},
                         bool unique = false) {
    sql::TVFSIndexDef def;
    def.Name = name;
    if (orders.empty()) orders.assign(columns.size(), "ASC");
    def.SetColumns(columns, orders, std::vector<std::string>(columns.size(), "CASE"));
    def.Unique = unique;
    cursor->AddIndex(def);
    return t().IndexManager->IndexDefs.FindByName(name)->ObjectID;
  }
  void set_filter(const std::string& text, bool case_insensitive = false, bool partial = false) {
    auto e = sql::CreateExpression();
    e->ParseFilter(*cursor, text, case_insensitive, partial);
    cursor->FilterExpression = std::move(e);
    cursor->ResetRecordBitmap();
  }
  void set_index(std::int32_t id, std::int32_t key_fields = 0) {
    cursor->CurrentIndexID = id;
    cursor->KeyFieldCount = key_fields;
    cursor->ResetRecordBitmap();
  }
  // A key buffer with A (and B) set; the field count in its info area.
  void* make_key(std::optional<std::int32_t> a, std::int32_t field_count) {
    void* key = cursor->AllocKeyBuffer();
    std::memset(key, 0, static_cast<std::size_t>(cursor->KeyBufferSize));
    put("A", a ? &*a : nullptr, key);
    std::memcpy(static_cast<unsigned char*>(key) + cursor->KeyInfoOffset + 2, &field_count, 4);
    m_keys.push_back(key);
    return key;
  }
  void set_range(std::optional<std::int32_t> lo, std::optional<std::int32_t> hi, bool lo_exclusive = false,
                 bool hi_exclusive = false) {
    cursor->SetRange(lo ? make_key(lo, 1) : nullptr, hi ? make_key(hi, 1) : nullptr, 1, 1, lo_exclusive,
                     hi_exclusive);
  }
  void clear_restrictions() {
    cursor->FilterExpression.reset();
    cursor->FilterCallback = nullptr;
    cursor->CancelRange();
    cursor->KeyFieldCount = 0;
    for (void* k : m_keys) cursor->FreeRecordBuffer(k);
    m_keys.clear();
  }
  std::int32_t id_of(const void* buffer) {
    std::int32_t v = 0;
    GetRecordFieldData(fields().IndexOfName("ID"), fields(), &v, buffer);
    return v;
  }
  // The ids the cursor shows, walking forward (or backward, then reversed).
  std::vector<std::int32_t> shown(bool backward = false) {
    std::vector<std::int32_t> out;
    TestCursor& c = *cursor;
    if (backward) c.Last();
    else c.First();
    std::int32_t guard = rows + 5;
    while (c.GetRecord(backward ? sql::gmPrior : sql::gmNext) == grOK && --guard > 0)
      out.push_back(id_of(c.RecordBuffer));
    if (backward) std::reverse(out.begin(), out.end());
    return out;
  }

 private:
  std::vector<void*> m_keys;
};

}  // namespace nelvo::vfs::testing
