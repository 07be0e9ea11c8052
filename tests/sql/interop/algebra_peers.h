// The peers of the operator tree's differential tests: sqlite3 (the
// library, in-process) and PostgreSQL 15 from Debian, each given the same
// tables (Table::sql) and the equivalent SQL text of a case. Header-only.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "sql/algebra_support.h"
#include "sql/interop/postgres_cluster.h"

namespace nelvo::sql::algebra_testing {

// --- peers -----------------------------------------------------------------------------------------

class Sqlite {
 public:
  // Each object has its own in-memory database, so tests can reuse table names.
  Sqlite() { EXPECT_EQ(sqlite3_open(":memory:", &m_db), SQLITE_OK); }
  ~Sqlite() { sqlite3_close(m_db); }
  // sqlite3_exec allocates the message, which the caller must free; sqlite3_free accepts null when
  // there was no error.
  void exec(const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << sql.substr(0, 200) << ": " << (error ? error : "");
    sqlite3_free(error);
  }
  void add(const Table& t) { exec(t.sql(true)); }
  Rows rows(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    Rows out;
    if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(m_db);
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      Row row;
      // The type is tested first because sqlite3_column_text returns a null pointer for NULL, from
      // which no std::string may be built.
      for (int i = 0; i < sqlite3_column_count(st); ++i)
        row.push_back(sqlite3_column_type(st, i) == SQLITE_NULL
                          ? "NULL"
                          : reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* m_db = nullptr;
};

// PostgreSQL 15 in the private cluster of postgres_cluster.h; one cluster
// serves a whole test binary.
class Postgres {
 public:
  // The cluster starts at the first call, and later tests share it. Tables do not carry over, as
  // query() recreates schema t each time.
  static Postgres& instance() {
    static Postgres pg;
    return pg;
  }
  bool ready() const { return m_ready; }
  const std::string& log() const { return m_log; }
  // Runs the set-up text and then each query; the rows of every query.
  std::vector<Rows> query(const std::string& setup, const std::vector<std::string>& queries, bool report = true) {
    // Sized up front, so a failed script still returns one empty entry per query and callers can
    // index it.
    std::vector<Rows> out(queries.size());
    std::string text = "DROP SCHEMA IF EXISTS t CASCADE;\nCREATE SCHEMA t;\nSET search_path TO t;\n" + setup;
    // psql prints the marker before each query's rows, which is how one output is divided among
    // the queries.
    for (const auto& sql : queries) text += "\\echo #####\n" + sql + ";\n";
    std::string printed;
    if (!m_cluster.script(text, printed)) {
      if (report)
        ADD_FAILURE() << "psql failed: " << printed.substr(printed.size() > 2000 ? printed.size() - 2000 : 0);
      return out;
    }
    std::size_t pos = 0;
    // Stays -1 until the first marker, so whatever the set-up text prints is skipped.
    int section = -1;
    while (pos < printed.size()) {
      std::size_t end = printed.find('\n', pos);
      if (end == std::string::npos) end = printed.size();
      const std::string line = printed.substr(pos, end - pos);
      pos = end + 1;
      if (line == "#####") {
        ++section;
        continue;
      }
      if (section < 0 || section >= static_cast<int>(out.size()) || line.rfind("#", 0) == 0) continue;
      Row row;
      std::size_t a = 0;
      // Splits at each bar and keeps empty fields: 1||x gives 1, an empty string and x. A line
      // without a bar is a row of one field.
      for (;;) {
        const std::size_t bar = line.find('|', a);
        row.push_back(line.substr(a, bar == std::string::npos ? std::string::npos : bar - a));
        if (bar == std::string::npos) break;
        a = bar + 1;
      }
      out[static_cast<std::size_t>(section)].push_back(std::move(row));
    }
    return out;
  }

 private:
  Postgres() {
    if (!m_cluster.ready()) {
      m_log = m_cluster.log().empty() ? "no initdb" : m_cluster.log();
      return;
    }
    // Passes report = false, so a server that does not answer leaves m_ready false without failing
    // the test here. Comparing with the exact row 1 also checks that the output is split as
    // expected.
    const auto probe = query("", {"SELECT 1"}, false);
    m_ready = probe.size() == 1 && probe[0].size() == 1 && probe[0][0] == Row{"1"};
  }
  postgres::Cluster m_cluster;
  std::string m_log;
  bool m_ready = false;
};

}  // namespace nelvo::sql::algebra_testing
