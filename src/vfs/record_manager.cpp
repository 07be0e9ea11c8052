/*
 * Orders record ids and keeps the bitmap that remembers which records a cursor may show. Methods
 * that take a record id or key path have TableData turn it into a bit number, work on Bits, and
 * translate a bit found back the same way. Record numbers are 1-based ranks among the set bits.
 * Setting bits touches neither Valid nor UpdateCounter, so code that fills the bitmap has to store
 * the record manager's counter itself before IsStale can answer false.
 */
#include "vfs/record_manager.h"

#include <limits>

#include "sqlbase/excepts.h"
#include "vfs/table_data.h"

namespace nelvo::vfs {

using sql::Raise;
using sql::RaiseFmt;

int CompareRecordIDs(const TVFSRecordID& a, const TVFSRecordID& b) {
  if (a.A != b.A) return a.A < b.A ? -1 : 1;
  // The cast makes B compare as unsigned: a stored -1 counts as 65535 and sorts after 1, not
  // before it.
  const auto x = static_cast<std::uint16_t>(a.B), y = static_cast<std::uint16_t>(b.B);
  if (x != y) return x < y ? -1 : 1;
  return 0;
}

TVFSRecordBitmap::TVFSRecordBitmap(TVFSTableData* table_data) : TableData(table_data) {
  if (!table_data) Raise(10425, "Nil pointer occured");
}

void TVFSRecordBitmap::SetSize(std::int64_t n) {
  // Checked before the cast, which would otherwise cut a larger n down to some unrelated int32.
  if (n < 0 || n > std::numeric_limits<std::int32_t>::max())
    RaiseFmt(10395, "Invalid bit no = %d, number of bits = %d", n, Bits.Size());
  Bits.SetSize(static_cast<std::int32_t>(n));
}

void TVFSRecordBitmap::Clear() {
  Valid = false;
  Bits.SetSize(0);
}

bool TVFSRecordBitmap::IsStale() const {
  // Tests for a different counter, not a higher one, so a counter that went back also makes the
  // cache stale. A table without a record manager counts as stale too.
  return !TableData->RecordManager || TableData->RecordManager->UpdateCounter != UpdateCounter;
}

void TVFSRecordBitmap::set_bit(std::int64_t bit, bool value) {
  // The int32 maximum itself is refused because the array must hold bit + 1 bits: 2147483646 is
  // the highest bit accepted.
  if (bit < 0 || bit >= std::numeric_limits<std::int32_t>::max())
    RaiseFmt(10395, "Invalid bit no = %d, number of bits = %d", bit, Bits.Size());
  if (bit >= Bits.Size()) Bits.SetSize(static_cast<std::int32_t>(bit + 1));
  Bits.SetBit(static_cast<std::int32_t>(bit), value);
}

void TVFSRecordBitmap::set_record(const TVFSRecordID& id, bool value) {
  if (IndexOrdered) {
    // Bits are index positions, which an insert or delete shifts: the cache goes.
    Clear();
    return;
  }
  set_bit(TableData->RecordIDToBitIndex(id), value);
}

void TVFSRecordBitmap::set_path(std::int32_t index_id, const TVFSKeyPath& path, bool value) {
  set_bit(TableData->KeyPathToBitIndex(index_id, path), value);
}

bool TVFSRecordBitmap::ContainsKeyPath(std::int32_t index_id, const TVFSKeyPath& path) const {
  const std::int64_t bit = TableData->KeyPathToBitIndex(index_id, path);
  return bit >= 0 && bit < Bits.Size() && Bits.GetBit(static_cast<std::int32_t>(bit));
}

std::int64_t TVFSRecordBitmap::rank(std::int64_t bit) const {
  if (bit < 0 || bit >= Bits.Size()) return -1;
  // With bits 2, 5 and 9 set, bit 5 has one set bit before it and gets record number 2.
  return static_cast<std::int64_t>(Bits.GetSetBitIndex(static_cast<std::int32_t>(bit))) + 1;
}

std::int64_t TVFSRecordBitmap::GetRecNoByRecordID(const TVFSRecordID& id) const {
  return rank(TableData->RecordIDToBitIndex(id));
}

std::int64_t TVFSRecordBitmap::GetRecNoByKeyPath(std::int32_t index_id, const TVFSKeyPath& path) const {
  return rank(TableData->KeyPathToBitIndex(index_id, path));
}

void TVFSRecordBitmap::GetRecordIDByRecNo(TVFSRecordID& id, std::int64_t rec_no) const {
  if (rec_no < 1 || rec_no > Bits.SetCount())
    RaiseFmt(10428, "Invalid bit no = %d, number of bits = %d", rec_no - 1, Bits.SetCount());
  // The way back from rank: with bits 2, 5 and 9 set, rec_no 2 asks for set bit 1 and gets
  // position 5.
  TableData->BitIndexToRecordID(id, Bits.GetSetBitPosition(static_cast<std::int32_t>(rec_no - 1)));
}

void TVFSRecordBitmap::GetKeyPathByRecNo(std::int32_t index_id, TVFSKeyPath& path, std::int64_t rec_no) const {
  if (rec_no < 1 || rec_no > Bits.SetCount())
    RaiseFmt(10428, "Invalid bit no = %d, number of bits = %d", rec_no - 1, Bits.SetCount());
  TableData->BitIndexToKeyPath(index_id, path, Bits.GetSetBitPosition(static_cast<std::int32_t>(rec_no - 1)));
}

bool TVFSRecordBitmap::find(bool from_start, bool forward, std::int64_t start, std::int64_t& found) const {
  // Both clamps also bring start into the int32 range that the cast below needs.
  if (!from_start) {
    // A start past the bits: forward there is nothing, backward every bit counts.
    if (start >= Bits.Size()) {
      if (forward) return false;
      start = Bits.Size();
    }
    if (start < 0) {
      if (!forward) return false;
      start = -1;
    }
  }
  std::int32_t index = 0;
  if (!Bits.FindSetBit(from_start, forward, static_cast<std::int32_t>(start), index)) return false;
  found = index;
  return true;
}

bool TVFSRecordBitmap::FindRecordID(bool from_start, bool forward, TVFSRecordID& id,
                                    const TVFSRecordID& current) const {
  const std::int64_t start = from_start ? 0 : TableData->RecordIDToBitIndex(current);
  std::int64_t bit = 0;
  if (!find(from_start, forward, start, bit)) return false;
  TableData->BitIndexToRecordID(id, bit);
  return true;
}

bool TVFSRecordBitmap::FindKeyPath(bool from_start, bool forward, std::int32_t index_id, TVFSKeyPath& path,
                                   const TVFSKeyPath* current) const {
  const std::int64_t start = from_start || !current ? 0 : TableData->KeyPathToBitIndex(index_id, *current);
  std::int64_t bit = 0;
  // Without a current path the search runs as if from_start were set. When nothing is found, path
  // keeps its value.
  if (!find(from_start || !current, forward, start, bit)) return false;
  TableData->BitIndexToKeyPath(index_id, path, bit);
  return true;
}

}  // namespace nelvo::vfs
