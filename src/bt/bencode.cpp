#include "bt/bencode.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <bit>
#include <random>

namespace nelvo::bt {

static_assert(sizeof(TIntString) == 24, "a decoded value stays one 32-byte heap block");

std::unique_ptr<TIntString> TIntString::string(std::string_view text) {
  auto v = std::make_unique<TIntString>();
  if (text.size() > 0xFFFFFFFFu) throw std::length_error("TIntString: text too long");
  v->m_length = static_cast<std::uint32_t>(text.size());
  if (text.size() <= kInlineText) {
    std::memcpy(v->m_bytes, text.data(), text.size());
  } else {
    char* heap = new char[text.size()];
    std::memcpy(heap, text.data(), text.size());
    std::memcpy(v->m_bytes, &heap, sizeof heap);
  }
  return v;
}

std::unique_ptr<TIntString> TIntString::integer(std::int64_t value) {
  auto v = std::make_unique<TIntString>();
  v->m_kind = Kind::integer;
  std::memcpy(v->m_bytes, &value, sizeof value);
  return v;
}

TIntString::~TIntString() {
  if (m_kind == Kind::string && m_length > kInlineText) delete[] heap_text();
}

const char* TIntString::heap_text() const {
  const char* heap;
  std::memcpy(&heap, m_bytes, sizeof heap);
  return heap;
}

std::string_view TIntString::text() const {
  if (m_kind != Kind::string) return {};
  return {m_length > kInlineText ? heap_text() : m_bytes, m_length};
}

std::int64_t TIntString::value() const {
  if (m_kind != Kind::integer) return 0;
  std::int64_t value;
  std::memcpy(&value, m_bytes, sizeof value);
  return value;
}

std::string_view as_text(TObject* value) {
  auto& v = as<TIntString>(value);
  if (v.kind() != TIntString::Kind::string) throw EInvalidCast();
  return v.text();
}

std::int64_t as_int(TObject* value) {
  auto& v = as<TIntString>(value);
  if (v.kind() != TIntString::Kind::integer) throw EInvalidCast();
  return v.value();
}

// --- Tables ------------------------------------------------------------------

namespace {

// A table's key of up to this many bytes lives inside its string object
// (libstdc++); a longer one takes a heap block of its length and its end.
constexpr std::size_t kInlineKey = 15;
std::int64_t key_heap_bytes(std::size_t length) { return length > kInlineKey ? heap_block(length + 1) : 0; }
// A value's text past TIntString::kInlineText takes a block of its length.
std::int64_t text_heap_bytes(std::size_t length) {
  return length > TIntString::kInlineText ? heap_block(length) : 0;
}

// Lists grow here by doubling, through reserve, so what a growth takes is
// known before it happens, whatever the library's policy. They start at two
// (a file entry's two keys, a path's folder and name), or at as many as the
// heap's smallest block holds (three values), which costs no more than one.
template <class T>
std::size_t capacity_for_one_more(const std::vector<T>& v) {
  if (v.size() < v.capacity()) return v.capacity();
  return v.size() == 0 ? std::max<std::size_t>(2, 24 / sizeof(T)) : v.size() * 2;
}
template <class T>
std::int64_t growth_bytes(const std::vector<T>& v) {
  return v.size() < v.capacity() ? 0 : heap_block(capacity_for_one_more(v) * sizeof(T));
}
// The block a growth gives back (none for a list never grown).
template <class T>
std::int64_t freed_by_growth(const std::vector<T>& v) {
  return v.size() < v.capacity() || v.capacity() == 0 ? 0 : heap_block(v.capacity() * sizeof(T));
}
template <class T>
void make_room_for_one(std::vector<T>& v) {
  if (v.size() == v.capacity()) v.reserve(capacity_for_one_more(v));
}

}  // namespace

// The 128 buckets are made with the first key past kSmallTableKeys.
THash::THash() = default;

std::uint32_t THash::HashKey(std::string_view key) {
  if (key.empty()) throw EHashInvalidKeyError("Key cannot be an empty string");
  std::uint32_t h = 0x12345670u;
  for (unsigned char b : key) {
    h = (h << 4) + b;
    std::uint32_t g = h & 0xF0000000u;
    if (g != 0) h = h | (g >> 24) | g;
  }
  return h;
}

bool THash::FindKey(std::string_view key, std::uint32_t& bucket, std::size_t& position) const {
  std::uint32_t h = HashKey(key);
  bucket = h & kBucketMask;
  const auto& entries = m_buckets ? m_buckets[bucket] : m_small;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].hash == h && entries[i].key == key) {
      position = i;
      return true;
    }
  }
  return false;
}

