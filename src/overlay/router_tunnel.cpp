// Call tunnels and the tunnel port pairs at the router.
//
// A caller that cannot reach a leaf opens a front-door connection whose
// first frame (id 5) names the leaf; the router then relays the caller's
// blocks to the leaf as messages 3 and the leaf's messages 14 back to the
// caller. What must stay true:
//  - a tunnel reads from its caller only while its leaf's queue holds fewer
//    than 2 frames, so a slow leaf throttles its caller;
//  - at most 64 KiB wait toward a caller; past that the tunnel is closed;
//  - a tunnel that is closed leaves both lists at once and its leaf hears
//    of it (message 6), except when the leaf itself goes;
//  - only a leaf's own proven identity can set or clear port pairs on its
//    other logged-in places.
#include <algorithm>

#include "core/failure.h"
#include "core/bytes.h"
#include "overlay/link.h"
#include "overlay/router.h"
#include "overlay/router_push.h"
#include "overlay/router_wire.h"

namespace nelvo::overlay {

namespace {

constexpr std::uint32_t kTunnelIdleMs = 120001;
constexpr std::uint32_t kTunnelSendStallMs = 20000;
constexpr std::size_t kTunnelBufferMax = 65536;
constexpr std::size_t kTunnelBufferWarn = 16384;
constexpr std::size_t kTunnelPiece = 1024;

ByteString id_bytes(std::uint32_t id) {
  ByteString b;
  core::put_le32(b, id);
  return b;
}

// Fields of a ";"-separated text; the last one takes the rest.
std::vector<std::string_view> split_fields(std::string_view text, std::size_t count) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < count) {
    const std::size_t at = text.find(';');
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  out.push_back(text);
  return out;
}

std::optional<std::uint16_t> port_text(std::string_view t) {
  if (t.empty() || t.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

TunnelPortTable& trouter::tunnel_table() {
  return m_settings.tunnel_ports ? *m_settings.tunnel_ports : hub_tunnel_ports();
}

void trouter::queue_plain(tlocal& leaf, std::uint8_t id, const ByteString& payload) {
  if (leaf.drop || payload.size() > kMaxFramePayload) return;
  leaf.queue.push_back(frame_message(id, payload));
}

// --- port pairs ---------------------------------------------------------------------

void trouter::release_tunnel_ports(tlocal& leaf) {
  if (leaf.tunnel_ports != std::array<std::uint16_t, 4>{}) {
    tunnel_close_ports(tunnel_table(), leaf.tunnel_ports[0], leaf.tunnel_ports[1]);
    tunnel_close_ports(tunnel_table(), leaf.tunnel_ports[2], leaf.tunnel_ports[3]);
  }
  leaf.tunnel_ports = {};
  leaf.tunnel = false;
}

void trouter::tunnel_ports_on(tlocal& leaf, const ByteString& payload) {
  const auto f = split_fields(payload, 5);
  if (f.size() < 5) return;
  std::array<std::uint16_t, 4> ports{};
  for (std::size_t i = 0; i < 4; ++i) {
    auto p = port_text(f[i]);
    if (!p) return;
    ports[i] = *p;
  }
  const std::string_view uid = f[4];
  // A pair the sender held before leaves the table with the new one in.
  auto take = [&](tlocal& l) {
    if (l.tunnel_ports != std::array<std::uint16_t, 4>{}) release_tunnel_ports(l);
    l.tunnel_ports = ports;
    l.tunnel = ports[0] != 0 && ports[1] != 0;
  };
  take(leaf);
  // The other places of the same identity get the pairs too; a uid the
  // sender has not proven names nobody else.
  if (!leaf.uid.empty() && uid == leaf.uid)
    for (auto& o : m_leaves)
      if (o.get() != &leaf && o->logged_in && !o->drop && o->uid == leaf.uid) take(*o);
  tunnel_open_ports(tunnel_table(), ports[0], ports[1]);
  tunnel_open_ports(tunnel_table(), ports[2], ports[3]);
}

void trouter::tunnel_ports_off(tlocal& leaf, const ByteString& payload) {
  release_tunnel_ports(leaf);
  if (leaf.uid.empty() || payload != leaf.uid) return;
  for (auto& o : m_leaves)
    if (o.get() != &leaf && o->uid == leaf.uid) release_tunnel_ports(*o);
}

// --- tunnels ----------------------------------------------------------------------------

bool trouter::open_tunnel(tdoor& d, const ByteString& p) {
  const auto request = read_tunnel_request(p);
  if (!request) return false;
  const std::uint32_t ipv4 = request->ipv4;
  const std::uint16_t port = request->port;
  const ByteString& value = request->value;
  const ByteString& nick = request->nick;
  const ByteString& text = request->text;
  tlocal* leaf = nullptr;
  for (auto& l : m_leaves)
    if (l->tunnel && l->logged_in && !l->drop && l->ipv4 == ipv4 && l->announced_port == port && l->nick == nick) {
      leaf = l.get();
      break;
    }
  if (!leaf) return false;
  auto t = std::make_unique<ttunnel>();
  t->owner = leaf;
  t->socket = std::move(d.socket);
  t->id = static_cast<std::uint32_t>(t->socket.fd());
  t->send_buffer = ByteString("\7\0\0\0", 4);  // the caller's acceptance
  t->last_activity = m_now;
  ByteString call = id_bytes(t->id);
  core::put_le32(call, d.ipv4);
  call += value + text;
  call.push_back('\0');
  queue_plain(*leaf, msg_tunnel_call, call);
  leaf->tunnels.push_back(t.get());
  m_tunnels.push_back(std::move(t));
  return true;
}

void trouter::close_tunnel(ttunnel& t) {
  if (t.owner) {
    send_to_leaf(*t.owner, msg_tunnel_closed, id_bytes(t.id));
    std::erase(t.owner->tunnels, &t);
    t.owner = nullptr;
  }
  t.socket.close();
}

void trouter::close_leaf_tunnels(tlocal& leaf) {
  for (ttunnel* t : leaf.tunnels) {
    t->owner = nullptr;
    t->socket.close();
  }
  leaf.tunnels.clear();
  std::erase_if(m_tunnels, [](const std::unique_ptr<ttunnel>& t) { return !t->owner; });
}

void trouter::relay_tunnels() {
  for (std::size_t i = 0; i < m_tunnels.size();) {
    bool keep = false;
    try {
      keep = relay_tunnel(*m_tunnels[i]);
    } catch (...) {
      close_tunnel(*m_tunnels[i]);
      static core::FailureSite site("overlay router: tunnel relay");
      site.drop();
    }
    if (keep)
      ++i;
    else
      m_tunnels.erase(m_tunnels.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

bool trouter::relay_tunnel(ttunnel& t) {
  if (!t.owner || !t.socket.is_open()) {
    close_tunnel(t);
    return false;
  }
  if (m_now - t.last_activity >= kTunnelIdleMs) {
    close_tunnel(t);
    return false;
  }
  tlocal& leaf = *t.owner;
  if (leaf.queue.size() < 2) {
    char buf[4096];
    if (t.head.size() < 4) {
      auto got = t.socket.receive(std::span<char>(buf, 4 - t.head.size()));
      if (!got) {
        close_tunnel(t);
        return false;
      }
      if (*got > 0) {
        t.head.append(buf, *got);
        if (t.head.size() == 4) {
          t.partial.clear();
          t.last_activity = m_now;
        }
      }
    }
    if (t.head.size() == 4) {
      const std::size_t length = core::le16_at(t.head, 1);
      while (t.partial.size() < length) {
        auto got = t.socket.receive(std::span<char>(buf, std::min(sizeof buf, length - t.partial.size())));
        if (!got) {
          close_tunnel(t);
          return false;
        }
        if (*got == 0) break;
        t.partial.append(buf, *got);
        t.last_activity = m_now;
      }
      if (t.partial.size() == length) {
        ByteString block(1, t.head[3]);
        block += id_bytes(t.id);
        block += t.partial;
        queue_plain(leaf, msg_tunnel_block, block);
        t.head.clear();
        t.partial.clear();
      }
    }
  }
  while (!t.send_buffer.empty()) {
    auto sent = t.socket.send(std::string_view(t.send_buffer).substr(0, kTunnelPiece));
    if (!sent) {
      close_tunnel(t);
      return false;
    }
    if (*sent == 0) {
      if (t.blocked_since != 0 && m_now - t.blocked_since > kTunnelSendStallMs) {
        close_tunnel(t);
        return false;
      }
      if (t.blocked_since == 0) t.blocked_since = m_now;
      break;
    }
    t.send_buffer.erase(0, *sent);
    t.blocked_since = t.send_buffer.empty() ? 0 : m_now;
  }
  return true;
}

void trouter::tunnel_data_from_leaf(tlocal& leaf, const ByteString& p) {
  if (p.size() < 5) return;
  const std::uint32_t id = core::le32_at(p, 0);
  auto it = std::find_if(leaf.tunnels.begin(), leaf.tunnels.end(), [&](const ttunnel* t) { return t->id == id; });
  if (it == leaf.tunnels.end()) {
    queue_plain(leaf, msg_tunnel_closed, id_bytes(id));
    return;
  }
  ttunnel& t = **it;
  if (t.send_buffer.size() >= kTunnelBufferMax) {
    queue_plain(leaf, msg_tunnel_closed, id_bytes(id));
    leaf.tunnels.erase(it);
    t.owner = nullptr;
    t.socket.close();
    std::erase_if(m_tunnels, [&](const std::unique_ptr<ttunnel>& x) { return x.get() == &t; });
    return;
  }
  if (t.send_buffer.size() >= kTunnelBufferWarn) {
    ByteString warn = id_bytes(id);
    core::put_le32(warn, static_cast<std::uint32_t>(t.send_buffer.size()));
    queue_plain(leaf, msg_tunnel_full, warn);
  }
  t.send_buffer.append(p, 4, ByteString::npos);
}

void trouter::tunnel_close_from_leaf(tlocal& leaf, const ByteString& p) {
  if (p.size() < 4) return;
  const std::uint32_t id = core::le32_at(p, 0);
  auto it = std::find_if(leaf.tunnels.begin(), leaf.tunnels.end(), [&](const ttunnel* t) { return t->id == id; });
  if (it == leaf.tunnels.end()) return;
  ttunnel* t = *it;
  leaf.tunnels.erase(it);
  t->owner = nullptr;
  t->socket.close();
  std::erase_if(m_tunnels, [&](const std::unique_ptr<ttunnel>& x) { return x.get() == t; });
}

}  // namespace nelvo::overlay
