/*
 * Runs one nginx per object, with everything it needs prepared before the process starts. The
 * constructor makes the folder, opens the listening socket, writes a configuration naming that
 * socket's port, has nginx check it, and then spawns the server with the descriptor's number in
 * its environment. The destructor goes the other way: it ends and reaps the child, then closes the
 * socket and deletes the folder.
 */
#include "nginx_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "child_process.h"

extern char** environ;

namespace nelvo::testing {
namespace {

// Port 0 lets the kernel choose a free port, which getsockname reads back for `port`. The caller
// owns the returned descriptor.
int listen_on_loopback(std::uint16_t* port) {
  // Deliberately without SOCK_CLOEXEC: nginx inherits this descriptor.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("cannot create a socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 128) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("cannot listen on a loopback port");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

NginxServer::NginxServer(const NginxOptions& options) {
  // mkdtemp replaces the X's in place, so it needs this writable string, which then holds the real
  // path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "nelvo-nginx-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create nginx's folder");
  m_dir = tmpl;
  m_www = m_dir / "www";
  std::filesystem::create_directories(m_www);
  // nginx creates the last folder of each temp path below, but not its parent.
  std::filesystem::create_directories(m_dir / "temp");
  // When the tests run as root, nginx's workers run as "nobody": they must be
  // able to reach the document root.
  chmod(m_dir.c_str(), 0755);
  // chmod is not subject to the umask, which may have narrowed the mode this folder was created
  // with.
  chmod(m_www.c_str(), 0755);

  m_listen_fd = listen_on_loopback(&m_port);
  const std::string d = m_dir.string();
  const std::string conf = d + "/nginx.conf";
  {
    // The block closes the stream, so the file is complete before nginx reads it.
    std::ofstream out(conf);
    // These lines come first because nginx rejects load_module after blocks such as events.
    out << options.main_config << "\n";
    // With "daemon off" nginx stays in the spawned process, so m_pid is the master that the
    // destructor signals.
    out << "daemon off;\nworker_processes 1;\npid " << d << "/nginx.pid;\n"
        << "error_log " << d << "/error.log info;\n"
        << "events { worker_connections 256; }\n"
        << "http {\n  access_log off;\n  default_type application/octet-stream;\n"
        << "  types { application/xml xml; application/zip zip; }\n  sendfile on;\n"
        << "  client_body_temp_path " << d << "/temp/body;\n  proxy_temp_path " << d << "/temp/proxy;\n"
        << "  fastcgi_temp_path " << d << "/temp/fastcgi;\n  uwsgi_temp_path " << d << "/temp/uwsgi;\n"
        << "  scgi_temp_path " << d << "/temp/scgi;\n"
        << "  server {\n    listen 127.0.0.1:" << m_port << " ssl;\n    server_name localhost;\n"
        << "    ssl_certificate " << options.cert.string() << ";\n"
        << "    ssl_certificate_key " << options.key.string() << ";\n"
        << "    root " << m_www.string() << ";\n" << options.server_config << "\n  }\n}\n";
  }
  const std::vector<std::string> base = {"nginx", "-p", d + "/", "-c", conf, "-e", d + "/error.log"};
  std::vector<std::string> test = base;
  test.push_back("-t");
  ProgramResult checked = run_program(test);
  if (checked.exit_code != 0) {
    // A throwing constructor runs no destructor, so the socket is closed by hand here and below.
    close(m_listen_fd);
    throw std::runtime_error("nginx refused its configuration:\n" + checked.output);
  }

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back("NGINX=" + std::to_string(m_listen_fd) + ";");
  std::vector<char*> env;
  // Pointers are taken only once env_text is complete, as growing it could move the strings.
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : base) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (d + "/stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = posix_spawnp(&m_pid, "nginx", &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    close(m_listen_fd);
    throw std::runtime_error("cannot start nginx");
  }
}

NginxServer::~NginxServer() {
  if (m_pid > 0) {
    kill(m_pid, SIGTERM);
    int status = 0;
    // Reaped before the folder goes, so the master is no longer using it; a wait interrupted by a
    // signal is repeated.
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (m_listen_fd >= 0) close(m_listen_fd);
  // With an error code remove_all reports a failed deletion there instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(m_dir, ec);
}

std::string NginxServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

// Reads the file afresh on each call; one that cannot be opened gives an empty string.
std::string NginxServer::error_log() const {
  std::ifstream in(m_dir / "error.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace nelvo::testing