bool THash::Exists(std::string_view key) const {
  std::uint32_t bucket;
  std::size_t position;
  return FindKey(key, bucket, position);
}

std::int32_t THash::ItemCount() const {
  std::size_t n = m_small.size();
  if (m_buckets)
    for (std::uint32_t b = 0; b < kBucketCount; ++b) n += m_buckets[b].size();
  return static_cast<std::int32_t>(n);
}

std::int32_t THash::NextItemIndex() { return ItemHigh() + 1; }

std::int64_t THash::EntryHeapBytes(std::string_view key, std::uint32_t hash, std::int64_t& freed) const {
  std::int64_t bytes = key_heap_bytes(key.size());
  if (m_buckets || m_small.size() < kSmallTableKeys) {
    const auto& entries = m_buckets ? m_buckets[hash & kBucketMask] : m_small;
    freed += freed_by_growth(entries);
    return bytes + growth_bytes(entries);
  }
  // This key makes the buckets: their array (with the count new[] keeps
  // before it) and each bucket's list, made at once for the short list's
  // keys and this one (to the next power of two, as later growth doubles
  // it); and the short list's block is given back.
  bytes += heap_block(kBucketCount * sizeof(std::vector<Entry>) + sizeof(std::size_t));
  std::array<std::uint32_t, kBucketCount> counts{};
  for (const auto& e : m_small) ++counts[e.hash & kBucketMask];
  ++counts[hash & kBucketMask];
  for (std::uint32_t c : counts) {
    if (c != 0) bytes += heap_block(std::bit_ceil(c) * sizeof(Entry));
  }
  freed += heap_block(m_small.capacity() * sizeof(Entry));
  return bytes;
}

void THash::AddEntry(std::string_view key, std::uint32_t hash, std::int32_t index) {
  if (!m_buckets && m_small.size() >= kSmallTableKeys) {
    m_buckets = std::make_unique<std::vector<Entry>[]>(kBucketCount);
    std::array<std::uint32_t, kBucketCount> counts{};
    for (const auto& e : m_small) ++counts[e.hash & kBucketMask];
    ++counts[hash & kBucketMask];
    for (std::uint32_t b = 0; b < kBucketCount; ++b) {
      if (counts[b] != 0) m_buckets[b].reserve(std::bit_ceil(counts[b]));
    }
    for (auto& e : m_small) m_buckets[e.hash & kBucketMask].push_back(std::move(e));
    std::vector<Entry>().swap(m_small);
  }
  auto& entries = m_buckets ? m_buckets[hash & kBucketMask] : m_small;
  make_room_for_one(entries);
  entries.push_back(Entry{hash, index, ByteString(key)});
}

TObjectHash::~TObjectHash() { ClearItems(); }

TObject* TObjectHash::Get(std::string_view key) const {
  std::uint32_t bucket;
  std::size_t position;
  if (!FindKey(key, bucket, position))
    throw EHashFindError(fmt::format("Key \"{}\" not found", key));
  return m_items[static_cast<std::size_t>(EntryAt(bucket, position).index)].get();
}

void TObjectHash::Put(std::string_view key, ObjectPtr item) {
  std::uint32_t bucket;
  std::size_t position;
  if (FindKey(key, bucket, position)) {
    Replace(EntryAt(bucket, position).index, std::move(item));
    return;
  }
  Add(key, HashKey(key), std::move(item));
}

