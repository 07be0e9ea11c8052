// The store object: its storage names, both databases, the open tables and
// the row view that tos and the tools use.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "core/util.h"
#include "crypto/crypto.h"
#include "platform/paths.h"
#include "sql/database.h"
#include "sql/engine.h"
#include "sql/query.h"
#include "sql/table.h"
#include "uid/all_rows.h"
#include "uid/secrets.h"
#include "uid/uid.h"
#include "uid/uid_internal.h"

namespace nelvo::uid {

// Opens the store's two databases, keeps their tables open and gives access to rows by number. The
// constructor derives the storage names, starts the SQL engine if nobody has, opens the settings
// database and publishes the apps view; the profile database joins later through open_profile.
// Each table in m_tables has its StoreTable at the same index in m_views, so both lists must
// change together. Methods that hold the lock call others that take it again, so lock() has to be
// re-entrant on one thread.
tuid* g_uid = nullptr;

namespace {

namespace stdfs = std::filesystem;

}  // namespace

// ---- tos's view of the "apps" table -------------------------------------------------------

class tuid::AppsAccess : public core::AppsTable {
 public:
  // Adapts the "apps" table to the interface the core reads. The table is looked up by name on
  // each call, since closing the profile tables destroys and rebuilds the views, and a kept
  // pointer would dangle.
  explicit AppsAccess(tuid& store) : m_store(store) {}
  int row_count() override {
    auto guard = m_store.lock();
    StoreTable* t = m_store.table_at(m_store.table_index("apps"));
    if (!t) return 0;
    // Every tos question starts here: read what the other processes wrote.
    try {
      // A failed refresh is swallowed, and the count then comes from what the table already holds.
      if (t->table().State() == sql::dsBrowse) t->table().Refresh();
    } catch (const std::exception&) {
    }
    return t->record_count();
  }
  std::optional<std::int64_t> field(int row, std::string_view name) override {
    auto guard = m_store.lock();
    StoreTable* t = m_store.table_at(m_store.table_index("apps"));
    const Variant v = t ? t->field(row, name) : Variant{};
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    // Booleans are handed on as 1 or 0 because the interface carries integers only; a value of
    // another type, such as text, gives nullopt.
    if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
    return std::nullopt;
  }
  void set_field(int row, std::string_view name, std::int64_t value) override {
    auto guard = m_store.lock();
    if (StoreTable* t = m_store.table_at(m_store.table_index("apps"))) t->set_field(row, name, value);
  }

