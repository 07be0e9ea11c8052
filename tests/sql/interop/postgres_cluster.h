// PostgreSQL 15 from Debian for the SQL differential checks: a private
// cluster made with initdb in a temporary folder, listening on a unix socket
// there only (no TCP), stopped and removed at the end. Under root the cluster
// runs as "nobody", since initdb refuses root.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace nelvo::sql::postgres {

inline std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

inline std::string trim(std::string s) {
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
  ~Cluster() {
    if (m_dir.empty()) return;
    run(m_as + m_bin + "/pg_ctl -D " + m_dir + "/data -m immediate -w stop >/dev/null 2>&1");
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  bool ready() const { return m_ready; }
  std::string log() const { return m_log; }

  // One SELECT; "NULL" for NULL, "ERR" when PostgreSQL refuses it.
  std::string psql(const std::string& expression) {
    std::string out;
    if (!script("SELECT " + expression + ";\n", out)) return "ERR";
    return trim(out);
  }

  // Runs a script (unaligned rows, fields separated by "|", NULL printed as
  // "NULL"); false when a statement fails. `out` gets what it printed.
  bool script(const std::string& text, std::string& out) {
    const std::string file = m_dir + "/q.sql";
    {
      std::ofstream q(file);
      q << "\\pset null NULL\n" << text;
    }
    chmod(file.c_str(), 0644);
    const std::string all = run(m_as + m_bin + "/psql -X -q -At -h " + m_dir +
                                " -U postgres -d postgres -v ON_ERROR_STOP=1 -f " + file + " 2>" + m_dir +
                                "/err; echo \"#$?\"");
    const std::size_t mark = all.rfind('#');
    out = mark == std::string::npos ? all : all.substr(0, mark);
    if (mark != std::string::npos && all.substr(mark) == "#0\n") return true;
    out += run("cat " + m_dir + "/err");
    return false;
  }

 private:
  std::string m_bin, m_dir, m_as, m_log;
  bool m_ready = false;
};

}  // namespace nelvo::sql::postgres