std::int64_t TObjectHash::AddHeapBytes(std::string_view key, std::uint32_t hash, std::int64_t& freed) const {
  freed = freed_by_growth(m_items);
  return EntryHeapBytes(key, hash, freed) + growth_bytes(m_items);
}

void TObjectHash::Add(std::string_view key, std::uint32_t hash, ObjectPtr item) {
  const std::int32_t index = NextItemIndex();
  if (static_cast<std::int32_t>(m_items.size()) < index + 1) {
    make_room_for_one(m_items);
    SetItemCapacity(index + 1);
  }
  m_items[static_cast<std::size_t>(index)] = std::move(item);
  AddEntry(key, hash, index);
}

void TObjectHash::Replace(std::int32_t index, ObjectPtr item) {
  m_items[static_cast<std::size_t>(index)] = std::move(item);
}

void TObjectHash::DeleteItem(std::int32_t index) { m_items[static_cast<std::size_t>(index)].reset(); }
void TObjectHash::MoveItem(std::int32_t from, std::int32_t to) {
  m_items[static_cast<std::size_t>(to)] = std::move(m_items[static_cast<std::size_t>(from)]);
}
void TObjectHash::SetItemCapacity(std::int32_t capacity) { m_items.resize(static_cast<std::size_t>(capacity)); }
void TObjectHash::ClearItems() { m_items.clear(); }
std::int32_t TObjectHash::ItemHigh() const { return static_cast<std::int32_t>(m_items.size()) - 1; }

// --- Decoder -------------------------------------------------------------------

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

ObjectPtr DecodeBencodedValue(BencodeStream& stream, int depth) {
  if (depth == 0) {
    ObjectPtr value = DecodeBencodedValue(stream, -1);
    if (stream.exceeded()) return nullptr;  // past a limit: nothing, whatever was built
    return value;
  }
  if (depth < 0) depth = 0;
  char b;
  if (!stream.spend(1) || !stream.read_byte(b)) return nullptr;
  if (is_digit(b)) return DecodeBencodedString(stream, b - '0');
  if (b == 'i') return DecodeBencodedInteger(stream);
  if (b == 'd' || b == 'l') {
    // Deeper input would only exhaust the stack; the bytes that follow are
    // read at this level instead, so the work stays linear.
    if (depth + 1 > kMaxDepth) return nullptr;
    if (b == 'd') return DecodeBencodedDictionary(stream, depth + 1);
    return DecodeBencodedList(stream, depth + 1);
  }
  return nullptr;
}

namespace {

// A byte string's length and bytes, the first digit read already: its bytes
// as they stand in the input, or false (the input ended, as at its end).
bool read_text(BencodeStream& stream, int first_digit, std::string_view& text) {
  std::int64_t length = first_digit;
  bool bad = false;
  char b;
  while (stream.read_byte(b)) {
    if (!is_digit(b)) break;  // the ending byte is consumed whatever it is
    length = length * 10 + (b - '0');
    if (length > 0x7FFFFFFF) {
      bad = true;
      length = 0x7FFFFFFF;  // keeps counting bounded; the value is dropped anyway
    }
  }
  if (bad || static_cast<std::uint64_t>(length) > stream.left()) {
    stream.to_end();
    return false;
  }
  text = stream.take(static_cast<std::size_t>(length));
  return true;
}

}  // namespace

std::unique_ptr<TIntString> DecodeBencodedString(BencodeStream& stream, int first_digit) {
  std::string_view text;
  if (!read_text(stream, first_digit, text)) return nullptr;
  if (!stream.allocate(heap_block(sizeof(TIntString)) + text_heap_bytes(text.size()))) return nullptr;
  return TIntString::string(text);
}

