/*
 * Base behaviour of a data set: it keeps one current record in a buffer, moves it through a cursor
 * that subclasses supply by virtual calls, and lets fields read and write that record through
 * typed values. Navigation reads into a scratch buffer and swaps it with the active one on
 * success, so a failed read leaves the shown record intact. The state decides what a call may do;
 * operations that need browse state first settle pending changes through CheckBrowseMode. Edit and
 * Insert open a change, Post or Cancel ends it, and Resync then finds the record to show.
 */
#include "sql/dataset/dataset.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "sqlbase/excepts.h"

namespace nelvo::sql {

// Folds only the ASCII letters a to z ('a' is 97, minus 32 gives 'A', 65); all other bytes,
// accented letters included, must match exactly.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
    if (up(a[i]) != up(b[i])) return false;
  }
  return true;
}

// Blanks around a name are trimmed and empty parts dropped: "Id; Last Name;;" gives "Id" and "Last
// Name". Only spaces are trimmed, and an empty text gives an empty list.
std::vector<std::string> SplitFieldNames(const std::string& names) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Runs once more when start equals the size (after a trailing semicolon); that last part is
  // empty and is dropped below.
  while (start <= names.size()) {
    std::size_t end = names.find(';', start);
    if (end == std::string::npos) end = names.size();
    std::string part = names.substr(start, end - start);
    const auto b = part.find_first_not_of(' ');
    const auto e = part.find_last_not_of(' ');
    if (b != std::string::npos) out.push_back(part.substr(b, e - b + 1));
    start = end + 1;
  }
  return out;
}

// --- definitions ------------------------------------------------------------------------------

void TFieldDefs::changed() {
  if (m_owner) m_owner->DefChanged();
}

// Takes over the items and the Updated flag but keeps its own owner, which is the one told of the
// change.
TFieldDefs& TFieldDefs::operator=(const TFieldDefs& other) {
  m_items = other.m_items;
  Updated = other.Updated;
  changed();
  return *this;
}

TFieldDef& TFieldDefs::Add(const std::string& name, TFieldType type, std::int32_t size, bool required) {
  TFieldDef d;
  d.Name = name;
  d.DataType = type;
  d.Size = size;
  d.Required = required;
  // Numbered before the item is added, so field numbers start at 1.
  d.FieldNo = Count() + 1;
  m_items.push_back(d);
  // The owner is told before the caller gets the reference: what the caller then changes through
  // it is not reported.
  changed();
  return m_items.back();
}

void TFieldDefs::Clear() {
  m_items.clear();
  changed();
}

void TIndexDefs::changed() {
  if (m_owner) m_owner->DefChanged();
}

TIndexDefs& TIndexDefs::operator=(const TIndexDefs& other) {
  m_items = other.m_items;
  changed();
  return *this;
}

TIndexDef& TIndexDefs::Add(const TIndexDef& def) {
  m_items.push_back(def);
  changed();
  return m_items.back();
}

void TIndexDefs::Clear() {
  m_items.clear();
  changed();
}

// Returns the first definition whose name matches regardless of ASCII case, or null; Add does not
// refuse a repeated name, so a later duplicate is not found here.
const TFieldDef* TFieldDefs::Find(const std::string& name) const {
  for (const auto& d : m_items)
    if (SameName(d.Name, name)) return &d;
  return nullptr;
}

const TIndexDef* TIndexDefs::Find(const std::string& name) const {
  for (const auto& d : m_items)
    if (SameName(d.Name, name)) return &d;
  return nullptr;
}

// --- fields -----------------------------------------------------------------------------------

TField::TField(TDataSet& data_set, const TFieldDef& def, TVFSBaseFieldType base_type, std::int32_t data_size)
    : m_data_set(data_set),
      m_name(def.Name),
      m_type(def.DataType),
      m_base(base_type),
      m_size(def.Size),
      m_data_size(data_size),
      m_field_no(def.FieldNo),
      m_required(def.Required) {}

bool TField::IsBlob() const { return IsBlobBaseType(m_base); }

