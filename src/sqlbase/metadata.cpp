/*
 * Copies, stores, reads and searches the definitions of a table's fields, indexes and constraints,
 * and lays out the fields of a record. A list reads its count, makes an empty definition of the
 * right class for each entry and lets that definition read itself. Saving walks the same order, so
 * each load and save pair must change together or stored tables stop being readable. Copying
 * follows the same pattern, with Assign in place of the stream read. Changes to a list go through
 * methods that advance m_generation, which tells holders of derived layouts that theirs is stale.
 * Field sizes follow from type and size, while offsets exist only after CalculateOffsets has run
 * on the complete list.
 */
#include "sqlbase/metadata.h"

#include <algorithm>
#include <stdexcept>
#include <typeinfo>

#include "sqlbase/excepts.h"

namespace nelvo::sql {

namespace {

// The definition as a T: what dynamic_cast answers, the cast skipped when
// the definition is exactly a T (every definition of a list is copied at
// every open of a cursor).
template <typename T>
const T* as_def(const TVFSMetaObjectDef& def) {
  if (typeid(def) == typeid(T)) return static_cast<const T*>(&def);
  return dynamic_cast<const T*>(&def);
}

void save_byte(TStream& s, std::uint8_t v, std::int32_t code) { SaveValue<std::uint8_t>(s, v, code); }
std::uint8_t load_byte(TStream& s, std::int32_t code) { return LoadValue<std::uint8_t>(s, code); }
void save_bool(TStream& s, bool v, std::int32_t code) { save_byte(s, v ? 1 : 0, code); }
// Any byte other than 0 reads as true, though save_bool writes only 0 and 1.
bool load_bool(TStream& s, std::int32_t code) { return load_byte(s, code) != 0; }

// A stored name's length has to fit one byte, so anything past 255 characters is dropped without
// an error.
std::string cut255(std::string s) {
  if (s.size() > 255) s.resize(255);
  return s;
}

// A length byte, then that many characters.
void save_short_string(TStream& s, const std::string& v, std::int32_t len_code, std::int32_t chars_code) {
  // Cutting comes before the length is taken: a name of 256 characters would otherwise be written
  // with a length byte of 0, and the reader would take its characters for the next item.
  const std::string t = cut255(v);
  save_byte(s, static_cast<std::uint8_t>(t.size()), len_code);
  SaveDataToStream(t.data(), static_cast<std::int32_t>(t.size()), s, chars_code);
}
std::string load_short_string(TStream& s, std::int32_t len_code, std::int32_t chars_code) {
  // The length comes from a single byte, so at most 255 bytes are allocated before the stream
  // proves that it holds them.
  const std::uint8_t n = load_byte(s, len_code);
  std::string v(n, '\0');
  LoadDataFromStream(v.data(), n, s, chars_code);
  return v;
}

// A short string kept whole (its length byte and characters) behind a
// length L = n + 1 that is one byte or an int32 wide.
template <typename L>
void save_wrapped_name(TStream& s, const std::string& name, std::int32_t code) {
  // The name "abc" is written as L = 4, then the byte 3, then the three characters. An empty name
  // is written as L = 1 and a single byte 0.
  const std::string t = cut255(name);
  SaveValue<L>(s, static_cast<L>(t.size() + 1), code);
  std::string bytes(1, static_cast<char>(t.size()));
  bytes += t;
  SaveDataToStream(bytes.data(), static_cast<std::int32_t>(bytes.size()), s, code);
}
template <typename L>
std::string load_wrapped_name(TStream& s, std::int32_t code) {
  const auto n = static_cast<std::int64_t>(LoadValue<L>(s, code));
  // With a length of 0 not even the inner length byte follows. Returning here also keeps bytes[0]
  // below from being read out of an empty buffer.
  if (n == 0) return {};
  // Comes before the buffer is made, because an int32 length from a damaged stream could otherwise
  // ask for up to 2 GiB.
  CheckRemaining(s, n, code);
  std::string bytes(static_cast<std::size_t>(n), '\0');
  LoadDataFromStream(bytes.data(), static_cast<std::int32_t>(n), s, code);
  const auto len = static_cast<std::uint8_t>(bytes[0]);
  // The inner length must fit behind its own byte: with n = 4 it may be 0 to 3. A smaller one is
  // accepted, and the bytes after the name are read but dropped.
  if (len > n - 1) RaiseFmt(code, "Damaged name: length %d in a field of %d bytes", len, n);
  return cut255(bytes.substr(1, len));
}

constexpr const char* kDifferentLengths = "Error - different list lengths. L1 = %d, L2 = %d";
constexpr const char* kNilPointer = "Nil pointer occured";

}  // namespace

// --- definitions ---------------------------------------------------------------

void TVFSMetaObjectDef::Assign(const TVFSMetaObjectDef& other) {
  // Derived classes call this first and then copy their own members if the source is of their
  // kind. From a source of another kind only the name and the id are taken.
  Name = other.Name;
  ObjectID = other.ObjectID;
}

// Loading and saving use different error codes for the same item, so a code tells the direction as
// well as the place.
void TVFSMetaObjectDef::LoadFromStream(TStream& stream) {
  Name = load_short_string(stream, 10166, 10167);
  ObjectID = LoadValue<std::int32_t>(stream, 10169);
}

void TVFSMetaObjectDef::SaveToStream(TStream& stream) const {
  save_short_string(stream, Name, 10164, 10165);
  SaveValue<std::int32_t>(stream, ObjectID, 10168);
}

void TVFSFieldDef::Assign(const TVFSMetaObjectDef& other) {
  TVFSMetaObjectDef::Assign(other);
  const auto* o = as_def<TVFSFieldDef>(other);
  if (!o) return;
  BaseFieldType = o->BaseFieldType;
  AdvancedFieldType = o->AdvancedFieldType;
  Size = o->Size;
  DataSize = o->DataSize;
  MemoryDataSize = o->MemoryDataSize;
  Offset = o->Offset;
  MemoryOffset = o->MemoryOffset;
  DefaultValue.Assign(o->DefaultValue, true);
  BlobCompressionAlgorithm = o->BlobCompressionAlgorithm;
  BlobCompressionMode = o->BlobCompressionMode;
  BlobBlockSize = o->BlobBlockSize;
  AutoincIncrement = o->AutoincIncrement;
  AutoincInitialValue = o->AutoincInitialValue;
  AutoincMinValue = o->AutoincMinValue;
  AutoincMaxValue = o->AutoincMaxValue;
  AutoincCycled = o->AutoincCycled;
  // The expression is held by a unique_ptr and is not copied. It is parsed again from the default
  // value, so this must come after DefaultValue is assigned.
  RebuildDefaultValueExpression();
}

void TVFSFieldDef::LoadFromStream(TStream& stream) {
  TVFSMetaObjectDef::LoadFromStream(stream);
  BaseFieldType = load_byte(stream, 10187);
  AdvancedFieldType = load_byte(stream, 10188);
  // Sizes from 0 to 1073741822 (INT32_MAX / 2 - 1) are accepted. The check comes before
  // CalculateDataSizes derives anything from the value.
  Size = LoadValue<std::int32_t>(stream, 10189);
  // A size whose data size would not fit in 32 bits is damage, not a field.
  if (Size < 0 || Size > INT32_MAX / 2 - 1) RaiseFmt(10189, "Invalid field size %d", Size);
  // The three blob settings are in the stream only for blob types, so BaseFieldType must be read
  // before them. For other types they keep the values the definition already had.
  if (IsBlobBaseType(BaseFieldType)) {
    BlobCompressionAlgorithm = load_byte(stream, 10192);
    BlobCompressionMode = load_byte(stream, 10193);
    BlobBlockSize = LoadValue<std::int32_t>(stream, 10194);
  }
  AutoincIncrement = LoadValue<std::int64_t>(stream, 30407);
  AutoincInitialValue = LoadValue<std::int64_t>(stream, 30408);
  AutoincMinValue = LoadValue<std::int64_t>(stream, 30409);
  AutoincMaxValue = LoadValue<std::int64_t>(stream, 30410);
  AutoincCycled = load_bool(stream, 30411);
  DefaultValue.Clear(BaseFieldType);
  DefaultValue.LoadFromStream(stream);
  // Neither the expression nor the data sizes are stored. Both are derived here, once the default
  // value, type and size they depend on have been read. Offsets depend on the other fields too and
  // are left to CalculateOffsets of the list.
  RebuildDefaultValueExpression();
  CalculateDataSizes();
}

void TVFSFieldDef::SaveToStream(TStream& stream) const {
  TVFSMetaObjectDef::SaveToStream(stream);
  save_byte(stream, BaseFieldType, 10170);
  save_byte(stream, AdvancedFieldType, 10171);
  SaveValue<std::int32_t>(stream, Size, 10172);
  // Must test the same condition as LoadFromStream, since nothing in the stream says whether the
  // blob settings are there.
  if (IsBlobBaseType(BaseFieldType)) {
    save_byte(stream, BlobCompressionAlgorithm, 10175);
    save_byte(stream, BlobCompressionMode, 10176);
    SaveValue<std::int32_t>(stream, BlobBlockSize, 10177);
  }
  SaveValue<std::int64_t>(stream, AutoincIncrement, 30412);
  SaveValue<std::int64_t>(stream, AutoincInitialValue, 30413);
  SaveValue<std::int64_t>(stream, AutoincMinValue, 30414);
  SaveValue<std::int64_t>(stream, AutoincMaxValue, 30415);
  save_bool(stream, AutoincCycled, 30416);
  DefaultValue.SaveToStream(stream);
}

void TVFSFieldDef::SetDataType(TVFSAdvancedFieldType type, std::int32_t size) {
  AdvancedFieldType = type;
  BaseFieldType = AdvancedToBaseType(type);
  // A type that maps to no base type is refused before a size is calculated for it.
  if (BaseFieldType == bft::None) RaiseFmt(30007, "Unsupported data type '%s'", GetAdvancedTypeName(type));
  Size = size;
  CalculateDataSizes();
}

// Must run after any change of BaseFieldType or Size. A blob takes 6 bytes in the stored record
// whatever its Size, while its size in memory comes from GetDataSize. Other types take the same
// room in both.
void TVFSFieldDef::CalculateDataSizes() {
  MemoryDataSize = GetDataSize(BaseFieldType, Size);
  DataSize = IsBlobBaseType(BaseFieldType) ? 6 : MemoryDataSize;
}

// Leaves an expression only when the default is a string, neither null nor empty, that parses as
// one. Otherwise DefaultValueExpression is nil and the default counts as a plain value.
void TVFSFieldDef::RebuildDefaultValueExpression() {
  // Dropped first, so that each early return below leaves no expression belonging to an earlier
  // default.
  DefaultValueExpression.reset();
  if (!IsStringBaseType(DefaultValue.DataType()) || DefaultValue.IsNull()) return;
  const ByteString text = DefaultValue.GetAsString();
  // Without a registered expression factory the default stays plain text. A definition loaded
  // before the factory exists gets its expression only when this method is called again.
  if (text.empty() || !HasExpressionFactory()) return;
  auto expression = CreateExpression();
  try {
    if (!expression->ParseDefault(text)) return;
  } catch (const EVFSException&) {
    return;  // text that does not parse is a plain value
  }
  // Handed over only after parsing succeeded; on the returns above the local pointer frees the
  // rejected expression.
  DefaultValueExpression = std::move(expression);
}

void TVFSIndexDef::Assign(const TVFSMetaObjectDef& other) {
  TVFSMetaObjectDef::Assign(other);
  const auto* o = as_def<TVFSIndexDef>(other);
  if (!o) return;
  IndexType = o->IndexType;
  // Gives Columns the source's length, so that the loop below can assign by position.
  SetColumnCount(o->GetColumnCount());
  for (std::size_t i = 0; i < Columns.size(); ++i) Columns[i] = o->Columns[i];
  Unique = o->Unique;
  Primary = o->Primary;
  RootPageNo = o->RootPageNo;
  // A copy keeps the temporary mark and its session, which the stored form does not carry.
  Temporary = o->Temporary;
  SessionID = o->SessionID;
  ChangeCount = o->ChangeCount;
}

void TVFSIndexDef::LoadFromStream(TStream& stream) {
  TVFSMetaObjectDef::LoadFromStream(stream);
  IndexType = load_byte(stream, 10349);
  Unique = load_bool(stream, 10350);
  Primary = load_bool(stream, 10351);
  // The count comes before the root page number but the columns after it, so it is held until that
  // number has been read.
  const auto count = LoadValue<std::int32_t>(stream, 10352);
  if (count < 0) RaiseFmt(10352, "Invalid index column count %d", count);
  RootPageNo = LoadValue<std::int32_t>(stream, 10353);
  // Columns are added as they are read, so a count the stream does not hold
  // fails at the first missing column instead of allocating for all.
  Columns.clear();
  for (std::int32_t i = 0; i < count; ++i) {
    TVFSIndexColumn c;
    c.FieldName = ansi_to_wide(load_short_string(stream, 10358, 10359));
    c.Descending = load_bool(stream, 10360);
    c.CaseInsensitive = load_bool(stream, 10361);
    c.MaxIndexedSize = LoadValue<std::int32_t>(stream, 20168);
    Columns.push_back(std::move(c));
  }
  // The stored form has no temporary mark, and TVFSIndexDefs leaves temporary indexes out when it
  // saves, so an index read from a stream is a permanent one.
  Temporary = false;
}

void TVFSIndexDef::SaveToStream(TStream& stream) const {
  TVFSMetaObjectDef::SaveToStream(stream);
  save_byte(stream, IndexType, 10344);
  save_bool(stream, Unique, 10345);
  save_bool(stream, Primary, 10346);
  SaveValue<std::int32_t>(stream, GetColumnCount(), 10347);
  SaveValue<std::int32_t>(stream, RootPageNo, 10348);
  for (const auto& c : Columns) {
    save_short_string(stream, wide_to_ansi(c.FieldName), 10354, 10355);
    save_bool(stream, c.Descending, 10356);
    save_bool(stream, c.CaseInsensitive, 10357);
    SaveValue<std::int32_t>(stream, c.MaxIndexedSize, 20169);
  }
}

// A negative count is taken as 0; cast to size_t it would become an enormous length. Columns added
// by growing start ascending, case-sensitive and with a MaxIndexedSize of 20.
void TVFSIndexDef::SetColumnCount(std::int32_t n) { Columns.resize(static_cast<std::size_t>(std::max(n, 0))); }

void TVFSIndexDef::SetColumns(const std::vector<WideString>& names, const std::vector<std::string>& orders,
                              const std::vector<std::string>& cases) {
  // Both length checks come before the columns are touched, so a mismatch leaves the definition as
  // it was.
  if (names.size() != orders.size())
    RaiseFmt(10278, kDifferentLengths, static_cast<std::int64_t>(names.size()), static_cast<std::int64_t>(orders.size()));
  if (names.size() != cases.size())
    RaiseFmt(10279, kDifferentLengths, static_cast<std::int64_t>(names.size()), static_cast<std::int64_t>(cases.size()));
  SetColumnCount(static_cast<std::int32_t>(names.size()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    Columns[i].FieldName = names[i];
    // Anything but the exact text gives the default: "desc" in lower case makes an ascending
    // column.
    Columns[i].Descending = orders[i] == "DESC";
    Columns[i].CaseInsensitive = cases[i] == "NO_CASE";
    // Set for every column, because SetColumnCount keeps existing columns and an earlier size
    // would otherwise survive.
    Columns[i].MaxIndexedSize = 20;
  }
}

// ConstraintType is not copied. The constructor of each concrete class sets it, and the target
// must already be of the source's kind for the rest of the definition to be copied.
void TVFSConstraintDef::Assign(const TVFSMetaObjectDef& other) {
  TVFSMetaObjectDef::Assign(other);
  const auto* o = other.AsConstraintDef();
  if (!o) return;
  ReservedRef1 = o->ReservedRef1;
  ReservedRef2 = o->ReservedRef2;
  TargetRef = o->TargetRef;
}

namespace {
// The three ids, then the three names wrapped in a length of type L.
template <typename L>
void save_refs(TStream& s, const TVFSConstraintDef& d, const std::int32_t (&codes)[3]) {
  // Each code serves both the id and the name of one reference, so an error tells which reference
  // failed but not which half. The width L is part of the stored format: one byte for not-null and
  // check constraints, an int32 for unique and primary ones.
  SaveValue<std::int32_t>(s, d.ReservedRef1.ObjectID, codes[0]);
  SaveValue<std::int32_t>(s, d.ReservedRef2.ObjectID, codes[1]);
  SaveValue<std::int32_t>(s, d.TargetRef.ObjectID, codes[2]);
  save_wrapped_name<L>(s, d.ReservedRef1.Name, codes[0]);
  save_wrapped_name<L>(s, d.ReservedRef2.Name, codes[1]);
  save_wrapped_name<L>(s, d.TargetRef.Name, codes[2]);
}
template <typename L>
void load_refs(TStream& s, TVFSConstraintDef& d, const std::int32_t (&codes)[3]) {
  // Mirrors save_refs: all three ids come before the first name.
  d.ReservedRef1.ObjectID = LoadValue<std::int32_t>(s, codes[0]);
  d.ReservedRef2.ObjectID = LoadValue<std::int32_t>(s, codes[1]);
  d.TargetRef.ObjectID = LoadValue<std::int32_t>(s, codes[2]);
  d.ReservedRef1.Name = load_wrapped_name<L>(s, codes[0]);
  d.ReservedRef2.Name = load_wrapped_name<L>(s, codes[1]);
  d.TargetRef.Name = load_wrapped_name<L>(s, codes[2]);
}
}  // namespace

// The constraint's kind is not read here. TVFSConstraintDefs has already taken it from the stream
// to choose this class.
void TVFSConstraintDefNotNull::LoadFromStream(TStream& stream) {
  TVFSMetaObjectDef::LoadFromStream(stream);
  load_refs<std::uint8_t>(stream, *this, {10249, 10250, 10251});
}

void TVFSConstraintDefNotNull::SaveToStream(TStream& stream) const {
  TVFSMetaObjectDef::SaveToStream(stream);
  save_refs<std::uint8_t>(stream, *this, {10240, 10241, 10242});
}

void TVFSConstraintDefCheck::Assign(const TVFSMetaObjectDef& other) {
  TVFSConstraintDef::Assign(other);
  // From a constraint of another kind only the name, id and references are taken, and both bounds
  // stay as they were.
  if (const auto* o = as_def<TVFSConstraintDefCheck>(other)) {
    MinValue.Assign(o->MinValue, true);
    MaxValue.Assign(o->MaxValue, true);
  }
}

void TVFSConstraintDefCheck::LoadFromStream(TStream& stream) {
  TVFSMetaObjectDef::LoadFromStream(stream);
  load_refs<std::uint8_t>(stream, *this, {10230, 10231, 10232});
  MinValue.LoadFromStream(stream);
  MaxValue.LoadFromStream(stream);
}

void TVFSConstraintDefCheck::SaveToStream(TStream& stream) const {
  TVFSMetaObjectDef::SaveToStream(stream);
  save_refs<std::uint8_t>(stream, *this, {10227, 10228, 10229});
  MinValue.SaveToStream(stream);
  MaxValue.SaveToStream(stream);
}

void TVFSConstraintDefUnique::Assign(const TVFSMetaObjectDef& other) {
  TVFSConstraintDef::Assign(other);
  // A primary key is accepted as a source too: it derives from this class, so the dynamic_cast in
  // as_def finds it. It also inherits the stored form below, and only the kind byte written by the
  // list tells the two apart.
  if (const auto* o = as_def<TVFSConstraintDefUnique>(other)) KeyColumns = o->KeyColumns;
}

void TVFSConstraintDefUnique::LoadFromStream(TStream& stream) {
  TVFSMetaObjectDef::LoadFromStream(stream);
  load_refs<std::int32_t>(stream, *this, {30303, 30304, 30317});
  const auto count = LoadValue<std::int32_t>(stream, 30309);
  if (count < 0) RaiseFmt(30309, "Invalid key column count %d", count);
  KeyColumns.clear();
  // Columns are appended one by one, so a count larger than the stream holds fails at the first
  // missing column and not in one large allocation.
  for (std::int32_t i = 0; i < count; ++i) {
    TVFSConstraintColumn c;
    c.ObjectID = LoadValue<std::int32_t>(stream, 30310);
    const auto n = LoadValue<std::int32_t>(stream, 30311);
    // The layout is that of load_wrapped_name with an int32 length, but the length and the bytes
    // have separate codes. The name "ID" arrives as 3, then the byte 2 and two characters. A
    // length of 0 leaves the name empty.
    if (n != 0) {
      CheckRemaining(stream, n, 30312);
      std::string bytes(static_cast<std::size_t>(n), '\0');
      LoadDataFromStream(bytes.data(), n, stream, 30312);
      const auto len = static_cast<std::uint8_t>(bytes[0]);
      if (len > n - 1) RaiseFmt(30312, "Damaged name: length %d in a field of %d bytes", len, n);
      c.Name = cut255(bytes.substr(1, len));
    }
    KeyColumns.push_back(std::move(c));
  }
}

void TVFSConstraintDefUnique::SaveToStream(TStream& stream) const {
  TVFSMetaObjectDef::SaveToStream(stream);
  save_refs<std::int32_t>(stream, *this, {30313, 30314, 30318});
  SaveValue<std::int32_t>(stream, static_cast<std::int32_t>(KeyColumns.size()), 30319);
  for (const auto& c : KeyColumns) {
    SaveValue<std::int32_t>(stream, c.ObjectID, 30320);
    const std::string t = cut255(c.Name);
    // The length counts the inner length byte as well, hence the + 1 that the reader takes off
    // again.
    SaveValue<std::int32_t>(stream, static_cast<std::int32_t>(t.size() + 1), 30321);
    std::string bytes(1, static_cast<char>(t.size()));
    bytes += t;
    SaveDataToStream(bytes.data(), static_cast<std::int32_t>(bytes.size()), stream, 30322);
  }
}

// --- lists -------------------------------------------------------------------

std::int32_t TVFSMetaObjectDefs::Add(std::unique_ptr<TVFSMetaObjectDef> def) {
  m_items.push_back(std::move(def));
  ++m_generation;
  return GetCount() - 1;
}

// Lists that use load_created or the Assign below must override this. TVFSConstraintDefs does not,
// because a constraint's class depends on its kind; it loads and copies through add_kind instead.
TVFSMetaObjectDef* TVFSMetaObjectDefs::InternalAddCreated() {
  RaiseFmt(30339, "The method '%s' not overrided in class '%s'", "InternalAddCreated", ClassName());
}

std::int32_t TVFSMetaObjectDefs::load_count(TStream& stream) {
  // Clearing comes before the read, so a failed load leaves an empty list and never the old
  // definitions.
  Clear();
  const auto count = LoadValue<std::int32_t>(stream, 10159);
  // Definitions are added as they are read: a count the stream does not
  // hold fails at the first missing one.
  if (count < 0) RaiseFmt(10159, "Invalid definition count %d", count);
  // Remembers what the stream announced. Later additions and deletions do not change it, so it can
  // differ from GetCount.
  m_loaded_count = count;
  return count;
}

// Each definition joins the list before it is read. If one fails, those before it stay in the list
// together with the partly read one.
void TVFSMetaObjectDefs::load_created(TStream& stream) {
  const std::int32_t count = load_count(stream);
  for (std::int32_t i = 0; i < count; ++i) InternalAddCreated()->LoadFromStream(stream);
}

// Reads the count alone; field and index lists replace this with load_created, and constraint
// lists with their own loop.
void TVFSMetaObjectDefs::LoadFromStream(TStream& stream) { load_count(stream); }

void TVFSMetaObjectDefs::SaveToStream(TStream& stream) const { SaveValue<std::int32_t>(stream, GetCount(), 10158); }

// Each name is looked up among the definitions copied so far, ignoring case: a source holding "Id"
// and "ID" fails with 10424 at the second, and the first copy stays in the list.
void TVFSMetaObjectDefs::Assign(const TVFSMetaObjectDefs& other) {
  Clear();
  for (const auto& def : other.m_items) {
    if (IndexOfName(def->Name) != -1) RaiseFmt(10424, "Duplicate field name %s", def->Name);
    InternalAddCreated()->Assign(*def);
  }
}

// GetItem is called for its range check alone, which throws before anything is erased. The
// definition is freed, so pointers to it obtained earlier from the list become invalid. In a field
// list the stored offsets stay as they were until CalculateOffsets runs.
void TVFSMetaObjectDefs::Delete(std::int32_t index) {
  (void)GetItem(index);
  m_items.erase(m_items.begin() + index);
  ++m_generation;
}

void TVFSMetaObjectDefs::Insert(std::int32_t index, std::unique_ptr<TVFSMetaObjectDef> def) {
  // An index equal to the count is allowed and appends, which is why GetItem, which refuses it,
  // cannot do this check.
  if (index < 0 || index > GetCount()) throw std::out_of_range("List index out of bounds");
  m_items.insert(m_items.begin() + index, std::move(def));
  ++m_generation;
}

// The target is the position in the finished list: in A B C D, moving 0 to 2 first leaves B C D
// and then gives B C A D, with A at 2. Equal positions change nothing, so the generation stands
// still.
void TVFSMetaObjectDefs::Move(std::int32_t current, std::int32_t target) {
  if (current == target) return;
  (void)GetItem(current);
  (void)GetItem(target);
  // Taken out of its slot first, as erase would otherwise destroy the definition along with the
  // slot.
  auto def = std::move(m_items[static_cast<std::size_t>(current)]);
  m_items.erase(m_items.begin() + current);
  m_items.insert(m_items.begin() + target, std::move(def));
  ++m_generation;
}

void TVFSMetaObjectDefs::Clear() {
  m_items.clear();
  ++m_generation;
}

void TVFSMetaObjectDefs::bad_index(std::int32_t index) {
  throw std::out_of_range(fmt::format("List index out of bounds ({})", index));
}

// The definition formerly at this position is freed, so pointers to it must not be used
// afterwards.
void TVFSMetaObjectDefs::SetItem(std::int32_t index, std::unique_ptr<TVFSMetaObjectDef> def) {
  (void)GetItem(index);
  m_items[static_cast<std::size_t>(index)] = std::move(def);
  ++m_generation;
}

// Returns the first match in list order, or -1.
std::int32_t TVFSMetaObjectDefs::IndexOfName(const std::string& name) const {
  // Asked for every definition a list copies: no upper-cased copies made.
  for (std::size_t i = 0; i < m_items.size(); ++i)
    if (SameAnsiUpperCase(m_items[i]->Name, name)) return static_cast<std::int32_t>(i);
  return -1;
}

// The list still owns the result, which is valid until that definition is deleted or replaced or
// the list is cleared.
TVFSMetaObjectDef* TVFSMetaObjectDefs::FindByName(const std::string& name) const {
  const std::int32_t i = IndexOfName(name);
  return i < 0 ? nullptr : m_items[static_cast<std::size_t>(i)].get();
}

// New definitions have the id -1, so a search for -1 finds the first one without an assigned id.
std::int32_t TVFSMetaObjectDefs::IndexOfObjectID(std::int32_t id) const {
  for (std::size_t i = 0; i < m_items.size(); ++i)
    if (m_items[i]->ObjectID == id) return static_cast<std::int32_t>(i);
  return -1;
}

TVFSMetaObjectDef* TVFSMetaObjectDefs::FindByObjectID(std::int32_t id) const {
  const std::int32_t i = IndexOfObjectID(id);
  return i < 0 ? nullptr : m_items[static_cast<std::size_t>(i)].get();
}

// AddFieldDef casts this result down without a check, so an override must also create a
// TVFSFieldDef.
TVFSMetaObjectDef* TVFSFieldDefs::InternalAddCreated() { return add_owned(std::make_unique<TVFSFieldDef>()); }

void TVFSFieldDefs::LoadFromStream(TStream& stream) { load_created(stream); }

void TVFSFieldDefs::SaveToStream(TStream& stream) const {
  TVFSMetaObjectDefs::SaveToStream(stream);
  for (const auto& d : m_items) d->SaveToStream(stream);
}

// Fields follow the null flags, one bit per field rounded up to whole bytes. Three fields with
// data sizes 4, 6 and 8 need one flag byte and get the offsets 1, 5 and 11. Adding a ninth field
// makes the flags two bytes and shifts every field, so this must run again after the list changes.
void TVFSFieldDefs::CalculateOffsets() {
  // Advanced before any offset is written, so a layout derived earlier is known stale even if the
  // overflow below ends the walk halfway.
  ++m_generation;
  std::int64_t stored = NullFlagBytes(), memory = NullFlagBytes();
  for (std::int32_t i = 0; i < GetCount(); ++i) {
    auto* f = GetItem(i);
    // The cast loses nothing: both sums are checked against INT32_MAX after every addition, before
    // the next field uses them.
    f->Offset = static_cast<std::int32_t>(stored);
    f->MemoryOffset = static_cast<std::int32_t>(memory);
    stored += f->DataSize;
    memory += f->MemoryDataSize;
    if (stored > INT32_MAX || memory > INT32_MAX) throw std::overflow_error("Integer overflow");
  }
}

// Both are asked at every search and record copy: a walk of the list
// itself (every item of a field list is a TVFSFieldDef).
std::int32_t TVFSFieldDefs::GetRecordSize() const {
  // Adds up the data sizes and reads no offsets, so it is right even before CalculateOffsets has
  // run. With the sizes 4, 6 and 8 it gives 1 + 18 = 19, the end of the last field.
  std::int64_t size = NullFlagBytes();
  for (const auto& d : m_items) size += static_cast<const TVFSFieldDef&>(*d).DataSize;
  if (size > INT32_MAX) throw std::overflow_error("Integer overflow");
  return static_cast<std::int32_t>(size);
}

std::int32_t TVFSFieldDefs::GetMemoryRecordSize() const {
  // Differs from GetRecordSize only where a field's size in memory is not its stored size, which
  // is the case for blobs alone.
  std::int64_t size = NullFlagBytes();
  for (const auto& d : m_items) size += static_cast<const TVFSFieldDef&>(*d).MemoryDataSize;
  if (size > INT32_MAX) throw std::overflow_error("Integer overflow");
  return static_cast<std::int32_t>(size);
}

TVFSMetaObjectDef* TVFSIndexDefs::InternalAddCreated() { return add_owned(std::make_unique<TVFSIndexDef>()); }

void TVFSIndexDefs::LoadFromStream(TStream& stream) { load_created(stream); }

void TVFSIndexDefs::SaveToStream(TStream& stream) const {
  // The base method would write the full count, but temporary indexes are skipped, so the
  // permanent ones are counted first. With three indexes, one of them temporary, it writes 2 and
  // then two definitions.
  std::int32_t stored = 0;
  for (std::int32_t i = 0; i < GetCount(); ++i) stored += GetIndexDef(i)->Temporary ? 0 : 1;
  SaveValue<std::int32_t>(stream, stored, 10158);
  for (std::int32_t i = 0; i < GetCount(); ++i)
    if (!GetIndexDef(i)->Temporary) GetIndexDef(i)->SaveToStream(stream);
}

namespace {
// Folds only a to z and leaves every other byte alone, so accented letters must match exactly
// here, unlike in IndexOfName.
std::string ascii_upper(const WideString& s) {
  std::string out = wide_to_ansi(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}
}  // namespace

std::int32_t TVFSIndexDefs::FindIndexForFields(const std::vector<WideString>* names,
                                               const std::vector<std::string>* orders,
                                               const std::vector<std::string>* cases, std::int32_t session_id,
                                               const TVFSFieldDefs& field_defs) const {
  if (!names) Raise(10389, kNilPointer);
  if (!orders) Raise(10390, kNilPointer);
  if (!cases) Raise(10391, kNilPointer);
  if (names->size() != orders->size())
    RaiseFmt(10276, kDifferentLengths, static_cast<std::int64_t>(names->size()), static_cast<std::int64_t>(orders->size()));
  if (names->size() != cases->size())
    RaiseFmt(10277, kDifferentLengths, static_cast<std::int64_t>(names->size()), static_cast<std::int64_t>(cases->size()));
  // The requested fields must match the leading columns of an index: one on A, B, C serves a
  // request for A, B but not for B, C. The first fit in list order wins, even if a later index has
  // fewer surplus columns.
  for (std::int32_t i = 0; i < GetCount(); ++i) {
    const TVFSIndexDef* def = GetIndexDef(i);
    // Also guarantees that def->Columns[j] exists for each requested field below.
    if (def->GetColumnCount() < static_cast<std::int32_t>(names->size())) continue;
    // A temporary index serves only the session that owns it.
    if (def->Temporary && def->SessionID != session_id) continue;
    bool fits = true;
    for (std::size_t j = 0; j < names->size() && fits; ++j) {
      const TVFSIndexColumn& col = def->Columns[j];
      // Each test rejects one contradiction, so an order or case text other than those compared
      // here puts no condition on the column.
      if (ascii_upper(col.FieldName) != ascii_upper((*names)[j])) fits = false;
      else if ((*orders)[j] == "ASC" && col.Descending) fits = false;
      else if ((*orders)[j] == "DESC" && !col.Descending) fits = false;
      else if ((*cases)[j] == "NO_CASE" && !col.CaseInsensitive) fits = false;
      else if ((*cases)[j] == "CASE" && col.CaseInsensitive) {
        // Ignoring case changes the order of strings only. A request for "CASE" therefore still
        // accepts a case-insensitive column over a number, and also one whose field is not found
        // in field_defs.
        const TVFSFieldDef* f = field_defs.FindByName(wide_to_ansi((*names)[j]));
        if (f && IsStringBaseType(f->BaseFieldType)) fits = false;
      }
    }
    if (fits) return def->ObjectID;
  }
  return -1;
}

// The one place where a kind becomes a class. An unknown kind, such as 1, adds nothing and returns
// nil, and the callers turn that into their own errors. A new kind needs a case here before it can
// be loaded or copied.
TVFSConstraintDef* TVFSConstraintDefs::add_kind(std::uint8_t kind) {
  std::unique_ptr<TVFSConstraintDef> def;
  switch (kind) {
    case ck::Primary: def = std::make_unique<TVFSConstraintDefPrimary>(); break;
    case ck::Unique: def = std::make_unique<TVFSConstraintDefUnique>(); break;
    case ck::NotNull: def = std::make_unique<TVFSConstraintDefNotNull>(); break;
    case ck::Check: def = std::make_unique<TVFSConstraintDefCheck>(); break;
    default: return nullptr;
  }
  return add_owned(std::move(def));
}

TVFSConstraintDefNotNull* TVFSConstraintDefs::AddNotNull() {
  // The cast holds because add_kind makes exactly this class for the kind passed; the three
  // methods below rely on the same pairing.
  return static_cast<TVFSConstraintDefNotNull*>(add_kind(ck::NotNull));
}
TVFSConstraintDefCheck* TVFSConstraintDefs::AddCheck() { return static_cast<TVFSConstraintDefCheck*>(add_kind(ck::Check)); }
TVFSConstraintDefPrimary* TVFSConstraintDefs::AddPrimary() {
  return static_cast<TVFSConstraintDefPrimary*>(add_kind(ck::Primary));
}
TVFSConstraintDefUnique* TVFSConstraintDefs::AddUnique() {
  return static_cast<TVFSConstraintDefUnique*>(add_kind(ck::Unique));
}

void TVFSConstraintDefs::LoadFromStream(TStream& stream) {
  const std::int32_t count = load_count(stream);
  for (std::int32_t i = 0; i < count; ++i) {
    // The kind stands before each definition, since the class that can read the rest must be made
    // first.
    const std::uint8_t kind = load_byte(stream, 10220);
    TVFSConstraintDef* def = add_kind(kind);
    // Reading cannot go on past an unknown kind: its length is not stored, so the start of the
    // next definition is not known.
    if (!def) RaiseFmt(30316, "Unknown Constraint Type: '%d'", kind);
    def->LoadFromStream(stream);
  }
}

void TVFSConstraintDefs::SaveToStream(TStream& stream) const {
  TVFSMetaObjectDefs::SaveToStream(stream);
  for (std::int32_t i = 0; i < GetCount(); ++i) {
    // The loader picks the class from this byte, so ConstraintType must agree with the object's
    // actual class.
    save_byte(stream, GetItem(i)->ConstraintType, 10219);
    GetItem(i)->SaveToStream(stream);
  }
}

// Replaces the base method because each copy needs the class of its source. Unlike there,
// constraint names are not checked for duplicates.
void TVFSConstraintDefs::Assign(const TVFSMetaObjectDefs& other) {
  Clear();
  for (std::int32_t i = 0; i < other.GetCount(); ++i) {
    const TVFSMetaObjectDef* item = other.GetItem(i);
    const TVFSConstraintDef* src = item ? item->AsConstraintDef() : nullptr;
    TVFSConstraintDef* def = src ? add_kind(src->ConstraintType) : nullptr;
    // Reached for a nil item, for a definition that is not a constraint and for an unknown kind.
    // Constraints copied before it stay in the list.
    if (!def) Raise(30035, "Not implemented yet");
    def->Assign(*src);
  }
}

}  // namespace nelvo::sql
