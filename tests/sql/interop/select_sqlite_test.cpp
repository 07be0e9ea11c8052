// Whole SELECT statements against sqlite3 (the library, in-process): the
// case file's statements run through the query data set over generated
// tables and give sqlite's rows, as multisets or in order where the
// statement orders, except where the case file records the dialect's own
// result and why.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>

#include "sql/interop/select_cases.h"

namespace nelvo::sql {
namespace sqlite_select_test {

using select_cases::Rows;

struct Sqlite {
  sqlite3* db = nullptr;
  Sqlite() { EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK); }
  ~Sqlite() { sqlite3_close(db); }
  void exec(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << sql << ": " << error;
  }
  std::optional<Rows> rows(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return std::nullopt;
    Rows out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) row += ',';
        row += sqlite3_column_type(st, i) == SQLITE_NULL
                   ? std::string("NULL")
                   : select_cases::normal(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
    return out;
  }
};

class SqlSelectSqliteInterop : public select_cases::Tables {};

TEST_F(SqlSelectSqliteInterop, CaseFileStatements) {
  Sqlite peer;
  peer.exec("PRAGMA case_sensitive_like = ON");
  make_all("(ID INTEGER, A INTEGER, B TEXT, V REAL)", [&](const std::string& sql) { peer.exec(sql); });
  check_cases("sqlite3", true, [&](const std::string& text) { return peer.rows(text); }, 60);
}

}  // namespace sqlite_select_test
}  // namespace nelvo::sql