bool TField::GetData(void* buffer) const { return m_data_set.GetFieldData(*this, buffer); }

void TField::SetData(const void* buffer) { m_data_set.SetFieldData(*this, buffer); }

// A null buffer asks only whether there is a value; nothing is copied.
bool TField::IsNull() const { return !GetData(nullptr); }

namespace {
constexpr double kMSecsPerDayF = 86400000.0;
}

// Reads the field into a variant that carries the field's base type, also when the field is null.
// A blob without bytes comes out null, so an empty blob and a null one look the same here.
void TField::GetValue(TVFSVariant& value) const {
  if (IsBlob()) {
    const ByteString bytes = BlobBytes();
    value.Clear(m_base);
    if (!bytes.empty()) value.SetData(bytes.data(), static_cast<std::int32_t>(bytes.size()), true, m_base);
    return;
  }
  // Short values (numbers, short texts) are read into the stack.
  char small[64];
  std::string large;
  // Two zeroed bytes beyond the data keep a text that fills its whole area terminated, a 16-bit
  // one too. A data size of 62 still fits the stack buffer; 63 goes to the heap.
  const std::size_t bytes = static_cast<std::size_t>(m_data_size) + 2;
  char* data = small;
  if (bytes > sizeof small) {
    large.assign(bytes, '\0');
    data = large.data();
  } else {
    std::memset(small, 0, bytes);
  }
  if (!GetData(data)) {
    value.Clear(m_base);
    return;
  }
  if (m_base == bft::DateTime) {
    double ms = 0;
    std::memcpy(&ms, data, sizeof ms);
    // Rounding down, not towards zero, keeps the time part positive before day 0: -1 ms becomes
    // day -1 and 86399999 ms.
    const double days = std::floor(ms / kMSecsPerDayF);
    value.Clear(m_base);
    value.SetAsDateTimePair(static_cast<std::int32_t>(days), static_cast<std::int32_t>(std::llround(ms - days * kMSecsPerDayF)));
    return;
  }
  // Byte columns hold raw bytes, zeros included, and nothing records how
  // many of them are used: the value is the field's whole area, so every
  // copy gives back exactly what was stored.
  if (m_base == bft::Bytes || m_base == bft::VarBytes) {
    value.SetData(data, m_data_size, true, m_base);
    return;
  }
  // A value of the field's type keeps its buffer when the size fits: a
  // scan reading every row into one variant allocates nothing per row.
  if (value.DataType() != m_base) value.Clear(m_base);
  value.SetValue(data, m_base);
}

// Writes a variant into the field in the field's own type. Null empties a blob through its stream
// and clears other fields through SetData(nullptr). Blobs take bytes as they are, and everything
// else ends in one SetData call with a native buffer.
void TField::SetValue(const TVFSVariant& value) {
  if (value.IsNull()) {
    if (IsBlob()) SetBlobBytes({});
    else SetData(nullptr);
    return;
  }
  if (IsBlob()) {
    if (value.IsBlob() || value.DataType() == bft::Bytes || value.DataType() == bft::VarBytes) {
      SetBlobBytes(ByteString(static_cast<const char*>(value.Data()), static_cast<std::size_t>(value.DataSize())));
    } else if (m_base == bft::WideMemo) {
      const WideString w = value.GetAsWideString();
      // The size counts 16-bit units, so it is doubled for bytes: "ab" is stored as 4 bytes.
      SetBlobBytes(ByteString(reinterpret_cast<const char*>(w.data()), w.size() * 2));
    } else {
      SetBlobBytes(value.GetAsString());
    }
    return;
  }
  // A value of the field's own type is read where it is; any other is
  // converted in a copy.
  TVFSVariant converted;
  const TVFSVariant* source = &value;
  if (value.DataType() != m_base) {
    converted.Assign(value, true);
    converted.ConvertTo(m_base);
    source = &converted;
  }
  const TVFSVariant& v = *source;
  // Asked again because the conversion may itself have given null.
  if (v.IsNull()) {
    SetData(nullptr);
    return;
  }
  if (m_base == bft::DateTime) {
    std::int32_t day = 0, ms = 0;
    v.GetAsDateTimePair(day, ms);
    // The reverse of the split in GetValue: day 2 with 500 ms is stored as 172800500.
    const double native = static_cast<double>(day) * kMSecsPerDayF + ms;
    SetData(&native);
    return;
  }
  // The record takes DataSize bytes (texts up to their NUL): a shorter
  // value (bytes, a short text) is padded, never read past its end. Short
  // ones are padded on the stack.
  const std::size_t have = static_cast<std::size_t>(std::max(v.DataSize(), 0));
  // The larger of both sizes: 3 bytes of value for a field of 20 give a buffer of 22, zero after
  // the value; a longer value still fits whole, and the record takes its DataSize from it.
  const std::size_t bytes = std::max(have, static_cast<std::size_t>(m_data_size)) + 2;
  char small[256];
  std::string large;
  char* buffer = small;
  if (bytes > sizeof small) {
    large.assign(bytes, '\0');
    buffer = large.data();
  } else {
    std::memset(small, 0, bytes);
  }
  if (have > 0) std::memcpy(buffer, v.Data(), have);
  SetData(buffer);
}

