// The outside servers of the remote-location interop tests, each a child of
// the test on a loopback port, with its own folder, user and keys.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace nelvo::testing {

// A listening TCP socket on 127.0.0.1 with a port the system chose.
struct Listener {
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int fd = -1;
  std::uint16_t port = 0;
};

// A child process; stopped (SIGTERM, then waited for) when it goes.
class Child {
 public:
  // Starts argv; `keep_fd` (when >= 0) stays open in the child. Output goes
  // to `log`.
  Child(const std::vector<std::string>& argv, const std::filesystem::path& log, int keep_fd = -1,
        const std::vector<std::string>& extra_env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Waits (event-driven, up to `seconds`) until `text` shows in the log.
  bool wait_for_log(const std::string& text, int seconds = 30) const;
  std::string log() const;

 private:
  pid_t m_pid = -1;
  std::filesystem::path m_log;
};

// pyftpdlib serving `folder` to user "alice" with `password`; with a
// certificate it requires explicit TLS.
class FtpServer {
 public:
  // `ascii_names` (with TLS): the server does not offer UTF-8 names.
  FtpServer(const std::filesystem::path& folder, const std::string& password, const std::filesystem::path& cert = {},
            const std::filesystem::path& key = {}, bool ascii_names = false);
  std::uint16_t port() const { return m_listener.port; }
  // Ends the server process (its connections drop); start() runs a new one
  // on the same port.
  void stop();
  void start();
  // What the running server wrote (pyftpdlib logs each command it served
  // and each login: "USER 'alice' logged in.").
  std::string log() const;

 private:
  Listener m_listener;
  std::vector<std::string> m_argv;
  std::filesystem::path m_log;
  std::unique_ptr<Child> m_child;
};

// rclone serving `folder` over SFTP to user "alice" with `password` and the
// host key in `host_key` (made by ssh-keygen when missing).
class SftpServer {
 public:
  // Port 0: one the system chooses; `address` is a loopback address.
  SftpServer(const std::filesystem::path& folder, const std::string& password, const std::filesystem::path& host_key,
             const std::filesystem::path& work, std::uint16_t port = 0, const std::string& address = "127.0.0.1");
  std::uint16_t port() const { return m_port; }

 private:
  std::uint16_t m_port = 0;
  std::unique_ptr<Child> m_child;
};

}  // namespace nelvo::testing
