// Bencode values, the string-keyed table TObjectHash, and the one recursive
// decoder that turns metainfo files, metadata from peers and tracker replies
// into a tree of values.
//
// Value kinds: dictionary -> TObjectHash, list -> TObjectList, byte string
// and integer -> TIntString (Kind::string / Kind::integer). A container owns
// its values.
//
// The decoder is lenient the way peers and trackers expect ("i4-2e" is -42,
// a stray lead byte inside a list is skipped), but it reads outside bytes,
// so these limits hold and must stay:
//  1. Nesting deeper than kMaxDepth makes that container nothing.
//  2. A string length that is negative, overflows 32 bits or exceeds the
//     bytes left ends decoding as at the end of the input: the string is
//     dropped and the enclosing containers come back as they stand. No byte
//     outside the input is ever read.
//  3. An integer of more than kMaxIntegerDigits digits, or outside the signed
//     64-bit range, is nothing.
//  4. One decode spends at most kMaxTokens: every value and every key costs
//     one, and a key put into a table also costs 1 + (its length / 64) for
//     every earlier key of that table with the same HashKey: a lookup
//     compares those byte for byte, however short. So n keys of one hash
//     cost n(n-1)/2 such charges, and no more than about 5,800 of them
//     (sqrt(2 x kMaxTokens)) are put before the decode ends. Keys of
//     different hashes cost nothing more, however they crowd a bucket: the
//     decoder finds a repeated key through an index of its own, placed by
//     SipHash under a key drawn at random once per process, so its work per
//     key stays constant whatever the keys. A dictionary holds at most
//     kMaxDictionaryKeys keys (every key read counts, repeated ones too).
//  5. The tree and the decoder's index hold at most
//     max(kAllocationPerInputByte x the input, kMinAllocationLimit) bytes
//     at any moment: the decoder charges every block (a value, a long text,
//     a list's or table's growth, a table's buckets, its index) before
//     making it, as the heap sizes it (heap_block), and gives back what a
//     growth frees, so what it counts is never below what the heap holds
//     for them. Compact values (24 bytes a string or integer) keep a real
//     metainfo near 10 bytes of heap per input byte (a million file
//     entries of a folder and a file name, 47 MB, need about 430 MB; the
//     densest real form, short names and no folders, about 12.5); input
//     denser in values than any real file, like a flood of empty lists (a
//     list and its place take 56 bytes, 28 per input byte) or of one-key
//     dictionaries, passes the limit and is refused.
//  Past any of these limits the whole decode gives nothing, as for
//  undecodable input; a valid metainfo within kMaxMetainfoSize (64 MiB)
//  stays inside them (its densest part, file entries of a few short path
//  elements, spends about one token per six bytes).
// A dictionary holding an "info" key also gets "_info_start" and
// "_info_length": the absolute span of that value in the decoded input, so
// the metainfo reader hashes exactly those bytes. Keys of those two names in
// the input are dropped.
//
// Threads: a value tree belongs to the thread that decoded or built it; the
// only shared state is the decoder's random index key, made once (under the
// language's guard for statics) and only read after.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/types.h"

namespace nelvo::bt {

inline constexpr int kMaxDepth = 64;
inline constexpr int kMaxIntegerDigits = 19;
inline constexpr std::int64_t kMaxTokens = std::int64_t{1} << 24;
inline constexpr std::int32_t kMaxDictionaryKeys = 1 << 15;
inline constexpr std::size_t kSmallTableKeys = 8;
inline constexpr std::int64_t kTableBuckets = 128;
inline constexpr std::int64_t kAllocationPerInputByte = 16;
inline constexpr std::int64_t kMinAllocationLimit = std::int64_t{64} << 20;
// What the heap takes for a request of `bytes` (glibc: the request and a
// size word, rounded up to 16 bytes, 32 at least), charged with each block
// the decoder makes.
constexpr std::int64_t heap_block(std::size_t bytes) {
  const std::int64_t chunk = (static_cast<std::int64_t>(bytes) + 8 + 15) & ~std::int64_t{15};
  return chunk < 32 ? 32 : chunk;
}

class TObject {
 public:
  virtual ~TObject() = default;
};

using ObjectPtr = std::unique_ptr<TObject>;

// A byte string or an integer in 24 bytes, since a decoded metainfo holds
// millions of them: a string of up to kInlineText bytes and an integer live
// inside the value, a longer string in one heap block of its length.
class TIntString : public TObject {
 public:
  enum class Kind : std::uint8_t { string = 0, integer = 1 };
  static constexpr std::size_t kInlineText = 11;

