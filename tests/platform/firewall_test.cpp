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

// A file that doesn't exist reads as an empty string: the stream fails to open and nothing is
// copied. The tests lean on this, since a call log that was never written then means that no tool
// ran.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A closing line break adds no empty element, so "a\nb\n" gives {"a", "b"} and an empty text gives
// an empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Stand-in tools: each notes "<name>[arg][arg]..." per call and keeps its
// rules in a file under $FAKE_DIR, answering as the real one does: ufw adds
// a rule once ("Skipping adding existing rule", or "Rule updated" when only
// the comment differs), firewalld keeps lasting and running rules apart.
// Both answer in English only under LC_ALL=C, as a translated system would
// otherwise. FAKE_FAIL makes every change fail as it does without root.
// The test's PATH holds only the stand-ins; they find their own helpers.
const char* kFakeUfw = R"SH(#!/bin/sh
PATH=/usr/bin:/bin
line="ufw"; for a in "$@"; do line="$line[$a]"; done
printf '%s\n' "$line" >> "$FAKE_LOG"
if [ "$1" = status ]; then
  if [ "$LC_ALL" != C ]; then echo "Estado: activo"; exit 0; fi
  echo "Status: $FAKE_UFW"; exit 0
fi
if [ -n "$FAKE_FAIL" ]; then echo "ERROR: You need to be root to run this script"; exit 1; fi
if [ "$LC_ALL" = C ]; then
  added="Rule added"; skipped="Skipping adding existing rule"; updated="Rule updated"
  deleted="Rule deleted"; absent="Could not delete non-existent rule"
else
  added="Regla añadida"; skipped="Omitiendo"; updated="Regla actualizada"; deleted="Regla eliminada"; absent="No existe"
fi
rules="$FAKE_DIR/ufw.rules"; touch "$rules"
case "$1" in
allow)
  if grep -qxF "$2 $4" "$rules"; then echo "$skipped"; echo "$skipped (v6)"
  elif grep -q "^$2 " "$rules"; then
    grep -v "^$2 " "$rules" > "$rules.new"; echo "$2 $4" >> "$rules.new"; mv "$rules.new" "$rules"
    echo "$updated"; echo "$updated (v6)"
  else echo "$2 $4" >> "$rules"; echo "$added"; echo "$added (v6)"; fi ;;
delete)
  if grep -q "^$3 " "$rules"; then
    grep -v "^$3 " "$rules" > "$rules.new"; mv "$rules.new" "$rules"; echo "$deleted"; echo "$deleted (v6)"
  else echo "$absent"; echo "$absent (v6)"; fi ;;
esac
)SH";

// The call is logged before --permanent is shifted off, so the log shows the arguments as given,
// while the shift lets the same cases serve both rule sets. The query sits ahead of the FAKE_FAIL
// check and still answers without root, which makes the permanent add the first call to fail.
// Adding a port that is already there still ends in success with exit code 0.
const char* kFakeFirewallCmd = R"SH(#!/bin/sh
PATH=/usr/bin:/bin
line="firewall-cmd"; for a in "$@"; do line="$line[$a]"; done
printf '%s\n' "$line" >> "$FAKE_LOG"
if [ "$1" = --state ]; then
  if [ "$FAKE_FIREWALLD" = running ]; then echo running; exit 0; fi
  echo "not running"; exit 252
fi
set="running"; if [ "$1" = --permanent ]; then set="permanent"; shift; fi
rules="$FAKE_DIR/firewalld.$set"; touch "$rules"
case "$1" in
--query-port=*) if grep -qxF "${1#--query-port=}" "$rules"; then echo yes; exit 0; fi; echo no; exit 1 ;;
esac
if [ -n "$FAKE_FAIL" ]; then echo "Authorization failed."; exit 11; fi
case "$1" in
--add-port=*)
  p=${1#--add-port=}
  if grep -qxF "$p" "$rules"; then echo "Warning: ALREADY_ENABLED: $p"; else echo "$p" >> "$rules"; fi ;;
--remove-port=*)
  p=${1#--remove-port=}
  if grep -qxF "$p" "$rules"; then grep -vxF "$p" "$rules" > "$rules.new"; mv "$rules.new" "$rules"
  else echo "Warning: NOT_ENABLED: $p"; fi ;;
esac
echo success
)SH";

class FirewallLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    m_env.clear("NELVO_ROOT");
    m_env.set("FAKE_LOG", (m_dir.path() / "calls.log").string());
    m_env.set("FAKE_DIR", m_dir.path().string());
    m_env.set("LC_ALL", "es_ES.UTF-8");
    m_env.clear("FAKE_FAIL");
    stdfs::create_directories(m_dir.path() / "bin");
    // Only the stand-ins are on PATH: no real firewall is ever asked, and
    // the notes of a system firewall stay in the test's folder.
    m_env.set("PATH", (m_dir.path() / "bin").string());
    // The state folder is not created here; the first note written has to bring it into being.
    set_firewall_added_file_for_tests(m_dir.path() / "state/firewall.added");
  }
  // The override is set through a free function and so would outlive the fixture, still naming a
  // path inside this test's folder.
  void TearDown() override { set_firewall_added_file_for_tests(std::nullopt); }
  // The stream is a temporary, closed at the end of its statement. That matters because Linux
  // refuses to execute a file that is still open for writing, and the chmod is needed because a
  // new stream file has no execute permission.
  void install(const char* name, const char* script) {
    const auto p = m_dir.path() / "bin" / name;
    std::ofstream(p) << script;
    ::chmod(p.c_str(), 0755);
  }
  std::vector<std::string> calls() { return lines(slurp(m_dir.path() / "calls.log")); }
  std::vector<std::string> rules(const char* file) { return lines(slurp(m_dir.path() / file)); }

  // Declared before m_env and so destroyed after it: the variables that name this folder are dealt
  // with while the folder is still there.
  testing::TempDir m_dir;
  testing::ScopedEnv m_env;
};

