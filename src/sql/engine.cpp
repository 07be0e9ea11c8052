/*
 * Runs the sessions of the library: a global list finds them by name, and each holds the
 * connections opened under it. One recursive lock guards session state and connection lists, and a
 * counter moves whenever either changes. Starting a session gives it a marker and makes that the
 * current one; ending it closes its connections and drops the marker. Most connection calls go
 * through Lock, which starts the session on demand. The unit's initialization builds the list and
 * the default session, and its finalization takes them down in a fixed order.
 */
#include "sql/engine.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "sql/database.h"
#include "sql/vfs_dataset.h"

#include "sql/expression.h"
#include "sql/sql_subquery.h"
#include "sql/table.h"
#include "vfs/local_cursor.h"
#include "vfs/local_session.h"

namespace nelvo::sql {

// These are set by engine_unit_initialize and cleared by engine_unit_finalize. The database data
// list is borrowed from the storage engine, so it is emptied at the end but not deleted; the
// session list is owned here.
TDatabaseDataList* g_database_data = nullptr;
TVFSSessionList* g_sessions = nullptr;
TVFSSession* g_default_session = nullptr;
bool g_design_time = false;

namespace {
// The shared marker of the default session and the marker made current last.
TVFSSessionComponentManager* g_shared_marker = nullptr;
// This pointer owns nothing. It refers to the marker of some session and must be moved or cleared
// before that marker's memory is used again.
TVFSSessionComponentManager* g_current_marker = nullptr;
}  // namespace

// The lock is recursive because the methods nest: OpenDatabase holds it while FindDatabaseFor,
// FindDatabase and StartSession take it again. As a function-local static it exists from the first
// call on, whatever the order of static initialization.
std::recursive_mutex& SessionLock() {
  static std::recursive_mutex lock;
  return lock;
}

namespace {
std::atomic<std::uint64_t> g_connection_stamp{1};
}  // namespace

// The acquire load pairs with the increment below: a thread that sees a new stamp also sees what
// was written before the stamp moved. A result kept from an earlier lookup can be checked by
// comparing stamps.
std::uint64_t ConnectionStamp() { return g_connection_stamp.load(std::memory_order_acquire); }
void MoveConnectionStamp() { g_connection_stamp.fetch_add(1, std::memory_order_acq_rel); }

// --- engine errors --------------------------------------------------------------------------

std::string EngineErrorText(std::int32_t code) {
  switch (code) {
    case vfs::crInsertFailed: return "Error adding record";
    case vfs::crUpdateFailed: return "Error updating record";
    case vfs::crDeleteFailed: return "Error deleting record";
    case vfs::crModifiedBeforeUpdate: return "Error updating record - record was modified by other process";
    case vfs::crModifiedBeforeDelete: return "Error deleting record - record was modified by other process";
    case vfs::crDeletedBeforeUpdate: return "Error updating record - record was deleted by other process";
    case vfs::crDeletedBeforeDelete: return "Error deleting record - record was deleted by other process";
    case vfs::crTemporaryUpdate: return "Cannot update record in temporary mode";
    case vfs::crTemporaryDelete: return "Cannot delete record in temporary mode";
    case vfs::crTemporaryCancel: return "Cannot cancel operation in temporary mode";
    case vfs::crRecordLocked: return "Record is locked";
    case vfs::crTableLocked: return "Table is locked";
    default: return {};
  }
}

namespace {
std::string engine_message(std::int32_t code, const std::string& text) {
  // The code is widened before it is negated, because the lowest 32-bit value has no positive
  // counterpart in 32 bits. A code of -7 prints as #7.
  const long long magnitude = code < 0 ? -static_cast<long long>(code) : code;
  return fmt::format("UID Error #{} {}", magnitude, text);
}
}  // namespace

// The numbered message goes to the base class, while ErrorCode keeps the sign and ErrorText the
// plain words, so handlers need not take the message apart.
EVFSEngineError::EVFSEngineError(std::int32_t code, const std::string& text)
    : EDatabaseError(engine_message(code, text)), ErrorCode(code), ErrorText(text) {}

// Zero means success. The caller's text is used for crException alone; other codes take their
// fixed text, which is empty for a code the table does not know.
void CheckEngineError(std::int32_t code, const std::string& text) {
  if (code == 0) return;
  throw EVFSEngineError(code, code == vfs::crException ? text : EngineErrorText(code));
}

// --- session list -----------------------------------------------------------------------------

TVFSSessionList::~TVFSSessionList() {
  // Last first; a session takes itself off the list as it goes.
  for (;;) {
    // The list lock is held just to pick the session. Its destructor calls RemoveSession, which
    // takes the same lock, and that removal is also what makes this loop end.
    TVFSSession* last = nullptr;
    {
      std::lock_guard lock(m_lock);
      if (m_sessions.empty()) break;
      last = m_sessions.back();
    }
    delete last;
  }
}

void TVFSSessionList::AddSession(TVFSSession* session) {
  std::lock_guard lock(m_lock);
  // The first session to enter an empty list becomes the default. When the default leaves while
  // others remain, none of them takes its place.
  if (!m_default && m_sessions.empty()) {
    m_default = session;
    session->IsDefault = true;
  }
  m_sessions.push_back(session);
  MoveConnectionStamp();
}

void TVFSSessionList::RemoveSession(TVFSSession* session) {
  std::lock_guard lock(m_lock);
  std::erase(m_sessions, session);
  if (m_default == session) m_default = nullptr;
  MoveConnectionStamp();
}

std::size_t TVFSSessionList::Count() const {
  std::lock_guard lock(m_lock);
  return m_sessions.size();
}

TVFSSession* TVFSSessionList::FindSession(const std::string& name) const {
  std::lock_guard lock(m_lock);
  // An empty name means the default session, so a session that has no name yet cannot be found by
  // this search unless it is the default.
  if (name.empty()) return m_default;
  for (auto* s : m_sessions)
    if (SameName(s->SessionName(), name)) return s;
  return nullptr;
}

TVFSSession& TVFSSessionList::GetSession(const std::string& name) const {
  TVFSSession* s = FindSession(name);
  if (!s) RaiseFmt(20002, "Invalid session name '%s'", name);
  return *s;
}

// --- sessions -------------------------------------------------------------------------------

void CheckOwnerSessions(TComponent* owner, bool enabling_auto_name, const TVFSSession* self) {
  // An owner may hold one session with an automatic name, and then no other. Turning the feature
  // on is refused if any other session is there; adding a session is refused just when one there
  // already has it on. Self is skipped because it may be among the owner's components by now.
  if (!owner) return;
  for (auto* c : owner->Components()) {
    auto* other = dynamic_cast<TVFSSession*>(c);
    if (!other || other == self) continue;
    if (enabling_auto_name)
      throw EDatabaseError("Cannot enable AutoSessionName property with more than one session on a form or data-module");
    if (other->AutoSessionName())
      throw EDatabaseError(fmt::format(
          "Cannot add a session to the form or data-module while session '{}' has AutoSessionName enabled",
          other->Name()));
  }
}

TVFSSession::TVFSSession(TComponent* owner) : TComponent(owner) {
  // A throw here takes the session off its owner again (base destructor).
  CheckOwnerSessions(owner, false, this);
  // Joining the list comes last, so a session refused by the check above never becomes visible by
  // name.
  if (g_sessions) g_sessions->AddSession(this);
}

TVFSSession::~TVFSSession() {
  m_destroying = true;
  try {
    SetActive(false);
  } catch (...) {
    // A failing disconnect must not keep the session alive.
  }
  // The number goes back to the pool, and the next session with an automatic name may take it.
  if (m_auto_session_name && m_session_number >= 0 && g_sessions) {
    std::lock_guard lock(SessionLock());
    if (static_cast<std::size_t>(m_session_number) < g_sessions->SessionNumbers.size())
      g_sessions->SessionNumbers[static_cast<std::size_t>(m_session_number)] = false;
  }
  if (g_sessions) g_sessions->RemoveSession(this);
  // Connections still listed (closed by EndSession) go to the default
  // session: their session name is cleared. The default's own go nowhere.
  for (auto* db : std::vector<TVFSDatabase*>(m_databases)) {
    // The loop runs over a copy, as attaching a connection elsewhere may change the lists. The old
    // session pointer is dropped first, so the connection no longer refers to the object being
    // destroyed.
    db->m_session = nullptr;
    if (IsDefault || !g_sessions || !g_default_session) continue;
    db->m_session_name.clear();
    db->AttachToSession(false, false);
  }
  if (g_default_session == this) g_default_session = nullptr;
  MoveConnectionStamp();
}

void TVFSSession::notify(std::int32_t code, void* parameter) {
  if (OnDatabaseNotify) OnDatabaseNotify(code, parameter);
}

void TVFSSession::SetActive(bool value) {
  if (value == Active()) return;
  if (value) StartSession();
  else EndSession();
}

// The startup handler runs before the name is checked, so it can still supply one. A throw from
// the handler, the name check or the default session's start leaves the marker as it was.
void TVFSSession::StartSession() {
  std::lock_guard lock(SessionLock());
  if (OnStartup) OnStartup(*this);
  if (m_session_name.empty()) throw EDatabaseError("Session name missing");
  // A named session needs the default session running as well; SetActive does nothing if it
  // already is.
  if (!IsDefault && g_default_session) g_default_session->SetActive(true);
  if (IsDefault) {
    if (!g_shared_marker) g_shared_marker = new TVFSSessionComponentManager();
    Marker = g_shared_marker;
  } else {
    Marker = new TVFSSessionComponentManager();
  }
  g_current_marker = Marker;
  MoveConnectionStamp();
}

void TVFSSession::EndSession() {
  std::lock_guard lock(SessionLock());
  g_current_marker = Marker;
  // Closing one connection may take others off the list, so the loop walks a copy from the newest
  // back and skips those no longer listed; without that test it could touch a connection already
  // freed.
  const std::vector<TVFSDatabase*> listed = m_databases;
  for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
    TVFSDatabase* db = *it;
    if (std::find(m_databases.begin(), m_databases.end(), db) == m_databases.end()) continue;
    if (db->Temporary) delete db;  // leaves the list itself
    else db->Close();
  }
  if (IsDefault) {
    delete g_shared_marker;
    g_shared_marker = nullptr;
  } else {
    delete Marker;
    // After a named session ends, the default session's marker becomes current if there is one.
    g_current_marker = (g_default_session && g_default_session->Marker) ? g_default_session->Marker : nullptr;
  }
  if (g_current_marker == Marker) g_current_marker = nullptr;
  Marker = nullptr;
  MoveConnectionStamp();
}

