// A scripted overlay router on its own 127.0.0.x address, built from the
// link's byte layouts: it reads the opener, answers with the door reply of
// its script, reads the login, accepts it (or not) and then records every
// frame the leaf sends. Driven by pump(), never by a thread of its own.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "overlay/link.h"
#include "platform/socket.h"

namespace nelvo::overlay::testing {

struct RouterScript {
  std::uint8_t door = '8';
  std::uint16_t link_key = 0x2468;
  std::uint8_t key_index = 11;
  ByteString token = "TOKEN-0123456789";
  std::vector<RouterRecord> door_routers;
  // Replaces the door reply's bytes when set (bad lengths, odd ids).
  std::optional<ByteString> raw_door;
  bool answer_door = true;
  // The reply to the login: id 1 accepts; nothing: silence.
  std::optional<std::uint8_t> login_reply = msg_login_accepted;
};

class ScriptedRouter {
 public:
  struct Conn {
    platform::TcpSocket socket;
    ByteString buffer;
    int stage = 0;  // 0 opener, 1 login, 2 logged in
    ByteString opener;
    ByteString login_frame;
    std::vector<Frame> frames;  // after the login, payloads revealed
  };

  ScriptedRouter(platform::Ipv4 address, RouterScript script) : m_script(std::move(script)) {
    auto l = platform::TcpSocket::listen({address, 0});
    EXPECT_TRUE(l) << l.error().message;
    m_listener = std::move(*l);
    m_port = m_listener.local_endpoint()->port;
    m_address = address;
  }

  std::uint16_t port() const { return m_port; }
  platform::Ipv4 address() const { return m_address; }
  std::uint32_t ipv4() const { return m_address.to_memory(); }
  std::vector<Conn>& conns() { return m_conns; }
  LinkKeys keys() const {
    return {m_script.link_key, m_script.key_index, m_script.door == '<', m_script.door == '3'};
  }
  RouterScript& script() { return m_script; }
  // Stops listening: later connects are refused.
  void close_listener() { m_listener.close(); }

  void pump() {
    if (m_listener.is_open()) {
      for (;;) {
        auto a = m_listener.accept();
        if (!a || !*a) break;
        Conn c;
        c.socket = std::move(**a);
        m_conns.push_back(std::move(c));
      }
    }
    for (auto& c : m_conns) serve(c);
  }

  // Sends a frame to connection `i` (obscured as the link is).
  void send(std::size_t i, std::uint8_t id, const ByteString& payload) {
    send_raw(i, frame_message(id, obscure_payload(keys(), payload)));
  }
  void send_raw(std::size_t i, const ByteString& bytes) {
    std::size_t at = 0;
    for (int spin = 0; spin < 100000 && at < bytes.size(); ++spin) {
      auto n = m_conns.at(i).socket.send(std::string_view(bytes).substr(at));
      ASSERT_TRUE(n) << n.error().message;
      at += *n;
    }
    ASSERT_EQ(at, bytes.size());
  }

  // The login payload of connection `i`, revealed.
  ByteString login_payload(std::size_t i) {
    const auto& f = m_conns.at(i).login_frame;
    return f.size() < 3 ? ByteString() : reveal_payload(keys(), f.substr(3));
  }

 private:
  void serve(Conn& c) {
    if (!c.socket.is_open()) return;
    char buf[70000];
    auto n = c.socket.receive(buf);
    if (!n) {
      c.socket.close();
      return;
    }
    c.buffer.append(buf, *n);
    if (c.stage == 0 && c.buffer.size() >= 6) {
      c.opener = c.buffer.substr(0, 6);
      c.buffer.erase(0, 6);
      c.stage = 1;
      if (m_script.answer_door) {
        const ByteString door =
            m_script.raw_door ? *m_script.raw_door
                              : build_door_reply(m_script.door, m_port, 1, m_script.token, m_script.link_key,
                                                 m_script.key_index, m_script.door_routers);
        (void)c.socket.send(door);
      }
    }
    if (c.stage == 1) {
      Frame f;
      ByteString copy = c.buffer;
      if (take_frame(c.buffer, f) == FrameStatus::frame) {
        c.login_frame = copy.substr(0, copy.size() - c.buffer.size());
        c.stage = 2;
        if (m_script.login_reply)
          (void)c.socket.send(frame_message(*m_script.login_reply, ByteString("\2\0\0\0\2\0\0\0\2\0\0\0", 12)));
      }
    }
    if (c.stage == 2) {
      Frame f;
      while (take_frame(c.buffer, f) == FrameStatus::frame) {
        f.payload = reveal_payload(keys(), f.payload);
        c.frames.push_back(f);
      }
    }
  }

  RouterScript m_script;
  platform::TcpSocket m_listener;
  platform::Ipv4 m_address;
  std::uint16_t m_port = 0;
  std::vector<Conn> m_conns;
};

}  // namespace nelvo::overlay::testing
