/*
 * Checks the user agent text, the cached online answer, the proxy settings copied to a socket, and
 * the search for a free port. Most tests replace a static hook of tnet with a lambda, so the
 * platform, the network state and the settings are chosen by the test. Time comes from a manual
 * clock where caching matters, so the 3000 ms limit can be tested to the millisecond without
 * waiting. The hooks outlive a tnet object, which is why a shared fixture clears them.
 */
#include "core/net.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/util.h"

namespace nelvo::core {
namespace {

// Restores the system's answers when a test ends.
struct NetSeams : ::testing::Test {
  // The hooks are static, and many of the lambdas capture locals of the test by reference. Left in
  // place, they would be called by a later test after those locals are gone.
  ~NetSeams() override {
    tnet::set_settings_source({});
    tnet::set_connectivity_query(nullptr);
    tnet::set_os_version(nullptr);
  }
};

using UserAgent = NetSeams;
using Online = NetSeams;
using Socks = NetSeams;

TEST_F(UserAgent, IsMadeFromThePlatformCodesAndVersion) {
  const std::string bits = std::to_string(sizeof(void*) * 8);
  struct Case {
    OsVersionInfo os;
    std::string expected;
  };
  const Case cases[] = {
      {{kPlatformLinux, kArchX64, 6, 1},
       "Nelvo (compatible; Linux 6.1; x64; WQZ" + bits + "/0.43.600)"},
      {{kPlatformWindowsNT, kArchX64, 6, 1},
       "Nelvo (compatible; Windows NT 6.1; x64; WQZ" + bits + "/0.43.600)"},
      {{kPlatformMacOSX, kArchX86, 10, 15},
       "Nelvo (compatible; MacOS X 10.15; x86; WQZ" + bits + "/0.43.600)"},
      {{kPlatformLinux, kArchArm64, 5, 10},
       "Nelvo (compatible; Linux 5.10; arm64; WQZ" + bits + "/0.43.600)"},
  };
  tnet net;
  for (const auto& c : cases) {
    tnet::set_os_version([&] { return c.os; });
    EXPECT_EQ(net.user_agent(), c.expected);
  }

  // Each row has one unknown code and keeps the other valid, so the message shows which of the two
  // was refused.
  const std::pair<OsVersionInfo, std::string> refused[] = {
      {{0xEE, kArchX64, 6, 1}, "UNKNOWN Platform!"},
      {{kPlatformLinux, 0xEE, 6, 1}, "UNKNOWN OS architecture"},
  };
  for (const auto& [os, message] : refused) {
    tnet::set_os_version([&] { return os; });
    // The message matters as well as the throw, so the catch is written out. ADD_FAILURE does not
    // return, which lets the second row run even if the first one fails.
    try {
      (void)net.user_agent();
      ADD_FAILURE() << message << ": not raised";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST_F(UserAgent, NamesThisKernel) {
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  int major = 0, minor = 0;
  // Reads the two leading numbers and ignores the rest: a release such as 6.1.0-18 gives 6 and 1.
  ASSERT_EQ(std::sscanf(u.release, "%d.%d", &major, &minor), 2);
  const std::string prefix = "Nelvo (compatible; Linux " + std::to_string(major) + "." +
                             std::to_string(minor) + "; ";
  const ByteString agent = tnet().user_agent();
  EXPECT_EQ(agent.substr(0, prefix.size()), prefix) << agent;
  EXPECT_TRUE(agent.ends_with("/0.43.600)")) << agent;
}

TEST_F(Online, AsksAtMostOnceEvery3000Ms) {
  ScopedManualClock clock;
  int queries = 0;
  bool answer = false;
  tnet::set_connectivity_query([&]() -> std::expected<bool, platform::Error> {
    ++queries;
    return answer;
  });
  tnet net;
  net.reset();
  EXPECT_FALSE(net.is_online());
  EXPECT_EQ(queries, 1);
  // The query captures this variable by reference, so its next run would return true. A false from
  // is_online therefore proves that the stored answer was used.
  answer = true;
  clock->advance(1000);
  EXPECT_FALSE(net.is_online());  // still the cached answer
  EXPECT_EQ(queries, 1);
  // 1000 + 1999 = 2999 ms since the query, one short of the limit.
  clock->advance(1999);
  EXPECT_FALSE(net.is_online());
  EXPECT_EQ(queries, 1);
  clock->advance(1);  // 3000 ms after the first call
  EXPECT_TRUE(net.is_online());
  EXPECT_EQ(queries, 2);
  EXPECT_TRUE(net.online());
}

TEST_F(Online, AFailedQuestionCountsAsOnline) {
  ScopedManualClock clock;
  tnet net;
  tnet::set_connectivity_query(
      []() -> std::expected<bool, platform::Error> { return std::unexpected("no route table"); });
  EXPECT_TRUE(net.is_online());
  // Without this step the second call would return the true stored by the first and never reach
  // the throwing query.
  clock->advance(3000);
  tnet::set_connectivity_query([]() -> std::expected<bool, platform::Error> {
    throw std::runtime_error("broken");
  });
  EXPECT_TRUE(net.is_online());
}

TEST_F(Online, FirstCallAsksEvenNearTickZero) {
  ScopedManualClock clock;  // starts far from 0; move the 32-bit tick count near it
  // Brings the low 32 bits of the tick count to 500. If they are 1000 now, the advance is
  // 4294966296 + 500, and the sum wraps to 500. Measured from an initial tick of 0, that is less
  // than 3000 ms, so a plain difference would skip the first query.
  clock->advance((1ull << 32) - (clock->ticks() & 0xFFFFFFFFull) + 500);
  ASSERT_LT(static_cast<std::uint32_t>(clock->ticks()), 3000u);
  int queries = 0;
  tnet::set_connectivity_query([&]() -> std::expected<bool, platform::Error> {
    ++queries;
    return true;
  });
  tnet net;
  EXPECT_TRUE(net.is_online());
  EXPECT_EQ(queries, 1);
}

TEST_F(Socks, SettingsMapOntoTheSocket) {
  ScopedManualClock clock;
  const std::map<WideString, WideString> settings = {
      {u"socks_ip", u"10.1.2.3"},
      {u"socks_port", u"1080"},
      {u"socks_username", u"alice"},
      {u"socks_password", u"s3cret"},
  };
  struct Case {
    std::uint8_t type;
    const char* ip;
    const char* port;
    int version;
    const char* user;
    const char* password;
  };
  // Type 0 means no proxy and resets the fields, with port "0" and version 4. Type 2 alone selects
  // version 5 and passes on the user name and password; the other values, even unknown ones such
  // as 255, act like type 1.
  const Case cases[] = {
      {0, "", "0", 4, "", ""},
      {1, "10.1.2.3", "1080", 4, "", ""},
      {2, "10.1.2.3", "1080", 5, "alice", "s3cret"},
      {3, "10.1.2.3", "1080", 4, "", ""},
      {255, "10.1.2.3", "1080", 4, "", ""},
  };
  tnet net;
  for (const auto& c : cases) {
    tnet::set_settings_source({[&] { return c.type; }, [&](const WideString& field) {
                                 auto it = settings.find(field);
                                 return it == settings.end() ? WideString() : it->second;
                               }});
    TSocksSettings socket;
    // Leftovers from earlier use, which the call has to overwrite.
    socket.SocksIP = "stale";
    socket.SocksState = 7;
    net.apply_socks_proxy(socket);
    EXPECT_EQ(socket.SocksIP, c.ip) << int(c.type);
    EXPECT_EQ(socket.SocksPort, c.port) << int(c.type);
    EXPECT_EQ(socket.SocksVersion, c.version) << int(c.type);
    EXPECT_EQ(socket.SocksUsername, c.user) << int(c.type);
    EXPECT_EQ(socket.SocksPassword, c.password) << int(c.type);
    if (c.type != 0) {
      EXPECT_EQ(socket.SocksState, 0);
      EXPECT_EQ(socket.SocksTimer, clock->ticks());
    }
  }
  // Without a settings source (nobody signed in) no proxy is used.
  tnet::set_settings_source({});
  TSocksSettings socket;
  net.apply_socks_proxy(socket);
  EXPECT_EQ(socket.SocksIP, "");
  EXPECT_EQ(socket.SocksPort, "0");
}

TEST(Net, FreeLocalPortCanBeListenedOn) {
  // The bind below succeeds only if the search has already closed the socket it used to find the
  // port.
  const std::uint16_t port = tnet().free_local_port();
  ASSERT_NE(port, 0);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
}

TEST(Net, ResetClearsTheAnswerAndCounters) {
  tnet net;
  EXPECT_EQ(net.LastCheckTick, 0u);
  net.Online = true;
  net.m_mib_received = 5;
  net.m_mib_sent = 6;
  net.reset();
  EXPECT_FALSE(net.Online);
  EXPECT_EQ(net.m_mib_received, 0u);
  EXPECT_EQ(net.m_mib_sent, 0u);
}

}  // namespace
}  // namespace nelvo::core