std::unique_ptr<TIntString> DecodeBencodedInteger(BencodeStream& stream) {
  std::uint64_t magnitude = 0;
  int digits = 0;
  bool negative = false;
  bool bad = false;
  char b;
  while (stream.read_byte(b)) {
    if (b == '-') {
      negative = true;
    } else if (is_digit(b)) {
      if (++digits > kMaxIntegerDigits) {
        bad = true;
        continue;
      }
      magnitude = magnitude * 10 + static_cast<std::uint64_t>(b - '0');
    } else {
      break;
    }
  }
  const std::uint64_t limit = negative ? 0x8000000000000000ull : 0x7FFFFFFFFFFFFFFFull;
  if (bad || magnitude > limit) return nullptr;
  if (!stream.allocate(heap_block(sizeof(TIntString)))) return nullptr;
  std::int64_t value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return TIntString::integer(value);
}

std::unique_ptr<TObjectList> DecodeBencodedList(BencodeStream& stream, int depth) {
  if (!stream.allocate(heap_block(sizeof(TObjectList)))) return nullptr;
  auto list = std::make_unique<TObjectList>();
  char b;
  while (stream.read_byte(b)) {
    if (b == 'e') break;
    stream.step_back();
    if (auto v = DecodeBencodedValue(stream, depth)) {
      if (!stream.allocate(growth_bytes(list->items))) break;
      const std::int64_t freed = freed_by_growth(list->items);
      make_room_for_one(list->items);
      stream.release(freed);
      list->items.push_back(std::move(v));
    }
  }
  return list;
}

namespace {

// SipHash-1-3 of `bytes` under the 128-bit key (k0, k1).
std::uint64_t sip13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ull, v1 = k1 ^ 0x646f72616e646f6dull;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ull, v3 = k1 ^ 0x7465646279746573ull;
  const auto round = [&] {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  };
  const std::size_t whole = bytes.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (int k = 7; k >= 0; --k) m = (m << 8) | static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size()) << 56;
  for (std::size_t k = whole; k < bytes.size(); ++k)
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[k])) << (8 * (k - whole));
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// The index's key, drawn once per process from the system's random source:
// input made to crowd one slot of it would have to know it.
const std::array<std::uint64_t, 2>& index_key() {
  static const std::array<std::uint64_t, 2> key = [] {
    std::random_device source;
    std::array<std::uint64_t, 2> k{};
    for (auto& word : k) word = (static_cast<std::uint64_t>(source()) << 32) ^ source();
    return k;
  }();
  return key;
}

// The keys put into the dictionary being decoded, by which the decoder finds
// a repeated key and counts the earlier keys sharing a key's table hash in
// constant time per key, whatever the keys: the table's own lookups scan a
// bucket, and 128 buckets cannot hold 32,768 keys apart. Up to
// kSmallTableKeys keys are compared directly; past them every key is placed
// in open-addressed slots by its SipHash under the process's random key.
// The n-th key added is the table's item n.
class KeyIndex {
 public:
  struct Lookup {
    std::int32_t item = -1;     // the earlier equal key's item, or -1
    std::int64_t same_hash = 0;  // earlier keys with the key's table hash
  };

  Lookup find(std::string_view key, std::uint32_t hash) const {
    Lookup found;
    if (m_keys.empty()) {
      for (std::size_t i = 0; i < m_few_count; ++i) {
        if (m_few[i].hash != hash) continue;
        ++found.same_hash;
        if (m_few[i].text == key) found.item = static_cast<std::int32_t>(i);
      }
      return found;
    }
    const std::uint64_t keyed = key_hash(key);
    for (std::size_t at = keyed & mask(m_key_slots);; at = (at + 1) & mask(m_key_slots)) {
      const std::int32_t k = m_key_slots[at];
      if (k < 0) break;
      const Key& e = m_keys[static_cast<std::size_t>(k)];
      if (e.keyed == keyed && e.text == key) {
        found.item = k;
        break;
      }
    }
    found.same_hash = hash_slot(hash).count;
    return found;
  }

