// The path from a B-tree's root to one entry: a page number, the position
// taken and the page's entry count for every level. It is at once a cursor's
// position inside an index and the stack that splits and merges climb.
//
// Invariants:
//  1. 0 <= Count <= kMaxKeyPathLevels; nothing is ever written past the
//     levels (a deeper Push raises 20307).
//  2. Level 0 is the root; a path ending in a leaf designates the entry
//     Levels[Count - 1].EntryNo of page Levels[Count - 1].PageNo.
//  3. Path numbers are computed in exact integers: every position + 1 is one
//     digit of base + 1, the deepest level the lowest digit.
#pragma once

#include <cstdint>

namespace nelvo::vfs {

inline constexpr std::int32_t kMaxKeyPathLevels = 32;

struct TVFSKeyPathLevel {
  std::int32_t PageNo = 0;
  std::int32_t EntryNo = 0;
  std::int32_t EntryCount = 0;
};

class TVFSKeyPath {
 public:
  TVFSKeyPath() = default;
  TVFSKeyPath(const TVFSKeyPath& other) { Assign(other); }
  TVFSKeyPath& operator=(const TVFSKeyPath& other) {
    Assign(other);
    return *this;
  }
  virtual ~TVFSKeyPath() = default;

  void Clear() { Count = Current = 0; }
  void Assign(const TVFSKeyPath& source);
  // Writes level Current; 20307 when that is past the last level.
  void Push(std::int32_t page_no, std::int32_t entry_no, std::int32_t entry_count);
  void Pop();
  void Up() { --Current; }
  void Down() { ++Current; }
  // 20052 when Current is not a level in use.
  std::int32_t GetCurrentPageNo() const;
  bool ContainsPage(std::int32_t page_no) const;
  // -1/0/1 by position; 20051 for paths of different depth, 20052 when they
  // pass through different pages before their positions differ.
  int Compare(const TVFSKeyPath& other) const;
  // Where the entry lies in the index, in [0, 1).
  double GetPositionFraction() const;
  // 20052 when the number does not fit 64 bits.
  virtual std::int64_t ToNumber(std::int32_t base) const;
  // number <= 0 leaves the path empty; 20307 for more digits than levels.
  virtual void FromNumber(std::int64_t number, std::int32_t base);

  TVFSKeyPathLevel Levels[kMaxKeyPathLevels];
  std::int32_t Count = 0;
  std::int32_t Current = 0;
  // Carried by Assign for the path's users; the B-tree neither sets nor
  // reads them.
  std::uint8_t ExtraFlag = 0;
  std::int32_t ExtraValue = 0;
};

}  // namespace nelvo::vfs
