/*
 * Non-blocking IPv4 sockets for TCP and UDP, with a SOCKS4 and SOCKS5 client built into the TCP
 * connect. TcpSocket::connect only starts a connection; the caller repeats connect_progress until
 * it returns true, and until then send and receive move nothing and return 0. Waiting is left to
 * wait_ready, which polls many descriptors at once, and a Waker gives such a wait a descriptor
 * that can be signalled. Outgoing destinations pass a process-wide guard, shared by all sockets
 * under one mutex. Most errors on a TCP socket go through fail(), which closes it, so later calls
 * report a closed socket.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/bytes.h"

namespace nelvo::platform {

namespace {

// Guards the flag and the list below, which must be read as a pair. The counter is atomic and is
// read without the lock.
std::mutex g_guard_lock;
bool g_guard_on = false;
std::vector<Network> g_guard_extra;
std::atomic<std::uint64_t> g_refused{0};

// For failures of system calls: the code is the errno value. own() below is for the conditions
// this code names itself.
Error sys(int code, const std::string& what) {
  return Error{code, what + ": " + std::strerror(code)};
}

Error own(int code, std::string message) { return Error{code, std::move(message)}; }

sockaddr_in to_sockaddr(const Endpoint& e) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(e.port);
  // The octets are already in network order and are copied as they are; only the port needs
  // converting.
  std::memcpy(&a.sin_addr, e.address.octets.data(), 4);
  return a;
}

Endpoint from_sockaddr(const sockaddr_in& a) {
  Endpoint e;
  std::memcpy(e.address.octets.data(), &a.sin_addr, 4);
  e.port = ntohs(a.sin_port);
  return e;
}

// An interrupted call counts as "not now" too, so the caller comes back later instead of looping
// here.
bool would_block(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINTR; }

// With the guard on, 127.x.x.x passes, then whatever lies in one of the extra networks. Anything
// else is counted and refused before a packet leaves. The lock is held during the search because
// set_destination_guard may swap the list.
[[nodiscard]] std::expected<void, Error> check_destination(const Ipv4& address) {
  std::lock_guard lock(g_guard_lock);
  if (!g_guard_on) return {};
  if (address.octets[0] == 127) return {};
  for (const auto& n : g_guard_extra)
    if (n.contains(address)) return {};
  g_refused.fetch_add(1);
  return std::unexpected(own(kSocketRefusedDestination,
                             "destination " + address.text() + " is outside the networks this run may reach"));
}

[[nodiscard]] std::expected<int, Error> open_socket(int type) {
  // Both flags are set at creation, so there is no moment in which a program started by another
  // thread could inherit the socket.
  const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(sys(errno, "cannot open a socket"));
  return fd;
}

[[nodiscard]] std::expected<void, Error> bind_to(int fd, const Endpoint& local) {
  const sockaddr_in a = to_sockaddr(local);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    return std::unexpected(sys(errno, "cannot bind to " + local.text()));
  return {};
}

[[nodiscard]] std::expected<Endpoint, Error> name_of(int fd, bool peer) {
  if (fd < 0) return std::unexpected(own(kSocketClosed, "the socket is closed"));
  sockaddr_in a{};
  socklen_t len = sizeof a;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (rc != 0) return std::unexpected(sys(errno, peer ? "no peer address" : "no local address"));
  return from_sockaddr(a);
}

// A look without waiting. Errors and hang-ups also count as ready, so that the caller goes on to
// the send or receive that reports them.
bool poll_one(int fd, short events) {
  if (fd < 0) return false;
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (events | POLLERR | POLLHUP)) != 0;
}

void put_address(std::string& out, const Ipv4& a) {
  for (auto o : a.octets) out.push_back(static_cast<char>(o));
}

}  // namespace

// --- addresses ---

Ipv4 Ipv4::from_memory(std::uint32_t value) {
  Ipv4 a;
  std::memcpy(a.octets.data(), &value, 4);
  return a;
}

std::uint32_t Ipv4::to_memory() const {
  std::uint32_t v = 0;
  std::memcpy(&v, octets.data(), 4);
  return v;
}

std::string Ipv4::text() const {
  return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) + "." +
         std::to_string(octets[3]);
}

// Accepts exactly four decimal groups from 0 to 255 with single dots and nothing around them. A
// leading zero doesn't mean octal: "010" is 10.
std::optional<Ipv4> Ipv4::parse(std::string_view text) {
  Ipv4 a;
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    int value = 0, digits = 0;
    // Reads up to four digits so that a group that is too long is seen and refused below; this
    // also keeps value at 9999 or less, far from overflow.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
      value = value * 10 + (text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    a.octets[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return a;
}

std::string Endpoint::text() const { return address.text() + ":" + std::to_string(port); }

bool Network::contains(const Ipv4& address) const {
  // Handled apart, since shifting by a negative count is undefined; the mask line does the same
  // for 32 and more.
  if (prefix <= 0) return true;
  const std::uint32_t a = ntohl(address.to_memory());
  const std::uint32_t b = ntohl(base.to_memory());
  const std::uint32_t mask = prefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
  return (a & mask) == (b & mask);
}

// Flag and list change under one lock, so no check sees the new flag with the old list. Sockets
// already connected are not touched, and the count of refusals goes on.
void set_destination_guard(bool on, std::vector<Network> extra) {
  std::lock_guard lock(g_guard_lock);
  g_guard_on = on;
  g_guard_extra = std::move(extra);
}

std::uint64_t refused_destinations() { return g_refused.load(); }

bool destination_guard_on() {
  std::lock_guard lock(g_guard_lock);
  return g_guard_on;
}

std::expected<std::vector<Ipv4>, Error> resolve_ipv4(const std::string& host) {
  // A dotted address skips the resolver.
  if (auto literal = Ipv4::parse(host)) return std::vector<Ipv4>{*literal};
  if (host.empty() || host.size() > 253) return std::unexpected(own(kSocketResolveFailed, "no host name to resolve"));
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type the resolver would return each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // This call can block while the name is looked up, unlike the socket operations in this file.
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || !found)
    return std::unexpected(own(kSocketResolveFailed, "cannot resolve \"" + host + "\": " + ::gai_strerror(rc)));
  std::vector<Ipv4> out;
  for (auto* a = found; a; a = a->ai_next)
    if (a->ai_family == AF_INET && a->ai_addr) {
      const auto e = from_sockaddr(*reinterpret_cast<const sockaddr_in*>(a->ai_addr));
      // Drops duplicates but keeps the resolver's order, which matters because connect takes the
      // first address for a proxy.
      if (std::find(out.begin(), out.end(), e.address) == out.end()) out.push_back(e.address);
    }
  ::freeaddrinfo(found);
  if (out.empty()) return std::unexpected(own(kSocketResolveFailed, "\"" + host + "\" has no IPv4 address"));
  return out;
}

// --- TCP ---

TcpSocket::TcpSocket(TcpSocket&& other) noexcept { *this = std::move(other); }

// Closes the socket held so far, then takes over the descriptor together with the handshake state,
// so a connection can be moved halfway through. The source is left with -1 and counts as closed.
TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    close();
    m_fd = std::exchange(other.m_fd, -1);
    m_stage = std::exchange(other.m_stage, Stage::connected);
    m_proxy = std::move(other.m_proxy);
    m_target = other.m_target;
    m_out = std::move(other.m_out);
    m_in = std::move(other.m_in);
  }
  return *this;
}

TcpSocket::~TcpSocket() { close(); }

// Can be called repeatedly. The stage goes back to connected even though nothing is open, so it is
// m_fd that tells a closed socket, and the other methods test it before the stage.
void TcpSocket::close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_stage = Stage::connected;
  // The credentials are not kept past the handshake's need.
  m_proxy = {};
  m_out.clear();
  m_in.clear();
}

// The error is built before this runs, so neither the errno in it nor texts made from m_proxy are
// lost when close() clears the state.
Error TcpSocket::fail(Error error) {
  close();
  return error;
}

std::expected<TcpSocket, Error> TcpSocket::listen(const Endpoint& local, int backlog) {
  NELVO_TRY(fd, open_socket(SOCK_STREAM));
  // From here on the object owns the descriptor, and each early return closes it.
  TcpSocket s(fd);
  // Lets a restarted program bind the port again while old connections on it are still in
  // TIME_WAIT.
  const int one = 1;
  ::setsockopt(s.m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  NELVO_TRY_VOID(bind_to(s.m_fd, local));
  if (::listen(s.m_fd, backlog) != 0) return std::unexpected(sys(errno, "cannot listen on " + local.text()));
  return s;
}

std::expected<TcpSocket, Error> TcpSocket::connect(const Endpoint& remote, const ConnectOptions& options) {
  // The address the socket itself connects to: the remote, or the proxy when one is set. Version 0
  // means no proxy.
  Endpoint first = remote;
  const bool proxied = options.proxy.version != 0;
  if (proxied) {
    if (options.proxy.version != 4 && options.proxy.version != 5)
      return std::unexpected(own(kSocketProxyFailed, "unknown SOCKS version " + std::to_string(options.proxy.version)));
    // SOCKS5 sends each length in one byte, so a longer text could not be expressed. Checking here
    // spares a connection that could not log in.
    if (options.proxy.version == 5 && (options.proxy.username.size() > 255 || options.proxy.password.size() > 255))
      return std::unexpected(own(kSocketProxyFailed, "the SOCKS5 user name or password is longer than 255 bytes"));
    if (options.proxy.version == 4 && options.proxy.username.size() > 255)
      return std::unexpected(own(kSocketProxyFailed, "the SOCKS4 user name is longer than 255 bytes"));
    NELVO_TRY(addresses, resolve_ipv4(options.proxy.host));
    first = Endpoint{addresses.front(), options.proxy.port};
  }
  // With a proxy both addresses are checked, since the proxy would otherwise carry traffic to a
  // destination the guard refuses.
  NELVO_TRY_VOID(check_destination(first.address));
  if (proxied)
    NELVO_TRY_VOID(check_destination(remote.address));

  NELVO_TRY(fd, open_socket(SOCK_STREAM));
  TcpSocket s(fd);
  const int one = 1;
  ::setsockopt(s.m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (options.local_address)
    NELVO_TRY_VOID(bind_to(s.m_fd, Endpoint{*options.local_address, 0}));
  // Port 0 in the bind above leaves the choice of source port to the system.
  const sockaddr_in a = to_sockaddr(first);
  // EINPROGRESS is the normal answer of a non-blocking connect. One that succeeds at once takes
  // the same path, and the first connect_progress finds it writable.
  if (::connect(s.m_fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
    return std::unexpected(sys(errno, "cannot connect to " + first.text()));
  s.m_stage = Stage::tcp_connecting;
  s.m_target = remote;
  // Left empty for a direct connection, which is how connect_progress knows that no handshake
  // follows.
  if (proxied) s.m_proxy = options.proxy;
  return s;
}

// Call it again after each false, best when the socket is ready. Once it has returned true,
// further calls return true as long as the socket is open.
std::expected<bool, Error> TcpSocket::connect_progress() {
  if (m_fd < 0) return std::unexpected(own(kSocketClosed, "the socket is closed"));
  if (m_stage == Stage::connected) return true;
  if (m_stage == Stage::tcp_connecting) {
    if (!poll_one(m_fd, POLLOUT)) return false;
    // A failed connect makes the socket writable as well, so only SO_ERROR tells success from
    // failure.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      // Worked out before fail(), which clears m_proxy.
      const std::string where = m_proxy.version ? "the SOCKS server" : m_target.text();
      return std::unexpected(fail(sys(err, "cannot connect to " + where)));
    }
    if (m_proxy.version == 0) {
      m_stage = Stage::connected;
      return true;
    }
    if (m_proxy.version == 4) {
      // VN=4, CD=1 (connect), port, address, user id, 0.
      m_out.assign({4, 1});
      core::put_be16(m_out, m_target.port);
      put_address(m_out, m_target.address);
      m_out += m_proxy.username;
      m_out.push_back(0);
      m_stage = Stage::socks4_reply;
    } else {
      // Offer "no authentication", and user name/password when we have them.
      if (m_proxy.username.empty() && m_proxy.password.empty())
        m_out.assign({5, 1, 0});
      else
        m_out.assign({5, 2, 0, 2});
      m_stage = Stage::socks5_method;
    }
  }
  // Reached straight after the TCP connect and again on each later call while a handshake stage is
  // open.
  return proxy_step();
}

// Sends what is pending, reads the reply of the current stage and acts on it. When the socket
// would block it returns false, and m_out, m_in and m_stage hold all that is needed to resume. It
// calls itself for the next SOCKS5 stage; as stages only move forward, that goes at most three
// calls deep.
std::expected<bool, Error> TcpSocket::proxy_step() {
  // Flush what the handshake still has to say.
  while (!m_out.empty()) {
    const ssize_t n = ::send(m_fd, m_out.data(), m_out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (would_block(errno)) return false;
      return std::unexpected(fail(sys(errno, "cannot talk to the SOCKS server")));
    }
    // A send may take only part; the rest stays for the next round or the next call.
    m_out.erase(0, static_cast<std::size_t>(n));
  }
  // Read exactly as much as the current stage's reply needs: what follows
  // belongs to the connection itself.
  const auto need = [this]() -> std::size_t {
    switch (m_stage) {
      case Stage::socks4_reply: return 8;
      case Stage::socks5_method: return 2;
      case Stage::socks5_auth: return 2;
      // The length depends on the address type: 4 bytes of header, the address and 2 of port, so
      // 10 for IPv4 and 22 for IPv6. A name has a length byte in front: 4 + 1 + 5 + 2 = 12 for one
      // of 5 letters. The first 5 bytes are fetched first because they hold both type and length
      // byte.
      case Stage::socks5_reply: {
        if (m_in.size() < 5) return 5;
        const auto atyp = static_cast<std::uint8_t>(m_in[3]);
        if (atyp == 1) return 10;
        if (atyp == 4) return 22;
        if (atyp == 3) return 7 + static_cast<std::uint8_t>(m_in[4]);
        return 5;
      }
      default: return 0;
    }
  };
  for (;;) {
    // Asked anew in each round, since the answer can grow once the first bytes of a SOCKS5 reply
    // are in.
    const std::size_t want = need();
    if (m_in.size() >= want) break;
    // Large enough for the longest reply, 7 + 255 = 262 bytes.
    char buf[300];
    const ssize_t n = ::recv(m_fd, buf, want - m_in.size(), 0);
    if (n == 0) return std::unexpected(fail(own(kSocketProxyFailed, "the SOCKS server closed the connection")));
    if (n < 0) {
      if (would_block(errno)) return false;
      return std::unexpected(fail(sys(errno, "cannot talk to the SOCKS server")));
    }
    m_in.append(buf, static_cast<std::size_t>(n));
    if (m_stage == Stage::socks5_reply && m_in.size() >= 4) {
      // Without a known address type the end of the reply can't be found, so the handshake stops
      // here.
      const auto atyp = static_cast<std::uint8_t>(m_in[3]);
      if (atyp != 1 && atyp != 3 && atyp != 4)
        return std::unexpected(fail(own(kSocketProxyFailed, "the SOCKS server sent a malformed reply")));
    }
  }
  // Valid only for indexes the stage's reply covers; the loop above has made sure those bytes are
  // in.
  const auto byte = [this](std::size_t i) { return static_cast<std::uint8_t>(m_in[i]); };
  // The SOCKS5 CONNECT request, once the method (and any login) is settled.
  const auto request_connect = [this] {
    // The next reply is measured from the start of m_in, so the old one must go.
    m_in.clear();
    // Version 5, connect, reserved, IPv4 address. Address comes before port here, the other way
    // round than in SOCKS4.
    m_out.assign({5, 1, 0, 1});
    put_address(m_out, m_target.address);
    core::put_be16(m_out, m_target.port);
    m_stage = Stage::socks5_reply;
    return proxy_step();
  };
  switch (m_stage) {
    case Stage::socks4_reply:
      // In SOCKS4 the reply starts with 0, and 90 means granted.
      if (byte(0) != 0 || byte(1) != 90)
        return std::unexpected(fail(own(kSocketProxyFailed, "the SOCKS4 server refused the connection to " +
                                                                m_target.text() + " (code " +
                                                                std::to_string(byte(1)) + ")")));
      break;
    case Stage::socks5_method:
      if (byte(0) != 5) return std::unexpected(fail(own(kSocketProxyFailed, "the proxy does not speak SOCKS5")));
      if (byte(1) == 0) return request_connect();
      // Method 2 counts only if it was offered, that is, when a user name or password is set.
      if (byte(1) == 2 && !(m_proxy.username.empty() && m_proxy.password.empty())) {
        m_in.clear();
        // The login has a version number of its own, 1. User "bob" with password "x1" is sent as
        // 1, 3, "bob", 2, "x1". The casts lose nothing because connect limited both texts to 255
        // bytes.
        m_out.assign({1, static_cast<char>(m_proxy.username.size())});
        m_out += m_proxy.username;
        m_out.push_back(static_cast<char>(m_proxy.password.size()));
        m_out += m_proxy.password;
        m_stage = Stage::socks5_auth;
        return proxy_step();
      }
      return std::unexpected(
          fail(own(kSocketProxyFailed, "the SOCKS5 server accepts none of the offered authentication methods")));
    case Stage::socks5_auth:
      if (byte(1) != 0)
        return std::unexpected(fail(own(kSocketProxyFailed, "the SOCKS5 server refused the user name and password")));
      return request_connect();
    case Stage::socks5_reply:
      if (byte(0) != 5 || byte(1) != 0)
        return std::unexpected(fail(own(kSocketProxyFailed, "the SOCKS5 server refused the connection to " +
                                                                m_target.text() + " (code " +
                                                                std::to_string(byte(1)) + ")")));
      break;
    default:
      return std::unexpected(fail(own(kSocketProxyFailed, "the SOCKS handshake is in an unknown state")));
  }
  // m_in holds just the reply, as no byte beyond it was read. Data the remote has already sent is
  // still in the kernel for receive().
  m_in.clear();
  m_proxy = {};  // drop the credentials
  m_stage = Stage::connected;
  return true;
}

// An empty optional means no connection is waiting. The peer pointer may be null.
std::expected<std::optional<TcpSocket>, Error> TcpSocket::accept(Endpoint* peer) {
  if (m_fd < 0) return std::unexpected(own(kSocketClosed, "the socket is closed"));
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // On Linux an accepted socket doesn't inherit the listener's non-blocking mode, so the flags are
  // given again.
  const int fd = ::accept4(m_fd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    // A connection that died while queued is the caller's non-event.
    if (would_block(errno) || errno == ECONNABORTED || errno == EPROTO) return std::optional<TcpSocket>{};
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
      return std::unexpected(sys(errno, "cannot accept a connection"));  // the listener stays open
    // Other errors mean the listener itself is unusable, so it is closed.
    return std::unexpected(fail(sys(errno, "cannot accept a connection")));
  }
  if (peer) *peer = from_sockaddr(a);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::optional<TcpSocket>{TcpSocket(fd)};
}

// Returns how many bytes were taken, which may be fewer than given; the caller keeps the rest and
// sends it later. 0 means to try again once the socket is writable.
std::expected<std::size_t, Error> TcpSocket::send(std::string_view data) {
  if (m_fd < 0) return std::unexpected(own(kSocketClosed, "the socket is closed"));
  // Keeps the caller's data out of the SOCKS handshake.
  if (m_stage != Stage::connected) return std::size_t{0};
  if (data.empty()) return std::size_t{0};
  // MSG_NOSIGNAL turns a broken connection into an EPIPE error; without it SIGPIPE would by
  // default end the process.
  const ssize_t n = ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL);
  if (n < 0) {
    if (would_block(errno)) return std::size_t{0};
    return std::unexpected(fail(sys(errno, "cannot send")));
  }
  return static_cast<std::size_t>(n);
}

std::expected<std::size_t, Error> TcpSocket::receive(std::span<char> buffer) {
  if (m_fd < 0) return std::unexpected(own(kSocketClosed, "the socket is closed"));
  // An empty buffer must be caught here: recv would return 0 for it, which below is taken as the
  // peer's close.
  if (m_stage != Stage::connected || buffer.empty()) return std::size_t{0};
  const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
  // The end of the stream is an error with its own code, so a result of 0 means only that nothing
  // has arrived yet.
  if (n == 0) return std::unexpected(fail(own(kSocketPeerClosed, "the peer closed the connection")));
  if (n < 0) {
    if (would_block(errno)) return std::size_t{0};
    return std::unexpected(fail(sys(errno, "cannot receive")));
  }
  return static_cast<std::size_t>(n);
}

bool TcpSocket::readable() const { return poll_one(m_fd, POLLIN); }
// The descriptor is writable before a SOCKS handshake ends, so the stage is checked as well.
bool TcpSocket::writable() const { return m_stage == Stage::connected && poll_one(m_fd, POLLOUT); }
std::expected<Endpoint, Error> TcpSocket::local_endpoint() const { return name_of(m_fd, false); }
std::expected<Endpoint, Error> TcpSocket::peer_endpoint() const { return name_of(m_fd, true); }

// --- UDP ---

UdpSocket::UdpSocket(UdpSocket&& other) noexcept { *this = std::move(other); }

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    close();
    m_fd = std::exchange(other.m_fd, -1);
  }
  return *this;
}

UdpSocket::~UdpSocket() { close(); }

void UdpSocket::close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

// Port 0 in local lets the system choose one; local_endpoint() then tells which.
std::expected<UdpSocket, Error> UdpSocket::bind(const Endpoint& local) {
  NELVO_TRY(fd, open_socket(SOCK_DGRAM));
  UdpSocket s(fd);
  NELVO_TRY_VOID(bind_to(s.m_fd, local));
  return s;
}

// False means the datagram was not sent, while the socket stays usable. The guard is asked for
// each datagram, as there is no connection that was checked once.
std::expected<bool, Error> UdpSocket::send_to(const Endpoint& remote, std::string_view data) {
  if (m_fd < 0) return std::unexpected(own(kSocketClosed, "the socket is closed"));
  NELVO_TRY_VOID(check_destination(remote.address));
  const sockaddr_in a = to_sockaddr(remote);
  const ssize_t n =
      ::sendto(m_fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  if (n < 0) {
    if (would_block(errno) || errno == ENOBUFS) return false;
    // A datagram socket reports an earlier peer's ICMP error on a later call;
    // that belongs to no one and must not end the socket.
    if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) return false;
    return std::unexpected(sys(errno, "cannot send a datagram to " + remote.text()));
  }
  return true;
}

// An empty optional means nothing is waiting, while a value of 0 is a datagram without content.
std::expected<std::optional<std::size_t>, Error> UdpSocket::receive_from(std::span<char> buffer, Endpoint* from) {
  if (m_fd < 0) return std::unexpected(own(kSocketClosed, "the socket is closed"));
  sockaddr_in a{};
  socklen_t len = sizeof a;
  for (;;) {
    // MSG_TRUNC makes the call return the datagram's full length even when the buffer is shorter.
    const ssize_t n = ::recvfrom(m_fd, buffer.data(), buffer.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&a), &len);
    if (n < 0) {
      if (would_block(errno)) return std::optional<std::size_t>{};
      // Reading the pending error clears it, so the loop goes on to the next datagram.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      return std::unexpected(sys(errno, "cannot receive a datagram"));
    }
    if (from) *from = from_sockaddr(a);
    // A 1500-byte datagram in a 1000-byte buffer gives 1000; the other 500 bytes are lost.
    return std::optional<std::size_t>{std::min(static_cast<std::size_t>(n), buffer.size())};
  }
}

bool UdpSocket::readable() const { return poll_one(m_fd, POLLIN); }
std::expected<Endpoint, Error> UdpSocket::local_endpoint() const { return name_of(m_fd, false); }

// If no eventfd can be made, m_fd is negative and signal() and drain() do nothing.
Waker::Waker() : m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Waker::~Waker() {
  if (m_fd >= 0) ::close(m_fd);
}

// Adds 1 to the counter, which makes the descriptor readable. Several signals before a drain merge
// into one wake-up. The result can be ignored: a write refused because the counter is full finds
// the descriptor readable already.
void Waker::signal() {
  const std::uint64_t one = 1;
  if (m_fd >= 0) (void)!::write(m_fd, &one, sizeof one);
}

// One read sets the counter back to 0. Without it, the descriptor would stay ready and each later
// poll would return at once.
void Waker::drain() {
  std::uint64_t value = 0;
  if (m_fd >= 0) (void)!::read(m_fd, &value, sizeof value);
}

std::expected<int, Error> wait_ready(std::span<PollItem> items, int timeout_ms) {
  std::vector<pollfd> fds(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    fds[i].fd = items[i].fd;
    // An item that wants neither is still polled, since poll reports errors and hang-ups unasked.
    fds[i].events = static_cast<short>((items[i].want_read ? POLLIN : 0) | (items[i].want_write ? POLLOUT : 0));
    items[i].ready = false;
  }
  // A negative timeout would make poll wait without end; here it becomes 0, a look without
  // waiting.
  const int rc = ::poll(fds.data(), fds.size(), timeout_ms < 0 ? 0 : timeout_ms);
  if (rc < 0) {
    // An interrupted wait counts as nothing ready; the flags were cleared above, so none is left
    // from an earlier call.
    if (errno == EINTR) return 0;
    return std::unexpected(sys(errno, "cannot wait on sockets"));
  }
  int ready = 0;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (fds[i].revents != 0 && fds[i].fd >= 0) {
      // Set for errors and hang-ups too, so that the owner's next call on the descriptor meets the
      // error.
      items[i].ready = true;
      ++ready;
    }
  return ready;
}

}  // namespace nelvo::platform