// A null field reads as 0; callers that must tell the two apart ask IsNull.
std::int64_t TField::AsLargeInt() const {
  TVFSVariant v;
  GetValue(v);
  if (v.IsNull()) return 0;
  if (v.DataType() != bft::LargeInt) v.ConvertTo(bft::LargeInt);
  return v.GetAsLargeInt();
}
void TField::SetAsLargeInt(std::int64_t x) {
  TVFSVariant v;
  v.SetAsLargeInt(x);
  SetValue(v);
}
// Keeps the low 32 bits of the large value: 4294967297 reads as 1.
std::int32_t TField::AsInteger() const { return static_cast<std::int32_t>(AsLargeInt()); }
void TField::SetAsInteger(std::int32_t x) {
  TVFSVariant v;
  v.SetAsInteger(x);
  SetValue(v);
}
double TField::AsFloat() const {
  TVFSVariant v;
  GetValue(v);
  if (v.IsNull()) return 0;
  v.ConvertTo(bft::Float);
  return v.GetAsDouble();
}
void TField::SetAsFloat(double x) {
  TVFSVariant v;
  v.SetAsDouble(x);
  SetValue(v);
}
ByteString TField::AsString() const {
  // Blob bytes are returned unconverted; only a wide memo goes through the variant, which turns
  // its 16-bit text into a string.
  if (IsBlob() && m_base != bft::WideMemo) return BlobBytes();
  TVFSVariant v;
  GetValue(v);
  return v.GetAsString();
}
void TField::SetAsString(const ByteString& x) {
  TVFSVariant v(bft::String);
  v.SetAsString(x);
  SetValue(v);
}
WideString TField::AsWideString() const {
  if (m_base == bft::WideMemo) {
    const ByteString b = BlobBytes();
    // Half the byte count gives the units; an odd last byte is dropped, so 5 bytes read as 2
    // units.
    return WideString(reinterpret_cast<const char16_t*>(b.data()), b.size() / 2);
  }
  TVFSVariant v;
  GetValue(v);
  return v.GetAsWideString();
}
void TField::SetAsWideString(const WideString& x) {
  TVFSVariant v(bft::WideString);
  v.SetAsWideString(x);
  SetValue(v);
}

// Reads the whole blob in pieces of at most 1 MiB, since the stream takes a 32-bit count: 2.5 MiB
// needs at least three reads. Without a stream the result is empty.
ByteString TField::BlobBytes() const {
  auto stream = m_data_set.CreateBlobStream(const_cast<TField&>(*this), bmRead);
  ByteString out;
  if (!stream) return out;
  stream->SetPosition(0);
  const std::int64_t size = stream->Size();
  out.resize(static_cast<std::size_t>(size));
  std::int64_t got = 0;
  while (got < size) {
    const auto chunk = static_cast<std::int32_t>(std::min<std::int64_t>(size - got, 1 << 20));
    const std::int32_t n = stream->Read(out.data() + got, chunk);
    if (n <= 0) break;
    got += n;
  }
  // A stream that ended early leaves fewer bytes than its size promised; the unread tail is cut
  // off.
  out.resize(static_cast<std::size_t>(got));
  return out;
}

