// The expression case file against PostgreSQL 15 from Debian: a private
// cluster made with initdb in a temporary folder, listening on a unix socket
// there only (no TCP), stopped and removed at the end. Under root the cluster
// runs as "nobody", since initdb refuses root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sql/base/excepts.h"
#include "sql/expression.h"
#include "sql/interop/expression_cases.h"

namespace nelvo::sql {
namespace postgres_expression_test {

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

class Cluster {
 public:
  Cluster() {
    m_bin = trim(run("pg_config --bindir 2>/dev/null"));
    if (m_bin.empty() || !std::filesystem::exists(m_bin + "/initdb")) return;
    char pattern[] = "/tmp/nelvo-pg-XXXXXX";
    if (!mkdtemp(pattern)) return;
    m_dir = pattern;
    chmod(m_dir.c_str(), 0755);
    if (geteuid() == 0) {
      m_as = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
      run("chown nobody:nogroup " + m_dir);
    }
    const std::string log = m_dir + "/log";
    run(m_as + m_bin + "/initdb -D " + m_dir + "/data -A trust -U postgres -E UTF8 --locale=C --no-sync >" + log +
        " 2>&1");
    run(m_as + m_bin + "/pg_ctl -D " + m_dir + "/data -w -l " + m_dir + "/server.log -o \"-k " + m_dir +
        " -c listen_addresses='' -F\" start >>" + log + " 2>&1");
    m_ready = trim(psql("1")) == "1";
    if (!m_ready) m_log = run("cat " + log + " " + m_dir + "/server.log 2>&1 | tail -20");
  }
  std::string log() const { return m_log; }
  ~Cluster() {
    if (m_dir.empty()) return;
    run(m_as + m_bin + "/pg_ctl -D " + m_dir + "/data -m immediate -w stop >/dev/null 2>&1");
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  bool ready() const { return m_ready; }
  // One SELECT; "NULL" for NULL, "ERR" when PostgreSQL refuses it.
  std::string psql(const std::string& expression) {
    const std::string file = m_dir + "/q.sql";
    {
      std::ofstream q(file);
      q << "\\pset null NULL\nSELECT " << expression << ";\n";
    }
    chmod(file.c_str(), 0644);
    const std::string out = run(m_as + m_bin + "/psql -X -q -At -h " + m_dir +
                                " -U postgres -d postgres -v ON_ERROR_STOP=1 -f " + file + " 2>/dev/null; echo \"#$?\"");
    const std::size_t mark = out.rfind('#');
    if (mark == std::string::npos || out.substr(mark) != "#0\n") return "ERR";
    return trim(out.substr(0, mark));
  }

 private:
  std::string m_bin, m_dir, m_as, m_log;
  bool m_ready = false;
};

using expression_cases::ours;
using expression_cases::same;

TEST(SqlPostgresInterop, ExpressionCases) {
  Cluster pg;
  if (!pg.ready()) GTEST_SKIP() << "no PostgreSQL cluster could be started: " << pg.log();
  std::ifstream in(NELVO_SOURCE_DIR "/tests/sql/cases/expressions.txt");
  ASSERT_TRUE(in);
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == '!') continue;
    const std::vector<std::string> f = expression_cases::split(line);
    const std::string spelling = f.size() > 2 && !f[2].empty() ? f[2] : f[0];
    if (spelling == "-") continue;
    const std::string theirs = pg.psql(spelling);
    ASSERT_NE(theirs, "ERR") << spelling;
    EXPECT_TRUE(same(ours(f[0]), theirs)) << f[0] << ": ours " << ours(f[0]) << ", PostgreSQL " << theirs;
    ++checked;
  }
  EXPECT_GT(checked, 25);
}

}  // namespace postgres_expression_test
}  // namespace nelvo::sql
