/*
 * Keeps a path as a fixed array used as a stack, and turns it into an order, a fraction or a
 * single number. Push writes at Current and moves Current and Count on, so after a plain descent
 * Current stands one past the last level and GetCurrentPageNo raises until Up is called. ToNumber
 * and FromNumber carry entry positions only, so a path rebuilt from a number has page numbers of
 * -1 and entry counts of 0.
 */
#include "vfs/btree_key_path.h"

#include <limits>

#include "sqlbase/excepts.h"

namespace nelvo::vfs {

using sql::Raise;

namespace {
[[noreturn]] void too_deep() { Raise(20307, "Key path too deep (more than 32 levels)"); }
}  // namespace

void TVFSKeyPath::Assign(const TVFSKeyPath& source) {
  if (this == &source) return;
  Count = source.Count;
  Current = source.Current;
  ExtraFlag = source.ExtraFlag;
  ExtraValue = source.ExtraValue;
  for (std::int32_t i = 0; i < Count && i < kMaxKeyPathLevels; ++i) Levels[i] = source.Levels[i];
}

void TVFSKeyPath::Push(std::int32_t page_no, std::int32_t entry_no, std::int32_t entry_count) {
  if (Current < 0 || Current >= kMaxKeyPathLevels) too_deep();
  Levels[Current] = {page_no, entry_no, entry_count};
  ++Current;
  ++Count;
  // Up lowers Current but not Count, so a Push can pass the check above with Count already at 32;
  // the cap keeps loops over Count inside Levels.
  if (Count > kMaxKeyPathLevels) Count = kMaxKeyPathLevels;
}

void TVFSKeyPath::Pop() {
  if (Count > 0) --Count;
  if (Current > 0) --Current;
}

std::int32_t TVFSKeyPath::GetCurrentPageNo() const {
  if (Current < 0 || Current >= Count) Raise(20052, "Invalid index key path");
  return Levels[Current].PageNo;
}

bool TVFSKeyPath::ContainsPage(std::int32_t page_no) const {
  for (std::int32_t i = 0; i < Count; ++i)
    if (Levels[i].PageNo == page_no) return true;
  return false;
}

int TVFSKeyPath::Compare(const TVFSKeyPath& other) const {
  if (Count != other.Count) Raise(20051, "Invalid index key path");
  for (std::int32_t i = 0; i < Count; ++i) {
    if (Levels[i].PageNo != other.Levels[i].PageNo) Raise(20052, "Invalid index key path");
    if (Levels[i].EntryNo < other.Levels[i].EntryNo) return -1;
    if (Levels[i].EntryNo > other.Levels[i].EntryNo) return 1;
  }
  return 0;
}

double TVFSKeyPath::GetPositionFraction() const {
  // 128-bit so that no product of entry counts of a deep path overflows.
  __int128 num = 0, den = 1;
  // Each step up computes (EntryNo + fraction below) / EntryCount: entry 1 of 4 above entry 2 of 5
  // gives 7/20 = 0.35.
  for (std::int32_t i = Count - 1; i >= 0; --i) {
    num += static_cast<__int128>(Levels[i].EntryNo) * den;
    den *= Levels[i].EntryCount;
    if (den == 0) return 0;  // a path from FromNumber has no counts
  }
  return static_cast<double>(static_cast<long double>(num) / static_cast<long double>(den));
}

std::int64_t TVFSKeyPath::ToNumber(std::int32_t base) const {
  const __int128 b = static_cast<__int128>(base) + 1;
  const __int128 limit = std::numeric_limits<std::int64_t>::max();
  __int128 sum = 0, power = 1;
  for (std::int32_t i = 0; i < Count; ++i) {
    if (i > 0) {
      power *= b;
      if (power > limit) Raise(20052, "Invalid index key path");
    }
    // With base 9, positions 1 and then 4 become the digits 2 and 5, so the number is 25.
    sum += (static_cast<__int128>(Levels[Count - 1 - i].EntryNo) + 1) * power;
    if (sum > limit || sum < -limit) Raise(20052, "Invalid index key path");
  }
  return static_cast<std::int64_t>(sum);
}

void TVFSKeyPath::FromNumber(std::int64_t number, std::int32_t base) {
  Clear();
  if (number <= 0) return;
  const std::int64_t b = static_cast<std::int64_t>(base) + 1;
  // A divisor of 1 would never shrink the number in the loop below, and 0 cannot divide.
  if (b < 2) Raise(20052, "Invalid index key path");
  std::int32_t digits = 0;
  for (std::int64_t n = number; n > 0; n /= b) ++digits;
  if (digits > kMaxKeyPathLevels) too_deep();
  Count = Current = digits;
  for (std::int32_t i = digits - 1; i >= 0; --i) {
    Levels[i] = {-1, static_cast<std::int32_t>(number % b) - 1, 0};
    number /= b;
  }
}

}  // namespace nelvo::vfs
