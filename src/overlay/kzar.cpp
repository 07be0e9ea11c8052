#include "overlay/kzar.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace nelvo::overlay {

tkzar* g_kzar = nullptr;

namespace {

std::mutex g_reader_lock;
tkzar::SettingReader g_reader;

std::mutex g_peer_lock;
std::vector<TQueuedMessage> g_queue;

}  // namespace

void tkzar::set_setting_reader(SettingReader reader) {
  std::lock_guard lock(g_reader_lock);
  g_reader = std::move(reader);
}

tkzar::tkzar() { reset_state(); }

tkzar::~tkzar() {
  Terminate();
  WaitFor();
}

void tkzar::Execute() {
  std::unique_lock lock(m_idle_lock);
  m_idle.wait(lock, [this] { return Terminated(); });
}

void tkzar::Terminate() {
  {
    std::lock_guard lock(m_idle_lock);
    core::Thread::Terminate();
  }
  m_idle.notify_all();
}

void tkzar::reset_state() {
  connected = false;
  m_firewalled = true;
  m_socks_type.reset();
}

std::optional<std::uint32_t> tkzar::local_address() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  std::optional<std::uint32_t> result;
  for (auto* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr) {
      std::uint32_t value = 0;
      std::memcpy(&value, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, 4);
      result = value;
      break;
    }
  }
  freeaddrinfo(found);
  return result;
}

void tkzar::stop_network() {
  if (m_stopped) return;
  m_stopped = true;
  ++m_stop_count;
}

std::uint8_t tkzar::get_socks_type() {
  if (!m_socks_type) {
    SettingReader reader;
    {
      std::lock_guard lock(g_reader_lock);
      reader = g_reader;
    }
    m_socks_type = static_cast<std::uint8_t>(reader ? reader(u"socks_type") : 0);
  }
  return *m_socks_type;
}

void tpeer::send_message(const tpeer_link* link, std::uint8_t id, const ByteString& payload) {
  std::lock_guard lock(g_peer_lock);
  g_queue.push_back({link, id, payload});
}

std::vector<TQueuedMessage> tpeer::queued_messages() {
  std::lock_guard lock(g_peer_lock);
  return g_queue;
}

void tpeer::clear_queued_messages() {
  std::lock_guard lock(g_peer_lock);
  g_queue.clear();
}

}  // namespace nelvo::overlay
