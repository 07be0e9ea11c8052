// The database data of one database file: one object per open file and
// session name in a process. It owns the disk page manager, the control
// files (system directory, active-sessions file, table list) and the table
// lock manager while the file is open, connects and disconnects sessions in
// single-user or multi-user mode, creates new database files, hands out
// object ids and commits and rolls back a session's changes.
//
// Identity: sessions find this object by the file it stands for (device and
// inode of the opened file; the canonical path while the file is not open or
// does not exist yet) and by session name, compared without case. Two names
// of one file reach one object; two files whose names differ only in letter
// case stay two.
//
// Modes: single-user sessions all get session id 0 and the object holds
// every slot byte of the active-sessions file (the claim); when others are
// connected the claim fails and the object becomes read-only. Multi-user
// sessions hold one slot each; the slot is the session id.
//
// Lost connection: once the file handle is lost (the platform layer dropped
// its locks), every operation rolls the calling session's page changes back,
// drops the cached pages and answers 20302 until the sessions disconnect; the
// last disconnect closes the file and a fresh connect opens it anew.
//
// Lock order: the process-wide list, this object's lock, then the lock
// manager and the page manager's byte locks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vfs/control_files.h"
#include "vfs/database_data.h"
#include "vfs/disk_page_manager.h"
#include "vfs/disk_table_data.h"
#include "vfs/table_locks.h"

namespace nelvo::vfs {

// Which file a database data stands for.
struct TVFSFileIdentity {
  bool HasInode = false;
  dev_t Device = 0;
  ino_t Inode = 0;
  std::string CanonicalPath;

  // The identity of a name now: the file's device and inode when it exists,
  // and its canonical path in any case.
  static TVFSFileIdentity Of(const std::string& file_name);
  bool SameFile(const TVFSFileIdentity& other) const;
};

class TVFSDiskDatabaseData final : public TVFSDiskDatabaseBase {
 public:
  TVFSDiskDatabaseData(const std::string& file_name, bool read_only, std::int32_t max_connections,
                       const TVFSPassword& password, std::int32_t page_size, std::int32_t pages_per_extent,
                       const std::string& session_name);
  // Closes the file.
  ~TVFSDiskDatabaseData() override;

  void ConnectSession(sql::TVFSBaseSession& session) override;     // 20235, 20094
  void DisconnectSession(sql::TVFSBaseSession& session) override;
  bool FreeIfUnused() override;
  void GetTableNames(std::vector<std::string>& names) override;
  void CreateDatabase() override;
  TVFSTableData* CreateTableData(sql::TVFSCursor& cursor) override;
  std::int32_t GetNextObjectID() override;
  void Commit(sql::TVFSBaseSession& session, bool flush) override;  // 20233
  void Rollback(sql::TVFSBaseSession& session) override;
  void FlushBuffers() override;

  // 20302 once the handle was lost (the session's changes rolled back and
  // the cached pages dropped first); for the cursors of its tables.
  void CheckConnection(std::int32_t session_id) {
    TVFSDatabaseDataLock lock(*this);
    check_connection(session_id);
  }
  // The same for a caller that holds this database data's lock.
  void CheckConnectionLocked(std::int32_t session_id) { check_connection(session_id); }
  void OpenFile(sql::TVFSBaseSession& session, bool exclusive);
  // Whether `session` may settle the file's structure with no one else
  // using it: the file is writable, `session` is this object's only
  // session, and every session slot of the file is held: the single-user
  // claim, or in multi-user mode every other slot too until ReleaseSoleUse
  // (false when another connection holds one), so no one connects in
  // between. What another connection is in the middle of is never taken
  // for what a dead one left behind.
  bool HoldSoleUse(sql::TVFSBaseSession& session);
  void ReleaseSoleUse(sql::TVFSBaseSession& session);
  void CloseFile();
  bool IsOpen() const { return m_pm != nullptr; }
  const TVFSPassword& GetPassword() const { return m_password; }
  bool IsEncrypted();

  // The table list, for the disk table data; each under the lock. The list
  // is read again first: the caller holds the table-structure lock, and
  // another process may have changed the list since it was last read.
  void AddTable(std::int32_t table_id, const ByteString& name, std::int32_t metadata_start,
                std::int32_t most_updated_start, std::int32_t table_locks_start) override;  // 20129
  TVFSTableListItem GetTableInfo(const ByteString& name) override;                       // 20129
  void DeleteTable(const ByteString& name) override;                                     // 20130
  void RenameTable(const ByteString& name, const ByteString& new_name) override;         // 20131
  void ReloadTableList() override;
  TVFSDatabaseTableLockManager* TableLockManager() override { return m_lock_manager.get(); }
  std::int32_t SessionSlotCount() override { return MaxConnections; }

  // The database-wide table-structure lock (20210, 20211).
  void LockTables() override;
  void UnlockTables() override;
  std::int32_t GetActiveSessionCount();
  void TruncateFile();

  // Whether a session with this file name and session name belongs here.
  bool Matches(const TVFSFileIdentity& file, const std::string& session_name) const;

  TVFSDiskPageManager* DiskPageManager() const { return m_pm; }
  TVFSDatabaseTableLockManager* LockManager() const { return m_lock_manager.get(); }
  TVFSActiveSessionsFile* ActiveSessions() const { return m_sessions_file.get(); }
  TVFSTableListFile* TableList() const { return m_table_list.get(); }

  std::string FileName;
  bool ReadOnly = false;
  std::string SessionName;
  std::int32_t MaxConnections = 0;
  std::int32_t PageSize = 0;
  std::int32_t PagesPerExtent = 0;
  bool SingleUserClaimHeld = false;
  bool SoleUseHeld = false;  // multi-user: every slot held for HoldSoleUse

 private:
  // 20302 when the handle was lost; the session's page changes are rolled
  // back and the cached pages dropped first.
  void check_connection(std::int32_t session_id);
  void check_table_list(std::int32_t code) const;
  void close_file_quietly();
  // Frees the table data kept loaded without a cursor (their files and
  // managers stand on the page manager about to go).
  void free_kept_tables();

  TVFSPassword m_password;
  TVFSFileIdentity m_identity;
  TVFSDiskPageManager* m_pm = nullptr;  // owned through PageManager while open
  std::unique_ptr<TVFSSystemDirectory> m_directory;
  std::unique_ptr<TVFSActiveSessionsFile> m_sessions_file;
  std::unique_ptr<TVFSTableListFile> m_table_list;
  std::unique_ptr<TVFSDatabaseTableLockManager> m_lock_manager;
};

}  // namespace nelvo::vfs