void TVFSSession::StartSessionIfNeeded() {
  if (Marker) g_current_marker = Marker;
  else StartSession();
}

// Takes the lock and makes this session current, starting it if needed. If the start throws, the
// lock is already released, so the caller must not call Unlock; after a normal return it owes
// exactly one, on the same thread.
void TVFSSession::Lock() {
  SessionLock().lock();
  try {
    StartSessionIfNeeded();
  } catch (...) {
    SessionLock().unlock();
    throw;
  }
}

void TVFSSession::Unlock() { SessionLock().unlock(); }

void TVFSSession::CheckInactive() const {
  if (Active()) throw EDatabaseError("Cannot perform this operation on an active session");
}

void TVFSSession::SetSessionName(const std::string& name) {
  // The updating flag lets MakeAutoName through while callers from outside are refused.
  if (m_auto_session_name && !m_updating_auto_name)
    throw EDatabaseError("Cannot modify SessionName while AutoSessionName is enabled");
  CheckInactive();
  // An empty name skips the duplicate test, since FindSession would answer it with the default
  // session.
  if (!name.empty() && g_sessions) {
    TVFSSession* other = g_sessions->FindSession(name);
    if (other && other != this) throw EDatabaseError(fmt::format("Duplicate session name '{}'", name));
  }
  m_session_name = name;
  MoveConnectionStamp();
}

