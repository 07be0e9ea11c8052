// The PPM model's memory: one zero-filled block of the model memory size,
// addressed by 32-bit byte offsets from its start (also in a 64-bit build,
// so that a context stays one 12-byte unit and a pair of states one unit).
//
// Layout, which is part of the stream format (encoder and decoder must run
// out of memory at the same symbol):
//
//   0 .. UnitsStart        the text area: the symbols the model appends as
//                          it learns, which raw successors point into; it
//                          takes the first eighth of the memory (the rest,
//                          rounded down to whole units, is the unit area),
//                          and the model restarts when it is full
//   UnitsStart ..          the reserve: 16384 units, 128 blocks of 128
//                          units handed to the 128-unit free list once
//                          everything else is used up
//   .. LoUnit              blocks of 1 to 128 units, taken from the bottom
//   LoUnit .. HiUnit       untouched
//   HiUnit .. end          contexts, one unit each, taken from the top
//   end                    one spare unit: its first bytes stay zero, so
//                          gluing that looks past the last block reads a
//                          non-free stamp; the rest is the list head while
//                          gluing
//
// Offset 0 is the null reference: it lies in the text area, where no
// context or block ever starts, and a raw successor always points past the
// symbol written before it.
//
// Free blocks sit in 38 size classes (1, 2, 3, 4, 6, 8, 10, 12, 15, 18, 21,
// 24, then 28 to 128 in steps of 4 units), each a singly linked list through
// the second word of the block. When nothing fits, free blocks are glued
// together (at most once every 255 failures) and split again into the
// classes; when that and the reserve are used up, allocation fails and the
// model restarts.
//
// What must stay true: every block starts on a unit boundary of the unit
// area; the unit area from UnitsStart to LoUnit and from HiUnit to the end
// is tiled by blocks once the reserve is handed over (above the reserve
// before); an allocated block never starts with the bytes FF FF (a context
// starts with its symbol count, a run of states with a symbol and a
// frequency below 255), which is the stamp gluing puts on free blocks.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/bytes.h"

namespace nelvo::vfs::ppm {

inline constexpr std::uint32_t kUnitSize = 12;
inline constexpr unsigned kNumIndexes = 38;
inline constexpr std::uint32_t kReserveBlocks = 128;
inline constexpr std::uint32_t kReserveUnits = kReserveBlocks * 128;

struct UnitTables {
  std::uint8_t Indx2Units[kNumIndexes];
  std::uint8_t Units2Indx[128];
};

inline constexpr UnitTables kUnitTables = [] {
  UnitTables t{};
  unsigned k = 0;
  for (unsigned i = 0; i < kNumIndexes; ++i) {
    unsigned step = i < 4 ? 1 : i < 8 ? 2 : i < 12 ? 3 : 4;
    k += step;
    t.Indx2Units[i] = static_cast<std::uint8_t>(k);
  }
  for (unsigned n = 1, i = 0; n <= 128; ++n) {
    while (t.Indx2Units[i] < n) ++i;
    t.Units2Indx[n - 1] = static_cast<std::uint8_t>(i);
  }
  return t;
}();
static_assert(kUnitTables.Indx2Units[11] == 24 && kUnitTables.Indx2Units[12] == 28);
static_assert(kUnitTables.Indx2Units[kNumIndexes - 1] == 128);

class SubAllocator {
 public:
  SubAllocator() = default;
  SubAllocator(const SubAllocator&) = delete;
  SubAllocator& operator=(const SubAllocator&) = delete;
  ~SubAllocator() {
    if (map_) munmap(map_, bytes_);
  }

  // Takes memory_mib MiB as an anonymous mapping: zero pages the kernel
  // hands out as they are first touched, so a call that uses little of a
  // large model memory costs little. False when the memory is not there.
  bool Start(std::uint32_t memory_mib) {
    if (memory_mib == 0 || memory_mib > 256) return false;
    size_ = memory_mib << 20;
    const std::uint32_t unit_area = size_ / 8 / kUnitSize * 7;  // in units
    if (unit_area <= kReserveUnits + 256) return false;
    units_start_ = size_ - unit_area * kUnitSize;
    // The model jumps around the whole memory for every symbol; huge pages
    // (where the system grants them) spare those jumps most TLB misses. The
    // mapping is over-sized so that the block can start on a huge-page
    // boundary.
    bytes_ = static_cast<std::size_t>(size_) + kUnitSize + kHugePage;
    void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    map_ = static_cast<std::uint8_t*>(p);
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(map_);
    base_ = map_ + ((kHugePage - at % kHugePage) % kHugePage);
    madvise(base_, size_, MADV_HUGEPAGE);  // a hint: refused, nothing changes
    return true;
  }

