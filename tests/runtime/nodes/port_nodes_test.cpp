// The port a registration's first session tells the world. Two suite nodes,
// each the whole runtime in its own process, sandbox and 127.0.68.x address,
// register through one overlay-node router and stay signed in as they
// registered. What A's router login announced comes back in the address of
// A's search result at B; B downloads from that address; A's BitTorrent
// engine names its port to a tracker and, in its extended handshake, to a
// peer, both the test's own on 127.0.68.31. Each of these must be the one TCP
// port A listens on, as the kernel lists it. Every clock runs 20 times
// faster; the test only waits, bounded, for what the nodes and their peers
// say.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "overlay/node_process.h"
#include "runtime/nodes/node_steps.h"
#include "support/sandbox.h"

namespace nelvo::runtime::port_nodes {
namespace {

using overlay::testing::Node;
using namespace node_steps;
namespace stdfs = std::filesystem;

// The TCP ports a process listens on, as /proc lists its sockets.
std::vector<int> listening_ports(pid_t pid) {
  const stdfs::path proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : stdfs::directory_iterator(proc / "fd", ec)) {
    const std::string target = stdfs::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<int> out;
  std::ifstream in(proc / "net/tcp");
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state != "0A" || !inodes.contains(inode)) continue;  // listeners of this process only
    out.push_back(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
  }
  return out;
}

// A listening TCP socket on `address`, on a port the system picks.
int listen_on(const char* address, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &a.sin_addr);
  socklen_t n = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// A BitTorrent tracker and peer of the test's own on one loopback address.
// The tracker answers an announce with the peer; the peer answers a
// handshake with one that offers the extension protocol, and reads the
// extended handshake that follows. What they heard: the port the announce
// names, and the "p" (listening port) of the extended handshake.
class SwarmProbe {
 public:
  explicit SwarmProbe(const char* address) : m_address(address) {
    m_tracker = listen_on(address, m_tracker_port);
    m_peer = listen_on(address, m_peer_port);
  }
  ~SwarmProbe() {
    for (int fd : {m_tracker, m_peer, m_tracker_conn, m_peer_conn})
      if (fd >= 0) ::close(fd);
  }
  bool ok() const { return m_tracker >= 0 && m_peer >= 0; }
  std::uint16_t tracker_port() const { return m_tracker_port; }

  // Serves until both ports are heard or `limit` passed.
  void serve(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while ((announced < 0 || handshake < 0) && std::chrono::steady_clock::now() < end) {
      std::vector<pollfd> p{{m_tracker, POLLIN, 0}, {m_peer, POLLIN, 0}};
      if (m_tracker_conn >= 0) p.push_back({m_tracker_conn, POLLIN, 0});
      if (m_peer_conn >= 0) p.push_back({m_peer_conn, POLLIN, 0});
      if (::poll(p.data(), p.size(), 50) <= 0) continue;
      if (p[0].revents & POLLIN)
        replace(m_tracker_conn, ::accept4(m_tracker, nullptr, nullptr, SOCK_CLOEXEC), m_request);
      if (p[1].revents & POLLIN) replace(m_peer_conn, ::accept4(m_peer, nullptr, nullptr, SOCK_CLOEXEC), m_wire);
      if (m_tracker_conn >= 0 && take(m_tracker_conn, m_request)) answer_announce();
      if (m_peer_conn >= 0 && take(m_peer_conn, m_wire)) read_wire();
    }
  }

  int announced = -1, handshake = -1;

 private:
  static void replace(int& slot, int fd, std::string& buffer) {
    if (fd < 0) return;
    if (slot >= 0) ::close(slot);
    slot = fd;
    buffer.clear();
  }
  // Appends what the connection has; false when it has nothing new.
  static bool take(int& fd, std::string& buffer) {
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return buffer.size() < (1u << 20);
  }

