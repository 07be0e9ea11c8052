// Real SOCKS servers from Debian for the interop tests: a server program
// started by argument vector and ended (by its own pid) with the test, a free
// loopback port, and danted set up for SOCKS4 and SOCKS5 without credentials.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"

extern char** environ;

namespace nelvo::testing {

inline std::uint16_t free_port() {
  auto l = platform::TcpSocket::listen({platform::Ipv4::from(127, 0, 0, 1), 0});
  return l->local_endpoint()->port;
}

class ServerProcess {
 public:
  ServerProcess(const std::vector<std::string>& argv, std::uint16_t port, const std::filesystem::path& log)
      : m_port(port) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    m_ok = posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // Ready once it accepts a connection (real time: the server is a real
    // program, and this waits for it, it measures nothing).
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    bool up = false;
    while (m_ok && !up && std::chrono::steady_clock::now() < end) {
      auto s = platform::TcpSocket::connect({platform::Ipv4::from(127, 0, 0, 1), port});
      for (int i = 0; s && i < 1000; ++i) {
        auto r = s->connect_progress();
        if (!r) break;
        if (*r) {
          up = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_ok = m_ok && up;
  }
  ~ServerProcess() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      int status = 0;
      while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool ok() const { return m_ok; }
  std::uint16_t port() const { return m_port; }

 private:
  pid_t m_pid = -1;
  std::uint16_t m_port;
  bool m_ok = false;
};

// danted on `port` of 127.0.0.1, SOCKS4 and SOCKS5 without credentials,
// connecting only to loopback; its configuration and logs in `dir`.
inline std::unique_ptr<ServerProcess> start_danted(const std::filesystem::path& dir, std::uint16_t port) {
  std::ofstream(dir / "danted.conf")
      << "logoutput: " << (dir / "danted.log").string() << "\n"
      << "internal: 127.0.0.1 port = " << port << "\n"
      << "external: 127.0.0.1\n"
      << "socksmethod: none\nclientmethod: none\n"
      << (geteuid() == 0 ? "user.privileged: root\nuser.unprivileged: nobody\n" : "")
      << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
      << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }\n";
  return std::make_unique<ServerProcess>(
      std::vector<std::string>{"danted", "-f", (dir / "danted.conf").string(), "-N", "1", "-p",
                               (dir / "danted.pid").string()},
      port, dir / "out.log");
}

}  // namespace nelvo::testing
