// Support of the operator-tree checks in the form of rows joined by "|",
// on top of algebra_support.h (which holds the database, the leaves and the
// leftover checks): generated tables loaded into a database of ours and
// written as SQL for the peers;
// operator trees built from small builders with conditions parsed by the
// expression parser; result rows as printed texts; and the check that
// nothing of a query stays behind in "TEMP" or on the stored tables.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sql/algebra.h"
#include "sql/algebra_group_by.h"
#include "sql/algebra_join.h"
#include "sql/algebra_operators.h"
#include "sql/algebra_support.h"
#include "sqlbase/excepts.h"
#include "sql/engine.h"
#include "sql/expression.h"
#include "vfs/local_cursor.h"
#include "vfs/local_session.h"

namespace nelvo::sql::operator_support {

// A cell: an integer or a text, or NULL.
using Cell = std::optional<std::string>;
using Row = std::vector<Cell>;

struct Column {
  std::string name;
  bool text = false;  // VARCHAR(12), else INTEGER
  bool blob = false;  // a BLOB left NULL (ours only)
};

struct Table {
  std::string name;
  std::vector<Column> columns;
  std::vector<Row> rows;
  std::vector<std::string> indexes;  // one stored index per listed column
};

// Rows with integer keys in 0..keys-1 (a share of them NULL, duplicates
// everywhere), a second key, a number with NULLs and a text with NULLs.
inline Table generate(const std::string& name, const std::vector<Column>& columns, std::size_t count,
                      std::int32_t keys, std::uint32_t seed) {
  Table t{name, columns, {}, {}};
  std::mt19937 random(seed);
  static const char* words[] = {"alder", "birch", "cedar", "dogwood", "elm", "fir", "ginkgo", "hazel"};
  for (std::size_t i = 0; i < count; ++i) {
    Row r;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (c == 0) {  // a unique row number
        r.push_back(std::to_string(i + 1));
        continue;
      }
      if (random() % 9 == 0) {
        r.push_back(std::nullopt);
        continue;
      }
      if (columns[c].text) r.push_back(std::string(words[random() % 8]));
      else if (columns[c].name.rfind("K", 0) == 0) r.push_back(std::to_string(random() % static_cast<std::uint32_t>(keys)));
      else r.push_back(std::to_string(static_cast<std::int32_t>(random() % 200) - 50));
    }
    t.rows.push_back(std::move(r));
  }
  return t;
}

// The same table in the shared form: texts are VARCHAR(12), blobs stay NULL.
inline algebra_testing::Table shared(const Table& t) {
  algebra_testing::Table out{t.name, {}, t.rows, t.indexes};
  for (const auto& c : t.columns)
    out.columns.push_back({c.name, c.blob ? aft::Blob : c.text ? aft::String : aft::Integer, c.text ? 12 : 0});
  return out;
}

// CREATE TABLE, its indexes and the INSERTs for the peers.
inline std::string create_script(const Table& t) { return shared(t).sql(false); }

// Numbers print alike whichever engine made them: integral values as
// integers, others with nine significant digits.
inline std::string canonical(const std::string& text) {
  char* end = nullptr;
  const double x = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != 0) return text;
  if (std::fabs(x) < 1e15 && x == std::floor(x)) return std::to_string(static_cast<long long>(x));
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.9g", x);
  return buffer;
}

using Rows = std::vector<std::string>;  // each row: its cells joined by "|"

inline Rows sorted(Rows r) {
  std::sort(r.begin(), r.end());
  return r;
}

// --- our side ------------------------------------------------------------------------------

// The tables live in "MEMORY" for the whole test; the engine is started
// and stopped around it.
class Engine {
 public:
  vfs::TVFSLocalSession& session() { return m_tables.session(); }

  void load(const Table& t) { m_tables.add(shared(t)); }

  // Tables of "TEMP" and temporary indexes of the stored tables: what a
  // query left behind.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (auto& n : algebra_testing::temp_tables()) out.push_back("TEMP." + n);
    for (auto& n : m_tables.temporary_indexes()) out.push_back(std::move(n));
    return out;
  }

  // A leaf over one of the stored tables.
  TVFSAO* leaf(const std::string& table, const std::string& alias) {
    return m_tables.leaf(table, alias, false).release();
  }

 private:
  algebra_testing::Engine m_engine;  // declared first: outlives the tables
  algebra_testing::Tables m_tables;
};

// A leaf over a stored table of the engine's session.
inline TVFSAO* make_leaf(Engine& engine, const std::string& table, const std::string& alias) {
  return engine.leaf(table, alias);
}

using algebra_testing::parse;

// "T.C" or "C" into an item; anything with "(" or an operator is parsed as
// an expression; " AS x" gives an alias.
inline TVFSSelectListItem item(const std::string& text) {
  TVFSSelectListItem it;
  std::string body = text;
  const std::size_t as = text.rfind(" AS ");
  if (as != std::string::npos && text.find_first_of(" )", as + 4) == std::string::npos) {
    body = text.substr(0, as);
    it.Alias = text.substr(as + 4);
  }
  if (body == "*") {
    it.AllFields = true;
    it.FieldName = "*";
    return it;
  }
  if (body.find_first_of("( +-*/'") != std::string::npos) {
    it.IsExpression = true;
    it.Expression = parse(body, false).release();
    return it;
  }
  const std::size_t dot = body.find('.');
  if (dot != std::string::npos) {
    it.TableName = body.substr(0, dot);
    it.FieldName = body.substr(dot + 1);
  } else {
    it.FieldName = body;
  }
  return it;
}

inline TVFSFields fields(const std::vector<std::string>& names) {
  TVFSFields f;
  for (const auto& n : names) f.Add(item(n));
  return f;
}

// A select list: the items own their expressions until the operator takes
// them; what is left is freed here.
struct SelectList {
  std::vector<TVFSSelectListItem> items;
  explicit SelectList(const std::vector<std::string>& texts) {
    try {
      for (const auto& t : texts) items.push_back(item(t));
    } catch (...) {
      for (auto& i : items) delete i.Expression;
      throw;
    }
  }
  ~SelectList() {
    for (auto& i : items) delete i.Expression;
  }
  SelectList(const SelectList&) = delete;
  SelectList& operator=(const SelectList&) = delete;
};

// The result table's rows, as printed texts.
inline Rows read_rows(TVFSAO& root) {
  Rows out;
  for (const auto& cells : algebra_testing::rows_of(*root.ResultTable, *root.ResultTable)) {
    std::string row;
    for (std::size_t c = 0; c < cells.size(); ++c) row += (c ? "|" : "") + canonical(cells[c]);
    out.push_back(row);
  }
  return out;
}

inline std::int32_t code_of(const std::function<void()>& f, std::string* message = nullptr) {
  try {
    f();
  } catch (const EVFSException& e) {
    if (message) *message = e.what();
    return e.ErrorCode;
  }
  return 0;
}

}  // namespace nelvo::sql::operator_support