  // Forgets every block and the text: the model starts again on memory
  // that keeps whatever the last run left in it.
  void Init() {
    std::memset(free_list_, 0, sizeof(free_list_));
    text_ = 0;
    lo_unit_ = units_start_ + kReserveUnits * kUnitSize;
    hi_unit_ = size_;
    glue_count_ = 0;
    reserve_given_ = false;
  }

  std::uint8_t* Base() const { return base_; }

  // The text area: text() is where the next symbol goes; the model
  // restarts once it reaches UnitsStart().
  std::uint32_t text() const { return text_; }
  std::uint32_t UnitsStart() const { return units_start_; }
  // Appends a symbol; false when the text area is full (the model must
  // restart).
  bool PutText(std::uint8_t symbol) {
    base_[text_++] = symbol;
    return text_ < units_start_;
  }
  void UngetText() { --text_; }

  std::uint32_t AllocContext() {
    if (hi_unit_ != lo_unit_) return hi_unit_ -= kUnitSize;
    if (free_list_[0]) return RemoveNode(0);
    return AllocUnitsRare(0);
  }

  std::uint32_t AllocUnits(unsigned nu) {
    const unsigned indx = U2I(nu);
    if (free_list_[indx]) return RemoveNode(indx);
    const std::uint32_t bytes = I2U(indx) * kUnitSize;
    if (hi_unit_ - lo_unit_ >= bytes) {
      const std::uint32_t r = lo_unit_;
      lo_unit_ += bytes;
      return r;
    }
    return AllocUnitsRare(indx);
  }

  // Grows a block of old_nu units by one unit; 0 when memory is used up
  // (the old block is then left as it was).
  std::uint32_t ExpandUnits(std::uint32_t old, unsigned old_nu) {
    const unsigned i0 = U2I(old_nu), i1 = U2I(old_nu + 1);
    if (i0 == i1) return old;
    const std::uint32_t r = AllocUnits(old_nu + 1);
    if (r) {
      std::memcpy(base_ + r, base_ + old, old_nu * kUnitSize);
      InsertNode(old, i0);
    }
    return r;
  }

  std::uint32_t ShrinkUnits(std::uint32_t old, unsigned old_nu, unsigned new_nu) {
    const unsigned i0 = U2I(old_nu), i1 = U2I(new_nu);
    if (i0 == i1) return old;
    if (free_list_[i1]) {
      const std::uint32_t r = RemoveNode(i1);
      std::memcpy(base_ + r, base_ + old, new_nu * kUnitSize);
      InsertNode(old, i0);
      return r;
    }
    SplitBlock(old, i0, i1);
    return old;
  }

  void FreeUnits(std::uint32_t p, unsigned nu) { InsertNode(p, U2I(nu)); }

 private:
  static unsigned I2U(unsigned indx) { return kUnitTables.Indx2Units[indx]; }
  static unsigned U2I(unsigned nu) { return kUnitTables.Units2Indx[nu - 1]; }

  std::uint32_t Load32(std::uint32_t at) const { return core::load_le<std::uint32_t>(base_ + at); }
  void Store32(std::uint32_t at, std::uint32_t v) { core::store_le<std::uint32_t>(base_ + at, v); }
  std::uint16_t Load16(std::uint32_t at) const { return core::load_le<std::uint16_t>(base_ + at); }
  void Store16(std::uint32_t at, std::uint16_t v) { core::store_le<std::uint16_t>(base_ + at, v); }

  // A listed free block keeps its successor in bytes 4..7.
  void InsertNode(std::uint32_t p, unsigned indx) {
    Store32(p + 4, free_list_[indx]);
    free_list_[indx] = p;
  }
  std::uint32_t RemoveNode(unsigned indx) {
    const std::uint32_t p = free_list_[indx];
    free_list_[indx] = Load32(p + 4);
    return p;
  }

