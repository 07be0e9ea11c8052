// nelvo-demorepo: points a sandbox at the demo update repository.
//
//   nelvo-demorepo trust <server address> <package public key file> <CA file>
//   nelvo-demorepo seed <IPv4 address> <port>
//   nelvo-demorepo address <IPv4 loopback address>
//
// writes, in the system store of the NELVO_ROOT sandbox, the update server
// address, the package public key (PEM) and the extra CA file under
// "Software\Nelvo\Setup", and "EnableLUA" 0 under the policy key, so the
// demo installs without asking for a password. It refuses to run without a
// sandbox: the real system's trust anchors are root's to set.
//
// "seed" makes the given router (the run command's loopback router) the
// sandbox's only seed node: "SeedNodes" under "Software\Nelvo\Overlay".
//
// "address" gives the sandbox its own loopback address, "LoopbackAddress"
// under the same key: the suite's applications in the sandbox listen and
// connect from it, so two sandboxes on one computer are two computers to
// the router (which keeps one leaf per address). Only 127.0.0.0/8 is taken.
#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/types.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/socket.h"

namespace {

using namespace nelvo;
using platform::RegValue;

constexpr std::u16string_view kSettingsKey = u"Software\\Nelvo\\Setup";
constexpr std::u16string_view kPolicyKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";

int usage() {
  fmt::print(stderr,
             "usage: nelvo-demorepo trust <server address> <package public key file> <CA file>\n"
             "       nelvo-demorepo seed <IPv4 address> <port>\n"
             "       nelvo-demorepo address <IPv4 loopback address>\n");
  return 2;
}

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

}  // namespace

// One seed line: address, port, then the six counters and times at 0.
int seed(const std::string& address, const std::string& port) {
  unsigned number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (!platform::Ipv4::parse(address) || ec != std::errc() || end != port.data() + port.size() || number == 0 ||
      number > 65535) {
    fmt::print(stderr, "nelvo-demorepo: {}:{} is no IPv4 address and port\n", address, port);
    return 2;
  }
  auto store = platform::RegistryStore::open(platform::Hive::local_machine);
  if (!store) {
    fmt::print(stderr, "nelvo-demorepo: {}\n", store.error().message);
    return 1;
  }
  const std::string line = fmt::format("{} {} 0 0 0 0 0 0", address, number);
  if (auto r = store->set_value(u"Software\\Nelvo\\Overlay", u"SeedNodes", RegValue::of_string(utf8_to_wide(line)));
      !r) {
    fmt::print(stderr, "nelvo-demorepo: {}\n", r.error().message);
    return 1;
  }
  return 0;
}

int address(const std::string& text) {
  const auto ip = platform::Ipv4::parse(text);
  if (!ip || ip->octets[0] != 127) {
    fmt::print(stderr, "nelvo-demorepo: {} is no loopback address\n", text);
    return 2;
  }
  auto store = platform::RegistryStore::open(platform::Hive::local_machine);
  if (!store) {
    fmt::print(stderr, "nelvo-demorepo: {}\n", store.error().message);
    return 1;
  }
  if (auto r = store->set_value(u"Software\\Nelvo\\Overlay", u"LoopbackAddress", RegValue::of_string(utf8_to_wide(ip->text())));
      !r) {
    fmt::print(stderr, "nelvo-demorepo: {}\n", r.error().message);
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  const bool trust = argc == 5 && std::string(argv[1]) == "trust";
  const bool seeds = argc == 4 && std::string(argv[1]) == "seed";
  const bool own = argc == 3 && std::string(argv[1]) == "address";
  if (!trust && !seeds && !own) return usage();
  if (!platform::in_sandbox()) {
    fmt::print(stderr, "nelvo-demorepo: NELVO_ROOT must name the demo's sandbox\n");
    return 1;
  }
  // Inside a sandbox this stands in for the administrator who alone writes
  // the system store.
  ::setenv("NELVO_AS_ADMIN", "1", 1);
  if (seeds) return seed(argv[2], argv[3]);
  if (own) return address(argv[2]);
  std::string key;
  if (!read_file(argv[3], key)) {
    fmt::print(stderr, "nelvo-demorepo: cannot read {}\n", argv[3]);
    return 1;
  }
  const std::filesystem::path ca = std::filesystem::absolute(argv[4]);
  auto store = platform::RegistryStore::open(platform::Hive::local_machine);
  if (!store) {
    fmt::print(stderr, "nelvo-demorepo: {}\n", store.error().message);
    return 1;
  }
  const std::pair<std::u16string_view, std::string> settings[] = {
      {u"UpdateServer", argv[2]}, {u"PackagePublicKey", key}, {u"ExtraCAFile", ca.string()}};
  for (const auto& [name, value] : settings) {
    if (auto r = store->set_value(kSettingsKey, name, RegValue::of_string(utf8_to_wide(value))); !r) {
      fmt::print(stderr, "nelvo-demorepo: {}\n", r.error().message);
      return 1;
    }
  }
  if (auto r = store->set_value(kPolicyKey, u"EnableLUA", RegValue::of_integer(0)); !r) {
    fmt::print(stderr, "nelvo-demorepo: {}\n", r.error().message);
    return 1;
  }
  return 0;
}
