// What the whole-SELECT differential checks share, whichever engine they
// compare with: the generated tables t1 and t2 in our engine (and their rows
// for the peer), our rows of a statement, and the case file's lines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "sql/interop/expression_cases.h"
#include "sql/query.h"
#include "sql/table_support.h"
#include "support/source_paths.h"

namespace nelvo::sql::select_cases {

using Rows = std::vector<std::string>;

// A value as the comparison sees it: numbers by value.
inline std::string normal(const std::string& text) {
  char* end = nullptr;
  const double x = std::strtod(text.c_str(), &end);
  if (!text.empty() && *end == 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", x);
    return buf;
  }
  return text;
}

inline void finish(Rows& rows, bool ordered) {
  if (!ordered) std::sort(rows.begin(), rows.end());
}

// One case line: our text, the peer's text, whether it orders, or the
// dialect's own rows.
struct Case {
  std::string ours;
  std::string sqlite;    // "-": sqlite has no such statement
  std::string postgres;  // "-": PostgreSQL has none
  bool ordered = false;
  bool own = false;
  Rows own_rows;
  std::string reason;
};

// Whether the statement orders its rows: an ORDER BY outside parentheses
// (one inside a derived table or subquery orders only what TOP keeps there).
inline bool orders_rows(const std::string& text) {
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    else if (text[i] == ')') --depth;
    else if (depth == 0 && text.compare(i, 8, "ORDER BY") == 0) return true;
  }
  return false;
}

inline std::vector<Case> read_cases() {
  std::vector<Case> out;
  std::ifstream in(nelvo::testing::source_dir() / "tests/sql/cases/selects.txt");
  EXPECT_TRUE(in);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> f = expression_cases::split(line);
    Case c;
    if (line[0] == '!') {
      c.own = true;
      c.ours = f[0].substr(1);
      c.ours.erase(0, c.ours.find_first_not_of(' '));
      const std::string rows = f.size() > 1 ? f[1] : std::string();
      for (std::size_t at = 0; !rows.empty() && at <= rows.size();) {
        const std::size_t semi = std::min(rows.find(';', at), rows.size());
        c.own_rows.push_back(rows.substr(at, semi - at));
        at = semi + 1;
      }
      c.reason = f.size() > 2 ? f[2] : std::string();
    } else {
      c.ours = f[0];
      c.sqlite = f.size() > 1 && !f[1].empty() ? f[1] : f[0];
      c.postgres = f.size() > 2 && !f[2].empty() ? f[2] : f[0];
    }
    c.ordered = orders_rows(c.ours);
    out.push_back(std::move(c));
  }
  return out;
}

struct GenRow {
  int id;
  bool a_null, b_null;
  int a;
  std::string b;
  double v;
};

// t1 and t2 (ID, A, B, V); A and B hold NULLs, A repeats.
inline std::vector<GenRow> generate(int count, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<GenRow> rows;
  for (int id = 1; id <= count; ++id) {
    GenRow r;
    r.id = id;
    r.a_null = random() % 6 == 0;
    r.b_null = random() % 7 == 0;
    r.a = static_cast<int>(random() % 10);
    r.b = std::string(1, "ab"[random() % 2]) + std::to_string(random() % 4);
    r.v = id * 1.5;
    rows.push_back(r);
  }
  return rows;
}

inline std::string insert_sql(const std::string& table, const GenRow& r) {
  return "INSERT INTO " + table + " VALUES (" + std::to_string(r.id) + "," + (r.a_null ? "NULL" : std::to_string(r.a)) +
         "," + (r.b_null ? "NULL" : "'" + r.b + "'") + "," + std::to_string(r.v) + ")";
}

// The tables every case may read: t1 and t2 plain, and t1's rows again
// under an index of each shape a range condition can meet (ascending,
// descending, one and two columns), where NULL keys sort at one end. Each
// side builds them the same way, index included.
struct TableSpec {
  const char* name;
  int count;
  std::uint32_t seed;
  const char* index;  // nullptr: none
};

