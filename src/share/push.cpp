// The uploader's side of a push: a downloader that cannot reach this node
// asked the routers for it, and this node connects out, greets the
// downloader with the file hash and its token, and then serves the request
// that comes back over that connection like any other.
//
// What must stay true:
//  - a push goes only to an address that passes the blocked, private and
//    excluded filters, on a port from 1 to 65535, and pushes start at least
//    500 ms apart, so a forged request cannot turn the node into a
//    connection flood;
//  - an outgoing push lives at most 15 s from its creation, greeting
//    included; a push-made connection waits at most 15 s for its request;
//  - no socket call blocks.
#include <cstdlib>

#include "core/net.h"
#include "overlay/kzar.h"
#include "overlay/nodes.h"
#include "share/upload.h"
#include "share/upload_wire.h"

namespace nelvo::share {

namespace {

constexpr std::uint32_t kPushLifeMs = 15000;
constexpr std::uint32_t kPushRequestWaitMs = 15000;
constexpr std::uint32_t kPushSpacingMs = 500;

}  // namespace

platform::ConnectOptions default_push_connect_options() {
  platform::ConnectOptions o;
  if (!core::g_net) return o;
  core::TSocksSettings s;
  core::g_net->apply_socks_proxy(s);
  if (s.SocksIP.empty()) return o;
  o.proxy.version = s.SocksVersion == 5 ? 5 : 4;
  o.proxy.host = s.SocksIP;
  o.proxy.port = static_cast<std::uint16_t>(std::strtoul(s.SocksPort.c_str(), nullptr, 10));
  o.proxy.username = s.SocksUsername;
  o.proxy.password = s.SocksPassword;
  return o;
}

std::optional<PushTarget> default_take_push_request() {
  using overlay::g_kzar;
  if (!g_kzar) return std::nullopt;
  auto r = g_kzar->take_push_request();
  if (!r) return std::nullopt;
  return PushTarget{r->ipv4, r->port, std::move(r->text)};
}

bool tupload::push_target_allowed(const PushTarget& t) const {
  if (t.port == 0 || t.ipv4 == 0) return false;
  if (m_env.is_blocked_address(t.ipv4)) return false;
  if (m_env.is_private_address_text(overlay::ipv4_text(t.ipv4))) return false;
  if (m_env.is_excluded_address && m_env.is_excluded_address(t.ipv4)) return false;
  return t.text.size() >= 20;
}

void tupload::start_next_push() {
  if (m_push_started && m_now - m_last_push_start < kPushSpacingMs) return;
  std::optional<PushTarget> target;
  on_main([&] { target = m_env.take_push_request(); });
  if (!target) return;
  // The request is dropped whatever happens to it; only a started push
  // counts for the spacing.
  if (!push_target_allowed(*target)) return;
  if (connect_push(*target)) {
    m_push_started = true;
    m_last_push_start = m_now;
  }
}

bool tupload::connect_push(const PushTarget& target) {
  const std::string_view text(target.text);
  // A token the greeting cannot carry drops the push rather than cutting it.
  auto greeting = encode_push_greeting(text.substr(0, 20), text.substr(20));
  if (!greeting) return false;
  const platform::ConnectOptions options =
      m_env.push_connect_options ? m_env.push_connect_options() : platform::ConnectOptions{};
  auto socket = platform::TcpSocket::connect({platform::Ipv4::from_memory(target.ipv4), target.port}, options);
  if (!socket) return false;
  Tpush_out p;
  p.connection = std::make_unique<UploadConnection>();
  p.connection->socket = std::move(*socket);
  p.connection->address = overlay::ipv4_text(target.ipv4);
  p.connection->port = target.port;
  p.connection->buffer = std::move(*greeting);
  p.connection->last_activity = m_now;
  p.created = m_now;
  m_push_out.push_back(std::move(p));
  return true;
}

void tupload::advance_pushes() {
  std::vector<Tpush_out> keep;
  for (auto& p : m_push_out) {
    UploadConnection& c = *p.connection;
    if (m_now - p.created >= kPushLifeMs) continue;  // abandoned: the socket closes with it
    if (!p.connected) {
      auto progress = c.socket.connect_progress();
      if (!progress) continue;
      if (!*progress) {
        keep.push_back(std::move(p));
        continue;
      }
      p.connected = true;
    }
    auto sent = c.socket.send(c.buffer);
    if (!sent) continue;
    c.buffer.erase(0, *sent);
    if (!c.buffer.empty()) {
      keep.push_back(std::move(p));
      continue;
    }
    // Greeting out: the connection now waits for the downloader's request.
    c.last_activity = m_now;
    m_push_made.push_back(std::move(p.connection));
  }
  m_push_out = std::move(keep);
}

void tupload::poll_push_connections() {
  auto list = std::move(m_push_made);
  m_push_made.clear();
  for (auto& c : list) {
    if (m_now - c->last_activity > kPushRequestWaitMs) continue;  // closed
    if (!c->socket.readable()) {
      m_push_made.push_back(std::move(c));
      continue;
    }
    if (read_next_request(c)) {
      // Not a kept connection: the slot rules apply in full.
      handle_request(std::move(c), false);
    } else if (c) {
      m_push_made.push_back(std::move(c));
    }
  }
}

}  // namespace nelvo::share