  // Gives the units of class old_indx beyond class new_indx back to the lists.
  void SplitBlock(std::uint32_t p, unsigned old_indx, unsigned new_indx) {
    unsigned diff = I2U(old_indx) - I2U(new_indx);
    p += I2U(new_indx) * kUnitSize;
    unsigned i = U2I(diff);
    if (I2U(i) != diff) {
      --i;
      InsertNode(p, i);
      p += I2U(i) * kUnitSize;
      diff -= I2U(i);
      i = U2I(diff);
    }
    InsertNode(p, i);
  }

  // While gluing, a free block is {stamp FFFF, unit count, next, prev} in a
  // ring whose head is the spare unit past the end (its stamp stays 0).
  static constexpr std::uint16_t kStamp = 0xFFFF;
  std::uint16_t Stamp(std::uint32_t p) const { return Load16(p); }
  std::uint16_t NU(std::uint32_t p) const { return Load16(p + 2); }
  std::uint32_t Next(std::uint32_t p) const { return Load32(p + 4); }
  std::uint32_t Prev(std::uint32_t p) const { return Load32(p + 8); }
  void Unlink(std::uint32_t p) {
    const std::uint32_t n = Next(p), v = Prev(p);
    Store32(v + 4, n);
    Store32(n + 8, v);
  }
  void InsertAfterHead(std::uint32_t p) {
    const std::uint32_t head = size_;
    const std::uint32_t n = Next(head);
    Store32(p + 4, n);
    Store32(p + 8, head);
    Store32(n + 8, p);
    Store32(head + 4, p);
  }

  void GlueFreeBlocks() {
    const std::uint32_t head = size_;
    Store32(head + 4, head);
    Store32(head + 8, head);
    // The untouched gap is no block: its first unit must not read as free.
    if (lo_unit_ != hi_unit_) Store32(lo_unit_, 0);
    for (unsigned i = 0; i < kNumIndexes; ++i) {
      while (free_list_[i]) {
        const std::uint32_t p = RemoveNode(i);
        InsertAfterHead(p);
        Store16(p, kStamp);
        Store16(p + 2, static_cast<std::uint16_t>(I2U(i)));
      }
    }
    for (std::uint32_t p = Next(head); p != head; p = Next(p)) {
      for (;;) {
        const std::uint32_t p1 = p + NU(p) * kUnitSize;
        if (Stamp(p1) != kStamp || static_cast<unsigned>(NU(p)) + NU(p1) >= 0x10000) break;
        Unlink(p1);
        Store16(p + 2, static_cast<std::uint16_t>(NU(p) + NU(p1)));
      }
    }
    for (std::uint32_t p = Next(head); p != head; p = Next(head)) {
      Unlink(p);
      unsigned sz = NU(p);
      for (; sz > 128; sz -= 128, p += 128 * kUnitSize) InsertNode(p, kNumIndexes - 1);
      unsigned i = U2I(sz);
      if (I2U(i) != sz) {
        const unsigned k = sz - I2U(--i);
        InsertNode(p + (sz - k) * kUnitSize, k - 1);
      }
      InsertNode(p, i);
    }
  }

  std::uint32_t AllocUnitsRare(unsigned indx) {
    if (glue_count_ == 0) {
      glue_count_ = 255;
      GlueFreeBlocks();
      if (free_list_[indx]) return RemoveNode(indx);
    }
    unsigned i = indx;
    for (;;) {
      if (++i == kNumIndexes) {
        --glue_count_;
        if (reserve_given_) return 0;
        reserve_given_ = true;
        for (std::uint32_t b = 0; b < kReserveBlocks; ++b)
          InsertNode(units_start_ + b * 128 * kUnitSize, kNumIndexes - 1);
        i = kNumIndexes - 1;
        break;
      }
      if (free_list_[i]) break;
    }
    const std::uint32_t r = RemoveNode(i);
    if (i != indx) SplitBlock(r, i, indx);
    return r;
  }

  static constexpr std::size_t kHugePage = std::size_t{2} << 20;

  std::uint8_t* map_ = nullptr;
  std::uint8_t* base_ = nullptr;
  std::size_t bytes_ = 0;
  std::uint32_t size_ = 0;
  std::uint32_t text_ = 0, units_start_ = 0, lo_unit_ = 0, hi_unit_ = 0;
  std::uint32_t free_list_[kNumIndexes] = {};
  unsigned glue_count_ = 0;
  bool reserve_given_ = false;
};

}  // namespace nelvo::vfs::ppm
