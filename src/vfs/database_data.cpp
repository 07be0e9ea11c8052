/*
 * Keeps the sessions and open tables of one database and gives a cursor its table data, making it
 * when none is open under that name. Methods take the database data's re-entrant lock, so
 * GetTableData can call FindTableData, and TableExists can call GetTableNames, without blocking
 * themselves. Table data are found by upper-cased name; page changes are committed and undone
 * through PageManager when there is one. The process-wide list at the end works under its own
 * lock.
 */
#include "vfs/database_data.h"

#include <algorithm>

#include "sqlbase/types.h"
#include "vfs/table_data.h"

namespace nelvo::vfs {

TVFSDatabaseData::TVFSDatabaseData() = default;

TVFSDatabaseData::~TVFSDatabaseData() {
  {
    TVFSDatabaseDataLock lock(*this);
    // Each table data takes itself out of Tables as it is freed.
    while (!Tables.empty()) delete Tables.back();
  }
  DatabaseDataList().Remove(this);
}

void TVFSDatabaseData::ConnectSession(sql::TVFSBaseSession& session) {
  TVFSDatabaseDataLock lock(*this);
  if (std::find(Sessions.begin(), Sessions.end(), &session) == Sessions.end()) Sessions.push_back(&session);
  session.SessionID = 0;
}

void TVFSDatabaseData::DisconnectSession(sql::TVFSBaseSession& session) {
  TVFSDatabaseDataLock lock(*this);
  std::erase(Sessions, &session);
}

bool TVFSDatabaseData::FreeIfUnused() {
  {
    TVFSDatabaseDataLock lock(*this);
    if (!Sessions.empty()) return false;
  }
  // The inner scope gives the lock back before the delete: the lock is a member, so a guard still
  // alive here would unlock a destroyed object.
  delete this;
  return true;
}

void TVFSDatabaseData::GetTableNames(std::vector<std::string>& names) {
  TVFSDatabaseDataLock lock(*this);
  for (const TVFSTableData* t : Tables) names.push_back(wide_to_ansi(t->TableName));
}

TVFSTableData* TVFSDatabaseData::FindTableData(sql::TVFSCursor& cursor) {
  TVFSDatabaseDataLock lock(*this);
  return FindTableDataLocked(cursor);
}

TVFSTableData* TVFSDatabaseData::FindTableDataLocked(sql::TVFSCursor& cursor) {
  // A cursor mostly asks for the name asked for last: its upper-cased form
  // is kept, as each table keeps its own.
  if (!m_find_known || m_find_name != cursor.TableName) {
    m_find_wanted = sql::UpperCaseWideText(ansi_to_wide(cursor.TableName));
    m_find_name = cursor.TableName;
    m_find_known = true;
  }
  for (TVFSTableData* t : Tables)
    if (t->UpperTableName() == m_find_wanted) return t;
  return nullptr;
}

TVFSTableData* TVFSDatabaseData::GetTableData(sql::TVFSCursor& cursor) {
  TVFSDatabaseDataLock lock(*this);
  // Search and creation share one hold of the lock, so two threads asking for the same new name
  // get one table data, not two.
  if (TVFSTableData* t = FindTableData(cursor)) return t;
  return CreateTableData(cursor);
}

void TVFSDatabaseData::Commit(sql::TVFSBaseSession& session, bool /*flush*/) {
  TVFSDatabaseDataLock lock(*this);
  if (PageManager) PageManager->CommitSession(session.SessionID);
}

void TVFSDatabaseData::Rollback(sql::TVFSBaseSession& session) {
  TVFSDatabaseDataLock lock(*this);
  // Pages go back first, so that AfterRollback runs on tables whose page changes are already
  // undone.
  if (PageManager) PageManager->RollbackSession(session.SessionID);
  // A table data may leave the list while it rolls back: walk a copy.
  const std::vector<TVFSTableData*> tables = Tables;
  for (TVFSTableData* t : tables) t->AfterRollback(&session);
}

bool TVFSDatabaseData::TableExists(const std::string& name) {
  TVFSDatabaseDataLock lock(*this);
  std::vector<std::string> names;
  GetTableNames(names);
  const std::string wanted = sql::AnsiUpperCase(name);
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return sql::AnsiUpperCase(n) == wanted; });
}

// --- the process-wide list ------------------------------------------------------

void TDatabaseDataList::Add(TVFSDatabaseData* data) {
  std::lock_guard lock(Lock);
  if (std::find(Items.begin(), Items.end(), data) == Items.end()) Items.push_back(data);
}

void TDatabaseDataList::Remove(TVFSDatabaseData* data) {
  std::lock_guard lock(Lock);
  std::erase(Items, data);
}

TVFSDatabaseData* TDatabaseDataList::Find(const WideString& name) {
  std::lock_guard lock(Lock);
  // Add compares pointers, not names, so entries can share a DatabaseName; the one added first is
  // returned.
  for (TVFSDatabaseData* d : Items)
    if (d->DatabaseName == name) return d;
  return nullptr;
}

TDatabaseDataList& DatabaseDataList() {
  static TDatabaseDataList list;
  return list;
}

}  // namespace nelvo::vfs
