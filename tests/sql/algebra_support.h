// Test support of the operator tree: small tables in the "MEMORY" database
// built from value lists or generated, leaves over them, conditions parsed by
// the expression parser, the rows a tree yields as text, and
// the check that "TEMP" and the tables hold no temporary object after a
// case. The peers that run the same queries are in interop/algebra_peers.h.
// Header-only.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/types.h"
#include "sql/algebra.h"
#include "sql/algebra_operators.h"
#include "sqlbase/excepts.h"
#include "sql/engine.h"
#include "sql/error_support.h"
#include "sql/expression.h"
#include "vfs/local_cursor.h"
#include "vfs/local_session.h"

namespace nelvo::sql::algebra_testing {

using Value = std::optional<std::string>;  // nullopt: NULL
using Row = std::vector<std::string>;      // "NULL" for NULL
using Rows = std::vector<Row>;

inline const Value kNull = std::nullopt;

// The engine's process-wide objects for one test.
struct Engine {
  Engine() { engine_unit_initialize(); }
  ~Engine() { engine_unit_finalize(); }
};

using testing::error_code;

struct Column {
  std::string name;
  TVFSAdvancedFieldType type = aft::Integer;
  std::int32_t size = 0;
  // The peers' column type.
  std::string sql_type() const {
    switch (type) {
      case aft::String:
      case aft::Char: return "VARCHAR(" + std::to_string(size) + ")";
      case aft::Float: return "DOUBLE PRECISION";
      case aft::LargeInt: return "BIGINT";
      case aft::Memo: return "TEXT";
      case aft::Blob: return "BYTEA";
      default: return "INTEGER";
    }
  }
};

struct Table {
  std::string name;
  std::vector<Column> columns;
  std::vector<std::vector<Value>> rows;
  std::vector<std::string> indexed;  // columns with a stored index each

  // CREATE TABLE and one INSERT for the peers.
  std::string sql(bool sqlite) const {
    std::string out = "CREATE TABLE " + name + " (";
    for (std::size_t i = 0; i < columns.size(); ++i)
      out += (i ? ", " : "") + columns[i].name + " " +
             (sqlite && columns[i].type == aft::Blob ? std::string("BLOB") : columns[i].sql_type());
    out += ");\n";
    for (std::size_t r = 0; r < rows.size(); r += 500) {
      out += "INSERT INTO " + name + " VALUES ";
      for (std::size_t k = r; k < rows.size() && k < r + 500; ++k) {
        out += k == r ? "(" : ",(";
        for (std::size_t i = 0; i < columns.size(); ++i) {
          const Value& v = rows[k][i];
          out += i ? "," : "";
          const bool text = columns[i].type == aft::String || columns[i].type == aft::Char ||
                            columns[i].type == aft::Memo || columns[i].type == aft::Blob;
          out += !v ? std::string("NULL") : text ? "'" + *v + "'" : *v;
        }
        out += ")";
      }
      out += ";\n";
    }
    for (const auto& c : indexed) out += "CREATE INDEX " + name + "_" + c + " ON " + name + " (" + c + ");\n";
    return out;
  }
};

// Generated rows: integer columns k (keys with duplicates and NULLs) and v,
// a text column s of lower-case letters (the engines order those alike).
inline Table generate(const std::string& name, std::size_t count, std::uint32_t seed, int key_range = 20,
                      int null_percent = 10) {
  std::mt19937 rng(seed);
  Table t{name, {{"k", aft::Integer, 0}, {"v", aft::Integer, 0}, {"s", aft::String, 8}}, {}, {}};
  auto maybe_null = [&](Value v) -> Value {
    return static_cast<int>(rng() % 100) < null_percent ? kNull : v;
  };
  for (std::size_t i = 0; i < count; ++i) {
    std::string s(1 + rng() % 3, 'a');
    for (auto& ch : s) ch = static_cast<char>('a' + rng() % 4);
    t.rows.push_back({maybe_null(std::to_string(static_cast<int>(rng() % key_range) - 3)),
                      maybe_null(std::to_string(static_cast<int>(rng() % 5))), maybe_null(s)});
  }
  return t;
}

// Text form of a value as the peers print it.
inline std::string text_of(const TVFSVariant& v) {
  if (v.IsNull()) return "NULL";
  TVFSVariant copy;
  copy.Assign(v, true);
  if (copy.IsWideString()) return wide_to_ansi(copy.GetAsWideString());
  if (copy.DataType() == bft::Blob || copy.DataType() == bft::Memo)
    return std::string(static_cast<const char*>(copy.Data()), static_cast<std::size_t>(copy.DataSize()));
  if (copy.DataType() == bft::Float || copy.DataType() == bft::Single || copy.DataType() == bft::Extended) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", copy.GetAsDouble());
    return buf;
  }
  if (!copy.IsString()) copy.ConvertTo(bft::String);
  return copy.GetAsString();
}

