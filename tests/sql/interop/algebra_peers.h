// The peers of the operator tree's differential tests: sqlite3 (the
// library, in-process) and PostgreSQL 15 from Debian, each given the same
// tables (Table::sql) and the equivalent SQL text of a case. Header-only.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sql/algebra_support.h"

namespace nelvo::sql::algebra_testing {

// --- peers -----------------------------------------------------------------------------------------

class Sqlite {
 public:
  Sqlite() { EXPECT_EQ(sqlite3_open(":memory:", &m_db), SQLITE_OK); }
  ~Sqlite() { sqlite3_close(m_db); }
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

inline std::string shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

// PostgreSQL 15 from Debian in a private cluster: initdb in a temporary
// folder, a unix socket there only (no TCP), stopped and removed at the end;
// under root it runs as "nobody". One cluster serves a whole test binary.
class Postgres {
 public:
  static Postgres& instance() {
    static Postgres pg;
    return pg;
  }
  bool ready() const { return m_ready; }
  const std::string& log() const { return m_log; }
  // Runs the set-up text and then each query; the rows of every query.
  std::vector<Rows> query(const std::string& setup, const std::vector<std::string>& queries, bool report = true) {
    std::vector<Rows> out(queries.size());
    const std::string file = m_dir + "/q.sql";
    {
      std::ofstream q(file);
      q << "\\pset null NULL\nDROP SCHEMA IF EXISTS t CASCADE;\nCREATE SCHEMA t;\nSET search_path TO t;\n"
        << setup;
      for (const auto& sql : queries) q << "\\echo #####\n" << sql << ";\n";
    }
    chmod(file.c_str(), 0644);
    const std::string text = shell(m_as + m_bin + "/psql -X -q -At -F '|' -h " + m_dir +
                                   " -U postgres -d postgres -v ON_ERROR_STOP=1 -f " + file + " 2>&1; echo \"#$?\"");
    if (text.size() < 3 || text.substr(text.size() - 3) != "#0\n") {
      if (report) ADD_FAILURE() << "psql failed: " << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
      return out;
    }
    std::size_t pos = 0;
    int section = -1;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(pos, end - pos);
      pos = end + 1;
      if (line == "#####") {
        ++section;
        continue;
      }
      if (section < 0 || section >= static_cast<int>(out.size()) || line.rfind("#", 0) == 0) continue;
      Row row;
      std::size_t a = 0;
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
  ~Postgres() {
    if (m_dir.empty()) return;
    shell(m_as + m_bin + "/pg_ctl -D " + m_dir + "/data -m immediate -w stop >/dev/null 2>&1");
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }

 private:
  Postgres() {
    auto trim = [](std::string s) {
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      return s;
    };
    m_bin = trim(shell("pg_config --bindir 2>/dev/null"));
    if (m_bin.empty() || !std::filesystem::exists(m_bin + "/initdb")) {
      m_log = "no initdb";
      return;
    }
    char pattern[] = "/tmp/nelvo-pg-XXXXXX";
    if (!mkdtemp(pattern)) return;
    m_dir = pattern;
    chmod(m_dir.c_str(), 0755);
    if (geteuid() == 0) {
      m_as = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
      shell("chown nobody:nogroup " + m_dir);
    }
    const std::string log = m_dir + "/log";
    shell(m_as + m_bin + "/initdb -D " + m_dir + "/data -A trust -U postgres -E UTF8 --locale=C --no-sync >" + log +
          " 2>&1");
    shell(m_as + m_bin + "/pg_ctl -D " + m_dir + "/data -w -l " + m_dir + "/server.log -o \"-k " + m_dir +
          " -c listen_addresses='' -F\" start >>" + log + " 2>&1");
    const auto probe = query("", {"SELECT 1"}, false);
    m_ready = probe.size() == 1 && probe[0].size() == 1 && probe[0][0] == Row{"1"};
    if (!m_ready) m_log = shell("cat " + log + " " + m_dir + "/server.log 2>&1 | tail -20");
  }
  std::string m_bin, m_dir, m_as, m_log;
  bool m_ready = false;
};

}  // namespace nelvo::sql::algebra_testing
