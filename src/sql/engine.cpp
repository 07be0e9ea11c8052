#include "sql/engine.h"

#include <algorithm>

#include <fmt/core.h>

#include "sql/expression.h"

namespace nelvo::sql {

TDatabaseDataList* g_database_data = nullptr;
TVFSSessionList* g_sessions = nullptr;
TVFSSession* g_default_session = nullptr;

TVFSSessionList::~TVFSSessionList() {
  // Sessions still listed remove themselves from the list as they go.
  std::vector<TVFSSession*> left;
  {
    std::lock_guard lock(m_lock);
    left = m_sessions;
  }
  for (auto* s : left) delete s;
}

std::size_t TVFSSessionList::Count() const {
  std::lock_guard lock(m_lock);
  return m_sessions.size();
}

TVFSSession* TVFSSessionList::FindSession(const std::string& name) const {
  std::lock_guard lock(m_lock);
  for (auto* s : m_sessions) {
    if (s->SessionName() == name) return s;
  }
  return nullptr;
}

int TVFSSessionList::add(TVFSSession* session) {
  std::lock_guard lock(m_lock);
  m_sessions.push_back(session);
  auto free = std::find(m_numbers.begin(), m_numbers.end(), false);
  const int number = static_cast<int>(free - m_numbers.begin());
  if (free == m_numbers.end()) m_numbers.push_back(true);
  else *free = true;
  return number;
}

void TVFSSessionList::remove(TVFSSession* session, int number) {
  std::lock_guard lock(m_lock);
  std::erase(m_sessions, session);
  if (number >= 0 && static_cast<std::size_t>(number) < m_numbers.size()) m_numbers[number] = false;
}

TVFSSession::TVFSSession(void* /*owner*/) {
  if (g_sessions) m_number = g_sessions->add(this);
}

TVFSSession::~TVFSSession() {
  if (g_sessions) g_sessions->remove(this, m_number);
  if (g_default_session == this) g_default_session = nullptr;
}

void TVFSSession::SetSessionName(const std::string& name) {
  if (g_sessions) {
    auto* other = g_sessions->FindSession(name);
    if (other && other != this) {
      throw EDatabaseError(fmt::format("Duplicate session name '{}'", name));
    }
  }
  m_name = name;
}

void engine_unit_initialize() {
  if (g_database_data) return;
  // Filters, Locate and key searches of every cursor use the SQL expressions.
  RegisterSQLExpressions();
  g_database_data = &vfs::DatabaseDataList();
  g_database_data->Add(new TVFSMemoryDatabaseData());
  g_database_data->Add(new TVFSTemporaryDatabaseData());
  g_sessions = new TVFSSessionList();
  g_default_session = new TVFSSession(nullptr);
  g_default_session->SetSessionName("Default");
}

void engine_unit_finalize() {
  RegisterExpressionFactory({});
  delete g_sessions;  // frees the default session with the rest
  g_sessions = nullptr;
  g_default_session = nullptr;
  if (g_database_data) {
    // "MEMORY" and "TEMP" are ours; open database files free themselves when
    // their last session leaves. A database data takes itself off the list
    // as it goes, so the list lock is not held while they are freed.
    std::vector<TVFSDatabaseData*> ours;
    {
      std::lock_guard lock(g_database_data->Lock);
      for (auto* d : g_database_data->Items)
        if (dynamic_cast<TVFSMemoryDatabaseData*>(d) || dynamic_cast<TVFSTemporaryDatabaseData*>(d)) ours.push_back(d);
    }
    for (auto* d : ours) delete d;
    g_database_data = nullptr;
  }
}

}  // namespace nelvo::sql
