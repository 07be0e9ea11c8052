/*
 * Opens TCP ports and authorises applications, and later takes back the rules it added. Inside a
 * sandbox a rule is only a line in the record file; outside, ports are opened by running ufw or
 * firewall-cmd, whichever is active. A rule that was really added is also noted, with the place it
 * went to, in a second file. take_back_firewall_rules works from those notes alone, so rules that
 * existed before are left in place, and notes whose removal failed stay for another try.
 */
#include "platform/firewall.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/locked_file.h"

extern char** environ;

namespace stdfs = std::filesystem;

namespace nelvo::platform {

namespace {

constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMaxToolOutput = 64 * 1024;
// The record and the notes hold a few lines each.
constexpr std::size_t kMaxStateFileBytes = 256 * 1024;

// Control characters are refused because tabs and newlines separate the fields and lines of the
// stored files: a name with a tab would give an open-port line five fields instead of four. The
// bytes are read as unsigned char so that UTF-8 bytes from 0x80 up pass instead of comparing as
// negative.
[[nodiscard]] std::expected<void, Error> check_text(std::string_view what, const std::string& text, std::size_t max) {
  if (text.empty()) return std::unexpected(Error{EINVAL, std::string(what) + " is empty"});
  if (text.size() > max) return std::unexpected(Error{EINVAL, std::string(what) + " is too long"});
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      return std::unexpected(Error{EINVAL, std::string(what) + " holds a control character"});
    }
  }
  return {};
}

struct ToolResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error
};

// Runs a tool found in PATH with LC_ALL=C and collects what it prints.
[[nodiscard]] std::expected<ToolResult, Error> run_tool(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  // Close-on-exec keeps the pipe out of other programs started meanwhile, where an open write end
  // would hold back the end of file. The dup2 actions below give the tool copies without that
  // flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(system_error(errno, "cannot make a pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  // A tool that asks a question gets end of file instead of waiting on the caller's terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::vector<std::string> env_texts;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // Callers compare the tools' output with English text, so the language must be fixed. Other
    // LC_ variables may stay, since LC_ALL overrides them.
    if (!entry.starts_with("LC_ALL=") && !entry.starts_with("LANG=") && !entry.starts_with("LANGUAGE=")) {
      env_texts.emplace_back(entry);
    }
  }
  env_texts.emplace_back("LC_ALL=C");
  std::vector<char*> envp;
  // The pointers are taken only once env_texts is complete; further growth could move the strings
  // and leave the pointers dangling.
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return std::unexpected(system_error(rc, "cannot start", argv[0]));
  }
  ToolResult result;
  char buffer[4096];
  // Reads until end of file, which can come only because the parent has closed its own write end
  // above.
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      // Past the cap the output is still read but dropped, so the tool does not block on a full
      // pipe. The check comes before the append, so the text can exceed 64 KiB by less than one
      // buffer.
      if (result.output.size() < kMaxToolOutput) result.output.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(pipe_fds[0]);
  int status = 0;
  // Waiting comes after reading: a tool with more output than the pipe holds would otherwise never
  // exit.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(system_error(errno, "cannot wait for", argv[0]));
  }
  // A tool killed by a signal is reported as the shell does it: signal 9 gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// The error of a command that did not succeed, with what it printed.
Error tool_failed(const std::vector<std::string>& argv, const ToolResult& r) {
  std::string command;
  for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
  std::string output = r.output;
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  return Error{0, "\"" + command + "\" failed (exit " + std::to_string(r.exit_code) + "): " + output};
}

// Runs a command that must succeed; what it printed.
[[nodiscard]] std::expected<std::string, Error> run_answered(const std::vector<std::string>& argv) {
  NELVO_TRY(r, run_tool(argv));
  if (r.exit_code != 0) return std::unexpected(tool_failed(argv, r));
  return r.output;
}

[[nodiscard]] std::expected<void, Error> run_required(const std::vector<std::string>& argv) {
  NELVO_TRY(output, run_answered(argv));
  (void)output;
  return {};
}

