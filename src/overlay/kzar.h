// tkzar: the overlay network's hub, a thread that only idles and holds the
// node's shared state; tpeer.send_message, the message queue of the peer
// links.
//
// Stand-in until the overlay network lands: the hub thread idles until it is
// asked to terminate, the start-up fields are kept as the process object sets
// them, stop_network() stops once and has no worker threads to end yet, and
// send_message() records the queued messages in order. The real hub replaces
// it in place.
//
// Invariants:
//  1. stop_network() does its work once; later calls return at once.
//  2. get_socks_type() reads the per-machine setting once and caches it.
//  3. Terminate() wakes the idle body at once; the destructor terminates and
//     waits before the members go.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/thread.h"
#include "core/types.h"

namespace nelvo::overlay {

class tkzar : public core::Thread {
 public:
  // The owner starts the thread (Start) once it has set the start-up fields.
  tkzar();
  ~tkzar() override;

  // Clears the state fields; the node counts as firewalled until a router
  // reports otherwise.
  void reset_state();

  // First IPv4 address of the local host name, in memory order (the byte
  // stored first is the first number), or nothing; never raises.
  static std::optional<std::uint32_t> local_address();

  // Stops the overlay once.
  void stop_network();
  int stop_count() const { return m_stop_count; }

  // The per-machine "socks_type": 0 none, 2 SOCKS 5 with credentials, any
  // other value SOCKS 4; read once and cached; 0 while nobody is signed in.
  std::uint8_t get_socks_type();

  // Asks the idle body to end and wakes it.
  void Terminate();

  // Start-up fields the process object sets.
  std::uint32_t m_local_ip = 0;
  ByteString m_local_ip_text;
  std::int32_t m_build_number = 0;
  std::int32_t m_startup_field = 0;

  // Logged in to the overlay network.
  bool connected = false;
  // Marked firewalled until a router reports otherwise.
  bool m_firewalled = true;

  // Where the per-machine settings come from (the profile store's location
  // values of machine identifier 0). Set by the process object; without it
  // every setting reads as not signed in.
  using SettingReader = std::function<std::int64_t(const WideString& field)>;
  static void set_setting_reader(SettingReader reader);

 protected:
  void Execute() override;

 private:
  std::mutex m_idle_lock;
  std::condition_variable m_idle;
  bool m_stopped = false;
  int m_stop_count = 0;
  std::optional<std::uint8_t> m_socks_type;
};

extern tkzar* g_kzar;

// One link to a router; the stand-in has none of its own.
class tpeer_link;

struct TQueuedMessage {
  const tpeer_link* link = nullptr;  // nullptr: every logged-in link
  std::uint8_t id = 0;
  ByteString payload;
};

class tpeer {
 public:
  // Queues a message for `link`, or for every logged-in link when it is
  // null, and returns at once.
  static void send_message(const tpeer_link* link, std::uint8_t id, const ByteString& payload);
  // What has been queued so far, oldest first, and emptying it (tests).
  static std::vector<TQueuedMessage> queued_messages();
  static void clear_queued_messages();
};

}  // namespace nelvo::overlay
