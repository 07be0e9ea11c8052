// The HTTPS client without a server: what it refuses before any transfer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/http.h"

namespace nelvo::platform {
namespace {

// A loopback port that nothing listens on: bound, never listened to.
struct DeadPort {
  // Holding the bound socket open keeps the port from being handed to another program, so a
  // connection is refused for as long as this object lives.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  DeadPort() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 lets the kernel choose a free one; getsockname then reads back the choice, in network
    // byte order.
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~DeadPort() { close(fd); }
};

// The rejected http and ftp addresses name the same dead port as the https one. Had the client
// tried to connect before checking the scheme, they would fail with connect and not
// invalid_request.
TEST(HttpClient, RequestsThatCannotSucceedFailWithTheirKind) {
  DeadPort dead;
  const std::string port = std::to_string(dead.port);
  struct Case {
    std::string url;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/plain", ErrorKind::invalid_request},
      {"ftp://127.0.0.1:" + port + "/file", ErrorKind::invalid_request},
      {"file:///etc/passwd", ErrorKind::invalid_request},
      {"https://127.0.0.1:" + port + "/closed", ErrorKind::connect},
  };
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    int errors = 0;
    bool other = false;
    // The flag catches a call to any callback but the error one, which must run exactly once
    // besides the returned error.
    HttpCallbacks cb{[&] { other = true; return true; }, [&](std::string_view) { other = true; return true; },
                     [&] { other = true; }, [&](const Error&) { ++errors; }};
    auto result = client.get(c.url, cb);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
    EXPECT_EQ(errors, 1);
    EXPECT_FALSE(other);
  }
}

// A peer that accepts the connection and then says nothing, so a request
// stays stuck in its TLS handshake.
class SilentPeer {
 public:
  SilentPeer() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(m_fd, 4);
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    m_thread = std::thread([this] {
      // Blocks without holding the mutex, so wait_for_connection can take it meanwhile.
      const int c = accept(m_fd, nullptr, nullptr);
      std::lock_guard lock(m_mutex);
      m_client = c;
      m_accepted.notify_all();
    });
  }
  ~SilentPeer() {
    // Wakes an accept that is still waiting when no client came; without it the join could hang.
    // The accept then returns -1, and no client socket is closed.
    shutdown(m_fd, SHUT_RDWR);
    m_thread.join();
    if (m_client >= 0) close(m_client);
    close(m_fd);
  }
  void wait_for_connection() {
    std::unique_lock lock(m_mutex);
    // A failed accept stores -1, which also ends the wait.
    m_accepted.wait(lock, [this] { return m_client != -2; });
  }
  std::uint16_t port = 0;

 private:
  int m_fd = -1;
  int m_client = -2;  // -2: nobody yet
  std::mutex m_mutex;
  std::condition_variable m_accepted;
  std::thread m_thread;
};

TEST(HttpClient, AnInterruptFromAnotherThreadEndsAStalledRequest) {
  SilentPeer peer;
  HttpClient client;  // the default 60 s timeout: only the interrupt can end it early
  std::optional<std::expected<HttpResult, Error>> result;
  std::thread worker([&] { result = client.get("https://127.0.0.1:" + std::to_string(peer.port) + "/", {}); });
  // The interrupt must meet a request already under way, so it waits for the accepted connection
  // first.
  peer.wait_for_connection();
  client.interrupt();
  // After the join the worker's result can be read without a lock.
  worker.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind, ErrorKind::cancelled) << result->error().message;
}

// The stalled request above relies on the 60000 ms default: a much shorter one could end it before
// the interrupt.
TEST(HttpClient, DefaultSettingsAreTheUpdatersOwn) {
  HttpSettings s;
  EXPECT_EQ(s.socket_timeout_ms, 60000u);
  EXPECT_EQ(s.send_buffer_bytes, 65535u);
  EXPECT_TRUE(s.proxy.empty());
  EXPECT_TRUE(s.extra_ca_file.empty());
}

}  // namespace
}  // namespace nelvo::platform