// Empty fields are kept, so n separators give n + 1 fields and empty text gives one empty field;
// parse_rule relies on this count. The views point into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    const auto end = text.find(separator, at);
    out.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return out;
    at = end + 1;
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view line : split(text, '\n')) {
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

enum class Firewall { none, ufw, firewalld };

// A tool that is not installed simply is not the active firewall.
Firewall active_firewall() {
  // ufw is asked first, so it wins if both answer. Its status line is compared as a whole because
  // ufw also exits with 0 when it is inactive.
  if (auto r = run_tool({"ufw", "status"}); r && r->exit_code == 0) {
    for (const std::string& line : lines_of(r->output)) {
      if (line == "Status: active") return Firewall::ufw;
    }
  }
  if (auto r = run_tool({"firewall-cmd", "--state"}); r && r->exit_code == 0) return Firewall::firewalld;
  return Firewall::none;
}

std::optional<stdfs::path> g_notes_for_tests;

// The folder of the record or the notes, made safely when missing.
[[nodiscard]] std::expected<void, Error> ensure_state_folder(const stdfs::path& file) {
  NELVO_TRY(folder, ensure_folder(file.parent_path(), is_admin() ? 0755 : 0700));
  (void)folder;
  return {};
}

// A file of this layer, whole: empty when it or its folder does not exist.
// The folder must be one that only this user or root can write (it is read,
// never changed, here); a link is never followed.
[[nodiscard]] std::expected<std::string, Error> read_state_file(const stdfs::path& file) {
  struct stat folder {};
  if (::lstat(file.parent_path().c_str(), &folder) != 0) {
    if (errno == ENOENT) return std::string();
    return std::unexpected(system_error(errno, "cannot read folder", file.parent_path()));
  }
  // lstat does not follow a link, so a linked folder fails S_ISDIR. Mode 0755 passes; 0775 is
  // refused for its group write bit.
  if (!S_ISDIR(folder.st_mode) || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      (folder.st_uid != ::geteuid() && folder.st_uid != 0)) {
    return std::unexpected(Error{EPERM, ErrorKind::refused,
                                 file.parent_path().string() + " is not a folder only its owner can write"});
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return std::unexpected(system_error(errno, "cannot open", file));
  }
  struct stat st {};
  // The open descriptor is checked, not the path, so the file examined is the one that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(Error{EINVAL, file.string() + " is not a plain file"});
  }
  if (st.st_size > static_cast<off_t>(kMaxStateFileBytes)) {
    ::close(fd);
    return std::unexpected(Error{EFBIG, ErrorKind::too_large, file.string() + " is larger than " +
                                                                 std::to_string(kMaxStateFileBytes) + " bytes"});
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      // The file may grow after the size check, so the limit is applied again while reading.
      // Exactly 262144 bytes pass; the first chunk beyond that ends the loop and gives the error
      // below.
      if (text.size() > kMaxStateFileBytes) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so it is saved first.
      const int err = errno;
      ::close(fd);
      return std::unexpected(system_error(err, "cannot read", file));
    }
    break;
  }
  ::close(fd);
  if (text.size() > kMaxStateFileBytes) {
    return std::unexpected(Error{EFBIG, ErrorKind::too_large, file.string() + " grew past its limit"});
  }
  return text;
}

[[nodiscard]] std::expected<void, Error> append_line(const stdfs::path& file, const std::string& line) {
  NELVO_TRY_VOID(ensure_state_folder(file));
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(system_error(errno, "cannot open", file));
  // One write per line: concurrent writers never interleave within a line.
  const std::string text = line + "\n";
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int err = errno;
  ::close(fd);
  // A short write sets no errno, so it is reported as EIO.
  if (n != static_cast<ssize_t>(text.size())) return std::unexpected(system_error(n < 0 ? err : EIO, "cannot write", file));
  return {};
}

// Replaces a file of this layer by `lines`; no lines, no file.
[[nodiscard]] std::expected<void, Error> write_lines(const stdfs::path& file, const std::vector<std::string>& lines) {
  if (lines.empty()) return remove_file(file);
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return replace_file(file, text, 0644);
}

// These words are stored in the notes and matched by take_back; a changed word would leave earlier
// notes without a known place.
constexpr std::string_view kSandbox = "sandbox";
constexpr std::string_view kUfw = "ufw";
constexpr std::string_view kFirewalld = "firewalld";

// The place is put in front of the rule line as one more tab-separated field: ufw, open-port, web,
// tcp, 8080. take_back cuts it off again at the first tab.
[[nodiscard]] std::expected<void, Error> note_added(std::string_view where, const std::string& rule) {
  return append_line(firewall_added_file(), std::string(where) + "\t" + rule);
}

// The field order must match what parse_rule accepts, since the line is parsed again when rules
// are compared or taken back.
std::string port_rule(const std::string& name, int port) {
  return "open-port\t" + name + "\ttcp\t" + std::to_string(port);
}

// A rule line, checked as a request is.
struct Rule {
  enum class Kind { port, application } kind = Kind::port;
  std::string name;
  int port = 0;
  std::string executable;
};

