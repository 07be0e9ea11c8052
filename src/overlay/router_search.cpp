/*
 * Turns a search payload into terms and criteria, finds the shares that satisfy them and hands
 * these to a callback. The calls build on each other through one lookup object: a load function
 * fills it, pick_rarest resolves its words to index entries and remembers the shortest share list,
 * and walk tests that list with match. Resolved entries and the remembered list are plain pointers
 * into the share index, so picking and walking belong together, with no removal of shares in
 * between. LeafSearches separately limits how often a leaf may search and how many results each
 * link may relay.
 */
#include "overlay/router_search.h"

#include <algorithm>

#include "core/bytes.h"
#include "core/util.h"

namespace nelvo::overlay {

namespace {

using core::tutil;

// Marker 0 accepts the word in any field; other values want it published under exactly that field
// type.
bool references(const RouterShare& share, const KeywordEntry* entry, std::uint8_t marker) {
  for (const KeywordRef& r : share.keywords)
    if (r.entry == entry && (marker == 0 || r.marker == marker)) return true;
  return false;
}

}  // namespace

// Also drops the resolved pointers, which may name index entries that went away since the last
// search.
void tlookup::reset() {
  active = true;
  search_id = origin_slot = 0;
  category = SearchCategory::any;
  field_mode = true;
  criteria = {};
  for (auto& l : terms.lists) l.Clear();
  terms.word5.clear();
  terms.word6.clear();
  terms.key5 = terms.key6 = 0;
  terms.criteria.clear();
  terms.general = false;
  for (auto& r : resolved) r.clear();
}

// Two raw bytes, low byte first, not printed digits.
ByteString tlookup::search_id_text() const {
  ByteString t;
  core::put_le16(t, search_id);
  return t;
}

bool LeafSearches::may_start(std::uint32_t now) {
  // The unsigned difference survives a wrap of the tick: from 0xFFFFFF00 to 0x00000100 is 512,
  // enough to start. A refused try leaves last_tick alone, so retrying does not extend the wait.
  if (searched && now - last_tick < kMinGap) return false;
  searched = true;
  last_tick = now;
  return true;
}

OpenSearch* LeafSearches::find(std::uint16_t id) {
  for (auto& s : open)
    if (s.id == id) return &s;
  return nullptr;
}

// The link pointer serves as an identity and is never followed. A link's first result creates its
// counter at 1, the 20th still passes and the 21st is dropped.
bool LeafSearches::count_result(std::uint16_t id, const void* link) {
  OpenSearch* s = find(id);
  if (!s) return false;
  for (auto& [l, n] : s->relayed) {
    if (l != link) continue;
    if (n >= kPerLink) return false;
    ++n;
    return true;
  }
  s->relayed.emplace_back(link, 1);
  return true;
}

bool RouterSearch::load_leaf_query(std::string_view p) {
  m_lookup.reset();
  // Cleared before the size check, so a walk after a failed load sends nothing.
  m_candidates = nullptr;
  if (p.size() < 5 || p.size() > 255) return false;
  std::uint8_t c = static_cast<std::uint8_t>(p[0]);
  // 103 becomes 3, while 109 becomes 9 and then, like any other value above 8, 0.
  if (c > 99) c -= 100;
  if (c > 8) c = 0;
  m_lookup.category = leaf_search_category(media_type_of(c));
  m_lookup.search_id = core::le16_at(p, 2);
  if (static_cast<std::uint8_t>(p[1]) == 15)
    parse_query_terms(p.substr(4), m_lookup.terms);
  else
    parse_query_text(p.substr(4), m_lookup.terms);
  // Must follow the parsing and precede has_terms, which reads the mode to know which lists count.
  m_lookup.field_mode = !m_lookup.terms.general;
  if (!has_terms()) return false;
  if (m_lookup.field_mode) m_lookup.criteria = parse_criteria(m_lookup.terms.criteria);
  return true;
}

bool RouterSearch::load_router_query(std::string_view p, std::size_t& limit) {
  m_lookup.reset();
  m_candidates = nullptr;
  if (p.size() < 10 || p.size() > 255) return false;
  m_lookup.category = link_search_category(static_cast<std::uint8_t>(p[5]));
  m_lookup.search_id = core::le16_at(p, 0);
  m_lookup.origin_slot = core::le16_at(p, 2);
  // Read as unsigned, so a byte of 200 gives 20 rather than a negative number. A byte of 0 gives a
  // limit of 0, and walk then sends nothing.
  limit = std::min<std::size_t>(static_cast<unsigned char>(p[4]), kRouterLimit);
  parse_query_terms(p.substr(6), m_lookup.terms);
  m_lookup.field_mode = !m_lookup.terms.general;
  if (!has_terms()) return false;
  if (m_lookup.field_mode) m_lookup.criteria = parse_criteria(m_lookup.terms.criteria);
  return true;
}

bool RouterSearch::has_terms() const {
  const QueryTerms& t = m_lookup.terms;
  if (!m_lookup.field_mode) return t.lists[0].count() > 0;
  for (int f = 1; f <= 4; ++f)
    if (t.lists[f].count() > 0) return true;
  // A word 5 or 6 of a single byte does not count; pick_rarest skips it by the same rule.
  return t.word5.size() >= 2 || t.word6.size() >= 2;
}

const ShareList* RouterSearch::pick_rarest() {
  tlookup& l = m_lookup;
  for (auto& r : l.resolved) r.clear();
  m_candidates = nullptr;
  bool missing = false;
  auto resolve = [&](std::size_t slot, std::uint16_t key, const ByteString& word) {
    const KeywordEntry* e = m_index.find_keyword(key, word);
    if (!e) {
      missing = true;
      return;
    }
    l.resolved[slot].push_back(e);
  };
  if (!l.field_mode) {
    for (int i = 0; i < l.terms.lists[0].count(); ++i) resolve(0, l.terms.lists[0].Id(i), l.terms.lists[0].Str(i));
  } else {
    for (std::size_t f = 1; f <= 4; ++f)
      for (int i = 0; i < l.terms.lists[f].count(); ++i) resolve(f, l.terms.lists[f].Id(i), l.terms.lists[f].Str(i));
    if (l.terms.word5.size() >= 2) resolve(5, l.terms.key5, l.terms.word5);
    if (l.terms.word6.size() >= 2) resolve(6, l.terms.key6, l.terms.word6);
  }
  // All words must match, so one unknown word rules out every share and no list is worth walking.
  if (missing) return nullptr;
  const KeywordEntry* rarest = nullptr;
  for (const auto& list : l.resolved)
    for (const KeywordEntry* e : list)
      if (!rarest || e->shares.size() < rarest->shares.size()) rarest = e;
  if (rarest) m_candidates = &rarest->shares;
  return m_candidates;
}

bool RouterSearch::match(const RouterShare& s) const {
  const tlookup& l = m_lookup;
  if (l.category != SearchCategory::any && l.category != s.category) return false;
  if (!l.field_mode) {
    for (const KeywordEntry* e : l.resolved[0])
      if (!references(s, e, 0)) return false;
    return true;
  }
  const SearchCriteria& c = l.criteria;
  if (c.any()) {
    if (!meets<std::uint64_t>(c.size_op, s.size, c.size, c.size_low, c.size_high)) return false;
    if (c.value1_op != Comparison::none) {
      const auto v = s.media_values[0];
      // A share whose value is 0 fails whatever the comparison, so 0 never passes as a small
      // value.
      if (v == 0) return false;
      if (!meets<std::uint32_t>(c.value1_op, v, c.value1, c.value1, c.value1)) return false;
    }
    if (c.value3_op != Comparison::none) {
      const auto v = s.media_values[2];
      if (v == 0) return false;
      if (!meets<std::uint32_t>(c.value3_op, v, c.value3, c.value3_low, c.value3_high)) return false;
    }
  }
  // Each word must have been published under the field it was asked in; a title word found only as
  // an artist does not match.
  for (const QueryTerm t : {QueryTerm::title, QueryTerm::artist, QueryTerm::album, QueryTerm::category,
                           QueryTerm::word_5, QueryTerm::word_6})
    for (const KeywordEntry* e : l.resolved[term_byte(t)])
      if (!references(s, e, published_field(t))) return false;
  return true;
}

// Neither callback may remove shares from the index, because the loop holds a position in one of
// its lists.
std::size_t RouterSearch::walk(std::size_t limit, std::uintptr_t exclude, bool for_router,
                               const std::function<void(const RouterShare&)>& send,
                               const std::function<void()>& pause) {
  if (!m_candidates || limit == 0) return 0;
  const tlookup& l = m_lookup;
  // With a single general word and no category, being on that word's list is already the whole
  // match.
  const bool test = l.resolved[0].size() > 1 || l.field_mode || l.category != SearchCategory::any;
  std::size_t sent = 0, missed = 0;
  for (const RouterShare* s : *m_candidates) {
    const bool hit = (!test || match(*s)) && (for_router || s->owner != exclude);
    if (hit) {
      send(*s);
      // Leaves before the pause, so none follows the share that fills the limit.
      if (++sent >= limit) break;
    }
    if (!for_router) {
      if (pause) pause();
    } else if (!hit && ++missed % 100 == 30 && pause) {
      pause();
    }
  }
  return sent;
}

// The layout mirrors load_router_query: the slot written here is read there as origin_slot, and
// the 30 in byte 4 is cut to 20.
ByteString RouterSearch::forward_payload(std::uint16_t slot) const {
  ByteString out;
  out += m_lookup.search_id_text();
  core::put_le16(out, slot);
  out.push_back(static_cast<char>(30));
  out.push_back(static_cast<char>(category_byte(m_lookup.category)));
  return out + build_query_terms(m_lookup.terms);
}

}  // namespace nelvo::overlay