// The tables of a case in the "MEMORY" database, dropped again at the end.
class Tables {
 public:
  Tables() {
    m_session = std::make_unique<vfs::TVFSLocalSession>();
    m_session->DatabaseName = "MEMORY";
    m_session->SetConnected(true);
  }
  ~Tables() {
    for (const auto& name : m_names) {
      vfs::TVFSLocalCursor c;
      c.Session = m_session.get();
      c.TableName = name;
      try {
        c.DeleteTable();
      } catch (...) {
      }
    }
    m_session->SetConnected(false);
  }
  Tables(const Tables&) = delete;
  Tables& operator=(const Tables&) = delete;

  vfs::TVFSLocalSession& session() { return *m_session; }

  void add(const Table& t) {
    TVFSFieldDefs fields;
    for (const auto& c : t.columns) {
      auto* f = fields.AddFieldDef();
      f->Name = c.name;
      f->SetDataType(c.type, c.size);
    }
    fields.CalculateOffsets();
    TVFSIndexDefs indexes;
    for (const auto& c : t.indexed) {
      auto* d = indexes.AddIndexDef();
      d->Name = "BY_" + c;
      d->SetColumns({ansi_to_wide(c)}, {"ASC"}, {"CASE"});
    }
    vfs::TVFSLocalCursor c;
    c.Session = m_session.get();
    c.TableName = t.name;
    c.CreateTable(fields, indexes, {});
    m_names.push_back(t.name);
    c.Open({}, {}, {});
    c.InitFieldDefs();
    void* buffer = c.AllocRecordBuffer();
    c.RecordBuffer = buffer;
    TVFSVariant v;
    for (const auto& row : t.rows) {
      c.Insert();
      c.InitRecordBuffer(buffer, true);
      std::vector<std::pair<std::int32_t, std::string>> blobs;
      for (std::size_t i = 0; i < t.columns.size(); ++i) {
        if (!row[i]) continue;
        const auto no = static_cast<std::int32_t>(i);
        v.Clear(0);
        switch (t.columns[i].type) {
          case aft::String:
          case aft::Char: v.SetAsString(*row[i]); break;
          case aft::Float: v.SetAsDouble(std::stod(*row[i])); break;
          case aft::LargeInt: v.SetAsLargeInt(std::stoll(*row[i])); break;
          case aft::Memo:
          case aft::Blob: blobs.emplace_back(no, *row[i]); continue;
          default: v.SetAsInteger(std::stoi(*row[i])); break;
        }
        c.SetFieldValue(v, no, buffer, true);
      }
      for (const auto& [no, bytes] : blobs) {
        TStream* s = c.OpenBlob(true, false, false, 0, no);
        s->Write(bytes.data(), static_cast<std::int32_t>(bytes.size()));
        c.CloseBlob(no);
      }
      c.Post(true);
      EXPECT_EQ(c.LastError, 0) << t.name;
    }
    c.FreeRecordBuffer(buffer);
    c.RecordBuffer = nullptr;
    c.Close();
  }

  // A leaf over a table of this database.
  std::unique_ptr<TVFSAOTable> leaf(const std::string& table, const std::string& alias = "",
                                    bool in_memory = true) {
    auto c = std::make_unique<vfs::TVFSLocalCursor>();
    c->Session = m_session.get();
    c->TableName = table;
    c->InMemory = in_memory;
    return std::make_unique<TVFSAOTable>(table, alias, std::move(c));
  }

