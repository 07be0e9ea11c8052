// Sequences of INSERT, UPDATE, DELETE and CREATE statements against sqlite3
// (the library, in-process, on a file database): every statement touches as
// many rows as sqlite's changes() says, and the tables end with sqlite's
// contents.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "sql/interop/change_cases.h"

namespace nelvo::sql {
namespace change_sqlite_test {

using change_cases::Rows;

class SqlChangeSqliteInterop : public change_cases::Runner {};

TEST_F(SqlChangeSqliteInterop, CaseFileSequences) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file("peer.sqlite").c_str(), &db), SQLITE_OK);
  std::vector<change_cases::Step> steps;
  for (const auto& seq : change_cases::read_sequences())
    for (const auto& s : seq.steps) steps.push_back(s);
  auto count = [&](std::size_t i) -> std::optional<std::int64_t> {
    char* error = nullptr;
    if (sqlite3_exec(db, steps[i].sqlite.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << steps[i].sqlite << ": " << (error ? error : "");
      sqlite3_free(error);
      return std::nullopt;
    }
    return sqlite3_changes(db);
  };
  auto rows = [&](std::size_t i) -> std::optional<Rows> {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, steps[i].sqlite.c_str(), -1, &st, nullptr) != SQLITE_OK) return std::nullopt;
    Rows out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        if (c) row += ',';
        row += sqlite3_column_type(st, c) == SQLITE_NULL
                   ? std::string("NULL")
                   : select_cases::normal(reinterpret_cast<const char*>(sqlite3_column_text(st, c)));
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
    return out;
  };
  // Statements that touch no rows run on sqlite as they come, too.
  std::size_t index = 0;
  auto run_other = [&](std::size_t upto) {
    for (; index < upto; ++index)
      if (!steps[index].check && !steps[index].counts()) count(index);
  };
  check_all(
      "sqlite3",
      [&](std::size_t i) {
        run_other(i);
        index = i + 1;
        return count(i);
      },
      [&](std::size_t i) {
        run_other(i);
        index = i + 1;
        return rows(i);
      },
      15);
  sqlite3_close(db);
}

}  // namespace change_sqlite_test
}  // namespace nelvo::sql