  void answer_announce() {
    const auto end = m_request.find("\r\n\r\n");
    if (end == std::string::npos) return;
    const auto at = m_request.find("&port=");
    if (at != std::string::npos && at < end) announced = std::atoi(m_request.c_str() + at + 6);
    // One compact peer: the probe's own.
    std::string peer(6, '\0');
    in_addr a{};
    ::inet_pton(AF_INET, m_address.c_str(), &a);
    std::memcpy(peer.data(), &a, 4);
    peer[4] = static_cast<char>(m_peer_port >> 8);
    peer[5] = static_cast<char>(m_peer_port & 0xFF);
    const std::string body = "d8:intervali1800e5:peers6:" + peer + "e";
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!::send(m_tracker_conn, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(m_tracker_conn);
    m_tracker_conn = -1;
    m_request.clear();
  }

  void read_wire() {
    if (!m_answered) {
      if (m_wire.size() < 68) return;
      // The same protocol and torrent back, with the extension protocol's bit.
      std::string reply = m_wire.substr(0, 48) + "-TS0001-probeprobepr";
      reply[20 + 5] = static_cast<char>(reply[20 + 5] | 0x10);
      (void)!::send(m_peer_conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      m_wire.erase(0, 68);
      m_answered = true;
    }
    // Length-prefixed messages; the extended handshake is id 20, then 0.
    while (m_wire.size() >= 4) {
      const std::uint32_t length = (static_cast<unsigned char>(m_wire[0]) << 24) |
                                   (static_cast<unsigned char>(m_wire[1]) << 16) |
                                   (static_cast<unsigned char>(m_wire[2]) << 8) | static_cast<unsigned char>(m_wire[3]);
      if (m_wire.size() < 4 + length) return;
      const std::string message = m_wire.substr(4, length);
      m_wire.erase(0, 4 + length);
      if (message.size() < 2 || message[0] != 20 || message[1] != 0) continue;
      const auto at = message.find("1:pi");
      handshake = at == std::string::npos ? 0 : std::atoi(message.c_str() + at + 4);
    }
  }

  std::string m_address;
  int m_tracker = -1, m_peer = -1, m_tracker_conn = -1, m_peer_conn = -1;
  std::uint16_t m_tracker_port = 0, m_peer_port = 0;
  std::string m_request, m_wire;
  bool m_answered = false;
};

struct User {
  const char* pin;
  const char* address;
  const char* mac;
  std::unique_ptr<Node> node;
  stdfs::path sync = {};
};

// Right after a registration no profile is open yet while the overlay
// starts; the port must still be the one the node listens on, in that same
// session, for the routers, the uploads and BitTorrent alike.
TEST(PortNodes, ARegistrationsFirstSessionAnnouncesThePortItListensOn) {
  ASSERT_TRUE(stdfs::exists(suite_node_program())) << "missing peer: " << suite_node_program();
  Node router({"--address", "127.0.68.10", "--port", "5680", "--clock-scale", "20"});
  ASSERT_TRUE(router.ok());
  router.say("serve");
  const std::string port = after(router.next_line("event router ", kIdle, std::chrono::seconds(30)), "event router ");
  ASSERT_FALSE(port.empty());

  testing::TempDir roots;
  User a{"7a8b9c0d", "127.0.68.2", "00:16:3e:68:00:02", nullptr};
  User b{"8b9c0d1e", "127.0.68.3", "00:16:3e:68:00:03", nullptr};
  for (User* u : {&a, &b}) {
    u->node = std::make_unique<Node>(std::vector<std::string>{"--address", u->address, "--mac", u->mac,
                                                              "--clock-scale", "20", "--seed",
                                                              "127.0.68.10:" + port},
                                     roots.path() / u->pin, suite_node_program());
    Node& n = *u->node;
    ASSERT_TRUE(n.ok());
    u->sync = after(n.next_line("event sync ", kIdle, std::chrono::seconds(60)), "event sync ");
    ASSERT_EQ(n.next_line("event state ", kIdle, std::chrono::seconds(60)), "event state 0");
    n.say(std::string("register ") + u->pin + " pw-" + u->pin);
    // On line first: the registration waits for that, then opens the profile.
    ASSERT_TRUE(n.wait_for("event online", kIdle, std::chrono::seconds(60))) << u->pin;
    ASSERT_TRUE(n.wait_for("event state 9", kIdle, std::chrono::seconds(60))) << u->pin;
  }

  // A listens on one TCP port: its upload server's.
  const std::vector<int> listening = listening_ports(a.node->pid());
  ASSERT_EQ(listening.size(), 1u);
  const int own = listening[0];
  ASSERT_GT(own, 0);

  // A torrent made by mktorrent whose tracker is the probe's: A's engine
  // announces itself there and meets the probe's peer.
  SwarmProbe probe("127.0.68.31");
  ASSERT_TRUE(probe.ok());
  const stdfs::path made = roots.path() / "made";
  stdfs::create_directories(made);
  testing::write_file_bytes(made / "ports.bin", std::string(70000, 'p'));
  const stdfs::path torrent = made / "ports.torrent";
  const std::string command = "mktorrent -p -a http://127.0.68.31:" + std::to_string(probe.tracker_port()) +
                              "/announce -o '" + torrent.string() + "' '" + (made / "ports.bin").string() +
                              "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << "missing peer: mktorrent";
  a.node->say("torrent " + torrent.string());
  probe.serve(std::chrono::seconds(60));
  EXPECT_EQ(probe.announced, own) << "the tracker's announce";
  EXPECT_EQ(probe.handshake, own) << "the extended handshake";

  // A's upload server offers the torrent's copy from its sync folder. B
  // finds it through the router, which gives the address of A's login, and
  // downloads it from there. A router answers a search from the records it
  // holds when the search starts: B asks again, with a new search id, until
  // the router has A's.
  std::string found;
  for (int id = 1; id < 40 && found.empty(); ++id) {
    b.node->say("search " + std::to_string(id) + " 10 -- -- ports");
    found = b.node->next_line("result " + std::to_string(id) + " ", kIdle, std::chrono::seconds(5));
    b.node->say("stop " + std::to_string(id));
  }
  // "result <id> <sha1 hex> <size> <owner ip>:<port> ..."
  std::istringstream words(found);
  std::string result, id, hash, size, owner;
  words >> result >> id >> hash >> size >> owner;
  ASSERT_EQ(size, std::to_string(stdfs::file_size(torrent))) << found;
  EXPECT_EQ(owner, "127.0.68.2:" + std::to_string(own)) << "the router login";
  b.node->say("get " + hash + " " + size + " " + owner + " ports.torrent");
  EXPECT_TRUE(b.node->wait_for("event downloaded ports.torrent", kIdle, std::chrono::seconds(60)));
  EXPECT_EQ(testing::read_file_bytes(b.sync / "ports.torrent"), testing::read_file_bytes(torrent));
}

}  // namespace
}  // namespace nelvo::runtime::port_nodes
