/*
 * Drives the share index, the search and the router link with outside bytes, and aborts when
 * counts or sizes disagree with what was accepted. Publishing bodies start from an empty index
 * each time, so their totals can be checked exactly or bounded by the input. Queries instead run
 * against one fixed index of 40 shares, built on first use. The link body keeps one router for the
 * whole process but makes a new link for each input.
 */
#include "share_targets.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/util.h"
#include "overlay/router.h"
#include "overlay/router_links.h"
#include "overlay/router_search.h"
#include "overlay/router_shares.h"
#include "overlay/share_wire.h"

namespace nelvo::overlay::fuzz {

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A few shares of known words, for queries to find.
const RouterShareIndex& small_index() {
  static const RouterShareIndex* index = [] {
    auto* made = new RouterShareIndex;  // lives for the process
    TNapCmdList work;
    for (int i = 0; i < 40; ++i) {
      record_shared_file r;
      r.hash = core::tutil::sha1_bytes(std::to_string(i));
      r.extension = ".mp3";
      r.title = "harbour lights " + std::to_string(i);
      r.artist = i % 2 ? "nora" : "vale";
      r.media_type = nelvo::overlay::media_type_of(static_cast<std::uint8_t>(i % 8));
      r.media_values[0] = 100 + i;
      r.media_values[2] = 200 + i;
      r.size = 900 + 10 * i;
      r.shared = 1;
      // Owners cycle through 1 to 3 while the second argument runs from 1 to 40: i = 4 gives owner
      // 2 and number 5. Queries thus meet several owners.
      made->publish(static_cast<std::uintptr_t>(1 + i % 3), static_cast<std::uint32_t>(i + 1),
                    build_share_record(work, r));
    }
    return made;
  }();
  return *index;
}

}  // namespace

void share_record(std::string_view data) {
  if (data.empty()) return;
  RouterShareIndex index;
  const bool legacy = data[0] & 1;
  const std::string_view p = data.substr(1);
  const auto got = index.publish(1, 1, p, legacy);
  if (got == RouterShareIndex::Publish::taken) {
    // One accepted record must count as one share and add between 1 and 20 keyword entries; a
    // refused one must leave the total at 0.
    check(index.total() == 1 && index.keyword_entries() >= 1 && index.keyword_entries() <= 20);
    check(p.size() >= 65 && p.size() <= 1024);
  } else {
    check(index.total() == 0);
  }
  // Clearing the sole owner must empty both the keyword and the hash tables, whether the record
  // was taken or refused. An entry left behind shows up here.
  index.clear_owner(1, true);
  check(index.keyword_entries() == 0 && index.hash_entries() == 0);
}

void share_bundle(std::string_view data) {
  auto frames = read_bundle(data);
  if (!frames) return;
  std::size_t total = 0;
  RouterShareIndex index;
  for (const auto& f : *frames) {
    // Each inner frame counts with its 3 header bytes, so the sum is measured against the limit on
    // the inflated size.
    total += 3 + f.payload.size();
    index.publish(1, 1, f.payload, f.id == 104);
  }
  check(total <= kMaxInflated && !frames->empty());
  // Publishing may refuse a frame, so the total may be lower than the number of frames but not
  // higher.
  check(index.total() <= frames->size());
}

void search_query(std::string_view data) {
  if (data.empty()) return;
  RouterSearch search(small_index());
  const std::string_view q = data.substr(1);
  bool usable = false;
  std::size_t limit = RouterSearch::kLeafQuota;
  if (data[0] & 1)
    usable = search.load_router_query(q, limit);
  else
    usable = search.load_leaf_query(q);
  // The walk depends on both steps before it: a query that loaded, then a rarest term that was
  // found.
  if (usable && search.pick_rarest()) {
    std::size_t sent = 0;
    const std::size_t got = search.walk(limit, 1, data[0] & 1, [&](const RouterShare& s) {
      check(search.match(s));
      ++sent;
    }, {});
    // The returned count must equal the number of callbacks and stay within the limit.
    check(got == sent && got <= limit);
  }
  if (usable) {
    // The terms of a forwarded query start after 6 bytes, so these are skipped before the text is
    // parsed again.
    const ByteString fwd = search.forward_payload(7);
    QueryTerms again;
    parse_query_terms(std::string_view(fwd).substr(6), again);
  }
  QueryTerms t;
  parse_query_terms(q, t);
  parse_query_text(q, t);
  for (const auto& l : t.lists) check(static_cast<std::size_t>(l.count()) <= 2 * kMaxTerms);
  (void)parse_criteria(q);
}

void search_reply(std::string_view data) {
  auto r = read_search_reply(data);
  if (!r) return;
  check(r->form <= 1 && data.size() > 32);
  // Form 1 carries a hash and at most 4 extra bytes; the owner tail and share checked below belong
  // to form 0, hence the early return.
  if (r->form == 1) {
    check(r->hash.size() == 20 && r->extra.size() <= 4);
    return;
  }
  check(r->owner_tail.size() == 5 && r->share.size() >= 25);
  if (auto result = read_search_result(*r)) {
    check(result->hash.size() == 20 && result->size > 0 && !result->file_name.empty());
    check(result->title.size() <= 64 && result->artist.size() <= 63);
  }
}

void router_link(std::string_view data) {
  if (data.empty()) return;
  (void)read_router_challenge(data);
  (void)read_link_answer(data);
  static const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("nelvo-fuzz-link-" + std::to_string(::getpid()));
  static std::unique_ptr<trouter> router = [] {
    RouterSettings s;
    s.store_folder = folder;
    auto r = std::make_unique<trouter>(s);
    check(r->open_store());
    return r;
  }();
  thub link;
  link.state = data[0] & 1 ? thub::ready : thub::handshaken;
  // A one-byte input gives id 0 and an empty payload. The min keeps substr within range: for size
  // 1 it starts at 1, where a start of 2 would throw.
  router->dispatch_link(link, static_cast<std::uint8_t>(data.size() > 1 ? data[1] : 0),
                        ByteString(data.substr(std::min<std::size_t>(2, data.size()))));
  for (const auto& frame : link.queue) check(frame.size() >= 3 && frame.size() <= kMaxLinkBody + 3);
}

}  // namespace nelvo::overlay::fuzz