void TField::SetBlobBytes(const ByteString& bytes) {
  auto stream = m_data_set.CreateBlobStream(*this, bmWrite);
  if (!stream) return;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto chunk = static_cast<std::int32_t>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
    const std::int32_t n = stream->Write(bytes.data() + done, chunk);
    // A write without progress must raise, or the loop would never end.
    if (n <= 0) Raise(10146, "Cannot write to stream");
    done += static_cast<std::size_t>(n);
  }
}

// --- data set ---------------------------------------------------------------------------------

TDataSet::~TDataSet() {  // subclasses close before their cursor goes
  // Works on a copy, since a link may take itself off the list while it is told.
  const std::vector<TDataLink*> links = m_links;
  for (TDataLink* link : links) link->DataSetDestroyed();
}

// Null and already registered links are ignored, so a link is told once per event.
void TDataSet::AddDataLink(TDataLink* link) {
  if (link && std::find(m_links.begin(), m_links.end(), link) == m_links.end()) m_links.push_back(link);
}

void TDataSet::RemoveDataLink(TDataLink* link) { std::erase(m_links, link); }

void TDataSet::NotifyDataLinks(bool active) {
  // A link may remove itself (or another) while it is told.
  const std::vector<TDataLink*> links = m_links;
  for (TDataLink* link : links) {
    // A link removed since the copy was made may already be destroyed: its pointer is compared
    // here, never followed.
    if (std::find(m_links.begin(), m_links.end(), link) == m_links.end()) continue;
    if (active)
      link->ActiveChanged();
    else
      link->RecordChanged(nullptr);
  }
}

void TDataSet::FieldLayout(const TFieldDef& def, TVFSBaseFieldType& base, std::int32_t& data_size) const {
  base = AdvancedToBaseType(FieldTypeToAdvancedType(def.DataType));
  // Blobs get size 0: their content is reached through CreateBlobStream, not through the record's
  // data area.
  data_size = IsBlobBaseType(base) ? 0 : GetDataSize(base, def.Size);
}

// Appends one field per definition, in their order. DestroyFields must run before a second call,
// or the fields would be there twice.
void TDataSet::CreateFields() {
  for (std::int32_t i = 0; i < m_field_defs.Count(); ++i) {
    TVFSBaseFieldType base = 0;
    std::int32_t size = 0;
    FieldLayout(m_field_defs[i], base, size);
    m_fields.push_back(std::make_unique<TField>(*this, m_field_defs[i], base, size));
  }
}

// Frees the fields, so pointers and references from FindField and FieldByName end here.
void TDataSet::DestroyFields() { m_fields.clear(); }

TField* TDataSet::FindField(const std::string& name) const {
  for (const auto& f : m_fields)
    if (SameName(f->FieldName(), name)) return f.get();
  return nullptr;
}

// For callers that need the field: raises where FindField returns null.
TField& TDataSet::FieldByName(const std::string& name) const {
  TField* f = FindField(name);
  if (!f) throw EDatabaseError(fmt::format("Field '{}' not found", name));
  return *f;
}

void TDataSet::SetState(TDataSetState state) { m_state = state; }

// Switches the state for a short while; the caller keeps the returned state and hands it to
// RestoreState, on failure too.
TDataSetState TDataSet::SetTempState(TDataSetState state) {
  const TDataSetState old = m_state;
  m_state = state;
  return old;
}

void TDataSet::RestoreState(TDataSetState state) { m_state = state; }

void TDataSet::CheckActive() const {
  if (m_state == dsInactive) throw EDatabaseError("Cannot perform this operation on a closed dataset");
}

void TDataSet::CheckInactive() const {
  if (m_state != dsInactive) throw EDatabaseError("Cannot perform this operation on an open dataset");
}

