// The HTTPS client against nginx from Debian, with certificates made by the
// openssl tool.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include "platform/http.h"
#include "support/certs.h"
#include "support/nginx_server.h"
#include "support/sandbox.h"

namespace nelvo::platform {
namespace {

using testing::CertValidity;
using testing::NginxServer;
using testing::TempDir;
using testing::TestCa;

// Runs HttpClient over TLS against a real local nginx and checks the returned result, the order of
// the callbacks and the kind of each error. The fixture makes the CA, a server certificate, a
// plain upstream and nginx once for the whole suite, and the tests share them. The upstream has to
// be listening first, because its port is written into the nginx configuration. A test usually
// takes a client that knows the test root, makes a request and compares the result with what a
// Recorder gathered. The certificate test starts its own servers, since each of its cases needs a
// different certificate.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the next request can ask for it.
void write_file(const std::filesystem::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// What the callbacks saw, in order.
struct Recorder {
  std::string events;  // "B", "D", "E", "X" per call
  std::string body;
  std::optional<Error> error;

  // The lambdas hold a pointer to this Recorder, so it must stay alive and in place until the
  // request has returned.
  HttpCallbacks callbacks() {
    return {[this] { events += "B"; return true; },
            [this](std::string_view block) {
              // Neighbouring blocks collapse into one "D", because how many blocks a body arrives
              // in is not fixed. A download of three megabytes therefore still reads "BDE".
              if (events.empty() || events.back() != 'D') events += "D";
              body.append(block);
              return true;
            },
            [this] { events += "E"; },
            [this](const Error& e) { events += "X"; error = e; }};
  }
};

// A plain-HTTP upstream that announces more bytes than it sends, then hangs
// up: nginx passes the announced length on and has to cut the reply short.
class LyingUpstream {
 public:
  LyingUpstream() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The zeroed address leaves the port at 0, so the kernel picks a free one. getsockname() below
    // reads back which one it was.
    bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(m_fd, 4);
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    // Started last: serve() uses the descriptor, which is bound and listening by now, so a
    // connection made before accept() runs simply waits in the queue.
    m_thread = std::thread([this] { serve(); });
  }
  ~LyingUpstream() {
    shutdown(m_fd, SHUT_RDWR);  // wakes accept() when nginx never came
    // Joined before the close, so that the thread cannot touch a descriptor number that has
    // already been released.
    m_thread.join();
    close(m_fd);
  }
  std::uint16_t port() const { return m_port; }

 private:
  // Serves a single connection and then ends. A second request to /short in the same process would
  // wait in the listen queue without an answer.
  void serve() {
    const int c = accept(m_fd, nullptr, nullptr);
    if (c < 0) return;
    std::string request;
    char buf[1024];
    // The request head may come in pieces, so reading goes on until the blank line that ends it.
    // End of input or an error stops the loop too, and the reply is still attempted.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    // Announces 100000 bytes and carries 5000, so the client comes up 95000 bytes short when the
    // connection closes.
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" + std::string(5000, 'x');
    [[maybe_unused]] ssize_t w = write(c, reply.data(), reply.size());
    close(c);
  }

  int m_fd = -1;
  std::uint16_t m_port = 0;
  std::thread m_thread;
};

class HttpNginx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = std::make_unique<TempDir>();
    s_ca = std::make_unique<TestCa>(s_dir->path() / "ca");
    // Both names are in the certificate, so a URL with either the address or localhost passes the
    // host check.
    auto cert = s_ca->issue("good", {"127.0.0.1", "localhost"});
    s_upstream = std::make_unique<LyingUpstream>();
    const std::string extra =
        "    location = /ua { return 200 \"$http_user_agent\"; }\n"
        "    location = /short { proxy_pass http://127.0.0.1:" + std::to_string(s_upstream->port()) +
        "; proxy_buffering off; }\n"
        "    location = /moved { return 302 /file.bin; }\n";
    s_server = std::make_unique<NginxServer>(testing::NginxOptions{cert.cert, cert.key, extra, ""});
    // The size is 3145745 bytes, an odd number, so the body cannot split evenly into blocks of an
    // even size. The fixed seed gives the same content on each run.
    s_file = random_bytes(3 * 1024 * 1024 + 17, 7);
    write_file(s_server->www() / "file.bin", s_file);
    write_file(s_server->www() / "empty.bin", "");
  }
  // nginx goes first, so nothing is left to call the upstream while that is being joined. The
  // folder goes last, because the CA's files lie inside it.
  static void TearDownTestSuite() {
    s_server.reset();
    s_upstream.reset();
    s_ca.reset();
    s_dir.reset();
  }

