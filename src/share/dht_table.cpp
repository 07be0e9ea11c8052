/*
 * Keeps the known DHT contacts in a binary tree of zones, branching on the bits of each contact's
 * XOR distance from this node's own id. Leaves hold the contacts in bins, and a full leaf splits
 * only where the tree may grow, so detail gathers near the own id. Lookups walk down the same
 * bits. run_timers drives upkeep: it starts lookups for zones, removes dead contacts and sends
 * hellos, whose answers return through set_alive. The zones share one RoutingContext with the
 * clock, the own id, the timer list and the callbacks, so it must outlive them.
 */
#include "share/dht_table.h"

#include <algorithm>

#include "core/failure.h"

namespace nelvo::share {

// --- TContact ---

void TContact::assign(const dht_id& new_id, std::uint32_t new_ipv4, const dht_id& own_id, std::uint16_t new_tcp,
                      std::uint16_t new_udp, std::uint32_t now) {
  id = new_id;
  distance = new_id.xor_with(own_id);
  ipv4 = new_ipv4;
  tcp_port = new_tcp;
  udp_port = new_udp;
  type = ContactType::unproven;
  // Expiry 0 means not yet scheduled; the first small timer pass over the bin sets it.
  expiry = 0;
  last_check = created = now;
  in_use = 0;
  round_trip = 0;
  hello_tick = 0;
}

// Counts a hello as unanswered in advance: the type drops a step now and only mark_alive raises it
// again. Calls within 10 seconds of the last check, or of creation, do nothing. With last_check
// 100, a call at 105 is ignored and one at 110 sets expiry to 230.
void TContact::mark_checked(std::uint32_t now) {
  if (now - last_check < 10 || type == ContactType::dead) return;
  last_check = now;
  expiry = now + 120;
  type = one_step_down(type);
}

// The rank comes from the time since creation, not from the number of replies. A contact created
// at 0 that answers at 5400 has one full hour, so it becomes proven until 10800.
void TContact::mark_alive(std::uint32_t now) {
  const std::uint32_t hours = (now - created) / 3600;
  if (hours == 0) {
    type = ContactType::fresh;
    expiry = now + 3600;
  } else if (hours == 1) {
    type = ContactType::proven;
    expiry = now + 5400;
  } else {
    type = ContactType::veteran;
    expiry = now + 7200;
  }
}

void sort_by_distance(std::vector<TContact*>& list, const dht_id& target) {
  // The distance is worked out anew against the target, since the stored distance field is
  // relative to the own id.
  std::stable_sort(list.begin(), list.end(), [&](const TContact* a, const TContact* b) {
    return a->id.xor_with(target) < b->id.xor_with(target);
  });
}

// --- TRoutingBin ---

TRoutingBin::~TRoutingBin() {
  if (!handed_over)
    for (auto* c : m_contacts) delete c;
}

// On false, for a known id or a full bin, c still belongs to the caller. On true the bin owns it
// and frees it in its destructor.
bool TRoutingBin::add(TContact* c) {
  if (auto* known = find_by_id(c->id)) {
    push_to_bottom(known);
    return false;
  }
  if (m_contacts.size() >= kSize) return false;
  m_contacts.push_back(c);
  return true;
}

TContact* TRoutingBin::find_by_id(const dht_id& id) const {
  for (auto* c : m_contacts)
    if (c->id == id) return c;
  return nullptr;
}

TContact* TRoutingBin::find_by_ip(std::uint32_t ipv4) const {
  for (auto* c : m_contacts)
    if (c->ipv4 == ipv4) return c;
  return nullptr;
}

void TRoutingBin::push_to_bottom(TContact* c) {
  auto it = std::find(m_contacts.begin(), m_contacts.end(), c);
  if (it == m_contacts.end() || it + 1 == m_contacts.end()) return;
  m_contacts.erase(it);
  m_contacts.push_back(c);
}

// Only takes the pointer out; the caller must delete the contact.
void TRoutingBin::remove(TContact* c) { std::erase(m_contacts, c); }

bool TRoutingBin::set_alive(std::uint32_t ipv4, std::uint16_t udp_port, bool with_round_trip, std::uint32_t now,
                            std::uint64_t tick) {
  for (auto* c : m_contacts) {
    if (c->ipv4 != ipv4 || c->udp_port != udp_port) continue;
    if (with_round_trip && c->hello_tick) c->round_trip = static_cast<std::uint32_t>(tick - c->hello_tick);
    c->mark_alive(now);
    return true;
  }
  return false;
}

// Contacts of a type above max_type are left out. With mark_in_use each contact returned holds one
// count that the caller must give back, because on_small_timer deletes no contact whose count is
// above 0.
std::size_t TRoutingBin::get_closest(ContactType max_type, const dht_id& target, bool mark_in_use, bool clear,
                                     std::vector<TContact*>& list, std::size_t max_count) const {
  if (m_contacts.empty()) return list.size();
  if (clear) list.clear();
  for (auto* c : m_contacts) {
    if (c->type > max_type) continue;
    if (mark_in_use) ++c->in_use;
    list.push_back(c);
  }
  sort_by_distance(list, target);
  while (list.size() > max_count) {
    // A contact cut from the list gives back its count, or it could never be deleted.
    if (mark_in_use && list.back()->in_use > 0) --list.back()->in_use;
    list.pop_back();
  }
  return list.size();
}

// --- TRoutingZone ---

TRoutingZone::TRoutingZone(RoutingContext& ctx, TRoutingZone* parent, std::uint32_t level, bool start_timers,
                           const dht_id& index)
    : m_ctx(ctx), m_parent(parent), m_bin(std::make_unique<TRoutingBin>()), m_index(index), m_level(level) {
  // The offset by index spreads the zones' passes: w[3] of 3 makes this zone due 3 seconds from
  // now.
  small_timer = ctx.now + index.w[3];
  if (start_timers) start_timer();
}

// Leaves the timer list, so run_timers never meets a destroyed zone.
TRoutingZone::~TRoutingZone() { stop_timer(); }

bool TRoutingZone::add(const dht_id& id, std::uint32_t ipv4, ContactType /*type*/, std::uint16_t tcp_port,
                       std::uint16_t udp_port) {
  if (id.is_zero() || id == m_ctx.own_id) return false;
  static core::FailureSite site("share dht: adding a contact");
  try {
    site.pass();
    const dht_id distance = m_ctx.own_id.xor_with(id);
    TRoutingZone* z = this;
    while (true) {
      if (!z->is_leaf()) {
        z = z->m_child[distance.bit(z->m_level)].get();
        continue;
      }
      // A known contact only gets its new address and ports; type, creation time and use count
      // stay, so it keeps its earned rank.
      if (auto* known = z->m_bin->find_by_id(id)) {
        known->ipv4 = ipv4;
        known->udp_port = udp_port;
        known->tcp_port = tcp_port;
        return true;
      }
      if (z->m_bin->size() >= TRoutingBin::kSize) {
        if (!z->can_split()) return false;
        // All contacts may land in the same child, leaving it full as well, so the loop descends
        // again and may split several times before there is room.
        z->split();
        continue;
      }
      // The unique_ptr frees the contact if the bin refuses it or throws; it is released only once
      // the bin owns it.
      auto c = std::make_unique<TContact>();
      c->assign(id, ipv4, m_ctx.own_id, tcp_port, udp_port, m_ctx.now);
      if (!z->m_bin->add(c.get())) return false;
      c.release();
      return true;
    }
  } catch (...) {
    site.drop();
    return false;
  }
}

TContact* TRoutingZone::find_by_id(const dht_id& id) const {
  const dht_id distance = m_ctx.own_id.xor_with(id);
  const TRoutingZone* z = this;
  while (!z->is_leaf()) z = z->m_child[distance.bit(z->m_level)].get();
  return z->m_bin->find_by_id(id);
}

// An address says nothing about the position in the tree, so both halves have to be searched.
TContact* TRoutingZone::find_by_ip(std::uint32_t ipv4) const {
  if (is_leaf()) return m_bin->find_by_ip(ipv4);
  if (auto* c = m_child[0]->find_by_ip(ipv4)) return c;
  return m_child[1]->find_by_ip(ipv4);
}

void TRoutingZone::set_alive(std::uint32_t ipv4, std::uint16_t udp_port, bool with_round_trip) {
  if (is_leaf()) {
    m_bin->set_alive(ipv4, udp_port, with_round_trip, m_ctx.now, m_ctx.tick);
    return;
  }
  m_child[0]->set_alive(ipv4, udp_port, with_round_trip);
  m_child[1]->set_alive(ipv4, udp_port, with_round_trip);
}

// distance must be the target XOR the own id: it steers the descent, while target orders the list.
std::size_t TRoutingZone::get_closest(ContactType max_type, const dht_id& target, bool mark_in_use, bool clear,
                                      std::vector<TContact*>& list, std::size_t max_count,
                                      const dht_id& distance) const {
  if (is_leaf()) return m_bin->get_closest(max_type, target, mark_in_use, clear, list, max_count);
  if (clear) list.clear();
  const int near = distance.bit(m_level);
  m_child[near]->get_closest(max_type, target, mark_in_use, false, list, max_count, distance);
  sort_by_distance(list, target);
  if (list.size() >= max_count) return list.size();
  // The far side only fills the free places, nearest first.
  const std::size_t have = list.size();
  // A separate list keeps the far side's trimming away from the near contacts and their use
  // counts. With max_count 10 and 7 found near, the far side may add 3.
  std::vector<TContact*> far;
  m_child[1 - near]->get_closest(max_type, target, mark_in_use, true, far, max_count - have, distance);
  list.insert(list.end(), far.begin(), far.end());
  sort_by_distance(list, target);
  return list.size();
}

void TRoutingZone::top_entries(std::vector<TContact*>& list, int depth) {
  if (is_leaf()) {
    const auto& c = m_bin->contacts();
    list.insert(list.end(), c.begin(), c.end());
    return;
  }
  // Out of depth, one randomly chosen leaf stands for the whole subtree, so a depth of 5 reads at
  // most 32 bins.
  if (depth <= 0) {
    TRoutingZone* z = this;
    while (!z->is_leaf()) z = z->m_child[m_ctx.rng() & 1].get();
    const auto& c = z->m_bin->contacts();
    list.insert(list.end(), c.begin(), c.end());
    return;
  }
  m_child[0]->top_entries(list, depth - 1);
  m_child[1]->top_entries(list, depth - 1);
}

void TRoutingZone::random_sample(std::vector<TContact*>& list, std::size_t n) {
  if (m_parent) return;
  list.clear();
  top_entries(list, 5);
  if (list.size() > n) list.resize(n);
}

std::size_t TRoutingZone::contact_count() const {
  if (is_leaf()) return m_bin->size();
  return m_child[0]->contact_count() + m_child[1]->contact_count();
}

// Any leaf down to level 3 may split; deeper, only those with index below 5, the ones nearest the
// own id. Index 4 at level 5 yields 8 and 9, which split no further.
bool TRoutingZone::can_split() const {
  return m_level <= 126 && (m_index.less_than_small(5) || m_level <= 3) && is_leaf() &&
         m_bin->size() == TRoutingBin::kSize;
}

std::unique_ptr<TRoutingZone> TRoutingZone::make_child(int k) {
  // The index spells the path from the root as bits: zone 2 has children 4 and 5.
  dht_id index = m_index.shift_left(1);
  if (k) index = index.add_small(1);
  return std::make_unique<TRoutingZone>(m_ctx, this, m_level + 1, true, index);
}

void TRoutingZone::split() {
  // Only leaves do timer work, so the zone leaves the list before it becomes an inner node.
  stop_timer();
  try {
    m_child[0] = make_child(0);
    m_child[1] = make_child(1);
    std::vector<TContact*> all;
    m_bin->get_entries(all);
    for (auto* c : all) {
      m_child[c->distance.bit(m_level)]->m_bin->add(c);
    }
    // Set before the reset, or the old bin's destructor would free contacts the children now own.
    m_bin->handed_over = true;
    m_bin.reset();
  } catch (...) {
    // The zone stays the leaf it was: its own bin still owns every contact,
    // so the children's bins give theirs up unfreed, and its timer runs
    // again. The caller learns of the failure; a split that failed quietly
    // would be tried again at once, forever.
    for (auto& child : m_child) {
      if (child && child->m_bin) child->m_bin->handed_over = true;
      child.reset();
    }
    start_timer();
    throw;
  }
}

void TRoutingZone::start_timer() {
  big_timer = m_ctx.now + 60 * m_index.w[3] + 10;
  if (std::find(m_ctx.zone_timers.begin(), m_ctx.zone_timers.end(), this) == m_ctx.zone_timers.end())
    m_ctx.zone_timers.push_back(this);
}

void TRoutingZone::stop_timer() {
  if (std::erase(m_ctx.zone_timers, this) > 0) ++m_ctx.zone_timer_removals;
}

bool TRoutingZone::on_big_timer() {
  if (!is_leaf()) return false;
  // Zones near the own id or high in the tree are always refreshed, others only with at least 4
  // free places.
  if (m_index.less_than_small(5) || m_level < 4 || TRoutingBin::kSize - m_bin->size() >= 4) {
    random_lookup();
    return true;
  }
  return false;
}

void TRoutingZone::random_lookup() {
  // Builds a distance that starts with this zone's path and is random below it, then XORs it with
  // the own id to get an id inside the zone. Index 5 at level 3 fixes the first bits as 101.
  dht_id t = m_index.shift_left(128 - m_level);
  t = t.keep_prefix_random(m_level, m_ctx.rng);
  const dht_id target = t.xor_with(m_ctx.own_id);
  if (m_ctx.start_node_lookup) m_ctx.start_node_lookup(target);
}

void TRoutingZone::on_small_timer() {
  if (!is_leaf()) return;
  const std::uint32_t now = m_ctx.now;
  std::vector<TContact*> all;
  m_bin->get_entries(all);
  for (auto* c : all) {
    if (c->type == ContactType::dead) {
      // A dead contact stays until its expiry passes, so a late answer can still revive it through
      // set_alive.
      if (c->expiry != 0 && c->expiry <= now && c->in_use == 0) {
        m_bin->remove(c);
        delete c;
      }
    } else if (c->expiry == 0) {
      c->expiry = now;
    }
  }
  if (m_bin->size() < 7) return;
  TContact* candidate = m_bin->oldest();
  // A contact not yet due goes to the end of the bin and no hello is sent in this pass.
  if (candidate->expiry >= now || candidate->type == ContactType::dead) {
    m_bin->push_to_bottom(candidate);
    return;
  }
  candidate->mark_checked(now);
  candidate->hello_tick = m_ctx.tick;
  if (m_ctx.send_hello_req) m_ctx.send_hello_req(candidate->ipv4, candidate->udp_port);
}

void TRoutingZone::run_timers(RoutingContext& ctx) {
  const std::uint32_t now = ctx.now;
  // After more than 900 seconds of silence zones are refreshed before their own timer is due; 0
  // means nothing was ever received.
  const bool forced = ctx.last_received != 0 && now - ctx.last_received > 900;
  // A refresh may split nothing, but a small timer never changes the list;
  // iterate over a copy since lookups started here may not touch it either.
  // The list is searched only once a zone has left it during this pass: the
  // pass runs every second on every node, and a search per zone made it
  // quadratic in the zone count.
  const auto zones = ctx.zone_timers;
  const std::uint64_t removals = ctx.zone_timer_removals;
  for (auto* z : zones) {
    if (ctx.zone_timer_removals != removals &&
        std::find(ctx.zone_timers.begin(), ctx.zone_timers.end(), z) == ctx.zone_timers.end())
      continue;
    // on_big_timer comes last because it starts the lookup. The shared slot spaces lookups 10
    // seconds apart: one at 1000 holds back all zones until 1010 and, unless forced, this one
    // until 4600. A zone that declines uses no slot and is asked again next pass.
    if (now >= ctx.refresh_slot && (now >= z->big_timer || forced) && z->on_big_timer()) {
      z->big_timer = now + 3600;
      ctx.refresh_slot = now + 10;
    }
    if (now >= z->small_timer) {
      z->on_small_timer();
      z->small_timer = now + 60;
    }
  }
}

}  // namespace nelvo::share
