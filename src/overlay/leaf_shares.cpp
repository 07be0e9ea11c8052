/*
 * Turns shared-file records into bundles and search entries into messages, and queues both on the
 * logged-in links. upkeep_shares drives it: pending records go to links that are up to date, then
 * at most one lagging link gets a full pass, and last each link's search_ids are matched with the
 * active list. Replies enter through handle_search_reply, which pairs them with the stored hash
 * searches and calls the host's handlers inside on_main. The share list and the pending records
 * are read inside on_main, while the hash searches and the handlers each have their own lock.
 */
#include "overlay/leaf_shares.h"

#include <algorithm>

#include "core/bytes.h"
#include "core/failure.h"
#include "core/util.h"
#include "crypto/random.h"
#include "overlay/kzar.h"
#include "overlay/nodes.h"
#include "overlay/peer.h"

namespace nelvo::overlay {

namespace {

std::function<void(const SearchResult&)> g_on_result;
std::function<void(const SearchReply&, void*)> g_on_source;
std::function<std::uint8_t(const ByteString&)> g_file_category;
// Guards the three handlers above, which are replaced together by set_search_handlers.
std::mutex g_handler_lock;

bool has_albumart(const ByteString& title) {
  ByteString lower = title;
  // Folds A to Z only, whatever the locale, so "AlbumArtSmall" matches and bytes above 127 stay as
  // they are.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return lower.find("albumart") != ByteString::npos;
}

// These two bytes are both the payload of message 101 and the form kept in search_ids: id 258
// becomes bytes 2, 1.
ByteString id_bytes(std::uint16_t id) {
  ByteString b;
  core::put_le16(b, id);
  return b;
}

}  // namespace

SearchList& search_list() {
  static SearchList list;
  return list;
}

bool publishable(const record_shared_file& r) {
  if (!r.shared || r.withheld || r.count_only || r.size == 0) return false;
  if (r.title.size() < 2 || r.title.size() > 64) return false;
  // The title test applies to images alone: an audio file titled "AlbumArt" still passes.
  return !(r.media_type == MediaType::image && has_albumart(r.title));
}

std::vector<ByteString> publishing_pass(const std::vector<std::unique_ptr<record_shared_file>>& list,
                                        const std::function<bool()>& coin) {
  // Sorting works on borrowed pointers, so the list keeps its order; it must not change until the
  // pass ends.
  std::vector<const record_shared_file*> order;
  order.reserve(list.size());
  for (const auto& r : list) order.push_back(r.get());
  // Up to 750 records keep their order. Above that, the order decides which records fall inside
  // the limit. A failed random draw counts as 0 and shuffles.
  if (order.size() > kSharesPerPass) {
    const bool by_size = coin ? coin() : crypto::random_between(0, 1).value_or(0) == 1;
    if (by_size)
      std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->size > b->size; });
    else
      shuffle_from(order, 0);
  }
  std::vector<ByteString> bundles;
  ByteString batch;
  TNapCmdList work;
  std::size_t appended = 0;
  // A record that fails to build is skipped.
  static core::FailureSite site("overlay leaf links: share record");
  for (const record_shared_file* r : order) {
    // Only records added to a batch count, so of 760 records with 10 withheld the other 750 can
    // still go out.
    if (appended >= kSharesPerPass) break;
    if (!publishable(*r)) continue;
    try {
      site.pass();
      const ByteString frame = build_share_frame(build_share_record(work, *r));
      if (frame.empty()) continue;
      batch += frame;
      ++appended;
      // The cut comes after the frame that crosses the limit: with 300-byte frames the batch grows
      // to 300, 600, then 900 and is bundled there.
      if (batch.size() > kBundleBatch) {
        bundles.push_back(build_bundle(batch));
        batch.clear();
      }
    } catch (...) {
      site.drop();
    }
  }
  if (!batch.empty()) bundles.push_back(build_bundle(batch));
  std::erase_if(bundles, [](const ByteString& b) { return b.empty(); });
  return bundles;
}

// --- tpeer's part ---

void tpeer::set_search_handlers(std::function<void(const SearchResult&)> on_result,
                                std::function<void(const SearchReply&, void*)> on_source,
                                std::function<std::uint8_t(const ByteString&)> file_category) {
  std::lock_guard l(g_handler_lock);
  g_on_result = std::move(on_result);
  g_on_source = std::move(on_source);
  g_file_category = std::move(file_category);
}

void tpeer::add_hash_search(const HashSearch& search) {
  std::lock_guard l(m_hash_lock);
  m_hash_searches.push_back(search);
}

std::optional<tpeer::HashSearch> tpeer::find_hash_search(const ByteString& hash, std::uint16_t key) {
  std::lock_guard l(m_hash_lock);
  // Both must match, since different hashes can share a 16-bit key.
  for (const auto& s : m_hash_searches)
    if (s.key == key && s.hash == hash) return s;
  return std::nullopt;
}

void tpeer::clear_hash_searches() {
  std::lock_guard l(m_hash_lock);
  m_hash_searches.clear();
}

