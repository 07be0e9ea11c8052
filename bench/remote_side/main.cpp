// One transfer with the remote locations' own FTP or SFTP client, in a
// process of its own (the remote benchmark's side beside curl's):
//   nelvo-remote-side ftp|sftp down|up <host> <port> <user> <password>
//                     <remote path> <local path> <ca file | known_hosts file>
// Exit 0 once the whole file moved; otherwise the reason goes to stderr.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/ftp.h"
#include "platform/sftp.h"

namespace {

template <class Client>
int transfer(Client& client, bool down, const std::string& remote, const std::string& local) {
  if (auto opened = client.open(); !opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message.c_str());
    return 2;
  }
  std::expected<void, nelvo::platform::Error> done;
  if (down) {
    const int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 3;
    bool written = true;
    done = client.download(
        remote,
        [&](std::string_view block) {
          written = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
          return written;
        },
        {});
    ::close(fd);
    if (!written) return 3;
  } else {
    const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return 3;
    done = client.upload(
        remote, static_cast<std::uint64_t>(st.st_size),
        [fd](char* buffer, std::size_t size) -> std::size_t {
          const ssize_t n = ::read(fd, buffer, size);
          return n > 0 ? static_cast<std::size_t>(n) : 0;
        },
        {});
    ::close(fd);
  }
  if (!done) {
    std::fprintf(stderr, "transfer: %s\n", done.error().message.c_str());
    return 4;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 10) {
    std::fprintf(stderr, "usage: %s ftp|sftp down|up host port user password remote local trust\n", argv[0]);
    return 1;
  }
  const std::string protocol = argv[1];
  const bool down = std::string(argv[2]) == "down";
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[4]));
  if (protocol == "ftp") {
    nelvo::platform::FtpSettings s;
    s.host = argv[3];
    s.port = port;
    s.username = argv[5];
    s.password = argv[6];
    s.extra_ca_file = argv[9];
    nelvo::platform::FtpClient client(s);
    return transfer(client, down, argv[7], argv[8]);
  }
  nelvo::platform::SftpSettings s;
  s.host = argv[3];
  s.port = port;
  s.username = argv[5];
  s.password = argv[6];
  s.known_hosts_file = argv[9];
  // The benchmark's own server on loopback: its key is taken as it comes.
  s.accept_new_key = [](const std::string&, const std::string&) { return true; };
  nelvo::platform::SftpClient client(s);
  return transfer(client, down, argv[7], argv[8]);
}
