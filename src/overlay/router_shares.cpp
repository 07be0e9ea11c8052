/*
 * Keeps the shares that leaves publish and finds them again by file hash or by keyword. publish
 * validates a whole payload first and only then links the share into the hash table, the keyword
 * table and its owner's record, so a refusal changes nothing. The owner record holds the share
 * itself; the table entries hold plain pointers to it. Removal therefore goes through clear_owner,
 * which unlinks each share before freeing it.
 */
#include "overlay/router_shares.h"

#include <algorithm>

#include "core/bytes.h"
#include "core/util.h"
#include "overlay/keywords.h"
#include "overlay/shared_file.h"

namespace nelvo::overlay {

namespace {

using core::tutil;

// The word is a view into the payload, so these records must not outlive the publish call.
struct BlockWord {
  std::uint8_t marker;
  std::uint16_t key;
  std::string_view word;
};

}  // namespace

// The media type to category tables live with the other media-type tables.
SearchCategory search_category_of(MediaType t) {
  return static_cast<SearchCategory>(tutil::media_type_to_category(media_byte(t)));
}

SearchCategory leaf_search_category(MediaType t) {
  return static_cast<SearchCategory>(tutil::media_type_to_category_or_ff(media_byte(t)));
}

RouterShareIndex::~RouterShareIndex() = default;

// The key takes a fixed two bytes in front, so different pairs of key and word cannot give the
// same id.
ByteString RouterShareIndex::keyword_id(std::uint16_t key, std::string_view word) {
  ByteString id;
  core::put_le16(id, key);
  id += word;
  return id;
}

// No entry means the hash is new and has room. The address test also stops an owner from listing
// the same file twice from one address.
bool RouterShareIndex::may_add_source(const HashEntry* entry, std::uint32_t ipv4) const {
  if (!entry) return true;
  if (entry->shares.size() >= kSourcesPerHash) return false;
  for (const RouterShare* s : entry->shares)
    if (owner_ipv4(s->owner) == ipv4) return false;
  return true;
}

RouterShareIndex::Publish RouterShareIndex::publish(std::uintptr_t owner_id, std::uint32_t ipv4,
                                                     std::string_view p, bool legacy) {
  auto existing = m_owners.find(owner_id);
  if (existing != m_owners.end() && (existing->second.barred || existing->second.shares.size() >= kPerOwner))
    return Publish::refused;
  if (m_total >= kMaxShares || p.size() < 65 || p.size() > 1024) return Publish::refused;
  const std::size_t block_length = core::le16_at(p, 0);
  // The legacy form has 16 more bytes between the block and the fixed fields: a 60-byte block puts
  // them at 78 instead of 62.
  const std::size_t o = block_length + (legacy ? 18 : 2);
  // The fixed fields after the block must all be there (the 104 form is 16
  // bytes longer than a bare length check would allow for).
  if (block_length > kMaxBlock || p.size() < block_length + 41 || p.size() < o + 37) return Publish::refused;
  const auto media_type = media_type_of(static_cast<std::uint8_t>(p[o + 12]));
  const std::uint32_t size = core::le32_at(p, o + 13);
  if (media_type > kLastFileMediaType || size == 0) return Publish::refused;
  const std::string_view hash = p.substr(o + 17, 20);
  const auto hash_it = m_hashes.find(ByteString(hash));
  if (!may_add_source(hash_it == m_hashes.end() ? nullptr : hash_it->second.get(), ipv4)) return Publish::refused;

  const SearchCategory category = search_category_of(media_type);
  // The keyword block, read whole before anything is linked.
  const std::string_view block = p.substr(2, block_length);
  const std::size_t head = legacy ? 6 : 4;
  std::vector<BlockWord> words;
  std::size_t at = 0;
  // The position never passes the block's end, so the unsigned subtraction cannot wrap.
  while (block.size() - at >= head + 2 && words.size() < kKeywordsPerShare) {
    const auto type = static_cast<std::uint8_t>(block[at]);
    const std::size_t length = static_cast<unsigned char>(block[at + head - 1]);
    // An overlong word is stepped over and reading goes on, whereas a word that is too short, cut
    // off or of an unknown field type ends the reading and keeps the words before it.
    if (length >= 121) {
      at += head + length;
      if (at > block.size()) break;
      continue;
    }
    if (length < 2 || block.size() - at - head < length) break;
    if (!is_keyword_field(type)) break;
    const std::string_view word = block.substr(at + head, length);
    // Refuses the whole share, not just this word.
    if (category == SearchCategory::image && (length == 8 || length == 13) && word.starts_with("albumart"))
      return Publish::refused;
    const std::uint16_t key =
        legacy ? tutil::keyword_hash_buffer(word.data(), static_cast<int>(length)) : core::le16_at(block, at + 1);
    words.push_back({type, key, word});
    at += head + length;
  }
  if (words.empty()) return Publish::refused;

  auto share = std::make_unique<RouterShare>();
  RouterShare* s = share.get();
  s->category = category;
  s->media_values[0] = core::le32_at(p, o);
  s->media_values[1] = core::le32_at(p, o + 4);
  s->media_values[2] = core::le32_at(p, o + 8);
  s->size = size;
  s->published = ByteString(p.substr(o + 12));
  s->owner = owner_id;
  for (const BlockWord& w : words) {
    const ByteString id = keyword_id(w.key, w.word);
    auto& slot = m_keywords[id];
    if (!slot) {
      slot = std::make_unique<KeywordEntry>();
      slot->word = ByteString(w.word);
      slot->key = w.key;
    }
    KeywordRef ref;
    ref.entry = slot.get();
    ref.marker = w.marker;
    // Nothing else is added during this loop, so the share is at the front exactly when an earlier
    // word of its own put it there. A word sent as both title and artist with one key gets two
    // references, each with its marker, but one place on the list.
    if (slot->shares.empty() || slot->shares.front() != s) {
      slot->shares.push_front(s);
      ref.node = slot->shares.begin();
      ref.listed = true;
    }
    s->keywords.push_back(ref);
  }
  auto& hash_slot = m_hashes[ByteString(hash)];
  if (!hash_slot) {
    hash_slot = std::make_unique<HashEntry>();
    hash_slot->hash = ByteString(hash);
  }
  hash_slot->shares.push_front(s);
  s->hash = hash_slot.get();
  s->hash_node = hash_slot->shares.begin();

  Owner& owner = m_owners[owner_id];
  owner.ipv4 = ipv4;
  // Moving the pointer does not move the share, so the list entries made above stay valid.
  owner.shares.push_back(std::move(share));
  owner.bytes += size;
  ++m_total;
  // The limit itself is not large, and the 101st larger video sets the bar. The share is already
  // linked and counted here, so clear_owner removes it with the others and the total stays right.
  if (category == SearchCategory::video && size > kLargeVideo && ++owner.large_videos > kLargeVideosAllowed) {
    owner.barred = true;
    clear_owner(owner_id, false);
    return Publish::barred_now;
  }
  return Publish::taken;
}

void RouterShareIndex::unlink(RouterShare& s) {
  if (s.hash) {
    // The stored position removes the share without searching the list.
    s.hash->shares.erase(s.hash_node);
    if (s.hash->shares.empty()) m_hashes.erase(s.hash->hash);
    s.hash = nullptr;
  }
  for (KeywordRef& ref : s.keywords) {
    // Must come before the entry is touched: the listed reference to the same word stands earlier
    // and may just have erased that entry.
    if (!ref.listed) continue;
    KeywordEntry* e = ref.entry;
    e->shares.erase(ref.node);
    ref.listed = false;
    if (e->shares.empty()) m_keywords.erase(keyword_id(e->key, e->word));
  }
}

void RouterShareIndex::clear_owner(std::uintptr_t owner_id, bool forget) {
  auto it = m_owners.find(owner_id);
  if (it == m_owners.end()) return;
  Owner& owner = it->second;
  // Unlinking comes first because the lists would otherwise point at freed shares, and the total
  // needs the count before the clear.
  for (auto& s : owner.shares) unlink(*s);
  m_total -= owner.shares.size();
  owner.shares.clear();
  owner.bytes = 0;
  owner.large_videos = 0;
  // A barred owner keeps an empty record, which is what makes publish go on refusing it;
  // forgetting the owner lifts the bar.
  if (forget || !owner.barred) m_owners.erase(it);
}

// The entry lasts only until its last share is unlinked, so the pointer should not be kept across
// removals.
const HashEntry* RouterShareIndex::find_hash(std::string_view hash20) const {
  auto it = m_hashes.find(ByteString(hash20));
  return it == m_hashes.end() ? nullptr : it->second.get();
}

// Key and word must both agree; the same word published under another key is a separate entry.
const KeywordEntry* RouterShareIndex::find_keyword(std::uint16_t key, std::string_view word) const {
  auto it = m_keywords.find(keyword_id(key, word));
  return it == m_keywords.end() ? nullptr : it->second.get();
}

std::size_t RouterShareIndex::owner_count(std::uintptr_t owner) const {
  auto it = m_owners.find(owner);
  return it == m_owners.end() ? 0 : it->second.shares.size();
}

// The sum is 64 bits wide because 750 sizes of up to 32 bits can exceed 32 bits.
std::uint64_t RouterShareIndex::owner_bytes(std::uintptr_t owner) const {
  auto it = m_owners.find(owner);
  return it == m_owners.end() ? 0 : it->second.bytes;
}

bool RouterShareIndex::barred(std::uintptr_t owner) const {
  auto it = m_owners.find(owner);
  return it != m_owners.end() && it->second.barred;
}

std::uint32_t RouterShareIndex::owner_ipv4(std::uintptr_t owner) const {
  auto it = m_owners.find(owner);
  return it == m_owners.end() ? 0 : it->second.ipv4;
}

}  // namespace nelvo::overlay