  // The heap bytes the next add takes (its key list's growth and new
  // slots); `freed` grows by the bytes of the blocks it gives back.
  std::int64_t add_heap_bytes(std::int64_t& freed) const {
    const std::size_t n = size() + 1;
    if (n <= kSmallTableKeys) return 0;
    std::int64_t bytes = 0;
    if (m_keys.size() == m_keys.capacity()) {
      bytes += heap_block(std::max<std::size_t>(16, m_keys.size() * 2) * sizeof(Key));
      if (m_keys.capacity() != 0) freed += heap_block(m_keys.capacity() * sizeof(Key));
    }
    if (2 * n > m_key_slots.size()) {
      bytes += slot_bytes(slots_for(n));
      if (!m_key_slots.empty()) freed += slot_bytes(m_key_slots.size());
    }
    return bytes;
  }
  // The heap bytes the index holds, given back when its table is done.
  std::int64_t held_bytes() const {
    if (m_keys.empty()) return 0;
    return heap_block(m_keys.capacity() * sizeof(Key)) + slot_bytes(m_key_slots.size());
  }

  void add(std::string_view key, std::uint32_t hash) {
    if (m_keys.empty() && m_few_count < kSmallTableKeys) {
      m_few[m_few_count++] = Key{key, 0, hash};
      return;
    }
    if (m_keys.size() == m_keys.capacity()) m_keys.reserve(std::max<std::size_t>(16, m_keys.size() * 2));
    if (m_keys.empty()) {
      for (std::size_t i = 0; i < m_few_count; ++i) m_keys.push_back(Key{m_few[i].text, key_hash(m_few[i].text), m_few[i].hash});
      m_few_count = 0;
    }
    m_keys.push_back(Key{key, key_hash(key), hash});
    if (2 * m_keys.size() > m_key_slots.size()) {
      const std::size_t slots = slots_for(m_keys.size());
      std::vector<std::int32_t>(slots, -1).swap(m_key_slots);
      std::vector<HashCount>(slots).swap(m_hash_slots);
      for (std::size_t i = 0; i < m_keys.size(); ++i) place(i);
    } else {
      place(m_keys.size() - 1);
    }
  }

 private:
  struct Key {
    std::string_view text;
    std::uint64_t keyed;
    std::uint32_t hash;
  };
  struct HashCount {
    std::uint32_t hash = 0;
    std::uint32_t count = 0;  // 0: a free slot
  };

  static std::uint64_t key_hash(std::string_view key) { return sip13(index_key()[0], index_key()[1], key); }
  static std::uint64_t table_hash_hash(std::uint32_t hash) {
    const char bytes[4] = {static_cast<char>(hash), static_cast<char>(hash >> 8), static_cast<char>(hash >> 16),
                           static_cast<char>(hash >> 24)};
    return sip13(index_key()[1], index_key()[0], std::string_view(bytes, 4));
  }
  template <class T>
  static std::size_t mask(const std::vector<T>& slots) { return slots.size() - 1; }
  static std::int64_t slot_bytes(std::size_t slots) {
    return heap_block(slots * sizeof(std::int32_t)) + heap_block(slots * sizeof(HashCount));
  }
  static std::size_t slots_for(std::size_t keys) {
    std::size_t slots = 32;
    while (slots < 2 * keys) slots *= 2;
    return slots;
  }
  std::size_t size() const { return m_keys.empty() ? m_few_count : m_keys.size(); }

  HashCount hash_slot(std::uint32_t hash) const {
    for (std::size_t at = table_hash_hash(hash) & mask(m_hash_slots);; at = (at + 1) & mask(m_hash_slots)) {
      const HashCount& c = m_hash_slots[at];
      if (c.count == 0 || c.hash == hash) return c;
    }
  }
  void place(std::size_t i) {
    const Key& k = m_keys[i];
    std::size_t at = k.keyed & mask(m_key_slots);
    while (m_key_slots[at] >= 0) at = (at + 1) & mask(m_key_slots);
    m_key_slots[at] = static_cast<std::int32_t>(i);
    at = table_hash_hash(k.hash) & mask(m_hash_slots);
    while (m_hash_slots[at].count != 0 && m_hash_slots[at].hash != k.hash) at = (at + 1) & mask(m_hash_slots);
    m_hash_slots[at].hash = k.hash;
    ++m_hash_slots[at].count;
  }

