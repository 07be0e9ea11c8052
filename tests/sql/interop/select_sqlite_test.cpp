// Whole SELECT statements against sqlite3 (the library, in-process): the
// case file's statements run through the query data set over generated
// tables and give sqlite's rows, as multisets or in order where the
// statement orders, except where the case file records the dialect's own
// result and why.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sql/interop/expression_cases.h"
#include "sql/query.h"
#include "sql/table_support.h"

namespace nelvo::sql {
namespace sqlite_select_test {

using Rows = std::vector<std::string>;

// A value as the comparison sees it: numbers by value.
std::string normal(const std::string& text) {
  char* end = nullptr;
  const double x = std::strtod(text.c_str(), &end);
  if (!text.empty() && *end == 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", x);
    return buf;
  }
  return text;
}

void finish(Rows& rows, bool ordered) {
  if (!ordered) std::sort(rows.begin(), rows.end());
}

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
                   : normal(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
    return out;
  }
};

class SqlSelectSqliteInterop : public testing::TableFile {
 protected:
  // t1 and t2 (ID, A, B, V) in both engines; A and B hold NULLs, A repeats.
  void make(const std::string& name, int count, std::uint32_t seed) {
    auto t = table(name);
    t->AdvFieldDefs.Add("ID", aft::Integer, 0, true);
    t->AdvFieldDefs.Add("A", aft::Integer, 0, false);
    t->AdvFieldDefs.Add("B", aft::String, 8, false);
    t->AdvFieldDefs.Add("V", aft::Float, 0, false);
    t->CreateTable();
    t->Open();
    peer.exec("CREATE TABLE " + name + " (ID INTEGER, A INTEGER, B TEXT, V REAL)");
    std::mt19937 random(seed);
    for (int id = 1; id <= count; ++id) {
      const bool a_null = random() % 6 == 0, b_null = random() % 7 == 0;
      const int a = static_cast<int>(random() % 10);
      const std::string b = std::string(1, "ab"[random() % 2]) + std::to_string(random() % 4);
      const double v = id * 1.5;
      t->Append();
      t->FieldByName("ID").SetAsInteger(id);
      if (!a_null) t->FieldByName("A").SetAsInteger(a);
      if (!b_null) t->FieldByName("B").SetAsString(b);
      t->FieldByName("V").SetAsFloat(v);
      t->Post();
      peer.exec("INSERT INTO " + name + " VALUES (" + std::to_string(id) + "," +
                (a_null ? "NULL" : std::to_string(a)) + "," + (b_null ? "NULL" : "'" + b + "'") + "," +
                std::to_string(v) + ")");
    }
    t->Close();
  }

  Rows ours(const std::string& sql) {
    TVFSQuery q;
    q.SetDatabaseName("main");
    q.SetSQLText(sql);
    if (TParam* id = q.Params().FindParam("id")) id->Value.SetAsInteger(7);
    q.Open();
    Rows out;
    for (q.First(); !q.Eof(); q.Next()) {
      std::string row;
      for (std::int32_t i = 0; i < q.FieldCount(); ++i) {
        if (i) row += ',';
        row += q.Fields(i).IsNull() ? std::string("NULL") : normal(q.Fields(i).AsString());
      }
      out.push_back(row);
    }
    return out;
  }

  Sqlite peer;
};

TEST_F(SqlSelectSqliteInterop, CaseFileStatements) {
  make("t1", 60, 31);
  make("t2", 40, 37);
  peer.exec("PRAGMA case_sensitive_like = ON");
  std::ifstream in(NELVO_SOURCE_DIR "/tests/sql/cases/selects.txt");
  ASSERT_TRUE(in);
  std::string line;
  int agreeing = 0, own = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> f = expression_cases::split(line);
    if (line[0] == '!') {
      ASSERT_GE(f.size(), 3u) << line;
      std::string text = f[0].substr(1);
      text.erase(0, text.find_first_not_of(' '));
      Rows expected;
      for (std::size_t at = 0; !f[1].empty() && at <= f[1].size();) {
        const std::size_t semi = std::min(f[1].find(';', at), f[1].size());
        expected.push_back(f[1].substr(at, semi - at));
        at = semi + 1;
      }
      EXPECT_EQ(ours(text), expected) << text << " (" << f[2] << ")";
      ++own;
      continue;
    }
    if (f.size() > 1 && f[1] == "-") continue;
    const std::string theirs_text = f.size() > 1 && !f[1].empty() ? f[1] : f[0];
    const bool ordered = f[0].find("ORDER BY") != std::string::npos;
    std::optional<Rows> theirs = peer.rows(theirs_text);
    ASSERT_TRUE(theirs) << theirs_text << ": " << sqlite3_errmsg(peer.db);
    Rows mine;
    try {
      mine = ours(f[0]);
    } catch (const std::exception& e) {
      ADD_FAILURE() << f[0] << ": " << e.what();
      continue;
    }
    finish(mine, ordered);
    finish(*theirs, ordered);
    EXPECT_EQ(mine, *theirs) << f[0];
    ++agreeing;
  }
  EXPECT_GT(agreeing, 40);
  EXPECT_GT(own, 0);
}

}  // namespace sqlite_select_test
}  // namespace nelvo::sql