[[nodiscard]] std::expected<Rule, Error> parse_rule(std::string_view line) {
  const auto fields = split(line, '\t');
  Rule rule;
  if (fields.size() == 4 && fields[0] == "open-port" && fields[2] == "tcp") {
    rule.name = std::string(fields[1]);
    const std::string_view digits = fields[3];
    // At most five digits reach std::stoi, so it can neither throw nor overflow: 99999 is the
    // largest value, and the range check below refuses it. Leading zeros pass, so 0080 is port 80.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::unexpected(Error{EINVAL, "not a port: \"" + std::string(digits) + "\""});
    }
    rule.port = std::stoi(std::string(digits));
    if (rule.port < 1 || rule.port > 65535) {
      return std::unexpected(Error{EINVAL, "port " + std::string(digits) + " is outside 1..65535"});
    }
  } else if (fields.size() == 3 && fields[0] == "authorize-application") {
    rule.kind = Rule::Kind::application;
    rule.name = std::string(fields[1]);
    rule.executable = std::string(fields[2]);
    // Also rules out an empty path, which front() below requires.
    NELVO_TRY_VOID(check_text("the executable's path", rule.executable, kMaxPathBytes));
    if (rule.executable.front() != '/') return std::unexpected(Error{EINVAL, "the executable's path is not absolute"});
  } else {
    return std::unexpected(Error{EINVAL, "not a firewall rule"});
  }
  NELVO_TRY_VOID(check_text("the firewall entry's name", rule.name, kMaxNameBytes));
  return rule;
}

// Whether the sandbox's rules hold `rule` (the same port, or the same
// executable); a line that is no rule holds nothing.
bool sandbox_holds(const std::vector<std::string>& rules, const Rule& rule) {
  for (const auto& line : rules) {
    auto held = parse_rule(line);
    if (!held || held->kind != rule.kind) continue;
    // The name is not compared: when port 80 is held under one name, a request for port 80 under
    // another adds nothing.
    if (rule.kind == Rule::Kind::port ? held->port == rule.port : held->executable == rule.executable) return true;
  }
  return false;
}

// Adds `line` to the sandbox's rules unless an equal rule is there, and
// notes it when it was added.
[[nodiscard]] std::expected<void, Error> sandbox_add(const std::string& line) {
  NELVO_TRY(rule, parse_rule(line));
  NELVO_TRY(text, read_state_file(firewall_record_file()));
  if (sandbox_holds(lines_of(text), rule)) return {};
  // The rule is written before its note, so a note never names a rule that was not added.
  NELVO_TRY_VOID(append_line(firewall_record_file(), line));
  return note_added(kSandbox, line);
}

// Takes back one noted rule from where it was added.
[[nodiscard]] std::expected<void, Error> take_back(const std::string& noted) {
  const auto tab = noted.find('\t');
  const std::string_view where = std::string_view(noted).substr(0, tab);
  if (tab == std::string::npos) return std::unexpected(Error{EINVAL, "not a firewall rule"});
  const std::string line = noted.substr(tab + 1);
  NELVO_TRY(rule, parse_rule(line));
  if (where == kSandbox) {
    if (!in_sandbox()) return std::unexpected(Error{EINVAL, "a sandbox's rule outside the sandbox"});
    NELVO_TRY(text, read_state_file(firewall_record_file()));
    std::vector<std::string> rules = lines_of(text);
    // Here the whole line must match, name included, unlike in sandbox_holds, so only the very
    // line that was noted is removed. When it was the last one, write_lines removes the file.
    const auto it = std::find(rules.begin(), rules.end(), line);
    if (it == rules.end()) return {};  // gone already
    rules.erase(it);
    return write_lines(firewall_record_file(), rules);
  }
  // A sandbox never starts a tool, whatever its notes say.
  if (in_sandbox()) return std::unexpected(Error{EINVAL, "a system firewall's rule inside a sandbox"});
  // Application rules are noted only for the sandbox, so one at a system firewall cannot be undone
  // here.
  if (rule.kind != Rule::Kind::port) return std::unexpected(Error{EINVAL, "no such rule at " + std::string(where)});
  const std::string port = std::to_string(rule.port) + "/tcp";
  if (where == kUfw) {
    // A rule that is gone already ("Could not delete non-existent rule")
    // is no failure.
    return run_required({"ufw", "delete", "allow", port});
  }
  if (where == kFirewalld) {
    // --permanent changes only the stored configuration and the second command only the running
    // one, so both are needed to close the port now and after a reload.
    NELVO_TRY_VOID(run_required({"firewall-cmd", "--permanent", "--remove-port=" + port}));
    return run_required({"firewall-cmd", "--remove-port=" + port});
  }
  return std::unexpected(Error{EINVAL, "no such firewall: \"" + std::string(where) + "\""});
}

}  // namespace

