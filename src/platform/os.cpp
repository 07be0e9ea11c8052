/*
 * Answers questions about the running machine: user and host names, memory, processors, a tick
 * counter, the kernel release, routes and a network card's hardware address. What the kernel
 * offers as text files is loaded whole by read_text, cut into words by fields and converted with
 * from_chars. The memory and kernel release parsers take plain text, so they work apart from the
 * calls that fetch it. No state is kept between calls: direct_networks returns a snapshot, and
 * DirectNetworks::reaches searches it without reading the route table again.
 */
#include "platform/os.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace stdfs = std::filesystem;

namespace nelvo::platform {

namespace {

// Copies the stream to its end instead of asking for the size first, since files under /proc
// report a size of zero. A file that cannot be opened gives nullopt, which callers can tell from
// an empty one.
std::optional<std::string> read_text(const stdfs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The views point into the caller's line, so they last only until that string changes; the loops
// below split again after every getline. A run of blanks counts as one separator and never yields
// an empty field.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::expected<std::string, Error> user_name() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system sets no limit, hence the fixed fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || !found || !found->pw_name) {
    return std::unexpected(system_error(rc, "cannot read the user name"));
  }
  // pw_name points into the local buffer, so the name has to be copied out before returning.
  return std::string(found->pw_name);
}

std::expected<std::string, Error> computer_name() {
  utsname names{};
  if (uname(&names) != 0) return std::unexpected(system_error(errno, "cannot read the computer name"));
  return std::string(names.nodename);
}

std::expected<MemoryStatus, Error> parse_meminfo(std::string_view text) {
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> available;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    auto f = fields(line);
    if (f.size() < 2) continue;
    std::uint64_t kb = 0;
    auto [end, ec] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), kb);
    // The number must fill its whole field, and the bound keeps the multiplication by 1024 from
    // wrapping. "MemTotal: 16 kB" gives 16384 bytes; a line that fails here is skipped as if
    // absent.
    if (ec != std::errc() || end != f[1].data() + f[1].size() || kb > (UINT64_MAX >> 10)) continue;
    if (f[0] == "MemTotal:") total = kb * 1024;
    if (f[0] == "MemAvailable:") available = kb * 1024;
  }
  if (!total || !available) {
    return std::unexpected(Error{0, "the memory status has no MemTotal or MemAvailable line"});
  }
  return MemoryStatus{*total, *available};
}

std::expected<MemoryStatus, Error> memory_status(const stdfs::path& meminfo) {
  auto text = read_text(meminfo);
  if (!text) return std::unexpected(system_error(errno, "cannot read the memory status", meminfo));
  return parse_meminfo(*text);
}

unsigned cpu_count() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

// The unit depends on the processor: counter ticks on x86, nanoseconds elsewhere. Readings are fit
// for comparing with each other, not for use as a time of day.
std::uint64_t timestamp_counter() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + ts.tv_nsec;
#endif
}

std::expected<KernelVersion, Error> parse_kernel_release(std::string_view release) {
  KernelVersion v;
  const char* p = release.data();
  const char* end = p + release.size();
  auto major = std::from_chars(p, end, v.major);
  // The end test must come before the dereference: for "6" the number stops at the end of the text
  // and there is no character to look at.
  if (major.ec != std::errc() || major.ptr == end || *major.ptr != '.') {
    return std::unexpected(Error{0, "not a kernel release: \"" + std::string(release) + "\""});
  }
  auto minor = std::from_chars(major.ptr + 1, end, v.minor);
  if (minor.ec != std::errc()) {
    return std::unexpected(Error{0, "not a kernel release: \"" + std::string(release) + "\""});
  }
  // Whatever follows the minor number is ignored, so "6.8.0-45-generic" gives 6 and 8.
  return v;
}

std::expected<KernelVersion, Error> kernel_version() {
  utsname names{};
  if (uname(&names) != 0) return std::unexpected(system_error(errno, "cannot read the kernel version"));
  return parse_kernel_release(names.release);
}

