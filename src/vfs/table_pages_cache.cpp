/*
 * Holds the parts of the session bookkeeping that run rarely or need no inlining: adding sessions
 * and tables on first use, and answering for the table a session works on now.
 */
#include "vfs/table_pages_cache.h"

#include "sqlbase/excepts.h"

namespace nelvo::vfs {

TVFSDTPCTableInfo& TVFSDTPCSessionInfo::add_table(std::int32_t table_id) {
  // The returned reference lasts only until the next table is added, since push_back may move the
  // elements.
  Tables.push_back({});
  Tables.back().TableID = table_id;
  return Tables.back();
}

TVFSDTPCSessionInfo& TVFSDiskTablePagesCacheManager::add_session(std::int32_t session) {
  if (session < -2) sql::Raise(20186, "Invalid Session ID");
  // Session -2 gets slot 0 and session 3 slot 5; lower slots still absent are created too.
  const auto i = static_cast<std::size_t>(static_cast<std::int64_t>(session) + 2);
  while (m_sessions.size() <= i) m_sessions.push_back(std::make_unique<TVFSDTPCSessionInfo>());
  return *m_sessions[i];
}

bool TVFSDiskTablePagesCacheManager::GetCurrentTableState(std::int32_t session, std::int32_t& state) {
  TVFSDTPCSessionInfo& s = GetSessionInfo(session);
  if (s.CurrentTables.empty()) return false;
  const TVFSDTPCTableInfo& t = s.FindTable(s.CurrentTables.back());
  state = t.State;
  return t.ReadLocks + t.CommitLocks > 0 && t.Known;
}

}  // namespace nelvo::vfs