void TVFSSession::SetAutoSessionName(bool value) {
  if (value == m_auto_session_name) return;
  if (value) {
    CheckInactive();
    CheckOwnerSessions(Owner(), true, this);
    {
      std::lock_guard lock(SessionLock());
      auto& numbers = g_sessions->SessionNumbers;
      auto free = std::find(numbers.begin(), numbers.end(), false);
      // Takes the lowest free number. With slots used, free, used the index is 1, and a component
      // named Main gets the name Main_2. The index is computed before push_back, because growing
      // the container invalidates the iterator.
      m_session_number = static_cast<std::int32_t>(free - numbers.begin());
      if (free == numbers.end()) numbers.push_back(true);
      else *free = true;
    }
    m_auto_session_name = true;
    MakeAutoName();
  } else {
    if (m_session_number >= 0) {
      std::lock_guard lock(SessionLock());
      g_sessions->SessionNumbers[static_cast<std::size_t>(m_session_number)] = false;
      m_session_number = -1;
    }
    // The number is given up but the last generated name stays in place, and from here on it can
    // be changed by hand.
    m_auto_session_name = false;
  }
}

void TVFSSession::SetName(const std::string& component_name) {
  TComponent::SetName(component_name);
  // The automatic name is built from the component name, so it has to follow a rename.
  if (m_auto_session_name) MakeAutoName();
}

void TVFSSession::MakeAutoName() {
  m_updating_auto_name = true;
  try {
    SetSessionName(fmt::format("{}_{}", Name(), m_session_number + 1));
  } catch (...) {
    // The flag must fall on failure too, or later calls from outside would pass the check in
    // SetSessionName.
    m_updating_auto_name = false;
    throw;
  }
  m_updating_auto_name = false;
  PropagateSessionName();
}

