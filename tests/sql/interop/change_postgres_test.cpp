// Sequences of INSERT, UPDATE, DELETE and CREATE statements against
// PostgreSQL 15 (a private cluster on a unix socket): every statement
// touches as many rows as PostgreSQL's ROW_COUNT says, and the tables end
// with PostgreSQL's contents.
#include <gtest/gtest.h>

#include "sql/interop/change_cases.h"
#include "sql/interop/postgres_cluster.h"
#include "support/peers.h"

namespace nelvo::sql {
namespace change_postgres_test {

using change_cases::Rows;

class SqlChangePostgresInterop : public change_cases::Runner {};

TEST_F(SqlChangePostgresInterop, CaseFileSequences) {
  postgres::Cluster pg;
  if (!pg.ready()) NELVO_MISSING_PEER("PostgreSQL") << "no cluster: " << pg.log();
  std::vector<change_cases::Step> steps;
  for (const auto& seq : change_cases::read_sequences())
    for (const auto& s : seq.steps) steps.push_back(s);
  // One run of psql: after each step a marker line, and after a changing
  // statement the rows it touched.
  std::string script;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    script += steps[i].postgres + ";\n";
    script += steps[i].counts() ? "\\echo '#step' :ROW_COUNT\n" : "\\echo '#step' -\n";
  }
  std::string out;
  ASSERT_TRUE(pg.script(script, out)) << out;
  std::vector<Rows> printed(1);
  std::vector<std::string> counts;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line.rfind("#step ", 0) == 0) {
      counts.push_back(line.substr(6));
      printed.emplace_back();
      continue;
    }
    std::string row;
    std::size_t p = 0;
    while (true) {
      const std::size_t bar = line.find('|', p);
      if (p > 0) row += ',';
      row += select_cases::normal(line.substr(p, bar - p));
      if (bar == std::string::npos) break;
      p = bar + 1;
    }
    printed.back().push_back(row);
  }
  ASSERT_EQ(counts.size(), steps.size());
  check_all(
      "PostgreSQL",
      [&](std::size_t i) -> std::optional<std::int64_t> {
        if (counts[i] == "-") return std::nullopt;
        return std::stoll(counts[i]);
      },
      [&](std::size_t i) -> std::optional<Rows> { return printed[i]; }, 15);
}

}  // namespace change_postgres_test
}  // namespace nelvo::sql
