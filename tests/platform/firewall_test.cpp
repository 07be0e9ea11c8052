// The firewall layer: the sandbox's record of requests, and on a "real"
// system stand-in ufw and firewall-cmd programs on PATH that note the exact
// argument arrays they were given.
#include "platform/firewall.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/sandbox.h"
#include "support/scoped_env.h"

namespace nelvo::platform {
namespace {

namespace stdfs = std::filesystem;

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A stand-in tool: notes "<name>[arg][arg]..." per call, then answers as the
// FAKE_* variables say. ufw answers in English only under LC_ALL=C, as a
// translated system would otherwise.
const char* kFakeUfw = R"(#!/bin/sh
line="ufw"; for a in "$@"; do line="$line[$a]"; done
printf '%s\n' "$line" >> "$FAKE_LOG"
if [ "$1" = status ]; then
  if [ "$LC_ALL" != C ]; then echo "Estado: activo"; exit 0; fi
  echo "Status: $FAKE_UFW"; exit 0
fi
if [ -n "$FAKE_FAIL" ]; then echo "ERROR: You need to be root to run this script"; exit 1; fi
echo "Rule added"
)";

const char* kFakeFirewallCmd = R"(#!/bin/sh
line="firewall-cmd"; for a in "$@"; do line="$line[$a]"; done
printf '%s\n' "$line" >> "$FAKE_LOG"
if [ "$1" = --state ]; then
  if [ "$FAKE_FIREWALLD" = running ]; then echo running; exit 0; fi
  echo "not running"; exit 252
fi
if [ -n "$FAKE_FAIL" ]; then echo "Authorization failed."; exit 11; fi
echo success
)";

class FirewallLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    m_env.clear("NELVO_ROOT");
    m_env.set("FAKE_LOG", (m_dir.path() / "calls.log").string());
    m_env.set("LC_ALL", "es_ES.UTF-8");
    m_env.clear("FAKE_FAIL");
    stdfs::create_directories(m_dir.path() / "bin");
    // Only the stand-ins are on PATH: no real firewall is ever asked.
    m_env.set("PATH", (m_dir.path() / "bin").string());
  }
  void install(const char* name, const char* script) {
    const auto p = m_dir.path() / "bin" / name;
    std::ofstream(p) << script;
    ::chmod(p.c_str(), 0755);
  }
  std::vector<std::string> calls() { return lines(slurp(m_dir.path() / "calls.log")); }

  testing::TempDir m_dir;
  testing::ScopedEnv m_env;
};

TEST_F(FirewallLayer, OpensThePortWithTheActiveFirewall) {
  struct Case {
    const char* what;
    bool ufw_installed, firewalld_installed;
    const char* ufw_status;
    const char* firewalld;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"ufw active", true, true, "active", "running",
       {"ufw[status]", "ufw[allow][32769/tcp][comment][Nelvo Plimet]"}},
      {"ufw inactive, firewalld running", true, true, "inactive", "running",
       {"ufw[status]", "firewall-cmd[--state]", "firewall-cmd[--permanent][--add-port=32769/tcp]",
        "firewall-cmd[--add-port=32769/tcp]"}},
      {"firewalld alone", false, true, "", "running",
       {"firewall-cmd[--state]", "firewall-cmd[--permanent][--add-port=32769/tcp]",
        "firewall-cmd[--add-port=32769/tcp]"}},
      {"both installed, neither active: the port counts as open", true, true, "inactive", "stopped",
       {"ufw[status]", "firewall-cmd[--state]"}},
      {"no firewall installed", false, false, "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(m_dir.path() / "bin");
    stdfs::create_directories(m_dir.path() / "bin");
    stdfs::remove(m_dir.path() / "calls.log");
    if (c.ufw_installed) install("ufw", kFakeUfw);
    if (c.firewalld_installed) install("firewall-cmd", kFakeFirewallCmd);
    m_env.set("FAKE_UFW", c.ufw_status);
    m_env.set("FAKE_FIREWALLD", c.firewalld);
    auto r = open_firewall_port("Nelvo Plimet", 32769);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    EXPECT_EQ(calls(), c.calls);
    // Neither firewall filters by program: the application needs no rule.
    stdfs::remove(m_dir.path() / "calls.log");
    EXPECT_TRUE(authorize_firewall_application("Nelvo Plimet", "/opt/Nelvo/plimet.exe"));
    EXPECT_TRUE(calls().empty());
  }
}

