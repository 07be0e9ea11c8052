// socket: the program's one socket layer. Non-blocking IPv4 TCP and UDP with
// zero-wait readiness tests, binding to a chosen local address, outgoing TCP
// through a SOCKS4 or SOCKS5 proxy (with or without user name and password),
// and host-name resolution. Every other network user of the program builds on
// this layer and opens no socket of its own.
//
// Addresses are IPv4 in wire order: `Ipv4::octets[0]` is the first number of
// the dotted form.
//
// Invariants:
//  1. "Would block" is never a failure: send and receive report 0 bytes (UDP:
//     no datagram), connect_progress reports "not yet", accept reports none.
//  2. An error closes only the socket it happened on; the socket then
//     answers every later call with an error and never touches another one.
//  3. The SOCKS password never appears in an Error text or anywhere else the
//     layer writes; the user name does not either.
//  4. With the destination guard on (tests turn it on), a connect or send-to
//     outside the allowed networks is refused before any packet leaves, and
//     the refusal is counted so that the test can fail on it.
//  5. Every socket is close-on-exec.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.h"  // Error

namespace nelvo::platform {

// Error codes of the layer's own (the others are errno values).
inline constexpr int kSocketPeerClosed = -1001;    // the peer ended the stream
inline constexpr int kSocketClosed = -1002;        // the socket was closed before
inline constexpr int kSocketRefusedDestination = -1003;  // destination guard
inline constexpr int kSocketProxyFailed = -1004;   // the SOCKS server refused or spoke wrongly
inline constexpr int kSocketResolveFailed = -1005;

struct Ipv4 {
  std::array<std::uint8_t, 4> octets{};

  static constexpr Ipv4 from(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return Ipv4{{a, b, c, d}};
  }
  // From a 32-bit value whose lowest byte is the first octet (memory order of
  // the first byte stored first, as the hub keeps addresses).
  static Ipv4 from_memory(std::uint32_t value);
  std::uint32_t to_memory() const;
  // Dotted text, "a.b.c.d".
  std::string text() const;
  // Parses exactly a dotted quad; nothing else.
  static std::optional<Ipv4> parse(std::string_view text);
  bool any() const { return octets == std::array<std::uint8_t, 4>{}; }
  bool operator==(const Ipv4&) const = default;
};

struct Endpoint {
  Ipv4 address;
  std::uint16_t port = 0;
  std::string text() const;  // "a.b.c.d:port"
  bool operator==(const Endpoint&) const = default;
};

// The proxy of an outgoing TCP connection.
struct SocksProxy {
  int version = 0;  // 0 none, 4 or 5
  std::string host;  // address or host name of the proxy
  std::uint16_t port = 0;
  std::string username;  // SOCKS5 only; empty: no credentials offered
  std::string password;
};

struct ConnectOptions {
  // Local address to connect from; empty: the system chooses.
  std::optional<Ipv4> local_address;
  SocksProxy proxy;
};

// Resolves a host name or dotted text to its IPv4 addresses, in the
// resolver's order.
[[nodiscard]] std::expected<std::vector<Ipv4>, Error> resolve_ipv4(const std::string& host);

// --- destination guard ---

// On: connects and sends go only to 127.0.0.0/8 and the extra networks given.
struct Network {
  Ipv4 base;
  int prefix = 32;
  bool contains(const Ipv4& address) const;
};
void set_destination_guard(bool on, std::vector<Network> extra = {});
bool destination_guard_on();
// How many destinations the guard refused since the program started.
std::uint64_t refused_destinations();

class TcpSocket {
 public:
  TcpSocket() = default;
  TcpSocket(TcpSocket&& other) noexcept;
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;
  ~TcpSocket();

  // A listening socket on `local` (port 0: the system picks one).
  [[nodiscard]] static std::expected<TcpSocket, Error> listen(const Endpoint& local, int backlog = 16);

