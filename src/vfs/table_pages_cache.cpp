#include "vfs/table_pages_cache.h"

#include <algorithm>

#include "sql/base/excepts.h"

namespace nelvo::vfs {

TVFSDTPCTableInfo& TVFSDTPCSessionInfo::FindTable(std::int32_t table_id) {
  for (auto& t : Tables)
    if (t.TableID == table_id) return t;
  Tables.push_back({});
  Tables.back().TableID = table_id;
  return Tables.back();
}

TVFSDTPCSessionInfo& TVFSDiskTablePagesCacheManager::GetSessionInfo(std::int32_t session) {
  if (session < -2) sql::Raise(20186, "Invalid Session ID");
  const auto i = static_cast<std::size_t>(static_cast<std::int64_t>(session) + 2);
  while (m_sessions.size() <= i) m_sessions.push_back(std::make_unique<TVFSDTPCSessionInfo>());
  return *m_sessions[i];
}

void TVFSDiskTablePagesCacheManager::change(std::int32_t session, std::int32_t table_id, bool read, int delta) {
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

void TVFSDiskTablePagesCacheManager::IncReadLocks(std::int32_t session, std::int32_t table_id) {
  change(session, table_id, true, 1);
}
void TVFSDiskTablePagesCacheManager::DecReadLocks(std::int32_t session, std::int32_t table_id) {
  change(session, table_id, true, -1);
}
void TVFSDiskTablePagesCacheManager::IncCommitLocks(std::int32_t session, std::int32_t table_id) {
  change(session, table_id, false, 1);
}
void TVFSDiskTablePagesCacheManager::DecCommitLocks(std::int32_t session, std::int32_t table_id) {
  change(session, table_id, false, -1);
}

bool TVFSDiskTablePagesCacheManager::IsStateKnown(std::int32_t session, std::int32_t table_id) {
  return GetSessionInfo(session).FindTable(table_id).Known;
}

void TVFSDiskTablePagesCacheManager::SetState(std::int32_t session, std::int32_t table_id, std::int32_t state) {
  TVFSDTPCTableInfo& t = GetSessionInfo(session).FindTable(table_id);
  if (t.Known) return;
  t.Known = true;
  t.State = state;
}

void TVFSDiskTablePagesCacheManager::PushCurrentTable(std::int32_t session, std::int32_t table_id) {
  GetSessionInfo(session).CurrentTables.push_back(table_id);
}

void TVFSDiskTablePagesCacheManager::PopCurrentTable(std::int32_t session, std::int32_t table_id) {
  auto& list = GetSessionInfo(session).CurrentTables;
  auto it = std::find(list.begin(), list.end(), table_id);
  if (it != list.end()) list.erase(it);
}

bool TVFSDiskTablePagesCacheManager::GetCurrentTableState(std::int32_t session, std::int32_t& state) {
  TVFSDTPCSessionInfo& s = GetSessionInfo(session);
  if (s.CurrentTables.empty()) return false;
  const TVFSDTPCTableInfo& t = s.FindTable(s.CurrentTables.back());
  state = t.State;
  return t.ReadLocks + t.CommitLocks > 0 && t.Known;
}

}  // namespace nelvo::vfs
