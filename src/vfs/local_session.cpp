/*
 * Ties a session to the database data that serves its database. SetConnected takes the list's
 * lock, then connect finds or makes the data, registers the session and copies the file's settings
 * back into it; disconnect undoes this and frees a disk database data left without sessions.
 * Questions asked while disconnected borrow a database data for one call through
 * with_database_data, while commit, rollback and flush go straight to the connected data. The
 * functions that find, make or free database data nest the list's lock, so that lock has to be
 * re-entrant.
 */
#include "vfs/local_session.h"

#include <algorithm>
#include <mutex>

#include "sqlbase/excepts.h"
#include "sqlbase/types.h"
#include "vfs/database_data.h"
#include "vfs/disk_database_data.h"

namespace nelvo::vfs {

using sql::Raise;

namespace {

bool is_memory(const std::string& name) { return name == "MEMORY"; }
bool is_temp(const std::string& name) { return name == "TEMP"; }

TVFSPassword engine_password(const sql::TVFSPassword& p) {
  TVFSPassword out;
  out.Password = p.Text;
  out.Algorithm = static_cast<TVFSCryptoAlgorithm>(p.Cipher);
  return out;
}

}  // namespace

// A destructor must not let an exception out, so a failing disconnect is swallowed here.
TVFSLocalSession::~TVFSLocalSession() {
  try {
    SetConnected(false);
  } catch (...) {
  }
}

// The class is tested as well as the name, so a disk database data whose name reads MEMORY is not
// taken for the in-memory one. Files are compared by identity rather than by path text, and the
// session name must agree too.
bool TVFSLocalSession::MatchesDatabaseData(TVFSDatabaseData& data) const {
  const std::string upper = sql::AnsiUpperCase(wide_to_ansi(data.DatabaseName));
  if (is_memory(DatabaseName)) return upper == "MEMORY" && !dynamic_cast<TVFSDiskDatabaseData*>(&data);
  if (is_temp(DatabaseName)) return upper == "TEMP" && !dynamic_cast<TVFSDiskDatabaseData*>(&data);
  auto* disk = dynamic_cast<TVFSDiskDatabaseData*>(&data);
  return disk && disk->Matches(TVFSFileIdentity::Of(DatabaseFileName), SessionName);
}

TVFSDatabaseData* TVFSLocalSession::FindDatabaseData() {
  auto& list = DatabaseDataList();
  std::lock_guard lock(list.Lock);
  for (TVFSDatabaseData* d : list.Items)
    if (MatchesDatabaseData(*d)) return d;
  return nullptr;
}

TVFSDatabaseData* TVFSLocalSession::CreateDatabaseData() {
  auto& list = DatabaseDataList();
  std::lock_guard lock(list.Lock);
  auto* d = new TVFSDiskDatabaseData(DatabaseFileName, ReadOnly, MaxConnections, engine_password(Password), PageSize,
                                     ExtentPageCount, SessionName);
  list.Items.push_back(d);
  return d;
}

TVFSDatabaseData* TVFSLocalSession::GetDatabaseData() {
  std::lock_guard lock(DatabaseDataList().Lock);
  if (TVFSDatabaseData* d = FindDatabaseData()) return d;
  // Only disk database data are made on demand; the in-memory and temporary ones must be in the
  // list already, or 20129 is raised.
  if (is_memory(DatabaseName) || is_temp(DatabaseName))
    sql::RaiseFmt(20129, "Pointer is nil");
  return CreateDatabaseData();
}

void TVFSLocalSession::SetConnected(bool connected) {
  if (connected == GetConnected()) return;
  std::lock_guard lock(DatabaseDataList().Lock);
  if (connected) connect();
  else disconnect();
}

// Frees a disk database data that no session uses (it leaves the list).
static void free_if_unused(TVFSDatabaseData* data) {
  // In-memory and temporary data stay when their last session leaves. The callers hold the list's
  // lock, which keeps a new session from finding the data between the test and the removal.
  if (!dynamic_cast<TVFSDiskDatabaseData*>(data)) return;
  data->Lock();
  const bool unused = data->Sessions.empty();
  data->Unlock();
  if (!unused) return;
  DatabaseDataList().Remove(data);
  data->FreeIfUnused();
}

void TVFSLocalSession::connect() {
  TVFSDatabaseData* data = GetDatabaseData();
  try {
    data->ConnectSession(*this);
  } catch (...) {
    SessionID = -1;
    free_if_unused(data);
    throw;
  }
  // Set only once the session is registered, so a ConnectSession that raises leaves GetConnected
  // false.
  m_data = data;
  if (auto* disk = dynamic_cast<TVFSDiskDatabaseData*>(data)) {
    // The file's own values replace what the session asked for, since the database data may have
    // been opened earlier with other settings.
    ReadOnly = disk->ReadOnly;
    const TVFSPassword& theirs = disk->GetPassword();
    if (disk->IsEncrypted() && !theirs.Password.empty() && Password.Text != theirs.Password) {
      // A wrong password must not keep the slot or the file.
      disconnect();
      Raise(20298, "UID password is invalid.");
    }
    Password.Text = theirs.Password;
    Password.Cipher = theirs.Algorithm;
    PageSize = disk->PageSize;
    ExtentPageCount = disk->PagesPerExtent;
    MaxConnections = disk->MaxConnections;
  }
}

void TVFSLocalSession::disconnect() {
  TVFSDatabaseData* data = m_data;
  // Cleared first: even if DisconnectSession raises, the session counts as disconnected and a
  // second call finds nothing to do.
  m_data = nullptr;
  if (!data) return;
  try {
    data->DisconnectSession(*this);
  } catch (...) {
    free_if_unused(data);
    SessionID = -1;
    throw;
  }
  free_if_unused(data);
  SessionID = -1;
}

void TVFSLocalSession::CreateDatabase() {
  std::lock_guard lock(DatabaseDataList().Lock);
  if (FindDatabaseData()) Raise(20092, "Cannot create UID. UID is already open");
  // Made outside the list: no session can reach it while it writes the file.
  TVFSDiskDatabaseData data(DatabaseFileName, ReadOnly, MaxConnections, engine_password(Password), PageSize,
                            ExtentPageCount, SessionName);
  data.CreateDatabase();
}

bool TVFSLocalSession::GetFreeSpaceFlag() {
  auto* disk = dynamic_cast<TVFSDiskDatabaseData*>(m_data);
  if (!disk || !disk->DiskPageManager() || !disk->DiskPageManager()->FreeSpace()) return false;
  return disk->DiskPageManager()->FreeSpace()->SkipPageCheck;
}

void TVFSLocalSession::SetFreeSpaceFlag(bool value) {
  auto* disk = dynamic_cast<TVFSDiskDatabaseData*>(m_data);
  if (!disk || !disk->DiskPageManager() || !disk->DiskPageManager()->FreeSpace()) return;
  disk->DiskPageManager()->FreeSpace()->SkipPageCheck = value;
}

// The connected database data, else the one a connect would reach; one made
// for the question leaves the list again, so it cannot pass for an open
// database later.
template <typename Body>
auto TVFSLocalSession::with_database_data(Body&& body) {
  // A connected session uses its data without taking the list's lock. Otherwise the result is held
  // by value before free_if_unused, because the database data may be gone when the caller gets it.
  if (m_data) return body(*m_data);
  std::lock_guard lock(DatabaseDataList().Lock);
  TVFSDatabaseData* data = GetDatabaseData();
  try {
    auto result = body(*data);
    free_if_unused(data);
    return result;
  } catch (...) {
    free_if_unused(data);
    throw;
  }
}

void TVFSLocalSession::GetTableNames(sql::TStringList& names) {
  names.clear();
  with_database_data([&](TVFSDatabaseData& d) {
    d.GetTableNames(names);
    return true;
  });
}

bool TVFSLocalSession::TableExists(const std::string& name) {
  return with_database_data([&](TVFSDatabaseData& d) { return d.TableExists(name); });
}

void TVFSLocalSession::Commit(bool flush) {
  CheckInTransaction();
  if (m_data) m_data->Commit(*this, flush);
  // Reached only when the commit did not raise; after a failure the session still counts as in its
  // transaction.
  InTransaction = false;
}

void TVFSLocalSession::Rollback() {
  CheckInTransaction();
  if (m_data) m_data->Rollback(*this);
  InTransaction = false;
}

std::int32_t TVFSLocalSession::FlushDatabase() {
  if (m_data) m_data->FlushBuffers();
  return 0;
}

void TVFSLocalSession::TruncateDatabaseFile() {
  if (auto* disk = dynamic_cast<TVFSDiskDatabaseData*>(m_data)) disk->TruncateFile();
}

std::int32_t TVFSLocalSession::GetActiveSessionCount() {
  if (auto* disk = dynamic_cast<TVFSDiskDatabaseData*>(m_data)) return disk->GetActiveSessionCount();
  return 0;
}

}  // namespace nelvo::vfs
