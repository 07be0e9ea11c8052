// The database data: the one shared object behind all sessions of this
// process that work on one database (a database file, "MEMORY" or "TEMP").
// It lists the connected sessions and the open table data, hands out table
// data by name and database-wide object ids, and commits and rolls back a
// session's changes. Its lock is the one under which every table data of
// the database works.
//
// Lock order within a process: the process-wide list (TDatabaseDataList),
// then a database data's lock, then what lies below it.
// Invariants:
//  1. The lock is re-entrant for its owning thread; Unlock drops one level.
//  2. A database data is in the process-wide list at most once and leaves it
//     when destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <atomic>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "sqlbase/cursor.h"
#include "vfs/page.h"

namespace nelvo::vfs {

class TVFSTableData;

// The database data's lock. Re-entrant: a table's calls nest (a post locks,
// then its insert, its duplicate checks and the reads it makes lock again),
// and a nested lock by the thread that holds it only counts up, without a
// call into the mutex. Only the holder ever finds its own id in m_owner (it
// stores it after taking the mutex and clears it before letting go), so a
// relaxed read cannot let another thread in.
class TVFSReentrantLock {
 public:
  void lock() {
    const std::thread::id me = std::this_thread::get_id();
    if (m_owner.load(std::memory_order_relaxed) == me) {
      ++m_depth;
      return;
    }
    m_mutex.lock();
    m_owner.store(me, std::memory_order_relaxed);
    m_depth = 1;
  }
  void unlock() {
    if (--m_depth != 0) return;
    m_owner.store(std::thread::id(), std::memory_order_relaxed);
    m_mutex.unlock();
  }

 private:
  std::mutex m_mutex;
  std::atomic<std::thread::id> m_owner{};
  std::uint32_t m_depth = 0;  // the holder's nesting; touched by the holder only
};

class TVFSDatabaseData {
 public:
  TVFSDatabaseData();
  // Frees every table data, leaves the process-wide list.
  virtual ~TVFSDatabaseData();
  TVFSDatabaseData(const TVFSDatabaseData&) = delete;
  TVFSDatabaseData& operator=(const TVFSDatabaseData&) = delete;

  // --- virtual operations, in declaration order ---------------------------------
  virtual void ConnectSession(sql::TVFSBaseSession& session);
  virtual void DisconnectSession(sql::TVFSBaseSession& session);
  // Frees the object when no session is connected; true when it did (the
  // object is gone then).
  virtual bool FreeIfUnused();
  virtual void GetTableNames(std::vector<std::string>& names);
  virtual void CreateDatabase() {}
  virtual TVFSTableData* CreateTableData(sql::TVFSCursor& cursor) = 0;
  virtual TVFSTableData* FindTableData(sql::TVFSCursor& cursor);
  virtual TVFSTableData* GetTableData(sql::TVFSCursor& cursor);
  virtual std::int32_t GetNextObjectID() = 0;
  virtual void Commit(sql::TVFSBaseSession& session, bool flush);
  virtual void Rollback(sql::TVFSBaseSession& session);
  virtual void FlushBuffers() {}

  // --- the rest ----------------------------------------------------------------
  void Lock() { m_lock.lock(); }
  void Unlock() { m_lock.unlock(); }
  // Without case, over GetTableNames.
  bool TableExists(const std::string& name);
  // FindTableData for a caller that holds this database data's lock.
  TVFSTableData* FindTableDataLocked(sql::TVFSCursor& cursor);

  std::vector<sql::TVFSBaseSession*> Sessions;  // not owned
  std::vector<TVFSTableData*> Tables;           // owned; a table data leaves the list when freed
  WideString DatabaseName;
  std::unique_ptr<TVFSPageManager> PageManager;
  bool MultiUser = false;

 private:
  TVFSReentrantLock m_lock;
  // FindTableData's name asked for last and its wide upper-cased form.
  std::string m_find_name;
  WideString m_find_wanted;
  bool m_find_known = false;
};

// Runs Lock/Unlock of a database data around a scope.
class TVFSDatabaseDataLock {
 public:
  explicit TVFSDatabaseDataLock(TVFSDatabaseData& d) : m_d(d) { m_d.Lock(); }
  ~TVFSDatabaseDataLock() { m_d.Unlock(); }
  TVFSDatabaseDataLock(const TVFSDatabaseDataLock&) = delete;
  TVFSDatabaseDataLock& operator=(const TVFSDatabaseDataLock&) = delete;

 private:
  TVFSDatabaseData& m_d;
};

// The process-wide list of database data that sessions search by database
// name. Items is read and changed only under Lock, which is re-entrant: a
// session finds, makes and frees database data under one hold of it.
struct TDatabaseDataList {
  std::recursive_mutex Lock;
  std::vector<TVFSDatabaseData*> Items;

  void Add(TVFSDatabaseData* data);
  void Remove(TVFSDatabaseData* data);
  // The entry whose DatabaseName equals name, nil when none.
  TVFSDatabaseData* Find(const WideString& name);
};
// The one list of the process; it outlives every database data.
TDatabaseDataList& DatabaseDataList();

}  // namespace nelvo::vfs
