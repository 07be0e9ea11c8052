// The expression case file against PostgreSQL 15 from Debian, on the
// private cluster of postgres_cluster.h.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "sql/interop/expression_cases.h"
#include "sql/interop/postgres_cluster.h"
#include "support/peers.h"
#include "support/source_paths.h"

namespace nelvo::sql {
namespace postgres_expression_test {

using postgres::Cluster;
using expression_cases::ours;
using expression_cases::same;

// Each case is one psql call on the same cluster, with our value taken from the first field.
TEST(SqlPostgresInterop, ExpressionCases) {
  Cluster pg;
  if (!pg.ready()) NELVO_MISSING_PEER("PostgreSQL") << "no cluster could be started: " << pg.log();
  std::ifstream in(nelvo::testing::source_dir() / "tests/sql/cases/expressions.txt");
  ASSERT_TRUE(in);
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    // A '!' line holds the dialect's own result, which no peer shares, so there is nothing to
    // compare here.
    if (line.empty() || line[0] == '#' || line[0] == '!') continue;
    const std::vector<std::string> f = expression_cases::split(line);
    // The third field is PostgreSQL's spelling; when absent or empty the first field serves, and
    // "-" skips the case.
    const std::string spelling = f.size() > 2 && !f[2].empty() ? f[2] : f[0];
    if (spelling == "-") continue;
    const std::string theirs = pg.psql(spelling);
    // ours() also answers "ERR", so two failures would otherwise compare as equal.
    ASSERT_NE(theirs, "ERR") << spelling;
    EXPECT_TRUE(same(ours(f[0]), theirs)) << f[0] << ": ours " << ours(f[0]) << ", PostgreSQL " << theirs;
    ++checked;
  }
  EXPECT_GT(checked, 25);
}

}  // namespace postgres_expression_test
}  // namespace nelvo::sql
