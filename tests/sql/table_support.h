// A real database file for table tests: the engine unit started, one
// connection "main" on a file of a temporary folder, and helpers that make,
// fill and read tables through TVFSTable.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sql/database.h"
#include "sql/engine.h"
#include "sql/error_support.h"
#include "sql/query.h"
#include "sql/table.h"
#include "support/sandbox.h"

namespace nelvo::sql::testing {

// Every advanced type a table can store, as a column of its own (the sizes
// are those the string and byte types need).
struct TypedColumn {
  const char* name;
  TVFSAdvancedFieldType type;
  std::int32_t size;
};
inline constexpr TypedColumn kEveryColumnType[] = {
    {"C", aft::Char, 10},        {"S", aft::String, 32},    {"WC", aft::WideChar, 4},
    {"WS", aft::WideString, 40}, {"SI", aft::ShortInt, 0},  {"SM", aft::SmallInt, 0},
    {"I", aft::Integer, 0},      {"L", aft::LargeInt, 0},   {"B", aft::Byte, 0},
    {"W", aft::Word, 0},         {"CA", aft::Cardinal, 0},  {"AI", aft::AutoInc, 0},
    {"F1", aft::Single, 0},      {"F2", aft::Float, 0},     {"F3", aft::Extended, 0},
    {"LG", aft::Logical, 0},     {"CU", aft::Currency, 0},  {"D", aft::Date, 0},
    {"T", aft::Time, 0},         {"DT", aft::DateTime, 0},  {"TS", aft::TimeStamp, 0},
    {"BY", aft::Bytes, 8},       {"VB", aft::VarBytes, 16}, {"BL", aft::Blob, 0},
    {"GR", aft::Graphic, 0},     {"ME", aft::Memo, 0},      {"FM", aft::FormattedMemo, 0},
    {"WM", aft::WideMemo, 0},    {"G", aft::Guid, 0},
};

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

// The rows of an open query as "a|b" texts ("-" for NULL), in the order read.
inline std::vector<std::string> query_rows(TVFSQuery& q) {
  std::vector<std::string> out;
  for (q.First(); !q.Eof(); q.Next()) {
    std::string row;
    for (std::int32_t i = 0; i < q.FieldCount(); ++i) {
      if (i) row += '|';
      row += q.Fields(i).IsNull() ? std::string("-") : q.Fields(i).AsString();
    }
    out.push_back(row);
  }
  return out;
}

// Runs one statement in a named session (none: the default one) and
// database; a SELECT gives its rows, anything else none.
inline std::vector<std::string> run_sql_in(const std::string& session, const char* database, const std::string& sql,
                                           bool select) {
  TVFSQuery q;
  if (!session.empty()) q.SetSessionName(session);
  q.SetDatabaseName(database);
  q.SetSQLText(sql);
  if (!select) {
    q.ExecSQL();
    return {};
  }
  q.Open();
  return query_rows(q);
}

// Runs `body` in a forked child without core dumps; its wait status (exit
// code 2 when it threw, after printing what).
inline int run_in_child(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    int rc = 0;
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
      rc = 2;
    }
    ::_exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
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

  // A multi-user connection of `session` to main.vfs under the database name
  // `name`: two of them, of two sessions, stand for two processes sharing
  // the file.
  std::unique_ptr<TVFSDatabase> connect_shared(TVFSSession& session, const char* name) {
    auto c = std::make_unique<TVFSDatabase>(&session);
    c->SetDatabaseName(name);
    c->SetDatabaseFileName(file("main.vfs"));
    c->MultiUser = true;
    c->Open();
    return c;
  }

  // Two sessions, "First" and "Second", each with a shared connection under
  // the given database names; the connections go before their sessions.
  struct SharedPair {
    TVFSSession first, second;
    std::unique_ptr<TVFSDatabase> a, b;
  };
  std::unique_ptr<SharedPair> connect_two(const char* first_name = "a", const char* second_name = "b") {
    auto pair = std::make_unique<SharedPair>();
    pair->first.SetSessionName("First");
    pair->second.SetSessionName("Second");
    pair->a = connect_shared(pair->first, first_name);
    pair->b = connect_shared(pair->second, second_name);
    return pair;
  }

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
