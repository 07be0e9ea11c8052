// nginx from Debian as an unprivileged child of the test, serving HTTPS on a
// loopback port with its own prefix, configuration and document root in a
// temporary folder.
//
// The listening socket is made here and handed to nginx (its "NGINX"
// inherited-socket variable): the port is known and accepting before nginx
// starts, so no test waits or polls for the server to come up, and no other
// process can take the port in between.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace nelvo::testing {

struct NginxOptions {
  std::filesystem::path cert;  // PEM chain of the server
  std::filesystem::path key;
  // Added inside the server block, e.g. extra locations.
  std::string server_config{};
  // Added at the top of the configuration, e.g. load_module lines.
  std::string main_config{};
};

class NginxServer {
 public:
  // Checks the configuration with `nginx -t`, then starts the server; throws
  // std::runtime_error with nginx's output when either fails.
  explicit NginxServer(const NginxOptions& options);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  std::uint16_t port() const { return m_port; }
  // The document root; files written here are served at once.
  const std::filesystem::path& www() const { return m_www; }
  // "https://127.0.0.1:<port>" followed by `path` (which starts with "/").
  std::string url(std::string_view path) const;
  std::string error_log() const;

 private:
  std::filesystem::path m_dir;
  std::filesystem::path m_www;
  int m_listen_fd = -1;
  std::uint16_t m_port = 0;
  pid_t m_pid = -1;
};

}  // namespace nelvo::testing
