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
