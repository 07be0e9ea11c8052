// Fuzz target: a SOCKS server's replies as our socket layer reads them. The
// first byte chooses the handshake (bit 0: SOCKS5 rather than SOCKS4; bit 1:
// credentials offered); the rest is everything the "server", a listener on
// 127.0.0.1, says before it ends its side. The handshake completes or fails
// with a message, within a bounded number of steps, and no message names
// the user or the password.
#include <poll.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nelvo::platform;
  if (size == 0 || size > 4096) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view reply(reinterpret_cast<const char*>(data + 1), size - 1);

  auto server = TcpSocket::listen(Endpoint{Ipv4::from(127, 0, 0, 1), 0});
  if (!server) std::abort();
  auto at = server->local_endpoint();
  if (!at) std::abort();

  ConnectOptions options;
  options.proxy.version = (mode & 1) ? 5 : 4;
  options.proxy.host = "127.0.0.1";
  options.proxy.port = at->port;
  constexpr std::string_view kUser = "fuzz-user-name";
  constexpr std::string_view kPassword = "fuzz-secret-word";
  if (mode & 2) {
    options.proxy.username = kUser;
    if (options.proxy.version == 5) options.proxy.password = kPassword;
  }
  auto client = TcpSocket::connect(Endpoint{Ipv4::from(127, 0, 0, 1), 80}, options);
  if (!client) std::abort();

  std::optional<TcpSocket> peer;
  for (int i = 0; i < 200 && !peer; ++i) {
    pollfd p{server->fd(), POLLIN, 0};
    ::poll(&p, 1, 10);
    auto a = server->accept();
    if (!a) std::abort();
    if (*a) peer = std::move(**a);
  }
  if (!peer) std::abort();
  // The whole reply, then the end of the server's side (FIN, not a reset:
  // the server's socket stays open until the client has finished).
  std::size_t sent = 0;
  for (int i = 0; i < 1000 && sent < reply.size(); ++i) {
    auto n = peer->send(reply.substr(sent));
    if (!n) break;
    sent += *n;
  }
  ::shutdown(peer->fd(), SHUT_WR);

  bool finished = false;
  for (int step = 0; step < 200 && !finished; ++step) {
    auto done = client->connect_progress();
    if (!done) {
      const std::string& message = done.error().message;
      if (message.empty()) std::abort();
      if (message.find(kUser) != std::string::npos || message.find(kPassword) != std::string::npos) std::abort();
      if (client->is_open()) std::abort();  // an error closes the socket
      finished = true;
    } else if (*done) {
      finished = true;
    } else {
      pollfd p{client->fd(), POLLIN | POLLOUT, 0};
      ::poll(&p, 1, 10);
    }
  }
  // The server ended its side, so the handshake cannot wait for more.
  if (!finished) std::abort();
  return 0;
}