  // Without the extra root the client would not know the issuer of the nginx certificate, and
  // requests would fail with a tls error, as in the "our CA not configured" case below.
  HttpClient trusted_client() {
    HttpSettings settings;
    settings.extra_ca_file = s_ca->root_cert().string();
    settings.user_agent = "Nelvo (compatible; Linux 6.1; x64; WQZ64/0.43.600)";
    return HttpClient(settings);
  }

  static inline std::unique_ptr<TempDir> s_dir;
  static inline std::unique_ptr<TestCa> s_ca;
  static inline std::unique_ptr<LyingUpstream> s_upstream;
  static inline std::unique_ptr<NginxServer> s_server;
  static inline std::string s_file;
};

TEST_F(HttpNginx, DownloadsAWholeFileThroughTheCallbacksInOrder) {
  HttpClient client = trusted_client();
  // The first round asks for no length check and the second gives the exact size; both must
  // deliver the same bytes and events.
  for (std::int64_t expected : {kAnyLength, static_cast<std::int64_t>(s_file.size())}) {
    Recorder rec;
    auto result = client.get(s_server->url("/file.bin"), rec.callbacks(), expected);
    ASSERT_TRUE(result.has_value()) << result.error().message << "\n" << s_server->error_log();
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body_bytes, s_file.size());
    EXPECT_EQ(rec.events, "BDE");
    // Compared outside EXPECT_EQ, so a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(rec.body == s_file);
  }
}

TEST_F(HttpNginx, AnEmptyBodyStillBeginsAndEnds) {
  HttpClient client = trusted_client();
  Recorder rec;
  ASSERT_TRUE(client.get(s_server->url("/empty.bin"), rec.callbacks(), 0).has_value());
  EXPECT_EQ(rec.events, "BE");
}

TEST_F(HttpNginx, SendsTheUserAgentOfItsSettings) {
  HttpClient client = trusted_client();
  Recorder rec;
  // nginx answers /ua with the User-Agent header it received, so the body shows what really went
  // over the wire.
  ASSERT_TRUE(client.get(s_server->url("/ua"), rec.callbacks()).has_value());
  EXPECT_EQ(rec.body, "Nelvo (compatible; Linux 6.1; x64; WQZ64/0.43.600)");
}

// A client that followed one of these variables would try to reach a proxy on loopback port 1 and
// fail, so a successful request shows a direct connection. They are set before the client is made,
// which covers reading them at construction as well as per request.
TEST_F(HttpNginx, ProxyVariablesOfTheEnvironmentAreIgnored) {
  // Each test runs in its own process, so the variables stay with this test.
  setenv("https_proxy", "http://127.0.0.1:1", 1);
  setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  HttpClient client = trusted_client();
  Recorder rec;
  auto result = client.get(s_server->url("/empty.bin"), rec.callbacks());
  EXPECT_TRUE(result.has_value()) << result.error().message;
}

TEST_F(HttpNginx, FailuresReachOnlyTheErrorCallback) {
  struct Case {
    const char* path;
    std::int64_t expected;
    ErrorKind kind;
    // Compared with the code field of the error. It is 200 where the reply began well and the
    // fault lay in the length of the body.
    long status;
  };
  const std::int64_t size = static_cast<std::int64_t>(s_file.size());
  // /moved must fail with 302 although its target /file.bin exists, which shows that redirects are
  // not followed. The length cases sit one byte to either side of the real size: 3145744 and
  // 3145746 against 3145745.
  const Case cases[] = {
      {"/missing.bin", kAnyLength, ErrorKind::http_status, 404},
      {"/moved", kAnyLength, ErrorKind::http_status, 302},
      {"/short", kAnyLength, ErrorKind::truncated, 200},
      {"/file.bin", size - 1, ErrorKind::length_mismatch, 200},
      {"/file.bin", size + 1, ErrorKind::length_mismatch, 200},
      {"/empty.bin", 1, ErrorKind::length_mismatch, 200},
  };
  // One client makes all the requests, so a failed one must not spoil the next.
  HttpClient client = trusted_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " expecting " + std::to_string(c.expected));
    Recorder rec;
    auto result = client.get(s_server->url(c.path), rec.callbacks(), c.expected);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
    EXPECT_EQ(result.error().code, c.status);
    // "B" and "D" are allowed here, since a truncated body may already have been partly delivered.
    // What must hold is that the end is not reported and the error comes last.
    EXPECT_EQ(rec.events.find('E'), std::string::npos) << rec.events;
    EXPECT_EQ(rec.events.back(), 'X');
    ASSERT_TRUE(rec.error.has_value());
    EXPECT_EQ(rec.error->kind, c.kind);
  }
}

