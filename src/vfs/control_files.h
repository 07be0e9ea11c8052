// The control files of a database: the system directory (page 2: where the
// database-wide files start), the active-sessions file (one lock byte per
// connection slot), the table list (name -> table id and the start pages of
// the table's own files) and each table's table-locks file (the lock bytes
// of every slot for every lock kind, and each slot's locked record id).
//
// The directory and the table list are transacted files of the system
// session; the active-sessions and table-locks files are direct files whose
// bytes are only ever locked (record ids excepted), so every process sharing
// the database sees them at once. Slot claims run under the active-sessions
// file's whole-file lock so that two processes never claim the same slot.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/types.h"
#include "vfs/file_format.h"
#include "vfs/internal_files.h"

namespace nelvo::vfs {

class TVFSDiskPageManager;

enum TVFSSystemFileKind : std::uint8_t { sfTableList = 1, sfActiveSessions = 2 };

struct TVFSSystemDirectoryListItem {
  std::uint8_t Kind = 0;
  std::int32_t StartPage = -1;
};

class TVFSSystemDirectory {
 public:
  static constexpr std::int32_t kStartPage = 2;
  explicit TVFSSystemDirectory(TVFSPageManager& page_manager) : m_file(page_manager, ptFileSystemDirectory) {}
  void CreateDirectory();  // 30392
  void Load();
  void Save();
  void AddFile(std::uint8_t kind, std::int32_t start_page) { m_items.push_back({kind, start_page}); }
  std::int32_t FindFile(std::uint8_t kind) const;
  const std::vector<TVFSSystemDirectoryListItem>& Items() const { return m_items; }

 private:
  TVFSInternalDBTransactedAccessFile m_file;
  std::vector<TVFSSystemDirectoryListItem> m_items;
};

class TVFSActiveSessionsFile {
 public:
  explicit TVFSActiveSessionsFile(TVFSDiskPageManager& page_manager) : m_pm(page_manager) {}
  std::int32_t CreateFile(std::int32_t slot_count);
  void OpenFile(std::int32_t start_page);
  void CloseFile() { m_file.reset(); }
  std::int32_t SlotCount() const { return m_slots; }

  std::int32_t ConnectSession();                 // 20094; 20093
  void DisconnectSession(std::int32_t slot);     // 20095; 20096
  bool LockAllSessions();                        // 20240
  // A multi-user session's claim: every slot but its own `own`, or none
  // (false) when another connection holds one.
  bool LockOtherSessions(std::int32_t own);      // 20240
  // Every slot but `kept` (a multi-user session's own) when one is given.
  void UnlockAllSessions(std::int32_t kept = -1);  // 20241
  std::int32_t GetActiveSessionCount();          // 30484

 private:
  // Runs body under the whole-file lock; unlock_code names a failed lock
  // and a failed release alike.
  template <typename Body>
  auto locked(std::int32_t unlock_code, Body&& body);

  TVFSDiskPageManager& m_pm;
  std::unique_ptr<TVFSInternalDBDirectAccessFile> m_file;
  std::int32_t m_slots = 0;
};

inline constexpr std::int32_t kTableListItemSize = 272;
inline constexpr std::int32_t kMaxTableNameLength = 255;

struct TVFSTableListItem {
  ByteString Name;
  std::int32_t TableId = 0;
  std::int32_t MetadataStart = -1;
  std::int32_t MostUpdatedStart = -1;
  std::int32_t TableLocksStart = -1;
};

class TVFSTableListFile {
 public:
  explicit TVFSTableListFile(TVFSPageManager& page_manager) : m_pm(page_manager) {}
  std::int32_t CreateFile();
  void OpenFile(std::int32_t start_page);  // 30393
  void CloseFile() { m_file.reset(); }
  void Load();
  void Save();
  void AddTable(std::int32_t table_id, const ByteString& name, std::int32_t metadata_start,
                std::int32_t most_updated_start, std::int32_t table_locks_start);  // 30395
  TVFSTableListItem GetTableInfo(const ByteString& name) const;                    // 30396
  void DeleteTable(const ByteString& name);                                        // 30405
  void RenameTable(const ByteString& name, const ByteString& new_name);            // 30397
  bool TableExists(const ByteString& name) const { return IndexOfTable(name) >= 0; }
  // Loads the list again (under the database lock when the page manager is a
  // database file's, so another process's commit is never read half way).
  void GetTableNames(std::vector<ByteString>& names);
  std::int32_t IndexOfTable(const ByteString& name) const;
  const std::vector<TVFSTableListItem>& Items() const { return m_items; }

