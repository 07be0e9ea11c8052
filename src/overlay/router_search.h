// Router search: the one reusable search object of a router (tlookup), the
// reading of a leaf's query (message 100) and of a linked router's query
// (link message 19), the choice of candidates from the rarest keyword, the
// match of one share and the walk that sends matches, and the leaf's open
// searches with their per-link result counters.
//
// Invariants:
//  1. Candidates come from the share list of the query's rarest keyword; a
//     query with a keyword the index does not hold matches nothing locally.
//  2. A walk never sends more than its limit (200 for leaves, at most 20 for
//     routers) and never a share of the excluded owner.
//  3. A leaf has at most 10 open searches; a link relays at most 20 results
//     per search to it.
//
// Threads: used on the router thread only (router.h); no locks.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string_view>
#include <vector>

#include "core/types.h"
#include "overlay/router_shares.h"
#include "overlay/share_wire.h"

namespace nelvo::overlay {

struct tlookup {
  bool active = false;
  std::uint16_t search_id = 0;
  std::uint16_t origin_slot = 0;
  SearchCategory category = SearchCategory::any;
  bool field_mode = true;
  SearchCriteria criteria;
  QueryTerms terms;
  // 0 general, 1..4 fields, 5 word 5, 6 word 6.
  std::array<std::vector<const KeywordEntry*>, 7> resolved;

  void reset();
  ByteString search_id_text() const;
};

// Status bytes of message 19 to a leaf.
enum search_status : std::uint8_t {
  status_silent = 0,  // never sent: the leaf is gone, its searches just end
  status_stopped = 1,
  status_oldest = 2,
  status_no_terms = 3,
  status_local_full = 4,
};

struct OpenSearch {
  std::uint16_t id = 0;
  std::vector<std::pair<const void*, std::uint32_t>> relayed;  // (router link, results)
};

// A leaf's searches at its router.
struct LeafSearches {
  static constexpr std::size_t kMaxOpen = 10;
  static constexpr std::uint32_t kMinGap = 500;
  static constexpr std::uint32_t kPerLink = 20;
  std::deque<OpenSearch> open;  // oldest first
  std::uint32_t last_tick = 0;
  bool searched = false;

  // Notes the time when a search may start now (500 ms since the last).
  bool may_start(std::uint32_t now);
  OpenSearch* find(std::uint16_t id);
  // Counts one result of `link` for search `id`; false when it must be
  // dropped (no such search, or 20 already from that link).
  bool count_result(std::uint16_t id, const void* link);
};

class RouterSearch {
 public:
  static constexpr std::size_t kLeafQuota = 200;
  static constexpr std::size_t kRouterLimit = 20;

  explicit RouterSearch(const RouterShareIndex& index) : m_index(index) {}

  tlookup& lookup() { return m_lookup; }
  const tlookup& lookup() const { return m_lookup; }

  // A leaf's message 100 (5..255 bytes) into the lookup; false when it has
  // no usable term (status 3). Criteria are parsed.
  bool load_leaf_query(std::string_view payload);
  // A router's message 19 (10..255 bytes); the limit of byte 4 (at most 20)
  // comes back in `limit`; false when there are no terms.
  bool load_router_query(std::string_view payload, std::size_t& limit);

  bool has_terms() const;
  // The candidate list, or nullptr when a keyword is not indexed.
  const ShareList* pick_rarest();
  bool match(const RouterShare& share) const;

  // Walks the candidates; `send` gets each match. Leaves: shares of
  // `exclude` are skipped and `pause` follows every share examined. Routers
  // (`for_router`): no exclusion, a pause at the 30th of every hundred
  // non-matching shares. Returns the number sent.
  std::size_t walk(std::size_t limit, std::uintptr_t exclude, bool for_router,
                   const std::function<void(const RouterShare&)>& send, const std::function<void()>& pause);

  // Link message 19: [id 2][slot 2][30][category][typed terms].
  ByteString forward_payload(std::uint16_t slot) const;

 private:
  const RouterShareIndex& m_index;
  tlookup m_lookup;
  const ShareList* m_candidates = nullptr;
};

}  // namespace nelvo::overlay
