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

#include <algorithm>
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
  // Added when absent. A session works on few tables, and every step of a
  // shared table's cursor asks here several times: the search is inline.
  TVFSDTPCTableInfo& FindTable(std::int32_t table_id) {
    for (auto& t : Tables)
      if (t.TableID == table_id) return t;
    return add_table(table_id);
  }

  std::vector<TVFSDTPCTableInfo> Tables;  // in order of first use
  std::vector<std::int32_t> CurrentTables;  // the last one is current

 private:
  TVFSDTPCTableInfo& add_table(std::int32_t table_id);
};

class TVFSDiskTablePagesCacheManager {
 public:
  void IncReadLocks(std::int32_t session, std::int32_t table_id) { change(session, table_id, true, 1); }
  void DecReadLocks(std::int32_t session, std::int32_t table_id) { change(session, table_id, true, -1); }
  void IncCommitLocks(std::int32_t session, std::int32_t table_id) { change(session, table_id, false, 1); }
  void DecCommitLocks(std::int32_t session, std::int32_t table_id) { change(session, table_id, false, -1); }
  bool IsStateKnown(std::int32_t session, std::int32_t table_id) {
    return GetSessionInfo(session).FindTable(table_id).Known;
  }
  // Records the state only while none is known.
  void SetState(std::int32_t session, std::int32_t table_id, std::int32_t state) {
    TVFSDTPCTableInfo& t = GetSessionInfo(session).FindTable(table_id);
    if (t.Known) return;
    t.Known = true;
    t.State = state;
  }
  void PushCurrentTable(std::int32_t session, std::int32_t table_id) {
    GetSessionInfo(session).CurrentTables.push_back(table_id);
  }
  // Removes the first entry with that id.
  void PopCurrentTable(std::int32_t session, std::int32_t table_id) {
    auto& list = GetSessionInfo(session).CurrentTables;
    auto it = std::find(list.begin(), list.end(), table_id);
    if (it != list.end()) list.erase(it);
  }
  // False without a current table; else the current table's state is given
  // out and the answer is whether it is known under a held lock.
  bool GetCurrentTableState(std::int32_t session, std::int32_t& state);
  // Sessions from -2 (the system session) up, at index session + 2; grows.
  TVFSDTPCSessionInfo& GetSessionInfo(std::int32_t session) {
    // A session below -2 wraps to an index past every slot and is refused
    // on the slow path.
    const auto i = static_cast<std::uint64_t>(static_cast<std::int64_t>(session) + 2);
    if (i < m_sessions.size()) return *m_sessions[i];
    return add_session(session);
  }
  std::size_t SessionSlots() const { return m_sessions.size(); }

 private:
  void change(std::int32_t session, std::int32_t table_id, bool read, int delta) {
    TVFSDTPCTableInfo& t = GetSessionInfo(session).FindTable(table_id);
    std::int32_t& count = read ? t.ReadLocks : t.CommitLocks;
    if (delta > 0) {
      if (t.ReadLocks + t.CommitLocks == 0) {
        t.Known = false;
        t.State = -1;
      }
      ++count;
      return;
    }
    if (count > 0) --count;
    if (t.ReadLocks + t.CommitLocks == 0) {
      t.Known = false;
      t.State = -1;
    }
  }
  TVFSDTPCSessionInfo& add_session(std::int32_t session);
  std::vector<std::unique_ptr<TVFSDTPCSessionInfo>> m_sessions;
};

}  // namespace nelvo::vfs
