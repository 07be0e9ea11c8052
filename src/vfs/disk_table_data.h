// The table data of a table stored in the database file.
//
// A disk table is its entry in the table list (name, table id, where its
// three files start), a table-locks file, a metadata file (the definitions
// and the two index roots, zlib level 1) and a most-updated file (the
// autoincrement counters, UpdateCounter and RecordCount), plus its record
// pages, BLOB pages and index pages. The table data opens the table when the
// first cursor attaches; when the last one leaves it either closes it or
// keeps it loaded (definitions, managers, files; no table lock) for the next
// open, which checks the file's change counter in multi-user mode and rereads
// the most-updated record before it trusts what was kept. It creates,
// empties, renames and drops the table, and in multi-user mode wraps every
// access in the table locks and rereads the state other processes change.
//
// Most-updated record, little-endian, 12 + 8N bytes for N fields: int32 N,
// N int64 counters, int32 UpdateCounter, int32 low half of RecordCount.
//
// What must stay true:
//   - Both files are outside input: the most-updated record must have
//     exactly the size its field count gives, the metadata file a bounded
//     size and the definition loaders' checked lengths; damage raises an
//     engine error that names the table.
//   - Create and drop are each one change of the system session: the table
//     list entry comes and goes together with the table's pages, and a
//     failure rolls the whole change back (no entry without pages, no page
//     without an owner).
//   - A failed insert, update or delete outside a transaction or batch
//     leaves nothing among the session's changes (the base's rule), and the
//     state is reread from the most-updated file.
// Lock order: the database data's lock, the table-structure lock, then the
// table locks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vfs/blob_pages.h"
#include "vfs/control_files.h"
#include "vfs/database_data.h"
#include "vfs/disk_page_manager.h"
#include "vfs/internal_files.h"
#include "vfs/record_pages.h"
#include "vfs/table_data.h"
#include "vfs/table_locks.h"
#include "vfs/temporary_tables.h"

namespace nelvo::vfs {

// What a disk table needs of the database data of its file. The database
// data of a database file derives from it; every call runs under its lock.
class TVFSDiskDatabaseBase : public TVFSDatabaseData {
 public:
  TVFSDiskPageManager& DiskPages() { return static_cast<TVFSDiskPageManager&>(*PageManager); }
  // Nil while the file is not open.
  virtual TVFSDatabaseTableLockManager* TableLockManager() = 0;
  // The slot count of the active-sessions file (one lock slot per connection).
  virtual std::int32_t SessionSlotCount() = 0;
  // The table-structure lock (20210 when not had; 20211 when not released).
  virtual void LockTables() = 0;
  virtual void UnlockTables() = 0;
  // The table list, changed in memory and saved in the system session; the
  // caller commits or rolls back that session.
  virtual void AddTable(std::int32_t table_id, const ByteString& name, std::int32_t metadata_start,
                        std::int32_t most_updated_start, std::int32_t table_locks_start) = 0;
  virtual TVFSTableListItem GetTableInfo(const ByteString& name) = 0;
  virtual void DeleteTable(const ByteString& name) = 0;
  virtual void RenameTable(const ByteString& name, const ByteString& new_name) = 0;
  // After the system session was rolled back: the list in memory is read
  // again from the file.
  virtual void ReloadTableList() = 0;
};

// The largest metadata file accepted (definitions of the widest table by far).
inline constexpr std::int32_t kMaxTableMetadataSize = 16 * 1024 * 1024;

class TVFSDiskTableData : public TVFSTableData {
 public:
  explicit TVFSDiskTableData(TVFSDiskDatabaseBase& database_data);
  ~TVFSDiskTableData() override;

