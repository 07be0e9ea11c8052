#include "bt/bencode.h"

#include <fmt/format.h>

#include <array>

namespace nelvo::bt {

std::unique_ptr<TIntString> TIntString::string(ByteString text) {
  auto v = std::make_unique<TIntString>();
  v->text = std::move(text);
  return v;
}

std::unique_ptr<TIntString> TIntString::integer(std::int64_t value) {
  auto v = std::make_unique<TIntString>();
  v->value = value;
  v->kind = TIntString::Kind::integer;
  return v;
}

const ByteString& as_text(TObject* value) {
  auto& v = as<TIntString>(value);
  if (v.kind != TIntString::Kind::string) throw EInvalidCast();
  return v.text;
}

std::int64_t as_int(TObject* value) {
  auto& v = as<TIntString>(value);
  if (v.kind != TIntString::Kind::integer) throw EInvalidCast();
  return v.value;
}

// --- Tables ------------------------------------------------------------------

namespace {

// A string of up to this many bytes lives inside the string object
// (libstdc++); a longer one takes a heap block of its length and its end.
constexpr std::size_t kInlineText = 15;
std::int64_t text_heap_bytes(std::size_t length) { return length > kInlineText ? heap_block(length + 1) : 0; }

// Lists grow here by doubling (one at first), through reserve, so what a
// growth takes is known before it happens, whatever the library's policy.
template <class T>
std::size_t capacity_for_one_more(const std::vector<T>& v) {
  return v.size() < v.capacity() ? v.capacity() : std::max<std::size_t>(1, v.size() * 2);
}
template <class T>
std::int64_t growth_bytes(const std::vector<T>& v) {
  return v.size() < v.capacity() ? 0 : heap_block(capacity_for_one_more(v) * sizeof(T));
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
  bucket = h & m_bucket_mask;
  const auto& entries = m_buckets.empty() ? m_small : m_buckets[bucket];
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
  for (const auto& b : m_buckets) n += b.size();
  return static_cast<std::int32_t>(n);
}

std::int32_t THash::NextItemIndex() {
  if (!m_free_indexes.empty()) {
    std::int32_t i = m_free_indexes.back();
    m_free_indexes.pop_back();
    return i;
  }
  return ItemHigh() + 1;
}

std::int64_t THash::EntryHeapBytes(std::string_view key, std::uint32_t hash) const {
  std::int64_t bytes = text_heap_bytes(key.size());
  if (!m_buckets.empty() || m_small.size() < kSmallTableKeys) {
    return bytes + growth_bytes(m_buckets.empty() ? m_small : m_buckets[hash & m_bucket_mask]);
  }
  // This key makes the buckets: their array, and each bucket's list grown
  // from nothing (1, 2, 4 ... entries) for the short list's keys and this one.
  bytes += heap_block(m_bucket_count * sizeof(std::vector<Entry>));
  std::array<std::uint32_t, kTableBuckets> counts{};
  for (const auto& e : m_small) ++counts[e.hash & m_bucket_mask];
  ++counts[hash & m_bucket_mask];
  for (std::uint32_t c : counts) {
    for (std::size_t capacity = 1, held = 0; held < c; held = capacity, capacity *= 2)
      bytes += heap_block(capacity * sizeof(Entry));
  }
  return bytes;
}

void THash::AddEntry(std::string_view key, std::uint32_t hash, std::int32_t index) {
  if (m_buckets.empty() && m_small.size() >= kSmallTableKeys) {
    m_buckets.reserve(m_bucket_count);
    m_buckets.resize(m_bucket_count);
    for (auto& e : m_small) {
      auto& bucket = m_buckets[e.hash & m_bucket_mask];
      make_room_for_one(bucket);
      bucket.push_back(std::move(e));
    }
    std::vector<Entry>().swap(m_small);
  }
  auto& entries = m_buckets.empty() ? m_small : m_buckets[hash & m_bucket_mask];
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

void TObjectHash::Put(std::string_view key, ObjectPtr item) { ApplyPut(PlanPut(key), key, std::move(item)); }

TObjectHash::PutPlan TObjectHash::PlanPut(std::string_view key) const {
  PutPlan plan;
  plan.hash = HashKey(key);
  plan.bucket = plan.hash & m_bucket_mask;
  // The short list holds every bucket's entries; only those of the key's
  // bucket count as compared, as they would once the buckets are made.
  const auto& entries = m_buckets.empty() ? m_small : m_buckets[plan.bucket];
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if ((e.hash & m_bucket_mask) != plan.bucket) continue;
    ++plan.compared;
    if (e.hash == plan.hash && e.key == key) {
      plan.found = true;
      plan.position = i;
      return plan;
    }
  }
  const std::int32_t index = m_free_indexes.empty() ? ItemHigh() + 1 : m_free_indexes.back();
  plan.heap_bytes = EntryHeapBytes(key, plan.hash);
  if (static_cast<std::size_t>(index) >= m_items.size()) plan.heap_bytes += growth_bytes(m_items);
  return plan;
}

void TObjectHash::ApplyPut(const PutPlan& plan, std::string_view key, ObjectPtr item) {
  if (plan.found) {
    m_items[static_cast<std::size_t>(EntryAt(plan.bucket, plan.position).index)] = std::move(item);
    return;
  }
  const std::int32_t index = NextItemIndex();
  if (static_cast<std::int32_t>(m_items.size()) < index + 1) {
    make_room_for_one(m_items);
    SetItemCapacity(index + 1);
  }
  m_items[static_cast<std::size_t>(index)] = std::move(item);
  AddEntry(key, plan.hash, index);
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
  return TIntString::string(ByteString(text));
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
      make_room_for_one(list->items);
      list->items.push_back(std::move(v));
    }
  }
  return list;
}

namespace {

// Puts a decoded value into its table once the lookup's comparisons and the
// put's heap bytes are paid for; false (nothing put) past a limit.
bool put_charged(BencodeStream& stream, TObjectHash& table, std::string_view key, ObjectPtr value) {
  const TObjectHash::PutPlan plan = table.PlanPut(key);
  const auto per_compare = 1 + static_cast<std::int64_t>(key.size() / 64);
  if (!stream.spend(static_cast<std::int64_t>(plan.compared) * per_compare) || !stream.allocate(plan.heap_bytes))
    return false;
  table.ApplyPut(plan, key, std::move(value));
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
    if (value && !key.empty() && !put_charged(stream, *table, key, std::move(value))) return nullptr;
    if (key == "info") {
      const auto length = static_cast<std::int64_t>(stream.position() - start);
      auto at = charged_integer(stream, static_cast<std::int64_t>(start));
      if (!at || !put_charged(stream, *table, "_info_start", std::move(at))) return nullptr;
      auto span = charged_integer(stream, length);
      if (!span || !put_charged(stream, *table, "_info_length", std::move(span))) return nullptr;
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
