// Restructuring a 100,000-row table by adding one column, against sqlite3
// doing the same through ALTER TABLE ... ADD COLUMN followed by a full
// rewrite of the file (VACUUM) on the same rows. Target: at least half of
// sqlite's speed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "sql/database.h"
#include "sql/engine.h"
#include "sql/table.h"

namespace {

namespace fs = std::filesystem;
using namespace nelvo::sql;

constexpr int kRows = 100000;

fs::path bench_folder() {
  fs::path dir = fs::temp_directory_path() / ("nelvo-restructure-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

struct Engine {
  Engine() { engine_unit_initialize(); }
  ~Engine() { engine_unit_finalize(); }
};

// A fresh file with People(ID INTEGER primary, NAME STRING(32), V FLOAT).
std::unique_ptr<TVFSDatabase> make_engine_file(const fs::path& file) {
  fs::remove(file);
  auto db = std::make_unique<TVFSDatabase>();
  db->SetDatabaseName("bench");
  db->SetDatabaseFileName(file.string());
  db->CreateDatabase();
  db->Open();
  TVFSTable t;
  t.SetDatabaseName("bench");
  t.SetTableName("People");
  t.AdvFieldDefs.Add("ID", aft::Integer, 0, true);
  t.AdvFieldDefs.Add("NAME", aft::String, 32, false);
  t.AdvFieldDefs.Add("V", aft::Float, 0, false);
  auto* pk = t.AdvIndexDefs.AddNew();
  pk->Name = "PK";
  pk->Fields = "ID";
  pk->Options = ixPrimary;
  t.CreateTable();
  t.Open();
  db->StartTransaction();
  for (int i = 1; i <= kRows; ++i) {
    t.Append();
    t.FieldByName("ID").SetAsInteger(i);
    t.FieldByName("NAME").SetAsString("name " + std::to_string(i));
    t.FieldByName("V").SetAsFloat(i * 0.5);
    t.Post();
  }
  db->Commit(true);
  t.Close();
  return db;
}

// state.range(0): 1 through the storage engine's bulk load, 0 row by row.
void BM_RestructureAddColumn(benchmark::State& state) {
  Engine engine;
  g_table_bulk_copy = state.range(0) != 0;
  const fs::path dir = bench_folder();
  for (auto _ : state) {
    state.PauseTiming();
    auto db = make_engine_file(dir / "engine.vfs");
    TVFSTable t;
    t.SetDatabaseName("bench");
    t.SetTableName("People");
    t.Open();
    t.IndexDefs();
    t.Close();
    t.RestructureFieldDefs.Add("EXTRA", aft::Integer, 0, false);
    state.ResumeTiming();
    if (!t.RestructureTable()) state.SkipWithError("restructure failed");
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  g_table_bulk_copy = true;
  fs::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_RestructureAddColumn)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// For reference: filling the same table with the same rows row by row in
// one transaction, about what a restructure's copy costs without the bulk
// load (BM_RestructureAddColumn/0).
void BM_EngineFillReference(benchmark::State& state) {
  Engine engine;
  const fs::path dir = bench_folder();
  for (auto _ : state) {
    auto db = make_engine_file(dir / "engine.vfs");
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  fs::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_EngineFillReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string text = error ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error(text);
  }
}

void BM_SqliteAddColumnAndVacuum(benchmark::State& state) {
  const fs::path dir = bench_folder();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path file = dir / "sqlite.db";
    fs::remove(file);
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    exec(db, "CREATE TABLE People(ID INTEGER PRIMARY KEY NOT NULL, NAME VARCHAR(32), V REAL)");
    exec(db, "BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO People VALUES(?, ?, ?)", -1, &insert, nullptr);
    for (int i = 1; i <= kRows; ++i) {
      const std::string name = "name " + std::to_string(i);
      sqlite3_bind_int(insert, 1, i);
      sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 3, i * 0.5);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec(db, "COMMIT");
    state.ResumeTiming();
    exec(db, "ALTER TABLE People ADD COLUMN EXTRA INTEGER");
    exec(db, "VACUUM");
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
  fs::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SqliteAddColumnAndVacuum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