  // --- the virtual operations ------------------------------------------------------
  void CreateRecordManager() override;
  void SetFieldDefs(sql::TVFSFieldDefs& defs) override;
  void SetIndexDefs(sql::TVFSIndexDefs& defs) override;
  void SetConstraintDefs(sql::TVFSConstraintDefs& defs) override;  // 30040
  void CommitChanges(std::int32_t session, bool in_transaction) override;
  void DiscardChanges(std::int32_t session, bool in_transaction) override;
  // 20128 without fields; leaves the table closed and nothing behind on failure.
  void CreateTable(sql::TVFSCursor& cursor, const sql::TVFSFieldDefs& fields, const sql::TVFSIndexDefs& indexes,
                   const sql::TVFSConstraintDefs& constraints) override;
  void DropTable(sql::TVFSCursor* cursor, bool force) override;
  void EmptyTable(sql::TVFSCursor* cursor) override;
  void RenameTable(const WideString& new_name, sql::TVFSCursor* cursor) override;
  void AttachCursor(sql::TVFSCursor& cursor) override;  // 20242, 20208, 20209
  void DetachCursor(sql::TVFSCursor& cursor) override;
  void RenameField(const std::string& old_name, const std::string& new_name) override;
  void CreateIndex(sql::TVFSIndexDef& def, sql::TVFSCursor* cursor) override;
  void DropIndex(std::int32_t index_id, sql::TVFSCursor* cursor) override;
  std::int64_t GetBitmapSize(std::int32_t session) override;
  std::int64_t RecordIDToBitIndex(const TVFSRecordID& id) override;  // 20113 past int32
  void BitIndexToRecordID(TVFSRecordID& id, std::int64_t bit) override;
  void BeforeFreeRecordBuffer(void* record_buffer) override;
  std::uint8_t GetRecord(sql::TVFSCursor& cursor, std::uint8_t mode) override;
  bool LocateRecord(sql::TVFSCursor& cursor, sql::TVFSExpression* condition) override;  // 20214
  bool FindKey(sql::TVFSCursor& cursor, std::uint8_t condition_type) override;          // 20215
  void WriteBlobStream(sql::TVFSCursor& cursor, std::int32_t field_no, sql::TStream& stream) override;
  void FreeBlobCache(void* record_buffer, std::int32_t field_no) override;
  sql::TStream* OpenBlobStream(sql::TVFSCursor& cursor, bool inserting, std::int32_t mode,
                               std::int32_t field_no) override;
  void GetBlobData(sql::TVFSCursor& cursor, std::int32_t field_no, const void*& data, TVFSBlobDataInfo& info,
                   void* record_buffer) override;
  void SetBlobData(sql::TVFSCursor& cursor, std::int32_t field_no, const void* data, const TVFSBlobDataInfo& info,
                   void* record_buffer) override;
  void FreeBlobData(sql::TVFSCursor& cursor, std::int32_t field_no, void* record_buffer) override;
  bool InsertRecord(sql::TVFSCursor& cursor) override;  // 20135, 20136
  bool DeleteRecord(sql::TVFSCursor& cursor) override;  // 20137
  bool UpdateRecord(sql::TVFSCursor& cursor) override;  // 20138, 20139
  void SetRecNo(sql::TVFSCursor& cursor, std::int64_t rec_no) override;        // 20216
  std::int64_t GetRecNo(sql::TVFSCursor& cursor) override;                     // 20217
  void GotoRecordNumber(sql::TVFSCursor& cursor, std::int64_t rec_no) override;  // 20219
  std::int64_t GetRecordNumber(sql::TVFSCursor& cursor) override;                // 20220
  std::int64_t GetRecordCount(sql::TVFSCursor* cursor) override;                 // 20218
  std::int64_t GetLastAutoincValue(std::int32_t field_no, sql::TVFSBaseSession* session) override;
  void AfterRollback(sql::TVFSBaseSession* session) override;

  // --- the rest ---------------------------------------------------------------------
  // Frees the object when no cursor is attached and it keeps nothing
  // loaded; true when it did.
  bool FreeIfUnused();
  // Loaded with no cursor attached (see the top): such a table data holds no
  // table lock, and structure changes, exclusive and repair opens close it
  // before they open the table afresh.
  bool Kept() const { return m_kept; }
  // Closes a kept table; nothing when it is not kept.
  void DiscardKept();
  // True at once outside multi-user mode.
  bool LockTable(std::int32_t session, std::uint8_t kind, bool flag, std::uint32_t delay_ms, std::int32_t tries);
  bool UnlockTable(std::int32_t session, std::uint8_t kind, bool flag);
  bool LockRecord(std::int32_t session, const TVFSRecordID& id, std::uint32_t delay_ms, std::int32_t tries);
  bool UnlockRecord(std::int32_t session, const TVFSRecordID& id);
  bool IsRecordLocked(std::int32_t session, const TVFSRecordID& id);
  void ReleaseRecordBlobs(void* record_buffer);

