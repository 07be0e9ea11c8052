/*
 * Carries out the work on one table: installing definitions, tracking open cursors, changing
 * indexes, and inserting, updating and deleting records. The detail is left to the field, index,
 * constraint, record and page managers, which are called here in a set order. Record changes share
 * one flow that alters the record and its index keys and then commits, or on a refusal or a throw
 * discards and reloads. Inside a transaction that flow neither commits nor discards, so the
 * changes wait for the transaction's end. Field definitions must be set before a cursor can be
 * prepared.
 */
#include "vfs/table_data.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "sqlbase/excepts.h"
#include "sqlbase/memory.h"
#include "sqlbase/types.h"
#include "vfs/database_data.h"

namespace nelvo::vfs {

using sql::MemoryManager;
using sql::Raise;
using sql::RaiseFmt;
using sql::TVFSCursor;

namespace {

// A block of the memory manager freed on every path out.
struct ScopedMem {
  void* p = nullptr;
  ~ScopedMem() {
    // An exception that leaves a destructor ends the program, so a failing free is swallowed.
    try {
      MemoryManager().FreeAndNillMem(p);
    } catch (...) {
    }
  }
};

// A cursor position saved and put back on every path out.
class SavedPosition {
 public:
  // A null cursor is allowed and makes both ends do nothing, so callers without a cursor need no
  // branch of their own.
  explicit SavedPosition(TVFSCursor* cursor) : m_cursor(cursor) {
    if (m_cursor) m_position = m_cursor->SavePosition();
  }
  ~SavedPosition() {
    if (!m_cursor) return;
    m_cursor->RestorePosition(m_position);
    m_cursor->FreePosition(m_position);
  }
  // Two copies would free the same saved position twice.
  SavedPosition(const SavedPosition&) = delete;
  SavedPosition& operator=(const SavedPosition&) = delete;

