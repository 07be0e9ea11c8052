// The node program (tools/overlay-node) as a child process with its own
// sandbox, driven by lines on its stdin; what it reports is read from its
// stdout. Used by the multi-node tests and the benchmarks.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace nelvo::overlay::testing {

namespace fs = std::filesystem;

// Next to the test binary's folder: <build>/tools/overlay-node/overlay-node.
inline fs::path node_program() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools/overlay-node/overlay-node";
}

// The node program as a child with a pipe on its stdin and stdout.
class Node {
 public:
  // With `root` the node runs in that sandbox and leaves it behind (a node
  // restarted on its own files); else in a fresh one removed at the end.
  // `program` is the node program to run (the suite node, say).
  explicit Node(const std::vector<std::string>& args, const fs::path& root = {},
                const fs::path& program = node_program()) {
    static int serial = 0;
    m_keep_root = !root.empty();
    m_root = m_keep_root ? root
                         : fs::temp_directory_path() /
                               ("nelvo-node-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    fs::create_directories(m_root);
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("NELVO_ROOT=" + m_root.string());
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    if (posix_spawn(&m_pid, argv[0].c_str(), &fa, nullptr, cargv.data(), cenv.data()) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    m_in = in[1];
    m_out = out[0];
  }
  ~Node() {
    if (m_pid > 0) {
      say("quit");
      int status = 0;
      ::waitpid(m_pid, &status, 0);
    }
    if (m_in >= 0) ::close(m_in);
    if (m_out >= 0) ::close(m_out);
    std::error_code ec;
    if (!m_keep_root) fs::remove_all(m_root, ec);
  }
  const fs::path& root() const { return m_root; }
  bool ok() const { return m_pid > 0; }
  // The next line that starts with `prefix` (and the lines before it are
  // dropped); empty when none came within the limit.
  template <class Pump>
  std::string next_line(const std::string& prefix, Pump pump, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pump();
      m_seen += read_available();
      for (std::size_t at = 0; at < m_seen.size();) {
        const auto nl = m_seen.find('\n', at);
        if (nl == std::string::npos) break;
        if (m_seen.compare(at, prefix.size(), prefix) == 0) {
          const std::string line = m_seen.substr(at, nl - at);
          m_seen.erase(0, nl + 1);
          return line;
        }
        at = nl + 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return {};
  }
  // Waits (real time, bounded) until the node has written `line`; `pump`
  // runs between looks (scripted routers of the test).
  template <class Pump>
  bool wait_for(const std::string& line, Pump pump, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pump();
      m_seen += read_available();
      const auto at = m_seen.find(line + "\n");
      if (at != std::string::npos) {
        m_seen.erase(0, at + line.size() + 1);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  pid_t pid() const { return m_pid; }
  // Ends the node with "quit" and waits for it: its wait status (a clean end
  // is WIFEXITED with 0; a sanitizer's report ends it with 1), or -1 when it
  // never ran.
  int finish() {
    if (m_pid <= 0) return -1;
    say("quit");
    int status = 0;
    if (::waitpid(m_pid, &status, 0) != m_pid) status = -1;
    m_pid = -1;
    return status;
  }
  void say(const std::string& line) {
    const std::string l = line + "\n";
    (void)!::write(m_in, l.data(), l.size());
  }
  // Lines the node wrote so far (non-blocking).
  std::string read_available() {
    std::string out;
    char buf[4096];
    pollfd p{m_out, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
      const ssize_t n = ::read(m_out, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    // NELVO_NODE_ECHO=1 copies every line a node writes to stderr: the
    // order of its events when a multi-process test fails.
    if (!out.empty() && std::getenv("NELVO_NODE_ECHO")) std::fprintf(stderr, "[node %d] %s", int(m_pid), out.c_str());
    return out;
  }

 private:
  fs::path m_root;
  bool m_keep_root = false;
  std::string m_seen;
  pid_t m_pid = -1;
  int m_in = -1, m_out = -1;
};

// The words of a line the node reported, split at single spaces.
inline std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < line.size()) {
    const auto end = std::min(line.find(' ', at), line.size());
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The SHA-256 of a file as Debian's sha256sum gives it, or what went wrong.
inline std::string sha256sum_of(const fs::path& file) {
  FILE* p = ::popen(("sha256sum '" + file.string() + "' 2>&1").c_str(), "r");
  if (!p) return "missing peer: sha256sum";
  char buf[256] = {};
  const std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  return out.size() >= 64 ? out.substr(0, 64) : "sha256sum failed: " + out;
}

}  // namespace nelvo::overlay::testing
