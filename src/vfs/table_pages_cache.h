// Which cached pages a session may trust without asking the file, in a
// database shared between processes. A table's committed content cannot
// change while a session holds a read or commit lock on it, and every commit
// of a table changes its update counter (its state). So a page found current
// under state s stays current while the table's state is still s: each page
// keeps, per session, the state under which it was last found current, and
// this object keeps, per session and table, the lock counts and the state the
// session knows, and which table the session is working on.
//
// Invariant: a table's state is known only while the session holds at least
// one read or commit lock on it.
// Concurrency: callers hold the database data's lock; nothing here locks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace nelvo::vfs {

struct TVFSDTPCTableInfo {
  std::int32_t TableID = 0;
  std::int32_t ReadLocks = 0;
  std::int32_t CommitLocks = 0;
  bool Known = false;
  std::int32_t State = -1;
};

class TVFSDTPCSessionInfo {
 public:
  // Added when absent.
  TVFSDTPCTableInfo& FindTable(std::int32_t table_id);

  std::vector<TVFSDTPCTableInfo> Tables;  // in order of first use
  std::vector<std::int32_t> CurrentTables;  // the last one is current
};

class TVFSDiskTablePagesCacheManager {
 public:
  void IncReadLocks(std::int32_t session, std::int32_t table_id);
  void DecReadLocks(std::int32_t session, std::int32_t table_id);
  void IncCommitLocks(std::int32_t session, std::int32_t table_id);
  void DecCommitLocks(std::int32_t session, std::int32_t table_id);
  bool IsStateKnown(std::int32_t session, std::int32_t table_id);
  // Records the state only while none is known.
  void SetState(std::int32_t session, std::int32_t table_id, std::int32_t state);
  void PushCurrentTable(std::int32_t session, std::int32_t table_id);
  // Removes the first entry with that id.
  void PopCurrentTable(std::int32_t session, std::int32_t table_id);
  // False without a current table; else the current table's state is given
  // out and the answer is whether it is known under a held lock.
  bool GetCurrentTableState(std::int32_t session, std::int32_t& state);
  // Sessions from -2 (the system session) up, at index session + 2; grows.
  TVFSDTPCSessionInfo& GetSessionInfo(std::int32_t session);
  std::size_t SessionSlots() const { return m_sessions.size(); }

 private:
  void change(std::int32_t session, std::int32_t table_id, bool read, int delta);
  std::vector<std::unique_ptr<TVFSDTPCSessionInfo>> m_sessions;
};

}  // namespace nelvo::vfs