  void CreateTableFiles();
  void OpenTableFiles(std::int32_t metadata_start, std::int32_t most_updated_start, std::int32_t locks_start);
  void DeleteTableFiles();
  void FreeTableFiles();
  void LoadMetadata(std::int32_t session);
  void SaveMetadata(std::int32_t session);
  void LoadMostUpdated(std::int32_t session);  // 20176, 20164
  // LoadMostUpdated before a change of `session` that writes the state
  // again (an insert: its autoinc values and counts). Skipped when the
  // state in memory is that session's view of the file already; from here
  // until the change has saved the state it counts as changing.
  void LoadMostUpdatedForChange(std::int32_t session);
  // The state in memory is about to change (it may be left so by a failed
  // change): the next change loads it again.
  void StateChanging() {
    m_state_current = false;
    m_look.Valid = false;
  }
  // Whether LoadMostUpdatedForChange would skip the load (tests).
  bool StateCurrentFor(std::int32_t session) const { return state_current(session); }
  // Off: every change loads the state (tests compare the two ways).
  static inline bool KeepStateInMemory = true;
  void SaveMostUpdated(std::int32_t session);  // 20164
  // For one copy that fills a batch of `session` and runs no other code
  // until EndHeldState, on a file no other process shares (else nothing):
  // the state its inserts change (record count, update counter, autoinc
  // values) stays in memory instead of being written after every row, and
  // EndHeldState writes it once; so are the record counts of the page the
  // inserts fill (TVFSDiskRecordManager::DeferPageCounts), and the keys that
  // arrive in order wait to go into their indexes in runs
  // (TVFSBTreeRecordIndex::DeferAppends). Nothing of a
  // batch is committed before the batch ends, so a crash finds what it
  // found before, and the commit the state every row's write would have
  // left. Meanwhile a load of the state or a commit of the session writes
  // what is held first; a rollback of the session drops it with the rows.
  void HoldState(std::int32_t session);
  // Writes the held state if a change moved it and ends the hold; a failed
  // write passes on, the hold ended.
  void EndHeldState();
  void ResetMostUpdatedFile(std::int32_t session);
  std::int32_t GetStoredRecordSize() const;  // 20142
  void CheckRecordPageIndex(std::int32_t session);
  void RepairRecordPageIndex(std::int32_t session);  // 10512
  void LoadStateWithRepair(sql::TVFSCursor& cursor);

  // The most-updated record's size for a field count.
  static std::int32_t MostUpdatedSize(std::int32_t field_count) { return 12 + 8 * field_count; }

  TVFSDiskDatabaseBase& DiskDatabase;
  std::int32_t TableID = -1;
  std::unique_ptr<TVFSTableLocksFile> LocksFile;
  std::unique_ptr<TVFSInternalDBTransactedAccessFile> MetadataFile;
  std::unique_ptr<TVFSInternalDBTransactedAccessFile> MostUpdatedFile;
  std::unique_ptr<TVFSDiskBlobManager> BlobManager;
  std::unique_ptr<TVFSTemporaryPageManager> TemporaryPageManager;
  bool OpenedExclusive = false;
  bool StructureChange = false;
  std::int32_t LastUpdateCounter = -1;

  TVFSDiskRecordManager* Records() const { return static_cast<TVFSDiskRecordManager*>(RecordManager.get()); }
  bool MultiUser() const { return DatabaseData.MultiUser; }

 protected:
  void ReloadState(std::int32_t session) override;
  // Stores the record's new BLOB values; deletes its stored ones; writes the
  // most-updated record.
  void BeforeStoreRecord(sql::TVFSCursor& cursor, std::int32_t session) override;
  void BeforeRemoveRecord(sql::TVFSCursor& cursor, std::int32_t session) override;
  void AfterRecordChange(std::int32_t session) override;
  // A failed change gives the buffer back the BLOB ids it had and keeps its
  // new values cached and modified, so that posting it again stores them; a
  // change that went through lets the stored values' cache items go.
  void EndRecordChange(sql::TVFSCursor& cursor, bool succeeded) noexcept override;

