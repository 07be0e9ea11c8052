// tnet: the program's network-wide settings and small network helpers: the
// HTTP user-agent text, a free local TCP port, the SOCKS settings of a
// socket, and a cached answer to whether the machine is online.
//
// On Linux "online" means that a default route exists (the os layer answers);
// the answer is asked for at most once every 3000 ms of the core clock.
//
// The per-machine SOCKS settings live in the profile store and the proxy type
// in the overlay hub, both above core: the process object installs a
// NetSettingsSource that reads them. Without one, no proxy is used.
//
// Invariants:
//  1. is_online() asks the system on its first call and then only when at
//     least 3000 ms (unsigned 32-bit tick difference) have passed since the
//     last question; a failed question counts as online.
//  2. The cache fields are atomics, so several threads may ask at once; two
//     that race may both ask, which is harmless.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "core/types.h"
#include "platform/error.h"

namespace nelvo::core {

// The SOCKS fields of a blocking TCP socket, as apply_socks_proxy sets them.
struct TSocksSettings {
  ByteString SocksIP;          // server address; empty: no proxy
  ByteString SocksPort = "0";  // decimal text
  int SocksVersion = 4;        // 4 or 5
  ByteString SocksUsername;    // SOCKS 5 only
  ByteString SocksPassword;    // SOCKS 5 only
  std::uint64_t SocksTimer = 0;  // tick count when the proxy handshake timer started
  int SocksState = 0;            // proxy handshake state; 0 not started
};

// The proxy type, stored as the number "socks_type" of a location row (the
// place of the settings page's proxy choice); the numbers must never change.
// A stored number that names none of these reads as SOCKS 4.
enum class SocksType : std::uint8_t { none = 0, socks4 = 1, socks5 = 2 };

// Where tnet reads the per-machine settings from.
struct NetSettingsSource {
  // The proxy type "socks_type" (tkzar.get_socks_type), a SocksType number;
  // SOCKS 5 comes with credentials.
  std::function<std::uint8_t()> socks_type;
  // A location value of machine identifier 0 as text ("socks_ip", ...).
  std::function<WideString(const WideString& field)> location_text;
};

// What the user agent is made of: the platform's codes (tutil) and its
// version (on Linux, the kernel's major and minor numbers).
struct OsVersionInfo {
  std::uint8_t platform = 0;
  std::uint8_t architecture = 0;
  int major = 0;
  int minor = 0;
};

class tnet {
 public:
  tnet();

  // Online := false; both counters := 0.
  void reset();

  // "Nelvo (compatible; <family> <major>.<minor>; <arch>; WQZ<bits>/0.43.600)".
  // Raises "UNKNOWN Platform!" or "UNKNOWN OS architecture" for codes tutil
  // does not know.
  ByteString user_agent() const;

  // A TCP port that the system reports as free; 0 when no socket can be opened.
  std::uint16_t free_local_port() const;

  // Sets the socket's SOCKS fields from the per-machine settings.
  void apply_socks_proxy(TSocksSettings& socket) const;

  // Whether the machine is online, asked at most once every 3000 ms.
  bool is_online();

  // The system's connectivity state; `flags` is kept for the callers' sake
  // and not changed. Any failure counts as connected.
  bool internet_connected_state(std::uint32_t& flags) const;

  // The cached answer of the last check, read without a new one.
  bool online() const { return Online.load(std::memory_order_relaxed); }

  std::atomic<std::uint32_t> LastCheckTick{0};
  std::atomic<bool> Online{false};
  // Whole MiB transferred, advanced by the overlay's and sharing's transfer code.
  std::atomic<std::uint32_t> m_mib_received{0};
  std::atomic<std::uint32_t> m_mib_sent{0};

  // Seams the process object and tests set. Each replaces the system's
  // answer; an empty function restores it.
  static void set_settings_source(NetSettingsSource source);
  static void set_connectivity_query(std::function<std::expected<bool, platform::Error>()> query);
  static void set_os_version(std::function<OsVersionInfo()> version);

 private:
  std::atomic<bool> m_checked{false};
};

extern tnet* g_net;

}  // namespace nelvo::core