TEST_F(HttpNginx, RefusesCertificatesThatFailValidation) {
  // A second CA with a folder and name of its own, whose root is not given to the client.
  TempDir other;
  TestCa stranger(other.path() / "ca", "Somebody Else");
  struct Case {
    const char* name;
    testing::ServerCert cert;
    std::string extra_ca;
    const char* reason;  // in libcurl's text, so each case fails for its own reason
  };
  // Each row departs from a working setup in one respect. The last certificate is properly issued
  // by the suite's CA, but the client is not told about that root.
  const Case cases[] = {
      {"another host name", s_ca->issue("other-host", {"updates.example.org"}), s_ca->root_cert(), "subject name"},
      {"expired", s_ca->issue("expired", {"127.0.0.1"}, CertValidity::expired), s_ca->root_cert(), "expired"},
      {"untrusted issuer", stranger.issue("stranger", {"127.0.0.1"}), s_ca->root_cert(), "issuer"},
      {"our CA not configured", s_ca->issue("good2", {"127.0.0.1"}), "", "issuer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NginxServer server({c.cert.cert, c.cert.key, "", ""});
    write_file(server.www() / "file.bin", "payload");
    HttpSettings settings;
    settings.extra_ca_file = c.extra_ca;
    HttpClient client(settings);
    Recorder rec;
    auto result = client.get(server.url("/file.bin"), rec.callbacks());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::tls) << result.error().message;
    EXPECT_NE(result.error().message.find(c.reason), std::string::npos) << result.error().message;
    // A lone "X" means the request failed before the reply was announced, so no part of the
    // payload reached the callbacks.
    EXPECT_EQ(rec.events, "X");
  }
}

TEST_F(HttpNginx, AnUnreadableExtraCaFileFailsInsteadOfBeingSkipped) {
  HttpSettings settings;
  settings.extra_ca_file = (s_dir->path() / "no-such-ca.pem").string();
  HttpClient client(settings);
  Recorder rec;
  auto result = client.get(s_server->url("/file.bin"), rec.callbacks());
  ASSERT_FALSE(result.has_value());
  // The kind matters: had the file been skipped, the unknown issuer would have given a tls error
  // instead.
  EXPECT_EQ(result.error().kind, ErrorKind::invalid_request) << result.error().message;
}

TEST_F(HttpNginx, ACallbackOrAnInterruptCancelsTheRequest) {
  HttpClient client = trusted_client();
  {
    Recorder rec;
    HttpCallbacks cb = rec.callbacks();
    // Replaces the recording callback, so no "B" is noted. Refusing here must stop the transfer
    // before a block is passed on.
    cb.on_begin = [] { return false; };
    auto result = client.get(s_server->url("/file.bin"), cb);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::cancelled);
    EXPECT_EQ(rec.body, "");
  }
  {
    // The interrupt comes from inside the transfer, as it would from the
    // thread that ends the updater while a block is being handled.
    Recorder rec;
    HttpCallbacks cb = rec.callbacks();
    std::size_t blocks = 0;
    // Returns true even after the interrupt, so the cancellation can come from interrupt() alone
    // and not from the callback's answer. This callback does not record, which is why the events
    // below read "BX" without a "D".
    cb.on_data = [&](std::string_view) {
      if (++blocks == 1) client.interrupt();
      return true;
    };
    auto result = client.get(s_server->url("/file.bin"), cb);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::cancelled);
    EXPECT_EQ(blocks, 1u);
    EXPECT_EQ(rec.events, "BX");
  }
  // Sticky until cleared: the next request does not even start.
  EXPECT_EQ(client.get(s_server->url("/empty.bin"), {}).error().kind, ErrorKind::cancelled);
  client.clear_interrupt();
  EXPECT_TRUE(client.get(s_server->url("/empty.bin"), {}).has_value());
}

}  // namespace
}  // namespace nelvo::platform