void TDataSet::OpenCursor(bool) {}
void TDataSet::CloseCursor() {}

// Frees whichever buffers exist and nulls them, so it also suits an open that failed halfway and
// may be called twice.
void TDataSet::ClearBuffers() {
  if (m_active) FreeRecordBuffer(m_active);
  if (m_scratch) FreeRecordBuffer(m_scratch);
  if (m_saved) FreeRecordBuffer(m_saved);
  m_active = m_scratch = m_saved = nullptr;
  m_has_record = m_saved_has_record = false;
}

// Opens or closes the set. An exception from BeforeOpen or BeforeClose leaves the state as it was.
// AfterOpen runs outside the try block, so an exception from it leaves the set open.
void TDataSet::SetActive(bool value) {
  if (value == Active()) return;
  if (value) {
    if (BeforeOpen) BeforeOpen(*this);
    m_state = dsOpening;
    try {
      OpenCursor(false);
      InternalOpen();
      m_active = AllocRecordBuffer();
      m_scratch = AllocRecordBuffer();
      m_state = dsBrowse;
      m_modified = false;
      read_first_or_last(true);
    } catch (...) {
      // Undoes a partial open in the same order as closing. CloseCursor runs even when OpenCursor
      // itself failed, so an override must cope with a cursor that was never opened.
      m_state = dsInactive;
      ClearBuffers();
      if (IsCursorOpen()) InternalClose();
      CloseCursor();
      throw;
    }
    if (AfterOpen) AfterOpen(*this);
    NotifyDataLinks(true);
  } else {
    if (BeforeClose) BeforeClose(*this);
    m_state = dsInactive;
    ClearBuffers();
    m_bof = m_eof = true;
    if (IsCursorOpen()) InternalClose();
    CloseCursor();
    if (AfterClose) AfterClose(*this);
    // Links are told of closing through ActiveChanged as well; they ask the data set which of the
    // two happened.
    NotifyDataLinks(true);
  }
}

// Moves the cursor to one end and fetches the record from there. With a record only the flag of
// that end is set, even if it is the sole record; without one both are set.
void TDataSet::read_first_or_last(bool first) {
  if (first) InternalFirst();
  else InternalLast();
  const TGetResult r = GetRecord(m_active, first ? TGetMode::Next : TGetMode::Prior, true);
  m_has_record = r == TGetResult::OK;
  m_bof = first || !m_has_record;
  m_eof = !first || !m_has_record;
}

// Brings the cursor back to the shown record, since other reads may have moved it; with no record
// it does nothing.
void TDataSet::UpdateCursorPos() {
  if (m_has_record && m_active) InternalSetToRecord(m_active);
}

void TDataSet::First() {
  CheckBrowseMode();
  DoBeforeScroll();
  read_first_or_last(true);
  DoAfterScroll();
}

void TDataSet::Last() {
  CheckBrowseMode();
  DoBeforeScroll();
  read_first_or_last(false);
  DoAfterScroll();
}

void TDataSet::Next() {
  CheckBrowseMode();
  if (m_eof) return;
  DoBeforeScroll();
  UpdateCursorPos();
  // Only a successful read swaps the buffers. With three records, the third Next after First finds
  // nothing: the third record stays current and m_eof is set.
  if (GetRecord(m_scratch, TGetMode::Next, true) == TGetResult::OK) {
    std::swap(m_active, m_scratch);
    m_has_record = true;
    m_bof = false;
  } else {
    m_eof = true;
  }
  DoAfterScroll();
}

void TDataSet::Prior() {
  CheckBrowseMode();
  if (m_bof) return;
  DoBeforeScroll();
  UpdateCursorPos();
  if (GetRecord(m_scratch, TGetMode::Prior, true) == TGetResult::OK) {
    std::swap(m_active, m_scratch);
    m_has_record = true;
    m_eof = false;
  } else {
    m_bof = true;
  }
  DoAfterScroll();
}

