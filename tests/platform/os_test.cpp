/*
 * Checks what the platform layer reports about network hardware, memory, kernel release and
 * routes. Most tests feed it made-up kernel text, either as strings or as files in a temporary
 * folder passed in as the root to read, so the expected answer is known exactly. One test asks the
 * running machine and can check only that the answers are present and consistent. The tables pair
 * an input with its answer and build a new folder for every case, so nothing carries over from one
 * case to the next.
 */
#include "platform/os.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace stdfs = std::filesystem;

namespace nelvo::platform {
namespace {

using nelvo::testing::TempDir;

// A fake /sys/class/net: each device a folder with an "address" file, and a
// "device" entry for the physical ones.
class FakeNet {
 public:
  // The folder has to exist before the stream opens, because ofstream creates files but not their
  // parent folders. The stream is a temporary, so the file is flushed and closed before the line
  // after it runs.
  void add(const std::string& name, const std::string& address, bool physical) {
    stdfs::path dir = m_dir.path() / name;
    stdfs::create_directories(dir);
    std::ofstream(dir / "address") << address << "\n";
    if (physical) stdfs::create_directories(dir / "device");
  }
  const stdfs::path& root() const { return m_dir.path(); }

 private:
  TempDir m_dir;
};

TEST(PlatformOs, PhysicalHardwareAddressSkipsVirtualZeroAndLocalDevices) {
  struct Device {
    const char* name;
    const char* address;
    bool physical;
  };
  struct Case {
    const char* what;
    std::vector<Device> devices;
    std::optional<HardwareAddress> expected;
  };
  const HardwareAddress a{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  const HardwareAddress b{0x08, 0x00, 0x27, 0x01, 0x02, 0x03};
  // The devices are listed out of name order on purpose: wlan0 is added before eth1, yet eth1's
  // address is expected. In the fourth case 02:42:... is passed over because bit 0x02 of the first
  // octet marks a locally administered address, while 08 has that bit clear. The fifth case starts
  // with an address of five octets instead of six.
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"loopback and bridge only",
       {{"lo", "00:00:00:00:00:00", false}, {"br0", "00:11:22:33:44:55", false}},
       std::nullopt},
      {"first physical in name order",
       {{"wlan0", "08:00:27:01:02:03", true}, {"eth1", "00:11:22:33:44:55", true}},
       a},
      {"all-zero and locally administered skipped",
       {{"eth0", "00:00:00:00:00:00", true},
        {"eth1", "02:42:ac:11:00:02", true},
        {"eth2", "08:00:27:01:02:03", true}},
       b},
      {"malformed and long addresses skipped",
       {{"eth0", "00:11:22:33:44", true},
        {"ib0", "80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0a:1b:2c", true},
        {"eth9", "00:11:22:33:44:55", true}},
       a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeNet net;
    for (const Device& d : c.devices) net.add(d.name, d.address, d.physical);
    EXPECT_EQ(physical_hardware_address(net.root()), c.expected);
  }
  // A folder that does not exist gives the same empty answer as one without a usable device.
  EXPECT_EQ(physical_hardware_address("/nonexistent/sys/class/net"), std::nullopt);
}

TEST(PlatformOs, ParsersOfProcFiles) {
  // The file counts in kB of 1024 bytes and the result is in bytes: 16314520 kB is 16706068480.
  // That is past 32 bits, hence the ull literals below. The MemFree line between the two wanted
  // ones must be passed over.
  auto mem = parse_meminfo("MemTotal:       16314520 kB\nMemFree:  1 kB\nMemAvailable:   8000000 kB\n");
  ASSERT_TRUE(mem.has_value());
  EXPECT_EQ(mem->total, 16314520ull * 1024);
  EXPECT_EQ(mem->available, 8000000ull * 1024);
  // Both figures are required: a missing MemAvailable or a total that is not a number fails the
  // whole parse, with no partial result.
  EXPECT_FALSE(parse_meminfo("MemTotal: 12 kB\n").has_value());
  EXPECT_FALSE(parse_meminfo("MemTotal: x kB\nMemAvailable: 1 kB\n").has_value());

  struct Release {
    const char* text;
    int major;
    int minor;
  };
  for (const Release& r : {Release{"6.1.0-13-amd64", 6, 1}, Release{"5.15.90.1-microsoft", 5, 15},
                           Release{"4.9", 4, 9}}) {
    auto v = parse_kernel_release(r.text);
    ASSERT_TRUE(v.has_value()) << r.text;
    EXPECT_EQ(v->major, r.major);
    EXPECT_EQ(v->minor, r.minor);
  }
  // Major and minor must both be numbers. "6." has the dot but nothing after it.
  for (const char* bad : {"", "6", "x.1", "6."}) EXPECT_FALSE(parse_kernel_release(bad).has_value()) << bad;
}

TEST(PlatformOs, RealMachineAnswers) {
  EXPECT_TRUE(user_name().has_value());
  EXPECT_TRUE(computer_name().has_value());
  auto mem = memory_status();
  ASSERT_TRUE(mem.has_value()) << mem.error().message;
  EXPECT_GT(mem->total, 0u);
  EXPECT_LE(mem->available, mem->total);
  EXPECT_GE(cpu_count(), 1u);
  EXPECT_TRUE(kernel_version().has_value());
}

TEST(PlatformOs, DefaultRouteFromRouteTables) {
  const std::string v4_title =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  // Unlike the v4 file, this one has no title line. An all-zero destination with prefix length 00
  // is the default route, and the flags are the last number before the device name: 00000003 has
  // the lowest bit (up) set, while 00200200 in the lo line below does not.
  const std::string v6_default_up =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "fe800000000000000000000000000001 00000400 00000001 00000000 00000003 eth0\n";
  const std::string v6_unreachable_lo =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200 lo\n";
  struct Case {
    const char* what;
    std::string route;
    std::string ipv6;
    bool expected;
  };
  // The v4 up and down cases differ in the flags alone: 0003 has the up bit, 0002 does not. The
  // subnet case is up but has a destination and mask that are not zero, so it is no default route.
  const Case cases[] = {
      {"no files", "", "", false},
      {"v4 default up", v4_title + "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", "",
       true},
      {"v4 default down", v4_title + "eth0\t00000000\t0102A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n",
       "", false},
      {"v4 only a subnet", v4_title + "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       "", false},
      {"v6 default up", v4_title, v6_default_up, true},
      {"v6 unreachable on lo", v4_title, v6_unreachable_lo, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // An empty string means the file is not created at all, which is how "no files" tests missing
    // files and not empty ones.
    if (!c.route.empty()) std::ofstream(dir.path() / "route") << c.route;
    if (!c.ipv6.empty()) std::ofstream(dir.path() / "ipv6_route") << c.ipv6;
    EXPECT_EQ(has_default_route(dir.path()), c.expected);
  }
}

// The route file as a little-endian machine writes it (this build's
// machines): 192.168.2.0/24 is "0002A8C0" with mask "00FFFFFF".
TEST(PlatformOs, NetworksReachedWithoutAGateway) {
  const std::string title = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  const std::string lan = "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
  const std::string lan_down = "eth0\t0002A8C0\t00000000\t0000\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
  const std::string via_gateway = "eth0\t00000A0A\t0102A8C0\t0003\t0\t0\t100\t0000FFFF\t0\t0\t0\n";
  const std::string default_via_gateway = "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  const std::string garbled = "eth0\t0002A8ZZ\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
  const auto loopback = std::array<std::uint8_t, 4>{127, 0, 69, 10};
  const auto on_lan = std::array<std::uint8_t, 4>{192, 168, 2, 77};
  const auto next_lan = std::array<std::uint8_t, 4>{192, 168, 3, 77};
  const auto far = std::array<std::uint8_t, 4>{10, 10, 1, 1};
  struct Case {
    const char* what;
    std::optional<std::string> route;  // nullopt: no file
    std::array<std::uint8_t, 4> address;
    bool expected;
  };
  const Case cases[] = {
      {"loopback with no file", std::nullopt, loopback, true},
      {"loopback with only a gateway", title + default_via_gateway, loopback, true},
      {"a LAN address with no file", std::nullopt, on_lan, false},
      {"on the LAN", title + lan, on_lan, true},
      {"next to the LAN", title + lan, next_lan, false},
      {"on a LAN whose route is down", title + lan_down, on_lan, false},
      {"a network behind a gateway", title + via_gateway, far, false},
      {"anything through a default gateway", title + default_via_gateway, far, false},
      {"a line that does not read", title + garbled, on_lan, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.route) std::ofstream(dir.path() / "route") << *c.route;
    EXPECT_EQ(direct_networks(dir.path()).reaches(c.address), c.expected);
  }
}

}  // namespace
}  // namespace nelvo::platform
