// What the differential checks of changing statements share: the case
// file's sequences, and running one sequence through our engine while a
// peer runs its spelling, comparing the rows each statement touched and the
// tables' contents.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sql/interop/select_cases.h"
#include "support/source_paths.h"

namespace nelvo::sql::change_cases {

using select_cases::Rows;

struct Step {
  std::string ours, sqlite, postgres;
  bool check = false;  // a "? SELECT": compare contents
  bool counts() const {
    return !check && (ours.rfind("INSERT", 0) == 0 || ours.rfind("UPDATE", 0) == 0 || ours.rfind("DELETE", 0) == 0);
  }
};

struct Sequence {
  std::string name;
  std::vector<Step> steps;
};

inline std::vector<Sequence> read_sequences() {
  std::vector<Sequence> out;
  std::ifstream in(nelvo::testing::source_dir() / "tests/sql/cases/changes.txt");
  EXPECT_TRUE(in);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("== ", 0) == 0) {
      out.push_back({line.substr(3), {}});
      continue;
    }
    if (out.empty()) continue;
    Step s;
    if (line.rfind("? ", 0) == 0) {
      s.check = true;
      line.erase(0, 2);
    }
    const std::vector<std::string> f = expression_cases::split(line);
    s.ours = f[0];
    s.sqlite = f.size() > 1 && !f[1].empty() ? f[1] : f[0];
    s.postgres = f.size() > 2 && !f[2].empty() ? f[2] : f[0];
    out.back().steps.push_back(std::move(s));
  }
  return out;
}

class Runner : public select_cases::Tables {
 protected:
  std::int32_t exec(const std::string& sql) {
    TVFSQuery q;
    q.SetDatabaseName("main");
    q.SetSQLText(sql);
    q.ExecSQL();
    return q.RowsAffected();
  }
  // Runs every sequence; `peer_count` gives the peer's rows touched by
  // step i of the flattened steps, `peer_rows` a check's rows.
  void check_all(const char* peer, const std::function<std::optional<std::int64_t>(std::size_t)>& peer_count,
                 const std::function<std::optional<Rows>(std::size_t)>& peer_rows, int at_least) {
    std::size_t index = 0;
    int compared = 0;
    for (const Sequence& seq : read_sequences()) {
      for (const Step& step : seq.steps) {
        const std::size_t i = index++;
        SCOPED_TRACE(seq.name + ": " + step.ours + " (" + peer + ")");
        if (step.check) {
          Rows mine = ours(step.ours);
          std::optional<Rows> theirs = peer_rows(i);
          ASSERT_TRUE(theirs);
          EXPECT_EQ(mine, *theirs);
          ++compared;
          continue;
        }
        std::int32_t mine = 0;
        try {
          mine = exec(step.ours);
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
          continue;
        }
        if (!step.counts()) continue;
        std::optional<std::int64_t> theirs = peer_count(i);
        ASSERT_TRUE(theirs);
        EXPECT_EQ(mine, *theirs);
        ++compared;
      }
    }
    EXPECT_GT(compared, at_least);
  }
};

}  // namespace nelvo::sql::change_cases
