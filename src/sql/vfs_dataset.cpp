/*
 * Joins the generic data set to an engine cursor: opening takes a shared database connection and a
 * cursor, and reading, moving, editing, filtering and searching are handed to that cursor. The set
 * owns the record buffers, so a method points Cursor->RecordBuffer at the one it means before
 * calling the engine, often through a scope that puts the old one back. Position travels as a
 * six-byte record id stored in the buffer at BookmarkOffset. The data set state picks the buffer
 * that field access works on. Closing frees the buffers while the cursor lives, then drops the
 * cursor, then the connection.
 */
#include "sql/vfs_dataset.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/dispatcher.h"
#include "sqlbase/excepts.h"
#include "sqlbase/memory.h"
#include "sql/blob_stream.h"
#include "sql/database.h"
#include "sql/engine.h"

namespace nelvo::sql {

namespace {
// The text is fixed, so the code is what points to the check that failed.
[[noreturn]] void nil_pointer(std::int32_t code) { Raise(code, "Nil pointer occured"); }

constexpr double kMSecsPerDayF = 86400000.0;

// Puts the cursor's record buffer back when the scope ends.
struct RecordBufferScope {
  TVFSCursor& cursor;
  void* saved;
  // The old pointer is saved in the initializer list, before the body overwrites it.
  RecordBufferScope(TVFSCursor& c, void* buffer) : cursor(c), saved(c.RecordBuffer) { c.RecordBuffer = buffer; }
  ~RecordBufferScope() { cursor.RecordBuffer = saved; }
};

// SavePosition / RestorePosition / FreePosition around a scope.
struct PositionScope {
  TVFSCursor& cursor;
  void* position;
  explicit PositionScope(TVFSCursor& c) : cursor(c), position(c.SavePosition()) {}
  // The position is restored before it is freed, and this also runs when the scope is left by an
  // exception.
  ~PositionScope() {
    cursor.RestorePosition(position);
    cursor.FreePosition(position);
  }
};

}  // namespace

TVFSDataSet::TVFSDataSet(TComponent* owner) : TComponent(owner) {}

// Nothing may escape a destructor, so both closing steps swallow their errors. The old values go
// first, while the cursor that allocated them still exists.
TVFSDataSet::~TVFSDataSet() {
  m_destroying = true;
  free_old_values();
  try {
    SetActive(false);
  } catch (...) {
    // Closing fails only on a broken cursor; the set goes all the same.
  }
  if (DatabaseUse != 0 && Database) {
    // Reduces the mask to the cursor's bit alone, whatever other uses are still marked. Clearing
    // that bit then brings the mask to 0, which is what makes SetDatabaseInUse give the connection
    // back.
    DatabaseUse = 1u << use_cursor;
    try {
      SetDatabaseInUse(use_cursor, false);
    } catch (...) {
    }
  }
}

// The buffer goes back to the cursor that allocated it, or to the memory manager if the cursor is
// gone. The cursor's own pointers to it are cleared before that.
void TVFSDataSet::free_old_values() {
  if (!OldValuesBuffer) return;
  forget_buffer(OldValuesBuffer);
  if (Cursor) Cursor->FreeRecordBuffer(OldValuesBuffer);
  else MemoryManager().FreeAndNillMem(OldValuesBuffer);
  OldValuesBuffer = nullptr;
}

// --- connection ----------------------------------------------------------------------------

void TVFSDataSet::SetDatabaseName(const std::string& name) {
  // Setting the same name again is accepted even on an open set, because this test comes before
  // CheckInactive.
  if (name == m_database_name) return;
  CheckInactive();
  if (Database && Database->Connected()) throw EDatabaseError("Cannot perform this operation on an open UID");
  m_database_name = name;
  m_in_memory = SameName(name, "MEMORY");
  forget_known_database();
}

void TVFSDataSet::SetSessionName(const std::string& name) {
  CheckInactive();
  m_session_name = name;
  forget_known_database();
}

void TVFSDataSet::SetInMemory(bool value) {
  CheckInactive();
  m_in_memory = value;
  // Only turning the flag on changes the name; turning it off leaves "MEMORY" in place until
  // another name is set.
  if (value) m_database_name = "MEMORY";
  forget_known_database();
}

TVFSDatabase* TVFSDataSet::GetDatabase() {
  if (!g_sessions) throw EDatabaseError("The SQL engine is not initialized");
  return g_sessions->GetSession(m_session_name).OpenDatabase(m_database_name, Owner());
}

void TVFSDataSet::ReleaseDatabase(TVFSDatabase* database) {
  if (database && database->Session()) database->Session()->CloseDatabase(database);
}

// Lets a set in a named session use a database known only to the default session, by attaching a
// connection made from it to a session. Nothing happens if the named session is the default one or
// already has the database.
void TVFSDataSet::EnsureSessionDatabase() {
  if (m_session_name.empty() || m_database_name.empty() || !g_sessions || !g_default_session) return;
  TVFSSession* named = g_sessions->FindSession(m_session_name);
  if (!named || named == g_default_session) return;
  if (named->FindDatabaseFor(m_database_name, Owner())) return;
  if (TVFSDatabase* db = g_default_session->FindDatabase(m_database_name)) db->AttachToSession(false, false);
}

bool g_remember_connections = true;

// Shortcut for a set without an owner: returns the connection used last time with its count
// raised, or null when a full look-up is needed.
TVFSDatabase* TVFSDataSet::take_known_database() {
  TVFSDatabase* db = m_known_database;
  if (!db || !g_remember_connections || !g_sessions || Owner()) return nullptr;
  // Under the session lock, as OpenDatabase looks up: the lists of
  // sessions and connections change under it. While the stamp stands, the
  // connection and the session it vouches for still exist.
  std::lock_guard<std::recursive_mutex> hold(SessionLock());
  TVFSSession* session = m_known_session;
  // An open connection keeps its session active (ending a session closes
  // its connections): the session's own lock, which OpenDatabase takes,
  // would start nothing, and the session lock is held already.
  if (ConnectionStamp() != m_known_stamp || !db->Connected() || db->Session() != session || !session->Active()) {
    forget_known_database();
    return nullptr;
  }
  // As OpenDatabase does with the connection it finds open.
  ++db->RefCount;
  return db;
}

// DatabaseUse holds one bit per reason. The first bit set takes the connection and the last one
// cleared gives it back: with reasons 0 and 1 the mask goes 1, 3, then 2 and 0 as they end, and
// only the first and last steps touch the connection. Setting a set bit or clearing a clear one
// does nothing, and a reason out of range is ignored.
void TVFSDataSet::SetDatabaseInUse(std::int32_t reason, bool in_use) {
  if (reason < 0 || reason > kLastDatabaseUse) return;
  const auto bit = static_cast<std::uint16_t>(1u << reason);
  if (in_use) {
    if (DatabaseUse & bit) return;
    if (DatabaseUse == 0) {
      TVFSDatabase* db = take_known_database();
      if (!db) {
        // The stamp before the look-up: whatever the look-up itself changes
        // (a connection made on demand, one moved to the named session)
        // moves it, and the next use looks up again.
        const std::uint64_t stamp = ConnectionStamp();
        EnsureSessionDatabase();
        db = GetDatabase();
        // The old memory is dropped before the conditions below are tested, so a connection that
        // does not qualify leaves nothing remembered.
        forget_known_database();
        if (g_remember_connections && !Owner() && !m_database_name.empty() && g_sessions) {
          TVFSSession* session = g_sessions->FindSession(m_session_name);
          // A connection that belongs to another session is used but not remembered, since
          // take_known_database checks it against the named session.
          if (session && db->Session() == session) {
            m_known_database = db;
            m_known_session = session;
            m_known_stamp = stamp;
          }
        }
      }
      Database = db;
      Database->DataSets.push_back(this);
    }
    DatabaseUse |= bit;
    return;
  }
  if (!(DatabaseUse & bit)) return;
  DatabaseUse = static_cast<std::uint16_t>(DatabaseUse & ~bit);
  if (DatabaseUse != 0 || !Database) return;
  TVFSDatabase* db = Database;
  // Fetched before the release, because the session must still be unlocked afterwards, when db may
  // be gone.
  TVFSSession* session = db->Session();
  if (session) session->Lock();
  try {
    // The set leaves the connection's list and forgets the pointer before the count drops, so
    // closing the connection no longer finds this set in DataSets.
    std::erase(db->DataSets, this);
    Database = nullptr;
    // Under the session's lock already: a count that stays above zero is
    // all CloseDatabase would change.
    if (g_remember_connections && session && db->RefCount > 1) --db->RefCount;
    else ReleaseDatabase(db);
  } catch (...) {
    if (session) session->Unlock();
    throw;
  }
  if (session) session->Unlock();
}

// --- opening and closing ------------------------------------------------------------------

void TVFSDataSet::OpenCursor(bool info_query) {
  if (m_database_name.empty()) throw EDatabaseError("UID property is blank");
  SetDatabaseInUse(use_cursor, true);
  if (!Cursor) Cursor = CreateCursor();
  if (!Cursor) Raise(20001, "Error creating table handle");
  TDataSet::OpenCursor(info_query);
}

// Opening in reverse: the base class closes while the cursor still exists, then the cursor goes,
// and the connection is given back last.
void TVFSDataSet::CloseCursor() {
  TDataSet::CloseCursor();
  if (Cursor) DestroyCursor();
  SetDatabaseInUse(use_cursor, false);
}

void TVFSDataSet::DestroyCursor() {
  // A lent cursor is only let go of, not deleted; SetProjection keeps its own pointer and decides
  // what becomes of it.
  if (Cursor && Cursor != ExternalCursor) {
    Cursor->KeepProjection = false;
    delete Cursor;
  }
  Cursor = nullptr;
  ExternalCursor = nullptr;
}

void TVFSDataSet::SetActive(bool value) {
  // A pending edit or insert is cancelled while the cursor is still there to undo it.
  if (!value && (State() == dsEdit || State() == dsInsert)) InternalCancel();
  TDataSet::SetActive(value);
}

// Builds the set's field definitions from the cursor's visible fields. EngineFieldDefs keeps a
// copy in the same order, so that FieldLayout can find the engine's entry by field number.
void TVFSDataSet::InternalInitFieldDefs() {
  FieldDefs().Clear();
  if (!Cursor) return;
  Cursor->CreateIfMissing = g_design_time;
  Cursor->InitFieldDefs();
  EngineFieldDefs.Assign(Cursor->VisibleFieldDefs);
  for (std::int32_t i = 0; i < EngineFieldDefs.GetCount(); ++i) {
    const TVFSFieldDef& d = *EngineFieldDefs.GetItem(i);
    bool required = false;
    // A field is required when a NOT NULL constraint of the cursor names it.
    for (std::int32_t c = 0; c < Cursor->ConstraintDefs.GetCount(); ++c) {
      auto* def = static_cast<TVFSConstraintDef*>(Cursor->ConstraintDefs.GetItem(c));
      if (def->ConstraintType == ck::NotNull && SameName(def->TargetRef.Name, d.Name)) required = true;
    }
    TFieldType type = AdvancedToFieldType(d.AdvancedFieldType);
    // Types without a declared size get 0, whatever the engine's definition holds.
    std::int32_t size = IsSizedAdvancedType(d.AdvancedFieldType) ? d.Size : 0;
    if (type == ftGuid) size = 38;
    FieldDefs().Add(d.Name, type, size, required);
  }
}

void TVFSDataSet::FieldLayout(const TFieldDef& def, TVFSBaseFieldType& base, std::int32_t& data_size) const {
  // FieldNo counts from 1 and the engine's list from 0, so field 1 is entry 0. A number outside
  // the list, such as 0, falls through to the base class.
  const std::int32_t i = def.FieldNo - 1;
  if (i >= 0 && i < EngineFieldDefs.GetCount()) {
    const TVFSFieldDef& d = *EngineFieldDefs.GetItem(i);
    base = d.BaseFieldType;
    // A BLOB takes no room of its own here; its value is read through a stream.
    data_size = IsBlobBaseType(base) ? 0 : d.MemoryDataSize;
    return;
  }
  TDataSet::FieldLayout(def, base, data_size);
}

// The order matters: field definitions come before the field objects made from them, and the key
// buffers before ResetRange, which reads them.
void TVFSDataSet::InternalOpen() {
  if (!Cursor) return;
  // Four bytes for the id's A, two for its B and one more that GetBookmarkData sets to 0.
  BookmarkSize = 7;
  InternalInitFieldDefs();
  GetIndexInfo();
  free_old_values();
  if (DefaultFields) CreateFields();
  Cursor->OwnerDataSet = static_cast<TDataSet*>(this);
  if (Filtered()) ActivateFilters();
  else DeactivateFilters();
  AllocKeyBuffers();
  ResetRange();
  CursorOpened();
}

void TVFSDataSet::InternalClose() {
  // Both kinds of buffer are released while the cursor is still there; DestroyCursor comes later,
  // in CloseCursor.
  if (Cursor) {
    free_old_values();
    FreeKeyBuffers();
  }
  DestroyFields();
  EngineFieldDefs.Clear();
  EngineIndexDefs.Clear();
  IndexFieldCount = 0;
  IndexFieldNumbers.clear();
  KeySize = 0;
}

// --- record buffers -------------------------------------------------------------------------

void* TVFSDataSet::AllocRecordBuffer() {
  if (!Cursor) nil_pointer(10052);
  return Cursor->AllocRecordBuffer();
}

// The cursor's references are cleared first, since GetRecord and the editing methods leave its
// RecordBuffer pointing at the buffer they used.
void TVFSDataSet::FreeRecordBuffer(void*& buffer) {
  if (!Cursor) nil_pointer(10053);
  forget_buffer(buffer);
  Cursor->FreeRecordBuffer(buffer);
}

void TVFSDataSet::forget_buffer(const void* buffer) {
  // The cursor points at the set's buffers without owning them, and its
  // close still reads the record buffer (to give back the BLOB values it
  // refers to): it must never be left pointing at a freed one.
  if (!Cursor || !buffer) return;
  if (Cursor->RecordBuffer == buffer) Cursor->RecordBuffer = nullptr;
  if (Cursor->OldRecordBuffer == buffer) Cursor->OldRecordBuffer = nullptr;
}

void TVFSDataSet::InternalInitRecord(void* buffer) {
  if (!Cursor) nil_pointer(10054);
  Cursor->InitRecordBuffer(buffer, true);
}

void TVFSDataSet::InitRecord(void* buffer) {
  TDataSet::InitRecord(buffer);
  ClearCalcFields(buffer);
  // A new record has no place in the table yet. The id of -1, -1 and the inserted flag mark that,
  // and GetCurrentRecord refuses a buffer whose flag is not bfCurrent.
  if (Cursor) Cursor->SetBookmarkID(buffer, TVFSRecordID{-1, -1}, bfInserted);
}

void TVFSDataSet::ClearCalcFields(void* buffer) {
  if (!buffer) nil_pointer(10039);
  if (!Cursor) nil_pointer(10040);
  // No calculated fields: their area is empty.
}

// While a search key is being filled, field access goes to the key buffer; in the old-value state
// it goes to the copy InternalEdit made. Both pointers can be null, so callers test the result.
void* TVFSDataSet::GetActiveRecordBuffer() {
  if (State() == dsSetKey) return CurrentKeyBuffer;
  if (State() == dsOldValue) return OldValuesBuffer;
  return TDataSet::GetActiveRecordBuffer();
}

// --- navigation -----------------------------------------------------------------------------

TGetResult TVFSDataSet::GetRecord(void* buffer, TGetMode mode, bool check) {
  if (!Cursor) nil_pointer(10041);
  Cursor->RecordBuffer = buffer;
  const TVFSGetMode m = mode == TGetMode::Current ? gmCurrent : mode == TGetMode::Next ? gmNext : gmPrior;
  const std::int32_t r = Cursor->GetRecord(m);
  switch (r) {
    case grOK:
      Cursor->SetBookmarkID(buffer, Cursor->CurrentRecordID, bfCurrent);
      ClearCalcFields(buffer);
      return TGetResult::OK;
    case grBOF: return TGetResult::BOF;
    case grEOF: return TGetResult::EOF_;
    default:
      // With check off, a failed read comes back as Error instead of an exception.
      if (check) Raise(10026, "Cannot retrieve record");
      return TGetResult::Error;
  }
}

bool TVFSDataSet::GetCurrentRecord(void* buffer) {
  if (!Cursor || !HasRecord() || State() == dsInsert) return false;
  // A record that was never stored, or lost its place, cannot be read again from the table.
  if (GetBookmarkFlag(ActiveBuffer()) != bfCurrent) return false;
  UpdateCursorPos();
  RecordBufferScope scope(*Cursor, buffer);
  return Cursor->GetRecord(gmCurrent) == grOK;
}

std::int64_t TVFSDataSet::GetRecordCount() {
  if (!Active()) return 0;
  if (!Cursor) nil_pointer(10056);
  return Cursor->GetRecordCount();
}

// The number is worked out for the record in the buffer, not for where the cursor stands, so the
// cursor is moved there and put back by the two scopes. An insert in progress and a missing buffer
// both give -1.
std::int64_t TVFSDataSet::GetRecNo() {
  if (State() == dsInsert) return -1;
  if (!Cursor) nil_pointer(10043);
  // During calculated fields, as in Lookup, the record in hand is the one in CalcBuffer.
  void* buffer = State() == dsCalcFields ? CalcBuffer : TDataSet::GetActiveRecordBuffer();
  if (!buffer) return -1;
  RecordBufferScope rb(*Cursor, buffer);
  PositionScope pos(*Cursor);
  Cursor->AtBOF = Cursor->AtEOF = false;
  Cursor->CurrentRecordID = Cursor->GetBookmarkID(buffer);
  return Cursor->GetRecNo();
}

void TVFSDataSet::SetRecNo(std::int64_t number) {
  if (!Cursor) nil_pointer(10042);
  CheckBrowseMode();
  DoBeforeScroll();
  Cursor->SetRecNo(number);
  ResyncToCursor();
  DoAfterScroll();
}

void TVFSDataSet::ResyncToCursor() { ShowCursorRecord(); }

void TVFSDataSet::InternalFirst() {
  if (!Cursor) nil_pointer(10044);
  Cursor->First();
}

void TVFSDataSet::InternalLast() {
  if (!Cursor) nil_pointer(10045);
  Cursor->Last();
}

// The record's id sits inside its buffer, so the buffer at BookmarkOffset serves as a bookmark as
// it stands.
void TVFSDataSet::InternalSetToRecord(void* buffer) {
  if (!Cursor) nil_pointer(10046);
  if (!buffer) nil_pointer(10047);
  InternalGotoBookmark(static_cast<unsigned char*>(buffer) + Cursor->BookmarkOffset);
}

// --- bookmarks ------------------------------------------------------------------------------

TBookmarkFlag TVFSDataSet::GetBookmarkFlag(const void* buffer) {
  if (!buffer) nil_pointer(10059);
  if (!Cursor) nil_pointer(10060);
  const std::uint8_t f = Cursor->GetBookmarkFlag(buffer);
  // A stored flag outside 1 to 3 is read as bfCurrent.
  return f >= 1 && f <= 3 ? static_cast<TBookmarkFlag>(f) : bfCurrent;
}

void TVFSDataSet::SetBookmarkFlag(void* buffer, TBookmarkFlag flag) {
  if (!Cursor) nil_pointer(10057);
  if (flag > 3 || !buffer) return;
  // The flag is the byte right after the six bytes of the record id.
  static_cast<unsigned char*>(buffer)[Cursor->BookmarkOffset + 6] = flag;
}

// Packs the id as GetBookmarkData does: A in bytes 0 to 3, B in bytes 4 and 5, and 0 in byte 6.
// InternalGotoBookmark and CompareBookmarks read the same layout.
TBookmark TVFSDataSet::BookmarkOf(const TVFSRecordID& id) {
  TBookmark b(7, '\0');
  std::memcpy(b.data(), &id.A, 4);
  std::memcpy(b.data() + 4, &id.B, 2);
  return b;
}

void TVFSDataSet::GetBookmarkData(const void* buffer, void* data) {
  if (!buffer) nil_pointer(10034);
  if (!data) nil_pointer(10035);
  if (!Cursor) nil_pointer(10036);
  // Copies the id without the flag and sets the seventh byte to 0, so two bookmarks of one record
  // are equal byte for byte whatever its flag was.
  std::memcpy(data, static_cast<const unsigned char*>(buffer) + Cursor->BookmarkOffset, 6);
  if (BookmarkSize > 6) static_cast<unsigned char*>(data)[6] = 0;
}

void TVFSDataSet::SetBookmarkData(void* buffer, const void* data) {
  if (!Cursor) nil_pointer(10058);
  if (!buffer) nil_pointer(10061);
  // Null data leaves the id as it is, and the flag byte is not touched in either case.
  if (data) std::memcpy(static_cast<unsigned char*>(buffer) + Cursor->BookmarkOffset, data, 6);
}

// Only sets the cursor's position; nothing is read, and a record that no longer exists shows up at
// the next GetRecord.
void TVFSDataSet::InternalGotoBookmark(const void* bookmark) {
  if (!bookmark) nil_pointer(10037);
  if (!Cursor) nil_pointer(10038);
  TVFSRecordID id;
  std::memcpy(&id.A, bookmark, 4);
  std::memcpy(&id.B, static_cast<const unsigned char*>(bookmark) + 4, 2);
  Cursor->CurrentRecordID = id;
  Cursor->AtBOF = Cursor->AtEOF = false;
}

// A null bookmark sorts after a real one, and two nulls are equal. Real ones are compared by the
// cursor.
std::int32_t TVFSDataSet::CompareBookmarks(const void* first, const void* second) {
  if (!first && !second) return 0;
  if (!first) return 1;
  if (!second) return -1;
  if (!Cursor) nil_pointer(10063);
  TVFSRecordID a, b;
  std::memcpy(&a.A, first, 4);
  std::memcpy(&a.B, static_cast<const unsigned char*>(first) + 4, 2);
  std::memcpy(&b.A, second, 4);
  std::memcpy(&b.B, static_cast<const unsigned char*>(second) + 4, 2);
  return Cursor->CompareRecordIDs(a, b);
}

// Tests a bookmark by reading its record into a scratch buffer. The cursor's position and record
// buffer are both put back, so the shown record does not change.
bool TVFSDataSet::BookmarkValid(const void* bookmark) {
  if (!Cursor || !bookmark) return false;
  PositionScope pos(*Cursor);
  void* scratch = Cursor->AllocRecordBuffer();
  bool ok = false;
  // The inner scope ends before the scratch is freed, so the cursor is not left pointing at it.
  try {
    RecordBufferScope rb(*Cursor, scratch);
    InternalGotoBookmark(bookmark);
    ok = Cursor->GetRecord(gmCurrent) == grOK;
  } catch (...) {
    Cursor->FreeRecordBuffer(scratch);
    throw;
  }
  Cursor->FreeRecordBuffer(scratch);
  return ok;
}

// --- fields ---------------------------------------------------------------------------------

bool TVFSDataSet::GetFieldData(const TField& field, void* buffer) {
  void* record = GetActiveRecordBuffer();
  if (!record || !Active()) return false;
  if (!Cursor) nil_pointer(10050);
  // Only whether the field holds a value (IsNull, the required-field
  // checks of every post): nothing to copy.
  if (field.IsBlob() || !buffer) return Cursor->GetFieldData(field.FieldNo() - 1, nullptr, record);
  const std::int32_t size = field.DataSize();
  // The eight extra bytes guarantee room for the pair read below, whatever size the field reports.
  std::string engine(static_cast<std::size_t>(size) + 8, '\0');
  if (!Cursor->GetFieldData(field.FieldNo() - 1, engine.data(), record)) return false;
  if (!buffer) return true;
  if (field.BaseType() == bft::DateTime) {
    std::int32_t pair[2];
    std::memcpy(pair, engine.data(), sizeof pair);
    // A pair of 2 days and 500 ms gives 2 * 86400000 + 500 = 172800500.
    const double native = static_cast<double>(pair[0]) * kMSecsPerDayF + pair[1];
    std::memcpy(buffer, &native, sizeof native);
    return true;
  }
  std::memcpy(buffer, engine.data(), static_cast<std::size_t>(size));
  return true;
}

void TVFSDataSet::SetFieldData(TField& field, const void* buffer) {
  const TDataSetState s = State();
  if (s != dsEdit && s != dsInsert && s != dsSetKey && s != dsCalcFields && s != dsFilter && s != dsNewValue &&
      s != dsInternalCalc)
    Raise(10007, "Dataset not in edit or insert mode");
  // A search key may hold only fields of the current index, because the key is compared in that
  // index's order. When IndexFieldCount is 0 any field with a positive number is accepted.
  if (s == dsSetKey && (field.FieldNo() <= 0 || (IndexFieldCount > 0 && !GetIsIndexField(field))))
    RaiseFmt(20019, "Field %s is not in the current index", field.DisplayName());
  if (!Cursor) nil_pointer(10051);
  void* record = GetActiveRecordBuffer();
  if (!record) nil_pointer(10051);
  // Validation comes before the store, so a value it rejects with an exception does not reach the
  // record.
  field.Validate(buffer);
  if (buffer && field.BaseType() == bft::DateTime) {
    double native = 0;
    std::memcpy(&native, buffer, sizeof native);
    // Rounding down keeps the milliseconds from going negative before the epoch: -1 ms becomes day
    // -1 and 86399999 ms, which GetFieldData turns back into -1. Cutting off the fraction would
    // give day 0 and -1 ms.
    const double days = std::floor(native / kMSecsPerDayF);
    const std::int32_t pair[2] = {static_cast<std::int32_t>(days),
                                  static_cast<std::int32_t>(std::llround(native - days * kMSecsPerDayF))};
    Cursor->SetFieldData(field.FieldNo() - 1, pair, record);
  } else {
    Cursor->SetFieldData(field.FieldNo() - 1, buffer, record);
  }
  // Values written while calculating, filtering or setting new values do not report a field
  // change.
  if (s != dsCalcFields && s != dsFilter && s != dsNewValue) DataEventFieldChange(field);
}

bool TVFSDataSet::GetIsIndexField(const TField& field) const {
  if (field.FieldNo() <= 0) return false;
  for (auto n : IndexFieldNumbers)
    if (n == field.FieldNo()) return true;
  return false;
}

// Describes the cursor's index as a list of field numbers counted from 1 and their total size in
// memory. All three values are reset first, so without an index they stay at zero and empty.
void TVFSDataSet::GetIndexInfo() {
  IndexFieldCount = 0;
  IndexFieldNumbers.clear();
  KeySize = 0;
  if (!Cursor || Cursor->IndexName.empty()) return;
  auto* def = static_cast<TVFSIndexDef*>(Cursor->IndexDefs.FindByName(Cursor->IndexName));
  if (!def) RaiseFmt(10325, "Cannot find index %s", Cursor->IndexName);
  for (const auto& col : def->Columns) {
    std::string name;
    for (char16_t c : col.FieldName) name.push_back(static_cast<char>(c));
    const std::int32_t i = Cursor->FieldDefs.IndexOfName(name);
    if (i < 0) continue;
    IndexFieldNumbers.push_back(static_cast<std::uint16_t>(i + 1));
    KeySize += Cursor->FieldDefs.GetItem(i)->MemoryDataSize;
  }
  IndexFieldCount = static_cast<std::int32_t>(IndexFieldNumbers.size());
}

// The old range goes first, since its keys were built for the old index. The cursor is then
// brought to the shown record before the order changes.
void TVFSDataSet::SwitchToIndex(const std::string& index_name) {
  ResetRange();
  UpdateCursorPos();
  Cursor->SetIndexName(index_name);
  GetIndexInfo();
}

void TVFSDataSet::InternalRefresh() {
  // The cursor's record bitmap may rest on earlier answers of the filter event, so it is reset and
  // the event is asked again.
  if (Active() && IsFilterEventActive() && Cursor) Cursor->ResetRecordBitmap();
}

// --- editing --------------------------------------------------------------------------------

void TVFSDataSet::InternalInsert() {
  if (ReadOnly) return;
  if (!Cursor) nil_pointer(10064);
  Cursor->Insert();
  CheckEngineError(Cursor->LastError, Cursor->LastErrorText);
}

// Keeps a copy of the record before the edit begins. InternalPost hands that copy to the engine as
// the old record, and field access reads it in the old-value state.
void TVFSDataSet::InternalEdit() {
  if (ReadOnly) return;
  if (!Cursor) nil_pointer(10065);
  void* active = TDataSet::GetActiveRecordBuffer();
  if (!active || !HasRecord()) nil_pointer(10067);
  free_old_values();
  OldValuesBuffer = Cursor->AllocRecordBuffer();
  // The copy must be made before Cursor->Edit and before any field changes. An earlier copy was
  // freed above, so there is at most one.
  std::memcpy(OldValuesBuffer, active, static_cast<std::size_t>(Cursor->RecordSize));
  Cursor->RecordBuffer = active;
  try {
    Cursor->Edit();
    CheckEngineError(Cursor->LastError, Cursor->LastErrorText);
  } catch (...) {
    free_old_values();
    throw;
  }
}

// The old values are dropped and the cursor undoes the edit or the insert, told apart by the
// state, so the state must not have changed yet.
void TVFSDataSet::InternalCancel() {
  if (!Cursor) nil_pointer(10066);
  free_old_values();
  Cursor->RecordBuffer = TDataSet::GetActiveRecordBuffer();
  Cursor->Cancel(State() == dsInsert);
  CheckEngineError(Cursor->LastError, Cursor->LastErrorText);
}

// Writes the active buffer as a new record or over the one being edited. Engine failures arrive in
// LastError, not as an exception, so tidying up comes before CheckEngineError raises them.
void TVFSDataSet::InternalPost() {
  TDataSet::InternalPost();
  if (!Active()) Raise(10029, "Dataset is not opened");
  if (State() != dsEdit && State() != dsInsert) Raise(10030, "Dataset is not in insert or edit mode");
  if (ReadOnly) Raise(10032, "Dataset is in read only mode");
  if (!Cursor) nil_pointer(10048);
  const bool is_insert = State() == dsInsert;
  Cursor->RecordBuffer = TDataSet::GetActiveRecordBuffer();
  if (!is_insert) Cursor->OldRecordBuffer = OldValuesBuffer;
  Cursor->Post(is_insert);
  // After a failed update the old values stay, so the user can correct the record and post again,
  // or cancel.
  if (!is_insert && Cursor->LastError == 0) free_old_values();
  // The cursor must not keep this pointer past the call, since the buffer may just have been
  // freed.
  Cursor->OldRecordBuffer = nullptr;
  CheckEngineError(Cursor->LastError, Cursor->LastErrorText);
}

// Unlike InternalPost, this stores the caller's buffer, not the active one, and always as a new
// record.
void TVFSDataSet::InternalAddRecord(void* buffer, bool) {
  if (!Active()) Raise(10075, "Dataset is not opened");
  if (State() != dsInsert) Raise(10076, "Dataset is not in insert or edit mode");
  if (ReadOnly) Raise(10077, "Dataset is in read only mode");
  if (!Cursor) nil_pointer(10078);
  Cursor->RecordBuffer = buffer;
  Cursor->Post(true);
  CheckEngineError(Cursor->LastError, Cursor->LastErrorText);
}

void TVFSDataSet::InternalDelete() {
  if (!Active()) Raise(10068, "Dataset is not opened");
  if (ReadOnly) Raise(10069, "Dataset is in read only mode");
  if (!Cursor) nil_pointer(10070);
  void* active = TDataSet::GetActiveRecordBuffer();
  if (!active) nil_pointer(10071);
  Cursor->RecordBuffer = active;
  Cursor->Delete();
  CheckEngineError(Cursor->LastError, Cursor->LastErrorText);
}

// --- BLOBs ----------------------------------------------------------------------------------

TStream* TVFSDataSet::OpenBlob(TField& field, TBlobStreamMode mode) {
  if (!Cursor) nil_pointer(10108);
  const TDataSetState s = State();
  if (mode != bmRead && s != dsEdit && s != dsInsert) Raise(10111, "Dataset not in edit or insert mode");
  // The engine's modes are 1 for reading, 0 for writing and 2 for the remaining stream mode.
  const std::int32_t engine_mode = mode == bmRead ? 1 : mode == bmWrite ? 0 : 2;
  void* active = GetActiveRecordBuffer();
  RecordBufferScope rb(*Cursor, active);
  if (active) {
    // The cursor stands on the buffer's record only while the BLOB is opened; its old position is
    // back once the call has returned.
    PositionScope pos(*Cursor);
    Cursor->CurrentRecordID = Cursor->GetBookmarkID(active);
    return Cursor->OpenBlob(s == dsInsert, s == dsEdit, s == dsBrowse, engine_mode, field.FieldNo() - 1);
  }
  // Without an active record the BLOB is opened as one of an insert.
  return Cursor->OpenBlob(true, false, false, engine_mode, field.FieldNo() - 1);
}

void TVFSDataSet::CloseBlob(TField& field) {
  if (!Cursor) nil_pointer(10108);
  RecordBufferScope rb(*Cursor, GetActiveRecordBuffer());
  Cursor->CloseBlob(field.FieldNo() - 1);
}

std::unique_ptr<TStream> TVFSDataSet::CreateBlobStream(TField& field, TBlobStreamMode mode) {
  if (mode != bmRead && ReadOnly) Raise(10107, "Dataset is in read only mode");
  auto stream = std::make_unique<TVFSBLOBStream>(field, mode);
  // No engine stream in browse state means the shown record could not be read. RefreshingForBlob
  // keeps Refresh from coming back here for another round if it reads a BLOB itself.
  if (!stream->HasEngineStream() && !RefreshingForBlob && State() == dsBrowse && HasRecord()) {
    // The record was changed or deleted by another session: show what is
    // there now, once. The value read is then that record's: an empty
    // stream would pass for the value of the record now shown.
    RefreshingForBlob = true;
    try {
      Refresh();
      if (HasRecord()) stream = std::make_unique<TVFSBLOBStream>(field, mode);
    } catch (...) {
      RefreshingForBlob = false;
      throw;
    }
    RefreshingForBlob = false;
  }
  return stream;
}

// --- filters --------------------------------------------------------------------------------

bool TVFSDataSet::FilterRecord(const void* record_buffer) {
  if (!IsFilterEventActive()) return true;
  const TDataSetState saved = SetTempState(dsFilter);
  void* saved_buffer = FilterBuffer;
  FilterBuffer = const_cast<void*>(record_buffer);
  // A handler that does not touch the flag accepts the record.
  bool accept = true;
  try {
    OnFilterRecord(*this, accept);
  } catch (...) {
    // The application's handler sees it; the verdict is accept as it stood.
    core::MainDispatcher::instance().report(std::current_exception());
  }
  FilterBuffer = saved_buffer;
  RestoreState(saved);
  return accept;
}

// Sets up both kinds of filter on the cursor: the expression, or none when the text is empty, and
// the callback to the application's event.
void TVFSDataSet::ActivateFilters() {
  if (!Cursor) nil_pointer(10269);
  if (!Filter().empty())
    Cursor->SetFilter(Filter(), (FilterOptions() & foCaseInsensitive) != 0,
                      (FilterOptions() & foNoPartialCompare) == 0);
  else
    Cursor->ClearFilter();
  if (OnFilterRecord) {
    Cursor->FilterCallback = [](const void* buffer, void* owner) {
      // The owner arrives as an untyped pointer made from a TDataSet*, so it must go back to that
      // type before the cast down. A direct cast could give a wrong address if the base is not at
      // the start of the object.
      return static_cast<TVFSDataSet*>(static_cast<TDataSet*>(owner))->FilterRecord(buffer);
    };
    Cursor->OwnerDataSet = static_cast<TDataSet*>(this);
  } else {
    Cursor->FilterCallback = nullptr;
  }
  // Must come last, since a bitmap built under the old filter no longer says which records pass.
  Cursor->ResetRecordBitmap();
}

void TVFSDataSet::DeactivateFilters() {
  if (!Cursor) nil_pointer(10270);
  Cursor->ClearFilter();
  if (OnFilterRecord) Cursor->OwnerDataSet = static_cast<TDataSet*>(this);
}

// On an open set the new text takes effect at once only if filtering is on, and the set then moves
// to the first record, as the old one may no longer pass. Otherwise the text is just kept.
void TVFSDataSet::SetFilterText(const std::string& text) {
  if (Active()) {
    CheckBrowseMode();
    if (!Cursor) nil_pointer(10266);
  }
  TDataSet::SetFilterText(text);
  if (Active() && Filtered()) {
    ActivateFilters();
    First();
  }
}

void TVFSDataSet::SetFilterOptions(TFilterOptions options) {
  if (Active()) {
    CheckBrowseMode();
    if (!Cursor) nil_pointer(10266);
  }
  TDataSet::SetFilterOptions(options);
  if (Active() && Filtered()) {
    ActivateFilters();
    First();
  }
}

void TVFSDataSet::SetFiltered(bool value) {
  if (!Active()) {
    TDataSet::SetFiltered(value);
    return;
  }
  CheckBrowseMode();
  if (!Cursor) nil_pointer(10267);
  if (value != Filtered()) {
    TDataSet::SetFiltered(value);
    if (value) ActivateFilters();
    else DeactivateFilters();
  }
  // Turning the filter on goes to the first record that passes. Turning it off refreshes instead,
  // as the current record is still in the set.
  if (value) First();
  else Refresh();
}

void TVFSDataSet::SetOnFilterRecord(TFilterRecordEvent event) {
  if (!Active()) {
    TDataSet::SetOnFilterRecord(std::move(event));
    return;
  }
  if (!Cursor) nil_pointer(10275);
  CheckBrowseMode();
  const bool had = static_cast<bool>(OnFilterRecord);
  TDataSet::SetOnFilterRecord(std::move(event));
  // Only a change between having a handler and having none alters the cursor's set-up. One handler
  // replacing another needs no new callback, because FilterRecord calls whatever OnFilterRecord
  // holds at that moment.
  if (had != static_cast<bool>(OnFilterRecord)) {
    if (Filtered()) ActivateFilters();
    else DeactivateFilters();
  }
  if (Filtered()) First();
}

// --- searches -------------------------------------------------------------------------------

bool TVFSDataSet::FindRecord(bool restart, bool go_forward) {
  CheckBrowseMode();
  DoBeforeScroll();
  SetFound(false);
  if (!Cursor) nil_pointer(10268);
  // The search starts from the shown record, unless restart moves the cursor to an end first.
  UpdateCursorPos();
  const bool activate = !Filtered();
  if (activate) ActivateFilters();
  void* scratch = Cursor->AllocRecordBuffer();
  std::int32_t r = grEOF;
  try {
    RecordBufferScope rb(*Cursor, scratch);
    if (go_forward) {
      if (restart) Cursor->First();
      r = Cursor->GetRecord(gmNext);
    } else {
      if (restart) Cursor->Last();
      r = Cursor->GetRecord(gmPrior);
    }
  } catch (...) {
    Cursor->FreeRecordBuffer(scratch);
    if (activate) DeactivateFilters();
    throw;
  }
  Cursor->FreeRecordBuffer(scratch);
  if (activate) DeactivateFilters();
  if (r == grOK) {
    // The scratch read moved only the cursor; this brings the shown records to it. When nothing is
    // found the display stays as it was.
    ResyncToCursor();
    SetFound(true);
  }
  if (Found()) DoAfterScroll();
  return Found();
}

// Searches without moving the display, which Locate and Lookup both build on. The record found is
// left in ScratchBuffer, so it must be used before that buffer is filled again.
bool TVFSDataSet::LocateRecord(const std::string& key_fields, const std::vector<const TVFSVariant*>& values,
                               TLocateOptions options) {
  if (!Cursor) Raise(10271, "Cannot perform LOCATE on a closed dataset");
  CheckBrowseMode();
  const TDataSetState saved = SetTempState(dsFilter);
  void* saved_filter = FilterBuffer;
  FilterBuffer = ScratchBuffer();
  bool found = false;
  try {
    RecordBufferScope rb(*Cursor, ScratchBuffer());
    found = Cursor->Locate(SplitFieldNames(key_fields), values, (options & loCaseInsensitive) != 0,
                           (options & loPartialKey) != 0);
    // The id is stamped into the scratch buffer, which is where Locate takes the position from.
    if (found) Cursor->SetBookmarkID(ScratchBuffer(), Cursor->CurrentRecordID, bfCurrent);
  } catch (...) {
    FilterBuffer = saved_filter;
    RestoreState(saved);
    throw;
  }
  FilterBuffer = saved_filter;
  RestoreState(saved);
  return found;
}

bool TVFSDataSet::Locate(const std::string& key_fields, const std::vector<const TVFSVariant*>& values,
                         TLocateOptions options) {
  DoBeforeScroll();
  const bool found = LocateRecord(key_fields, values, options);
  if (found) {
    InternalSetToRecord(ScratchBuffer());
    ResyncToCursor();
    DoAfterScroll();
  }
  return found;
}

// Reads fields of a matching record without moving the set. The result has one value per requested
// name, in order; if nothing matches they stay as created.
void TVFSDataSet::Lookup(const std::string& key_fields, const std::vector<const TVFSVariant*>& values,
                         const std::string& result_fields, std::vector<std::unique_ptr<TVFSVariant>>& result) {
  result.clear();
  const auto names = SplitFieldNames(result_fields);
  for (std::size_t i = 0; i < names.size(); ++i) result.push_back(std::make_unique<TVFSVariant>());
  UpdateCursorPos();
  // LocateRecord moves the cursor, and this scope brings it back on each return and exception.
  PositionScope pos(*Cursor);
  if (!LocateRecord(key_fields, values, 0)) return;
  const TDataSetState saved = SetTempState(dsCalcFields);
  void* saved_calc = CalcBuffer;
  // In this state field access is pointed at the record found through CalcBuffer, so the fields'
  // ordinary GetValue works on it.
  CalcBuffer = ScratchBuffer();
  try {
    for (std::size_t i = 0; i < names.size(); ++i) FieldByName(names[i]).GetValue(*result[i]);
  } catch (...) {
    CalcBuffer = saved_calc;
    RestoreState(saved);
    throw;
  }
  CalcBuffer = saved_calc;
  RestoreState(saved);
}

// --- key buffers ---------------------------------------------------------------------------

void* TVFSDataSet::InitKeyBuffer(void* buffer) {
  if (!Cursor) nil_pointer(10280);
  Cursor->InitKeyBuffer(buffer);
  return buffer;
}

void TVFSDataSet::AllocKeyBuffers() {
  if (!Cursor) nil_pointer(10281);
  try {
    for (auto& b : KeyBuffers) {
      b = Cursor->AllocKeyBuffer();
      InitKeyBuffer(b);
    }
  } catch (...) {
    FreeKeyBuffers();
    throw;
  }
}

void TVFSDataSet::FreeKeyBuffers() {
  for (auto& b : KeyBuffers)
    if (b) MemoryManager().FreeAndNillMem(b);
  // CurrentKeyBuffer only refers to one of the buffers just freed, so it is cleared and not freed
  // itself.
  CurrentKeyBuffer = nullptr;
}

// Cancels the cursor's range in any case and tells whether one of the two range keys had been set.
// Keys that were set are emptied too, so the old range cannot come back.
bool TVFSDataSet::ResetRange() {
  if (!Cursor) nil_pointer(10287);
  auto modified = [&](void* key) {
    // The byte at KeyInfoOffset is non-zero once the key was modified; a missing buffer counts as
    // unmodified.
    return key && static_cast<unsigned char*>(key)[Cursor->KeyInfoOffset] != 0;
  };
  if (!modified(KeyBuffers[kiCurRangeStart]) && !modified(KeyBuffers[kiCurRangeEnd])) {
    Cursor->CancelRange();
    return false;
  }
  InitKeyBuffer(KeyBuffers[kiCurRangeStart]);
  InitKeyBuffer(KeyBuffers[kiCurRangeEnd]);
  Cursor->CancelRange();
  return true;
}

// --- engine-side access -------------------------------------------------------------------

void TVFSDataSet::GetFieldValue(TVFSVariant& value, std::int32_t field_no, bool use_table_fields) {
  if (!Cursor) nil_pointer(10315);
  RecordBufferScope rb(*Cursor, GetActiveRecordBuffer());
  const TVFSFieldDefs& defs = use_table_fields ? Cursor->FieldDefs : Cursor->VisibleFieldDefs;
  if (field_no >= 0 && field_no < defs.GetCount() && IsBlobBaseType(defs.GetItem(field_no)->BaseFieldType)) {
    const TVFSBaseFieldType type = defs.GetItem(field_no)->BaseFieldType;
    value.Clear(type);
    std::int32_t visible = field_no;
    if (use_table_fields) {
      // A number among the table's fields has to be matched to its place among the visible ones,
      // because field objects exist for those. Without a match the value stays cleared.
      visible = -1;
      for (std::int32_t i = 0; i < Cursor->VisibleFieldDefs.GetCount(); ++i)
        if (Cursor->VisibleFieldDefs.GetItem(i)->FieldNo == field_no) visible = i;
    }
    if (visible < 0 || visible >= FieldCount()) return;
    const ByteString bytes = Fields(visible).BlobBytes();
    if (!bytes.empty()) value.SetData(bytes.data(), static_cast<std::int32_t>(bytes.size()), true, type);
    return;
  }
  Cursor->GetFieldValue(value, field_no, use_table_fields);
}

// A BLOB value that is not null is written through a stream; a null, or a field without an object,
// goes to the cursor.
void TVFSDataSet::SetFieldValue(const TVFSVariant& value, std::int32_t field_index, bool use_table_fields) {
  if (!Cursor) nil_pointer(10316);
  void* active = GetActiveRecordBuffer();
  RecordBufferScope rb(*Cursor, active);
  const TVFSFieldDefs& defs = use_table_fields ? Cursor->FieldDefs : Cursor->VisibleFieldDefs;
  if (field_index >= 0 && field_index < defs.GetCount() &&
      IsBlobBaseType(defs.GetItem(field_index)->BaseFieldType) && !value.IsNull() && field_index < FieldCount()) {
    // The stream lives until the return below and is closed there, so the value is complete when
    // the caller goes on.
    auto stream = CreateBlobStream(Fields(field_index), bmWrite);
    if (value.DataSize() > 0) stream->Write(value.Data(), value.DataSize());
    return;
  }
  Cursor->SetFieldValue(value, field_index, active, use_table_fields);
}

void TVFSDataSet::CopyFieldValue(std::int32_t source_field_no, bool use_table_fields, TVFSDataSet* destination,
                                 std::int32_t destination_field_no) {
  if (!Cursor) nil_pointer(10500);
  if (!destination) nil_pointer(10503);
  if (!destination->Cursor) nil_pointer(10504);
  // Both cursors must look at their own set's active record during the copy. If the two sets are
  // the same, the scopes still unwind correctly, the last one made being undone first.
  RecordBufferScope a(*Cursor, GetActiveRecordBuffer());
  RecordBufferScope b(*destination->Cursor, destination->GetActiveRecordBuffer());
  Cursor->CopyFieldValue(source_field_no, use_table_fields, *destination->Cursor, destination_field_no);
}

void TVFSDataSet::SetSearchExpression(TVFSExpression* expression, void* outer_operator, TVFSCursor* outer_cursor) {
  if (!Cursor) nil_pointer(10300);
  Cursor->SetSearchExpression(expression, outer_operator, outer_cursor);
}

bool TVFSDataSet::HasIndexFieldNames() const {
  if (!Cursor) nil_pointer(10326);
  return Cursor->KeyFieldCount > 0;
}

// Changes the visible fields by closing the set and reopening it on the same cursor.
// ExternalCursor marks the cursor as lent meanwhile, so that DestroyCursor does not delete it. On
// failure the set is reopened with the table's own fields and the first error is thrown again.
void TVFSDataSet::SetProjection(const TStringList& field_names, const TStringList& display_names) {
  if (!Cursor) nil_pointer(10320);
  TVFSCursor* cursor = Cursor;
  try {
    // A projection that fails half-way has already changed the visible
    // fields: it takes the same way back as a failed reopen.
    cursor->SetProjection(field_names, display_names);
    cursor->KeepProjection = true;
    ExternalCursor = cursor;
    cursor->AtBOF = true;
    Close();  // keeps the lent cursor
    // Close has cleared both pointers, so they are set again. OpenCursor then finds a cursor and
    // makes no new one.
    Cursor = cursor;
    ExternalCursor = cursor;
    Open();
  } catch (...) {
    // Back to the table's own fields; the error passes on.
    ExternalCursor = cursor;
    try {
      Close();
    } catch (...) {
    }
    cursor->KeepProjection = false;
    cursor->InitFieldDefs();
    Cursor = cursor;
    ExternalCursor = cursor;
    bool reopened = false;
    try {
      Open();
      reopened = true;
    } catch (...) {
    }
    // From here on the cursor is the set's own again and goes with the next close.
    ExternalCursor = nullptr;
    if (!reopened) delete cursor;  // a failed open let go of the lent cursor
    throw;
  }
  // The loan ends: the next close deletes the cursor in the normal way.
  ExternalCursor = nullptr;
  cursor->KeepProjection = false;
  // Closing may have given the connection back and opening taken another, so the kept cursor is
  // tied to the engine session of the present one.
  if (Database && Database->EngineSession()) cursor->Session = Database->EngineSession();
}

}  // namespace nelvo::sql