  std::array<Key, kSmallTableKeys> m_few{};
  std::size_t m_few_count = 0;
  std::vector<Key> m_keys;
  std::vector<std::int32_t> m_key_slots;
  std::vector<HashCount> m_hash_slots;
};

// Puts a decoded value into its table once the comparisons a lookup of its
// key makes (those with the earlier keys of its hash) and the put's heap
// bytes are paid for; false (nothing put) past a limit.
bool put_charged(BencodeStream& stream, TObjectHash& table, KeyIndex& index, std::string_view key, ObjectPtr value) {
  const std::uint32_t hash = THash::HashKey(key);
  const KeyIndex::Lookup found = index.find(key, hash);
  const auto per_compare = 1 + static_cast<std::int64_t>(key.size() / 64);
  if (!stream.spend(found.same_hash * per_compare)) return false;
  if (found.item >= 0) {
    table.Replace(found.item, std::move(value));
    return true;
  }
  std::int64_t freed = 0;
  if (!stream.allocate(table.AddHeapBytes(key, hash, freed) + index.add_heap_bytes(freed))) return false;
  index.add(key, hash);
  table.Add(key, hash, std::move(value));
  stream.release(freed);
  return true;
}

ObjectPtr charged_integer(BencodeStream& stream, std::int64_t value) {
  if (!stream.allocate(heap_block(sizeof(TIntString)))) return nullptr;
  return TIntString::integer(value);
}

}  // namespace

std::unique_ptr<TObjectHash> DecodeBencodedDictionary(BencodeStream& stream, int depth) {
  if (!stream.allocate(heap_block(sizeof(TObjectHash)))) return nullptr;
  auto table = std::make_unique<TObjectHash>();
  KeyIndex index;
  // The index goes with this call, and what it held is given back then.
  struct GiveBack {
    BencodeStream& stream;
    const KeyIndex& index;
    ~GiveBack() { stream.release(index.held_bytes()); }
  } give_back{stream, index};
  std::int32_t keys = 0;
  char b;
  while (true) {
    if (!stream.read_byte(b) || b == 'e') return table;
    if (!is_digit(b)) return nullptr;
    if (++keys > kMaxDictionaryKeys) {
      stream.exceed();
      return nullptr;
    }
    if (!stream.spend(1)) return nullptr;
    const bool small = table->Small();
    // The key is looked up as it stands in the input; only the table's
    // entry keeps a copy of it.
    std::string_view key;
    const bool whole = read_text(stream, b - '0', key);
    std::size_t start = stream.position();
    auto value = DecodeBencodedValue(stream, depth);
    if (!whole) continue;  // the input ended inside the key
    // The span keys are the decoder's own: the input's are dropped, so a
    // span always covers the bytes of an "info" value, inside the input.
    if (key == "_info_start" || key == "_info_length") continue;
    if (value && !key.empty() && !put_charged(stream, *table, index, key, std::move(value))) return nullptr;
    if (key == "info") {
      const auto length = static_cast<std::int64_t>(stream.position() - start);
      auto at = charged_integer(stream, static_cast<std::int64_t>(start));
      if (!at || !put_charged(stream, *table, index, "_info_start", std::move(at))) return nullptr;
      auto span = charged_integer(stream, length);
      if (!span || !put_charged(stream, *table, index, "_info_length", std::move(span))) return nullptr;
    }
    // Making the buckets costs what they weigh, whichever key made them.
    if (small && !table->Small() && !stream.spend(kTableBuckets)) return nullptr;
  }
}

ObjectPtr DecodeBencoded(std::string_view data) {
  BencodeStream stream(data);
  return DecodeBencodedValue(stream);
}

}  // namespace nelvo::bt
