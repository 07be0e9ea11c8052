// The SQL engine's process-wide objects: the list of database-data objects
// (with the in-memory and the temporary database data), the session list and
// the default session "Default".
//
// Stand-in until the SQL engine lands: it keeps exactly what the unit
// initialization makes and frees; the engine replaces it in place.
//
// Invariants:
//  1. A session adds itself to the session list on construction and takes the
//     lowest free session number; it removes itself and frees its number when
//     it is destroyed.
//  2. Session names are unique in the list (SetSessionName raises otherwise).
//  3. The database-data list is changed only under its lock; it is the
//     storage engine's process-wide list (g_database_data points at it
//     between initialize and finalize).
#pragma once

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "sql/base/excepts.h"
#include "vfs/database_data.h"
#include "vfs/memory_tables.h"
#include "vfs/temporary_tables.h"

namespace nelvo::sql {

// The data-set framework's database error (session names and states).
class EDatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The storage engine's database data and its process-wide list.
using vfs::TDatabaseDataList;
using vfs::TVFSDatabaseData;

// The database data "MEMORY" and "TEMP": every process has both, from the
// unit's initialization to its finalization.
using vfs::TVFSMemoryDatabaseData;
using vfs::TVFSTemporaryDatabaseData;

class TVFSSession;

class TVFSSessionList {
 public:
  TVFSSessionList() = default;
  TVFSSessionList(const TVFSSessionList&) = delete;
  TVFSSessionList& operator=(const TVFSSessionList&) = delete;
  ~TVFSSessionList();

  std::size_t Count() const;
  TVFSSession* FindSession(const std::string& name) const;

 private:
  friend class TVFSSession;
  int add(TVFSSession* session);
  void remove(TVFSSession* session, int number);

  mutable std::mutex m_lock;
  std::vector<TVFSSession*> m_sessions;
  std::vector<bool> m_numbers;  // used session numbers
};

class TVFSSession {
 public:
  // `owner` is unused here (the engine's component owner); the session joins
  // the global session list.
  explicit TVFSSession(void* owner = nullptr);
  TVFSSession(const TVFSSession&) = delete;
  TVFSSession& operator=(const TVFSSession&) = delete;
  ~TVFSSession();

  // Raises EDatabaseError "Duplicate session name '<name>'" for a name that
  // another session of the list already carries.
  void SetSessionName(const std::string& name);
  const std::string& SessionName() const { return m_name; }
  int SessionNumber() const { return m_number; }

 private:
  std::string m_name;
  int m_number = -1;
};

extern TDatabaseDataList* g_database_data;
extern TVFSSessionList* g_sessions;
extern TVFSSession* g_default_session;

// Unit wqz.sql.engine.
void engine_unit_initialize();
void engine_unit_finalize();

}  // namespace nelvo::sql
