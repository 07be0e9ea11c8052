// Whole SELECT statements against PostgreSQL 15 (a private cluster on a
// unix socket): the case file's statements, in PostgreSQL's spelling where
// it differs, give the same rows as through the query data set, except
// where the case file records the dialect's own result and why.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sql/interop/postgres_cluster.h"
#include "sql/interop/select_cases.h"
#include "support/peers.h"

namespace nelvo::sql {
namespace postgres_select_test {

using select_cases::Rows;

class SqlSelectPostgresInterop : public select_cases::Tables {};

TEST_F(SqlSelectPostgresInterop, CaseFileStatements) {
  postgres::Cluster pg;
  if (!pg.ready()) NELVO_MISSING_PEER("PostgreSQL") << "no cluster: " << pg.log();
  std::string setup;
  make_all("(ID INTEGER, A INTEGER, B VARCHAR(8), V DOUBLE PRECISION)",
           [&](const std::string& sql) { setup += sql + ";\n"; });
  // Every statement in one run of psql, each answer after a marker line.
  std::string script = setup;
  const auto cases = select_cases::read_cases();
  std::vector<std::string> texts;
  for (const auto& c : cases) {
    if (c.own || c.postgres == "-") continue;
    texts.push_back(c.postgres);
    script += "SELECT '#case';\n" + c.postgres + ";\n";
  }
  std::string out;
  ASSERT_TRUE(pg.script(script, out)) << out;
  std::vector<Rows> answers;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line == "#case") {
      answers.emplace_back();
      continue;
    }
    if (answers.empty()) continue;
    std::string row;
    std::size_t p = 0;
    while (true) {
      const std::size_t bar = line.find('|', p);
      if (!row.empty() || p > 0) row += ',';
      row += select_cases::normal(line.substr(p, bar - p));
      if (bar == std::string::npos) break;
      p = bar + 1;
    }
    answers.back().push_back(row);
  }
  ASSERT_EQ(answers.size(), texts.size());
  std::size_t next = 0;
  check_cases("PostgreSQL", false,
              [&](const std::string& text) -> std::optional<Rows> {
                if (next >= texts.size() || texts[next] != text) return std::nullopt;
                return answers[next++];
              },
              60);
}

}  // namespace postgres_select_test
}  // namespace nelvo::sql
