// The operators with at most one input (the stored-table leaf, the table
// expression and TOP) and the set operator (UNION, INTERSECT, EXCEPT).
//
// What must stay true:
//  1. TOP n, m keeps the input's qualifying rows from row m on (1-based),
//     at most n of them; the first row is applied exactly once, however
//     far the limit is handed down as an early stop.
//  2. Set operations compare rows with NULLs folded: two NULLs are equal,
//     a NULL is less than any value. UNION, INTERSECT and EXCEPT yield each
//     distinct row once; their ALL forms keep multiplicities as the SQL
//     standard counts them (UNION ALL m + n, INTERSECT ALL min(m, n),
//     EXCEPT ALL max(m - n, 0)).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sql/algebra.h"

namespace nelvo::sql {

class TVFSAOTable : public TVFSAO {
 public:
  // table: the statement's data set of the FROM item (owned from now on);
  // it is opened here (10303 when that fails).
  TVFSAOTable(const std::string& table_name, const std::string& alias, TVFSDatabase* database,
              std::unique_ptr<TVFSDataSet> table);
  // The same over a cursor with its session and table name set.
  TVFSAOTable(const std::string& table_name, const std::string& alias, std::unique_ptr<TVFSCursor> cursor,
              bool disable_temp_files = false);

  void Execute(bool is_top_level, TVFSAO* outer_operator, TVFSCursor* outer_cursor) override;
  void SetSelectList(std::vector<TVFSSelectListItem>& items, std::int32_t last_index, bool distinct) override;
  // Hands the ORDER BY lists over when no index of the stored table serves
  // them (the leaf keeps none then).
  bool MoveUnservedOrder(TStringList& fields, TStringList& directions, TStringList& case_modes);

  TVFSDatabase* Database = nullptr;

 private:
  void init_links();
};

// A one-input wrapper: computed columns, projection, an ORDER BY the leaf
// below cannot serve, or a copy of a single table's rows.
class TVFSAOTableExpr : public TVFSAO {
 public:
  explicit TVFSAOTableExpr(TVFSAO* input);

  void InternalFirst() override { m_left->First(); }
  void InternalNext() override { m_left->Next(); }
  bool InternalEof() override { return m_left->Eof(); }
  std::int64_t InternalRecordCount() override { return HasDataSet ? TVFSAO::InternalRecordCount() : m_left->RecordCount(); }
  void SetTopRowCount(std::int64_t first_row, std::int64_t count) override;
  void Execute(bool is_top_level, TVFSAO* outer_operator, TVFSCursor* outer_cursor) override;

 private:
  void use_child_display_names();
  void add_order_links();
};

// TOP n [, m], placed last over the tree.
class TVFSAOSQLTopRowCount : public TVFSAO {
 public:
  explicit TVFSAOSQLTopRowCount(TVFSAO* input);

  void InternalFirst() override { m_left->First(); }
  void InternalNext() override { m_left->Next(); }
  bool InternalEof() override { return m_left->Eof(); }
  std::int64_t InternalRecordCount() override { return HasDataSet ? TVFSAO::InternalRecordCount() : m_left->RecordCount(); }
  void SetTopRowCount(std::int64_t first_row, std::int64_t count) override;
};

// A derived table as the statement around it reads it: exactly the columns
// of its select list, under their names, in a table its alias names. Its
// rows are the subquery's whole answer: a condition or an order of the
// statement around it stays here, never below (where a TOP, an order or a
// grouping of the subquery would meet it too early), and the names of the
// tables inside it are no names of its columns.
class TVFSAODerivedTable final : public TVFSAO {
 public:
  TVFSAODerivedTable(TVFSAO* input, const std::string& alias);

  void InternalFirst() override { m_left->First(); }
  void InternalNext() override { m_left->Next(); }
  bool InternalEof() override { return m_left->Eof(); }
  std::int64_t InternalRecordCount() override { return HasDataSet ? TVFSAO::InternalRecordCount() : m_left->RecordCount(); }
  void SetTopRowCount(std::int64_t first_row, std::int64_t count) override;
  std::int32_t FindFields(const std::string& field_name, const std::string& table_name, bool skip_hidden,
                          bool keep_hidden, std::vector<std::int32_t>& matches, bool make_visible) override;

 protected:
  bool NamesOwnColumns() const override { return true; }

 private:
  std::int32_t m_columns = 0;  // the first links: the subquery's columns
};

// Hands a row limit on to an input as an early stop: the input keeps its
// first first_row - 1 + count qualifying rows; the caller applies the first
// row itself.
void HandTopRowCountDown(TVFSAO& input, std::int64_t first_row, std::int64_t count);

enum : std::uint8_t { ukUnion = 0, ukIntersect = 1, ukExcept = 2 };

class TVFSAOUnion : public TVFSAO {
 public:
  // Takes both inputs over and executes them at once. corresponding: the
  // CORRESPONDING BY columns (nil: none); by_name: CORRESPONDING without a
  // list; distinct: unless ALL.
  TVFSAOUnion(std::unique_ptr<TVFSAO> left, std::unique_ptr<TVFSAO> right, std::uint8_t kind,
              TVFSAO* outer_operator, TVFSCursor* outer_cursor, bool by_name, bool distinct,
              const TVFSFields* corresponding);

  void InternalFirst() override;
  void InternalNext() override;
  bool InternalEof() override;
  void Execute(bool is_top_level, TVFSAO* outer_operator, TVFSCursor* outer_cursor) override;

  bool AtEnd = false;
  std::uint8_t UnionKind = ukUnion;
  std::vector<std::int32_t> LeftColumns;
  std::vector<std::int32_t> RightColumns;
  std::uint8_t RowCompare = 0;
  bool FirstCall = false;
  bool FromLeft = true;

 protected:
  bool CountsShownFields() const override { return !HasDataSet; }

 private:
  void use_left_source();
  void use_right_source();
  void follow_side();
  void compare_rows();
  bool compares_rows() const { return UnionKind != ukUnion || m_distinct; }
  void add_column_pair(std::int32_t left_field, std::int32_t right_field);
  bool m_distinct = false;
  bool m_all = false;
  bool m_consume_right = false;
  bool m_right_empty = false;
  TVFSVariant m_left_value;
  TVFSVariant m_right_value;
};

}  // namespace nelvo::sql
