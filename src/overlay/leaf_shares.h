// The leaf's shares and searches: the process-wide search list a host fills
// (the leaf sends message 100 for each active entry on every logged-in link
// and 101 when an entry leaves), and the publishing pass that turns the share
// list into bundles.
//
// Invariants:
//  1. One publishing pass sends at most 750 records, each framed only when
//     its record is below 500 bytes, in bundles cut after 800 bytes.
//  2. A link gets message 100 for an entry once, and 101 for it once the
//     entry is gone.
//
// Threads: the search list is shared between the hosts and the peer thread.
// Its `lock` guards `active` and is held only to change or copy it, never
// with another lock taken inside. A host changes `active` under the lock and
// then sets `changed`; the peer thread reads `changed` without the lock,
// copies `active` under it, and clears `changed` only once five links were
// brought up to date (with fewer it looks again on its next pass, so a link
// that logs in later still gets every entry). publishing_pass reads the
// hub's share list, which the main thread owns, so it runs there (the peer
// calls it through on_main); publishable is pure.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/types.h"
#include "overlay/share_wire.h"
#include "overlay/shared_file.h"

namespace nelvo::overlay {

// The process-wide search list. A host adds or removes entries under
// `lock` and then sets `changed`.
struct SearchList {
  std::mutex lock;
  std::vector<SearchEntry> active;
  std::atomic<bool> changed{false};
};
SearchList& search_list();

// Whether a record of the share list is published at all.
bool publishable(const record_shared_file& record);

// The bundles (framed 110) of one publishing pass over `list`. A list of
// more than 750 records is reordered first: by size, largest first, when
// `coin` says so, else shuffled.
std::vector<ByteString> publishing_pass(const std::vector<std::unique_ptr<record_shared_file>>& list,
                                        const std::function<bool()>& coin);

}  // namespace nelvo::overlay
