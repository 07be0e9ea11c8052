// The router's side of its leaves' shares and searches: publishing (104,
// 105 and the bundles of 110), unpublishing (103), source queries (80) and
// searches (100, 101), answered from the share index and handed on to the
// linked routers.
#include "overlay/router.h"

#include "core/bytes.h"
#include "core/failure.h"
#include "overlay/router_links.h"
#include "overlay/share_wire.h"

namespace nelvo::overlay {

namespace {

// The share index knows an owner only by the leaf's address, and find_sources and search_start
// cast that number back to a tlocal. A leaf must therefore stay where it is in memory while it has
// shares in the index.
std::uintptr_t owner_of(const tlocal& leaf) { return reinterpret_cast<std::uintptr_t>(&leaf); }

// Three bytes, low id byte first: id 0x0102 with status 1 gives 02 01 01.
ByteString status_payload(std::uint16_t id, std::uint8_t status) {
  ByteString out;
  core::put_le16(out, id);
  out.push_back(static_cast<char>(status));
  return out;
}

}  // namespace

void trouter::forget_leaf(tlocal& leaf) {
  m_shares.clear_owner(owner_of(leaf), true);
  leaf.searches.open.clear();
  release_tunnel_ports(leaf);
  // The bound check comes first because a leaf without a slot holds 65535. The pointer comparison
  // keeps an entry that belongs to another leaf.
  if (leaf.slot < kSlots && m_slots[leaf.slot] == &leaf) m_slots[leaf.slot] = nullptr;
}

// A failure ends here and is not rethrown, so publish_bundle goes on with the bundle's next frame.
void trouter::publish_share(tlocal& leaf, const ByteString& payload, bool legacy) {
  try {
    m_shares.publish(owner_of(leaf), leaf.ipv4, payload, legacy);
  } catch (...) {
    // Drops this share only.
    static core::FailureSite site("overlay router: share publish");
    site.drop();
  }
}

void trouter::publish_bundle(tlocal& leaf, const ByteString& payload) {
  // A bundle that does not inflate within the limit, or whose inner frames
  // do not parse, is refused whole.
  auto frames = read_bundle(payload);
  if (!frames) return;
  std::size_t n = 0;
  for (const InnerFrame& f : *frames) {
    if (f.id == msg_publish_share || f.id == msg_publish_share_104)
      publish_share(leaf, f.payload, f.id == msg_publish_share_104);
    // Counts skipped frames too: with 7 inner frames it pauses after the third and the sixth.
    if (++n % 3 == 0) pause();
  }
}

void trouter::unpublish_all(tlocal& leaf, const ByteString& payload) {
  if (!payload.empty()) return;
  m_shares.clear_owner(owner_of(leaf), false);
}

void trouter::find_sources(tlocal& leaf, const ByteString& p) {
  // Needs the 20-byte hash and at least one byte after it; a 1 in that byte ends the query
  // unanswered.
  if (p.size() <= 20 || p[20] == 1) return;
  const std::string_view hash = std::string_view(p).substr(0, 20);
  std::size_t answered = 0;
  if (const HashEntry* entry = m_shares.find_hash(hash)) {
    const std::uint32_t own = m_settings.external_ipv4 ? m_settings.external_ipv4() : 0;
    for (const RouterShare* s : entry->shares) {
      if (s->owner == owner_of(leaf)) continue;
      const auto* owner = reinterpret_cast<const tlocal*>(s->owner);
      send_to_leaf(leaf, msg_search_reply, build_source_reply(own, m_port.load(), owner->address_record, entry->hash));
      // At 20 local answers the linked routers are not asked; with 19 the query still goes out to
      // them.
      if (++answered >= kLocalSourceAnswers) return;
    }
  }
  // The forwarded query names the leaf only by its slot, so without one nothing is sent on. The
  // local answers have already been queued by then.
  if (leaf.slot >= kSlots) assign_leaf_slot(leaf);
  if (leaf.slot >= kSlots) return;
  ByteString q;
  core::put_le16(q, leaf.slot);
  q += hash;
  q.push_back('\0');
  m_links.broadcast(link_source_query, q, RouterLinks::kSourceForwardQueue);
}

void trouter::search_start(tlocal& leaf, const ByteString& p) {
  if (p.size() < 5 || p.size() > 255) return;
  try {
    if (!leaf.searches.may_start(m_now)) return;
    // Makes room before the new search is added, so the list does not grow past kMaxOpen here.
    if (leaf.searches.open.size() >= LeafSearches::kMaxOpen) end_search(leaf, std::nullopt, status_oldest);
    const bool usable = m_search.load_leaf_query(p);
    // Read before the usability test because the refusal carries the id as well.
    const std::uint16_t id = m_search.lookup().search_id;
    if (!usable) {
      send_to_leaf(leaf, msg_search_status, status_payload(id, status_no_terms));
      return;
    }
    pause();
    const std::uint32_t own = m_settings.external_ipv4 ? m_settings.external_ipv4() : 0;
    std::size_t sent = 0;
    if (m_search.pick_rarest()) {
      sent = m_search.walk(
          RouterSearch::kLeafQuota, owner_of(leaf), false,
          [&](const RouterShare& s) {
            const auto* owner = reinterpret_cast<const tlocal*>(s.owner);
            send_to_leaf(leaf, msg_search_reply,
                         build_search_result(id, own, m_port.load(), owner->result_record, s.published));
          },
          [&] { pause(); });
    }
    // A search that fills its quota locally is neither recorded as open nor forwarded, so a later
    // stop for its id finds nothing to end.
    if (sent >= RouterSearch::kLeafQuota) {
      send_to_leaf(leaf, msg_search_status, status_payload(id, status_local_full));
      return;
    }
    if (leaf.slot >= kSlots) assign_leaf_slot(leaf);
    // Recorded even when no slot could be assigned; only the broadcast depends on the slot.
    leaf.searches.open.push_back({id, {}});
    if (leaf.slot < kSlots)
      m_links.broadcast(link_search, m_search.forward_payload(leaf.slot), RouterLinks::kSearchForwardQueue);
  } catch (...) {
    static core::FailureSite site("overlay router: search start");
    site.drop();
  }
}

void trouter::search_stop(tlocal& leaf, const ByteString& p) {
  if (p.size() < 2) return;
  end_search(leaf, core::le16_at(p, 0), status_stopped);
}

void trouter::end_search(tlocal& leaf, std::optional<std::uint16_t> id, std::uint8_t status) {
  auto& open = leaf.searches.open;
  if (status == status_silent) {
    open.clear();
    return;
  }
  if (status == status_oldest) {
    if (open.empty()) return;
    // Copied first, since pop_front destroys the entry. New searches are appended, so the front is
    // the oldest.
    const std::uint16_t oldest = open.front().id;
    open.pop_front();
    send_to_leaf(leaf, msg_search_status, status_payload(oldest, status));
    return;
  }
  for (auto it = open.begin(); it != open.end(); ++it) {
    // An empty id differs from every entry, so the dereference below is reached only with a value.
    // If an id is open twice, only the earlier entry ends.
    if (it->id != id) continue;
    open.erase(it);
    send_to_leaf(leaf, msg_search_status, status_payload(*id, status));
    return;
  }
}

}  // namespace nelvo::overlay