// Returns the steps really made, negative when going back. From the first of three records
// MoveBy(5) returns 2: the third Next only sets m_eof and is not counted.
std::int64_t TDataSet::MoveBy(std::int64_t distance) {
  std::int64_t moved = 0;
  while (distance > 0 && !m_eof) {
    Next();
    if (!m_eof) ++moved;
    --distance;
  }
  while (distance < 0 && !m_bof) {
    Prior();
    if (!m_bof) --moved;
    ++distance;
  }
  return moved;
}

// Shows the current record afresh, or else its next neighbour, or else the one before. With
// records 1, 2, 3, losing 2 shows 3; losing 3 shows 2.
void TDataSet::Resync() {
  if (!m_has_record) {
    read_first_or_last(true);
    return;
  }
  InternalSetToRecord(m_active);
  if (GetRecord(m_scratch, TGetMode::Current, false) == TGetResult::OK) {
    std::swap(m_active, m_scratch);
    m_bof = m_eof = false;
    return;
  }
  // The record left the set (deleted, or a filter no longer passes it).
  if (GetRecord(m_scratch, TGetMode::Next, false) == TGetResult::OK) {
    std::swap(m_active, m_scratch);
    m_bof = m_eof = false;
    return;
  }
  // The failed search forward may have moved the cursor, so it is set back before searching the
  // other way.
  InternalSetToRecord(m_active);
  if (GetRecord(m_scratch, TGetMode::Prior, false) == TGetResult::OK) {
    std::swap(m_active, m_scratch);
    m_bof = false;
    // Nothing follows this record, so a loop that deletes until the end stops here.
    m_eof = true;
    return;
  }
  m_has_record = false;
  m_bof = m_eof = true;
}

// Makes the record under the cursor the current one, for callers that moved the cursor themselves.
// No scroll events run, and on false the shown record stays.
bool TDataSet::ShowCursorRecord() {
  if (GetRecord(m_scratch, TGetMode::Current, false) != TGetResult::OK) return false;
  std::swap(m_active, m_scratch);
  m_has_record = true;
  m_bof = m_eof = false;
  return true;
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  UpdateCursorPos();
  InternalRefresh();
  Resync();
}

TBookmark TDataSet::GetBookmark() {
  // An empty bookmark stands for no record or one not yet posted; GotoBookmark ignores it, so
  // saving and restoring needs no test.
  if (!m_has_record || m_state == dsInsert) return {};
  TBookmark b(static_cast<std::size_t>(BookmarkSize), '\0');
  GetBookmarkData(m_active, b.data());
  return b;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  if (bookmark.empty()) return;
  CheckBrowseMode();
  DoBeforeScroll();
  InternalGotoBookmark(bookmark.data());
  if (GetRecord(m_scratch, TGetMode::Current, false) != TGetResult::OK)
    throw EDatabaseError("Record not found");
  std::swap(m_active, m_scratch);
  m_has_record = true;
  m_bof = m_eof = false;
  DoAfterScroll();
}

// Repeats a step until it succeeds or the handler gives up. Without a handler the action stays
// daFail and the original exception goes on; exceptions other than EDatabaseError pass straight
// through. Since a retry runs op again, op must bear being repeated.
template <typename Op>
void TDataSet::run_error_loop(Op op, TDataSetErrorEvent& event) {
  for (;;) {
    try {
      op();
      return;
    } catch (EDatabaseError& e) {
      TDataAction action = daFail;
      if (event) event(*this, e, action);
      if (action == daFail) throw;
      if (action == daAbort) throw EAbort();
      // daRetry: run the step again.
    }
  }
}

void TDataSet::Edit() {
  if (m_state == dsEdit || m_state == dsInsert) return;
  CheckBrowseMode();
  if (BeforeEdit) BeforeEdit(*this);
  // The cursor must stand on the shown record before InternalEdit; the state changes only once
  // that succeeded, so a failure leaves browse state.
  UpdateCursorPos();
  run_error_loop([this] { InternalEdit(); }, OnEditError);
  SetState(dsEdit);
  m_modified = false;
  if (AfterEdit) AfterEdit(*this);
}

