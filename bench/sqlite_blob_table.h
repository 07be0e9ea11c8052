// The sqlite3 side of the commit benchmarks: a table t(id, v BLOB) of `rows`
// rows, each a blob of one page less sqlite's record overhead, in
// journal_mode=DELETE with the given synchronous setting ("OFF", "NORMAL",
// "FULL"). `blob` comes back sized for the rows' updates.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

inline sqlite3* open_sqlite_blob_table(const std::string& path, const std::string& synchronous, int rows,
                                       int page_size, std::vector<unsigned char>& blob) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  const std::string pragmas = "PRAGMA page_size=" + std::to_string(page_size) +
                              "; PRAGMA journal_mode=DELETE; PRAGMA synchronous=" + synchronous + ";";
  sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB);", nullptr, nullptr, nullptr);
  blob.assign(static_cast<std::size_t>(page_size - 40), 0);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(id, v) VALUES(?, ?)", -1, &insert, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (int i = 0; i < rows; ++i) {
    sqlite3_bind_int(insert, 1, i);
    sqlite3_bind_blob(insert, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(insert);
  return db;
}