 private:
  // The read frame around a reading operation in multi-user mode; refused
  // answers false (the caller gives its own answer).
  enum class Frame { Full, NoIndexRefresh, Short };
  class ReadFrame;
  bool holds_table_lock(const sql::TVFSCursor& cursor) const;
  // Multi-user: the session holds a read or commit lock on the table, and
  // under it the table's state is known.
  bool state_locked(std::int32_t session);
  bool state_known(std::int32_t session);
  void set_table_lock_mark(const sql::TVFSCursor& cursor, bool held);
  // AttachCursor for a drop, an emptying or a rename: on failure a cursor
  // that was not attached before is detached again.
  void attach_for_change(sql::TVFSCursor& cursor);
  void open_table(sql::TVFSCursor& cursor);
  void close_table();
  // Whether the table may stay loaded when `cursor`, the last one, leaves.
  bool keepable(const sql::TVFSCursor& cursor) const;
  // Takes a kept table up for `cursor` when nothing it was loaded from can
  // have changed; false (the table closed) otherwise.
  bool reuse_kept(sql::TVFSCursor& cursor);
  // The change counter in the file's header (multi-user; commits move it).
  std::int32_t file_change_counter();
  bool m_kept = false;
  std::int32_t m_kept_counter = 0;
  // The state in memory (record count, update counter, autoinc values) is
  // exactly what LoadMostUpdated(m_state_session) would read while: no
  // change began since the load or save that noted it, no session of the
  // page manager committed or rolled back (what a session sees of the file
  // moves only then, and with its own writes, which all go through this
  // object), and the structure stamp stands (definitions, open and close).
  // Single-user only: a shared file changes from outside.
  bool m_state_current = false;
  std::int32_t m_state_session = 0;
  std::uint64_t m_state_ends = 0;
  std::uint64_t m_state_structure = 0;
  std::vector<unsigned char> m_state_buffer;  // SaveMostUpdated's
  // HoldState's: Unsaved while the state in memory is ahead of the file.
  struct Hold {
    bool Active = false;
    bool Unsaved = false;
    std::int32_t Session = 0;
  };
  Hold m_hold;
  void write_held_state();
  // Multi-user: the last full read frame of a cursor, which holds while the
  // state in memory is the one that frame loaded under the read lock: no
  // load or save of the state since, no page changed, committed or rolled
  // back in this process, the structure stamp stands. Counter: the header's
  // change counter as that frame found it under the lock (in state 2); while
  // the header still holds it, nothing was committed since, and the cursor's
  // next step may read without the lock (see ReadFrame).
  struct Look {
    bool Valid = false;
    std::int32_t Session = 0;
    const sql::TVFSCursor* Cursor = nullptr;
    bool CounterKnown = false;
    std::uint32_t Counter = 0;
    std::uint64_t Changes = 0, Ends = 0, Structure = 0;
    std::int32_t State = -1;
  };
  Look m_look;
  bool look_holds(std::int32_t session, const sql::TVFSCursor& cursor) const;
  void note_look(std::int32_t session, const sql::TVFSCursor& cursor, bool counter_known, std::uint32_t counter);
  bool state_current(std::int32_t session) const;
  void note_state(std::int32_t session);
  void make_managers();
  void free_managers();
  void refresh_temporary_indexes(sql::TVFSCursor& cursor, bool commit);
  // Rolls the system session back and rereads the table list.
  void undo_system_change();
  // Re-raises an engine error with the table's name added.
  [[noreturn]] void raise_damaged(const std::exception& e) const;

  std::vector<const sql::TVFSCursor*> m_table_locked;
  // The BLOB fields the change under way wrote or deleted, with the ids the
  // buffer had before.
  struct BlobChange {
    std::int32_t FieldNo;
    TVFSBlobID OldID;
    bool Written;
  };
  void* m_change_buffer = nullptr;
  std::vector<BlobChange> m_blob_changes;
};

}  // namespace nelvo::vfs