 private:
  void check_open(const char* operation) const;
  TVFSPageManager& m_pm;
  std::unique_ptr<TVFSInternalDBTransactedAccessFile> m_file;
  std::vector<TVFSTableListItem> m_items;
};

// The lock kinds of a table. Each of 0..5 has one lock byte per slot in the
// table-locks file; tlkExclusive is that file's whole-file lock and has no
// bytes of its own.
enum TVFSTableLockKind : std::uint8_t {
  tlkOpen = 0,
  tlkRead = 1,
  tlkWrite = 2,
  tlkTransactionWrite = 3,
  tlkCommit = 4,
  tlkRecord = 5,
  tlkExclusive = 6,
};
inline constexpr std::int32_t kTableLockKinds = 7;
inline constexpr std::int32_t kRecordIdSize = 6;

struct TVFSRecordId {
  std::int32_t PageNo = 0;
  std::int16_t Index = 0;
  bool operator==(const TVFSRecordId&) const = default;
};

class TVFSTableLocksFile {
 public:
  explicit TVFSTableLocksFile(TVFSDiskPageManager& page_manager) : m_pm(page_manager) {}
  std::int32_t CreateFile(std::int32_t slots);
  void OpenFile(std::int32_t start_page);
  void CloseFile() { m_file.reset(); }
  void DeleteFile();
  std::int32_t GetStartPageNo() const;  // 10483
  std::int32_t SlotCount() const { return m_slots; }
  bool IsOpen() const { return static_cast<bool>(m_file); }

  std::int32_t GetLockBytePosition(std::int32_t slot, std::int32_t kind) const { return kind * m_slots + slot; }
  std::int32_t GetRecordLockBytePosition(std::int32_t slot) const { return GetLockBytePosition(slot, tlkRecord); }
  // The locked record ids follow the last kind's lock bytes.
  std::int32_t GetRecordIdPosition(std::int32_t slot) const { return tlkExclusive * m_slots + kRecordIdSize * slot; }

  bool SetLockByte(std::int32_t slot, std::int32_t kind);       // 10489, 20200
  bool ClearLockByte(std::int32_t slot, std::int32_t kind);     // 10494
  bool IsLockedByOthers(std::int32_t slot, std::int32_t kind);  // 10490
  bool SetRecordLock(std::int32_t slot, TVFSRecordId record);   // 10491
  bool ClearRecordLock(std::int32_t slot);                      // 10492
  bool IsRecordLockedByOthers(std::int32_t slot, TVFSRecordId record);  // 10493
  bool LockFile();
  bool UnlockFile();
  // Whether any handle holds the whole-file lock (an error answers yes).
  bool IsFileLocked() { return !m_file || m_file->IsFileLocked(); }
  // Whether the kind may be set now given what the other slots hold; a set
  // flag lets a transaction's write (3) pass another slot's plain write (2).
  // Defined with the lock manager.
  bool CanSetLock(std::int32_t slot, std::int32_t kind, bool flag);
  TVFSInternalDBDirectAccessFile* File() { return m_file.get(); }

 private:
  TVFSInternalDBDirectAccessFile& file(std::int32_t code) const;
  bool others_locked(std::int32_t first, std::int32_t slot);

  TVFSDiskPageManager& m_pm;
  std::unique_ptr<TVFSInternalDBDirectAccessFile> m_file;
  std::int32_t m_slots = 0;
};

}  // namespace nelvo::vfs
