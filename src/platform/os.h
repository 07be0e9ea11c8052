// os: what the program asks of the machine itself. User and computer name,
// memory, processors, the processor's time-stamp counter, the kernel
// version, the default route and the hardware address that the machine
// identifier is made from.
//
// The readers of /proc and /sys take their root as an argument (defaults:
// the real ones) and their parsers are exposed, so tests feed them fake
// trees. Nothing here caches; tos (core/os.h) owns the caches.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/paths.h"

namespace nelvo::platform {

// The login name of the effective user (password database).
[[nodiscard]] std::expected<std::string, Error> user_name();

// The host name (uname's node name).
[[nodiscard]] std::expected<std::string, Error> computer_name();

struct MemoryStatus {
  std::uint64_t total = 0;      // bytes
  std::uint64_t available = 0;  // bytes
};

// From /proc/meminfo ("MemTotal", "MemAvailable", in kB).
[[nodiscard]] std::expected<MemoryStatus, Error> memory_status(const std::filesystem::path& meminfo = "/proc/meminfo");
[[nodiscard]] std::expected<MemoryStatus, Error> parse_meminfo(std::string_view text);

// Processors online; at least 1.
unsigned cpu_count();

// The processor's time-stamp counter, or a nanosecond counter on processors
// without one. Only differences mean anything.
std::uint64_t timestamp_counter();

struct KernelVersion {
  int major = 0;
  int minor = 0;
};

// The running kernel's version (uname's release, "6.1.0-13-amd64" gives 6.1).
[[nodiscard]] std::expected<KernelVersion, Error> kernel_version();
[[nodiscard]] std::expected<KernelVersion, Error> parse_kernel_release(std::string_view release);

// Whether an IPv4 or IPv6 default route is up, from the kernel's route
// tables under `proc_net` (/proc/net: "route" and "ipv6_route").
bool has_default_route(const std::filesystem::path& proc_net = "/proc/net");

// The IPv4 networks reached without a gateway, from the kernel's route
// table under `proc_net` ("route"): every route that is up and names no
// gateway (a default route through a device with no gateway among them).
struct DirectNetworks {
  // (network, mask), both as the route file writes them: the address's
  // four bytes read as one number in this machine's byte order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> networks;
  // Whether `address` (its octets in order) is loopback (127.0.0.0/8) or
  // lies on one of the networks.
  bool reaches(std::array<std::uint8_t, 4> address) const;
};
DirectNetworks direct_networks(const std::filesystem::path& proc_net = "/proc/net");

using HardwareAddress = std::array<std::uint8_t, 6>;

// The hardware address of the first physical network device in name order:
// one with a "device" entry under `sys_class_net`, whose "address" is six
// bytes, not all zero and not locally administered. Bridges, tunnels and
// container devices have no "device" entry and never count, so the answer
// stays the same from boot to boot. nullopt when there is none.
std::optional<HardwareAddress> physical_hardware_address(
    const std::filesystem::path& sys_class_net = "/sys/class/net");

// "00:11:22:33:44:55" to bytes; nullopt for anything else.
std::optional<HardwareAddress> parse_hardware_address(std::string_view text);

}  // namespace nelvo::platform
