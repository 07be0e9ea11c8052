/*
 * Keeps the DHT's contacts in a binary tree keyed by XOR distance from our own id, and answers
 * lookups by id, address or closeness to a target. A contact enters through the table's add, which
 * walks the distance bits to a leaf and splits that leaf when it is full and may grow. Answers
 * renew a contact, while the timer pass pings stale ones, drops dead ones and starts refresh
 * searches through callbacks. An address index and the timer list hold raw pointers into the tree,
 * so an entry must leave them before its contact or zone is freed. The last part loads and saves a
 * selection of contacts as a file.
 */
#include "bt/dht_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/bytes.h"
#include "overlay/nodes.h"

namespace nelvo::bt {

// --- ids -------------------------------------------------------------------------------

mdht_id mdht_id::from_bytes(std::string_view b) {
  // Fewer than 20 bytes give the zero id, which the table's add refuses; bytes past the 20th are
  // ignored. Words are read big-endian, so w[0] is the most significant and comparing words in
  // index order compares the ids as numbers.
  mdht_id r;
  if (b.size() < 20) return r;
  for (std::size_t i = 0; i < 5; ++i) r.w[i] = core::be32_at(b, i * 4);
  return r;
}

ByteString mdht_id::to_bytes() const {
  ByteString s;
  for (std::uint32_t v : w) core::put_be32(s, v);
  return s;
}

mdht_id mdht_id::operator^(const mdht_id& o) const {
  mdht_id r;
  for (std::size_t i = 0; i < 5; ++i) r.w[i] = w[i] ^ o.w[i];
  return r;
}

// Whole words move first, then the remaining bits. With n = 33, words is 1 and bits is 1, so
// r.w[0] becomes w[1] << 1 with the top bit of w[2] in its lowest place.
mdht_id mdht_id::shl(unsigned n) const {
  if (n == 0) return *this;
  mdht_id r;
  if (n >= 160) return r;
  const unsigned words = n / 32, bits = n % 32;
  for (std::size_t i = 0; i < 5; ++i) {
    const std::size_t from = i + words;
    if (from >= 5) break;
    std::uint32_t v = w[from] << bits;
    // With bits at 0 the right shift would be by 32, which is undefined for a 32-bit value, hence
    // the guard.
    if (bits != 0 && from + 1 < 5) v |= w[from + 1] >> (32 - bits);
    r.w[i] = v;
  }
  return r;
}

mdht_id mdht_id::add(const mdht_id& o) const {
  if (o.is_zero()) return *this;
  mdht_id r;
  std::uint64_t carry = 0;
  // Runs from the least significant word up, with a 64-bit sum so the carry survives in its upper
  // half. A carry out of w[0] is lost, so the sum wraps at 2^160.
  for (int i = 4; i >= 0; --i) {
    const std::uint64_t s = static_cast<std::uint64_t>(w[static_cast<std::size_t>(i)]) + o.w[static_cast<std::size_t>(i)] + carry;
    r.w[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(s);
    carry = s >> 32;
  }
  return r;
}

mdht_id mdht_id::add_small(std::uint32_t v) const {
  mdht_id o;
  o.w[4] = v;
  return add(o);
}

// Bit 0 is the most significant bit of w[0] and bit 159 the lowest of w[4]. The tree relies on
// this order: a zone at level n chooses its child by bit n.
int mdht_id::bit(unsigned n) const {
  if (n > 159) return 0;
  return static_cast<int>((w[n / 32] >> (31 - n % 32)) & 1u);
}

void mdht_id::set_bit(unsigned n, bool on) {
  if (n > 159) return;
  const std::uint32_t m = 1u << (31 - n % 32);
  if (on) w[n / 32] |= m;
  else w[n / 32] &= ~m;
}

int mdht_id::compare_small(std::uint32_t v) const {
  if (w[0] || w[1] || w[2] || w[3]) return 1;
  return w[4] < v ? -1 : w[4] > v ? 1 : 0;
}

// All 160 bits are drawn at random, then the first prefix_bits are overwritten from the source. A
// prefix of 0 leaves the id wholly random, and 160 or more copies the source.
mdht_id mdht_id::random_prefix(const mdht_id& source, unsigned prefix_bits, std::mt19937& random) {
  mdht_id r;
  for (auto& v : r.w) v = static_cast<std::uint32_t>(random());
  for (unsigned n = 0; n < std::min(prefix_bits, 160u); ++n) r.set_bit(n, source.bit(n) != 0);
  return r;
}

// The first word whose XOR with the target differs decides. Equal distances return false both
// ways, as the strict ordering needed by the sort below demands.
bool closer(const mdht_id& a, const mdht_id& b, const mdht_id& target) {
  for (std::size_t i = 0; i < 5; ++i) {
    const std::uint32_t x = a.w[i] ^ target.w[i], y = b.w[i] ^ target.w[i];
    if (x != y) return x < y;
  }
  return false;
}

void sort_by_distance(ContactList& list, const mdht_id& target) {
  std::stable_sort(list.begin(), list.end(), [&target](const ContactPtr& a, const ContactPtr& b) {
    return closer(a->id, b->id, target);
  });
}

// --- contacts ---------------------------------------------------------------------------

ContactPtr tmdhtbucket::Create(std::uint32_t now) {
  auto c = std::make_shared<tmdhtbucket>();
  c->created = c->last_type_change = now;
  return c;
}

void tmdhtbucket::set_contact(const mdht_id& contact_id, std::uint32_t ip, std::uint16_t p, const mdht_id& own) {
  id = contact_id;
  address = ip;
  port = p;
  // The distance is cached because splitting and the address lookup find a contact's side of the
  // tree from it. It must be recomputed whenever the id changes.
  distance = contact_id ^ own;
}

// The longer a contact has been known, the longer one answer keeps it. Created at 1000 and
// answering at 4600, it is one hour old, becomes proven and expires at 10000. A clock earlier than
// the creation time counts as age zero.
void tmdhtbucket::note_answer(std::uint32_t now) {
  const std::uint32_t hours = now >= created ? (now - created) / 3600 : 0;
  if (hours == 0) {
    type = ContactType::fresh;
    expires = now + 3600;
  } else if (hours == 1) {
    type = ContactType::proven;
    expires = now + 5400;
  } else {
    type = ContactType::veteran;
    expires = now + 7200;
  }
}

// Moves the type one step toward dead and allows 120 s before the next expiry; note_answer undoes
// this by setting the type from the age again. Calls within 10 s of the last step change nothing,
// so a burst of pings costs one step.
void tmdhtbucket::note_ping(std::uint32_t now) {
  if (type == ContactType::dead || now - last_type_change < 10) return;
  last_type_change = now;
  expires = now + 120;
  type = static_cast<ContactType>(std::to_underlying(type) + 1);
}

// --- bins ----------------------------------------------------------------------------------

ContactPtr TMDHTRoutingBin::find_by_address(std::uint32_t ip) const {
  for (const auto& c : contacts)
    if (c->address == ip) return c;
  return nullptr;
}

ContactPtr TMDHTRoutingBin::find_by_id(const mdht_id& id) const {
  for (const auto& c : contacts)
    if (c->id == id) return c;
  return nullptr;
}

bool TMDHTRoutingBin::note_answer(std::uint32_t ip, std::uint16_t port, std::uint32_t now) {
  for (const auto& c : contacts) {
    if (c->address == ip && c->port == port) {
      c->note_answer(now);
      return true;
    }
  }
  return false;
}

// Adds this bin's contacts to whatever the list already holds, then sorts and cuts the whole, so
// entries from an earlier bin can be pushed out too. The result is the size of the whole list.
std::size_t TMDHTRoutingBin::closest_to(ContactType max_type, const mdht_id& target, bool mark, bool clear,
                                        ContactList& list, std::size_t max) const {
  if (clear) list.clear();
  for (const auto& c : contacts) {
    if (c->type > max_type) continue;
    list.push_back(c);
    if (mark) ++c->in_use;
  }
  sort_by_distance(list, target);
  while (list.size() > max) {
    // A contact cut from the list gives back its mark, so in_use stays raised just for those the
    // caller receives. on_small_timer keeps a dead contact while that count is above zero.
    if (mark && list.back()->in_use > 0) --list.back()->in_use;
    list.pop_back();
  }
  return list.size();
}

// A known id is moved to the tail and reported as false, as is a full bin; true means a contact
// was really appended.
bool TMDHTRoutingBin::add(const ContactPtr& c) {
  for (const auto& have : contacts) {
    if (have->id == c->id) {
      move_to_tail(have);
      return false;
    }
  }
  if (contacts.size() >= kSize) return false;
  contacts.push_back(c);
  return true;
}

void TMDHTRoutingBin::move_to_tail(const ContactPtr& c) {
  auto it = std::find(contacts.begin(), contacts.end(), c);
  if (it == contacts.end()) return;
  // `c` may refer to the very element being erased, so a copy keeps the contact alive until it is
  // back at the tail.
  ContactPtr keep = *it;
  contacts.erase(it);
  contacts.push_back(std::move(keep));
}

// --- the tree -------------------------------------------------------------------------------

TMDHTRoutingTable::TMDHTRoutingTable(const mdht_id& own, std::uint32_t now) : m_own(own) {
  m_root = std::make_unique<TMDHTRoutingZone>();
  m_root->bin = std::make_unique<TMDHTRoutingBin>();
  m_root->next_small_timer = now;
}

TMDHTRoutingTable::~TMDHTRoutingTable() = default;

std::unique_ptr<TMDHTRoutingZone> TMDHTRoutingTable::make_zone(TMDHTRoutingZone* parent, const mdht_id& index,
                                                               unsigned level, std::uint32_t now) {
  auto z = std::make_unique<TMDHTRoutingZone>();
  z->parent = parent;
  z->zone_index = index;
  z->level = level;
  z->bin = std::make_unique<TMDHTRoutingBin>();
  // The index staggers the zones: siblings 2 and 3 get their first small timer 2 s and 3 s from
  // now, which spreads the pings.
  z->next_small_timer = now + index.w[4];
  return z;
}

void TMDHTRoutingTable::start_timers(TMDHTRoutingZone& z, std::uint32_t now) {
  // The first refresh is staggered by a minute per index: index 3 gives 190 s. By the split rule
  // in add, an index never exceeds 15, so the longest first wait is 910 s.
  z.next_big_timer = now + 60 * z.zone_index.w[4] + 10;
  if (std::find(m_timer_zones.begin(), m_timer_zones.end(), &z) == m_timer_zones.end()) m_timer_zones.push_back(&z);
}

// Must run before a zone is freed, since the list holds raw pointers. The removal count tells a
// running timer_pass that its copy of the list may be out of date.
void TMDHTRoutingTable::stop_timers(TMDHTRoutingZone& z) {
  if (std::erase(m_timer_zones, &z) > 0) ++m_timer_removals;
}

void TMDHTRoutingTable::forget_zone_tree(TMDHTRoutingZone& z) {
  stop_timers(z);
  for (auto& c : z.child)
    if (c) forget_zone_tree(*c);
}

// Bit 0 of the distance picks the root's child, bit 1 the next, and so on. Child 0 is the side
// sharing that bit with our own id, so low zone indexes lie nearest to us.
TMDHTRoutingZone* TMDHTRoutingTable::leaf_for(const mdht_id& distance) const {
  TMDHTRoutingZone* z = m_root.get();
  while (!z->is_leaf()) z = z->child[distance.bit(z->level)].get();
  return z;
}

void TMDHTRoutingTable::split(TMDHTRoutingZone& z, std::uint32_t now) {
  stop_timers(z);
  // The index is the path from the root read as a number, so zone 2 has children 4 and 5.
  // on_big_timer turns it back into a distance prefix.
  const mdht_id twice = z.zone_index.shl(1);
  z.child[0] = make_zone(&z, twice, z.level + 1, now);
  z.child[1] = make_zone(&z, twice.add_small(1), z.level + 1, now);
  start_timers(*z.child[0], now);
  start_timers(*z.child[1], now);
  // The shared pointers are moved across in their old order, so the oldest stays in front and the
  // address index stays valid. All of them may land in one child, in which case add splits again.
  for (auto& c : z.bin->contacts) z.child[c->distance.bit(z.level)]->bin->contacts.push_back(c);
  z.bin.reset();
}

// From a leaf it starts at the parent. Two leaf children holding fewer than 5 contacts together
// are merged into their parent, and the attempt then repeats one level up until a pair does not
// qualify.
void TMDHTRoutingTable::consolidate(TMDHTRoutingZone& z, std::uint32_t now) {
  if (z.is_leaf()) {
    if (z.parent) consolidate(*z.parent, now);
    return;
  }
  auto& a = *z.child[0];
  auto& b = *z.child[1];
  if (!a.is_leaf() || !b.is_leaf() || a.bin->contacts.size() + b.bin->contacts.size() >= 5) return;
  auto merged = std::make_unique<TMDHTRoutingBin>();
  // Both children leave the timer list and hand over their contacts before the resets below free
  // them; `a` and `b` dangle after that.
  stop_timers(a);
  stop_timers(b);
  for (auto* side : {&a, &b})
    for (auto& c : side->bin->contacts) merged->contacts.push_back(c);
  z.child[0].reset();
  z.child[1].reset();
  z.bin = std::move(merged);
  start_timers(z, now);
  if (z.parent) consolidate(*z.parent, now);
}

// True means stored or updated, so an id already held also returns true, with its address and port
// replaced. Our own id and the zero id are refused.
bool TMDHTRoutingTable::add(const mdht_id& id, std::uint32_t ip, std::uint16_t port, std::uint32_t now) {
  if (id.is_zero() || id == m_own) return false;
  const mdht_id distance = id ^ m_own;
  bool consolidated = false;
  while (true) {
    // Looked up anew on each round, because a split turns the former leaf into an inner zone.
    TMDHTRoutingZone* z = leaf_for(distance);
    if (auto have = z->bin->find_by_id(id)) {
      if (have->address != ip) {
        // index_out searches under the contact's current address, so it has to run before the
        // address is overwritten.
        index_out(*have);
        m_by_address.emplace(ip, have.get());
      }
      have->address = ip;
      have->port = port;
      return true;
    }
    if (z->bin->contacts.size() >= TMDHTRoutingBin::kSize) {
      // The tree grows deep only near our own id: levels 0 to 3 may split anywhere, deeper ones
      // only with an index below 5. At level 4, zone 4 can split into 8 and 9, while a full zone 5
      // refuses newcomers. The limit of 158 keeps the children's level within the 160 bits.
      const bool can_split = z->level <= 158 && (z->zone_index.compare_small(5) < 0 || z->level <= 3);
      if (can_split) {
        split(*z, now);
        continue;
      }
      if (consolidated) return false;
      consolidate(*z, now);
      consolidated = true;
      continue;  // tried once more on the leaf the contact now belongs to
    }
    auto c = tmdhtbucket::Create(now);
    c->set_contact(id, ip, port, m_own);
    if (!z->bin->add(c)) return false;
    m_by_address.emplace(ip, c.get());
    return true;
  }
}

// Several contacts can share an address, so the entry is matched by pointer and the others stay.
void TMDHTRoutingTable::index_out(const tmdhtbucket& c) {
  auto [from, to] = m_by_address.equal_range(c.address);
  for (auto it = from; it != to; ++it)
    if (it->second == &c) {
      m_by_address.erase(it);
      return;
    }
}

namespace {

template <typename F>
void each_leaf(const TMDHTRoutingZone& z, F&& f) {
  if (z.is_leaf()) {
    f(*z.bin);
    return;
  }
  each_leaf(*z.child[0], f);
  each_leaf(*z.child[1], f);
}

}  // namespace

ContactPtr TMDHTRoutingTable::find_by_address(std::uint32_t ip) const {
  // The first contact in tree order with that address: an address held once
  // is answered from the index, a shared one by the walk that keeps the order.
  if (m_by_address.count(ip) == 0) return nullptr;
  if (m_by_address.count(ip) == 1) {
    const tmdhtbucket* c = m_by_address.find(ip)->second;
    // The index holds a raw pointer, and the leaf is scanned to return the shared pointer that
    // owns the contact.
    for (const auto& have : leaf_for(c->distance)->bin->contacts)
      if (have.get() == c) return have;
  }
  ContactPtr found;
  each_leaf(*m_root, [&](const TMDHTRoutingBin& b) {
    if (!found) found = b.find_by_address(ip);
  });
  return found;
}

ContactPtr TMDHTRoutingTable::find_by_id(const mdht_id& id) const {
  return leaf_for(id ^ m_own)->bin->find_by_id(id);
}

bool TMDHTRoutingTable::note_answer(std::uint32_t ip, std::uint16_t port, std::uint32_t now) {
  const std::size_t held = m_by_address.count(ip);
  if (held == 0) return false;
  if (held == 1) {
    tmdhtbucket* c = m_by_address.find(ip)->second;
    // With a single contact on this address a different port settles it, and no walk is needed.
    if (c->port != port) return false;
    c->note_answer(now);
    return true;
  }
  bool done = false;
  each_leaf(*m_root, [&](const TMDHTRoutingBin& b) {
    if (!done) done = const_cast<TMDHTRoutingBin&>(b).note_answer(ip, port, now);
  });
  return done;
}

std::size_t TMDHTRoutingTable::closest_to(ContactType max_type, const mdht_id& target, bool mark, bool clear,
                                          ContactList& list, std::size_t max) const {
  // Near side first; the far side only fills what is left. The list is
  // always cut to `max` as a whole, so the near results are never lost.
  std::function<void(const TMDHTRoutingZone&, bool)> walk = [&](const TMDHTRoutingZone& z, bool first) {
    if (z.is_leaf()) {
      z.bin->closest_to(max_type, target, mark, first, list, max);
      return;
    }
    // This bit is the child the target itself would fall into. Contacts there match the target in
    // one more leading bit than those opposite, so they are all closer and a full list needs no
    // look at the far side.
    const int side = (m_own ^ target).bit(z.level);
    walk(*z.child[side], first);
    if (list.size() < max) walk(*z.child[1 - side], false);
  };
  walk(*m_root, clear);
  sort_by_distance(list, target);
  return list.size();
}

// Takes every leaf down to depth 5; an inner zone at that depth contributes one leaf chosen by a
// random descent. At most 32 leaves are gathered, in tree order, so the cut to `max` drops the
// contacts farthest from our own id first.
void TMDHTRoutingTable::top_contacts(ContactList& list, std::size_t max) {
  list.clear();
  std::function<void(TMDHTRoutingZone&, unsigned)> walk = [&](TMDHTRoutingZone& z, unsigned depth) {
    if (z.is_leaf()) {
      list.insert(list.end(), z.bin->contacts.begin(), z.bin->contacts.end());
      return;
    }
    if (depth < 5) {
      walk(*z.child[0], depth + 1);
      walk(*z.child[1], depth + 1);
      return;
    }
    TMDHTRoutingZone* at = &z;
    while (!at->is_leaf()) at = at->child[random() & 1].get();
    list.insert(list.end(), at->bin->contacts.begin(), at->bin->contacts.end());
  };
  walk(*m_root, 0);
  if (list.size() > max) list.resize(max);
}

std::size_t TMDHTRoutingTable::count() const {
  std::size_t n = 0;
  each_leaf(*m_root, [&](const TMDHTRoutingBin& b) { n += b.contacts.size(); });
  return n;
}

bool TMDHTRoutingTable::on_big_timer(TMDHTRoutingZone& z, std::uint32_t) {
  if (!z.is_leaf()) return false;
  // A refresh is worthwhile near our own id, in the top four levels, or where at least 4 places
  // are free. Other zones return false, and timer_pass then leaves their timer as it is.
  if (!(z.zone_index.compare_small(5) < 0 || z.level < 4 || TMDHTRoutingBin::kSize - z.bin->contacts.size() >= 4))
    return false;
  // The index becomes the leading bits of a distance, and XOR with our id turns that into a
  // target. At level 3, index 5 (binary 101) gives ids that differ from ours in bits 0 and 2 and
  // agree in bit 1. The root has no prefix, so its target is any id.
  const mdht_id prefix = z.zone_index.shl(160 - z.level);
  const mdht_id target = mdht_id::random_prefix(prefix, z.level, random) ^ m_own;
  if (start_node_search) start_node_search(target);
  return true;
}

void TMDHTRoutingTable::on_small_timer(TMDHTRoutingZone& z, std::uint32_t now) {
  if (!z.is_leaf()) return;
  auto& contacts = z.bin->contacts;
  std::erase_if(contacts, [this, now](const ContactPtr& c) {
    if (c->type != ContactType::dead) return false;
    // A dead contact without an expiry is stamped now and survives this pass; a later one removes
    // it.
    if (c->expires == 0) {
      c->expires = now;
      return false;
    }
    if (now < c->expires || c->in_use != 0) return false;
    // The index entry goes while the contact still exists, as erasing may drop the last owner.
    index_out(*c);
    return true;
  });
  // A bin with more than 3 free places is not probed, as there is little pressure for room.
  if (TMDHTRoutingBin::kSize - contacts.size() > 3 || contacts.empty()) return;
  ContactPtr oldest = contacts.front();
  if (now >= oldest->expires && oldest->type != ContactType::dead) {
    // The pinged contact stays in front with 120 s of grace. Pinged at 1000, it expires at 1120,
    // so the pass at 1060 finds it current and moves it to the tail, where the next pass reaches
    // another.
    oldest->note_ping(now);
    if (ping) ping(oldest);
  } else {
    z.bin->move_to_tail(oldest);
  }
}

void TMDHTRoutingTable::timer_pass(std::uint32_t now, bool long_silence) {
  // A copy: a refresh may start a search that adds contacts and splits or
  // merges zones, which frees them. A zone of the copy is touched only while
  // it is still in the list; the list is searched only once a zone has left
  // it during this pass, since a pass over every zone of every node runs each
  // second and a search per zone made it quadratic in the zone count.
  const std::vector<TMDHTRoutingZone*> zones = m_timer_zones;
  const std::uint64_t removals = m_timer_removals;
  const auto still_listed = [&](TMDHTRoutingZone* z) {
    return m_timer_removals == removals ||
           std::find(m_timer_zones.begin(), m_timer_zones.end(), z) != m_timer_zones.end();
  };
  for (TMDHTRoutingZone* z : zones) {
    if (!still_listed(z)) continue;
    // m_next_refresh is shared by all zones, so refreshes start at least 10 s apart even when
    // long_silence overrides the hourly timers. on_big_timer stands last because calling it starts
    // the search.
    if (now >= m_next_refresh && (now >= z->next_big_timer || long_silence) && on_big_timer(*z, now)) {
      z->next_big_timer = now + 3600;
      m_next_refresh = now + 10;
    }
    if (!still_listed(z)) continue;
    if (now >= z->next_small_timer) {
      on_small_timer(*z, now);
      z->next_small_timer = now + 60;
    }
  }
}

// --- the node file ------------------------------------------------------------------------

namespace {

// The file never legitimately holds more than kMaxSavedNodes records.
constexpr std::size_t kMaxNodeFile = 4 + kNodeRecordSize * 4096;

}  // namespace

// Each record is five little-endian id words, the address in memory order, a big-endian port at
// offset 24 and the type at 26. The saved type only filters out dead contacts; accepted ones start
// over as newly created.
int load_dht_nodes_bytes(std::string_view bytes, TMDHTRoutingTable& table, std::uint32_t now) {
  if (bytes.size() < 4) return 0;
  const std::uint32_t n = core::le32_at(bytes, 0);
  int added = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::size_t at = 4 + kNodeRecordSize * static_cast<std::size_t>(i);
    // The count comes from the file, so reading ends at the first record that does not fit whole.
    if (at + kNodeRecordSize > bytes.size()) break;
    mdht_id id;
    for (std::size_t k = 0; k < 5; ++k) id.w[k] = core::le32_at(bytes, at + 4 * k);
    std::uint32_t ip = 0;
    std::memcpy(&ip, bytes.data() + at + 20, 4);
    const std::uint16_t port = core::be16_at(bytes, at + 24);
    const std::uint8_t type = core::u8_at(bytes, at + 26);
    if (type >= std::to_underlying(ContactType::dead) || overlay::is_blocked_address(ip) ||
        overlay::is_private_address(ip))
      continue;
    if (table.add(id, ip, port, now)) ++added;
  }
  return added;
}

ByteString save_dht_nodes_bytes(TMDHTRoutingTable& table) {
  ContactList list;
  table.top_contacts(list, kMaxSavedNodes);
  ByteString out;
  core::put_le32(out, static_cast<std::uint32_t>(list.size()));
  for (const auto& c : list) {
    // Little-endian words, unlike to_bytes, so these 20 bytes are not the id's wire form. The
    // loader reads them back the same way.
    for (std::uint32_t v : c->id.w) core::put_le32(out, v);
    out.append(reinterpret_cast<const char*>(&c->address), 4);
    core::put_be16(out, c->port);
    core::put_u8(out, std::to_underlying(c->type));
  }
  return out;
}

int load_dht_nodes(const ByteString& path, TMDHTRoutingTable& table, std::uint32_t now) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ByteString bytes;
  char buf[8192];
  while (bytes.size() < kMaxNodeFile) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(r));
  }
  ::close(fd);
  // The last read may overshoot the limit by part of a buffer, hence the cut.
  if (bytes.size() > kMaxNodeFile) bytes.resize(kMaxNodeFile);
  return load_dht_nodes_bytes(bytes, table, now);
}

bool save_dht_nodes(const ByteString& path, TMDHTRoutingTable& table) {
  const ByteString bytes = save_dht_nodes_bytes(table);
  // Written beside and renamed over, so a crash leaves the old list or the new.
  const ByteString temp = path + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t at = 0;
  while (at < bytes.size()) {
    // A write may take only part of the data, so the loop goes on from where it stopped; an error
    // or a zero result leaves `at` short and fails the save.
    const ssize_t w = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (w <= 0) break;
    at += static_cast<std::size_t>(w);
  }
  // The data is flushed before the rename; otherwise the new name could reach the disk ahead of
  // its contents and a crash could leave a damaged list.
  const bool ok = at == bytes.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace nelvo::bt
