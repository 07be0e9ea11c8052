// The router's share index: what its leaves published, in memory only,
// indexed by file hash and by keyword, for searches and source queries.
//
// A share enters through publish() (messages 104 and 105, or an inner frame
// of a leaf's bundle) and leaves with its owner (clear_owner: unpublish, the
// leaf gone, or too many large videos). Owners are opaque ids of the router;
// the index keeps per owner its shares, byte total, large-video count and
// the publishing bar.
//
// Invariants:
//  1. A hash entry holds at most 30 shares, never two whose owners share an
//     IPv4 address; a share holds at most 20 keyword references.
//  2. Every share is on its hash entry's list and on the list of each
//     keyword entry it references with a node; an entry whose list empties
//     is removed, so every entry in the tables has at least one share.
//  3. At most 750 shares per owner and 150000 in all.
//  4. Nothing read from a payload is used before its length is checked.
//
// Threads: used on the router thread only (router.h); no locks.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/types.h"
#include "overlay/shared_file.h"

namespace nelvo::overlay {

// A share's search category (core/codes.h): routers send it as the category
// byte of a linked search.
using SearchCategory = core::MediaCategory;
using core::category_byte;
// The category byte of a linked router's search: anything above image is any.
constexpr SearchCategory link_search_category(std::uint8_t byte) {
  return byte > category_byte(SearchCategory::image) ? SearchCategory::any : static_cast<SearchCategory>(byte);
}
// The category of a file of media type `t`.
SearchCategory search_category_of(MediaType t);
// The category a leaf's search asks for by the media type it names (one of 0
// to 8): search_other asks for other, a type without a category for any.
SearchCategory leaf_search_category(MediaType t);

struct RouterShare;
using ShareList = std::list<RouterShare*>;

struct KeywordEntry {
  ByteString word;
  std::uint16_t key = 0;
  ShareList shares;  // newest first
};

struct HashEntry {
  ByteString hash;
  ShareList shares;  // newest first
};

struct KeywordRef {
  KeywordEntry* entry = nullptr;
  bool listed = false;  // the share is on the entry's list through `node`
  ShareList::iterator node;
  std::uint8_t marker = 0;  // field type 1..6
};

struct RouterShare {
  SearchCategory category = SearchCategory::other;
  HashEntry* hash = nullptr;
  ShareList::iterator hash_node;
  std::uint32_t media_values[3] = {0, 0, 0};
  std::uint32_t size = 0;
  ByteString published;  // [media type][size 4][hash 20][rest as sent]
  std::vector<KeywordRef> keywords;
  std::uintptr_t owner = 0;
};

class RouterShareIndex {
 public:
  static constexpr std::size_t kPerOwner = 750;
  static constexpr std::size_t kMaxShares = 150000;
  static constexpr std::size_t kSourcesPerHash = 30;
  static constexpr std::size_t kKeywordsPerShare = 20;
  static constexpr std::size_t kMaxBlock = 400;
  static constexpr std::uint32_t kLargeVideo = 734003200;
  static constexpr std::size_t kLargeVideosAllowed = 100;

  RouterShareIndex() = default;
  RouterShareIndex(const RouterShareIndex&) = delete;
  RouterShareIndex& operator=(const RouterShareIndex&) = delete;
  ~RouterShareIndex();

  enum class Publish { taken, refused, barred_now };
  // One publishing payload of `owner` (message 105, or 104 with `legacy`).
  // `ipv4` is the owner's address (first octet lowest). barred_now: this
  // share was one large video too many; every share of the owner is gone.
  Publish publish(std::uintptr_t owner, std::uint32_t ipv4, std::string_view payload, bool legacy = false);
  // Removes every share of the owner; keeps the bar unless `forget`.
  void clear_owner(std::uintptr_t owner, bool forget);

  const HashEntry* find_hash(std::string_view hash20) const;
  const KeywordEntry* find_keyword(std::uint16_t key, std::string_view word) const;

  std::size_t total() const { return m_total; }
  std::size_t owner_count(std::uintptr_t owner) const;
  std::uint64_t owner_bytes(std::uintptr_t owner) const;
  bool barred(std::uintptr_t owner) const;
  std::uint32_t owner_ipv4(std::uintptr_t owner) const;
  std::size_t keyword_entries() const { return m_keywords.size(); }
  std::size_t hash_entries() const { return m_hashes.size(); }

 private:
  struct Owner {
    std::uint32_t ipv4 = 0;
    std::vector<std::unique_ptr<RouterShare>> shares;
    std::uint64_t bytes = 0;
    std::size_t large_videos = 0;
    bool barred = false;
  };
  static ByteString keyword_id(std::uint16_t key, std::string_view word);
  bool may_add_source(const HashEntry* entry, std::uint32_t ipv4) const;
  void unlink(RouterShare& share);

  std::unordered_map<ByteString, std::unique_ptr<HashEntry>> m_hashes;
  std::unordered_map<ByteString, std::unique_ptr<KeywordEntry>> m_keywords;
  std::unordered_map<std::uintptr_t, Owner> m_owners;
  std::size_t m_total = 0;
};

}  // namespace nelvo::overlay
