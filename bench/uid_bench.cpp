// The profile store's hot read: tuid.config_value of a present key, against
// sqlite3 reading one key from a key-value table of the same shape (id,
// data, data_value, _upd_, _del_, and the index on data) and the same rows
// with a prepared statement. Target: at least half of sqlite's speed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_folder.h"
#include "core/clock.h"
#include "core/dispatcher.h"
#include "uid/schema.h"
#include "uid/uid.h"

namespace {

using namespace nelvo;

// Every key of the config section, each stored once.
std::vector<std::string> config_keys() {
  std::vector<std::string> keys;
  for (const auto& f : uid::schema::find_table(1, "config")->fields) {
    if (f.name != "indexed") keys.push_back(f.name);
  }
  return keys;
}

// A key in the middle of the table.
const std::string& probe_key() {
  static const std::string key = config_keys()[config_keys().size() / 2];
  return key;
}

void BM_UidConfigValue(benchmark::State& state) {
  setenv("NELVO_ROOT", bench::bench_folder("uid_root").c_str(), 1);
  core::ManualClock clock;
  core::set_clock(&clock);
  {
    uid::tuid store;
    store.heartbeat_timer.set_enabled(false);
    for (const std::string& key : config_keys()) store.set_config_value(key, WideString(u"1"));
    for (auto _ : state) benchmark::DoNotOptimize(store.config_value(probe_key()));
  }
  core::dispatcher().reset();
  core::set_clock(nullptr);
  unsetenv("NELVO_ROOT");
}
BENCHMARK(BM_UidConfigValue)->Unit(benchmark::kMicrosecond);

// `indexed`: the table has an index on data, as the store's key-value
// tables do (the same shape); without it sqlite scans the rows.
void sqlite_config_value(benchmark::State& state, bool indexed) {
  const std::string path = bench::bench_folder("uid_sqlite") + "/config.sqlite";
  std::remove(path.c_str());
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db,
               "CREATE TABLE config (_upd_ INTEGER, _del_ INTEGER, id INTEGER PRIMARY KEY AUTOINCREMENT,"
               " data VARCHAR(32), data_value VARCHAR(64));",
               nullptr, nullptr, nullptr);
  if (indexed) sqlite3_exec(db, "CREATE INDEX data_key ON config (data);", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO config (_upd_, _del_, data, data_value) VALUES (0, 0, ?, '1')", -1, &insert,
                     nullptr);
  for (const std::string& key : config_keys()) {
    sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT data_value FROM config WHERE data = ? AND (_del_ IS NULL OR _del_ <= 0) LIMIT 1",
                     -1, &select, nullptr);
  for (auto _ : state) {
    sqlite3_bind_text(select, 1, probe_key().c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(select) == SQLITE_ROW) {
      benchmark::DoNotOptimize(std::string(reinterpret_cast<const char*>(sqlite3_column_text(select, 0))));
    }
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
}

void BM_SqliteConfigValue(benchmark::State& state) { sqlite_config_value(state, true); }
BENCHMARK(BM_SqliteConfigValue)->Unit(benchmark::kMicrosecond);

void BM_SqliteConfigValueNoIndex(benchmark::State& state) { sqlite_config_value(state, false); }
BENCHMARK(BM_SqliteConfigValueNoIndex)->Unit(benchmark::kMicrosecond);

}  // namespace
