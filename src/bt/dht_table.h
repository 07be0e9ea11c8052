// The mainline-DHT routing table: 160-bit ids, contacts, the binary tree of
// zones whose leaves hold bins of at most 10 contacts, the zone timers that
// refresh the tree and ping stale contacts, and the node file that keeps
// contacts across runs.
//
// Invariants:
//  1. A contact lives in the leaf reached from the root by following bit
//     `level` of its distance from the own id; an inner zone has exactly two
//     children and no bin.
//  2. Contacts are shared: a search may hold one after its zone dropped it.
//     A dead contact that a search holds (`in_use` > 0) stays in its bin.
//  3. Every zone whose timers run is in `timer_zones` exactly once; a zone is
//     removed from it before it is freed.
//  4. Times are second stamps handed in by the caller (the driven clock).
//  5. `m_by_address` holds every contact in the tree once, under its
//     address. Contacts enter and leave the tree, and change address, only
//     through the table's own calls; the bins are read from outside, never
//     changed.
//
// A contact's type (ContactType) moves: unproven at birth; an answer makes
// it fresh, proven or veteran by how long it has been known; a ping left
// unanswered moves it one step toward dead; a dead contact is dropped at its
// zone's next small timer once its `expires` has passed, unless a search
// holds it.
//
// Threads: the table belongs to its owner's thread (the engine thread);
// no mutex guards it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/types.h"

namespace nelvo::bt {

struct mdht_id {
  std::array<std::uint32_t, 5> w{};  // word 0 the most significant

  static mdht_id from_bytes(std::string_view twenty);  // network order; short input gives 0
  ByteString to_bytes() const;
  mdht_id operator^(const mdht_id& o) const;
  mdht_id shl(unsigned n) const;
  mdht_id add(const mdht_id& o) const;
  mdht_id add_small(std::uint32_t v) const;
  int bit(unsigned n) const;  // bit 0 the most significant; 0 above 159
  void set_bit(unsigned n, bool on);
  int compare_small(std::uint32_t v) const;  // -1, 0, 1
  bool is_zero() const { return compare_small(0) == 0; }
  bool operator==(const mdht_id&) const = default;
  // The first `prefix_bits` bits of `source`, every other bit random.
  static mdht_id random_prefix(const mdht_id& source, unsigned prefix_bits, std::mt19937& random);
};

// True when a is closer to `target` than b (unsigned words from word 0 on).
bool closer(const mdht_id& a, const mdht_id& b, const mdht_id& target);

// How far a contact is trusted, best first: an answer makes it fresh,
// proven after an hour of knowing it, veteran after two; each ping left
// unanswered moves it one step down, and dead is the last. The order is the
// node file's, and "at most" a type means "at least as trusted".
enum class ContactType : std::uint8_t { veteran = 0, proven = 1, fresh = 2, unproven = 3, dead = 4 };

// One contact.
struct tmdhtbucket {
  std::uint32_t address = 0;  // first octet in the lowest byte
  std::uint16_t port = 0;     // host order
  mdht_id id, distance;
  ContactType type = ContactType::unproven;
  std::uint32_t expires = 0;
  std::uint32_t in_use = 0;
  std::uint32_t created = 0, last_type_change = 0;

  static std::shared_ptr<tmdhtbucket> Create(std::uint32_t now);
  void set_contact(const mdht_id& contact_id, std::uint32_t ip, std::uint16_t p, const mdht_id& own);
  void note_answer(std::uint32_t now);
  void note_ping(std::uint32_t now);
};
using ContactPtr = std::shared_ptr<tmdhtbucket>;
using ContactList = std::vector<ContactPtr>;

// Sorts by ascending distance to `target`.
void sort_by_distance(ContactList& list, const mdht_id& target);

struct TMDHTRoutingBin {
  static constexpr std::size_t kSize = 10;
  ContactList contacts;  // oldest first