void tpeer::send_hash_searches(tnetwork_node& link) {
  // Works on a copy so that m_hash_lock is not held while messages are queued.
  std::vector<HashSearch> copy;
  {
    std::lock_guard l(m_hash_lock);
    copy = m_hash_searches;
  }
  for (const auto& s : copy) queue_locked(link, msg_source_query, s.hash + ByteString(1, '\0'));
}

void tpeer::upkeep_shares() {
  const auto links = logged_in_links();
  // The flag may have been cleared while links were up; setting it again makes the next link to
  // log in receive the active entries.
  if (links.empty()) search_list().changed = true;
  // Must stay ahead of the full pass: pending is empty afterwards, so a link that catches up below
  // is not sent those records again from there.
  publish_new_records();
  const std::uint32_t generation = m_hub.shares.generation.load();
  for (tnetwork_node* link : links) {
    if (link->state != link_logged_in || !link->ready_to_publish) continue;
    // The signed difference survives wraparound: 0xFFFFFFFF against generation 1 gives -2, still
    // behind, where a plain comparison would call the link ahead.
    if (static_cast<std::int32_t>(link->published_generation - generation) >= 0) continue;
    publish_shares(*link);
    m_status_dirty = true;
    break;
  }
  upkeep_searches();
}

void tpeer::publish_shares(tnetwork_node& link) {
  if (link.unpublish_first) queue_locked(link, msg_unpublish_all, {});
  std::vector<ByteString> bundles;
  // bundles is filled through a reference and used right after, so on_main must not return before
  // the lambda has run.
  on_main([&] { bundles = publishing_pass(m_hub.shares.list, m_coin); });
  for (auto& b : bundles) queue_raw(link, std::move(b));
  ++link.published_generation;
  ++link.publish_count;
  // Makes each later pass on this link start with message 103.
  link.unpublish_first = true;
}

void tpeer::publish_new_records() {
  on_main([&] {
    auto& pending = m_hub.shares.pending;
    if (pending.empty()) return;
    const std::uint32_t generation = m_hub.shares.generation.load();
    std::vector<tnetwork_node*> up_to_date;
    for (tnetwork_node* link : logged_in_links())
      if (link->state == link_logged_in && link->ready_to_publish &&
          static_cast<std::int32_t>(link->published_generation - generation) >= 0)
        up_to_date.push_back(link);
    TNapCmdList work;
    for (const auto& r : pending) {
      if (up_to_date.empty()) break;
      const ByteString frame = build_share_frame(build_share_record(work, *r));
      if (frame.empty()) continue;
      const ByteString bundle = build_bundle(frame);
      for (tnetwork_node* link : up_to_date) queue_raw(*link, bundle);
    }
    // Cleared even when no link was up to date: a lagging link is served from the whole list by
    // publish_shares.
    pending.clear();
  });
}

void tpeer::upkeep_searches() {
  SearchList& list = search_list();
  if (!list.changed) return;
  const auto links = logged_in_links();
  // Cleared before active is copied. A host change that lands after the copy sets the flag again
  // and is seen on the next call; clearing it later could lose that change.
  if (links.size() >= 5) list.changed = false;
  std::vector<SearchEntry> active;
  {
    std::lock_guard l(list.lock);
    active = list.active;
  }
  for (tnetwork_node* link : links) {
    if (link->state != link_logged_in) continue;
    auto& ids = link->search_ids;
    for (auto it = ids.begin(); it != ids.end();) {
      const bool live = std::any_of(active.begin(), active.end(), [&](const SearchEntry& e) { return id_bytes(e.id) == *it; });
      if (live) {
        ++it;
        continue;
      }
      queue_locked(*link, msg_search_stop, *it);
      it = ids.erase(it);
    }
    for (const SearchEntry& e : active) {
      const ByteString id = id_bytes(e.id);
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
      ids.push_back(id);
      queue_locked(*link, msg_search_start, build_search_query(e));
    }
  }
}

void tpeer::handle_search_reply(const ByteString& payload) {
  auto reply = read_search_reply(payload);
  if (!reply) return;
  if (is_blocked_address(reply->owner.ipv4) || is_blocked_address(reply->router_ipv4)) return;
  // Form 1 carries the hash in its own field; otherwise it is taken from bytes 5 to 24 of the
  // share.
  const ByteString hash = reply->form == 1 ? reply->hash : reply->share.substr(5, 20);
  const auto pending = find_hash_search(hash, core::tutil::hash_sum16(hash));
  std::optional<SearchResult> result;
  if (reply->form == 0) {
    // Copied out so that the category function runs without the lock.
    std::function<std::uint8_t(const ByteString&)> category;
    {
      std::lock_guard l(g_handler_lock);
      category = g_file_category;
    }
    result = read_search_result(*reply, category);
    // Leaves before the handlers, so a form 0 reply without a result does not reach g_on_source
    // either.
    if (!result) return;
  }
  on_main([&] {
    // The handlers run with this lock held and std::mutex is not recursive, so they must not call
    // set_search_handlers.
    std::lock_guard l(g_handler_lock);
    if (pending && g_on_source) g_on_source(*reply, pending->session);
    if (result && g_on_result) g_on_result(*result);
  });
}

}  // namespace nelvo::overlay
