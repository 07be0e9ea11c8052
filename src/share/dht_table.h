// The overlay DHT's routing table: a binary tree of zones over the distance
// from the own id, whose leaves hold bins of at most 10 contacts.
//
// Invariants:
//  1. Every contact sits in the leaf reached by the bits of its distance
//     (id XOR own id), one bit per level; the own id and the zero id are
//     never held.
//  2. A leaf splits only when full, at level 126 or less, and when its index
//     is below 5 or its level at most 3; zones never merge.
//  3. A contact whose in-use count is above 0 (a lookup holds it) is never
//     freed by the table; only the small timer frees contacts, and only
//     dead ones (checked and never answered) past their expiry.
//  4. Only the owning DHT thread touches the table; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "share/dht_wire.h"

namespace nelvo::share {

class TRoutingZone;

// What the table reads of its node: the clock, the own id, the zone-timer
// list and the two actions its timers take.
struct RoutingContext {
  dht_id own_id;
  std::uint32_t now = 0;   // DHT clock, seconds
  std::uint64_t tick = 0;  // millisecond tick counter
  std::mt19937 rng{1};
  std::uint32_t refresh_slot = 0;        // the global refresh slot
  std::uint32_t last_received = 0;       // time of the last datagram; 0 none
  std::vector<TRoutingZone*> zone_timers;
  std::uint64_t zone_timer_removals = 0;  // zones taken off zone_timers so far
  std::function<void(const dht_id& target)> start_node_lookup;
  std::function<void(std::uint32_t ipv4, std::uint16_t udp_port)> send_hello_req;
};

class TContact {
 public:
  dht_id id;
  dht_id distance;
  std::uint32_t ipv4 = 0;
  std::uint16_t tcp_port = 0;
  std::uint16_t udp_port = 0;
  ContactType type = ContactType::unproven;
  std::uint32_t last_check = 0;
  std::uint32_t expiry = 0;
  std::uint32_t in_use = 0;
  std::uint32_t created = 0;
  std::uint32_t round_trip = 0;
  std::uint64_t hello_tick = 0;

  void assign(const dht_id& id, std::uint32_t ipv4, const dht_id& own_id, std::uint16_t tcp_port,
              std::uint16_t udp_port, std::uint32_t now);
  void mark_checked(std::uint32_t now);
  void mark_alive(std::uint32_t now);
  ContactRecord record() const { return {id, ipv4, udp_port, tcp_port, type}; }
};

// Contacts closest to `target` first (unsigned XOR order).
void sort_by_distance(std::vector<TContact*>& list, const dht_id& target);

class TRoutingBin {
 public:
  static constexpr std::size_t kSize = 10;
  ~TRoutingBin();

  // Takes the contact (true); a known id is moved to the newest place and the
  // call answers false (the caller still owns `c`).
  bool add(TContact* c);
  TContact* find_by_id(const dht_id& id) const;
  TContact* find_by_ip(std::uint32_t ipv4) const;
  TContact* oldest() const { return m_contacts.empty() ? nullptr : m_contacts.front(); }
  void push_to_bottom(TContact* c);
  void remove(TContact* c);  // takes it out without freeing
  void get_entries(std::vector<TContact*>& list) const { list = m_contacts; }
  bool set_alive(std::uint32_t ipv4, std::uint16_t udp_port, bool with_round_trip, std::uint32_t now,
                 std::uint64_t tick);
  std::size_t get_closest(ContactType max_type, const dht_id& target, bool mark_in_use, bool clear,
                          std::vector<TContact*>& list, std::size_t max_count) const;
  std::size_t size() const { return m_contacts.size(); }
  const std::vector<TContact*>& contacts() const { return m_contacts; }
  // When set the bin does not free its contacts (they moved on at a split).
  bool handed_over = false;

 private:
  std::vector<TContact*> m_contacts;  // oldest first
};

class TRoutingZone {
 public:
  TRoutingZone(RoutingContext& ctx, TRoutingZone* parent, std::uint32_t level, bool start_timers,
               const dht_id& index);
  ~TRoutingZone();
  TRoutingZone(const TRoutingZone&) = delete;
  TRoutingZone& operator=(const TRoutingZone&) = delete;

  bool add(const dht_id& id, std::uint32_t ipv4, ContactType type, std::uint16_t tcp_port, std::uint16_t udp_port);
  TContact* find_by_id(const dht_id& id) const;
  TContact* find_by_ip(std::uint32_t ipv4) const;
  void set_alive(std::uint32_t ipv4, std::uint16_t udp_port, bool with_round_trip);
  std::size_t get_closest(ContactType max_type, const dht_id& target, bool mark_in_use, bool clear,
                          std::vector<TContact*>& list, std::size_t max_count, const dht_id& distance) const;
  void random_sample(std::vector<TContact*>& list, std::size_t n);
  std::size_t contact_count() const;
  bool is_leaf() const { return m_bin != nullptr; }
  bool can_split() const;
  void split();
  void start_timer();
  void stop_timer();
  bool on_big_timer();
  void on_small_timer();
  void random_lookup();
  // One pass of the zone timers over the context's list.
  static void run_timers(RoutingContext& ctx);

  std::uint32_t level() const { return m_level; }
  const dht_id& index() const { return m_index; }
  TRoutingZone* child(int k) const { return m_child[k].get(); }
  TRoutingBin* bin() const { return m_bin.get(); }
  std::uint32_t big_timer = 0;
  std::uint32_t small_timer = 0;

 private:
  void top_entries(std::vector<TContact*>& list, int depth);
  std::unique_ptr<TRoutingZone> make_child(int k);

  RoutingContext& m_ctx;
  TRoutingZone* m_parent;
  std::unique_ptr<TRoutingZone> m_child[2];
  std::unique_ptr<TRoutingBin> m_bin;
  dht_id m_index;
  std::uint32_t m_level;
};

}  // namespace nelvo::share
