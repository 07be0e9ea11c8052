/*
 * Starts real FTP and SFTP servers as child processes and lets tests wait on their output. A
 * Listener owns a loopback socket and a Child owns a process whose output goes to a log file. The
 * FTP server is the Python script below, which takes over the Listener's socket by its descriptor
 * number, so the port is known before the process runs. The SFTP server opens its own socket, so
 * its port is read back from its log once it reports that it listens.
 */
#include "support/remote_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "support/child_process.h"

// POSIX leaves this declaration to the program; Child copies the environment from it.
extern char** environ;

namespace nelvo::testing {

namespace stdfs = std::filesystem;

namespace {

// The FTP server's program (pyftpdlib), written beside the served folder.
constexpr char kFtpServer[] = R"PY(# An FTP server for the interop tests (pyftpdlib): serves one folder to one
# user on a listening socket that the test made and handed over by number.
#   ftp_server.py <fd> <folder> <user> <password> [<cert> <key> [ascii]]
# With a certificate the server requires explicit TLS on the control and
# the data channels; without one it speaks plain FTP only. "ascii": the
# server does not offer UTF8 among its features (a server of 8-bit names).
import os
import socket
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, TLS_DTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer


class EagerTLSDataHandler(TLS_DTPHandler):
    """libcurl starts the data channel's TLS handshake as soon as the data
    connection stands, before the transfer command arrives; the stock
    handler takes early bytes for a hang-up and drops the connection."""

    def readable(self):
        if self._ssl_accepting or self._ssl_want_read:
            return True
        return super().readable()


def ascii_only(handler):
    class AsciiHandler(handler):
        def ftp_FEAT(self, line):
            self.push("211-Features supported:\r\n TVFS\r\n211 End FEAT.\r\n")
    return AsciiHandler


def main():
    fd, folder, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, folder, perm="elradfmwMT")
    if len(sys.argv) > 6:
        handler = TLS_FTPHandler
        handler.certfile = sys.argv[5]
        handler.keyfile = sys.argv[6]
        handler.tls_control_required = True
        handler.tls_data_required = True
        handler.dtp_handler = EagerTLSDataHandler
    else:
        handler = FTPHandler
    if len(sys.argv) > 7 and sys.argv[7] == "ascii":
        handler = ascii_only(handler)
    handler.authorizer = authorizer
    # A benchmark that relays the data connections names their ports.
    ports = os.environ.get("NELVO_FTP_PASSIVE_PORTS")
    handler.passive_ports = [int(p) for p in ports.split(",")] if ports else None
    handler.masquerade_address = None
    listener = socket.socket(fileno=fd)
    server = FTPServer(listener, handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
)PY";

}  // namespace

// The port in the zeroed address is 0, so bind lets the kernel pick a free one, and getsockname
// then reads which it was.
Listener::Listener() {
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  // The port arrives in network byte order: the bytes 1F 90 become 8080.
  port = ntohs(a.sin_port);
}

Listener::~Listener() {
  if (fd >= 0) ::close(fd);
}

Child::Child(const std::vector<std::string>& argv, const stdfs::path& log, int keep_fd,
             const std::vector<std::string>& extra_env)
    : m_log(log) {
  // All strings are gathered before any pointer is taken, because a growing vector moves its
  // strings and would leave earlier pointers dangling.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  for (const auto& e : extra_env) env_text.push_back(e);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The descriptor keeps its number across exec, which is why the command line can name it.
  if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);  // inherited by the child
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Order matters: descriptor 2 is duplicated from 1 after 1 points at the log, so both streams
  // share one file offset and don't overwrite each other. O_TRUNC means a restarted server begins
  // with an empty log.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // Set again so that children started later don't inherit the socket.
  if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, FD_CLOEXEC);
  // Checked last, so the file actions and the descriptor flag are put in order on failure too.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Child::~Child() {
  // The guard matters because kill with pid -1 would signal every process the user may signal.
  if (m_pid > 0) {
    ::kill(m_pid, SIGTERM);
    int status = 0;
    // A signal can interrupt the wait; without the retry the child could stay behind as a zombie.
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string Child::log() const {
  std::ifstream in(m_log);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool Child::wait_for_log(const std::string& text, int seconds) const {
  // The log grows only by the child's writes: inotify wakes the wait at
  // each one, and it ends at the text, at the child's end or at the
  // deadline, never on a timer of its own.
  const int in = ::open(m_log.c_str(), O_RDONLY | O_CLOEXEC);
  const int watch = ::inotify_init1(IN_CLOEXEC);
  // The watch is set before the first read, so a write that lands between a read and the poll is
  // queued as an event and not lost. IN_CLOSE_WRITE also reports the child closing its output, as
  // at its exit.
  if (in < 0 || watch < 0 || ::inotify_add_watch(watch, m_log.c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0) {
    if (in >= 0) ::close(in);
    if (watch >= 0) ::close(watch);
    return false;
  }
  std::string seen;
  char buffer[4096];
  bool found = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    ssize_t n;
    while ((n = ::read(in, buffer, sizeof buffer)) > 0) seen.append(buffer, static_cast<std::size_t>(n));
    // The search covers everything read so far, so a text split over two reads is still found.
    if (seen.find(text) != std::string::npos) {
      found = true;
      break;
    }
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) break;
    // Recomputed each round, so steady output can't extend the wait: with 30 seconds and a wake
    // after 12, the next poll gets at most 18000 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{watch, POLLIN, 0};
    // Reading takes the queued events away, else the next poll would return at once; their content
    // doesn't matter.
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) (void)::read(watch, buffer, sizeof buffer);
  }
  ::close(watch);
  ::close(in);
  return found;
}