  ContactPtr find_by_address(std::uint32_t ip) const;
  ContactPtr find_by_id(const mdht_id& id) const;
  bool note_answer(std::uint32_t ip, std::uint16_t port, std::uint32_t now);
  std::size_t closest_to(ContactType max_type, const mdht_id& target, bool mark, bool clear, ContactList& list,
                         std::size_t max) const;
  bool add(const ContactPtr& c);
  void move_to_tail(const ContactPtr& c);
  ContactPtr oldest() const { return contacts.empty() ? nullptr : contacts.front(); }
};

class TMDHTRoutingTable;

struct TMDHTRoutingZone {
  std::unique_ptr<TMDHTRoutingZone> child[2];
  TMDHTRoutingZone* parent = nullptr;
  std::unique_ptr<TMDHTRoutingBin> bin;
  mdht_id zone_index;
  unsigned level = 0;
  std::uint32_t next_big_timer = 0, next_small_timer = 0;

  bool is_leaf() const { return bin != nullptr; }
};

// The tree and its owner's hooks.
class TMDHTRoutingTable {
 public:
  explicit TMDHTRoutingTable(const mdht_id& own, std::uint32_t now);
  ~TMDHTRoutingTable();

  const mdht_id& own_id() const { return m_own; }
  TMDHTRoutingZone& root() { return *m_root; }

  bool add(const mdht_id& id, std::uint32_t ip, std::uint16_t port, std::uint32_t now);
  ContactPtr find_by_address(std::uint32_t ip) const;
  ContactPtr find_by_id(const mdht_id& id) const;
  bool note_answer(std::uint32_t ip, std::uint16_t port, std::uint32_t now);
  std::size_t closest_to(ContactType max_type, const mdht_id& target, bool mark, bool clear, ContactList& list,
                         std::size_t max) const;
  void top_contacts(ContactList& list, std::size_t max);
  std::size_t count() const;

  // The zone timers: started for the root once the node file is loaded.
  void start_timers(TMDHTRoutingZone& z, std::uint32_t now);
  void stop_timers(TMDHTRoutingZone& z);
  bool on_big_timer(TMDHTRoutingZone& z, std::uint32_t now);
  void on_small_timer(TMDHTRoutingZone& z, std::uint32_t now);
  // The engine's pass over the zone list; `long_silence` as the engine sees it.
  void timer_pass(std::uint32_t now, bool long_silence);
  const std::vector<TMDHTRoutingZone*>& timer_zones() const { return m_timer_zones; }

  // Hooks: a KRPC ping to a contact, a node search toward a target.
  std::function<void(const ContactPtr&)> ping;
  std::function<void(const mdht_id&)> start_node_search;
  std::mt19937 random{12345};

 private:
  TMDHTRoutingZone* leaf_for(const mdht_id& distance) const;
  void split(TMDHTRoutingZone& z, std::uint32_t now);
  void consolidate(TMDHTRoutingZone& z, std::uint32_t now);
  std::unique_ptr<TMDHTRoutingZone> make_zone(TMDHTRoutingZone* parent, const mdht_id& index, unsigned level,
                                              std::uint32_t now);
  void forget_zone_tree(TMDHTRoutingZone& z);

  mdht_id m_own;
  std::unique_ptr<TMDHTRoutingZone> m_root;
  std::vector<TMDHTRoutingZone*> m_timer_zones;
  std::uint64_t m_timer_removals = 0;  // zones taken off m_timer_zones so far
  // Answers and node lists look contacts up by address for every datagram;
  // a walk over the whole tree each time was most of a busy node's work.
  std::unordered_multimap<std::uint32_t, tmdhtbucket*> m_by_address;
  void index_out(const tmdhtbucket& c);
  std::uint32_t m_next_refresh = 0;
};

// The node file: a 4-byte little-endian count, then 27-byte records.
inline constexpr std::size_t kNodeRecordSize = 27;
inline constexpr std::size_t kMaxSavedNodes = 200;
// Reads records from `bytes` into the table; how many were added.
int load_dht_nodes_bytes(std::string_view bytes, TMDHTRoutingTable& table, std::uint32_t now);
ByteString save_dht_nodes_bytes(TMDHTRoutingTable& table);
int load_dht_nodes(const ByteString& path, TMDHTRoutingTable& table, std::uint32_t now);
bool save_dht_nodes(const ByteString& path, TMDHTRoutingTable& table);

}  // namespace nelvo::bt