  TIntString() = default;  // the empty string
  ~TIntString() override;
  TIntString(const TIntString&) = delete;
  TIntString& operator=(const TIntString&) = delete;
  static std::unique_ptr<TIntString> string(std::string_view text);
  static std::unique_ptr<TIntString> integer(std::int64_t value);

  Kind kind() const { return m_kind; }
  // The bytes of a string (empty for an integer), valid while it lives.
  std::string_view text() const;
  // The number of an integer (0 for a string).
  std::int64_t value() const;

 private:
  const char* heap_text() const;

  std::uint32_t m_length = 0;
  Kind m_kind = Kind::string;
  char m_bytes[kInlineText] = {};  // the text, the address of a longer one, or the integer
};

class TObjectList : public TObject {
 public:
  std::vector<ObjectPtr> items;
};

class EHashError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EHashFindError : public EHashError {
 public:
  using EHashError::EHashError;
};
class EHashInvalidKeyError : public EHashError {
 public:
  using EHashError::EHashError;
};

// A value of another kind than the consumer expected (the platform's invalid
// cast); consumers catch it and report their own failure.
class EInvalidCast : public std::runtime_error {
 public:
  EInvalidCast() : std::runtime_error("Invalid class typecast") {}
};

// The abstract string-keyed table: 128 buckets for its whole life, no growth,
// no removal, no iteration. A table of at most kSmallTableKeys keys keeps
// them in one short list instead and makes its buckets with the next key:
// a decoded file holds millions of tiny tables, and 128 empty buckets each
// (3 KiB) would let a small input claim gigabytes. Lookups find the same
// entry either way (equal keys have equal hashes, so share a bucket).
class THash : public TObject {
 public:
  THash();

  // Raises EHashInvalidKeyError for an empty key.
  static std::uint32_t HashKey(std::string_view key);
  bool FindKey(std::string_view key, std::uint32_t& bucket, std::size_t& position) const;
  bool Exists(std::string_view key) const;
  std::int32_t ItemCount() const;
  // True while the table keeps its keys in the short list (no buckets made).
  bool Small() const { return !m_buckets; }
  std::int32_t NextItemIndex();

 protected:
  struct Entry {
    std::uint32_t hash;
    std::int32_t index;
    ByteString key;
  };
  virtual void DeleteItem(std::int32_t index) = 0;
  virtual void MoveItem(std::int32_t from, std::int32_t to) = 0;
  virtual void SetItemCapacity(std::int32_t capacity) = 0;
  virtual void ClearItems() = 0;
  virtual std::int32_t ItemHigh() const = 0;

  // The entry a successful FindKey named.
  const Entry& EntryAt(std::uint32_t bucket, std::size_t position) const {
    return m_buckets ? m_buckets[bucket][position] : m_small[position];
  }
  // The heap bytes that adding `key` as a new entry takes: its entry list's
  // growth (the buckets with their lists when this key makes them) and its
  // text when it is longer than a string holds inline; `freed`, the bytes
  // of the blocks that growth gives back. AddEntry grows the lists exactly
  // so.
  std::int64_t EntryHeapBytes(std::string_view key, std::uint32_t hash, std::int64_t& freed) const;
  void AddEntry(std::string_view key, std::uint32_t hash, std::int32_t index);

  static constexpr std::uint32_t kBucketCount = 128;
  static constexpr std::uint32_t kBucketMask = kBucketCount - 1;
  // A table never removes a key, so item indexes are 0 .. ItemCount - 1 in
  // the order the keys came.
  std::vector<Entry> m_small;  // every entry while m_buckets is not made
  std::unique_ptr<std::vector<Entry>[]> m_buckets;  // kBucketCount lists, once made
};

class TObjectHash : public THash {
 public:
  ~TObjectHash() override;

  // The item under `key`; raises EHashFindError ("Key \"k\" not found") when
  // absent, EHashInvalidKeyError for an empty key.
  TObject* Get(std::string_view key) const;
  // Stores `item` under `key`, freeing an item the key held before.
  void Put(std::string_view key, ObjectPtr item);

