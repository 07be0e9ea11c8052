/*
 * Lays out index keys, fills them from records and orders them. Build fixes the offsets and sizes
 * of the parts and must run before a record key is made or compared; each part is a null flag byte
 * followed by the value or a prefix of it. CompareKeys works on the stored keys and, when cut
 * prefixes tie, may fetch the records and let CompareFullKeys decide on the uncut values. Both
 * comparisons share ComparePartCount and the limits from SetCompareLimits, and CompareKeys can
 * also fall back on the record last given to MakeKey. Page keys are a plain 4-byte number and need
 * none of this.
 */
#include "vfs/btree_keys.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "sqlbase/containers.h"
#include "sqlbase/convert.h"
#include "sqlbase/excepts.h"
#include "sqlbase/memory.h"
#include "vfs/record_buffer.h"
#include "vfs/record_manager.h"
#include "vfs/table_data.h"

namespace nelvo::vfs {

using sql::MemoryManager;
using sql::Raise;
using sql::RaiseFmt;
using sql::TVFSBaseFieldType;

namespace {

// Bytes counts as narrow text here, so its values get the same terminator check as the strings.
bool is_narrow_text(TVFSBaseFieldType t) {
  return t == sql::bft::Char || t == sql::bft::String || t == sql::bft::Bytes;
}
bool is_wide_text(TVFSBaseFieldType t) { return sql::IsWideStringBaseType(t); }

// One value of a key part, ready for the value core: texts are NUL-ended
// inside their part and wide texts aligned. A part from a damaged page that
// lacks its terminator is compared from a terminated copy, so no comparison
// reads past its part.
class PartValue {
 public:
  // Normally keeps only a pointer into the key, so the key must outlive this object. Wide text is
  // often misaligned because a one-byte null flag precedes every value, and then it is copied even
  // when it is terminated.
  PartValue(const unsigned char* value, std::int32_t region, TVFSBaseFieldType type) : m_value(value) {
    if (is_narrow_text(type)) {
      if (!std::memchr(value, 0, static_cast<std::size_t>(region))) copy(region);
    } else if (is_wide_text(type)) {
      bool ended = false;
      for (std::int32_t i = 0; i + 1 < region; i += 2)
        if (value[i] == 0 && value[i + 1] == 0) {
          ended = true;
          break;
        }
      if (!ended || reinterpret_cast<std::uintptr_t>(value) % alignof(char16_t) != 0) copy(region);
    }
  }
  // An empty m_copy means that no copy was made; copy() allocates at least two units, so even a
  // zero-length region is told apart.
  const void* get() const { return m_copy.empty() ? static_cast<const void*>(m_value) : m_copy.data(); }

