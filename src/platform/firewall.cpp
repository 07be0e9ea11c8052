#include "platform/firewall.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

extern char** environ;

namespace stdfs = std::filesystem;

namespace nelvo::platform {

namespace {

constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kMaxToolOutput = 64 * 1024;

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
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(system_error(errno, "cannot make a pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::vector<std::string> env_texts;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("LC_ALL=") && !entry.starts_with("LANG=") && !entry.starts_with("LANGUAGE=")) {
      env_texts.emplace_back(entry);
    }
  }
  env_texts.emplace_back("LC_ALL=C");
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return std::unexpected(system_error(rc, "cannot start", argv[0]));
  }
  ToolResult result;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      if (result.output.size() < kMaxToolOutput) result.output.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(system_error(errno, "cannot wait for", argv[0]));
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Runs a command that must succeed.
[[nodiscard]] std::expected<void, Error> run_required(const std::vector<std::string>& argv) {
  NELVO_TRY(r, run_tool(argv));
  if (r.exit_code != 0) {
    std::string command;
    for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
    std::string output = r.output;
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    return std::unexpected(Error{0, "\"" + command + "\" failed (exit " + std::to_string(r.exit_code) +
                                        "): " + output});
  }
  return {};
}

enum class Firewall { none, ufw, firewalld };

// A tool that is not installed simply is not the active firewall.
Firewall active_firewall() {
  if (auto r = run_tool({"ufw", "status"}); r && r->exit_code == 0) {
    for (std::size_t at = 0; at < r->output.size();) {
      const auto end = r->output.find('\n', at);
      const std::string_view line =
          std::string_view(r->output).substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (line == "Status: active") return Firewall::ufw;
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  if (auto r = run_tool({"firewall-cmd", "--state"}); r && r->exit_code == 0) return Firewall::firewalld;
  return Firewall::none;
}

[[nodiscard]] std::expected<void, Error> record(const std::string& line) {
  const stdfs::path file = firewall_record_file();
  NELVO_TRY_VOID(ensure_folder(file.parent_path(), is_admin() ? 0755 : 0700));
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(system_error(errno, "cannot open", file));
  // One write per request: concurrent writers never interleave within a line.
  const std::string text = line + "\n";
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) return std::unexpected(system_error(n < 0 ? err : EIO, "cannot write", file));
  return {};
}

}  // namespace

stdfs::path firewall_record_file() { return rooted("/var/lib/Nelvo/firewall.log"); }

std::expected<void, Error> open_firewall_port(const std::string& name, int port) {
  NELVO_TRY_VOID(check_text("the firewall entry's name", name, kMaxNameBytes));
  if (port < 1 || port > 65535) {
    return std::unexpected(Error{EINVAL, "port " + std::to_string(port) + " is outside 1..65535"});
  }
  const std::string rule = std::to_string(port) + "/tcp";
  if (in_sandbox()) return record("open-port\t" + name + "\ttcp\t" + std::to_string(port));
  switch (active_firewall()) {
    case Firewall::ufw:
      return run_required({"ufw", "allow", rule, "comment", name});
    case Firewall::firewalld:
      NELVO_TRY_VOID(run_required({"firewall-cmd", "--permanent", "--add-port=" + rule}));
      return run_required({"firewall-cmd", "--add-port=" + rule});
    case Firewall::none:
      break;
  }
  return {};
}

std::expected<void, Error> authorize_firewall_application(const std::string& name,
                                                          const std::filesystem::path& executable) {
  NELVO_TRY_VOID(check_text("the firewall entry's name", name, kMaxNameBytes));
  NELVO_TRY_VOID(check_text("the executable's path", executable.string(), 4096));
  if (!executable.is_absolute()) {
    return std::unexpected(Error{EINVAL, "the executable's path " + executable.string() + " is not absolute"});
  }
  if (in_sandbox()) return record("authorize-application\t" + name + "\t" + executable.string());
  return {};
}

}  // namespace nelvo::platform