  // For the decoder, which finds repeated keys through an index of its own
  // and so never scans a bucket: the heap bytes that adding the new key
  // `key` (of hash `hash`, absent from the table) takes; adding it as the
  // next item (its index is the ItemCount before); replacing the item of
  // the key added as `index`. `freed`: the bytes of the blocks the add's
  // growth gives back.
  std::int64_t AddHeapBytes(std::string_view key, std::uint32_t hash, std::int64_t& freed) const;
  void Add(std::string_view key, std::uint32_t hash, ObjectPtr item);
  void Replace(std::int32_t index, ObjectPtr item);

 protected:
  void DeleteItem(std::int32_t index) override;
  void MoveItem(std::int32_t from, std::int32_t to) override;
  void SetItemCapacity(std::int32_t capacity) override;
  void ClearItems() override;
  std::int32_t ItemHigh() const override;

 private:
  std::vector<ObjectPtr> m_items;
};

// Casts a decoded value to the kind a consumer expects; raises EInvalidCast
// for another kind (and for nothing).
template <class T>
T& as(TObject* value) {
  auto* typed = dynamic_cast<T*>(value);
  if (!typed) throw EInvalidCast();
  return *typed;
}
// A string value's bytes (valid while the value lives) / an integer value's
// number, EInvalidCast for any other kind.
std::string_view as_text(TObject* value);
std::int64_t as_int(TObject* value);

// The byte source the decoder reads: input bytes and a position (0 = the
// first byte). Reads never pass the end.
class BencodeStream {
 public:
  explicit BencodeStream(std::string_view data, std::size_t position = 0)
      : m_data(data), m_pos(position < data.size() ? position : data.size()) {}
  bool read_byte(char& byte) {
    if (m_pos >= m_data.size()) return false;
    byte = m_data[m_pos++];
    return true;
  }
  void step_back() {
    if (m_pos > 0) --m_pos;
  }
  std::size_t position() const { return m_pos; }
  std::size_t left() const { return m_data.size() - m_pos; }
  void to_end() { m_pos = m_data.size(); }
  std::string_view take(std::size_t n) {
    auto out = m_data.substr(m_pos, n);
    m_pos += out.size();
    return out;
  }
  // Spends `cost` of the decode's budget; past it (or once `exceed` was
  // called) the decode is over: false, and nothing more is read.
  bool spend(std::int64_t cost) {
    m_budget -= cost;
    if (m_budget < 0) exceed();
    return !m_exceeded;
  }
  // Charges `bytes` about to be allocated for the tree; past the decode's
  // allocation limit the decode is over: false, and nothing may be made.
  bool allocate(std::int64_t bytes) {
    if (m_exceeded) return false;
    if (bytes > m_allocation_limit - m_held) {
      exceed();
      return false;
    }
    m_held += bytes;
    m_allocated = std::max(m_allocated, m_held);
    return true;
  }
  // Gives back `bytes` charged before, once their block is freed (a list
  // grown into a larger one, the decoder's key index of a finished table).
  void release(std::int64_t bytes) { m_held -= bytes; }
  // The most bytes held at once (charged and not given back: never less
  // than the heap the tree and the decoder's index hold), and the most a
  // decode of this input may hold.
  std::int64_t allocated() const { return m_allocated; }
  // The tokens charged so far: at most kMaxTokens unless the charge that
  // ended the decode went past it.
  std::int64_t tokens_spent() const { return kMaxTokens - m_budget; }
  std::int64_t allocation_limit() const { return m_allocation_limit; }
  void exceed() {
    m_exceeded = true;
    to_end();
  }
  bool exceeded() const { return m_exceeded; }

 private:
  std::string_view m_data;
  std::size_t m_pos;
  std::int64_t m_budget = kMaxTokens;
  std::int64_t m_held = 0;
  std::int64_t m_allocated = 0;
  std::int64_t m_allocation_limit =
      std::max(kAllocationPerInputByte * static_cast<std::int64_t>(m_data.size()), kMinAllocationLimit);
  bool m_exceeded = false;
};

// At depth 0 (a whole decode): nothing when a limit was passed.
ObjectPtr DecodeBencodedValue(BencodeStream& stream, int depth = 0);
std::unique_ptr<TObjectHash> DecodeBencodedDictionary(BencodeStream& stream, int depth = 1);
std::unique_ptr<TObjectList> DecodeBencodedList(BencodeStream& stream, int depth = 1);
std::unique_ptr<TIntString> DecodeBencodedString(BencodeStream& stream, int first_digit);
std::unique_ptr<TIntString> DecodeBencodedInteger(BencodeStream& stream);

// One value from the start of `data`.
ObjectPtr DecodeBencoded(std::string_view data);

}  // namespace nelvo::bt
