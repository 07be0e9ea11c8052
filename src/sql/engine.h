// The SQL engine's process-wide objects and its sessions: the list of
// database-data objects (with the in-memory and the temporary database
// data), the session list with the session "Default", the one session lock,
// and EVFSEngineError, the data-set layer's error for record operations.
//
// Invariants:
//  1. A session adds itself to the session list on construction and removes
//     itself when destroyed; the first session ever added is the default.
//  2. Session names are unique in the list, compared without regard to case.
//  3. The session lock is one process-wide recursive mutex: activation, the
//     database lists of all sessions, the automatic numbers and the opening
//     and attaching of connections run under it; the same thread may take
//     it again (a conversion inside Open opens a second connection).
//  4. A session is active exactly while it has a marker; the default
//     session uses the one shared marker.
//  5. The database-data list is changed only under its lock; it is the
//     storage engine's process-wide list (g_database_data points at it
//     between initialize and finalize).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sqlbase/cursor.h"
#include "sqlbase/excepts.h"
#include "sql/dataset/component.h"
#include "sql/dataset/dataset.h"
#include "vfs/database_data.h"
#include "vfs/memory_tables.h"
#include "vfs/temporary_tables.h"

namespace nelvo::sql {

// The storage engine's database data and its process-wide list.
using vfs::TDatabaseDataList;
using vfs::TVFSDatabaseData;

// The database data "MEMORY" and "TEMP": every process has both, from the
// unit's initialization to its finalization.
using vfs::TVFSMemoryDatabaseData;
using vfs::TVFSTemporaryDatabaseData;

// The data-set layer's error for a record operation's result code: the
// message is "UID Error #" + the code without its sign + " " + ErrorText.
class EVFSEngineError : public EDatabaseError {
 public:
  EVFSEngineError(std::int32_t code, const std::string& text);
  std::int32_t ErrorCode;
  std::string ErrorText;
};
// The fixed text of a code of the engine error table; empty for any other.
std::string EngineErrorText(std::int32_t code);
// Raises EVFSEngineError for a non-zero code: the table's text, or for -8
// the text passed with the error.
void CheckEngineError(std::int32_t code, const std::string& text);

class TVFSDatabase;
class TVFSSession;

// The marker of an active session; the default session's is shared.
class TVFSSessionComponentManager {};

class TVFSSessionList {
 public:
  TVFSSessionList() = default;
  TVFSSessionList(const TVFSSessionList&) = delete;
  TVFSSessionList& operator=(const TVFSSessionList&) = delete;
  ~TVFSSessionList();

  void AddSession(TVFSSession* session);
  void RemoveSession(TVFSSession* session);
  std::size_t Count() const;
  // An empty name gives the default session; otherwise the first session
  // whose name equals it without regard to case, or nil.
  TVFSSession* FindSession(const std::string& name) const;
  // FindSession; a missing named session raises 20002.
  TVFSSession& GetSession(const std::string& name) const;

  std::vector<bool> SessionNumbers;  // bit n set: automatic number n is taken

 private:
  mutable std::recursive_mutex m_lock;
  std::vector<TVFSSession*> m_sessions;
  TVFSSession* m_default = nullptr;
};

class TVFSSession : public TComponent {
 public:
  using TDatabaseNotifyEvent = std::function<void(std::int32_t code, void* parameter)>;

  explicit TVFSSession(TComponent* owner = nullptr);
  ~TVFSSession() override;

  bool Active() const { return Marker != nullptr; }
  void SetActive(bool value);
  bool AutoSessionName() const { return m_auto_session_name; }
  void SetAutoSessionName(bool value);
  bool KeepConnections = true;
  const std::string& SessionName() const { return m_session_name; }
  void SetSessionName(const std::string& name);
  void SetName(const std::string& component_name) override;
  std::function<void(TVFSSession&)> OnStartup;
  TDatabaseNotifyEvent OnDatabaseNotify;
  bool IsDefault = false;
  std::int32_t SessionNumber() const { return m_session_number; }

  // Enters the session lock and makes this session current (starting it
  // when needed); on failure the lock is left again.
  void Lock();
  void Unlock();

  void AddDatabase(TVFSDatabase* database);
  void RemoveDatabase(TVFSDatabase* database);
  TVFSDatabase* FindDatabase(const std::string& name);
  TVFSDatabase* FindDatabaseFor(const std::string& name, TComponent* owner);
  // Finds or makes (on demand, temporary) the connection and connects it;
  // its reference count grows by one.
  TVFSDatabase* OpenDatabase(const std::string& name, TComponent* owner);
  void CloseDatabase(TVFSDatabase* database);
  void CheckInactive() const;
  TVFSBaseSession* FindSharedEngineSession(const std::string& database_name);
  const std::vector<TVFSDatabase*>& Databases() const { return m_databases; }

  TVFSSessionComponentManager* Marker = nullptr;

 private:
  void StartSession();
  void EndSession();
  void StartSessionIfNeeded();
  void MakeAutoName();
  void PropagateSessionName();
  void notify(std::int32_t code, void* parameter);

  std::vector<TVFSDatabase*> m_databases;
  std::string m_session_name;
  bool m_auto_session_name = false;
  bool m_updating_auto_name = false;
  std::int32_t m_session_number = -1;
};

// Raises the component errors for a session on `owner` that would clash
// with another session's automatic name.
void CheckOwnerSessions(TComponent* owner, bool enabling_auto_name, const TVFSSession* self);

// The one process-wide session lock.
std::recursive_mutex& SessionLock();

// The stamp of what a data set's look-up of its connection reads: it moves
// whenever a session or a connection comes or goes, is renamed, joins
// another session, opens or closes. A data set takes the connection it found
// last again without the look-up only while the stamp it found it under
// stands (see TVFSDataSet::SetDatabaseInUse).
std::uint64_t ConnectionStamp();
void MoveConnectionStamp();

extern TDatabaseDataList* g_database_data;
extern TVFSSessionList* g_sessions;
extern TVFSSession* g_default_session;
// Raised when a data set is made inside the form designer; cursors copy it
// into CreateIfMissing. Never lowered again.
extern bool g_design_time;

// Unit wqz.sql.engine.
void engine_unit_initialize();
void engine_unit_finalize();

}  // namespace nelvo::sql