inline const std::vector<TableSpec>& table_specs() {
  static const std::vector<TableSpec> specs{
      {"t1", 60, 31u, nullptr},
      {"t2", 40, 37u, nullptr},
      {"ka", 60, 31u, "CREATE INDEX ka_a ON ka (A)"},
      {"kd", 60, 31u, "CREATE INDEX kd_a ON kd (A DESC)"},
      {"kab", 60, 31u, "CREATE INDEX kab_ab ON kab (A, B)"},
      {"kdb", 60, 31u, "CREATE INDEX kdb_ab ON kdb (A DESC, B DESC)"},
  };
  return specs;
}

class Tables : public testing::TableFile {
 protected:
  // Builds every table of table_specs() here; `peer` is given each
  // statement that builds the same table on the other side.
  template <typename Peer>
  void make_all(const char* peer_types, Peer peer) {
    for (const TableSpec& spec : table_specs()) {
      const auto rows = generate(spec.count, spec.seed);
      make(spec.name, rows);
      peer(std::string("CREATE TABLE ") + spec.name + " " + peer_types);
      for (const auto& r : rows) peer(insert_sql(spec.name, r));
      if (!spec.index) continue;
      TVFSQuery q;
      q.SetDatabaseName("main");
      q.SetSQLText(spec.index);
      q.ExecSQL();
      peer(spec.index);
    }
  }

  void make(const std::string& name, const std::vector<GenRow>& rows) {
    auto t = table(name);
    t->AdvFieldDefs.Add("ID", aft::Integer, 0, true);
    t->AdvFieldDefs.Add("A", aft::Integer, 0, false);
    t->AdvFieldDefs.Add("B", aft::String, 8, false);
    t->AdvFieldDefs.Add("V", aft::Float, 0, false);
    t->CreateTable();
    t->Open();
    for (const GenRow& r : rows) {
      t->Append();
      t->FieldByName("ID").SetAsInteger(r.id);
      if (!r.a_null) t->FieldByName("A").SetAsInteger(r.a);
      if (!r.b_null) t->FieldByName("B").SetAsString(r.b);
      t->FieldByName("V").SetAsFloat(r.v);
      t->Post();
    }
    t->Close();
  }

  Rows ours(const std::string& sql) {
    TVFSQuery q;
    q.SetDatabaseName("main");
    q.SetSQLText(sql);
    if (TParam* id = q.Params().FindParam("id")) id->Value.SetAsInteger(7);
    q.Open();
    Rows out;
    for (q.First(); !q.Eof(); q.Next()) {
      std::string row;
      for (std::int32_t i = 0; i < q.FieldCount(); ++i) {
        if (i) row += ',';
        row += q.Fields(i).IsNull() ? std::string("NULL") : normal(q.Fields(i).AsString());
      }
      out.push_back(row);
    }
    return out;
  }

  // Checks every case against `peer` (nullopt: the peer refused the text).
  template <typename Peer>
  void check_cases(const char* peer_name, bool sqlite, Peer peer, int at_least) {
    int agreeing = 0, own = 0;
    for (const Case& c : read_cases()) {
      if (c.own) {
        EXPECT_EQ(ours(c.ours), c.own_rows) << c.ours << " (" << c.reason << ")";
        ++own;
        continue;
      }
      const std::string& text = sqlite ? c.sqlite : c.postgres;
      if (text == "-") continue;
      std::optional<Rows> theirs = peer(text);
      if (!theirs) {
        ADD_FAILURE() << peer_name << " refused " << text;
        continue;
      }
      Rows mine;
      try {
        mine = ours(c.ours);
      } catch (const std::exception& e) {
        ADD_FAILURE() << c.ours << ": " << e.what();
        continue;
      }
      finish(mine, c.ordered);
      finish(*theirs, c.ordered);
      EXPECT_EQ(mine, *theirs) << c.ours << " (" << peer_name << ")";
      ++agreeing;
    }
    EXPECT_GT(agreeing, at_least);
    EXPECT_GT(own, 0);
  }
};

}  // namespace nelvo::sql::select_cases
