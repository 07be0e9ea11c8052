/*
 * Carries out a cursor's table, index, record and BLOB operations by handing them to the table
 * data it is attached to, adding the locks, conflict checks and error codes around each step.
 * Opening attaches the cursor to a table data, and closing detaches it and clears what the cursor
 * copied from it. On a disk table in multi-user mode a successful Edit keeps its table and record
 * locks until Post or Cancel gives them up. Updates and deletes re-read the stored record first
 * and report a conflict through LastError. RecordBuffer, CurrentRecordID and the AtBOF/AtEOF flags
 * are shared by these steps, so code that borrows them for a look puts them back.
 */
#include "vfs/local_cursor.h"

#include <cstring>
#include <memory>
#include <vector>

#include "core/clock.h"
#include "sqlbase/containers.h"
#include "sqlbase/excepts.h"
#include "sqlbase/memory.h"
#include "sqlbase/scan.h"
#include "sqlbase/types.h"
#include "vfs/database_data.h"
#include "vfs/disk_database_data.h"
#include "vfs/disk_table_data.h"
#include "vfs/local_blob_stream.h"
#include "vfs/local_session.h"
#include "vfs/table_data.h"
#include "vfs/table_locks.h"
#include "vfs/temporary_tables.h"

namespace nelvo::vfs {

using sql::Raise;
using sql::RaiseFmt;
using sql::TVFSCursor;

namespace {

// The disk-table side of the multi-user protocol: table and record locks and
// the table's own steps around a change.
struct DiskTable {
  // The cast is unchecked: a caller must already know, from is() or from the cached kinds, that
  // the table is a disk table.
  static TVFSDiskTableData& of(TVFSTableData& t) { return static_cast<TVFSDiskTableData&>(t); }
  static bool is(const TVFSTableData* t) { return dynamic_cast<const TVFSDiskTableData*>(t) != nullptr; }
  static bool lock_table(TVFSTableData& t, std::int32_t session, std::uint8_t kind, bool flag, std::uint32_t delay,
                         std::int32_t tries) {
    return of(t).LockTable(session, kind, flag, delay, tries);
  }
  static bool unlock_table(TVFSTableData& t, std::int32_t session, std::uint8_t kind, bool only_if_held) {
    return of(t).UnlockTable(session, kind, only_if_held);
  }
  static bool lock_record(TVFSTableData& t, std::int32_t session, const TVFSRecordID& id, std::uint32_t delay,
                          std::int32_t tries) {
    return of(t).LockRecord(session, id, delay, tries);
  }
  static bool unlock_record(TVFSTableData& t, std::int32_t session, const TVFSRecordID& id) {
    return of(t).UnlockRecord(session, id);
  }
  static bool is_record_locked(TVFSTableData& t, std::int32_t session, const TVFSRecordID& id) {
    return of(t).IsRecordLocked(session, id);
  }
  static void release_record_blobs(TVFSTableData& t, void* buffer) { of(t).ReleaseRecordBlobs(buffer); }
  static void load_state_for_change(TVFSTableData& t, std::int32_t session) {
    of(t).LoadMostUpdatedForChange(session);
  }
  static void set_repair_on_open(TVFSTableData& t, bool repair) { t.RepairOnOpen = repair; }
  static void free_if_unused(TVFSTableData& t) { of(t).FreeIfUnused(); }
};

constexpr std::int32_t kEditLockTries = 900;
constexpr std::uint32_t kEditLockPause = 100;
// The record lock gets 15 tries against 900 for the table lock at the same pause, so a record
// another session is editing is reported much sooner than a busy table.
constexpr std::int32_t kRecordLockTries = 15;
constexpr std::uint32_t kRecordLockPause = 100;
// In lock_table_polling 2250 rounds with a 40 ms sleep each add up to 90 seconds before a post
// gives up.
constexpr std::int32_t kPostLockAttempts = 2250;
constexpr std::uint32_t kPostLockPause = 40;
// 900 rounds of 100 ms come to the same 90 seconds for a delete, with fewer tries.
constexpr std::int32_t kDeleteLockAttempts = 900;
constexpr std::uint32_t kDeleteLockPause = 100;

// A copy of a record buffer that goes back into it when the scope ends.
// Every edit and delete makes one: a record of usual size stays on the stack.
class BufferCopy {
 public:
  // A size of 1024 still fits the array on the stack, and 1025 goes to the vector. copy() and
  // data() repeat the same size test, so the three must change together.
  BufferCopy(void* buffer, std::int32_t size) : m_buffer(buffer), m_size(static_cast<std::size_t>(size)) {
    if (m_size > sizeof m_small) m_large.resize(m_size);
    std::memcpy(copy(), buffer, m_size);
  }
  // Runs on every way out of the scope, exceptions included. The buffer must outlive this object,
  // and whatever the scope did to its bytes is undone, even after an earlier call of restore().
  ~BufferCopy() { restore(); }
  BufferCopy(const BufferCopy&) = delete;
  BufferCopy& operator=(const BufferCopy&) = delete;
  void restore() { std::memcpy(m_buffer, copy(), m_size); }
  const void* data() const { return m_size > sizeof m_small ? m_large.data() : m_small; }

 private:
  unsigned char* copy() { return m_size > sizeof m_small ? m_large.data() : m_small; }
  void* m_buffer;
  std::size_t m_size;
  unsigned char m_small[1024];
  std::vector<unsigned char> m_large;
};

// Runs the database data's lock around a scope when there is one.
class OptionalLock {
 public:
  // A null database data turns both lock and unlock into nothing, which Close relies on for a
  // cursor without a table.
  explicit OptionalLock(TVFSDatabaseData* d) : m_d(d) {
    if (m_d) m_d->Lock();
  }
  ~OptionalLock() {
    if (m_d) m_d->Unlock();
  }
  OptionalLock(const OptionalLock&) = delete;
  OptionalLock& operator=(const OptionalLock&) = delete;

 private:
  TVFSDatabaseData* m_d;
};

// A disk table data fetched for a table operation goes again when no cursor
// holds it: it stands for the table only while the table is open.
class TableDataRelease {
 public:
  TableDataRelease() = default;
  // The table operations declare this object after their database data lock and inside the try
  // block, so the release happens under the lock and, on an exception, before the handler closes
  // the cursor.
  ~TableDataRelease() {
    if (m_disk) DiskTable::free_if_unused(*m_t);
  }
  TableDataRelease(const TableDataRelease&) = delete;
  TableDataRelease& operator=(const TableDataRelease&) = delete;
  // Known before the operation: other table data may free themselves in it.
  TVFSTableData* operator=(TVFSTableData* t) {
    m_disk = t && DiskTable::is(t);
    // Handing the pointer back lets a caller fetch, register and null-test in one go. A null
    // leaves m_disk false, so the destructor does nothing.
    return m_t = t;
  }