// Compares the whole call log, so the order of the calls and the absence of further ones count as
// much as their arguments. ufw is asked first, and firewall-cmd is started only when ufw is
// missing or inactive.
TEST_F(FirewallLayer, OpensThePortWithTheActiveFirewall) {
  struct Case {
    const char* what;
    bool ufw_installed, firewalld_installed;
    const char* ufw_status;
    const char* firewalld;
    std::vector<std::string> calls;
  };
  // In the first case firewalld is running too, yet it gets no call because ufw was active. For
  // firewalld the query precedes the add, while its answer can still tell whether the port was
  // open beforehand; then the permanent set is changed, and the running set after it.
  const std::vector<Case> cases = {
      {"ufw active", true, true, "active", "running",
       {"ufw[status]", "ufw[allow][32769/tcp][comment][Nelvo Plimet]"}},
      {"ufw inactive, firewalld running", true, true, "inactive", "running",
       {"ufw[status]", "firewall-cmd[--state]", "firewall-cmd[--permanent][--query-port=32769/tcp]",
        "firewall-cmd[--permanent][--add-port=32769/tcp]", "firewall-cmd[--add-port=32769/tcp]"}},
      {"firewalld alone", false, true, "", "running",
       {"firewall-cmd[--state]", "firewall-cmd[--permanent][--query-port=32769/tcp]",
        "firewall-cmd[--permanent][--add-port=32769/tcp]", "firewall-cmd[--add-port=32769/tcp]"}},
      {"both installed, neither active: the port counts as open", true, true, "inactive", "stopped",
       {"ufw[status]", "firewall-cmd[--state]"}},
      {"no firewall installed", false, false, "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The tools of the case before must go, as "firewalld alone" follows a case that installed ufw
    // as well.
    stdfs::remove_all(m_dir.path() / "bin");
    stdfs::create_directories(m_dir.path() / "bin");
    // Rules left by an earlier case would change the answers: with 32769/tcp still in
    // firewalld.permanent, the query would say yes where the expected calls need a no.
    for (const char* f : {"calls.log", "ufw.rules", "firewalld.permanent", "firewalld.running"}) {
      stdfs::remove(m_dir.path() / f);
    }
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

  // The same failure on the other path: --state succeeds, the query answers no with exit code 1,
  // which is an answer and not an error, and the permanent add then exits with 11.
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
  // Mixes both kinds of quotes, a variable, a command substitution, a separator and a pipe, so
  // that whichever way a command line were quoted, some character would break out of it or be
  // expanded.
  const std::string name = "x'; touch pwned; echo \"$HOME\" `id` |";
  ASSERT_TRUE(open_firewall_port(name, 1));
  EXPECT_EQ(calls().back(), "ufw[allow][1/tcp][comment][" + name + "]");
  EXPECT_FALSE(stdfs::exists("pwned"));
}

TEST_F(FirewallLayer, SandboxRecordsTheRequestsAndRunsNoTool) {
  install("ufw", kFakeUfw);
  // An active ufw is on PATH on purpose: had the layer gone past the sandbox, the call log checked
  // at the end would not be empty.
  m_env.set("FAKE_UFW", "active");
  testing::TempDir root;
  m_env.set("NELVO_ROOT", root.str());
  ASSERT_TRUE(open_firewall_port("Nelvo Plimet", 32769));
  ASSERT_TRUE(authorize_firewall_application("Nelvo Plimet", "/opt/Nelvo/plimet.exe"));
  EXPECT_EQ(firewall_record_file(), root.path() / "var/lib/Nelvo/firewall.log");
  // The path set in SetUp takes precedence over the sandbox root, so it has to be dropped before
  // the default location can be checked.
  set_firewall_added_file_for_tests(std::nullopt);
  EXPECT_EQ(firewall_added_file(), root.path() / "var/lib/Nelvo/firewall.added");
  // One line a request, in the order made, with tabs between the fields. This is why a name
  // holding a tab or a line break has to be refused.
  EXPECT_EQ(lines(slurp(firewall_record_file())),
            (std::vector<std::string>{"open-port\tNelvo Plimet\ttcp\t32769",
                                      "authorize-application\tNelvo Plimet\t/opt/Nelvo/plimet.exe"}));
  EXPECT_TRUE(calls().empty());
}

// Runs the cycle of request, repeat, take back and take back again against each kind of firewall.
// What decides is whether a rule existed before the first request, not whose name it bears now.
TEST_F(FirewallLayer, TakingBackLeavesOnlyTheRulesThatWereThereBefore) {
  const std::string ours_port = "open-port\tNelvo Plimet\ttcp\t32769";
  const std::string ours_app = "authorize-application\tNelvo Plimet\t/opt/Nelvo/plimet.exe";
  const std::string admins_port = "open-port\tAdmin's rule\ttcp\t32769";
  const std::string old_app = "authorize-application\tOld name\t/opt/Nelvo/plimet.exe";
  using Lines = std::vector<std::string>;
  struct Case {
    const char* what;
    const char* firewall;  // "sandbox", "ufw" or "firewalld"
    Lines before;          // "<file>:<line>" written before the installation
    Lines opened, after;   // the firewall's rules after the requests, and after taking back
  };
  // A rule is matched by what it opens and not by its name. With the administrator's 32769/tcp on
  // record, our request adds no second open-port line, so only ours_app is new and only that is
  // taken back. Applications are matched by their path in the same way, which is why old_app
  // stands in for ours_app.
  const std::vector<Case> cases = {
      {"sandbox, nothing before", "sandbox", {}, {ours_port, ours_app}, {}},
      {"sandbox, the port open before", "sandbox", {"record:" + admins_port}, {admins_port, ours_app}, {admins_port}},
      {"sandbox, the application authorized before", "sandbox", {"record:" + old_app}, {old_app, ours_port},
       {old_app}},
      {"ufw, nothing before", "ufw", {}, {"32769/tcp Nelvo Plimet"}, {}},
      {"ufw, the same rule before", "ufw", {"ufw.rules:32769/tcp Nelvo Plimet"}, {"32769/tcp Nelvo Plimet"},
       {"32769/tcp Nelvo Plimet"}},
      // ufw puts its new comment on the rule that was there: still not ours.
      {"ufw, the rule before under another comment", "ufw", {"ufw.rules:32769/tcp Admin"},
       {"32769/tcp Nelvo Plimet"}, {"32769/tcp Nelvo Plimet"}},
      {"firewalld, nothing before", "firewalld", {}, {"permanent 32769/tcp", "running 32769/tcp"}, {}},
      {"firewalld, the port open before", "firewalld",
       {"firewalld.permanent:32769/tcp", "firewalld.running:32769/tcp"},
       {"permanent 32769/tcp", "running 32769/tcp"}, {"permanent 32769/tcp", "running 32769/tcp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string firewall = c.firewall;
    const stdfs::path work = m_dir.path() / "case";
    stdfs::remove_all(work);
    stdfs::create_directories(work / "bin");
    m_env.set("PATH", (work / "bin").string());
    m_env.set("FAKE_DIR", work.string());
    m_env.set("FAKE_LOG", (work / "calls.log").string());
    set_firewall_added_file_for_tests(work / "state/firewall.added");
    m_env.clear("NELVO_ROOT");
    auto tool = [&](const char* name, const char* script) {
      std::ofstream(work / "bin" / name) << script;
      ::chmod((work / "bin" / name).c_str(), 0755);
    };
    tool("ufw", kFakeUfw);
    tool("firewall-cmd", kFakeFirewallCmd);
    // At most one of the two is active, and neither in the sandbox case, so the state read back
    // below belongs to the firewall under test.
    m_env.set("FAKE_UFW", firewall == "ufw" ? "active" : "inactive");
    m_env.set("FAKE_FIREWALLD", firewall == "firewalld" ? "running" : "stopped");
    // The record and the notes must both fall under the sandbox root here, so the override set
    // above is dropped again. This has to precede the loop below, which asks for the record file's
    // path.
    if (firewall == "sandbox") {
      m_env.set("NELVO_ROOT", (work / "root").string());
      set_firewall_added_file_for_tests(std::nullopt);
    }
    for (const std::string& b : c.before) {
      // Splits at the first colon: "ufw.rules:32769/tcp Admin" becomes the file ufw.rules and the
      // line "32769/tcp Admin". The word "record" stands for the sandbox's record file, whose path
      // is not under a fixed name in the work folder.
      const auto colon = b.find(':');
      const std::string file = b.substr(0, colon);
      const stdfs::path at = file == "record" ? firewall_record_file() : work / file;
      // Inside a new sandbox the record's folder does not exist yet, and opening the stream would
      // not create it.
      stdfs::create_directories(at.parent_path());
      std::ofstream(at, std::ios::app) << b.substr(colon + 1) << "\n";
    }
    // Brings the three stores into one form for comparison. The firewalld lines get their set as a
    // prefix, such as "permanent 32769/tcp", so a rule missing from one set can't be hidden by the
    // other.
    auto state = [&] {
      if (firewall == "sandbox") return lines(slurp(firewall_record_file()));
      if (firewall == "ufw") return lines(slurp(work / "ufw.rules"));
      Lines out;
      for (const char* set : {"permanent", "running"}) {
        for (const auto& l : lines(slurp(work / ("firewalld." + std::string(set))))) out.push_back(set + (" " + l));
      }
      return out;
    };
    // The installation's requests, twice (a repair asks again).
    for (int i = 0; i < 2; ++i) {
      // The second round meets the rule the first one made. It must neither duplicate it nor take
      // it for one that was there before, or the cases with an empty "after" would keep it. In the
      // comment-change case ufw answers "Rule updated" first and "Skipping" second; neither means
      // added, so the rule stays.
      auto opened = open_firewall_port("Nelvo Plimet", 32769);
      ASSERT_TRUE(opened) << opened.error().message;
      ASSERT_TRUE(authorize_firewall_application("Nelvo Plimet", "/opt/Nelvo/plimet.exe"));
    }
    EXPECT_EQ(state(), c.opened);

    auto back = take_back_firewall_rules();
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(state(), c.after);
    // The notes file goes away with its last entry instead of staying behind empty.
    EXPECT_FALSE(stdfs::exists(firewall_added_file()));
    // Nothing is left to take back: no tool is asked again.
    const auto asked = lines(slurp(work / "calls.log"));
    // Having nothing to take back counts as success, so the call can be repeated.
    EXPECT_TRUE(take_back_firewall_rules());
    EXPECT_EQ(lines(slurp(work / "calls.log")), asked);
    EXPECT_EQ(state(), c.after);
  }
}

// Taking back is a transaction of sorts between the tool and the notes: the entry may go only
// after the tool has removed the rule, since a note dropped too early would leave a rule that no
// later try could find.
TEST_F(FirewallLayer, ARuleThatCannotBeTakenBackStaysNotedForALaterTry) {
  install("ufw", kFakeUfw);
  m_env.set("FAKE_UFW", "active");
  ASSERT_TRUE(open_firewall_port("Nelvo Plimet", 32769));
  const std::string noted = slurp(firewall_added_file());
  // A note is the firewall's name followed by the same fields that a sandbox record line has.
  EXPECT_EQ(noted, "ufw\topen-port\tNelvo Plimet\ttcp\t32769\n");

  m_env.set("FAKE_FAIL", "1");
  auto r = take_back_firewall_rules();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("You need to be root"), std::string::npos) << r.error().message;
  // Compared byte for byte: the failed try neither drops the entry nor writes it a second time.
  EXPECT_EQ(slurp(firewall_added_file()), noted);
  EXPECT_EQ(rules("ufw.rules"), std::vector<std::string>{"32769/tcp Nelvo Plimet"});

  m_env.clear("FAKE_FAIL");
  ASSERT_TRUE(take_back_firewall_rules());
  // The delete names the rule by port and protocol alone, without the comment it was added with.
  EXPECT_EQ(calls().back(), "ufw[delete][allow][32769/tcp]");
  EXPECT_TRUE(rules("ufw.rules").empty());
  EXPECT_FALSE(stdfs::exists(firewall_added_file()));
}

// The notes name what an administrator's process runs: a line that is not
// one this layer writes is never acted on, and stays for a person to see.
TEST_F(FirewallLayer, NotesAreCheckedBeforeAnyToolRuns) {
  install("ufw", kFakeUfw);
  install("firewall-cmd", kFakeFirewallCmd);
  // Each line differs from a valid note in one respect: extra text after the port, port 0, another
  // protocol, an empty name, an application rule for a firewall that takes none, an unknown
  // firewall, a sandbox note outside a sandbox, and missing fields.
  const std::vector<std::string> refused = {
      "ufw\topen-port\tx\ttcp\t22 --dry-run",
      "ufw\topen-port\tx\ttcp\t0",
      "ufw\topen-port\tx\tudp\t22",
      "ufw\topen-port\t\ttcp\t22",
      "ufw\tauthorize-application\tx\t/bin/sh",
      "iptables\topen-port\tx\ttcp\t22",
      "sandbox\topen-port\tx\ttcp\t22",
      "firewalld",
  };
  std::string notes;
  for (const auto& l : refused) notes += l + "\n";
  // The valid note comes last, so it is reached only if the refused lines before it are passed
  // over and don't end the run.
  notes += "firewalld\topen-port\tx\ttcp\t22\n";
  stdfs::create_directories(firewall_added_file().parent_path());
  std::ofstream(firewall_added_file()) << notes;

  auto r = take_back_firewall_rules();
  // The result is an error although one rule was taken back, because other notes remain.
  ASSERT_FALSE(r);
  EXPECT_EQ(calls(), (std::vector<std::string>{"firewall-cmd[--permanent][--remove-port=22/tcp]",
                                               "firewall-cmd[--remove-port=22/tcp]"}));
  // The entry that was carried out is gone, and the rest keep their text and their order.
  EXPECT_EQ(lines(slurp(firewall_added_file())), refused);

  // Inside a sandbox a system firewall's note starts no tool at all.
  testing::TempDir root;
  // The notes path set in SetUp still applies under this root, so the layer does read the ufw line
  // written below and has to turn it down by its firewall.
  m_env.set("NELVO_ROOT", root.str());
  stdfs::remove(m_dir.path() / "calls.log");
  std::ofstream(firewall_added_file()) << "ufw\topen-port\tx\ttcp\t22\n";
  EXPECT_FALSE(take_back_firewall_rules());
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(slurp(firewall_added_file()), "ufw\topen-port\tx\ttcp\t22\n");

  // Notes past their size limit are refused whole.
  m_env.clear("NELVO_ROOT");
  // 307200 bytes of bare line breaks: no entry in them could be refused for its content, which
  // leaves the size as the reason.
  std::ofstream(firewall_added_file()) << std::string(300 * 1024, '\n');
  r = take_back_firewall_rules();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::too_large);
  EXPECT_TRUE(calls().empty());

  // Nor are notes in a folder another user could write.
  std::ofstream(firewall_added_file()) << "firewalld\topen-port\tx\ttcp\t22\n";
  ::chmod(firewall_added_file().parent_path().c_str(), 0777);
  // The same line was accepted earlier in this test, so the folder's 0777 mode is what makes the
  // difference.
  r = take_back_firewall_rules();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::refused);
  EXPECT_TRUE(calls().empty());
}

// The requests run while the table is being built, one after another, and the loop only inspects
// their stored results. The sandbox root is therefore set before the table, and a request wrongly
// accepted would leave a record file behind.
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
  // Shows that the earlier absence of the file came from the refusals and not from looking in the
  // wrong place.
  EXPECT_TRUE(stdfs::exists(firewall_record_file()));
}

}  // namespace
}  // namespace nelvo::platform
