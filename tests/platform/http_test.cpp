// The HTTPS client without a server: what it refuses before any transfer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/http.h"

namespace nelvo::platform {
namespace {

// A loopback port that nothing listens on: bound, never listened to.
struct DeadPort {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  DeadPort() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~DeadPort() { close(fd); }
};

TEST(HttpClient, RequestsThatCannotSucceedFailWithTheirKind) {
  DeadPort dead;
  const std::string port = std::to_string(dead.port);
  struct Case {
    std::string url;
    HttpErrorKind kind;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/plain", HttpErrorKind::invalid_request},
      {"ftp://127.0.0.1:" + port + "/file", HttpErrorKind::invalid_request},
      {"file:///etc/passwd", HttpErrorKind::invalid_request},
      {"https://127.0.0.1:" + port + "/closed", HttpErrorKind::connect},
  };
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    int errors = 0;
    bool other = false;
    HttpCallbacks cb{[&] { other = true; return true; }, [&](std::string_view) { other = true; return true; },
                     [&] { other = true; }, [&](const HttpError&) { ++errors; }};
    auto result = client.get(c.url, cb);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
    EXPECT_EQ(errors, 1);
    EXPECT_FALSE(other);
  }
}

TEST(HttpClient, DefaultSettingsAreTheUpdatersOwn) {
  HttpSettings s;
  EXPECT_EQ(s.socket_timeout_ms, 60000u);
  EXPECT_EQ(s.send_buffer_bytes, 65535u);
  EXPECT_TRUE(s.proxy.empty());
  EXPECT_TRUE(s.extra_ca_file.empty());
}

}  // namespace
}  // namespace nelvo::platform
