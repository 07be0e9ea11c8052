/*
 * Moves field values between callers and flat record buffers, and keeps a cursor's layout,
 * projection, range, position and bookmark, along with a session's list of named objects.
 * SetRecordLayout derives the offsets and sizes from FieldDefs, and the allocating, field and
 * bookmark methods rely on them, so it has to run first. Field numbers from callers normally index
 * VisibleFieldDefs, whose FieldNo leads to the entry in FieldDefs that gives the memory offset and
 * the null bit. Both setters store through write_field, which fills a field's area completely.
 * Ranges and search expressions are only recorded here as pointers.
 */
#include "sqlbase/cursor.h"

#include <cstring>

#include "core/bytes.h"
#include "sqlbase/excepts.h"
#include "sqlbase/memory.h"

namespace nelvo::sql {

namespace {
constexpr const char* kBadField = "Invalid field number - FieldNo = %d, FieldCount = %d";

bool is_ansi_text(TVFSBaseFieldType t) { return t == bft::Char || t == bft::String; }

// Writes a value of the field's type into its area: texts up to their NUL
// (cut to the area, always terminated) with the rest zeroed, everything else
// byte for byte.
void write_field(unsigned char* area, const TVFSFieldDef& f, const void* value, std::int32_t value_size) {
  // The size includes the terminator, so a text area of 11 bytes holds at most 10 characters.
  const auto n = static_cast<std::size_t>(f.MemoryDataSize);
  if (is_ansi_text(f.BaseFieldType)) {
    const char* s = static_cast<const char*>(value);
    std::size_t len = value_size >= 0 ? strnlen(s, static_cast<std::size_t>(value_size)) : std::strlen(s);
    len = std::min(len, n - 1);
    std::memcpy(area, s, len);
    std::memset(area + len, 0, n - len);
  } else if (IsWideStringBaseType(f.BaseFieldType)) {
    // The value may lie at any byte (a record buffer's field): read by units.
    const auto* s = static_cast<const unsigned char*>(value);
    const auto unit = [s](std::size_t i) { return core::load_le<std::uint16_t>(s + 2 * i); };
    // A negative size means the text runs to its NUL; otherwise the byte count is halved, and an
    // odd last byte is ignored.
    const std::size_t max = value_size >= 0 ? static_cast<std::size_t>(value_size) / 2 : SIZE_MAX;
    std::size_t len = 0;
    while (len < max && unit(len)) ++len;
    // With n = 10 there is room for 4 units and the terminator. For three letters, a surrogate
    // pair and one more letter, len drops from 6 to 4, unit 3 is the high half and unit 4 the low
    // half, so len becomes 3. Reading unit(len) stays inside the value because the value was
    // longer than the cut.
    if (len > n / 2 - 1) {
      len = n / 2 - 1;
      // A cut between the two halves of a surrogate pair would leave a lone
      // high surrogate that no reader decodes: the pair goes whole.
      if (len > 0 && (unit(len - 1) & 0xFC00) == 0xD800 && (unit(len) & 0xFC00) == 0xDC00) --len;
    }
    std::memcpy(area, s, len * 2);
    std::memset(area + len * 2, 0, n - len * 2);
  } else {
    // Without a size the full n bytes are read from the value, so the caller must supply that
    // many; a shorter sized value is padded with zeros.
    const std::size_t count = value_size >= 0 ? std::min(n, static_cast<std::size_t>(value_size)) : n;
    std::memcpy(area, value, count);
    std::memset(area + count, 0, n - count);
  }
}
}  // namespace

TVFSCursor::~TVFSCursor() = default;

// Changes FieldDefs only. The copies in VisibleFieldDefs keep the old name until SetRecordLayout
// copies the list again. Renaming a field to its present name also raises 30346, because the
// search finds the field itself.
void TVFSCursor::RenameField(const std::string& old_name, const std::string& new_name) {
  TVFSFieldDef* f = FieldDefs.FindByName(old_name);
  if (!f) RaiseFmt(30345, "Field '%s' not found", old_name);
  if (FieldDefs.FindByName(new_name))
    RaiseFmt(30346, "Cannot rename field '%s'. Field '%s' already exists", old_name, new_name);
  f->Name = new_name.substr(0, 255);
}

void TVFSCursor::FreeRecordBuffer(void*& buffer) { MemoryManager().FreeAndNillMem(buffer); }

// An unknown name is still stored, with CurrentIndexID at -1.
void TVFSCursor::SetIndexName(const std::string& name) {
  IndexName = name;
  const TVFSIndexDef* d = IndexDefs.FindByName(name);
  CurrentIndexID = d ? d->ObjectID : -1;
}

// A record buffer is the null flags and fields (m bytes), a 6-byte record ID, one flag byte, then
// the calculated fields. A key buffer stops after the record ID. With m = 40 and 8 calculated
// bytes, the ID lies at 40, the flag at 46, the calculated fields at 47, the record buffer takes
// 55 bytes and the key buffer 46.
void TVFSCursor::SetRecordLayout(std::int32_t calc_fields_size) {
  FieldDefs.CalculateOffsets();
  const std::int32_t m = FieldDefs.GetMemoryRecordSize();
  DataOffset = FieldDefs.NullFlagBytes();
  BookmarkOffset = m;
  RecordSize = m + 7;
  CalcFieldsOffset = m + 7;
  RecordBufferSize = m + 7 + calc_fields_size;
  KeyInfoOffset = m;
  KeyBufferSize = m + 6;
  // Unless a projection is to be kept, every field becomes visible and FieldNo is its own
  // position, which makes visible and table numbers the same.
  if (!KeepProjection) {
    VisibleFieldDefs.Assign(FieldDefs);
    for (std::int32_t i = 0; i < VisibleFieldDefs.GetCount(); ++i) VisibleFieldDefs.GetItem(i)->FieldNo = i;
  }
}

// Returns false for NULL and leaves value untouched. A null value pointer just asks whether the
// field is set; otherwise it must have room for MemoryDataSize bytes, as the whole area is copied.
bool TVFSCursor::GetFieldData(std::int32_t visible_field, void* value, const void* record_buffer) const {
  if (visible_field < 0 || visible_field >= VisibleFieldDefs.GetCount())
    RaiseFmt(10005, kBadField, visible_field, VisibleFieldDefs.GetCount());
  const std::int32_t bit = VisibleFieldDefs.GetItem(visible_field)->FieldNo;
  // The offset is taken from FieldDefs and not from the visible copy, since SetRecordLayout does
  // not refresh the copies of a kept projection.
  const TVFSFieldDef& f = *FieldDefs.GetItem(bit);
  if (GetBufferBit(bit, record_buffer)) return false;
  if (value)
    std::memcpy(value, static_cast<const unsigned char*>(record_buffer) + f.MemoryOffset,
                static_cast<std::size_t>(f.MemoryDataSize));
  return true;
}

void TVFSCursor::SetFieldData(std::int32_t visible_field, const void* value, void* record_buffer) {
  if (visible_field < 0 || visible_field >= VisibleFieldDefs.GetCount())
    RaiseFmt(10006, kBadField, visible_field, VisibleFieldDefs.GetCount());
  const std::int32_t no = VisibleFieldDefs.GetItem(visible_field)->FieldNo;
  const TVFSFieldDef& f = *FieldDefs.GetItem(no);
  auto* area = static_cast<unsigned char*>(record_buffer) + f.MemoryOffset;
  // A null pointer stores NULL, and the area is zeroed so that no bytes of the former value
  // remain.
  if (!value) {
    SetBufferBit(true, no, record_buffer);
    std::memset(area, 0, static_cast<std::size_t>(f.MemoryDataSize));
    return;
  }
  SetBufferBit(false, no, record_buffer);
  write_field(area, f, value, -1);
}

// Zeroes what follows the terminator in each text field, and the whole area of a NULL one, so that
// equal texts are also equal byte for byte. Other types are left alone, even when NULL.
void TVFSCursor::NormalizeRecordBuffer(void* buffer) const {
  auto* bytes = static_cast<unsigned char*>(buffer);
  for (std::int32_t i = 0; i < FieldDefs.GetCount(); ++i) {
    const TVFSFieldDef& f = *FieldDefs.GetItem(i);
    if (!IsStringBaseType(f.BaseFieldType)) continue;
    unsigned char* area = bytes + f.MemoryOffset;
    const auto n = static_cast<std::size_t>(f.MemoryDataSize);
    if (GetBufferBit(i, buffer)) {
      std::memset(area, 0, n);
    } else if (IsWideStringBaseType(f.BaseFieldType)) {
      std::size_t k = 0;
      while (k + 1 < n && (area[k] || area[k + 1])) k += 2;
      if (k < n) std::memset(area + k, 0, n - k);
    } else {
      const std::size_t len = strnlen(reinterpret_cast<char*>(area), n);
      if (len < n) std::memset(area + len, 0, n - len);
    }
  }
}

// Resolves a table or visible field number to its definition in FieldDefs. null_bit receives the
// position in FieldDefs in both cases, as the null flags are numbered by table field. The two
// codes let each caller raise its own error for either kind of number.
const TVFSFieldDef& TVFSCursor::field_for(std::int32_t field_no, bool use_table_fields, std::int32_t table_code,
                                          std::int32_t visible_code, std::int32_t& null_bit) const {
  const TVFSFieldDefs& list = use_table_fields ? FieldDefs : VisibleFieldDefs;
  if (field_no < 0 || field_no >= list.GetCount())
    RaiseFmt(use_table_fields ? table_code : visible_code, kBadField, field_no, list.GetCount());
  null_bit = use_table_fields ? field_no : list.GetItem(field_no)->FieldNo;
  return *FieldDefs.GetItem(null_bit);
}

void TVFSCursor::GetFieldValue(TVFSVariant& value, std::int32_t field_no, bool use_table_fields) const {
  std::int32_t bit = 0;
  const TVFSFieldDef& f = field_for(field_no, use_table_fields, 20191, 10317, bit);
  if (GetBufferBit(bit, RecordBuffer)) {
    // The NULL still carries the field's type.
    value.Clear(f.BaseFieldType);
    return;
  }
  value.SetData(static_cast<const unsigned char*>(RecordBuffer) + f.MemoryOffset, f.MemoryDataSize, true,
                f.BaseFieldType);
}

void TVFSCursor::SetFieldValue(const TVFSVariant& value, std::int32_t field_no, void* buffer,
                               bool use_table_fields) {
  std::int32_t bit = 0;
  const TVFSFieldDef& f = field_for(field_no, use_table_fields, 20192, 20193, bit);
  void* target = buffer ? buffer : RecordBuffer;
  auto* area = static_cast<unsigned char*>(target) + f.MemoryOffset;
  // Only the flag changes here; unlike in SetFieldData, the old bytes stay in the area.
  if (value.IsNull()) {
    SetBufferBit(true, bit, target);
    return;
  }
  // The conversion works on a local variant and comes before the buffer is touched, so if it
  // raises, the field keeps its old value and null flag.
  TVFSVariant converted;
  converted.Assign(value, false);
  converted.ConvertTo(f.BaseFieldType);
  SetBufferBit(false, bit, target);
  write_field(area, f, converted.Data(), converted.DataSize());
}

void* TVFSCursor::AllocRecordBuffer() const { return MemoryManager().AllocMem(RecordBufferSize); }

void* TVFSCursor::AllocKeyBuffer() const { return MemoryManager().GetMem(KeyBufferSize); }

// The buffer needs just KeyBufferSize bytes, which leaves no room for the bookmark flag or
// calculated fields.
void TVFSCursor::InitKeyBuffer(void* buffer) {
  std::memset(buffer, 0, static_cast<std::size_t>(KeyBufferSize));
  InitRecordBuffer(buffer, false);
}

// Packs the two end flags and the record ID into 8 bytes: flags at 0 and 1, A at 2 to 5, B at 6
// and 7. The caller releases the block with FreePosition.
void* TVFSCursor::SavePosition() const {
  auto* p = static_cast<unsigned char*>(MemoryManager().GetMem(8));
  p[0] = AtBOF;
  p[1] = AtEOF;
  std::memcpy(p + 2, &CurrentRecordID.A, 4);
  std::memcpy(p + 6, &CurrentRecordID.B, 2);
  return p;
}

// Reads the layout written by SavePosition and does not free it, so one saved position can be
// restored repeatedly. RecordBuffer is not reloaded.
void TVFSCursor::RestorePosition(const void* position) {
  const auto* p = static_cast<const unsigned char*>(position);
  AtBOF = p[0] != 0;
  AtEOF = p[1] != 0;
  std::memcpy(&CurrentRecordID.A, p + 2, 4);
  std::memcpy(&CurrentRecordID.B, p + 6, 2);
}

void TVFSCursor::FreePosition(void*& position) const { MemoryManager().FreeAndNillMem(position); }

void TVFSCursor::ResetRecordBitmap() {
  if (RecordBitmap) RecordBitmap->Clear();
}

void TVFSCursor::SetProjection(const TStringList& field_names, const TStringList& display_names) {
  // Both list checks run before Clear, so when they raise, the previous projection is intact.
  if (field_names.size() != display_names.size())
    RaiseFmt(10321, "Error - different list lengths. L1 = %d, L2 = %d", static_cast<std::int64_t>(field_names.size()),
             static_cast<std::int64_t>(display_names.size()));
  if (field_names.empty()) Raise(10322, "No fields were specified while setting projection");
  VisibleFieldDefs.Clear();
  for (std::size_t i = 0; i < field_names.size(); ++i) {
    const std::int32_t pos = FieldDefs.IndexOfName(field_names[i]);
    if (pos < 0) RaiseFmt(10323, "Cannot find field %s", field_names[i]);
    auto* copy = VisibleFieldDefs.AddFieldDef();
    copy->Assign(*FieldDefs.GetItem(pos));
    copy->FieldNo = pos;
    // An empty display name keeps the field's own name, without a search for duplicates.
    if (display_names[i].empty()) continue;
    // The copied name is cleared first so that the search below cannot find this very entry.
    copy->Name.clear();
    std::string candidate;
    // Tries the plain name, then suffixes: a second "Total" becomes "Total_1". At most size - 1
    // other entries exist while size + 1 candidates are tried, so a free one is found.
    for (std::size_t k = 0; k <= field_names.size(); ++k) {
      candidate = k == 0 ? display_names[i] : display_names[i] + "_" + std::to_string(k);
      if (!VisibleFieldDefs.FindByName(candidate)) break;
    }
    copy->Name = candidate;
  }
}

// Drops the key pointers without freeing them.
void TVFSCursor::CancelRange() {
  RangeStartKey = nullptr;
  RangeEndKey = nullptr;
  ResetRecordBitmap();
}

// The keys are kept as pointers, not copied, so they must stay valid while the range is set. The
// record bitmap is cleared because it belongs to the former range.
void TVFSCursor::SetRange(void* start_key, void* end_key, std::int32_t start_fields, std::int32_t end_fields,
                          bool start_exclusive, bool end_exclusive) {
  RangeStartKey = start_key;
  RangeEndKey = end_key;
  RangeStartFieldCount = start_fields;
  RangeEndFieldCount = end_fields;
  RangeStartExclusive = start_exclusive;
  RangeEndExclusive = end_exclusive;
  ResetRecordBitmap();
}

// Passing a null expression also drops the outer operator and cursor, so no stale pointers remain.
void TVFSCursor::SetSearchExpression(TVFSExpression* expression, void* outer_operator, TVFSCursor* outer_cursor) {
  SearchExpression = expression;
  SearchOuterOperator = expression ? outer_operator : nullptr;
  SearchOuterCursor = expression ? outer_cursor : nullptr;
}

// Copies by bytes because BookmarkOffset need not be aligned. KeyInfoOffset has the same value, so
// this reads the ID of a key buffer too.
TVFSRecordID TVFSCursor::GetBookmarkID(const void* buffer) const {
  TVFSRecordID id;
  const auto* p = static_cast<const unsigned char*>(buffer) + BookmarkOffset;
  std::memcpy(&id.A, p, 4);
  std::memcpy(&id.B, p + 4, 2);
  return id;
}

// Needs a record buffer: the flag goes to byte m + 6, which is already past the end of a key
// buffer.
void TVFSCursor::SetBookmarkID(void* buffer, const TVFSRecordID& id, std::uint8_t flag) const {
  auto* p = static_cast<unsigned char*>(buffer) + BookmarkOffset;
  std::memcpy(p, &id.A, 4);
  std::memcpy(p + 4, &id.B, 2);
  p[6] = flag;
}

std::uint8_t TVFSCursor::GetBookmarkFlag(const void* buffer) const {
  return static_cast<const unsigned char*>(buffer)[BookmarkOffset + 6];
}

// --- session -------------------------------------------------------------------

void TVFSBaseSession::AddNamedObject(std::unique_ptr<TVFSSessionNamedObject> object) {
  // An object with ID -1 replaces one of the same name, any other one with the same ID. The
  // replaced object is destroyed, so pointers to it obtained earlier become invalid.
  TVFSSessionNamedObject* found =
      object->ObjectID == -1 ? FindNamedObjectByName(object->Name) : FindNamedObjectByID(object->ObjectID);
  if (found) {
    std::erase_if(NamedObjects, [&](const auto& o) { return o.get() == found; });
  }
  NamedObjects.push_back(std::move(object));
}

// Ignores case by comparing upper-cased names. The session keeps ownership of the result.
TVFSSessionNamedObject* TVFSBaseSession::FindNamedObjectByName(const std::string& name) const {
  const std::string upper = AnsiUpperCase(name);
  for (const auto& o : NamedObjects)
    if (AnsiUpperCase(o->Name) == upper) return o.get();
  return nullptr;
}

TVFSSessionNamedObject* TVFSBaseSession::FindNamedObjectByID(std::int32_t id) const {
  for (const auto& o : NamedObjects)
    if (o->ObjectID == id) return o.get();
  return nullptr;
}

// Removes every match, so -1 would remove all objects that carry that ID; an unknown ID does
// nothing.
void TVFSBaseSession::DeleteNamedObject(std::int32_t id) {
  std::erase_if(NamedObjects, [&](const auto& o) { return o->ObjectID == id; });
}

void TVFSBaseSession::CheckInTransaction() const {
  if (!InTransaction) Raise(20229, "UID is not within a transaction. Cannot perform operation");
}

}  // namespace nelvo::sql