  // Starts a non-blocking connection to `remote`, directly or through the
  // proxy of `options`. Finish it with connect_progress().
  [[nodiscard]] static std::expected<TcpSocket, Error> connect(const Endpoint& remote, const ConnectOptions& options = {});

  // True once the connection (and the proxy's handshake) is complete, false
  // while it is still under way; an error closes the socket.
  [[nodiscard]] std::expected<bool, Error> connect_progress();

  // The next waiting connection, or nothing when none waits.
  [[nodiscard]] std::expected<std::optional<TcpSocket>, Error> accept(Endpoint* peer = nullptr);

  // Bytes taken (0 when it would block).
  [[nodiscard]] std::expected<std::size_t, Error> send(std::string_view data);
  // Bytes read (0 when nothing waits); the peer's orderly end is the error
  // kSocketPeerClosed.
  [[nodiscard]] std::expected<std::size_t, Error> receive(std::span<char> buffer);

  // Zero-wait readiness.
  bool readable() const;
  bool writable() const;

  [[nodiscard]] std::expected<Endpoint, Error> local_endpoint() const;
  [[nodiscard]] std::expected<Endpoint, Error> peer_endpoint() const;

  bool is_open() const { return m_fd >= 0; }
  int fd() const { return m_fd; }
  void close();

 private:
  explicit TcpSocket(int fd) : m_fd(fd) {}
  Error fail(Error error);
  [[nodiscard]] std::expected<bool, Error> proxy_step();

  // Where an outgoing connection stands. A listening, accepted or closed
  // socket is `connected` (a closed one has no descriptor); any failure
  // closes the socket.
  //   no proxy: tcp_connecting -> connected
  //   SOCKS4:   tcp_connecting -> socks4_reply -> connected
  //   SOCKS5:   tcp_connecting -> socks5_method [-> socks5_auth] -> socks5_reply -> connected
  enum class Stage : std::uint8_t {
    connected,
    tcp_connecting,
    socks4_reply,   // sent the SOCKS4 request, waiting for 8 bytes
    socks5_method,  // sent the greeting, waiting for 2 bytes
    socks5_auth,    // sent user name and password, waiting for 2 bytes
    socks5_reply,   // sent the connect request, waiting for the reply
  };

  int m_fd = -1;
  Stage m_stage = Stage::connected;
  SocksProxy m_proxy;
  Endpoint m_target;
  std::string m_out;  // proxy bytes not yet sent
  std::string m_in;   // proxy reply bytes so far
};

class UdpSocket {
 public:
  UdpSocket() = default;
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  [[nodiscard]] static std::expected<UdpSocket, Error> bind(const Endpoint& local);

  // True when the datagram was taken, false when it would block.
  [[nodiscard]] std::expected<bool, Error> send_to(const Endpoint& remote, std::string_view data);
  // The size of the datagram read into `buffer` (a longer one is cut), or
  // nothing when none waits.
  [[nodiscard]] std::expected<std::optional<std::size_t>, Error> receive_from(std::span<char> buffer, Endpoint* from = nullptr);

  bool readable() const;
  [[nodiscard]] std::expected<Endpoint, Error> local_endpoint() const;
  bool is_open() const { return m_fd >= 0; }
  int fd() const { return m_fd; }
  void close();

 private:
  explicit UdpSocket(int fd) : m_fd(fd) {}
  int m_fd = -1;
};

// A wake-up another thread can give a thread that waits in wait_ready: its
// fd is one more item to wait on.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return m_fd; }
  void signal();
  // Takes back every signal given so far.
  void drain();

 private:
  int m_fd = -1;
};

// Waits up to `timeout_ms` (0: no wait) until one of the descriptors is
// ready for what is asked; returns how many are ready. An interrupted wait
// counts as none ready.
struct PollItem {
  int fd = -1;
  bool want_read = true;
  bool want_write = false;
  bool ready = false;  // set by wait_ready
};
[[nodiscard]] std::expected<int, Error> wait_ready(std::span<PollItem> items, int timeout_ms);

}  // namespace nelvo::platform
