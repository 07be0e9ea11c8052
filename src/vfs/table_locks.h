// Table and record locks between the connections sharing a database file in
// multi-user mode. A lock is a byte lock in the table's table-locks file;
// which kinds may coexist is the compatibility table below. The manager keeps
// per connection slot the locks it holds, answers repeats and covered kinds
// from memory, and reaches the file only for the first lock of a kind on a
// table and the last release of a placed one.
//
// Lock order: the manager's lock, then the table-locks file's whole-file
// lock, then lock bytes. Every retry loop leaves the manager's lock while it
// sleeps (on the core clock), so other threads can release what it waits for.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "vfs/control_files.h"

namespace nelvo::vfs {

class TVFSDiskPageManager;

// Row: the kind another slot holds; column: the kind requested.
bool LocksCompatible(std::int32_t held, std::int32_t requested);

class TVFSTableLockList {
 public:
  struct Entry {
    std::uint8_t Kind = 0;
    std::int32_t Table = -1;
    std::int32_t Count = 0;
    bool Placed = false;
    bool Flag = false;
  };
  // 20201 when entries are left (a list about to go must be empty).
  void CheckEmpty() const;

  // A covers B: A excludes at least what B excludes.
  static bool LockCovers(std::int32_t a, std::int32_t b);
  void AddLock(std::uint8_t kind, std::int32_t table, bool placed, bool flag);
  // Removes one hold (all when forced); true when an entry went and it was placed.
  bool RemoveLock(std::uint8_t kind, std::int32_t table, bool force, bool& removed);
  Entry* FindLock(std::uint8_t kind, std::int32_t table);
  Entry* FindLockWithFlag(std::uint8_t kind, std::int32_t table, bool flag);
  bool HasLock(std::uint8_t kind, std::int32_t table) { return FindLock(kind, table) != nullptr; }
  bool HasLockWithFlag(std::uint8_t kind, std::int32_t table, bool flag) {
    return FindLockWithFlag(kind, table, flag) != nullptr;
  }
  bool HasCoveringLock(std::uint8_t kind, std::int32_t table) const;
  static bool NeedsPlacing(const Entry& entry, std::uint8_t kind) { return !entry.Placed && LockCovers(kind, entry.Kind); }
  static void SetPlaced(Entry& entry) { entry.Placed = true; }
  std::vector<Entry>& Entries() { return m_entries; }
  void Clear() { m_entries.clear(); }

 private:
  std::vector<Entry> m_entries;
};

class TVFSDatabaseTableLockManager {
 public:
  TVFSDatabaseTableLockManager(std::int32_t slots, TVFSDiskPageManager& page_manager);
  ~TVFSDatabaseTableLockManager();

  void Lock() { m_lock.lock(); }
  void Unlock() { m_lock.unlock(); }

  bool LockTable(std::int32_t slot, std::uint8_t kind, TVFSTableLocksFile& file, std::int32_t tries,
                 std::uint32_t delay_ms, bool holds_manager_lock, bool flag);  // 20203
  bool UnlockTable(std::int32_t slot, std::uint8_t kind, bool force, bool only_if_held,
                   TVFSTableLocksFile& file);  // 20204
  bool LockRecord(std::int32_t slot, TVFSTableLocksFile& file, std::uint32_t delay_ms, std::int32_t tries,
                  TVFSRecordId record);  // 20205
  bool UnlockRecord(std::int32_t slot, TVFSTableLocksFile& file, TVFSRecordId record);  // 20206
  bool IsRecordLocked(std::int32_t slot, TVFSTableLocksFile& file, TVFSRecordId record);
  bool LockModifiedTables(std::int32_t slot);       // 20234
  bool UnlockTransactionTables(std::int32_t slot);  // 20204

  TVFSTableLockList& List(std::int32_t slot);

 private:
  // A shared read taken without the lock file; false leaves nothing set.
  bool try_read_without_file(std::int32_t slot, TVFSTableLocksFile& file);
  bool place_covered_locks(std::int32_t slot, std::uint8_t kind, TVFSTableLocksFile& file);
  // An entry of the table that the released kind covered and never placed.
  static bool has_covered_unplaced(TVFSTableLockList& list, std::int32_t table, std::uint8_t kind);
  bool ensure_write_locks(std::int32_t slot);
  // Leaves the manager's lock around a sleep.
  void pause(std::uint32_t ms);
  // A commit cut short by a dead process is rolled back before the table is used.
  void recover_if_needed();

  std::vector<TVFSTableLockList> m_lists;
  std::int32_t m_slots;
  std::recursive_mutex m_lock;
  TVFSDiskPageManager& m_pm;
};

}  // namespace nelvo::vfs
