/*
 * Binds the shared database data to a file on disk: the first ConnectSession opens it, and the
 * DisconnectSession of the last session closes it. OpenFile starts the page manager, reads the
 * system directory through it, finds there the active-sessions and table-list files, and sizes the
 * table lock manager by the session slots; CloseFile takes these down in reverse. Calls such as
 * AddTable and Commit lock, check that the connection is alive, then work. In multi-user mode
 * sessions have slots of their own and commits take table locks; in single-user mode one claim on
 * the slots serves them together.
 */
#include "vfs/disk_database_data.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "sqlbase/excepts.h"
#include "sqlbase/types.h"
#include "vfs/disk_table_data.h"
#include "vfs/table_data.h"

namespace nelvo::vfs {

using sql::Raise;
using sql::RaiseFmt;

// --- identity ------------------------------------------------------------------------------

TVFSFileIdentity TVFSFileIdentity::Of(const std::string& file_name) {
  TVFSFileIdentity id;
  std::error_code error;
  // weakly_canonical resolves the part of the path that exists, so a file not yet created has a
  // path too. If it fails, the absolute path is tidied as text only.
  std::filesystem::path canonical = std::filesystem::weakly_canonical(file_name, error);
  id.CanonicalPath = error ? std::filesystem::absolute(file_name, error).lexically_normal().string()
                           : canonical.string();
  struct stat st {};
  if (!file_name.empty() && ::stat(file_name.c_str(), &st) == 0) {
    id.HasInode = true;
    id.Device = st.st_dev;
    id.Inode = st.st_ino;
  }
  return id;
}

bool TVFSFileIdentity::SameFile(const TVFSFileIdentity& other) const {
  // Inodes decide when both sides have one, so a link and its target match under different names.
  // Paths are compared only when stat did not find the file for at least one side.
  if (HasInode && other.HasInode) return Device == other.Device && Inode == other.Inode;
  return CanonicalPath == other.CanonicalPath;
}

// --- life ------------------------------------------------------------------------------------

TVFSDiskDatabaseData::TVFSDiskDatabaseData(const std::string& file_name, bool read_only,
                                           std::int32_t max_connections, const TVFSPassword& password,
                                           std::int32_t page_size, std::int32_t pages_per_extent,
                                           const std::string& session_name)
    : FileName(file_name),
      ReadOnly(read_only),
      SessionName(session_name),
      MaxConnections(max_connections),
      PageSize(page_size),
      PagesPerExtent(pages_per_extent),
      m_password(password),
      m_identity(TVFSFileIdentity::Of(file_name)) {
  DatabaseName = ansi_to_wide(file_name);
}

TVFSDiskDatabaseData::~TVFSDiskDatabaseData() {
  TVFSDatabaseDataLock lock(*this);
  // The table data go before the page manager they work on.
  while (!Tables.empty()) delete Tables.back();
  CloseFile();
}

bool TVFSDiskDatabaseData::Matches(const TVFSFileIdentity& file, const std::string& session_name) const {
  return m_identity.SameFile(file) && sql::AnsiUpperCase(SessionName) == sql::AnsiUpperCase(session_name);
}

// --- the file --------------------------------------------------------------------------------

void TVFSDiskDatabaseData::CreateDatabase() {
  TVFSDatabaseDataLock lock(*this);
  // A page manager of its own, not m_pm: the database is closed again at the end, and the first
  // ConnectSession opens it.
  auto pm = std::make_unique<TVFSDiskPageManager>();
  try {
    pm->CreateDatabase(FileName, m_password, static_cast<std::int16_t>(PagesPerExtent), PageSize);
    TVFSSystemDirectory directory(*pm);
    TVFSActiveSessionsFile sessions(*pm);
    TVFSTableListFile tables(*pm);
    directory.CreateDirectory();
    directory.AddFile(sfActiveSessions, sessions.CreateFile(MaxConnections));
    directory.AddFile(sfTableList, tables.CreateFile());
    directory.Save();
    pm->CommitSession(kSystemSession);
  } catch (...) {
    // A rollback that fails too is swallowed, so that Close still runs and the bare throw passes
    // on the first error.
    try {
      pm->RollbackSession(kSystemSession);
    } catch (...) {
    }
    pm->Close();
    throw;
  }
  pm->Close();
  // The file exists now: from here on it is known by its inode.
  m_identity = TVFSFileIdentity::Of(FileName);
}

void TVFSDiskDatabaseData::OpenFile(sql::TVFSBaseSession& session, bool exclusive) {
  TVFSDatabaseDataLock lock(*this);
  auto owned = std::make_unique<TVFSDiskPageManager>();
  // m_pm is a plain pointer to the object PageManager owns; both must be set and cleared together,
  // as here and in CloseFile.
  m_pm = owned.get();
  PageManager = std::move(owned);
  try {
    MultiUser = session.MultiUser;
    bool needs_repair = false;
    m_pm->OpenDatabase(FileName, m_password, MultiUser, exclusive, needs_repair, ReadOnly);
    session.needs_format_check = needs_repair;
    // The identity comes from the open handle, not from a second look at the name, which could
    // point to another file by now.
    if (const auto* handle = m_pm->File().Handle()) {
      m_identity.HasInode = true;
      m_identity.Device = handle->device();
      m_identity.Inode = handle->inode();
    }
    m_password = m_pm->GetPassword();
    PageSize = m_pm->GetFileHeader().PageSize;
    PagesPerExtent = m_pm->GetFileHeader().ExtentSize;
    m_directory = std::make_unique<TVFSSystemDirectory>(*m_pm);
    m_directory->Load();
    m_sessions_file = std::make_unique<TVFSActiveSessionsFile>(*m_pm);
    m_sessions_file->OpenFile(m_directory->FindFile(sfActiveSessions));
    MaxConnections = m_sessions_file->SlotCount();
    m_table_list = std::make_unique<TVFSTableListFile>(*m_pm);
    m_table_list->OpenFile(m_directory->FindFile(sfTableList));
    m_table_list->Load();
    m_lock_manager = std::make_unique<TVFSDatabaseTableLockManager>(MaxConnections, *m_pm);
  } catch (...) {
    // Clears m_pm as well, so the next ConnectSession starts from a full open, not from a
    // half-built state.
    CloseFile();
    throw;
  }
}

void TVFSDiskDatabaseData::CloseFile() {
  TVFSDatabaseDataLock lock(*this);
  // The order matters: kept tables and the helper objects work on the page manager, so it goes
  // last. A second call finds m_pm empty and has no file to close.
  free_kept_tables();
  m_lock_manager.reset();
  m_table_list.reset();
  m_sessions_file.reset();
  m_directory.reset();
  SingleUserClaimHeld = false;
  SoleUseHeld = false;
  if (m_pm) {
    close_file_quietly();
    PageManager.reset();
    m_pm = nullptr;
  }
}

void TVFSDiskDatabaseData::free_kept_tables() {
  // Each table data takes itself out of Tables as it is freed: walk a copy.
  const std::vector<TVFSTableData*> tables = Tables;
  for (TVFSTableData* t : tables) {
    auto* disk = dynamic_cast<TVFSDiskTableData*>(t);
    if (disk && disk->Kept()) {
      disk->DiscardKept();
      disk->FreeIfUnused();
    }
  }
}

void TVFSDiskDatabaseData::close_file_quietly() {
  // Whatever a session left uncommitted dies with the file.
  try {
    for (sql::TVFSBaseSession* s : Sessions) m_pm->RollbackSession(s->SessionID);
    m_pm->RollbackSession(kSystemSession);
  } catch (...) {
  }
  m_pm->Close();
}

// Does nothing while the connection holds or no file is open. On a lost one it rolls back the
// given session, frees kept tables and idle pages, and raises 20302. The file stays marked lost,
// so later calls raise again until the last session disconnects and CloseFile runs.
void TVFSDiskDatabaseData::check_connection(std::int32_t session_id) {
  if (!m_pm || !m_pm->File().ConnectionLost()) return;
  try {
    m_pm->RollbackSession(session_id);
  } catch (...) {
  }
  // Nothing read through the lost handle may be trusted again.
  free_kept_tables();
  std::vector<std::int32_t> idle;
  // Page numbers are gathered first, since deleting entries during a walk by index could shift it.
  // Pages with a use count stay: their users may still point to them.
  for (std::int32_t i = 0; i < m_pm->SharedCache.Count(); ++i)
    if (m_pm->SharedCache.At(i)->UseCount == 0) idle.push_back(m_pm->SharedCache.At(i)->PageNo);
  for (std::int32_t page_no : idle) {
    TVFSPage* page = m_pm->SharedCache.GetPage(page_no);
    m_pm->SharedCache.Delete(page_no);
    delete page;
  }
  Raise(20302, "Connection to UID file lost; locks were released.");
}

bool TVFSDiskDatabaseData::IsEncrypted() {
  TVFSDatabaseDataLock lock(*this);
  return m_pm && m_pm->IsEncrypted();
}

// --- sessions --------------------------------------------------------------------------------

void TVFSDiskDatabaseData::ConnectSession(sql::TVFSBaseSession& session) {
  TVFSDatabaseDataLock lock(*this);
  if (!m_pm) {
    OpenFile(session, session.Exclusive);
    session.MultiUser = MultiUser;
  }
  check_connection(kSystemSession);
  if (session.MultiUser != MultiUser)
    Raise(20235, "Cannot open UID in multi-user and signle-user mode at the same time");
  if (MultiUser) {
    session.SessionID = m_sessions_file->ConnectSession();
  } else {
    session.SessionID = 0;
    if (!SingleUserClaimHeld) {
      // When the claim fails the connection still succeeds, but the database turns read-only and
      // nothing is read ahead. A claim once held serves later single-user sessions too.
      if (m_sessions_file->LockAllSessions()) SingleUserClaimHeld = true;
      else ReadOnly = true;
      // No other process writes the file while the claim holds.
      m_pm->File().SetReadAhead(SingleUserClaimHeld);
    }
  }
  if (std::find(Sessions.begin(), Sessions.end(), &session) == Sessions.end()) Sessions.push_back(&session);
}

bool TVFSDiskDatabaseData::HoldSoleUse(sql::TVFSBaseSession& session) {
  TVFSDatabaseDataLock lock(*this);
  // Sole use needs this session to be the only one listed here; in multi-user mode the other slots
  // are then locked as well, to keep other processes out. Failure is an answer of false, not an
  // exception.
  if (!m_pm || ReadOnly || m_pm->File().ConnectionLost() || Sessions.size() != 1 || Sessions.front() != &session)
    return false;
  if (!MultiUser) return SingleUserClaimHeld;
  if (SoleUseHeld) return true;
  try {
    SoleUseHeld = m_sessions_file->LockOtherSessions(session.SessionID);
  } catch (...) {
    SoleUseHeld = false;
  }
  return SoleUseHeld;
}

void TVFSDiskDatabaseData::ReleaseSoleUse(sql::TVFSBaseSession& session) {
  TVFSDatabaseDataLock lock(*this);
  // In single-user mode SoleUseHeld stays false, so the claim is left alone here and ends with the
  // last session.
  if (!SoleUseHeld) return;
  SoleUseHeld = false;
  if (!m_pm || m_pm->File().ConnectionLost()) return;
  m_sessions_file->UnlockAllSessions(session.SessionID);
}

void TVFSDiskDatabaseData::DisconnectSession(sql::TVFSBaseSession& session) {
  TVFSDatabaseDataLock lock(*this);
  const bool listed = std::find(Sessions.begin(), Sessions.end(), &session) != Sessions.end();
  // A second disconnect ends here, before it could give up a slot that now belongs to another
  // session.
  if (!listed) return;
  const bool last = Sessions.size() == 1;
  // An open transaction ends with its session: the last one's before the file
  // closes, and a multi-user one's before its slot (its session id) can go to
  // the next connection, which would otherwise commit it. Single-user
  // sessions share id 0: only the last one's changes are its own.
  if (session.InTransaction && m_pm && (last || MultiUser)) {
    try {
      Rollback(session);
    } catch (...) {
      // A rollback that cannot reach the file leaves nothing behind: the
      // page changes are in memory and go with the file or the rollback of
      // the lost connection.
    }
    session.InTransaction = false;
  }
  if (m_pm && !m_pm->File().ConnectionLost()) {
    try {
      if (MultiUser) {
        m_sessions_file->DisconnectSession(session.SessionID);
      } else if (SingleUserClaimHeld && last) {
        // Read-ahead ends before the claim does: once the slots are unlocked another process may
        // write, and the window would go stale.
        m_pm->File().SetReadAhead(false);
        m_sessions_file->UnlockAllSessions();
        SingleUserClaimHeld = false;
      }
    } catch (...) {
      // The slot goes with the handle when the file closes.
    }
  }
  std::erase(Sessions, &session);
  if (last) CloseFile();
}

bool TVFSDiskDatabaseData::FreeIfUnused() {
  {
    TVFSDatabaseDataLock lock(*this);
    if (!Sessions.empty()) return false;
  }
  delete this;
  return true;
}

// --- tables ----------------------------------------------------------------------------------

void TVFSDiskDatabaseData::GetTableNames(std::vector<std::string>& names) {
  TVFSDatabaseDataLock lock(*this);
  check_connection(kSystemSession);
  check_table_list(20129);
  std::vector<ByteString> list;
  // The names come from the file's table list, so tables that are not open are included, unlike in
  // the base class.
  m_table_list->GetTableNames(list);
  names.insert(names.end(), list.begin(), list.end());
}

TVFSTableData* TVFSDiskDatabaseData::CreateTableData(sql::TVFSCursor& cursor) {
  TVFSDatabaseDataLock lock(*this);
  check_connection(kSystemSession);
  if (!m_pm) RaiseFmt(10028, "Table not found, table name = %s", cursor.TableName);
  // Creates only the object in memory; the entry in the file's table list is made by AddTable.
  // Tables owns the pointer once it is pushed.
  auto* t = new TVFSDiskTableData(*this);
  t->TableName = ansi_to_wide(cursor.TableName);
  Tables.push_back(t);
  return t;
}

std::int32_t TVFSDiskDatabaseData::GetNextObjectID() {
  TVFSDatabaseDataLock lock(*this);
  check_connection(kSystemSession);
  if (!m_pm) Raise(20129, "Pointer is nil");
  return m_pm->GetNextObjectID();
}

void TVFSDiskDatabaseData::check_table_list(std::int32_t code) const {
  if (!m_table_list) Raise(code, "Pointer is nil");
}

void TVFSDiskDatabaseData::AddTable(std::int32_t table_id, const ByteString& name, std::int32_t metadata_start,
                                    std::int32_t most_updated_start, std::int32_t table_locks_start) {
  TVFSDatabaseDataLock lock(*this);
  check_connection(kSystemSession);
  check_table_list(20129);
  // Reloading first keeps entries that another process has saved since the last load; without it
  // Save would write the old list back over them. DeleteTable and RenameTable work the same way.
  m_table_list->Load();
  m_table_list->AddTable(table_id, name, metadata_start, most_updated_start, table_locks_start);
  m_table_list->Save();
}

TVFSTableListItem TVFSDiskDatabaseData::GetTableInfo(const ByteString& name) {
  TVFSDatabaseDataLock lock(*this);
  check_connection(kSystemSession);
  check_table_list(20129);
  m_table_list->Load();
  return m_table_list->GetTableInfo(name);
}

void TVFSDiskDatabaseData::DeleteTable(const ByteString& name) {
  TVFSDatabaseDataLock lock(*this);
  check_connection(kSystemSession);
  check_table_list(20130);
  m_table_list->Load();
  m_table_list->DeleteTable(name);
  m_table_list->Save();
}

void TVFSDiskDatabaseData::RenameTable(const ByteString& name, const ByteString& new_name) {
  TVFSDatabaseDataLock lock(*this);
  check_connection(kSystemSession);
  check_table_list(20131);
  m_table_list->Load();
  m_table_list->RenameTable(name, new_name);
  m_table_list->Save();
}

void TVFSDiskDatabaseData::ReloadTableList() {
  TVFSDatabaseDataLock lock(*this);
  if (m_table_list) m_table_list->Load();
}

void TVFSDiskDatabaseData::LockTables() {
  // 200 tries with 20 ms after each come to about four seconds of waiting before 20210. The
  // database data's lock is not taken here, but a caller that holds it keeps it for that time.
  if (!m_pm || !TryWithRetries(200, 20, [&] { return m_pm->LockTablesByte(); })) Raise(20210, "UID tables are locked");
}

void TVFSDiskDatabaseData::UnlockTables() {
  if (!m_pm || !m_pm->UnlockTablesByte()) Raise(20211, "Cannot unlock UID tables");
}

std::int32_t TVFSDiskDatabaseData::GetActiveSessionCount() {
  if (!m_sessions_file) return 0;
  return m_sessions_file->GetActiveSessionCount();
}

void TVFSDiskDatabaseData::TruncateFile() {
  if (m_pm) m_pm->TruncateFile();
}

// --- transactions ----------------------------------------------------------------------------

void TVFSDiskDatabaseData::Commit(sql::TVFSBaseSession& session, bool flush) {
  TVFSDatabaseDataLock lock(*this);
  check_connection(session.SessionID);
  if (!m_pm) return;
  // Locks on the modified tables come before any page is committed, so a refusal leaves the
  // changes uncommitted for the caller to retry or roll back.
  if (MultiUser && !m_lock_manager->LockModifiedTables(session.SessionID))
    Raise(20233, "Cannot commit changes. Locks of modified tables failed");
  // With flush the journal, the pages and the header are synced in that
  // order; without it the commit survives any process's death.
  m_pm->CommitSession(session.SessionID, flush);
  if (flush) FlushBuffers();
  // Released only after the commit, and after the flush if one was asked for. An exception above
  // skips this line; Rollback releases the same locks.
  if (MultiUser) m_lock_manager->UnlockTransactionTables(session.SessionID);
}

void TVFSDiskDatabaseData::Rollback(sql::TVFSBaseSession& session) {
  TVFSDatabaseDataLock lock(*this);
  check_connection(session.SessionID);
  if (!m_pm) return;
  if (MultiUser) m_lock_manager->UnlockTransactionTables(session.SessionID);
  TVFSDatabaseData::Rollback(session);
}

void TVFSDiskDatabaseData::FlushBuffers() {
  TVFSDatabaseDataLock lock(*this);
  if (!m_pm) return;
  check_connection(kSystemSession);
  m_pm->File().FlushFileBuffers();
}

}  // namespace nelvo::vfs