 private:
  TVFSTableData* m_t = nullptr;
  bool m_disk = false;
};

}  // namespace

// An exception must not leave a destructor, so errors in closing, such as a failed write-back of
// an open BLOB stream, are lost here. Code that needs to see them has to call Close itself.
TVFSLocalCursor::~TVFSLocalCursor() {
  try {
    Close();
  } catch (...) {
  }
}

// --- helpers ---------------------------------------------------------------------------------

TVFSDatabaseData& TVFSLocalCursor::database_data() {
  TVFSDatabaseData& d = session_database_data();
  // Comes after m_database is set, because a cursor without a table finds its disk database
  // through that field.
  check_connection();
  return d;
}

TVFSDatabaseData& TVFSLocalCursor::session_database_data() {
  TVFSLocalSession* session = local_session();
  TVFSDatabaseData* d = session ? session->DatabaseData() : nullptr;
  if (!d) Raise(20151, "Pointer is nil");
  m_database = d;
  // Marks the cached kinds as worked out for older objects. Each change of m_table or m_database
  // in this code is paired with this step; a new one needs it too.
  ++m_objects_generation;
  return *d;
}

// The caller picks the error code, so the same missing table is reported under a different number
// depending on the operation.
TVFSTableData& TVFSLocalCursor::table(std::int32_t code) const {
  if (!m_table) Raise(code, "Nil pointer occured");
  return *m_table;
}

// Casts are costly on a path that runs for each record, so their results are kept per class: going
// from one disk table to another of the same class compares type_info addresses and casts nothing.
// The results for the current objects are then filled in from those class answers.
const TVFSLocalCursor::Kinds& TVFSLocalCursor::work_out_kinds() const {
  Kinds& k = m_kinds;
  // An attached table's own database data takes precedence over the one last worked with.
  TVFSDatabaseData* d = m_table ? &m_table->DatabaseData : m_database;
  // Cleared first, so a cursor without a table answers no to both questions.
  k.disk_table = k.temporary = false;
  if (m_table) {
    const std::type_info* c = &typeid(*m_table);
    if (k.table_class != c) {
      k.table_disk = DiskTable::is(m_table);
      k.table_temporary = dynamic_cast<TVFSTemporaryTableData*>(m_table) != nullptr;
      k.table_class = c;
    }
    k.disk_table = k.table_disk;
    k.temporary = k.table_temporary;
  }
  k.disk_database = nullptr;
  if (d) {
    const std::type_info* c = &typeid(*d);
    if (k.database_class != c) {
      k.database_disk = dynamic_cast<TVFSDiskDatabaseData*>(d) != nullptr;
      k.database_class = c;
    }
    // The pointer is set anew each time, since the object can change while its class, and so the
    // cached answer, stays the same.
    if (k.database_disk) k.disk_database = static_cast<TVFSDiskDatabaseData*>(d);
  }
  k.generation = m_objects_generation;
  return k;
}

// Works for a table data that is not the cursor's own, because the class alone decides. The cache
// is only read here, and an unknown class falls back to the cast.
bool TVFSLocalCursor::is_disk_table(const TVFSTableData* t) const {
  if (!t) return false;
  if (&typeid(*t) == m_kinds.table_class) return m_kinds.table_disk;
  return DiskTable::is(t);
}

// Yields null both without a session and with a session of another class. The cast result is
// remembered per class, as for the tables.
TVFSLocalSession* TVFSLocalCursor::local_session() const {
  if (!Session) return nullptr;
  const std::type_info* c = &typeid(*Session);
  if (c != m_session_class) {
    m_session_local = dynamic_cast<TVFSLocalSession*>(Session) != nullptr;
    m_session_class = c;
  }
  return m_session_local ? static_cast<TVFSLocalSession*>(Session) : nullptr;
}

// Decides whether record operations use the table and record locks at all. When it is false, Edit,
// Post and Delete work without them.
bool TVFSLocalCursor::multi_user_disk() const { return m_table && kinds().disk_table && Session && Session->MultiUser; }

bool TVFSLocalCursor::is_temporary() const { return kinds().temporary; }

std::int32_t TVFSLocalCursor::session_id() const { return CursorSessionID(this); }

bool TVFSLocalCursor::in_transaction() const { return Session && Session->InTransaction; }

void TVFSLocalCursor::check_connection() {
  if (TVFSDiskDatabaseData* disk = kinds().disk_database) disk->CheckConnection(session_id());
}

// For callers that already hold a lock on the data; database_data() uses the other variant before
// its callers lock.
void TVFSLocalCursor::check_connection_locked() {
  if (TVFSDiskDatabaseData* disk = kinds().disk_database) disk->CheckConnectionLocked(session_id());
}

void TVFSLocalCursor::refresh_definitions() {
  IndexDefs.Assign(m_table->IndexManager->IndexDefs);
  if (m_table->ConstraintManager) ConstraintDefs.Assign(m_table->ConstraintManager->ConstraintDefs);
}

// Reads the record named by CurrentRecordID into RecordBuffer, overwriting what was there, so
// callers with unsaved values must copy them first. On success both end flags stay down, since the
// cursor now stands on a record; when the record cannot be read they return to their former
// values.
bool TVFSLocalCursor::reread_current() {
  const bool bof = AtBOF, eof = AtEOF;
  AtBOF = AtEOF = false;
  const std::int32_t r = m_table->GetRecord(*this, sql::gmCurrent);
  if (r != sql::grOK) {
    AtBOF = bof;
    AtEOF = eof;
  }
  return r == sql::grOK;
}

// The table data's lock must be held on entry and is held again on return, but it is let go
// between rounds. Anything read from the table before the call may therefore be out of date
// afterwards, which is why the stored record is compared only after this lock is won.
bool TVFSLocalCursor::lock_table_polling(std::uint8_t kind, std::int32_t attempts, std::uint32_t pause_ms) {
  for (std::int32_t i = 0; i < attempts; ++i) {
    // One try without delay, because waiting inside the call would keep the table data's lock from
    // other threads.
    if (DiskTable::lock_table(*m_table, session_id(), kind, true, 0, 1)) return true;
    // Other threads of the process may hold what we wait for: let them in.
    m_table->Unlock();
    core::sleep_ms(pause_ms);
    m_table->Lock();
  }
  return false;
}

// --- table operations ------------------------------------------------------------------------

void TVFSLocalCursor::CreateTable(const sql::TVFSFieldDefs& fields, const sql::TVFSIndexDefs& indexes,
                                  const sql::TVFSConstraintDefs& constraints) {
  TVFSDatabaseData& db = database_data();
  // One hold of the database data's lock spans both the drop of an old table and the creation of
  // the new one. DeleteTable and Close take the same lock again inside it, so it has to allow
  // re-entry by its thread.
  TVFSDatabaseDataLock lock(db);
  Close();
  try {
    // A table of this name is replaced.
    if (db.TableExists(TableName)) DeleteTable();
    TableDataRelease release;
    TVFSTableData* t = release = db.GetTableData(*this);
    if (!t) Raise(20151, "Pointer is nil");
    t->CreateTable(*this, fields, indexes, constraints);
  } catch (...) {
    Close();
    throw;
  }
  // Creating a table does not open it: the cursor ends closed on success as on failure.
  Close();
}

void TVFSLocalCursor::DeleteTable() {
  TVFSDatabaseData& db = database_data();
  TVFSDatabaseDataLock lock(db);
  Close();
  try {
    if (!db.TableExists(TableName)) RaiseFmt(20132, "Table '%s' not found", TableName);
    TableDataRelease release;
    TVFSTableData* t = release = db.GetTableData(*this);
    if (!t) RaiseFmt(10027, "Table not found, table name = %s", TableName);
    // The session's objects are filed under the fields' object ids, so they are removed while the
    // field definitions can still be read, before the drop.
    if (Session && t->FieldManager) {
      const auto& defs = t->FieldManager->FieldDefs;
      for (std::int32_t i = 0; i < defs.GetCount(); ++i) Session->DeleteNamedObject(defs.GetItem(i)->ObjectID);
    }
    t->DropTable(this, false);
  } catch (...) {
    Close();
    throw;
  }
  Close();
}

void TVFSLocalCursor::EmptyTable() {
  TVFSDatabaseData& db = database_data();
  TVFSDatabaseDataLock lock(db);
  // The cursor lets go of its own table data first and then fetches one by name like any other
  // user. It is not reopened afterwards.
  Close();
  try {
    if (!db.TableExists(TableName)) RaiseFmt(20133, "Table '%s' not found", TableName);
    TableDataRelease release;
    TVFSTableData* t = release = db.GetTableData(*this);
    if (!t) RaiseFmt(10073, "Table not found, table name = %s", TableName);
    t->EmptyTable(this);
  } catch (...) {
    Close();
    throw;
  }
  Close();
}

void TVFSLocalCursor::RenameTable(const std::string& new_name) {
  TVFSDatabaseData& db = database_data();
  TVFSDatabaseDataLock lock(db);
  Close();
  try {
    if (!db.TableExists(TableName)) RaiseFmt(20134, "Table '%s' not found", TableName);
    // A change of letter case only is a rename of the table into its own entry.
    if (sql::AnsiUpperCase(new_name) != sql::AnsiUpperCase(TableName) && db.TableExists(new_name))
      RaiseFmt(30451, "Table %s already exists", new_name);
    // This comparison is by exact letters, unlike the one above. Renaming "Orders" to "ORDERS"
    // passes both tests and goes ahead, while "Orders" to "Orders" ends here.
    if (new_name == TableName) RaiseFmt(30452, "Cannot rename table '%s' into itself", TableName);
    TableDataRelease release;
    TVFSTableData* t = release = db.GetTableData(*this);
    if (!t) RaiseFmt(10151, "Table not found, table name = %s", TableName);
    t->RenameTable(ansi_to_wide(new_name), this);
    // The cursor takes the new name only after the rename went through, so after a failure it
    // still refers to the old table.
    TableName = new_name;
  } catch (...) {
    Close();
    throw;
  }
  Close();
}

void TVFSLocalCursor::attach(TVFSTableData& t, bool keep_definitions) {
  // Handed over before the attach, so the request is already in place when the table data takes
  // the cursor.
  DiskTable::set_repair_on_open(t, RepairOnOpenRequested);
  try {
    t.AttachCursor(*this);
  } catch (...) {
    // A disk table data made for this open goes again.
    if (DiskTable::is(&t)) {
      try {
        // Takes back whatever part of the attach took hold. A second error here is swallowed so
        // that the first one reaches the caller.
        t.DetachCursor(*this);
      } catch (...) {
      }
      DiskTable::free_if_unused(t);
    }
    throw;
  }
  // From here on nothing is left to the table data's attach: the cursor starts before the first
  // record, without open BLOB streams or a record bitmap. IsOpen comes last, after the steps that
  // could throw.
  m_table = &t;
  ++m_objects_generation;
  AtBOF = true;
  AtEOF = false;
  if (!keep_definitions) IndexDefs.Assign(t.IndexManager->IndexDefs);
  OpenBlobs.clear();
  RecordBitmap.reset();
  IsOpen = true;
}

// The definitions passed in are ignored, as an existing table brings its own. Index definitions
// are copied by the attach, field definitions later by InitFieldDefs.
void TVFSLocalCursor::Open(const sql::TVFSFieldDefs&, const sql::TVFSIndexDefs&, const sql::TVFSConstraintDefs&) {
  if (IsOpen) return;
  TVFSDatabaseData& db = database_data();
  TVFSDatabaseDataLock lock(db);
  TVFSTableData* t = db.FindTableData(*this);
  if (!t) {
    // Only a disk database can hold a table nobody has a table data for yet. Elsewhere a failed
    // look-up means the table does not exist.
    if (!dynamic_cast<TVFSDiskDatabaseData*>(&db)) RaiseFmt(10028, "Table not found, table name = %s", TableName);
    t = db.CreateTableData(*this);
  }
  attach(*t);
}

// Attaches to a table data the caller already has, with no look-up by name and no session needed
// to find the database. Unlike Open it also loads the field definitions, so the cursor can read
// records at once.
void TVFSLocalCursor::ConnectToTableData(TVFSTableData& table_data) {
  if (IsOpen) return;
  m_database = &table_data.DatabaseData;
  ++m_objects_generation;
  TVFSDatabaseDataLock lock(*m_database);
  attach(table_data);
  InitFieldDefs();
}

void TVFSLocalCursor::InitFieldDefs() {
  TVFSTableData& t = table(10015);
  TVFSTableDataLock lock(t);
  FieldDefs.Assign(t.FieldManager->FieldDefs);
  // The record layout is computed from the definitions just copied, and the table data prepares
  // the cursor on that layout, so these three steps keep their order. A table without fields has
  // nothing to prepare.
  SetRecordLayout();
  if (FieldDefs.GetCount() > 0) t.PrepareCursor(*this);
  if (t.ConstraintManager) ConstraintDefs.Assign(t.ConstraintManager->ConstraintDefs);
}

void TVFSLocalCursor::Close() {
  // Without a table data only the cursor's own fields change. The database
  // data last worked with may be gone by then (its last session
  // disconnected, the cursor closed again by its destructor): not touched.
  OptionalLock lock(m_table ? &m_table->DatabaseData : nullptr);
  if (m_table) {
    // Has to come while m_table is still set: closing a writable stream stores its content through
    // the table data.
    FreeBlobStreams(false);
    TVFSTableData* t = m_table;
    // Cleared before the detach, so if that throws, a second Close finds no table and does not
    // detach again.
    m_table = nullptr;
    ++m_objects_generation;
    t->DetachCursor(*this);
    if (DiskTable::is(t)) DiskTable::free_if_unused(*t);
  }
  OpenBlobs.clear();
  RecordBitmap.reset();
  FilterExpression.reset();
  // The kept search condition belongs to the table just left and to its field definitions, so it
  // must not survive them.
  m_kept_locate = KeptLocate{};
  FieldDefs.Clear();
  if (!KeepProjection) VisibleFieldDefs.Clear();
  IndexDefs.Clear();
  ConstraintDefs.Clear();
  CurrentIndexID = -1;
  IndexName.clear();
  KeyFieldCount = 0;
  IsOpen = false;
}

// Detaches from the table but keeps the cursor's definitions, so that Resume can attach again
// without rebuilding them. Returns false, with nothing changed, for a cursor that is not fit for
// it.
bool TVFSLocalCursor::Suspend() {
  // Streams, a pending batch, a filter or a range depend on staying attached, and exclusive,
  // temporary, in-memory or repairing cursors are tied to how the table was opened, so none of
  // these is suspended.
  if (!IsOpen || !m_table || !kinds().disk_table || is_temporary() || Exclusive || Temporary || InMemory ||
      RepairOnOpenRequested || !OpenBlobs.empty() || UpdatePending || IsFiltered() || IsRangeActive())
    return false;
  OptionalLock lock(&m_table->DatabaseData);
  TVFSTableData* t = m_table;
  m_table = nullptr;
  ++m_objects_generation;
  m_suspended_table = nullptr;
  IsOpen = false;
  RecordBitmap.reset();
  t->DetachCursor(*this);
  // The stamp after the detach: a table closed by it has moved on already.
  const std::uint64_t stamp = t->StructureStamp();
  // When the table data frees itself there is nothing to come back to. The suspended pointer then
  // stays null, the call still succeeds, and Resume will answer false so the caller opens the
  // table in full.
  if (!static_cast<TVFSDiskTableData*>(t)->FreeIfUnused()) {
    m_suspended_table = t;
    m_suspended_stamp = stamp;
  }
  return true;
}

// Returns true only if the cursor is attached to the very table data it left, with an unchanged
// structure. On false or an exception the cursor is fully closed and its kept definitions are
// gone.
bool TVFSLocalCursor::Resume() {
  // The table data behind this pointer may have been destroyed since the suspension. It is only
  // compared with the result of a fresh look-up and must not be followed.
  const TVFSTableData* kept = m_suspended_table;
  m_suspended_table = nullptr;
  if (IsOpen || !kept) {
    Close();
    return false;
  }
  try {
    // The connection is checked under the lock the look-up takes anyway.
    TVFSDatabaseData& db = session_database_data();
    TVFSDatabaseDataLock lock(db);
    if (TVFSDiskDatabaseData* disk = kinds().disk_database) disk->CheckConnectionLocked(session_id());
    TVFSTableData* t = db.FindTableDataLocked(*this);
    // The address alone proves little, as a new table data can land where the old one was. The
    // structure stamp tells the two apart and also catches a changed definition.
    if (t != kept || t->StructureStamp() != m_suspended_stamp || !is_disk_table(t)) {
      Close();
      return false;
    }
    // The index definitions kept are the table's while the stamp stands.
    attach(*t, true);
    // Attaching may have read the table again (another process changed
    // the file meanwhile).
    if (t->StructureStamp() != m_suspended_stamp) {
      Close();
      return false;
    }
  } catch (...) {
    Close();
    throw;
  }
  return true;
}

void TVFSLocalCursor::LockTableData() { table(10260).Lock(); }
void TVFSLocalCursor::UnlockTableData() { table(10261).Unlock(); }

bool TVFSLocalCursor::LockTable(std::int32_t kind, std::int32_t tries, std::int32_t delay_ms, bool flag) {
  if (!m_table) Raise(20221, "Pointer is nil");
  // Tables that are not on disk have no such locks, so the request counts as granted.
  if (!DiskTable::is(m_table)) return true;
  return DiskTable::lock_table(*m_table, session_id(), static_cast<std::uint8_t>(kind), flag,
                               static_cast<std::uint32_t>(delay_ms), tries);
}

bool TVFSLocalCursor::UnlockTable(std::int32_t kind, bool only_if_held) {
  if (!m_table) Raise(20222, "Pointer is nil");
  if (!DiskTable::is(m_table)) return true;
  return DiskTable::unlock_table(*m_table, session_id(), static_cast<std::uint8_t>(kind), only_if_held);
}

void TVFSLocalCursor::RenameField(const std::string& old_name, const std::string& new_name) {
  table(10015).RenameField(old_name, new_name);
}

// --- indexes ---------------------------------------------------------------------------------

sql::TVFSIndexDefs& TVFSLocalCursor::GetIndexDefs() {
  // While attached, each call copies the table's current definitions over the cursor's list. The
  // reference returned is to that list, so pointers into it do not outlast the next call.
  if (m_table) IndexDefs.Assign(m_table->IndexManager->IndexDefs);
  return IndexDefs;
}

void TVFSLocalCursor::AddIndex(const sql::TVFSIndexDef& def) {
  TVFSTableData& t = table(10015);
  if (IndexDefs.FindByName(def.Name)) RaiseFmt(20022, "Cannot create index '%s'. Index already exists", def.Name);
  // The table works on a copy, which leaves the caller's definition as it was passed.
  sql::TVFSIndexDef copy;
  copy.Assign(def);
  t.CreateIndex(copy, this);
  refresh_definitions();
}

void TVFSLocalCursor::DeleteIndex(const std::string& name) {
  TVFSTableData& t = table(10015);
  const sql::TVFSMetaObjectDef* d = IndexDefs.FindByName(name);
  if (!d) RaiseFmt(20021, "Cannot delete index '%s'. Index not found", name);
  // Worked out before the drop, because d points into IndexDefs and the refresh below replaces its
  // contents.
  const bool current = d->ObjectID == CurrentIndexID;
  t.DropIndex(d->ObjectID, this);
  refresh_definitions();
  // A cursor ordered by the dropped index goes back to having no index; one ordered by another
  // index keeps it.
  if (current) SetIndexName("");
}

void TVFSLocalCursor::DeleteAllIndexes() {
  TVFSTableData& t = table(10015);
  t.DropAllIndexes(this);
  refresh_definitions();
  SetIndexName("");
}

namespace {
// Names of projected fields become the names of the stored fields they show.
std::vector<WideString> stored_field_names(const TVFSCursor& c, const std::vector<WideString>& names) {
  // A stored field's name wins over a projected one. If a visible field "Total" shows the stored
  // field "Amount", then "Total" becomes "Amount", provided the table has no field "Total" itself.
  // A name found in neither list passes unchanged, leaving the table data to judge it.
  std::vector<WideString> out = names;
  for (auto& n : out) {
    const std::string name = wide_to_ansi(n);
    if (c.FieldDefs.IndexOfName(name) >= 0) continue;
    const std::int32_t visible = c.VisibleFieldDefs.IndexOfName(name);
    if (visible < 0) continue;
    const std::int32_t stored = c.VisibleFieldDefs.GetItem(visible)->FieldNo;
    if (stored >= 0 && stored < c.FieldDefs.GetCount()) n = ansi_to_wide(c.FieldDefs.GetItem(stored)->Name);
  }
  return out;
}
}  // namespace

void TVFSLocalCursor::CreateTemporaryIndex(const std::vector<WideString>& names, const sql::TStringList& orders,
                                           std::string& index_name, bool& created, const sql::TStringList& cases) {
  TVFSTableData& t = table(10015);
  t.CreateIndexForFields(*this, stored_field_names(*this, names), index_name, created, cases, orders);
  IndexDefs.Assign(t.IndexManager->IndexDefs);
}

bool TVFSLocalCursor::HasIndexFor(const std::vector<WideString>& names, const sql::TStringList& orders,
                                  const sql::TStringList& cases) {
  return table(10015).HasIndexForFields(*this, stored_field_names(*this, names), cases, orders);
}

void TVFSLocalCursor::SetIndexFieldNames(const std::vector<WideString>& names, const sql::TStringList& orders,
                                         const sql::TStringList& cases) {
  TVFSTableData& t = table(10260);
  TVFSTableDataLock lock(t);
  std::string name;
  bool created = false;
  CreateTemporaryIndex(names, orders, name, created, cases);
  SetIndexName(name);
  // Set after the index is selected, so the count of the requested fields is what remains whatever
  // the selection does to it.
  KeyFieldCount = static_cast<std::int32_t>(names.size());
  ResetRecordBitmap();
}

// --- records ---------------------------------------------------------------------------------

void TVFSLocalCursor::CopyFieldValue(std::int32_t source, bool use_table_fields, TVFSCursor& destination,
                                     std::int32_t destination_field) {
  // Takes the cheapest way the two fields allow: a NULL copies one bit, equal types and sizes copy
  // bytes, a BLOB goes over as stored data, and the rest is converted through a variant. Source
  // numbers count stored or visible fields depending on the flag; destination numbers count
  // visible ones.
  const sql::TVFSFieldDefs& list = use_table_fields ? FieldDefs : VisibleFieldDefs;
  if (source < 0 || source >= list.GetCount())
    RaiseFmt(10501, "Invalid field number - FieldNo = %d, FieldCount = %d", source, list.GetCount());
  if (destination_field < 0 || destination_field >= destination.VisibleFieldDefs.GetCount())
    RaiseFmt(10502, "Invalid field number - FieldNo = %d, FieldCount = %d", destination_field,
             destination.VisibleFieldDefs.GetCount());
  const std::int32_t from = use_table_fields ? source : list.GetItem(source)->FieldNo;
  const std::int32_t to = destination.VisibleFieldDefs.GetItem(destination_field)->FieldNo;
  // The visible definition's FieldNo is checked as well, since it is used as an index into the
  // stored fields.
  if (from < 0 || from >= FieldDefs.GetCount())
    RaiseFmt(10501, "Invalid field number - FieldNo = %d, FieldCount = %d", from, FieldDefs.GetCount());
  if (to < 0 || to >= destination.FieldDefs.GetCount())
    RaiseFmt(10502, "Invalid field number - FieldNo = %d, FieldCount = %d", to, destination.FieldDefs.GetCount());
  // A set bit means NULL. The value bytes of the destination are left alone, as the bit makes them
  // meaningless.
  if (sql::GetBufferBit(from, RecordBuffer)) {
    sql::SetBufferBit(true, to, destination.RecordBuffer);
    return;
  }
  const sql::TVFSFieldDef& f = *FieldDefs.GetItem(from);
  const sql::TVFSFieldDef& g = *destination.FieldDefs.GetItem(to);
  const bool blob = sql::IsBlobBaseType(f.BaseFieldType);
  // Both size and type must match because the copy takes the source's length: 31 bytes copied into
  // a 21-byte field would run into the next one. BLOB fields are kept out, as their value does not
  // lie in the buffer as plain bytes.
  if (!blob && f.BaseFieldType == g.BaseFieldType && f.MemoryDataSize == g.MemoryDataSize) {
    sql::SetBufferBit(false, to, destination.RecordBuffer);
    std::memcpy(static_cast<unsigned char*>(destination.RecordBuffer) + g.MemoryOffset,
                static_cast<const unsigned char*>(RecordBuffer) + f.MemoryOffset,
                static_cast<std::size_t>(f.MemoryDataSize));
    return;
  }
  auto* target = dynamic_cast<TVFSLocalCursor*>(&destination);
  // Needs a local cursor with a table on the other side; without one even a BLOB takes the variant
  // route below.
  if (blob && sql::IsBlobBaseType(g.BaseFieldType) && target && target->m_table) {
    TVFSTableData& t = table(10015);
    const void* data = nullptr;
    TVFSBlobDataInfo info;
    t.GetBlobData(*this, from, data, info, RecordBuffer);
    // A disk table releases the value it cached for the record buffer; the
    // memory and temporary tables hand out a copy, which is what they free.
    void* release = DiskTable::is(&t) ? RecordBuffer : const_cast<void*>(data);
    try {
      target->m_table->SetBlobData(destination, to, data, info, destination.RecordBuffer);
    } catch (...) {
      t.FreeBlobData(*this, from, release);
      throw;
    }
    // The source data is only borrowed, so it is given back after the destination has finished
    // with it, on the error path as well.
    t.FreeBlobData(*this, from, release);
    return;
  }
  sql::TVFSVariant value;
  GetFieldValue(value, source, use_table_fields);
  destination.SetFieldValue(value, destination_field, destination.RecordBuffer, false);
}

void TVFSLocalCursor::InitRecordBuffer(void* buffer, bool apply_defaults) {
  // The fields and their NULL bits end where the bookmark begins, so the bytes from there on keep
  // their contents.
  const std::int32_t data_size = BookmarkOffset;
  std::memset(buffer, 0, static_cast<std::size_t>(data_size));
  // Every field starts as NULL, and applying the defaults then gives a value to those that have
  // one.
  for (std::int32_t i = 0; i < FieldDefs.GetCount(); ++i) sql::SetBufferBit(true, i, buffer);
  if (apply_defaults && !NoDefaultsOrConstraints && m_table && m_table->FieldManager)
    m_table->FieldManager->ApplyDefaultValues(Session, buffer);
}

void TVFSLocalCursor::FreeRecordBuffer(void*& buffer) {
  // The table data gets its turn while the buffer still exists, because it may keep BLOB data tied
  // to that buffer.
  if (buffer && m_table) m_table->BeforeFreeRecordBuffer(buffer);
  TVFSCursor::FreeRecordBuffer(buffer);
}

std::int64_t TVFSLocalCursor::GetRecordCount() {
  TVFSTableData& t = table(10015);
  TVFSTableDataLock lock(t);
  check_connection_locked();
  return t.GetCursorRecordCount(*this);
}

std::int32_t TVFSLocalCursor::GetRecord(sql::TVFSGetMode mode) {
  TVFSTableData& t = table(10015);
  TVFSTableDataLock lock(t);
  check_connection_locked();
  return t.GetRecord(*this, static_cast<std::uint8_t>(mode));
}

void TVFSLocalCursor::SetRecNo(std::int64_t rec_no) { table(10015).SetRecNo(*this, rec_no); }
std::int64_t TVFSLocalCursor::GetRecNo() { return table(10015).GetRecNo(*this); }

// With a current index the two records are read and their keys compared; equal keys, or no index,
// fall back to the ids, A before B. For equal keys and ids (2,5) and (2,7) the result is -1.
std::int32_t TVFSLocalCursor::CompareRecordIDs(const sql::TVFSRecordID& first, const sql::TVFSRecordID& second) {
  if (HasCurrentIndex() && m_table) {
    TVFSTableDataLock lock(*m_table);
    TVFSIndex* index = m_table->IndexManager->GetIndex(CurrentIndexID);
    const auto* def = static_cast<const sql::TVFSIndexDef*>(IndexDefs.FindByObjectID(CurrentIndexID));
    if (index && def) {
      // Reading moves the cursor, so its position is saved and RecordBuffer is pointed at two
      // scratch buffers for the time of the comparison. The buffer with the caller's record is not
      // written by these reads.
      void* position = SavePosition();
      void* saved = RecordBuffer;
      void* a = AllocRecordBuffer();
      void* b = AllocRecordBuffer();
      int result = 0;
      bool decided = false;
      try {
        RecordBuffer = a;
        CurrentRecordID = first;
        if (!reread_current()) {
          // A first record that cannot be read sorts before the second, which is then not read at
          // all; a second one that cannot be read makes the first the smaller-placed loser, giving
          // 1.
          result = -1;
          decided = true;
        } else {
          RecordBuffer = b;
          CurrentRecordID = second;
          if (!reread_current()) {
            result = 1;
            decided = true;
          } else {
            result = index->CompareRecordKeys(a, b, def->GetColumnCount());
            decided = result != 0;
          }
        }
      } catch (...) {
        RecordBuffer = saved;
        RestorePosition(position);
        FreePosition(position);
        sql::MemoryManager().FreeAndNillMem(a);
        sql::MemoryManager().FreeAndNillMem(b);
        throw;
      }
      // The caller's buffer goes back before the position is restored, so the restore does not act
      // on a scratch buffer that is about to be freed.
      RecordBuffer = saved;
      RestorePosition(position);
      FreePosition(position);
      sql::MemoryManager().FreeAndNillMem(a);
      sql::MemoryManager().FreeAndNillMem(b);
      if (decided) return result < 0 ? -1 : 1;
    }
  }
  if (first.A != second.A) return first.A < second.A ? -1 : 1;
  if (first.B != second.B) return first.B < second.B ? -1 : 1;
  return 0;
}

void TVFSLocalCursor::First() {
  // Nothing is read here: the flags only say from which end the next GetRecord is to start.
  AtBOF = true;
  AtEOF = false;
}

void TVFSLocalCursor::Last() {
  AtBOF = false;
  AtEOF = true;
}

// --- edits -----------------------------------------------------------------------------------

void TVFSLocalCursor::Edit() {
  TVFSTableData& t = table(10015);
  TVFSTableDataLock lock(t);
  check_connection_locked();
  LastError = crOK;
  if (is_temporary()) {
    LastError = crTemporaryUpdate;
    return;
  }
  // Without other users there is nobody to lock out, so the edit begins at once with LastError at
  // crOK.
  if (!multi_user_disk()) return;
  const std::uint8_t kind = in_transaction() ? tlkTransactionWrite : tlkWrite;
  // The table lock comes before the record lock, and both are undone in full when a later step
  // fails. On return either both are held and LastError is crOK, or neither is.
  if (!DiskTable::lock_table(t, session_id(), kind, true, kEditLockPause, kEditLockTries)) {
    LastError = crTableLocked;
    return;
  }
  if (!DiskTable::lock_record(t, session_id(), CurrentRecordID, kRecordLockPause, kRecordLockTries)) {
    DiskTable::unlock_table(t, session_id(), kind, false);
    LastError = crRecordLocked;
    return;
  }
  // The copy is what the user saw. The re-read overwrites RecordBuffer with the stored record, and
  // the two are compared to find a change made before the record lock was won.
  std::vector<unsigned char> saved(static_cast<std::size_t>(RecordBufferSize));
  std::memcpy(saved.data(), RecordBuffer, saved.size());
  bool keep = false;
  try {
    if (!reread_current()) {
      LastError = crDeletedBeforeUpdate;
    } else if (!t.FieldManager->RecordBuffersEqual(saved.data(), RecordBuffer)) {
      LastError = crModifiedBeforeUpdate;
    } else {
      keep = true;  // the buffer holds the record as stored now; both locks stay
    }
  } catch (...) {
    std::memcpy(RecordBuffer, saved.data(), saved.size());
    DiskTable::unlock_record(t, session_id(), CurrentRecordID);
    DiskTable::unlock_table(t, session_id(), kind, false);
    throw;
  }
  if (keep) return;
  // On a conflict the buffer shows the user's version again, not the newer stored one, and the
  // edit does not begin.
  std::memcpy(RecordBuffer, saved.data(), saved.size());
  DiskTable::unlock_record(t, session_id(), CurrentRecordID);
  DiskTable::unlock_table(t, session_id(), kind, false);
}

void TVFSLocalCursor::Cancel(bool was_insert) {
  TVFSTableData& t = table(10015);
  TVFSTableDataLock lock(t);
  LastError = crOK;
  // Closing a writable stream moves its content into the record's BLOB cache, so this has to come
  // before the caches are released below, or that content would be left behind.
  FreeBlobStreams(true);
  if (DiskTable::is(&t)) DiskTable::release_record_blobs(t, RecordBuffer);
  if (was_insert) t.FreeRecordBlobCaches(RecordBuffer);
  if (multi_user_disk() && !was_insert) {
    DiskTable::unlock_record(t, session_id(), CurrentRecordID);
    // Inside a transaction only the record lock is given up; the table lock stays with the
    // transaction.
    if (!in_transaction()) DiskTable::unlock_table(t, session_id(), tlkWrite, true);
  }
}

// The part of a post that runs once the locks are settled. It reports failures through LastError:
// a failed check as crException with the message kept, a vanished or changed record as a conflict.
void TVFSLocalCursor::store(bool inserting) {
  TVFSTableData& t = *m_table;
  try {
    if (inserting) {
      // Brings in the latest state of the table before autoincrement values are drawn, since those
      // are to follow on from records other sessions have added.
      if (kinds().disk_table) DiskTable::load_state_for_change(t, session_id());
      if (!NoDefaultsOrConstraints) t.FieldManager->AssignAutoincValues(Session, RecordBuffer);
    }
    if (!is_temporary() && !NoDefaultsOrConstraints && t.ConstraintManager)
      t.ConstraintManager->CheckConstraints(session_id(), RecordBuffer, true, true, CurrentRecordID, inserting,
                                            inserting ? nullptr : OldRecordBuffer, !KeepRepeatedKeys);
  } catch (const std::exception& e) {
    LastError = crException;
    LastErrorText = e.what();
    // Leaves before the BLOB streams are closed, so after a failed check the edit is still whole
    // and can be corrected and posted again.
    return;
  }
  // Content written to open streams has to reach the record before the record itself is stored.
  FreeBlobStreams(true);
  if (inserting) {
    if (!t.InsertRecord(*this)) {
      LastError = crInsertFailed;
      return;
    }
    // The new record's id goes into the buffer's bookmark, where a later update or delete of this
    // buffer looks for it.
    SetBookmarkID(RecordBuffer, CurrentRecordID, 3);
    return;
  }
  CurrentRecordID = GetBookmarkID(RecordBuffer);
  // Keeps the new values while the re-read fills RecordBuffer with the stored record. Suppose a
  // field was 5 before the edit and is now 7: if 5 is still stored, 7 is written; if another
  // session stored 6, the update is refused and the buffer gets its 7 back.
  BufferCopy copy(RecordBuffer, RecordBufferSize);
  if (!reread_current()) {
    // Without an old buffer there is nothing to compare with, and the update goes ahead on the
    // strength of the record still existing.
    LastError = crDeletedBeforeUpdate;
  } else if (!OldRecordBuffer || t.FieldManager->RecordBuffersEqual(RecordBuffer, OldRecordBuffer)) {
    copy.restore();
    if (!t.UpdateRecord(*this)) LastError = crUpdateFailed;
  } else {
    LastError = crModifiedBeforeUpdate;
  }
}

void TVFSLocalCursor::Post(bool is_insert) {
  TVFSTableData& t = table(10015);
  TVFSTableDataLock lock(t);
  check_connection_locked();
  LastError = crOK;
  if (!multi_user_disk()) {
    store(is_insert);
    return;
  }
  const bool transaction = in_transaction();
  // Outside a transaction the change is written at once and needs the commit lock. Inside one the
  // transaction's write lock is enough, and it is not released here.
  const std::uint8_t kind = transaction ? tlkTransactionWrite : tlkCommit;
  // Without the lock the edit's locks stay, so the post can be tried again.
  if (!lock_table_polling(kind, kPostLockAttempts, kPostLockPause)) {
    LastError = crTableLocked;
    return;
  }
  auto release = [&] {
    // After crException the edit goes on, so it keeps its record and write locks; any other
    // outcome ends it and frees them. An insert never took them.
    if (!is_insert && LastError != crException) {
      DiskTable::unlock_record(t, session_id(), CurrentRecordID);
      // In a transaction Edit took the transaction's lock and not tlkWrite, so the unlock is then
      // told to act only if tlkWrite is held.
      DiskTable::unlock_table(t, session_id(), tlkWrite, transaction);
    }
    if (!transaction) DiskTable::unlock_table(t, session_id(), tlkCommit, false);
  };
  try {
    store(is_insert);
  } catch (...) {
    release();
    throw;
  }
  release();
}

void TVFSLocalCursor::delete_step() {
  if (is_temporary()) {
    LastError = crTemporaryDelete;
    return;
  }
  TVFSTableData& t = *m_table;
  // The record to delete is the one the buffer was read from, whatever record the cursor last
  // stood on.
  CurrentRecordID = GetBookmarkID(RecordBuffer);
  BufferCopy copy(RecordBuffer, RecordBufferSize);
  if (!reread_current()) {
    LastError = crDeletedBeforeDelete;
    return;
  }
  // Field values only: the BLOB cache references of a buffer are no change.
  if (!t.FieldManager->RecordBuffersEqual(copy.data(), RecordBuffer)) {
    LastError = crModifiedBeforeDelete;
    return;
  }
  // The table data is to see the caller's own buffer, including the BLOB references that belong to
  // it.
  copy.restore();
  if (!t.DeleteRecord(*this)) LastError = crDeleteFailed;
}

void TVFSLocalCursor::Delete() {
  TVFSTableData& t = table(10015);
  TVFSTableDataLock lock(t);
  check_connection_locked();
  LastError = crOK;
  if (!multi_user_disk()) {
    delete_step();
    return;
  }
  const bool transaction = in_transaction();
  const std::uint8_t kind = transaction ? tlkTransactionWrite : tlkCommit;
  if (!lock_table_polling(kind, kDeleteLockAttempts, kDeleteLockPause)) {
    LastError = crTableLocked;
    return;
  }
  CurrentRecordID = GetBookmarkID(RecordBuffer);
  // Kept separately because the delete step may change CurrentRecordID, and the unlock must name
  // the record that was locked.
  const TVFSRecordID id = CurrentRecordID;
  // A delete takes the record lock itself, as no Edit came before it. The lock fails while another
  // session is editing the record.
  if (!DiskTable::lock_record(t, session_id(), id, kRecordLockPause, kRecordLockTries)) {
    DiskTable::unlock_table(t, session_id(), kind, false);
    LastError = crRecordLocked;
    return;
  }
  auto release = [&] {
    DiskTable::unlock_record(t, session_id(), id);
    // In a transaction the table lock outlives the delete; only the record lock goes.
    if (!transaction) DiskTable::unlock_table(t, session_id(), tlkCommit, false);
  };
  try {
    delete_step();
  } catch (...) {
    release();
    throw;
  }
  release();
}

bool TVFSLocalCursor::IsRecordLocked() {
  TVFSTableData& t = table(10015);
  TVFSTableDataLock lock(t);
  // Moves CurrentRecordID to the buffer's record as a side effect, even for tables without record
  // locks.
  CurrentRecordID = GetBookmarkID(RecordBuffer);
  if (!DiskTable::is(&t)) return false;
  return DiskTable::is_record_locked(t, session_id(), CurrentRecordID);
}

// --- filters and searches --------------------------------------------------------------------

void TVFSLocalCursor::SetFilter(const ByteString& text, bool case_insensitive, bool partial) {
  auto expression = sql::CreateExpression();
  // Parsed before it replaces anything: a text that does not parse throws here and the former
  // filter stays in force.
  expression->ParseFilter(*this, text, case_insensitive, partial);
  FilterExpression = std::move(expression);
  ResetRecordBitmap();
}

void TVFSLocalCursor::ClearFilter() {
  FilterExpression.reset();
  ResetRecordBitmap();
}

bool TVFSLocalCursor::Locate(const sql::TStringList& key_fields, const std::vector<const sql::TVFSVariant*>& values,
                             bool case_insensitive, bool partial_key) {
  TVFSTableData& t = table(10015);
  std::string names;
  // Fields "A" and "B" become "A;B", which serves both the build of the condition and the
  // comparison with the kept one.
  for (const auto& f : key_fields) {
    if (!names.empty()) names += ';';
    names += f;
  }
  KeptLocate& k = m_kept_locate;
  // The kept condition serves only a call a build would give the same tree:
  // same table structure and cursor fields, field list, options, and each
  // value of the same type and NULL-ness (they steer the constant's type).
  bool same = KeepLocateCondition && k.condition && k.table == &t && k.stamp == t.StructureStamp() &&
              k.field_count == FieldDefs.GetCount() && k.names == names &&
              k.case_insensitive == case_insensitive && k.partial == partial_key && k.kinds.size() == values.size();
  for (std::size_t i = 0; same && i < values.size(); ++i)
    same = values[i] && k.kinds[i].first == values[i]->DataType() && k.kinds[i].second == values[i]->IsNull();
  // Searching for 5 and then for 7 in the same integer field only swaps the constant. Searching
  // for a string next fails the type test, and the tree is built again.
  if (!same || !k.condition->RebindLocateValues(*this, values)) {
    // Emptied before the build, so a build that throws leaves no half-valid entry behind.
    k = KeptLocate{};
    auto expression = sql::CreateExpression();
    expression->BuildLocateCondition(*this, names, case_insensitive, partial_key, values);
    // When conditions are not to be kept, the expression lives for this one search only.
    if (!KeepLocateCondition) return t.LocateRecord(*this, expression.get());
    k.condition = std::move(expression);
    k.table = &t;
    k.stamp = t.StructureStamp();
    k.field_count = FieldDefs.GetCount();
    k.names = std::move(names);
    k.case_insensitive = case_insensitive;
    k.partial = partial_key;
    for (const sql::TVFSVariant* v : values)
      k.kinds.emplace_back(v ? v->DataType() : sql::TVFSBaseFieldType{}, v ? v->IsNull() : true);
  }
  try {
    return t.LocateRecord(*this, k.condition.get());
  } catch (...) {
    // A search that failed half-way may leave the tree part-way reshaped.
    m_kept_locate = KeptLocate{};
    throw;
  }
}

bool TVFSLocalCursor::GotoKey(bool nearest) {
  return table(10015).FindKey(*this, nearest ? sql::sk::AfterOrEqual : sql::sk::Equal);
}

bool TVFSLocalCursor::LocateByComparison(const std::string& field_name, const std::string& op,
                                         const sql::TVFSVariant& value) {
  TVFSTableData& t = table(10015);
  auto expression = sql::CreateExpression();
  // Built anew for each call; the condition kept by Locate is neither used nor disturbed.
  expression->BuildFieldComparison(*this, field_name, value, op);
  return t.LocateRecord(*this, expression.get());
}

// --- BLOBs -----------------------------------------------------------------------------------

sql::TStream* TVFSLocalCursor::OpenBlob(bool is_insert, bool is_edit, bool is_browse, std::int32_t mode,
                                        std::int32_t visible_field) {
  TVFSTableData& t = table(10015);
  TVFSTableDataLock lock(t);
  check_connection_locked();
  // The opening itself, shared by the path without locks and the one under a read lock.
  auto open_step = [&]() -> sql::TStream* {
    if (visible_field < 0 || visible_field >= VisibleFieldDefs.GetCount())
      RaiseFmt(10110, "Invalid field number - FieldNo = %d, FieldCount = %d", visible_field,
               VisibleFieldDefs.GetCount());
    const std::int32_t stored = VisibleFieldDefs.GetItem(visible_field)->FieldNo;
    const bool writes = mode == bomWrite || mode == bomReadWrite;
    if (writes) {
      // Two writable streams on one field would each store their own version at close, so the
      // second is refused. Streams opened for reading may exist beside a writable one.
      for (const auto& s : OpenBlobs) {
        const auto* b = dynamic_cast<const TVFSLocalBLOBStream*>(s.get());
        if (b && b->FieldNo() == stored && (b->Mode() == bomWrite || b->Mode() == bomReadWrite))
          RaiseFmt(10115, "BLOB field already opened. FieldNo = %d, FieldName = %s", stored,
                   FieldDefs.GetItem(stored)->Name);
      }
    }
    std::unique_ptr<sql::TStream> stream(t.OpenBlobStream(*this, is_insert, mode, stored));
    if (!stream) Raise(10113, "Nil pointer occured");
    OpenBlobs.push_back(std::move(stream));
    // The cursor keeps ownership. The pointer is good until CloseBlob, a post, a cancel or a close
    // of the cursor removes the stream.
    return OpenBlobs.back().get();
  };
  if (!multi_user_disk()) return open_step();
  // A lock that cannot be had gives null, not an exception, so callers have to test the result.
  if (!DiskTable::lock_table(t, session_id(), tlkRead, true, kPostLockPause, kPostLockAttempts)) return nullptr;
  sql::TStream* result = nullptr;
  try {
    bool present = true;
    // When browsing, another session may have deleted the record since it was read, so its
    // presence is checked first. With streams already open the check is left out, as a re-read
    // would disturb the buffer they belong to.
    if (is_browse && !is_insert && !is_edit && OpenBlobs.empty()) {
      void* position = SavePosition();
      present = reread_current();
      RestorePosition(position);
      FreePosition(position);
    }
    if (present) result = open_step();
  } catch (...) {
    DiskTable::unlock_table(t, session_id(), tlkRead, false);
    throw;
  }
  // The read lock covers only the opening, not the life of the stream.
  DiskTable::unlock_table(t, session_id(), tlkRead, false);
  return result;
}

void TVFSLocalCursor::close_stream(std::size_t index) {
  if (!OpenBlobs[index]) Raise(10120, "Nil pointer occured");
  auto* b = dynamic_cast<TVFSLocalBLOBStream*>(OpenBlobs[index].get());
  if (b && m_table && (b->Mode() == bomWrite || b->Mode() == bomReadWrite)) {
    m_table->WriteBlobStream(*this, b->FieldNo(), *b);
    // A writable stream that was never written has changed nothing, so a disk table drops the
    // cached value and the field keeps what is stored.
    if (!b->Modified && DiskTable::is(m_table)) m_table->FreeBlobCache(RecordBuffer, b->FieldNo());
  }
  if (b) b->Wrapper = nullptr;
  // Destroys the stream and moves the later ones down by one, so a loop that calls this must stay
  // at the same index.
  OpenBlobs.erase(OpenBlobs.begin() + static_cast<std::ptrdiff_t>(index));
}

void TVFSLocalCursor::CloseBlob(std::int32_t visible_field) {
  TVFSTableData& t = table(10015);
  TVFSTableDataLock lock(t);
  if (visible_field < 0 || visible_field >= VisibleFieldDefs.GetCount())
    RaiseFmt(10118, "Invalid field number - FieldNo = %d, FieldCount = %d", visible_field,
             VisibleFieldDefs.GetCount());
  const std::int32_t stored = VisibleFieldDefs.GetItem(visible_field)->FieldNo;
  for (std::size_t i = 0; i < OpenBlobs.size();) {
    if (!OpenBlobs[i]) Raise(10120, "Nil pointer occured");
    const auto* b = dynamic_cast<const TVFSLocalBLOBStream*>(OpenBlobs[i].get());
    // Goes on after a match, because one field can have several streams open, for instance two for
    // reading.
    if (b && b->FieldNo() == stored) close_stream(i);
    else ++i;
  }
}

// Post and Cancel close only the writable streams and leave readers open; closing the cursor
// closes all of them.
void TVFSLocalCursor::FreeBlobStreams(bool writable_only) {
  // Each qualifying stream is closed once and leaves the list, so the walk
  // ends whatever the streams are.
  for (std::size_t i = 0; i < OpenBlobs.size();) {
    if (!OpenBlobs[i]) Raise(10121, "Nil pointer occured");
    const auto* b = dynamic_cast<const TVFSLocalBLOBStream*>(OpenBlobs[i].get());
    const bool writes = b && (b->Mode() == bomWrite || b->Mode() == bomReadWrite);
    if (!writable_only || writes) close_stream(i);
    else ++i;
  }
}

// --- the rest --------------------------------------------------------------------------------

std::int64_t TVFSLocalCursor::GetLastAutoincValue(std::int32_t field_no) {
  return table(10015).GetLastAutoincValue(field_no, Session);
}

void TVFSLocalCursor::BeginBatch() {
  // Inside a transaction no batch is started, since the transaction's own commit or rollback
  // settles the changes.
  if (!in_transaction()) UpdatePending = true;
}

void TVFSLocalCursor::HoldStateInBatch() {
  // The state is held only within a batch on a disk table, so callers may ask for it at any time.
  if (!UpdatePending || in_transaction() || !m_table || !DiskTable::is(m_table)) return;
  DiskTable::of(*m_table).HoldState(session_id());
}

void TVFSLocalCursor::EndHeldState() {
  if (m_table && DiskTable::is(m_table)) DiskTable::of(*m_table).EndHeldState();
}

void TVFSLocalCursor::EndBatch() {
  if (in_transaction() || !UpdatePending) return;
  // The flag falls before the commit, so a commit that throws does not leave the cursor in a
  // batch.
  UpdatePending = false;
  if (m_table && DiskTable::is(m_table)) m_table->CommitChanges(session_id(), false);
}

void TVFSLocalCursor::CancelBatch() {
  if (in_transaction() || !UpdatePending) return;
  UpdatePending = false;
  // The counterpart of EndBatch: the same conditions, but the session's pending changes to a disk
  // table are thrown away.
  if (m_table && DiskTable::is(m_table)) m_table->DiscardChanges(session_id(), false);
}

bool TVFSLocalCursor::CheckConstraints(bool is_insert) {
  TVFSTableData& t = table(10015);
  if (!t.ConstraintManager) return true;
  // An insert has no earlier version of the record, so null is passed for it. Unlike in store(),
  // an exception goes straight to the caller and LastError is not touched.
  return t.ConstraintManager->CheckConstraints(session_id(), RecordBuffer, true, false, CurrentRecordID, is_insert,
                                               is_insert ? nullptr : OldRecordBuffer);
}

}  // namespace nelvo::vfs