// Connections and data sets on the same owner follow the session's new name; those that already
// match are left alone, so their setters do not run needlessly.
void TVFSSession::PropagateSessionName() {
  if (!Owner()) return;
  for (auto* c : Owner()->Components()) {
    if (auto* db = dynamic_cast<TVFSDatabase*>(c)) {
      if (!SameName(db->SessionName(), m_session_name)) db->SetSessionName(m_session_name);
    } else if (auto* ds = dynamic_cast<TVFSDataSet*>(c)) {
      if (!SameName(ds->SessionName(), m_session_name)) ds->SetSessionName(m_session_name);
    }
  }
}

void TVFSSession::AddDatabase(TVFSDatabase* database) {
  {
    std::lock_guard lock(SessionLock());
    m_databases.push_back(database);
    MoveConnectionStamp();
  }
  // The handler is called after this method has let go of the lock. It may still be held by a
  // caller, as when OpenDatabase creates a connection.
  notify(2, database);
}

void TVFSSession::RemoveDatabase(TVFSDatabase* database) {
  {
    std::lock_guard lock(SessionLock());
    std::erase(m_databases, database);
    MoveConnectionStamp();
  }
  notify(3, database);
}

TVFSDatabase* TVFSSession::FindDatabase(const std::string& name) {
  Lock();
  TVFSDatabase* found = nullptr;
  for (auto* db : m_databases) {
    // A connection without a name matches just an empty request, and then only if it is temporary.
    if (db->DatabaseName().empty() ? (db->Temporary && name.empty()) : SameName(db->DatabaseName(), name)) {
      found = db;
      break;
    }
  }
  Unlock();
  return found;
}

// A shareable connection on the caller's own owner wins over one of the same name elsewhere; if
// there is none, the first match in the session is taken.
TVFSDatabase* TVFSSession::FindDatabaseFor(const std::string& name, TComponent* owner) {
  Lock();
  TVFSDatabase* found = nullptr;
  if (owner) {
    for (auto* db : m_databases)
      if (db->Owner() == owner && db->HandleShared && SameName(db->DatabaseName(), name)) {
        found = db;
        break;
      }
  }
  if (!found) {
    // FindDatabase locks again and may throw while starting the session, so the outer lock has to
    // be released on that path too.
    try {
      found = FindDatabase(name);
    } catch (...) {
      Unlock();
      throw;
    }
  }
  Unlock();
  return found;
}

TVFSDatabase* TVFSSession::OpenDatabase(const std::string& name, TComponent* owner) {
  Lock();
  // The release sits in a destructor, so it happens on a normal return and when opening throws.
  struct Unlocker {
    TVFSSession* s;
    ~Unlocker() { s->Unlock(); }
  } unlocker{this};
  TVFSDatabase* db = FindDatabaseFor(name, owner);
  if (!db) {
    auto made = std::make_unique<TVFSDatabase>(this);
    made->Temporary = true;
    made->SetDatabaseName(name);
    made->SetKeepConnection(KeepConnections);
    made->SilentMode = true;
    made->Open();  // a failure frees the new connection
    db = made.release();
  } else {
    db->Open();
  }
  // The count rises after a successful open, so a failed one leaves nothing to undo. Each success
  // must be matched by a CloseDatabase.
  ++db->RefCount;
  return db;
}

// Gives back one use. A connection opened twice goes from 2 to 1 and stays open, and the second
// call brings it to 0. It then closes, or is deleted if temporary, unless it is to be kept. The
// Closing and Destroying tests stop a connection on its way down from being closed or freed again.
void TVFSSession::CloseDatabase(TVFSDatabase* database) {
  if (!database) return;
  Lock();
  if (database->RefCount > 0) --database->RefCount;
  if (database->RefCount == 0 && !database->KeepConnection() && !database->Closing) {
    if (database->Temporary) {
      if (!database->Destroying()) delete database;
    } else {
      database->Close();
    }
  }
  Unlock();
}

TVFSBaseSession* TVFSSession::FindSharedEngineSession(const std::string& database_name) {
  // The plain lock is taken rather than Lock, so this search does not start the session. A
  // connection without an engine session is passed over even if its name fits.
  std::lock_guard lock(SessionLock());
  for (auto* db : m_databases)
    if (db->EngineSession() && db->HandleShared && SameName(db->DatabaseName(), database_name))
      return db->EngineSession();
  return nullptr;
}