  // Names of the temporary indexes left on the tables of this database.
  std::vector<std::string> temporary_indexes() {
    std::vector<std::string> out;
    for (const auto& name : m_names) {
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
  std::vector<std::string> m_names;
};

// The tables of "TEMP".
inline std::vector<std::string> temp_tables() {
  vfs::TVFSLocalSession s;
  s.DatabaseName = "TEMP";
  s.SetConnected(true);
  TStringList names;
  s.GetTableNames(names);
  s.SetConnected(false);
  return names;
}

// A condition or a value expression parsed by the expression parser.
inline std::unique_ptr<TVFSSQLExpression> parse(const std::string& text, bool condition) {
  TVFSLexer lx(ansi_to_wide(text), true, nullptr);
  lx.NextCommand();
  auto e = std::make_unique<TVFSSQLExpression>();
  if (condition) e->ParseCondition(nullptr, lx);
  else e->ParseValueExpression(nullptr, lx);
  return e;
}

inline TVFSExpressionPtr condition(const std::string& text) { return TVFSExpressionPtr(parse(text, true).release()); }

// A value expression (a computed column).
inline TVFSSQLExpression* value_expression(const std::string& text) { return parse(text, false).release(); }

// Select-list items naming columns (qualifier "t.c" allowed; "*" for all).
inline std::vector<TVFSSelectListItem> items(const std::vector<std::string>& names) {
  std::vector<TVFSSelectListItem> out;
  for (const auto& n : names) {
    TVFSSelectListItem item;
    const auto dot = n.find('.');
    if (dot != std::string::npos) {
      item.TableName = n.substr(0, dot);
      item.FieldName = n.substr(dot + 1);
    } else {
      item.FieldName = n;
    }
    if (item.FieldName == "*") {
      item.AllFields = true;
      item.FieldName.clear();
    }
    out.push_back(std::move(item));
  }
  return out;
}

inline void select(TVFSAO& ao, const std::vector<std::string>& names, bool distinct = false) {
  auto list = items(names);
  ao.SetSelectList(list, static_cast<std::int32_t>(list.size()) - 1, distinct);
}

// The rows of `t` as `walk` (the root or the result table itself) steps
// through them.
template <typename Walk>
Rows rows_of(Walk& walk, TVFSResultTable& t) {
  Rows out;
  TVFSVariant v;
  for (walk.First(); !walk.Eof(); walk.Next()) {
    Row row;
    for (std::int32_t i = 0; i < t.FieldCount(); ++i) {
      t.GetFieldValue(v, i, false);
      row.push_back(text_of(v));
    }
    out.push_back(std::move(row));
  }
  return out;
}

// The rows the executed root shows, in its order.
inline Rows rows_of(TVFSAO& root) { return rows_of(root, *root.ResultTable); }

inline std::vector<std::string> names_of(TVFSAO& root) {
  std::vector<std::string> out;
  for (std::int32_t i = 0; i < root.ResultTable->FieldCount(); ++i) out.push_back(root.ResultTable->FieldName(i));
  return out;
}

// Executes the tree as a statement does: lock, execute, unlock.
inline Rows run(TVFSAO& root) {
  EXPECT_TRUE(OpenTreeTables(&root));
  EXPECT_TRUE(LockTreeTables(&root));
  struct Unlock {
    TVFSAO& r;
    ~Unlock() { UnlockTreeTables(&r); }
  } unlock{root};
  root.Execute(true, nullptr, nullptr);
  return rows_of(root);
}

inline Rows sorted(Rows r) {
  std::sort(r.begin(), r.end());
  return r;
}

inline std::string show(const Rows& rows, std::size_t limit = 12) {
  std::string out;
  for (std::size_t i = 0; i < rows.size() && i < limit; ++i) {
    out += "(";
    for (std::size_t k = 0; k < rows[i].size(); ++k) out += (k ? "," : "") + rows[i][k];
    out += ") ";
  }
  if (rows.size() > limit) out += "... " + std::to_string(rows.size()) + " rows";
  return out;
}

}  // namespace nelvo::sql::algebra_testing