void TDataSet::InitRecord(void* buffer) {
  InternalInitRecord(buffer);
  SetBookmarkFlag(buffer, bfInserted);
}

void TDataSet::Insert() {
  CheckBrowseMode();
  if (!GetCanModify()) throw EDatabaseError("Cannot modify a read-only dataset");
  if (BeforeInsert) BeforeInsert(*this);
  UpdateCursorPos();
  if (!m_saved) m_saved = AllocRecordBuffer();
  // The shown record is parked in m_saved for Cancel, and the new one is built in the other
  // buffer. CheckBrowseMode has already ended any earlier insert, so no parked record is
  // overwritten.
  std::swap(m_saved, m_active);
  m_saved_has_record = m_has_record;
  try {
    InternalInsert();
    InitRecord(m_active);
  } catch (...) {
    std::swap(m_saved, m_active);
    throw;
  }
  SetState(dsInsert);
  // Cleared before OnNewRecord, so a field change reported during that event counts as a
  // modification.
  m_modified = false;
  DoOnNewRecord();
  if (AfterInsert) AfterInsert(*this);
}

void TDataSet::DoOnNewRecord() {
  if (OnNewRecord) OnNewRecord(*this);
}

void TDataSet::EndKeyEditing(bool) {
  SetState(dsBrowse);
  m_modified = false;
}

void TDataSet::Append() {
  Insert();
  // Replaces the bfInserted flag set by InitRecord. OnNewRecord and AfterInsert have already run
  // by now and still saw the earlier flag.
  SetBookmarkFlag(m_active, bfEOF);
  m_eof = true;
}

void TDataSet::CheckRequiredFields() {
  for (auto& f : m_fields) {
    // Blobs are exempt even when marked required.
    if (f->Required() && !f->IsBlob() && !f->GetData(nullptr))
      throw EDatabaseError(fmt::format("Field '{}' must have a value", f->DisplayName()));
  }
}

void TDataSet::InternalPost() { CheckRequiredFields(); }

void TDataSet::Post() { post(true); }

void TDataSet::PostUnshown() { post(false); }

// Writes the pending change and returns to browse state. In set-key state it accepts the key
// instead; in other states it does nothing.
void TDataSet::post(bool show_posted) {
  if (m_state == dsSetKey) {
    EndKeyEditing(true);
    return;
  }
  if (m_state != dsEdit && m_state != dsInsert) return;
  if (BeforePost) BeforePost(*this);
  TDataSetErrorEvent on_error;
  // Wrapped only if a handler exists: an empty event makes run_error_loop fail at once. The flag
  // makes CheckBrowseMode cancel rather than post again, and Reset clears it even when the handler
  // throws.
  if (OnPostError) {
    on_error = [this](TDataSet& d, EDatabaseError& e, TDataAction& a) {
      m_in_post_error = true;
      struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
      } reset{m_in_post_error};
      OnPostError(d, e, a);
    };
  }
  run_error_loop(
      [this] {
        // A handler of OnPostError may have cancelled (through
        // CheckBrowseMode): then there is nothing left to post.
        if (m_state != dsEdit && m_state != dsInsert) return;
        InternalPost();
      },
      on_error);
  if (m_state != dsEdit && m_state != dsInsert) return;  // cancelled by the handler
  // Must be read before SetState overwrites the state.
  const bool was_insert = m_state == dsInsert;
  SetState(dsBrowse);
  m_modified = false;
  if (!show_posted) {
    // Skips the reads of Resync, for callers that do not need the posted record shown.
    ForgetCurrentRecord();
  } else {
    if (was_insert) {
      // Without this, an insert into an empty set would make Resync jump to the first record
      // instead of the new one.
      m_has_record = true;  // the inserted record's bookmark came back from the cursor
    }
    Resync();
  }
  if (AfterPost) AfterPost(*this);
}

