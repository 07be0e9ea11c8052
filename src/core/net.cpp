/*
 * Builds the HTTP user-agent text, finds a free TCP port, fills in a socket's SOCKS fields and
 * caches whether the machine is online. Three replaceable callbacks, shared by the whole process,
 * supply the proxy settings, the connectivity answer and the system version. A method that needs
 * one copies it under a lock and calls the copy after unlocking. Without a callback, the version
 * and connectivity come from the platform layer, and the proxy type counts as none.
 */
#include "core/net.h"
#include "core/seams.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <mutex>

#include <fmt/core.h>

#include "core/clock.h"
#include "core/util.h"
#include "platform/os.h"

namespace nelvo::core {

tnet* g_net = nullptr;

namespace {

constexpr std::uint32_t kOnlineCheckMs = 3000;
constexpr const char* kLibraryVersion = "0.43.600";

// Guards the three callbacks below. It is not recursive, so no callback may run while it is held:
// one that installs another callback would lock it a second time.
std::mutex g_seam_lock;
NetSettingsSource g_source;
std::function<std::expected<bool, platform::Error>()> g_connectivity;
std::function<OsVersionInfo()> g_os_version;

OsVersionInfo system_os_version() {
  OsVersionInfo info;
  info.platform = kPlatformLinux;
  const auto kernel = platform::kernel_version();
  // If the kernel version cannot be read, both numbers stay 0 and the user agent shows "0.0".
  if (kernel) {
    info.major = kernel->major;
    info.minor = kernel->minor;
  }
  // The processor the program was built for: a Linux system runs programs of
  // its own architecture.
#if defined(__x86_64__)
  info.architecture = kArchX64;
#elif defined(__aarch64__)
  info.architecture = kArchArm64;
#elif defined(__i386__)
  info.architecture = kArchX86;
#else
  info.architecture = 0xFF;  // unknown: user_agent raises
#endif
  return info;
}

[[nodiscard]] std::expected<bool, platform::Error> system_connectivity() { return platform::has_default_route(); }

// Skips leading spaces and reads digits up to the first other character, so "  1080x" gives 1080.
// Empty text, a leading plus sign or a number too large for 64 bits gives 0.
std::int64_t to_integer(const WideString& text) {
  const ByteString s = wide_to_utf8(text);
  std::int64_t v = 0;
  const auto* first = s.data();
  while (first != s.data() + s.size() && *first == ' ') ++first;
  if (std::from_chars(first, s.data() + s.size(), v).ec != std::errc()) return 0;
  return v;
}

}  // namespace

void tnet::set_settings_source(NetSettingsSource source) {
  std::lock_guard lock(g_seam_lock);
  g_source = std::move(source);
}

bool seams::net_settings_source_filled() {
  std::lock_guard lock(g_seam_lock);
  // Both callbacks are required here, although apply_socks_proxy copes with either one missing.
  return g_source.socks_type && g_source.location_text;
}

void tnet::set_connectivity_query(std::function<std::expected<bool, platform::Error>()> query) {
  std::lock_guard lock(g_seam_lock);
  g_connectivity = std::move(query);
}

void tnet::set_os_version(std::function<OsVersionInfo()> version) {
  std::lock_guard lock(g_seam_lock);
  g_os_version = std::move(version);
}

tnet::tnet() { LastCheckTick = 0; }

void tnet::reset() {
  Online = false;
  m_mib_received = 0;
  m_mib_sent = 0;
}

ByteString tnet::user_agent() const {
  std::function<OsVersionInfo()> version;
  {
    std::lock_guard lock(g_seam_lock);
    version = g_os_version;
  }
  const OsVersionInfo os = version ? version() : system_os_version();
  return fmt::format("Nelvo (compatible; {} {}.{}; {}; WQZ{}/{})",
                     wide_to_utf8(tutil::os_family_name(os.platform)), os.major, os.minor,
                     wide_to_utf8(tutil::arch_name(os.architecture)), tutil::build_bits(),
                     kLibraryVersion);
}

std::uint16_t tnet::free_local_port() const {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the kernel choose; getsockname then reads the choice back into addr. If any of the
  // three calls fails, the result stays 0. The socket is closed before the return, so the port is
  // not reserved for the caller.
  addr.sin_port = 0;
  std::uint16_t port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

void tnet::apply_socks_proxy(TSocksSettings& socket) const {
  NetSettingsSource source;
  {
    std::lock_guard lock(g_seam_lock);
    source = g_source;
  }
  const auto type = static_cast<SocksType>(source.socks_type ? source.socks_type() : 0);
  if (type == SocksType::none) {
    // An empty address is what marks "no proxy", so the remaining fields keep their earlier
    // values.
    socket.SocksIP.clear();
    socket.SocksPort = ByteString(1, '0');  // not = "0": g++ 12 warns falsely (-Wrestrict)
    return;
  }
  auto value = [&](const char16_t* field) {
    return source.location_text ? source.location_text(field) : WideString();
  };
  socket.SocksTimer = ticks();
  socket.SocksIP = wide_to_utf8(value(u"socks_ip"));
  // Going through an integer normalizes the stored text: " 01080" becomes "1080", and an empty
  // value becomes "0".
  socket.SocksPort = fmt::format("{}", to_integer(value(u"socks_port")));
  if (type == SocksType::socks5) {
    socket.SocksVersion = 5;
    socket.SocksUsername = wide_to_utf8(value(u"socks_username"));
    socket.SocksPassword = wide_to_utf8(value(u"socks_password"));
  } else {
    socket.SocksVersion = 4;
  }
  socket.SocksState = 0;
}

bool tnet::is_online() {
  const auto now = static_cast<std::uint32_t>(ticks());
  // The first call always asks: a tick count that happens to lie within
  // 3000 ms of 0 must not hand out the reset value as an answer.
  if (!m_checked.load(std::memory_order_acquire) ||
      static_cast<std::uint32_t>(now - LastCheckTick.load()) >= kOnlineCheckMs) {
    // Stored before the query runs, so once a first answer exists, threads arriving during a slow
    // query return the previous answer instead of asking too.
    LastCheckTick = now;
    std::uint32_t flags = 7;
    Online = internet_connected_state(flags);
    // Set after Online, so a thread that sees the flag also sees an answer that was really asked
    // for.
    m_checked.store(true, std::memory_order_release);
  }
  return Online;
}

bool tnet::internet_connected_state(std::uint32_t& /*flags*/) const {
  std::function<std::expected<bool, platform::Error>()> query;
  {
    std::lock_guard lock(g_seam_lock);
    query = g_connectivity;
  }
  try {
    const auto answer = query ? query() : system_connectivity();
    return answer ? *answer : true;  // cannot be determined: counted as online
  } catch (...) {
    return true;
  }
}

}  // namespace nelvo::core