 private:
  tuid& m_store;
};

// ---- Construction and destruction ---------------------------------------------------------

tuid::tuid() {
  // Both hooks get working defaults here, so log lines raised while the databases open already
  // have somewhere to go.
  log_sink = [](const std::string& line) { std::cerr << line << '\n'; };
  terminate_application = [] { core::dispatcher().quit(); };

  // The storage names of entries 0 to 17 (17 names the profile and its
  // backup); nothing of them is stored.
  for (int i = 0; i <= 17; ++i) storage_security[static_cast<std::size_t>(i)] = derive_storage_security(i);

  // The engine's unit normally runs before the store; a store made on its
  // own (tools, tests) starts it and ends it again.
  if (!sql::g_sessions) {
    // m_owns_engine records who started the engine, so that the destructor ends it only when this
    // store was the one to start it.
    sql::engine_unit_initialize();
    m_owns_engine = true;
  }
  try {
    // Needs the names derived above, because settings_file builds the path from entry 0. The
    // schema tables come second, as they live in the database opened here.
    open_database(m_settings_db, m_settings_query, "settings", StoreInternals::settings_file(*this));
    StoreInternals::open_schema_tables(*this, 1);
  } catch (...) {
    // A constructor that throws gets no destructor call, so the work done so far is undone by
    // hand: tables first, then the query and database they depend on, then the engine.
    free_tables();
    m_settings_query.reset();
    m_settings_db.reset();
    if (m_owns_engine) sql::engine_unit_finalize();
    throw;
  }
  // Published only once the settings tables are open, so a constructor that fails leaves no
  // pointer to a dead view in the core.
  m_apps = std::make_unique<AppsAccess>(*this);
  core::set_apps_table(m_apps.get());

  heartbeat_timer.set_interval(2000);
  heartbeat_timer.set_on_timer([this] { heartbeat(); });
  heartbeat_timer.set_enabled(true);
  sign_out_timer.set_interval(500);
  sign_out_timer.set_enabled(false);
}

// Tears down in reverse order of use. The timers stop and the thread is waited for before the lock
// is taken, because waiting while holding it could block a thread that still needs it. Tables go
// before queries and databases, and the engine ends last.
tuid::~tuid() {
  heartbeat_timer.set_enabled(false);
  sign_out_timer.set_enabled(false);
  Terminate();
  WaitFor();
  // Cleared only if the core still points at this store's view; one installed by another store
  // since then stays in place.
  if (core::apps_table() == m_apps.get()) core::set_apps_table(nullptr);
  {
    auto guard = lock();
    free_tables();
    m_profile_query.reset();
    if (m_profile_db) {
      // An exception leaving a destructor would end the process, so a failed close is swallowed
      // and the object is released anyway.
      try {
        m_profile_db->Close();
      } catch (...) {
      }
      m_profile_db.reset();
    }
    m_settings_query.reset();
    m_settings_db.reset();
    clear_remembered_credentials();
    secrets::wipe(m_field_key);
  }
  if (process_flag) process_flag->store(1);
  if (m_owns_engine) sql::engine_unit_finalize();
}

void tuid::log(const std::string& line) {
  if (log_sink) log_sink(line);
}

// ---- Folders and files ----------------------------------------------------------------------

std::string StoreInternals::data_folder(const char* name) {
  auto root = platform::data_root();
  if (!root) throw std::runtime_error("Cannot create UID: the data folder is not available");
  const stdfs::path folder = *root / name;
  std::error_code ec;
  // symlink_status does not follow links, so a link with this name counts as present and no folder
  // is made over it.
  if (!stdfs::exists(stdfs::symlink_status(folder, ec))) {
    if (auto made = platform::ensure_data_root(); !made) {
      throw std::runtime_error("Cannot create UID: " + made.error().message);
    }
    if (auto made = platform::ensure_folder(folder, 0700); !made) {
      throw std::runtime_error("Cannot create UID: " + made.error().message);
    }
  }
  return folder.string() + "/";
}

std::string StoreInternals::settings_file(tuid& store) {
  return data_folder("cache") + wide_to_utf8(store.storage_security[0].name) + ".vfs";
}

std::string tuid::profile_file() {
  return StoreInternals::data_folder("transactions") + wide_to_utf8(storage_security[17].name) + ".vfs";
}

// Configures the database fully before opening it, creating the file first if it is missing. The
// name given here is what ties queries to the database, and close_profile_database later picks its
// tables by the name "profile".
void tuid::open_database(std::unique_ptr<sql::TVFSDatabase>& db, std::unique_ptr<sql::TVFSQuery>& query,
                         const std::string& name, const std::string& path) {
  db = std::make_unique<sql::TVFSDatabase>();
  db->SetDatabaseFileName(path);
  db->SetDatabaseName(name);
  db->Exclusive = false;
  db->MaxConnections = 20;
  db->MultiUser = true;
  db->SetSessionName("Default");
  db->DisableTempFiles = true;
  std::error_code ec;
  if (!stdfs::exists(path, ec)) {
    db->CreateDatabase();
    // Only this user's suite processes share the file.
    ::chmod(path.c_str(), 0600);
  }
  db->Open();
  query = std::make_unique<sql::TVFSQuery>();
  query->SetDatabaseName(name);
}

// ---- Tables -----------------------------------------------------------------------------------

int tuid::table_index(std::string_view name) {
  // Gives -1 for an unknown name, which table_at turns into nullptr, so the two calls can be
  // chained without a check between them.
  auto guard = lock();
  for (std::size_t i = 0; i < m_tables.size(); ++i) {
    if (m_tables[i]->TableName() == name) return static_cast<int>(i);
  }
  return -1;
}

StoreTable* tuid::table_at(int index) {
  auto guard = lock();
  if (index < 0 || index >= static_cast<int>(m_views.size())) return nullptr;
  return m_views[static_cast<std::size_t>(index)].get();
}

// A table that exists but is closed is reported as nullptr, so callers may read from the result at
// once. They should hold the lock for as long as they use the pointer.
sql::TVFSTable* tuid::find_table(std::string_view name) {
  const int i = table_index(name);
  if (i < 0) return nullptr;
  sql::TVFSTable* t = m_tables[static_cast<std::size_t>(i)].get();
  return t->Active() ? t : nullptr;
}

void tuid::free_tables() {
  // The views work on the tables, so they have to go first. Each close is guarded separately, so
  // one failure does not leave the remaining tables open.
  m_views.clear();
  for (auto& t : m_tables) {
    try {
      t->Close();
    } catch (...) {
    }
  }
  m_tables.clear();
}

void tuid::close_profile_tables() {
  auto guard = lock();
  // Runs one last time by hand while the tables are still open, since the timer is switched off
  // next.
  heartbeat();
  heartbeat_timer.set_enabled(false);
  free_tables();
  StoreInternals::open_schema_tables(*this, 1);
}

void tuid::open_profile() {
  auto guard = lock();
  profile_open = true;
  if (m_profile_db) return;
  const std::string path = profile_file();
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    // One byte is enough to tell: a leading '{' marks text, and the file is removed so that
    // open_database finds none and creates a fresh one. An empty file yields EOF and is left
    // alone.
    const int first = std::fgetc(f);
    std::fclose(f);
    // A profile sent as text (a reply of the overlay) is not a database.
    if (first == '{') std::remove(path.c_str());
  }
  try {
    open_database(m_profile_db, m_profile_query, "profile", path);
    StoreInternals::open_schema_tables(*this, 0);
  } catch (...) {
    // Nothing half-open stays behind: the next sign-in starts afresh.
    m_profile_query.reset();
    m_profile_db.reset();
    profile_open = false;
    throw;
  }
}