 private:
  TVFSCursor* m_cursor;
  void* m_position = nullptr;
};

}  // namespace

// A set UpdatePending counts as a transaction even with no session attached. Callers use the
// answer to leave changes uncommitted and, after a failure, undiscarded.
bool CursorInTransaction(const TVFSCursor& cursor) {
  return (cursor.Session && cursor.Session->InTransaction) || cursor.UpdatePending;
}

namespace {
// One counter for the whole process, so two tables do not get the same stamp. TouchStructure adds
// one to the old value, which makes the first stamp 1. Relaxed order is enough because only the
// distinct numbers matter; no other data is published through the counter.
std::atomic<std::uint64_t> g_structure_stamps{0};
}  // namespace

TVFSTableData::TVFSTableData(TVFSDatabaseData& database_data) : DatabaseData(database_data) { TouchStructure(); }

void TVFSTableData::TouchStructure() { m_structure_stamp = g_structure_stamps.fetch_add(1, std::memory_order_relaxed) + 1; }

TVFSTableData::~TVFSTableData() {
  // Held through the whole teardown, including the removal from Tables, so a thread that takes the
  // database lock does not find a half-destroyed table in the list.
  TVFSDatabaseDataLock lock(DatabaseData);
  // The record manager may reach the other managers while it goes: it goes first.
  RecordManager.reset();
  IndexManager.reset();
  ConstraintManager.reset();
  FieldManager.reset();
  std::erase(DatabaseData.Tables, this);
}

// The table has no lock of its own: locking one table locks its database, and so the database's
// other tables too.
void TVFSTableData::Lock() { DatabaseData.Lock(); }
void TVFSTableData::Unlock() { DatabaseData.Unlock(); }

// Writes the new IDs into the caller's definitions, which is why SetDefinitions passes copies of
// its const arguments.
void TVFSTableData::AssignObjectIDs(sql::TVFSMetaObjectDefs& defs) {
  for (std::int32_t i = 0; i < defs.GetCount(); ++i) defs.GetItem(i)->ObjectID = DatabaseData.GetNextObjectID();
}

std::int32_t TVFSTableData::GetMemoryRecordSize() const {
  if (!FieldManager || FieldManager->FieldDefs.GetCount() == 0)
    Raise(10131, "Error creating table - no fields were specified");
  return FieldManager->FieldDefs.GetMemoryRecordSize();
}

// --- definitions ----------------------------------------------------------------------

void TVFSTableData::SetFieldDefs(sql::TVFSFieldDefs& defs) {
  TouchStructure();
  if (!FieldManager) FieldManager = std::make_unique<TVFSBaseFieldManager>(this);
  AssignObjectIDs(defs);
  FieldManager->FieldDefs.Assign(defs);
  // Offsets follow from the definitions now in the manager, so this must come after Assign.
  FieldManager->RecalculateOffsets();
  FieldManager->ResetAutoincValues();
}

void TVFSTableData::SetIndexDefs(sql::TVFSIndexDefs& defs) {
  TouchStructure();
  if (!IndexManager) IndexManager = std::make_unique<TVFSBaseIndexManager>(*this, nullptr);
  AssignObjectIDs(defs);
  IndexManager->AssignIndexDefs(defs);
}

void TVFSTableData::SetDefinitions(const sql::TVFSFieldDefs& fields, const sql::TVFSIndexDefs& indexes,
                                   const sql::TVFSConstraintDefs& constraints) {
  sql::TVFSFieldDefs f;
  f.Assign(fields);
  sql::TVFSIndexDefs i;
  i.Assign(indexes);
  sql::TVFSConstraintDefs c;
  c.Assign(constraints);
  // Fields and indexes go first so that they are in place when SetConstraintDefs resolves the
  // constraints.
  SetFieldDefs(f);
  SetIndexDefs(i);
  SetConstraintDefs(c);
}

void TVFSTableData::SetConstraintDefs(sql::TVFSConstraintDefs& defs) {
  TouchStructure();
  if (!ConstraintManager) ConstraintManager = std::make_unique<TVFSBaseConstraintManager>(*this);
  AssignObjectIDs(defs);
  const std::string table = wide_to_ansi(TableName);
  for (std::int32_t i = 0; i < defs.GetCount(); ++i) {
    sql::TVFSConstraintDef* d = defs.GetItem(i);
    // An unsupported type raises before the manager's own list is assigned, so that list stays as
    // it was; the caller's definitions already carry new IDs by then.
    switch (d->ConstraintType) {
      case sql::ck::Primary: case sql::ck::Unique: case sql::ck::NotNull: case sql::ck::Check: break;
      default: Raise(30058, "Not implemented yet");
    }
    d->ReservedRef2.Name = table;
  }
  ConstraintManager->ConstraintDefs.Assign(defs);
  ConstraintManager->ResolveConstraints();
  ConstraintManager->GenerateConstraintNames();
}

std::int32_t TVFSTableData::PrepareCursor(TVFSCursor& cursor) {
  // The cursor lays out the rest of its buffer (record id, bookmark flag,
  // calculated fields) after these bytes itself, from the same definitions.
  const std::int32_t size = GetMemoryRecordSize();
  // GetMemoryRecordSize has just raised if there was no field manager or no field, so item 0
  // exists here.
  cursor.DataOffset = FieldManager->FieldDefs.GetItem(0)->MemoryOffset;
  return size;
}

// Does nothing inside a transaction or for a table without a page manager.
void TVFSTableData::CommitChanges(std::int32_t session, bool in_transaction) {
  if (!in_transaction && PageManager) PageManager->CommitSession(session);
}

void TVFSTableData::DiscardChanges(std::int32_t session, bool in_transaction) {
  if (!in_transaction && PageManager) PageManager->RollbackSession(session);
}

// --- table-level changes -------------------------------------------------------------

void TVFSTableData::DropTable(TVFSCursor* /*cursor*/, bool force) {
  TVFSTableDataLock lock(*this);
  TouchStructure();
  // Only this test is made here; nothing is removed. The caller's own cursor gets no exception:
  // while attached, it blocks the drop unless force is set.
  if (!force && !Cursors.empty())
    RaiseFmt(20017, "Cannot delete table '%s'. Table is open by another dataset", wide_to_ansi(TableName));
}

// Resets the autoincrement values and empties the indexes; the records themselves are not touched
// here. The definitions stay, so the structure stamp does too.
void TVFSTableData::EmptyTable(TVFSCursor* cursor) {
  TVFSTableDataLock lock(*this);
  if (FieldManager) FieldManager->ResetAutoincValues();
  if (IndexManager) IndexManager->EmptyAllIndexes(CursorSessionID(cursor));
}

void TVFSTableData::RenameTable(const WideString& new_name, TVFSCursor* /*cursor*/) {
  TVFSTableDataLock lock(*this);
  TouchStructure();
  // There is no force here: attached cursors, the caller's own included, must be detached before a
  // rename.
  if (!Cursors.empty())
    RaiseFmt(10150, "Cannot rename table '%s'. Table is open by another dataset", wide_to_ansi(TableName));
  TableName = new_name;
}

void TVFSTableData::AttachCursor(TVFSCursor& cursor) {
  TVFSTableDataLock lock(*this);
  add_cursor_locked(cursor);
}

void TVFSTableData::DetachCursor(TVFSCursor& cursor) {
  TVFSTableDataLock lock(*this);
  remove_cursor_locked(cursor);
}

void TVFSTableData::add_cursor_locked(TVFSCursor& cursor) {
  // A second attach of the same cursor is ignored, so the list holds it once.
  if (std::find(Cursors.begin(), Cursors.end(), &cursor) == Cursors.end()) Cursors.push_back(&cursor);
}

void TVFSTableData::remove_cursor_locked(TVFSCursor& cursor) {
  std::erase(Cursors, &cursor);
  // Both lists are keyed by the cursor's address. A later cursor may be created at the same
  // address and would otherwise pick up the entries of the dead one.
  std::erase_if(m_position_caches, [&](const auto& entry) { return entry.first == &cursor; });
  std::erase_if(m_kept_ranges, [&](const auto& entry) { return entry.first == &cursor; });
}

void TVFSTableData::RenameField(const std::string& old_name, const std::string& new_name) {
  TVFSTableDataLock lock(*this);
  TouchStructure();
  sql::TVFSFieldDef* field = FieldManager ? FieldManager->FieldDefs.FindByName(old_name) : nullptr;
  if (!field) RaiseFmt(30343, "Field '%s' not found", old_name);
  const sql::TVFSFieldDef* other = FieldManager->FieldDefs.FindByName(new_name);
  // Finding the field itself under the new name is no clash, so such a rename goes through.
  if (other && other != field)
    RaiseFmt(30344, "Cannot rename field '%s'. Field '%s' already exists", old_name, new_name);
  field->Name = new_name.substr(0, 255);
  // Takes the stored name, not new_name, so that index columns and the field definition agree
  // after the cut to 255.
  if (IndexManager) IndexManager->RenameIndexColumn(old_name, field->Name);
}

void TVFSTableData::CreateIndex(sql::TVFSIndexDef& def, TVFSCursor* cursor) {
  TVFSTableDataLock lock(*this);
  TouchStructure();
  SavedPosition position(cursor);
  // The index is checked exactly where its constraint will check inserts.
  const bool keyed = !def.Temporary && !(cursor && cursor->Temporary) && ConstraintManager;
  // A temporary index, an index made through a temporary cursor, and a table without a constraint
  // manager get neither the duplicate check nor a constraint. A null cursor counts as not
  // temporary.
  IndexManager->AddIndex(cursor, def, keyed && TVFSBaseIndexManager::RefuseDuplicateKeys);
  if (keyed) ConstraintManager->AddIndexConstraint(def);
}

void TVFSTableData::DropIndex(std::int32_t index_id, TVFSCursor* cursor) {
  TVFSTableDataLock lock(*this);
  TouchStructure();
  if (cursor && !cursor->Temporary && ConstraintManager) {
    // Looked up before the index is dropped, while its definition can still tell whether it is
    // temporary and so has no constraint to remove.
    const auto* def = static_cast<const sql::TVFSIndexDef*>(IndexManager->IndexDefs.FindByObjectID(index_id));
    if (def && !def->Temporary) ConstraintManager->DropIndexConstraint(index_id);
  }
  IndexManager->DropIndex(CursorSessionID(cursor), index_id);
}

void TVFSTableData::DropAllIndexes(TVFSCursor* cursor) {
  TVFSTableDataLock lock(*this);
  // Takes the first index until none is left, since the list shrinks with each drop. DropIndex
  // takes the table lock again, so that lock must be re-entrant.
  while (IndexManager && IndexManager->IndexDefs.GetCount() > 0)
    DropIndex(IndexManager->IndexDefs.GetIndexDef(0)->ObjectID, cursor);
}

void TVFSTableData::EmptyAllIndexes(std::int32_t session) {
  TVFSTableDataLock lock(*this);
  if (IndexManager) IndexManager->EmptyAllIndexes(session);
}

void TVFSTableData::CreateIndexForFields(TVFSCursor& cursor, const std::vector<WideString>& names,
                                         std::string& index_name, bool& created, const std::vector<std::string>& cases,
                                         const std::vector<std::string>& directions) {
  TVFSTableDataLock lock(*this);
  SavedPosition position(&cursor);
  const std::int32_t session = CursorSessionID(&cursor);
  const bool in_transaction = CursorInTransaction(cursor);
  try {
    const std::int32_t id = IndexManager->FindOrCreateIndexForFields(cursor, names, created, cases, directions);
    const auto* def = static_cast<const sql::TVFSIndexDef*>(IndexManager->IndexDefs.FindByObjectID(id));
    if (!def) RaiseFmt(10324, "Cannot find index by ID = %d", id);
    index_name = def->Name;
    // A throw from the commit itself also reaches the handler below and is discarded like a failed
    // search or build.
    CommitChanges(session, in_transaction);
  } catch (...) {
    DiscardChanges(session, in_transaction);
    throw;
  }
}

bool TVFSTableData::HasIndexForFields(TVFSCursor& cursor, const std::vector<WideString>& names,
                                      const std::vector<std::string>& cases,
                                      const std::vector<std::string>& directions) {
  TVFSTableDataLock lock(*this);
  return IndexManager->HasIndexForFields(names, directions, cursor.FieldDefs, CursorSessionID(&cursor), cases);
}

bool TVFSTableData::HasDuplicateKey(std::int32_t session, std::int32_t index_id,
                                    const TVFSRecordID& /*current_record_id*/, bool is_insert,
                                    const void* old_record_buffer, const void* record_buffer) {
  TVFSTableDataLock lock(*this);
  // With no records there is nothing to clash with, so the index is not asked.
  if (!RecordManager || RecordManager->RecordCount == 0) return false;
  TVFSIndex* index = IndexManager->GetIndex(index_id);
  if (is_insert) return !index->CanInsertKey(session, record_buffer);
  return !index->CanUpdateKey(session, old_record_buffer, record_buffer);
}

// The base comes from the index, so a number has meaning only for the index it was made with;
// BitIndexToKeyPath needs the same ID to turn it back.
std::int64_t TVFSTableData::KeyPathToBitIndex(std::int32_t index_id, const TVFSKeyPath& path) {
  return path.ToNumber(IndexManager->GetIndex(index_id)->GetPathBase());
}

void TVFSTableData::BitIndexToKeyPath(std::int32_t index_id, TVFSKeyPath& path, std::int64_t bit) {
  path.FromNumber(bit, IndexManager->GetIndex(index_id)->GetPathBase());
}

void TVFSTableData::FreeRecordBlobCaches(void* record_buffer) {
  if (!FieldManager || !FieldManager->HasBlobFields()) return;
  for (std::int32_t i = 0; i < FieldManager->FieldDefs.GetCount(); ++i)
    if (sql::IsBlobBaseType(FieldManager->FieldDefs.GetItem(i)->BaseFieldType)) FreeBlobCache(record_buffer, i);
}

void TVFSTableData::AfterRollback(sql::TVFSBaseSession* session) {
  TVFSTableDataLock lock(*this);
  if (!IndexManager) return;
  // Only this session's cursors: another session's changes were not rolled back.
  const std::vector<TVFSCursor*> cursors = Cursors;
  // Runs over a copy, so a refresh that attaches or detaches a cursor cannot invalidate the loop.
  for (TVFSCursor* c : cursors) {
    if (c->Session != session) continue;
    bool rebuilt = false;
    IndexManager->RefreshTemporaryIndexes(*c, rebuilt);
  }
}

// --- navigation -------------------------------------------------------------------------

void TVFSTableData::GetRecordByNavigation(std::int32_t session, TVFSNavigationInfo& info,
                                          std::int32_t update_counter, TVFSIndexPositionCache* cache) {
  if (!RecordManager) Raise(10015, "Nil pointer occured");
  if (!IndexManager) Raise(10380, "Nil pointer occured");
  if (!info.RecordBuffer) Raise(10016, "Nil pointer occured");
  // An IndexID of -1 means no index. Rereading the current record needs no order, so grmCurrent
  // goes to the record manager even when an index is set.
  if (info.IndexID != -1 && info.Mode != grmCurrent) IndexManager->GetRecordByIndex(session, info, update_counter, cache);
  else RecordManager->GetRecord(session, info);
}

// --- the shared change flows ------------------------------------------------------------

void TVFSTableData::undo_failed_change(TVFSCursor& cursor, const char* what) {
  if (what) cursor.LastErrorText = what;
  if (CursorInTransaction(cursor)) return;
  const std::int32_t session = CursorSessionID(&cursor);
  // The reload must follow the discard; the other way round it could pick up the changes about to
  // be thrown away.
  DiscardChanges(session, false);
  ReloadState(session);
}

void TVFSTableData::include_in_bitmap(TVFSCursor& cursor) {
  auto* bitmap = dynamic_cast<TVFSRecordBitmap*>(cursor.RecordBitmap.get());
  if (!bitmap || !bitmap->Valid) return;
  // Works on CurrentRecordID, so an insert must have stored the record first. An updated record
  // that no longer matches is taken out of the bitmap.
  if (RecordMatchesCursor(cursor)) bitmap->Include(cursor.CurrentRecordID);
  else bitmap->Exclude(cursor.CurrentRecordID);
}

// Runs one record change under the caller's table lock. `change` returns
// false when the record manager refused the record. A refusal or a throw
// ends the change as failed and undoes what it wrote outside a
// transaction (a throw then passes on); otherwise the change is committed
// (or kept for the transaction) and ends as done.
template <class Change>
bool TVFSTableData::run_change(TVFSCursor& cursor, std::int32_t session, Change&& change) {
  try {
    if (!change()) {
      EndRecordChange(cursor, false);
      undo_failed_change(cursor, nullptr);
      return false;
    }
    AfterRecordChange(session);
    // Inside the try, so a commit that throws is undone like a failed change.
    CommitChanges(session, CursorInTransaction(cursor));
  } catch (const std::exception& e) {
    EndRecordChange(cursor, false);
    undo_failed_change(cursor, e.what());
    throw;
  } catch (...) {
    EndRecordChange(cursor, false);
    undo_failed_change(cursor, nullptr);
    throw;
  }
  // Outside the try: a throw from here must not reach the handlers, which would treat a finished
  // change as failed.
  EndRecordChange(cursor, true);
  return true;
}

// Under the table lock, before a record change: the managers and the
// cursor's record are there (the caller's codes otherwise); the cursor's
// session.
std::int32_t TVFSTableData::change_session(TVFSCursor& cursor, std::int32_t nil_manager_code,
                                           std::int32_t nil_buffer_code) {
  if (!RecordManager || !IndexManager) Raise(nil_manager_code, "Nil pointer occured");
  if (!cursor.RecordBuffer) Raise(nil_buffer_code, "Nil pointer occured");
  return CursorSessionID(&cursor);
}

bool TVFSTableData::DoInsertRecord(TVFSCursor& cursor, std::int32_t nil_manager_code, std::int32_t nil_buffer_code) {
  TVFSTableDataLock lock(*this);
  const std::int32_t session = change_session(cursor, nil_manager_code, nil_buffer_code);
  return run_change(cursor, session, [&] {
    BeforeStoreRecord(cursor, session);
    // The store comes before the bitmap and the keys, which need the new record in the cursor; a
    // refusal returns with both untouched.
    if (!RecordManager->InsertRecord(session, cursor.RecordBuffer, cursor.CurrentRecordID)) return false;
    include_in_bitmap(cursor);
    IndexManager->InsertRecordKeys(cursor);
    cursor.AtBOF = cursor.AtEOF = false;
    return true;
  });
}

bool TVFSTableData::DoUpdateRecord(TVFSCursor& cursor, std::int32_t nil_manager_code, std::int32_t nil_buffer_code) {
  TVFSTableDataLock lock(*this);
  const std::int32_t session = change_session(cursor, nil_manager_code, nil_buffer_code);
  return run_change(cursor, session, [&] {
    // The call with true takes the old keys out while the old record is still stored; the one with
    // false puts the new keys in after the update.
    IndexManager->UpdateRecordKeys(cursor, true);
    BeforeStoreRecord(cursor, session);
    // A refusal comes after the old keys left the indexes.
    if (!RecordManager->UpdateRecord(session, cursor.RecordBuffer, cursor.CurrentRecordID)) return false;
    IndexManager->UpdateRecordKeys(cursor, false);
    include_in_bitmap(cursor);
    return true;
  });
}

bool TVFSTableData::DoDeleteRecord(TVFSCursor& cursor, std::int32_t nil_manager_code, std::int32_t nil_buffer_code) {
  TVFSTableDataLock lock(*this);
  const std::int32_t session = change_session(cursor, nil_manager_code, nil_buffer_code);
  FreeRecordBlobCaches(cursor.RecordBuffer);

  // Where the cursor lands: the next record, else the one before, else
  // before the first. Each probe reads into a scratch buffer (starting as a
  // copy of the record, whose key an index needs when the record is gone)
  // from the saved position and puts buffer and position back.
  TVFSRecordID landing;
  // The scratch takes the cursor buffer's place, so it is at least as large, though only the plain
  // record bytes are copied into it.
  const std::int64_t scratch_size = std::max<std::int64_t>(cursor.RecordBufferSize, GetMemoryRecordSize());
  auto probe = [&](std::uint8_t mode) {
    ScopedMem scratch;
    scratch.p = MemoryManager().AllocMem(scratch_size);
    std::memcpy(scratch.p, cursor.RecordBuffer, static_cast<std::size_t>(GetMemoryRecordSize()));
    SavedPosition restore(&cursor);
    // Locals go in reverse order: BufferBack returns the cursor's own buffer, then SavedPosition
    // restores the position, and ScopedMem frees the scratch last. In another order the cursor
    // could point at freed memory.
    struct BufferBack {
      TVFSCursor& c;
      void* b;
      ~BufferBack() { c.RecordBuffer = b; }
    } back{cursor, cursor.RecordBuffer};
    cursor.RecordBuffer = scratch.p;
    if (GetRecord(cursor, mode) != grOK) return false;
    landing = cursor.CurrentRecordID;
    return true;
  };
  // Both probes run before the delete, while the neighbours can still be found from the record. In
  // A, B, C, deleting B lands on C; deleting C finds no next and lands on B; deleting a lone A
  // finds neither.
  const bool landed = probe(grmNext) || probe(grmPrior);

  return run_change(cursor, session, [&] {
    BeforeRemoveRecord(cursor, session);
    IndexManager->DeleteRecordKeys(cursor);
    const std::int32_t noted = RecordManager->UpdateCounter;
    if (!RecordManager->DeleteRecord(session, cursor.CurrentRecordID)) return false;
    if (auto* bitmap = dynamic_cast<TVFSRecordBitmap*>(cursor.RecordBitmap.get()); bitmap && bitmap->Valid) {
      bitmap->Exclude(cursor.CurrentRecordID);
      // A bitmap that was current before the delete stays current: with noted at 7 and the manager
      // now at 8, a bitmap at 7 goes to 8, while one at 5 stays behind. With index field names the
      // counter is not carried forward.
      if (bitmap->UpdateCounter == noted && !cursor.HasIndexFieldNames())
        bitmap->UpdateCounter = RecordManager->UpdateCounter;
    }
    // The cursor moves only after the delete went through, so a refusal leaves it on its record.
    if (landed) {
      cursor.CurrentRecordID = landing;
      cursor.AtBOF = cursor.AtEOF = false;
    } else {
      cursor.AtBOF = true;
      cursor.AtEOF = false;
    }
    return true;
  });
}

}  // namespace nelvo::vfs