TEST_F(FirewallLayer, ToolFailureIsAnErrorWithItsOutput) {
  install("ufw", kFakeUfw);
  install("firewall-cmd", kFakeFirewallCmd);
  m_env.set("FAKE_FAIL", "1");
  m_env.set("FAKE_UFW", "active");
  auto r = open_firewall_port("Nelvo Plimet", 32769);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("You need to be root"), std::string::npos) << r.error().message;

  m_env.set("FAKE_UFW", "inactive");
  m_env.set("FAKE_FIREWALLD", "running");
  stdfs::remove(m_dir.path() / "calls.log");
  r = open_firewall_port("Nelvo Plimet", 32769);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("Authorization failed"), std::string::npos) << r.error().message;
  // The running rules are not touched once the lasting one failed.
  EXPECT_EQ(calls().back(), "firewall-cmd[--permanent][--add-port=32769/tcp]");
}

TEST_F(FirewallLayer, NameTravelsAsOneArgumentNeverThroughAShell) {
  install("ufw", kFakeUfw);
  m_env.set("FAKE_UFW", "active");
  const std::string name = "x'; touch pwned; echo \"$HOME\" `id` |";
  ASSERT_TRUE(open_firewall_port(name, 1));
  EXPECT_EQ(calls().back(), "ufw[allow][1/tcp][comment][" + name + "]");
  EXPECT_FALSE(stdfs::exists("pwned"));
}

TEST_F(FirewallLayer, SandboxRecordsTheRequestsAndRunsNoTool) {
  install("ufw", kFakeUfw);
  m_env.set("FAKE_UFW", "active");
  testing::TempDir root;
  m_env.set("NELVO_ROOT", root.str());
  ASSERT_TRUE(open_firewall_port("Nelvo Plimet", 32769));
  ASSERT_TRUE(authorize_firewall_application("Nelvo Plimet", "/opt/Nelvo/plimet.exe"));
  EXPECT_EQ(firewall_record_file(), root.path() / "var/lib/Nelvo/firewall.log");
  EXPECT_EQ(lines(slurp(firewall_record_file())),
            (std::vector<std::string>{"open-port\tNelvo Plimet\ttcp\t32769",
                                      "authorize-application\tNelvo Plimet\t/opt/Nelvo/plimet.exe"}));
  EXPECT_TRUE(calls().empty());
}

TEST_F(FirewallLayer, BadRequestsAreRefusedAndNothingIsRecorded) {
  testing::TempDir root;
  m_env.set("NELVO_ROOT", root.str());
  const std::string exe = "/opt/Nelvo/plimet.exe";
  struct Case {
    const char* what;
    std::expected<void, Error> result;
  };
  const std::vector<Case> cases = {
      {"empty name", open_firewall_port("", 32769)},
      {"a line break would forge a record", open_firewall_port("a\nopen-port\tb\ttcp\t22", 32769)},
      {"a tab would shift the fields", authorize_firewall_application("a\tb", exe)},
      {"too long", open_firewall_port(std::string(256, 'n'), 32769)},
      {"port 0", open_firewall_port("ok", 0)},
      {"port above 65535", open_firewall_port("ok", 65536)},
      {"negative port", open_firewall_port("ok", -1)},
      {"empty name of an application", authorize_firewall_application("", exe)},
      {"relative executable", authorize_firewall_application("ok", "plimet.exe")},
      {"executable with a line break", authorize_firewall_application("ok", "/opt/Nelvo/a\nb")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().code, EINVAL);
  }
  EXPECT_FALSE(stdfs::exists(firewall_record_file()));
  // The largest name and port that fit are taken.
  EXPECT_TRUE(open_firewall_port(std::string(255, 'n'), 65535));
  EXPECT_TRUE(stdfs::exists(firewall_record_file()));
}

}  // namespace
}  // namespace nelvo::platform