// --- unit ---------------------------------------------------------------------------------

namespace {

// LASTAUTOINC reads the last autoincrement value this session gave a field,
// through the table opened read-only when the expression is parsed.
class TableAutoincSource : public TVFSAutoincSource {
 public:
  TableAutoincSource(const std::string& table_name, bool in_memory, const std::string& database_name,
                     const std::string& session_name) {
    // The names and modes have to be set before Open, which uses them. The table then stays open
    // as long as this object lives.
    m_table.SetSessionName(session_name);
    m_table.SetDatabaseName(database_name);
    m_table.SetTableName(table_name);
    m_table.SetInMemory(in_memory);
    m_table.ReadOnly = true;
    m_table.Open();
  }

  TVFSAdvancedFieldType FieldType(const std::string& field_name) override {
    const TVFSAdvFieldDef* def = m_table.AdvFieldDefs.FindByName(field_name);
    if (!def) RaiseFmt(30337, "Field '%s' not found", field_name);
    return def->FieldType;
  }

  std::int64_t GetLastAutoincValue(const std::string& field_name) override {
    return m_table.GetLastAutoincValue(field_name);
  }

 private:
  TVFSTable m_table;
};

// Connections reach database files through the storage engine's local
// session (the storage engine does not know this library, so it is told here).
void register_local_sessions() {
  TVFSEngineSessionServices services;
  services.Create = [] { return std::make_unique<vfs::TVFSLocalSession>(); };
  services.ActiveSessionCount = [](TVFSBaseSession& s) {
    // A session of another kind has no such count and reports 0; the truncate service below does
    // nothing for one.
    auto* local = dynamic_cast<vfs::TVFSLocalSession*>(&s);
    return local ? local->GetActiveSessionCount() : 0;
  };
  services.TruncateDatabaseFile = [](TVFSBaseSession& s) {
    if (auto* local = dynamic_cast<vfs::TVFSLocalSession*>(&s)) local->TruncateDatabaseFile();
  };
  RegisterEngineSessionServices(std::move(services));
}

}  // namespace

void engine_unit_initialize() {
  register_local_sessions();
  // A set pointer marks the library as initialized, so a second call renews the session services
  // and stops here.
  if (g_database_data) return;
  // Filters, Locate and key searches of every cursor use the SQL expressions.
  RegisterSQLExpressions();
  RegisterSQLSubqueries();
  RegisterAutoincSourceFactory([](const std::string& table, bool in_memory, const std::string& database,
                                  const std::string& session) -> std::unique_ptr<TVFSAutoincSource> {
    return std::make_unique<TableAutoincSource>(table, in_memory, database, session);
  });
  g_database_data = &vfs::DatabaseDataList();
  g_database_data->Add(new TVFSMemoryDatabaseData());
  g_database_data->Add(new TVFSTemporaryDatabaseData());
  g_design_time = false;
  // The list must exist before the first session is made, because the session's constructor adds
  // itself and becomes the default by being first.
  g_sessions = new TVFSSessionList();
  g_default_session = new TVFSSession(nullptr);
  g_default_session->SetSessionName("Default");
}

void engine_unit_finalize() {
  RegisterExpressionFactory({});
  RegisterAutoincSourceFactory({});
  RegisterEngineSessionServices({});
  // The global pointer must stay set during this delete: session destructors leave the list
  // through it, and without that the list would try to free the same session again. The default
  // session, first in the list, goes last, so the others can still hand it their connections.
  delete g_sessions;  // frees the default session with the rest
  g_sessions = nullptr;
  g_default_session = nullptr;
  // Normally the default session has freed this marker when it ended; one is left if closing a
  // connection threw on the way.
  delete g_shared_marker;
  g_shared_marker = nullptr;
  g_current_marker = nullptr;
  if (g_database_data) {
    // Every database data left goes, the first one each time. A database
    // data takes itself off the list as it goes, so the list lock is not
    // held while one is freed.
    // Every database data left goes. A database data may take itself off the
    // list as it goes, so the list lock is not held while one is freed.
    std::vector<TVFSDatabaseData*> left;
    {
      std::lock_guard lock(g_database_data->Lock);
      left = g_database_data->Items;
    }
    for (auto* d : left) delete d;
    {
      std::lock_guard lock(g_database_data->Lock);
      // Entries that did not remove themselves now point to freed objects, so the list is emptied
      // before the storage engine can read it.
      g_database_data->Items.clear();
    }
    // Clearing the pointer also lets engine_unit_initialize do its full work again.
    g_database_data = nullptr;
  }
}

}  // namespace nelvo::sql