stdfs::path firewall_record_file() { return rooted("/var/lib/Nelvo/firewall.log"); }
stdfs::path firewall_added_file() {
  return g_notes_for_tests ? *g_notes_for_tests : rooted("/var/lib/Nelvo/firewall.added");
}

void set_firewall_added_file_for_tests(std::optional<stdfs::path> file) { g_notes_for_tests = std::move(file); }

std::expected<void, Error> open_firewall_port(const std::string& name, int port) {
  NELVO_TRY_VOID(check_text("the firewall entry's name", name, kMaxNameBytes));
  if (port < 1 || port > 65535) {
    return std::unexpected(Error{EINVAL, "port " + std::to_string(port) + " is outside 1..65535"});
  }
  const std::string rule = std::to_string(port) + "/tcp";
  if (in_sandbox()) return sandbox_add(port_rule(name, port));
  switch (active_firewall()) {
    case Firewall::ufw: {
      // The name is one argument of its own and no shell is involved, so spaces and quotes in it
      // need no escaping.
      NELVO_TRY(output, run_answered({"ufw", "allow", rule, "comment", name}));
      // ufw adds a rule once: an equal one that was there is "Skipping
      // adding existing rule", or "Rule updated" when only its comment
      // differed. Either way the rule is not ours to take back.
      bool added = false;
      bool existed = false;
      // The output can hold one line for IPv4 and one for IPv6. If one says "Rule added" and the
      // other "Skipping", both flags are set and nothing is noted, because part of the rule was
      // there before.
      for (const std::string& line : lines_of(output)) {
        if (line.starts_with("Rule added")) added = true;
        if (line.starts_with("Skipping") || line.starts_with("Rule updated")) existed = true;
      }
      if (added && !existed) return note_added(kUfw, port_rule(name, port));
      return {};
    }
    case Firewall::firewalld: {
      const std::vector<std::string> query{"firewall-cmd", "--permanent", "--query-port=" + rule};
      NELVO_TRY(q, run_tool(query));
      if (q.exit_code == 0) return {};  // open before: not ours
      // Exit code 1 is the plain answer that the port is not open; other codes mean that the query
      // itself failed.
      if (q.exit_code != 1) return std::unexpected(tool_failed(query, q));
      NELVO_TRY_VOID(run_required({"firewall-cmd", "--permanent", "--add-port=" + rule}));
      NELVO_TRY_VOID(run_required({"firewall-cmd", "--add-port=" + rule}));
      return note_added(kFirewalld, port_rule(name, port));
    }
    // Without an active firewall there is nothing to open, so the call succeeds and leaves no
    // note.
    case Firewall::none:
      break;
  }
  return {};
}

// Outside a sandbox the arguments are only checked: no tool is run, nothing is recorded, and the
// call succeeds.
std::expected<void, Error> authorize_firewall_application(const std::string& name,
                                                          const std::filesystem::path& executable) {
  NELVO_TRY_VOID(check_text("the firewall entry's name", name, kMaxNameBytes));
  NELVO_TRY_VOID(check_text("the executable's path", executable.string(), kMaxPathBytes));
  if (!executable.is_absolute()) {
    return std::unexpected(Error{EINVAL, "the executable's path " + executable.string() + " is not absolute"});
  }
  if (in_sandbox()) return sandbox_add("authorize-application\t" + name + "\t" + executable.string());
  return {};
}

std::expected<void, Error> take_back_firewall_rules() {
  const stdfs::path notes = firewall_added_file();
  NELVO_TRY(text, read_state_file(notes));
  const std::vector<std::string> noted = lines_of(text);
  if (noted.empty()) return {};
  std::vector<std::string> kept;
  std::string failures;
  for (const std::string& line : noted) {
    // One failure does not stop the rest; its line is kept and its message joined to the others.
    if (auto r = take_back(line); !r) {
      kept.push_back(line);
      failures += (failures.empty() ? "" : "; ") + r.error().message;
    }
  }
  // The notes are rewritten before failures are reported, so the next call retries only what is
  // left. Of three notes with one failure, one line remains; with no failure the file is removed.
  // If the rewrite itself fails the old notes stay, and a sandbox rule that is already gone then
  // counts as taken back.
  NELVO_TRY_VOID(write_lines(notes, kept));
  if (!failures.empty()) return std::unexpected(Error{0, "firewall rules kept: " + failures});
  return {};
}

}  // namespace nelvo::platform
