/*
 * Manages records in their in-memory layout: null bits first, then the fields at their
 * MemoryOffset. The field manager numbers autoincrement fields from one counter per field, fills
 * in defaults, and converts whole records between the stored and in-memory layouts. Those
 * conversions follow a plan of byte spans that build_plan derives from the field definitions, so
 * offsets must be settled before a plan is built. GetRecordFieldData and SetRecordFieldData move
 * single values between a record and a caller's variable, widening or narrowing some types on the
 * way. Offsets are checked against the record before a single field is touched.
 */
#include "vfs/record_buffer.h"

#include <cstring>

#include "core/bytes.h"
#include "sqlbase/containers.h"
#include "sqlbase/excepts.h"
#include "sqlbase/types.h"
#include "sqlbase/variant.h"

namespace nelvo::vfs {

using sql::EVFSException;
using sql::GetBufferBit;
using sql::Raise;
using sql::RaiseFmt;
using sql::SetBufferBit;
using sql::TVFSFieldDef;
using sql::TVFSFieldDefs;

namespace {

std::int32_t count_of(const TVFSFieldDefs& defs) { return defs.GetCount(); }

// The bytes a field occupies in the in-memory layout must lie after the null
// bytes and inside the buffer; `need` is what the access will touch.
bool field_fits(const TVFSFieldDefs& defs, const TVFSFieldDef& f, std::int32_t record_size, std::int32_t need) {
  // A negative record_size means that the caller does not know the buffer's size. The sums are
  // done in 64 bits so that large offsets cannot overflow. With one null byte and a single 4-byte
  // field at offset 1, the limit is 5 and the field just fits, as 1 + 4 <= 5.
  std::int64_t limit = record_size;
  if (limit < 0) {
    // The layout's own size: the fields are laid out in order, so the last
    // one ends the record.
    const TVFSFieldDef& last = *defs.GetItem(defs.GetCount() - 1);
    limit = static_cast<std::int64_t>(last.MemoryOffset) + last.MemoryDataSize;
  }
  const std::int64_t offset = f.MemoryOffset;
  return offset >= defs.NullFlagBytes() && need >= 0 && f.MemoryDataSize >= need &&
         offset + f.MemoryDataSize <= limit;
}

// Bytes the access reads or writes at the field's offset, by advanced type.
std::int32_t access_size(const TVFSFieldDef& f) {
  // The types with a fixed number are copied with that width whatever MemoryDataSize says, so a
  // definition that is too narrow for its type must be refused by field_fits.
  switch (f.AdvancedFieldType) {
    case sql::aft::ShortInt: return 1;
    case sql::aft::Cardinal: return 4;
    case sql::aft::Single: return 4;
    case sql::aft::Extended: return 10;
    case sql::aft::Byte: return 1;
    default: return f.MemoryDataSize;
  }
}

[[noreturn]] void raise_bad_field(std::int32_t field_no, const TVFSFieldDef& f, bool setting = false) {
  RaiseFmt(10002,
           setting ? "Error setting field data - FieldNo = %d, MemoryOffset = %d, MemoryDataSize = %d"
                   : "Error getting field data - FieldNo = %d, MemoryOffset = %d, MemoryDataSize = %d",
           field_no, f.MemoryOffset, f.MemoryDataSize);
}

// An autoincrement field is as wide as its type (1 to 8 bytes), least
// significant byte first: the low `n` bytes of the 64-bit value.
void put_le(unsigned char* p, std::int64_t v, std::int32_t n) {
  // n must lie between 0 and 8, the size of the word; AssignAutoincValues ensures it before
  // calling. The value 258 in 2 bytes becomes 02 01.
  unsigned char word[8];
  core::store_le<std::uint64_t>(word, static_cast<std::uint64_t>(v));
  std::memcpy(p, word, static_cast<std::size_t>(n));
}

std::int64_t get_le(const unsigned char* p, std::int32_t n) {
  // The word starts zeroed so that the bytes the field does not have are defined: 02 01 read with
  // n = 2 gives 258.
  unsigned char word[8] = {};
  std::memcpy(word, p, static_cast<std::size_t>(n));
  return static_cast<std::int64_t>(core::load_le<std::uint64_t>(word));
}

}  // namespace

// --- counters -------------------------------------------------------------------

std::int64_t TVFSBaseFieldManager::GetNextAutoincValue(std::int32_t field_no) {
  if (field_no < 0 || field_no >= count_of(FieldDefs)) RaiseFmt(30402, "Field #%d not found", field_no);
  // Checked apart from the definitions because LoadAutoincValues takes the number of counters from
  // the buffer, which may be smaller than the number of fields.
  if (static_cast<std::size_t>(field_no) >= AutoincValues.size()) RaiseFmt(30403, "Field #%d not found", field_no);
  const TVFSFieldDef& f = *FieldDefs.GetItem(field_no);
  std::int64_t& counter = AutoincValues[static_cast<std::size_t>(field_no)];
  // An increment of 0 counts as 1, as the counter would otherwise hand out the same value again
  // and again.
  const std::int64_t step = f.AutoincIncrement == 0 ? 1 : f.AutoincIncrement;
  std::int64_t next = 0;
  if (__builtin_add_overflow(counter, step, &next)) {
    // The counter cannot move past the int64 range: it ends like a counter
    // past its maximum, without wrapping to the other sign.
    if (f.AutoincCycled) return counter = f.AutoincMinValue;
    RaiseFmt(20160, "Autoinc max value exceeded for field '%s'", f.Name);
  }
  counter = next;
  // A maximum of 0 means no limit. With maximum 10, minimum 1 and step 1, a counter at 10 moves to
  // 11, and a cycled field then answers 1 while any other field raises.
  if (f.AutoincMaxValue != 0 && counter > f.AutoincMaxValue) {
    if (f.AutoincCycled) counter = f.AutoincMinValue;
    else RaiseFmt(20160, "Autoinc max value exceeded for field '%s'", f.Name);
  }
  return counter;
}

void TVFSBaseFieldManager::remember(sql::TVFSBaseSession* session, std::int32_t field_no, std::int64_t value) {
  // Stores the value in the session under the field's ObjectID, the key GetLastAutoincValue looks
  // it up by. Without a session only the shared counter knows the value.
  if (!session) return;
  const TVFSFieldDef& f = *FieldDefs.GetItem(field_no);
  auto entry = std::make_unique<sql::TVFSSessionNamedObjectSequenceValue>(f.ObjectID, value);
  entry->Name = f.Name;
  session->AddNamedObject(std::move(entry));
}

std::int64_t TVFSBaseFieldManager::GenerateAutoincValue(sql::TVFSBaseSession* session, std::int32_t field_no) {
  const std::int64_t v = GetNextAutoincValue(field_no);
  remember(session, field_no, v);
  return v;
}

std::int64_t TVFSBaseFieldManager::GetLastAutoincValue(sql::TVFSBaseSession* session, std::int32_t field_no) {
  if (field_no < 0 || field_no >= count_of(FieldDefs)) RaiseFmt(30402, "Field #%d not found", field_no);
  const TVFSFieldDef& f = *FieldDefs.GetItem(field_no);
  if (session) {
    // The session's own entry comes first, since the shared counter may have been moved on by
    // another session. A multi-user session with no entry gets an error rather than a foreign
    // value; otherwise the shared counter answers.
    if (auto* o = dynamic_cast<sql::TVFSSessionNamedObjectSequenceValue*>(session->FindNamedObjectByID(f.ObjectID)))
      return o->LastValue;
    if (session->MultiUser)
      RaiseFmt(30012, "No SequenceLastValue in session for sequence '%s'. Call GetNextVal first", f.Name);
  }
  // Other fields have a slot in AutoincValues too, but no sequence behind it.
  if (!sql::IsAutoincAdvancedType(f.AdvancedFieldType)) return 0;
  if (static_cast<std::size_t>(field_no) >= AutoincValues.size()) RaiseFmt(30403, "Field #%d not found", field_no);
  return AutoincValues[static_cast<std::size_t>(field_no)];
}

void TVFSBaseFieldManager::UpdateAutoincValue(sql::TVFSBaseSession* session, std::int32_t field_no,
                                              std::int64_t value) {
  if (field_no < 0 || field_no >= count_of(FieldDefs)) RaiseFmt(30402, "Field #%d not found", field_no);
  if (static_cast<std::size_t>(field_no) >= AutoincValues.size()) RaiseFmt(30403, "Field #%d not found", field_no);
  std::int64_t& counter = AutoincValues[static_cast<std::size_t>(field_no)];
  // The counter only moves up here. At 5, a value of 9 sets it to 9, so that with step 1 the next
  // generated number is 10; a value of 3 changes nothing and is not remembered in the session.
  if (counter < value) {
    counter = value;
    remember(session, field_no, value);
  }
}

void TVFSBaseFieldManager::AssignAutoincValues(sql::TVFSBaseSession* session, void* record_buffer) {
  if (!record_buffer) Raise(10003, "Nil pointer occured");
  auto* bytes = static_cast<unsigned char*>(record_buffer);
  // Only the autoinc fields, in definition order. The plan is looked up at
  // every step, never held: it is made anew when the definitions change.
  for (std::size_t k = 0; k < plan().autoincs.size(); ++k) {
    const std::int32_t i = plan().autoincs[k];
    const TVFSFieldDef& f = *FieldDefs.GetItem(i);
    // Capped at the 8 bytes that put_le and get_le can handle; field_fits then refuses a negative
    // size before any byte is touched.
    const std::int32_t n = std::min<std::int32_t>(f.MemoryDataSize, 8);
    if (!field_fits(FieldDefs, f, -1, n)) raise_bad_field(i, f, true);
    // A null field gets the next number and loses its null bit. A field that already has a value
    // keeps it, and the counter is brought up to that value so that later numbers do not repeat
    // it.
    if (GetBufferBit(i, record_buffer)) {
      const std::int64_t v = GenerateAutoincValue(session, i);
      put_le(bytes + f.MemoryOffset, v, n);
      SetBufferBit(false, i, record_buffer);
    } else {
      UpdateAutoincValue(session, i, get_le(bytes + f.MemoryOffset, n));
    }
  }
}

void TVFSBaseFieldManager::ApplyDefaultValues(sql::TVFSBaseSession* /*session*/, void* record_buffer) {
  if (!record_buffer) Raise(10003, "Nil pointer occured");
  auto* bytes = static_cast<unsigned char*>(record_buffer);
  for (std::int32_t i = 0; i < count_of(FieldDefs); ++i) {
    const TVFSFieldDef& f = *FieldDefs.GetItem(i);
    // The record's null bits are not consulted: a field with a default is overwritten even if it
    // holds a value, so defaults have to go in before the caller's own values.
    if (sql::IsBlobBaseType(f.BaseFieldType) || f.DefaultValue.IsNull()) continue;
    if (!field_fits(FieldDefs, f, -1, f.MemoryDataSize)) raise_bad_field(i, f, true);
    sql::TVFSVariant value;
    // An expression is evaluated anew for each record, while a constant default is copied from the
    // definition.
    if (f.DefaultValueExpression) {
      f.DefaultValueExpression->GetValue(value);
    } else {
      value.Assign(f.DefaultValue, true);
    }
    // The raw bytes are copied below, so the value must first have the field's own type.
    if (!value.IsNull() && value.DataType() != f.BaseFieldType) value.ConvertTo(f.BaseFieldType);
    unsigned char* area = bytes + f.MemoryOffset;
    if (!value.IsNull() && !(sql::IsStringBaseType(f.BaseFieldType) && value.DataSize() <= 1)) {
      // A default never writes past its field: a text longer than the field
      // is cut and keeps its terminator.
      const auto room = static_cast<std::size_t>(f.MemoryDataSize);
      const auto size = std::min(room, static_cast<std::size_t>(value.DataSize()));
      std::memcpy(area, value.Data(), size);
      // A full field may have lost its terminator to the cut. In a 5-byte narrow field the text
      // abcdef is cut to abcde, and zeroing the last byte leaves abcd. Wide strings need two zero
      // bytes.
      if (sql::IsStringBaseType(f.BaseFieldType) && size == room) {
        const std::size_t unit = sql::IsWideStringBaseType(f.BaseFieldType) ? 2 : 1;
        std::memset(area + room - unit, 0, unit);
      }
    }
    SetBufferBit(false, i, record_buffer);
  }
}

// --- definitions and stored forms -------------------------------------------------

void TVFSBaseFieldManager::LoadFromStream(sql::TStream& stream) {
  // The order matters: offsets are calculated from the loaded definitions, and the counters are
  // sized and started from them.
  FieldDefs.LoadFromStream(stream);
  RecalculateOffsets();
  ResetAutoincValues();
}

void TVFSBaseFieldManager::SaveToStream(sql::TStream& stream) const { FieldDefs.SaveToStream(stream); }

void TVFSBaseFieldManager::ResetAutoincValues() {
  // One slot per field, so that a field number is also its counter's index. The slot holds the
  // last number given out: with an initial value of 0 and step 1, the first generated number is 1.
  AutoincValues.assign(static_cast<std::size_t>(count_of(FieldDefs)), 0);
  for (std::int32_t i = 0; i < count_of(FieldDefs); ++i) {
    const TVFSFieldDef& f = *FieldDefs.GetItem(i);
    if (sql::IsAutoincAdvancedType(f.AdvancedFieldType)) AutoincValues[static_cast<std::size_t>(i)] = f.AutoincInitialValue;
  }
}

// Reads a 4-byte count followed by that many 8-byte counters, all little-endian, and moves
// position past them. On an error both position and the present counters stay as they were.
void TVFSBaseFieldManager::LoadAutoincValues(const void* buffer, std::int64_t size, std::int64_t& position) {
  const auto* p = static_cast<const unsigned char*>(buffer);
  if (!p || position < 0 || size < 0 || position > size || size - position < 4)
    Raise(20164, "Invalid table header data");
  const std::int64_t n = core::load_le<std::int32_t>(p + position);
  // Dividing the space left, rather than multiplying the count, keeps a huge count from
  // overflowing the test. With 20 bytes left, (20 - 4) / 8 allows at most 2 counters.
  if (n < 0 || n > (size - position - 4) / 8) Raise(20164, "Invalid table header data");
  std::vector<std::int64_t> values(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) values[static_cast<std::size_t>(i)] = core::load_le<std::int64_t>(p + position + 4 + 8 * i);
  // The counters are replaced only once the whole list has been read.
  AutoincValues = std::move(values);
  position += 4 + 8 * n;
}

void TVFSBaseFieldManager::SaveAutoincValues(void* buffer, std::int64_t size, std::int64_t& position) const {
  auto* p = static_cast<unsigned char*>(buffer);
  if (!p || position < 0 || size < 0 || position > size || size - position < AutoincValuesSize())
    Raise(20164, "Invalid table header data");
  // Writes the form LoadAutoincValues reads. AutoincValuesSize must agree with the bytes written
  // here, 4 plus 8 per counter (20 for two), because it serves both as the space check and as the
  // step for position.
  core::store_le<std::uint32_t>(p + position, static_cast<std::uint32_t>(AutoincValues.size()));
  for (std::size_t i = 0; i < AutoincValues.size(); ++i)
    core::store_le<std::int64_t>(p + position + 4 + 8 * static_cast<std::int64_t>(i), AutoincValues[i]);
  position += AutoincValuesSize();
}

// --- layouts ------------------------------------------------------------------------

const TVFSBaseFieldManager::LayoutPlan& TVFSBaseFieldManager::build_plan() const {
  const std::int32_t count = count_of(FieldDefs);
  LayoutPlan p;
  // Records which state of the definitions the plan was made from.
  p.generation = FieldDefs.Generation();
  const std::int32_t null_bytes = FieldDefs.NullFlagBytes();
  // The null bytes stand at offset 0 in both layouts and so form the start of the first run.
  if (null_bytes > 0) p.runs.push_back({0, 0, null_bytes});
  for (std::int32_t i = 0; i < count; ++i) {
    const TVFSFieldDef& f = *FieldDefs.GetItem(i);
    if (f.DataSize > 0) {
      Span* last = p.runs.empty() ? nullptr : &p.runs.back();
      // A field joins the previous run only if it follows on directly in both layouts. After 1
      // null byte, a 4-byte field at offset 1 in both gives one run of 5 bytes. Had the field
      // before it taken 2 more bytes in memory than stored, the memory offset would no longer
      // match and a new run would start.
      if (last && last->stored + last->size == f.Offset && last->memory + last->size == f.MemoryOffset)
        last->size += f.DataSize;
      else
        p.runs.push_back({f.Offset, f.MemoryOffset, f.DataSize});
    }
    // A field that is wider in memory than stored leaves a tail that no run fills. With offset 5,
    // 10 stored bytes and 12 in memory, the gap is 2 bytes at offset 15.
    if (f.MemoryDataSize > f.DataSize)
      p.gaps.push_back({0, f.MemoryOffset + f.DataSize, f.MemoryDataSize - f.DataSize});
    const std::int32_t terminator = sql::IsWideStringBaseType(f.BaseFieldType) ? 2 : 1;
    // The last character of a string's memory area is kept as its terminator, whatever the stored
    // bytes hold there.
    if (sql::IsStringBaseType(f.BaseFieldType) && f.MemoryDataSize >= terminator)
      p.ends.push_back({0, f.MemoryOffset + f.MemoryDataSize - terminator, terminator});
    if (sql::IsBlobBaseType(f.BaseFieldType)) p.blobs.push_back(i);
    if (sql::IsAutoincAdvancedType(f.AdvancedFieldType)) p.autoincs.push_back(i);
  }
  // The plan is built aside and moved in when complete. A reference to the earlier plan then shows
  // the new contents, and iterators into its lists are no longer valid.
  m_plan = std::move(p);
  return m_plan;
}

void TVFSBaseFieldManager::ConvertStoredToMemory(const void* stored, void* memory) const {
  // Neither buffer's size is checked here: both must hold a full record of their layout, and they
  // must not overlap, as memcpy is used.
  const auto* s = static_cast<const unsigned char*>(stored);
  auto* m = static_cast<unsigned char*>(memory);
  const LayoutPlan& p = plan();
  // Runs and gaps cover every in-memory byte once, so nothing else is zeroed.
  for (const Span& r : p.runs) std::memcpy(m + r.memory, s + r.stored, static_cast<std::size_t>(r.size));
  for (const Span& g : p.gaps) std::memset(m + g.memory, 0, static_cast<std::size_t>(g.size));
  // Must come after the runs, which can copy stored bytes over the place of a terminator.
  for (const Span& e : p.ends) std::memset(m + e.memory, 0, static_cast<std::size_t>(e.size));
}

void TVFSBaseFieldManager::ConvertMemoryToStored(const void* memory, void* stored) const {
  // Gaps are left out, so whatever stands in a field's tail in memory never reaches the stored
  // record.
  const auto* m = static_cast<const unsigned char*>(memory);
  auto* s = static_cast<unsigned char*>(stored);
  // The stored layout has no gaps: the runs cover all of it.
  for (const Span& r : plan().runs) std::memcpy(s + r.stored, m + r.memory, static_cast<std::size_t>(r.size));
}

bool TVFSBaseFieldManager::RecordBuffersEqual(const void* a, const void* b) const {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  // Compares two records in the in-memory layout: null bits first, then only the DataSize bytes of
  // each field, so different bytes in the tails do not make records unequal.
  if (std::memcmp(x, y, static_cast<std::size_t>(FieldDefs.NullFlagBytes())) != 0) return false;
  for (std::int32_t i = 0; i < count_of(FieldDefs); ++i) {
    const TVFSFieldDef& f = *FieldDefs.GetItem(i);
    if (std::memcmp(x + f.MemoryOffset, y + f.MemoryOffset, static_cast<std::size_t>(f.DataSize)) != 0) return false;
  }
  return true;
}

bool TVFSBaseFieldManager::HasBlobFields() const {
  for (std::int32_t i = 0; i < count_of(FieldDefs); ++i) {
    const TVFSFieldDef& f = *FieldDefs.GetItem(i);
    if (!sql::IsBlobBaseType(f.BaseFieldType)) continue;
    // Only the first BLOB field is looked at, since the answer is known there; its block size is
    // the one that is checked.
    if (f.BlobBlockSize <= 0) RaiseFmt(10421, "BLOB block size should be > 0 for field %s", f.Name);
    return true;
  }
  return false;
}

// --- unit routines ------------------------------------------------------------------

bool BuffersEqual(const void* a, const void* b, std::int64_t n) {
  // Null pointers raise even when n is 0. With valid pointers, a length of zero or less counts as
  // equal.
  if (!a) Raise(10122, "Nil pointer occured");
  if (!b) Raise(10123, "Nil pointer occured");
  return n <= 0 || std::memcmp(a, b, static_cast<std::size_t>(n)) == 0;
}

bool GetRecordFieldData(std::int32_t field_no, const TVFSFieldDefs& defs, void* value, const void* record_buffer,
                        std::int32_t record_size) {
  if (!record_buffer) Raise(10003, "Nil pointer occured");
  // The field number is checked before its null bit is read: a number past
  // the definitions would name a bit outside the null bytes.
  if (field_no < 0 || field_no >= defs.GetCount())
    RaiseFmt(10000, "Invalid field number - FieldNo = %d, FieldCount = %d", field_no, defs.GetCount());
  const TVFSFieldDef& f = *defs.GetItem(field_no);
  // Also raised for a null field, because the layout is checked before the null bit is read.
  if (!field_fits(defs, f, record_size, access_size(f))) raise_bad_field(field_no, f);
  // False means the field is null, and value is then left untouched.
  if (GetBufferBit(field_no, record_buffer)) return false;
  // A null value pointer only asks whether the field has a value. For a BLOB field the answer is
  // likewise true with nothing copied.
  if (!value || sql::IsBlobAdvancedType(f.AdvancedFieldType)) return true;
  const auto* area = static_cast<const unsigned char*>(record_buffer) + f.MemoryOffset;
  switch (f.AdvancedFieldType) {
    case sql::aft::ShortInt: {
      // Going through int8_t keeps the sign: the byte FF becomes -1, not 255. The caller's
      // variable must have room for 2 bytes.
      const auto v = static_cast<std::int16_t>(static_cast<std::int8_t>(area[0]));
      std::memcpy(value, &v, sizeof v);
      break;
    }
    case sql::aft::Byte: {
      // The data set reads BYTE through a 16-bit field: the byte in a zeroed word.
      const std::uint16_t v = area[0];
      std::memcpy(value, &v, sizeof v);
      break;
    }
    case sql::aft::Cardinal: {
      std::uint32_t u = 0;
      std::memcpy(&u, area, 4);
      // Widened to 64 bits because a signed 32-bit variable could not hold values such as
      // 4294967295.
      const std::int64_t v = u;
      std::memcpy(value, &v, sizeof v);
      break;
    }
    case sql::aft::Single: {
      float s = 0;
      std::memcpy(&s, area, 4);
      const double v = s;
      std::memcpy(value, &v, sizeof v);
      break;
    }
    case sql::aft::Extended: {
      long double e = 0;
      // Only the 10 bytes that the field holds are copied; the rest of the long double was set by
      // its initialisation. The caller receives a double, so extra precision is lost.
      std::memcpy(&e, area, 10);
      const auto v = static_cast<double>(e);
      std::memcpy(value, &v, sizeof v);
      break;
    }
    default:
      // The whole field is copied, so value must have room for MemoryDataSize bytes, also when a
      // string in it is shorter.
      std::memcpy(value, area, static_cast<std::size_t>(f.MemoryDataSize));
  }
  return true;
}

void SetRecordFieldData(std::int32_t field_no, const TVFSFieldDefs& defs, const void* value, void* record_buffer,
                        std::int32_t record_size) {
  if (!record_buffer) Raise(10003, "Nil pointer occured");
  if (field_no < 0 || field_no >= defs.GetCount())
    RaiseFmt(10004, "Invalid field number - FieldNo = %d, FieldCount = %d", field_no, defs.GetCount());
  const TVFSFieldDef& f = *defs.GetItem(field_no);
  if (!field_fits(defs, f, record_size, access_size(f))) raise_bad_field(field_no, f, true);
  const auto t = f.AdvancedFieldType;
  // No value and an empty string are both stored as null. Strings are judged by their first
  // character, which is two bytes for wide types, so GetRecordFieldData later answers false for
  // them.
  bool null = !value;
  if (!null && sql::IsWideStringAdvancedType(t)) {
    char16_t first = 0;
    std::memcpy(&first, value, 2);
    null = first == 0;
  } else if (!null && sql::IsStringOrGuidAdvancedType(t)) {
    null = *static_cast<const unsigned char*>(value) == 0;
  }
  if (null) {
    // Only the null bit changes; the field's old bytes stay in the record.
    SetBufferBit(true, field_no, record_buffer);
    return;
  }
  SetBufferBit(false, field_no, record_buffer);
  auto* area = static_cast<unsigned char*>(record_buffer) + f.MemoryOffset;
  switch (t) {
    case sql::aft::ShortInt: {
      std::int16_t v = 0;
      std::memcpy(&v, value, sizeof v);
      // Keeps the low 8 bits, the reverse of the widening on reading: -1 is stored as FF, and 300
      // would become 44.
      area[0] = static_cast<unsigned char>(v);
      break;
    }
    case sql::aft::Byte: {
      std::uint16_t v = 0;
      std::memcpy(&v, value, sizeof v);
      area[0] = static_cast<unsigned char>(v);
      break;
    }
    case sql::aft::Cardinal: {
      std::int64_t v = 0;
      std::memcpy(&v, value, sizeof v);
      // Keeps the low 32 bits, so 4294967295 survives the round trip through the 64-bit variable.
      const auto u = static_cast<std::uint32_t>(v);
      std::memcpy(area, &u, 4);
      break;
    }
    case sql::aft::Single: {
      double v = 0;
      std::memcpy(&v, value, sizeof v);
      // Rounds to float precision, so a value read back may differ slightly from the one that was
      // set.
      const auto s = static_cast<float>(v);
      std::memcpy(area, &s, 4);
      break;
    }
    case sql::aft::Extended: {
      double v = 0;
      std::memcpy(&v, value, sizeof v);
      const long double e = v;
      std::memcpy(area, &e, 10);
      break;
    }
    default:
      // Reads MemoryDataSize bytes from value whatever the length of a string in it, so the
      // caller's buffer must be at least as long as the field.
      std::memcpy(area, value, static_cast<std::size_t>(f.MemoryDataSize));
  }
}

}  // namespace nelvo::vfs
