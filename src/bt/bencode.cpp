#include "bt/bencode.h"

#include <fmt/format.h>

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

std::size_t THash::BucketLength(std::string_view key) const {
  const std::uint32_t bucket = HashKey(key) & m_bucket_mask;
  if (!m_buckets.empty()) return m_buckets[bucket].size();
  std::size_t n = 0;
  for (const auto& e : m_small) n += (e.hash & m_bucket_mask) == bucket;
  return n;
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
    m_items[static_cast<std::size_t>(EntryAt(bucket, position).index)] = std::move(item);
    return;
  }
  if (m_buckets.empty() && m_small.size() >= kSmallTableKeys) {
    m_buckets.resize(m_bucket_count);
    for (auto& e : m_small) m_buckets[e.hash & m_bucket_mask].push_back(std::move(e));
    std::vector<Entry>().swap(m_small);
  }
  std::int32_t index = NextItemIndex();
  if (static_cast<std::int32_t>(m_items.size()) < index + 1) SetItemCapacity(index + 1);
  m_items[static_cast<std::size_t>(index)] = std::move(item);
  auto& entries = m_buckets.empty() ? m_small : m_buckets[bucket];
  entries.push_back(Entry{HashKey(key), index, ByteString(key)});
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

std::unique_ptr<TIntString> DecodeBencodedString(BencodeStream& stream, int first_digit) {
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
    return nullptr;
  }
  return TIntString::string(ByteString(stream.take(static_cast<std::size_t>(length))));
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
  std::int64_t value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return TIntString::integer(value);
}

std::unique_ptr<TObjectList> DecodeBencodedList(BencodeStream& stream, int depth) {
  auto list = std::make_unique<TObjectList>();
  char b;
  while (stream.read_byte(b)) {
    if (b == 'e') break;
    stream.step_back();
    if (auto v = DecodeBencodedValue(stream, depth)) list->items.push_back(std::move(v));
  }
  return list;
}

std::unique_ptr<TObjectHash> DecodeBencodedDictionary(BencodeStream& stream, int depth) {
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
    auto key = DecodeBencodedString(stream, b - '0');
    std::size_t start = stream.position();
    auto value = DecodeBencodedValue(stream, depth);
    if (!key) continue;  // the input ended inside the key
    if (value && !key->text.empty()) {
      const auto compared = static_cast<std::int64_t>(table->BucketLength(key->text) * (key->text.size() / 64));
      if (!stream.spend(compared)) return nullptr;
      table->Put(key->text, std::move(value));
    }
    if (key->text == "info") {
      table->Put("_info_start", TIntString::integer(static_cast<std::int64_t>(start)));
      table->Put("_info_length", TIntString::integer(static_cast<std::int64_t>(stream.position() - start)));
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
