// Support of the operator-tree checks: generated tables loaded into a
// database of ours and written as SQL for the peers;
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
#include "sql/base/excepts.h"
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

inline std::string sql_literal(const Cell& c, bool text) {
  if (!c) return "NULL";
  return text ? "'" + *c + "'" : *c;
}

inline std::string create_script(const Table& t) {
  std::string s = "CREATE TABLE " + t.name + " (";
  for (std::size_t c = 0; c < t.columns.size(); ++c) {
    if (c) s += ", ";
    s += t.columns[c].name + (t.columns[c].text ? " VARCHAR(12)" : " INTEGER");
  }
  s += ");\n";
  for (const auto& ix : t.indexes) s += "CREATE INDEX " + t.name + "_" + ix + " ON " + t.name + " (" + ix + ");\n";
  for (std::size_t i = 0; i < t.rows.size(); i += 200) {
    s += "INSERT INTO " + t.name + " VALUES ";
    for (std::size_t j = i; j < std::min(t.rows.size(), i + 200); ++j) {
      s += j > i ? ",(" : "(";
      for (std::size_t c = 0; c < t.columns.size(); ++c)
        s += (c ? "," : "") + sql_literal(t.rows[j][c], t.columns[c].text);
      s += ")";
    }
    s += ";\n";
  }
  return s;
}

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
  Engine() {
    engine_unit_initialize();
    m_session = std::make_unique<vfs::TVFSLocalSession>();
    m_session->DatabaseName = "MEMORY";
    m_session->SetConnected(true);
  }
  ~Engine() {
    for (const auto& name : m_tables) {
      vfs::TVFSLocalCursor c;
      c.Session = m_session.get();
      c.TableName = name;
      try {
        c.DeleteTable();
      } catch (...) {
      }
    }
    m_session->SetConnected(false);
    m_session.reset();
    engine_unit_finalize();
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  vfs::TVFSLocalSession& session() { return *m_session; }

  void load(const Table& t) {
    TVFSFieldDefs fields;
    for (const auto& c : t.columns) {
      auto* f = fields.AddFieldDef();
      f->Name = c.name;
      if (c.blob) f->SetDataType(aft::Blob, 0);
      else f->SetDataType(c.text ? aft::String : aft::Integer, c.text ? 12 : 0);
    }
    fields.CalculateOffsets();
    TVFSIndexDefs indexes;
    for (const auto& ix : t.indexes) {
      auto* d = indexes.AddIndexDef();
      d->Name = t.name + "_" + ix;
      d->SetColumns({ansi_to_wide(ix)}, {"ASC"}, {"CASE"});
    }
    vfs::TVFSLocalCursor c;
    c.Session = m_session.get();
    c.TableName = t.name;
    c.CreateTable(fields, indexes, {});
    m_tables.push_back(t.name);
    c.Open({}, {}, {});
    c.InitFieldDefs();
    void* buffer = c.AllocRecordBuffer();
    c.RecordBuffer = buffer;
    TVFSVariant v;
    for (const auto& r : t.rows) {
      c.Insert();
      c.InitRecordBuffer(buffer, true);
      for (std::size_t i = 0; i < t.columns.size(); ++i) {
        if (!r[i] || t.columns[i].blob) continue;
        v.Clear(0);
        if (t.columns[i].text) v.SetAsString(*r[i]);
        else v.SetAsInteger(std::stoi(*r[i]));
        c.SetFieldValue(v, static_cast<std::int32_t>(i), buffer, true);
      }
      c.Post(true);
      EXPECT_EQ(c.LastError, 0) << t.name;
    }
    c.RecordBuffer = nullptr;
    c.FreeRecordBuffer(buffer);
    c.Close();
  }

  // Tables of "TEMP" and temporary indexes of the stored tables: what a
  // query left behind.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    if (TVFSDatabaseData* temp = g_database_data->Find(u"TEMP")) {
      std::vector<std::string> names;
      temp->GetTableNames(names);
      for (auto& n : names) out.push_back("TEMP." + n);
    }
    for (const auto& name : m_tables) {
      vfs::TVFSLocalCursor c;
      c.Session = m_session.get();
      c.TableName = name;
      c.Open({}, {}, {});
      const TVFSIndexDefs& defs = c.GetIndexDefs();
      for (std::int32_t i = 0; i < defs.GetCount(); ++i)
        if (defs.GetIndexDef(i)->Temporary) out.push_back(name + "." + defs.GetIndexDef(i)->Name);
      c.Close();
    }
    return out;
  }

 private:
  std::unique_ptr<vfs::TVFSLocalSession> m_session;
  std::vector<std::string> m_tables;
};

// A leaf over a stored table of the engine's session.
inline TVFSAO* make_leaf(Engine& engine, const std::string& table, const std::string& alias) {
  auto cursor = std::make_unique<vfs::TVFSLocalCursor>();
  cursor->Session = &engine.session();
  cursor->TableName = table;
  return new TVFSAOTable(table, alias, std::move(cursor));
}

inline std::unique_ptr<TVFSSQLExpression> parse(const std::string& text, bool condition) {
  TVFSLexer lx(ansi_to_wide(text), true, nullptr);
  lx.NextCommand();
  auto e = std::make_unique<TVFSSQLExpression>();
  if (condition) e->ParseCondition(nullptr, lx);
  else e->ParseValueExpression(nullptr, lx);
  return e;
}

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
  TVFSResultTable& t = *root.ResultTable;
  TVFSVariant v;
  for (t.First(); !t.Eof(); t.Next()) {
    std::string row;
    for (std::int32_t c = 0; c < t.FieldCount(); ++c) {
      if (c) row += '|';
      t.GetFieldValue(v, c, false);
      if (v.IsNull()) {
        row += "NULL";
        continue;
      }
      TVFSVariant copy;
      copy.Assign(v, true);
      if (!copy.IsString()) copy.ConvertTo(bft::String);
      row += canonical(copy.GetAsString());
    }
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