 private:
  // The two extra units leave at least three zero bytes after the data, enough for an aligned wide
  // terminator when region is odd: 5 bytes go into 8, and bytes 6 and 7 form the terminator.
  void copy(std::int32_t region) {
    // char16_t storage keeps the copy aligned for wide texts.
    m_copy.assign(static_cast<std::size_t>(region) / 2 + 2, u'\0');
    std::memcpy(m_copy.data(), m_value, static_cast<std::size_t>(region));
  }
  const unsigned char* m_value;
  std::vector<char16_t> m_copy;
};

template <typename T>
int ordered(const unsigned char* a, const unsigned char* b) {
  // Values follow a flag byte and may be unaligned, so they are copied out instead of being read
  // through a cast pointer.
  T x, y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return x < y ? -1 : (y < x ? 1 : 0);
}

int compare_values(const unsigned char* a, const unsigned char* b, std::int32_t region, const TVFSKeyPart& part,
                   bool null1, bool null2, std::int32_t len) {
  // Nulls sort before all values and tie with each other. The callers negate the result for
  // descending parts, which puts nulls last there.
  if (null1 || null2) return null1 == null2 ? 0 : (null1 ? -1 : 1);
  // Whole numbers compare directly: the same order as the value core's, and
  // they are the columns most indexes hold.
  switch (part.DataType) {
    // Each case checks that the region holds the whole number; a shorter one falls through to the
    // general comparison below. The limit len plays no part for these types.
    case sql::bft::Integer:
    case sql::bft::Date:
    case sql::bft::Time:
      if (region >= 4) return ordered<std::int32_t>(a, b);
      break;
    case sql::bft::LargeInt:
      if (region >= 8) return ordered<std::int64_t>(a, b);
      break;
    case sql::bft::SmallInt:
      if (region >= 2) return ordered<std::int16_t>(a, b);
      break;
    case sql::bft::Word:
      if (region >= 2) return ordered<std::uint16_t>(a, b);
      break;
    case sql::bft::Cardinal:
      if (region >= 4) return ordered<std::uint32_t>(a, b);
      break;
    default: break;
  }
  const PartValue va(a, region, part.DataType), vb(b, region, part.DataType);
  return sql::CompareValueBuffersOrder(va.get(), vb.get(), part.DataType, part.DataType, false, false, len,
                                       part.CaseInsensitive);
}

// Characters of a NUL-ended text of at most region bytes.
std::int32_t text_length(const unsigned char* value, std::int32_t region, bool wide) {
  // Stops at the end of the region when there is no terminator. For wide text an odd last byte is
  // ignored: 7 bytes give at most 3 characters.
  std::int32_t n = 0;
  if (wide) {
    while (2 * n + 1 < region && (value[2 * n] || value[2 * n + 1])) ++n;
  } else {
    while (n < region && value[n]) ++n;
  }
  return n;
}

// A stored text part that fills its whole prefix may have been cut.
bool fills_prefix(const unsigned char* value, std::int32_t stored_bytes, bool wide) {
  const std::int32_t chars = text_length(value, stored_bytes, wide);
  // The - 1 allows for a wide prefix of odd size: with 7 stored bytes, 3 characters take 6 and
  // still count as full.
  return wide ? 2 * chars >= stored_bytes - 1 : chars >= stored_bytes;
}

sql::TVFSRecordID record_id_of(const void* ref) {
  // A record reference is 6 bytes, four for A and two for B, and is copied field by field because
  // it need not be aligned or padded like the struct.
  const auto* p = static_cast<const unsigned char*>(ref);
  sql::TVFSRecordID id;
  std::memcpy(&id.A, p, 4);
  std::memcpy(&id.B, p + 4, 2);
  return id;
}

}  // namespace

// --- TVFSBTreeKeyRef -----------------------------------------------------------------

void TVFSBTreeKeyRef::SetPartCount(std::int32_t n) { Parts.resize(static_cast<std::size_t>(std::max(n, 0))); }

// The caller owns the result and gives it back through FreeKey, which uses the same memory
// manager. At least one byte is requested, so a key without parts still gets a buffer.
unsigned char* TVFSBTreeKeyRef::AllocKey() const {
  return static_cast<unsigned char*>(MemoryManager().AllocMem(std::max(KeySize, 1)));
}

unsigned char* TVFSBTreeKeyRef::AllocFullKey() const {
  return static_cast<unsigned char*>(MemoryManager().AllocMem(std::max(FullKeySize, 1)));
}

void TVFSBTreeKeyRef::FreeKey(unsigned char*& key) {
  // The caller's pointer is cleared, so a second call on it does nothing.
  if (key) MemoryManager().FreeAndNillMem(key);
  key = nullptr;
}

int TVFSBTreeKeyRef::CompareReferences(const void* ref1, const void* ref2, std::int32_t size) {
  const auto* a = static_cast<const unsigned char*>(ref1);
  const auto* b = static_cast<const unsigned char*>(ref2);
  // Six-byte references are ordered as numbers, a signed 32-bit one and then an unsigned 16-bit
  // one. Comparing bytes would give another order on little-endian machines, where 256 starts with
  // a 0 byte and would sort before 1. Other sizes are compared byte by byte.
  if (size == 6) {
    std::int32_t x, y;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    if (x != y) return x < y ? -1 : 1;
    std::uint16_t u, v;
    std::memcpy(&u, a + 4, 2);
    std::memcpy(&v, b + 4, 2);
    return u == v ? 0 : (u < v ? -1 : 1);
  }
  for (std::int32_t i = 0; i < size; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// --- TVFSRecordKeyRef ------------------------------------------------------------------

void TVFSRecordKeyRef::SetPartCount(std::int32_t n) {
  TVFSBTreeKeyRef::SetPartCount(n);
  // -1 means no limit. Changing the part count therefore drops limits set earlier.
  CompareLimits.assign(static_cast<std::size_t>(std::max(n, 0)), -1);
}

void TVFSRecordKeyRef::Build(const sql::TVFSIndexDef& index_def, TVFSTableData& table_data) {
  // Only the address is kept, so the table data must outlive this object's use of it. A missing or
  // BLOB field raises partway, leaving KeySize and FullKeySize covering just the parts before it.
  TableData = &table_data;
  const std::int32_t n = index_def.GetColumnCount();
  SetPartCount(n);
  ComparePartCount = n;
  KeySize = 0;
  FullKeySize = 0;
  if (!table_data.FieldManager) Raise(20044, "Pointer is nil");
  const sql::TVFSFieldDefs& defs = table_data.FieldManager->FieldDefs;
  std::int32_t offset = 0, full_offset = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    const sql::TVFSIndexColumn& column = index_def.GetColumn(i);
    const std::string name = wide_to_ansi(column.FieldName);
    const sql::TVFSFieldDef* field = defs.FindByName(name);
    if (!field) RaiseFmt(20043, "Cannot find index field '%s'", name);
    if (sql::IsBlobBaseType(field->BaseFieldType))
      RaiseFmt(20295,
               "Cannot index BLOB field '%s'. Direct indexing of BLOB fields is not supported yet, please use "
               "CAST(blob_field, string) function to convert BLOB field to a string expression before indexing.",
               name);
    TVFSKeyPart& part = Parts[static_cast<std::size_t>(i)];
    part.KeyOffset = offset;
    part.FullKeyOffset = full_offset;
    part.DataOffset = field->MemoryOffset;
    part.FieldNo = defs.IndexOfName(name);
    part.Truncation = 0;
    // A cut part holds the flag byte, the prefix and two spare bytes for a terminator. A 21-byte
    // field indexed to 10 bytes gets KeyPartSize 13 and Truncation 2, while its FullPartSize is
    // 22; an uncut field needs only its size plus the flag.
    if (column.MaxIndexedSize < field->MemoryDataSize) {
      part.Truncation = 2;
      part.KeyPartSize = std::max(column.MaxIndexedSize, 0) + 3;
    } else {
      part.KeyPartSize = field->MemoryDataSize + 1;
    }
    part.FullPartSize = field->MemoryDataSize + 1;
    offset += part.KeyPartSize;
    full_offset += part.FullPartSize;
    KeySize += part.KeyPartSize;
    FullKeySize += part.FullPartSize;
    part.DataType = field->BaseFieldType;
    part.Descending = column.Descending;
    part.CaseInsensitive = column.CaseInsensitive;
  }
}

void TVFSRecordKeyRef::MakeKey(const void* record_buffer, void* key) {
  // The pointer is remembered, not the contents: CompareKeys reads this record again when a cut
  // prefix ties and ref1 is null, so the record must stay alive and unchanged until then.
  RecordBuffer = record_buffer;
  auto* out = static_cast<unsigned char*>(key);
  const auto* in = static_cast<const unsigned char*>(record_buffer);
  for (const TVFSKeyPart& part : Parts) {
    if (sql::GetBufferBit(part.FieldNo, record_buffer)) {
      // The value bytes of a null part are left as they were; comparisons look at the flag first
      // and never reach them.
      out[part.KeyOffset] = 1;
    } else {
      out[part.KeyOffset] = 0;
      // Copies the prefix alone, 13 - 2 - 1 = 10 bytes in the example in Build. The two spare
      // bytes are not written, so the buffer must already hold zeros there for the prefix to be
      // terminated.
      std::memcpy(out + part.KeyOffset + 1, in + part.DataOffset,
                  static_cast<std::size_t>(part.KeyPartSize - part.Truncation - 1));
    }
  }
}

// Unlike MakeKey this leaves RecordBuffer alone. ReadFullKey relies on that, since it passes a
// temporary record that is freed right afterwards.
void TVFSRecordKeyRef::MakeFullKey(const void* record_buffer, void* full_key) const {
  auto* out = static_cast<unsigned char*>(full_key);
  const auto* in = static_cast<const unsigned char*>(record_buffer);
  for (const TVFSKeyPart& part : Parts) {
    if (sql::GetBufferBit(part.FieldNo, record_buffer)) {
      out[part.FullKeyOffset] = 1;
    } else {
      out[part.FullKeyOffset] = 0;
      std::memcpy(out + part.FullKeyOffset + 1, in + part.DataOffset, static_cast<std::size_t>(part.FullPartSize - 1));
    }
  }
}

// True means that the records agree byte for byte in every key field. False proves no difference:
// texts that differ only in case, or in bytes after the terminator, also give false and still need
// a real comparison.
bool TVFSRecordKeyRef::SameKeyBytes(const void* record1, const void* record2) const {
  const auto* a = static_cast<const unsigned char*>(record1);
  const auto* b = static_cast<const unsigned char*>(record2);
  for (const TVFSKeyPart& part : Parts) {
    // The types whose comparison of a value with itself is always 0; any
    // other goes the long way (it may convert, or refuse the type).
    switch (part.DataType) {
      case sql::bft::Char:
      case sql::bft::String:
      case sql::bft::Bytes:
      case sql::bft::WideChar:
      case sql::bft::WideString:
      case sql::bft::ShortInt:
      case sql::bft::SmallInt:
      case sql::bft::Integer:
      case sql::bft::Date:
      case sql::bft::Time:
      case sql::bft::LargeInt:
      case sql::bft::Byte:
      case sql::bft::Word:
      case sql::bft::Cardinal:
      case sql::bft::DateTime:
      case sql::bft::Single:
      case sql::bft::Float:
      case sql::bft::Currency:
      case sql::bft::Extended:
      case sql::bft::Logical: break;
      default: return false;
    }
    const bool null1 = sql::GetBufferBit(part.FieldNo, record1), null2 = sql::GetBufferBit(part.FieldNo, record2);
    if (null1 != null2) return false;
    if (!null1 && std::memcmp(a + part.DataOffset, b + part.DataOffset, static_cast<std::size_t>(part.FullPartSize - 1)) != 0)
      return false;
  }
  return true;
}

void TVFSRecordKeyRef::ReadFullKey(const sql::TVFSRecordID& record_id, void* full_key, std::int32_t session) const {
  if (!TableData || !TableData->RecordManager || !TableData->FieldManager)
    Raise(20170, "Cannot retrieve record for index");
  // The buffer must hold a whole record in memory layout, not just the key fields, because
  // MakeFullKey picks values by their record offsets. It is raw memory, so both the normal and the
  // throwing path release it.
  const std::int32_t size = TableData->FieldManager->FieldDefs.GetMemoryRecordSize();
  void* buffer = MemoryManager().AllocMem(std::max(size, 1));
  try {
    TVFSNavigationInfo info;
    info.Mode = grmCurrent;
    info.RecordID = record_id;
    info.RecordBuffer = buffer;
    TableData->RecordManager->GetRecord(session, info);
    if (info.Result != grOK) Raise(20170, "Cannot retrieve record for index");
    MakeFullKey(buffer, full_key);
  } catch (...) {
    MemoryManager().FreeAndNillMem(buffer);
    throw;
  }
  MemoryManager().FreeAndNillMem(buffer);
}

void TVFSRecordKeyRef::SetCompareLimits(const void* record_buffer, bool partial) {
  // Old limits are cleared first, so a call with partial false restores whole-value comparison.
  // Otherwise limits stay in force for both CompareKeys and CompareFullKeys until they are set
  // again.
  CompareLimits.assign(Parts.size(), -1);
  if (!partial) return;
  const auto* in = static_cast<const unsigned char*>(record_buffer);
  for (std::size_t i = 0; i < Parts.size(); ++i) {
    const TVFSKeyPart& part = Parts[i];
    // Only non-null texts get a limit, counted in characters of the searched value: \"Sm\" gives
    // 2. Numbers and nulls keep -1.
    if (!sql::IsStringBaseType(part.DataType) || sql::GetBufferBit(part.FieldNo, record_buffer)) continue;
    CompareLimits[i] =
        text_length(in + part.DataOffset, part.FullPartSize - 1, sql::IsWideStringBaseType(part.DataType));
  }
}

int TVFSRecordKeyRef::CompareKeys(const void* key1, const void* key2, bool allow_full, std::int32_t session,
                                  const void* ref1, const void* ref2) {
  const auto* k1 = static_cast<const unsigned char*>(key1);
  const auto* k2 = static_cast<const unsigned char*>(key2);
  // A ComparePartCount below the number of parts compares the leading columns only, so keys that
  // differ later count as equal.
  const std::int32_t count = std::min<std::int32_t>(ComparePartCount, GetPartCount());
  for (std::int32_t i = 0; i < count; ++i) {
    const TVFSKeyPart& part = Parts[static_cast<std::size_t>(i)];
    const bool null1 = k1[part.KeyOffset] == 1, null2 = k2[part.KeyOffset] == 1;
    std::int32_t len = part.KeyPartSize - part.Truncation;
    const std::int32_t limit = limit_of(i);
    // A limit of -1 is below any length and so passes through as no limit. A limit longer than the
    // part leaves len at one more than the stored bytes, which the looks_past test below still
    // counts as beyond the prefix.
    if (limit < len) len = limit;
    const unsigned char* v1 = k1 + part.KeyOffset + 1;
    const unsigned char* v2 = k2 + part.KeyOffset + 1;
    // A whole 32-bit number, the column most keys hold, without the call:
    // the order compare_values gives it.
    if (!null1 && !null2 && part.Truncation == 0 && part.KeyPartSize - 1 >= 4 &&
        (part.DataType == sql::bft::Integer || part.DataType == sql::bft::Date || part.DataType == sql::bft::Time)) {
      int r = ordered<std::int32_t>(v1, v2);
      if (part.Descending) r = -r;
      if (r != 0) return r;
      continue;
    }
    int r = compare_values(v1, v2, part.KeyPartSize - 1, part, null1, null2, len);
    // A tie on a cut part is not yet equality. Without allow_full the answer is 0 at once and
    // later parts are not looked at; without ref2 there is no record to fetch, so the next part
    // decides.
    if (r == 0 && part.Truncation != 0 && !null1) {
      if (!allow_full) return 0;
      if (ref2) {
        // The stored prefixes tie. They decide unless the comparison looks
        // past them (no limit, or a limit beyond the prefix) and one of the
        // two values fills its prefix, so that it may have been cut.
        const bool wide = sql::IsWideStringBaseType(part.DataType);
        const std::int32_t stored = part.KeyPartSize - part.Truncation - 1;
        // Limits count characters while stored counts bytes, so wide prefixes are halved first.
        // With 10 narrow bytes stored, a limit of 4 is settled by the prefix and a limit of 20
        // looks past it.
        const std::int32_t prefix_chars = wide ? stored / 2 : stored;
        const bool looks_past = len < 0 || len > prefix_chars;
        if (looks_past && (fills_prefix(v1, stored, wide) || fills_prefix(v2, stored, wide))) {
          TVFSKeyBuffer full1(AllocFullKey()), full2(AllocFullKey());
          // The first key may belong to a record that has no reference yet; its uncut values then
          // come from the record remembered by MakeKey.
          if (ref1) {
            ReadFullKey(record_id_of(ref1), full1.get(), session);
          } else {
            if (!RecordBuffer) Raise(20170, "Cannot retrieve record for index");
            MakeFullKey(RecordBuffer, full1.get());
          }
          ReadFullKey(record_id_of(ref2), full2.get(), session);
          // This starts again from the first part and covers the remaining ones too, so its result
          // is final. Descending is already applied there and must not be applied again.
          return CompareFullKeys(full1.get(), full2.get());
        }
      }
      continue;
    }
    if (part.Descending) r = -r;
    if (r != 0) return r;
  }
  return 0;
}

// Follows the same part order, null rule and limits as CompareKeys but needs no tie handling,
// since full parts are never cut. Both must keep the same order, or a tie settled here would
// contradict the stored keys.
int TVFSRecordKeyRef::CompareFullKeys(const void* full1, const void* full2) {
  const auto* k1 = static_cast<const unsigned char*>(full1);
  const auto* k2 = static_cast<const unsigned char*>(full2);
  const std::int32_t count = std::min<std::int32_t>(ComparePartCount, GetPartCount());
  for (std::int32_t i = 0; i < count; ++i) {
    const TVFSKeyPart& part = Parts[static_cast<std::size_t>(i)];
    const bool null1 = k1[part.FullKeyOffset] == 1, null2 = k2[part.FullKeyOffset] == 1;
    const std::int32_t len = limit_of(i);
    int r = compare_values(k1 + part.FullKeyOffset + 1, k2 + part.FullKeyOffset + 1, part.FullPartSize - 1, part,
                           null1, null2, len);
    if (part.Descending) r = -r;
    if (r != 0) return r;
  }
  return 0;
}

// --- TVFSPageKeyRef ---------------------------------------------------------------------

TVFSPageKeyRef::TVFSPageKeyRef() {
  // The single part has no null flag byte: the key is the number itself, 4 bytes from offset 0.
  // The record key comparison, which expects a flag first, would misread it.
  SetPartCount(1);
  Parts[0] = {0, 0, 0, 0, 4, 4, 0, sql::bft::Integer, false, false};
  KeySize = 4;
  FullKeySize = 4;
  ReferenceSize = 2;
  ComparePartCount = 1;
}

int TVFSPageKeyRef::CompareKeys(const void* key1, const void* key2, bool, std::int32_t, const void*, const void*) {
  std::int32_t a, b;
  std::memcpy(&a, key1, 4);
  std::memcpy(&b, key2, 4);
  // Compared rather than subtracted, because the difference of two 32-bit numbers can overflow.
  return a == b ? 0 : (a < b ? -1 : 1);
}

int TVFSPageKeyRef::CompareFullKeys(const void* full1, const void* full2) {
  // Short and full page keys have the same 4-byte form, so one comparison serves both; the session
  // and references passed here are ignored.
  return CompareKeys(full1, full2, false, -1, nullptr, nullptr);
}

}  // namespace nelvo::vfs