void tuid::close_profile_database() {
  auto guard = lock();
  // Walks from the back so that an erase does not shift entries still to be visited. With tables 0
  // to 4 and the profile's at 2 and 4, erasing 4 leaves 2 where it was.
  for (std::size_t i = m_tables.size(); i-- > 0;) {
    if (m_tables[i]->DatabaseName() != "profile") continue;
    try {
      m_tables[i]->Close();
    } catch (...) {
    }
    m_views.erase(m_views.begin() + static_cast<std::ptrdiff_t>(i));
    m_tables.erase(m_tables.begin() + static_cast<std::ptrdiff_t>(i));
  }
  m_profile_query.reset();
  if (m_profile_db) {
    m_profile_db->Close();
    m_profile_db.reset();
  }
  profile_open = false;
}

// ---- Row view -------------------------------------------------------------------------------

const std::string& StoreTable::name() const { return m_table.TableName(); }

// The count is taken under the same AllRows guard that field, set_field and append use, so row
// numbers mean the same rows in all of them.
int StoreTable::record_count() {
  auto guard = m_store.lock();
  if (!m_table.Active()) return 0;
  AllRows all(m_table);
  return static_cast<int>(m_table.RecordCount());
}

// Rows count from 0. After First, row 3 needs a move of exactly 3; a shorter move means the table
// has fewer rows. Takes no lock itself, so callers must hold it.
bool StoreTable::go_to(int row) {
  if (row < 0 || !m_table.Active()) return false;
  m_table.First();
  if (row > 0 && m_table.MoveBy(row) != row) return false;
  return m_table.HasRecord();
}

Variant StoreTable::field(int row, std::string_view field_name) {
  auto guard = m_store.lock();
  try {
    AllRows all(m_table);
    if (!go_to(row)) return {};
    return read_store_field(m_store, m_table, field_name);
  } catch (const std::exception&) {
    return {};
  }
}

// Leaves a table in browse state after a failed write. It swallows its own errors because it runs
// inside catch blocks, where a second exception would escape the caller.
void cancel_edit(sql::TVFSTable& table) {
  try {
    if (table.State() == sql::dsEdit || table.State() == sql::dsInsert) table.Cancel();
  } catch (...) {
  }
}

void StoreTable::cancel() { cancel_edit(m_table); }

// Edits one row as Edit, field write, Post. Failure is only logged and the caller gets no result;
// a row number out of range is ignored without a log line.
void StoreTable::set_field(int row, std::string_view field_name, const Variant& value) {
  auto guard = m_store.lock();
  try {
    AllRows all(m_table);
    if (!go_to(row)) return;
    m_table.Edit();
    write_store_field(m_store, m_table, field_name, value);
    m_table.Post();
  } catch (const std::exception&) {
    cancel();
    m_store.log("uid: a row of " + m_table.TableName() + " could not be written");
  }
}

// Returns the new row's number counted from 0, or -1 on failure.
int StoreTable::append(const std::map<std::string, Variant, std::less<>>& row) {
  auto guard = m_store.lock();
  try {
    AllRows all(m_table);
    m_table.Append();
    for (const auto& [name, value] : row) write_store_field(m_store, m_table, name, value);
    // Bookkeeping fields are filled in only when the caller left them out, so a row copied from
    // elsewhere keeps its own time and deletion mark. A _del_ of 0 means the row is live.
    if (!row.count("_upd_")) write_store_field(m_store, m_table, "_upd_", core::local_unix_seconds());
    if (!row.count("_del_")) write_store_field(m_store, m_table, "_del_", std::int64_t{0});
    m_table.Post();
    // RecNo counts from 1 while rows here count from 0: record 5 is returned as 4.
    return static_cast<int>(m_table.RecNo()) - 1;
  } catch (const std::exception&) {
    cancel();
    m_store.log("uid: a row could not be appended to " + m_table.TableName());
    return -1;
  }
}

}  // namespace nelvo::uid
