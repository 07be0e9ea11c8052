// A TCP relay on loopback that holds every byte for a fixed time in each
// direction: a link with a round trip, without touching the loopback
// interface (which other programs on the machine share). Benchmarks only.
//
// One relay listens on `listen_address` at each port it is given and
// forwards each connection to `target_address` at the same port (or at
// `target_port` for a single port 0 listener). Each direction has a reader
// that stamps what it reads and a writer that sends it once the stamp plus
// the delay has passed; at most kQueued bytes wait in a direction, so the
// sender still feels the receiver's pace.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nelvo::bench {

class DelayProxy {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kQueued = 32u << 20;
  static constexpr std::size_t kRead = 64u << 10;

  // Listens on `listen_address`:`port` for each port of `ports` (0: one the
  // system picks, forwarded to `target_port`).
  DelayProxy(const std::string& listen_address, const std::vector<std::uint16_t>& ports,
             const std::string& target_address, std::uint16_t target_port, std::chrono::microseconds delay)
      : m_target_address(target_address), m_delay(delay) {
    for (const std::uint16_t port : ports) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, listen_address.c_str(), &a.sin_addr);
      socklen_t len = sizeof a;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("the relay cannot listen on " + listen_address + ":" + std::to_string(port));
      }
      const std::uint16_t bound = ntohs(a.sin_port);
      if (m_port == 0) m_port = bound;
      m_listeners.push_back(fd);
      const std::uint16_t to = port == 0 ? target_port : port;
      m_threads.emplace_back([this, fd, to] { accept_loop(fd, to); });
    }
  }

  ~DelayProxy() {
    m_stop = true;
    for (const int fd : m_listeners) ::shutdown(fd, SHUT_RDWR);
    {
      std::lock_guard lock(m_lock);
      for (const auto& pipe : m_pipes) pipe->stop();
    }
    for (auto& t : m_threads) t.join();
    std::lock_guard lock(m_lock);
    for (auto& t : m_pump_threads) t.join();
    for (const int fd : m_listeners) ::close(fd);
    for (const int fd : m_sockets) ::close(fd);
  }

  // The first listener's port.
  std::uint16_t port() const { return m_port; }

 private:
  // One direction of one connection.
  struct Pipe {
    int from;
    int to;
    std::chrono::microseconds delay;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::pair<Clock::time_point, std::string>> queue;  // an empty block: the end
    std::size_t queued = 0;
    bool stopped = false;

    void stop() {
      {
        std::lock_guard g(lock);
        stopped = true;
      }
      changed.notify_all();
      ::shutdown(from, SHUT_RDWR);
      ::shutdown(to, SHUT_RDWR);
    }
    void read_loop() {
      std::string block(kRead, '\0');
      for (;;) {
        const ssize_t n = ::read(from, block.data(), block.size());
        std::unique_lock g(lock);
        changed.wait(g, [&] { return stopped || queued < kQueued; });
        if (stopped) return;
        const Clock::time_point due = Clock::now() + delay;
        if (n <= 0) {
          queue.emplace_back(due, std::string());
          changed.notify_all();
          return;
        }
        queue.emplace_back(due, block.substr(0, static_cast<std::size_t>(n)));
        queued += static_cast<std::size_t>(n);
        changed.notify_all();
      }
    }
    void write_loop() {
      for (;;) {
        std::pair<Clock::time_point, std::string> next;
        {
          std::unique_lock g(lock);
          changed.wait(g, [&] { return stopped || !queue.empty(); });
          if (stopped) return;
          next = std::move(queue.front());
          queue.pop_front();
        }
        std::this_thread::sleep_until(next.first);
        if (next.second.empty()) {
          ::shutdown(to, SHUT_WR);
          return;
        }
        std::size_t sent = 0;
        while (sent < next.second.size()) {
          const ssize_t n = ::send(to, next.second.data() + sent, next.second.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) {
            stop();
            return;
          }
          sent += static_cast<std::size_t>(n);
        }
        {
          std::lock_guard g(lock);
          queued -= next.second.size();
        }
        changed.notify_all();
      }
    }
  };

  void accept_loop(int listener, std::uint16_t target_port) {
    while (!m_stop) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(target_port);
      ::inet_pton(AF_INET, m_target_address.c_str(), &a.sin_addr);
      if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        if (server >= 0) ::close(server);
        continue;
      }
      const int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(m_lock);
      if (m_stop) {
        ::close(client);
        ::close(server);
        return;
      }
      m_sockets.push_back(client);
      m_sockets.push_back(server);
      for (const auto& [from, to] : {std::pair{client, server}, std::pair{server, client}}) {
        auto pipe = std::make_shared<Pipe>();
        pipe->from = from;
        pipe->to = to;
        pipe->delay = m_delay;
        m_pipes.push_back(pipe);
        m_pump_threads.emplace_back([pipe] { pipe->read_loop(); });
        m_pump_threads.emplace_back([pipe] { pipe->write_loop(); });
      }
    }
  }

  std::string m_target_address;
  std::chrono::microseconds m_delay;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::vector<int> m_listeners;
  std::vector<std::thread> m_threads;
  std::mutex m_lock;
  std::vector<std::shared_ptr<Pipe>> m_pipes;
  std::vector<std::thread> m_pump_threads;
  std::vector<int> m_sockets;
};

}  // namespace nelvo::bench