bool has_default_route(const stdfs::path& proc_net) {
  constexpr unsigned kRouteUp = 0x0001;  // RTF_UP
  if (auto v4 = read_text(proc_net / "route")) {
    std::istringstream in(*v4);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      // A default route needs both destination and mask zero; a zero destination with a longer
      // mask covers just part of the address space. The size test guards the index 7.
      auto f = fields(line);
      // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
      if (f.size() < 8 || f[1] != "00000000" || f[7] != "00000000") continue;
      unsigned flags = 0;
      std::from_chars(f[3].data(), f[3].data() + f[3].size(), flags, 16);
      if (flags & kRouteUp) return true;
    }
  }
  if (auto v6 = read_text(proc_net / "ipv6_route")) {
    std::istringstream in(*v6);
    std::string line;
    // Unlike the IPv4 table, this one has no title line, so the first line already counts.
    while (std::getline(in, line)) {
      auto f = fields(line);
      // dest dest_len src src_len next_hop metric refcnt use flags device
      if (f.size() < 10 || f[0] != std::string(32, '0') || f[1] != "00" || f[9] == "lo") continue;
      // Stays 0 when the field does not parse, so such a route counts as down.
      unsigned flags = 0;
      std::from_chars(f[8].data(), f[8].data() + f[8].size(), flags, 16);
      if (flags & kRouteUp) return true;
    }
  }
  return false;
}

DirectNetworks direct_networks(const stdfs::path& proc_net) {
  constexpr unsigned kRouteUp = 0x0001;       // RTF_UP
  constexpr unsigned kRouteGateway = 0x0002;  // RTF_GATEWAY
  DirectNetworks out;
  const auto v4 = read_text(proc_net / "route");
  if (!v4) return out;
  // Accepts a field only when all of it is hex and fits 32 bits.
  auto hex = [](std::string_view text, std::uint32_t& value) {
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
  };
  std::istringstream in(*v4);
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    auto f = fields(line);
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    std::uint32_t destination = 0, gateway = 0, flags = 0, mask = 0;
    if (f.size() < 8 || !hex(f[1], destination) || !hex(f[2], gateway) || !hex(f[3], flags) || !hex(f[7], mask))
      continue;
    // A network the machine sits on: up, no gateway between.
    if ((flags & kRouteUp) == 0 || (flags & kRouteGateway) != 0 || gateway != 0) continue;
    out.networks.emplace_back(destination & mask, mask);
  }
  return out;
}

bool DirectNetworks::reaches(std::array<std::uint8_t, 4> address) const {
  // The whole of 127.0.0.0/8 is the machine itself (the kernel's local
  // table, which the route file does not list).
  if (address[0] == 127) return true;
  // The route file writes each address as the hex of its four bytes read
  // as one number in this machine's order: compare in that form.
  std::uint32_t value = 0;
  std::memcpy(&value, address.data(), 4);
  return std::any_of(networks.begin(), networks.end(),
                     [value](const auto& n) { return (value & n.second) == n.first; });
}

std::optional<HardwareAddress> parse_hardware_address(std::string_view text) {
  text = trim(text);
  // Six pairs of digits and five colons make 17 characters; this fixed length keeps the indexing
  // below in range.
  if (text.size() != 17) return std::nullopt;
  HardwareAddress out{};
  for (std::size_t i = 0; i < 6; ++i) {
    std::string_view pair = text.substr(i * 3, 2);
    // The last pair has no colon after it: for i = 5 the index would be 17, one past the end.
    if (i < 5 && text[i * 3 + 2] != ':') return std::nullopt;
    unsigned byte = 0;
    auto [end, ec] = std::from_chars(pair.data(), pair.data() + 2, byte, 16);
    // Checking the end rejects a pair such as "5:", where from_chars succeeds after a single
    // digit.
    if (ec != std::errc() || end != pair.data() + 2) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(byte);
  }
  return out;
}

std::optional<HardwareAddress> physical_hardware_address(const stdfs::path& sys_class_net) {
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(sys_class_net, ec)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified; sorting makes the same card win on every call while the
  // interfaces stay the same.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    stdfs::path device = sys_class_net / name;
    // Interfaces without hardware behind them, such as loopback and bridges, have no "device"
    // entry.
    if (!stdfs::exists(device / "device", ec)) continue;
    auto text = read_text(device / "address");
    if (!text) continue;
    auto address = parse_hardware_address(*text);
    if (!address) continue;
    bool all_zero = std::all_of(address->begin(), address->end(), [](std::uint8_t b) { return b == 0; });
    // This bit of the first byte marks an address assigned locally rather than by the card's
    // maker: 0x52 has it set and is passed over, 0x3c does not.
    bool local = ((*address)[0] & 0x02) != 0;
    if (!all_zero && !local) return address;
  }
  return std::nullopt;
}

}  // namespace nelvo::platform