void TDataSet::Cancel() {
  if (m_state != dsEdit && m_state != dsInsert) {
    if (m_state == dsSetKey) EndKeyEditing(false);
    return;
  }
  if (BeforeCancel) BeforeCancel(*this);
  const bool was_insert = m_state == dsInsert;
  // InternalCancel reads the state: it runs before the state changes.
  try {
    InternalCancel();
  } catch (...) {
    // Even a failed cancel ends in browse state with the parked record back in place; no record is
    // read again before the exception goes on.
    if (was_insert) {
      std::swap(m_saved, m_active);
      m_has_record = m_saved_has_record;
    }
    SetState(dsBrowse);
    m_modified = false;
    m_in_post_error = false;
    throw;
  }
  SetState(dsBrowse);
  m_modified = false;
  m_in_post_error = false;
  if (was_insert) {
    std::swap(m_saved, m_active);
    m_has_record = m_saved_has_record;
    // Resync needs a record to start from; if there was none before the insert, reading starts at
    // the first.
    if (m_has_record) Resync();
    else read_first_or_last(true);
  } else if (m_has_record) {
    Resync();
  }
  if (AfterCancel) AfterCancel(*this);
}

void TDataSet::Delete() {
  CheckActive();
  // A record not yet posted is only dropped: Cancel runs, and neither BeforeDelete nor AfterDelete
  // is called.
  if (m_state == dsInsert) {
    Cancel();
    return;
  }
  if (!m_has_record) throw EDatabaseError("Cannot perform this operation on an empty dataset");
  if (BeforeDelete) BeforeDelete(*this);
  // Changes pending in edit state are posted before the record is deleted, so a post that fails
  // also stops the delete.
  CheckBrowseMode();
  UpdateCursorPos();
  run_error_loop([this] { InternalDelete(); }, OnDeleteError);
  SetState(dsBrowse);
  Resync();
  if (AfterDelete) AfterDelete(*this);
}

// Settles whatever is pending. Modified records are posted and untouched ones cancelled, so an
// Insert with no field changed stores nothing. If the post raises, the calling operation does not
// go ahead.
void TDataSet::CheckBrowseMode() {
  CheckActive();
  if (m_state == dsEdit || m_state == dsInsert) {
    // Inside our own OnPostError a second post would only fail again (or
    // recurse through a refreshing handler): cancel instead.
    if (m_modified && !m_in_post_error) Post();
    else Cancel();
  } else if (m_state == dsSetKey) {
    Post();
  }
}

void TDataSet::SetKeyState() {
  CheckBrowseMode();
  SetState(dsSetKey);
}

// Chooses the record by state, so switching with SetTempState redirects access to CalcBuffer or
// FilterBuffer. Null means there is no record to use, as in an empty set or a state not listed,
// and callers must expect it.
void* TDataSet::GetActiveRecordBuffer() {
  switch (m_state) {
    case dsBrowse: return m_has_record ? m_active : nullptr;
    case dsEdit: case dsInsert: return m_active;
    case dsCalcFields: case dsInternalCalc: return CalcBuffer;
    case dsFilter: return FilterBuffer;
    default: return nullptr;
  }
}

void TDataSet::DataEventFieldChange(TField& field) {
  // In the set-key state the flag tells whether the key was given.
  if (m_state == dsEdit || m_state == dsInsert || m_state == dsSetKey) m_modified = true;
  if (OnFieldChange) OnFieldChange(field);
}

bool TDataSet::FindRecord(bool, bool) { return false; }

// The base searches nothing and reports no match; a subclass that can search overrides it.
bool TDataSet::Locate(const std::string&, const std::vector<const TVFSVariant*>&, TLocateOptions) { return false; }

void TDataSet::Lookup(const std::string&, const std::vector<const TVFSVariant*>&, const std::string&,
                      std::vector<std::unique_ptr<TVFSVariant>>& result) {
  result.clear();
}

// A null stream means no blob storage: BlobBytes then returns nothing and SetBlobBytes writes
// nothing.
std::unique_ptr<TStream> TDataSet::CreateBlobStream(TField&, TBlobStreamMode) { return nullptr; }

}  // namespace nelvo::sql