// Log and script are siblings of the served folder, so clients don't see them: /tmp/a/srv gives
// /tmp/a/srv.ftp.log. The members' order counts too: m_listener exists before its number goes into
// m_argv, and m_child is destroyed before the socket closes.
FtpServer::FtpServer(const stdfs::path& folder, const std::string& password, const stdfs::path& cert,
                     const stdfs::path& key, bool ascii_names)
    : m_log(folder.parent_path() / (folder.filename().string() + ".ftp.log")) {
  const stdfs::path script = folder.parent_path() / (folder.filename().string() + ".ftp_server.py");
  std::ofstream(script) << kFtpServer;
  // Debian's interpreter, which has pyftpdlib and python3-openssl.
  m_argv = {"/usr/bin/python3", script.string(), std::to_string(m_listener.fd), folder.string(), "alice", password};
  if (!cert.empty()) {
    m_argv.push_back(cert.string());
    m_argv.push_back(key.string());
    // The script looks for this word in its seventh argument, after the certificate and key, so
    // the flag has no effect without a certificate.
    if (ascii_names) m_argv.push_back("ascii");
  }
  start();
}

void FtpServer::stop() { m_child.reset(); }

// Empty after stop(), although the file is still on disk until the next start truncates it.
std::string FtpServer::log() const { return m_child ? m_child->log() : std::string(); }

void FtpServer::start() {
  // The listening socket stays the test's: a client that comes while the
  // server is away waits in its queue for the next server.
  m_child.reset();
  // The old server must have ended first; assigning alone would start the new one while the old
  // still accepted on the same socket.
  m_child = std::make_unique<Child>(m_argv, m_log, m_listener.fd);
}

SftpServer::SftpServer(const stdfs::path& folder, const std::string& password, const stdfs::path& host_key,
                       const stdfs::path& work, std::uint16_t port, const std::string& address) {
  stdfs::create_directories(work);
  // An existing key is kept, so a server started again with it shows clients the same host
  // identity.
  if (!stdfs::exists(host_key)) run_checked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host_key.string()});
  // Empty files of its own keep rclone away from the user's configuration and authorized keys.
  std::ofstream(work / "rclone.conf").flush();
  std::ofstream(work / "authorized_keys").flush();
  m_child = std::make_unique<Child>(
      std::vector<std::string>{"rclone", "serve", "sftp", folder.string(), "--addr", address + ":" + std::to_string(port), "--user", "alice",
                               "--pass", password, "--key", host_key.string(), "--authorized-keys",
                               (work / "authorized_keys").string(), "--config", (work / "rclone.conf").string()},
      work / "rclone.log", -1, std::vector<std::string>{"RCLONE_CONFIG=" + (work / "rclone.conf").string()});
  const std::string marker = "SFTP server listening on " + address + ":";
  // On a throw the already built m_child is still destroyed, which stops the process.
  if (!m_child->wait_for_log(marker)) throw std::runtime_error("rclone did not start:\n" + m_child->log());
  const std::string log = m_child->log();
  m_port = static_cast<std::uint16_t>(std::stoi(log.substr(log.find(marker) + marker.size())));
}

}  // namespace nelvo::testing
