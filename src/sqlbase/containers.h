// Containers both engines share: the NULL-flag bits of raw buffers, a bit
// array that keeps its set count and answers rank and select, a growable
// integer array, the block-header list of a compressed BLOB stream, and the
// ORDER BY item.
//
// Bit n of a raw buffer lives in byte n / 8 at position n % 8 from the least
// significant bit.
//
// Threads: each container belongs to its owner's thread; no lock.
//
// Invariants:
//  1. A bit array's set count equals the number of 1 bits among its first
//     Size bits (a loaded array takes the stored count as it stands).
//  2. Bits past Size are 0: shrinking clears the ones it cuts off, so a
//     later growth adds only 0 bits.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sqlbase/streams.h"

namespace nelvo::sql {

// Asked for every field of every row the engines copy: inline.
inline bool GetBufferBit(std::int32_t bit, const void* buffer) {
  return (static_cast<const std::uint8_t*>(buffer)[bit / 8] >> (bit % 8)) & 1;
}

inline std::uint8_t SetBufferBit(bool value, std::int32_t bit, void* buffer) {
  auto& b = static_cast<std::uint8_t*>(buffer)[bit / 8];
  if (value) b = static_cast<std::uint8_t>(b | (1u << (bit % 8)));
  else b = static_cast<std::uint8_t>(b & ~(1u << (bit % 8)));
  return b;
}

class TVFSBitsArray {
 public:
  TVFSBitsArray();
  ~TVFSBitsArray();
  TVFSBitsArray(const TVFSBitsArray&) = delete;
  TVFSBitsArray& operator=(const TVFSBitsArray&) = delete;

  void SetSize(std::int32_t n);
  std::int32_t Size() const { return m_size; }
  std::int32_t SetCount() const { return m_set_count; }
  bool GetBit(std::int32_t i) const;  // 10394 outside the range
  void SetBit(std::int32_t i, bool value);  // 10395 outside the range
  void SetAll();
  // Select: position of the k-th 1 bit (from 0); 10428 outside 0..set count-1.
  std::int32_t GetSetBitPosition(std::int32_t k) const;
  // Rank: 1 bits among 0..i, minus 1; 10429 outside the range.
  std::int32_t GetSetBitIndex(std::int32_t i) const;
  bool FindFirstBit(bool value, std::int32_t& index) const;
  bool FindSetBit(bool from_end, bool forward, std::int32_t start, std::int32_t& index) const;
  void LoadFromStream(TStream& stream);
  void SaveToStream(TStream& stream) const;
  const std::uint8_t* Bits() const { return m_bits; }

 private:
  std::int32_t byte_count() const { return (m_size + 7) / 8; }
  std::uint8_t* m_bits = nullptr;  // from the memory manager
  std::int32_t m_size = 0;
  std::int32_t m_set_count = 0;
};

class TVFSIntegerArray {
 public:
  TVFSIntegerArray(std::int32_t initial_count = 0, std::int32_t step = 10, std::int32_t largest_step = 100);
  void SetSize(std::int32_t n);
  void Append(std::int32_t value);
  void Delete(std::int32_t index);
  bool Contains(std::int32_t value) const;
  std::int32_t Count() const { return m_count; }
  std::int32_t Capacity() const { return m_capacity; }
  std::int32_t ShrinkStep() const { return m_shrink_step; }
  std::int32_t& operator[](std::int32_t i) { return Items[static_cast<std::size_t>(i)]; }
  std::int32_t operator[](std::int32_t i) const { return Items[static_cast<std::size_t>(i)]; }

  std::vector<std::int32_t> Items;  // its length is the capacity

 private:
  std::int32_t m_count = 0;
  std::int32_t m_growth_step;
  std::int32_t m_shrink_step;
  std::int32_t m_largest_step;
  std::int32_t m_capacity = 0;
};

// The 20-byte header of one compressed block, as the storage engine writes it.
using TVFSCompressedStreamBlockHeader = std::array<std::uint8_t, 20>;

class TVFSCompressedStreamBlockHeadersArray {
 public:
  void SetSize(std::int64_t n);
  void AppendHeader(const TVFSCompressedStreamBlockHeader& header, std::int64_t start);
  std::int64_t FindBlockByPosition(std::int64_t position) const;
  std::int64_t Count() const { return m_count; }
  std::int64_t Capacity() const { return m_capacity; }

  std::vector<TVFSCompressedStreamBlockHeader> Headers;
  std::vector<std::int64_t> Positions;

 private:
  std::int64_t m_growth_step = 10;
  std::int64_t m_shrink_step = 10;
  std::int64_t m_largest_step = 10000;
  std::int64_t m_capacity = 0;
  std::int64_t m_count = 0;
};

struct TVFSSortSpecification {
  std::string TableName;
  std::string FieldName;
  bool Descending = false;
};

}  // namespace nelvo::sql
