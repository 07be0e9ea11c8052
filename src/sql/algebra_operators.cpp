// The stored-table leaf, the table expression, TOP and the set operator.
#include "sql/algebra_operators.h"

#include <algorithm>
#include <exception>

#include "sqlbase/excepts.h"
#include "sql/database.h"
#include "sql/expression.h"
#include "sql/vfs_dataset.h"

namespace nelvo::sql {

// --- TVFSAOTable --------------------------------------------------------------------------------------

TVFSAOTable::TVFSAOTable(const std::string& table_name, const std::string& alias, TVFSDatabase* database,
                         std::unique_ptr<TVFSDataSet> table)
    : TVFSAO(nullptr, nullptr, table_name, alias), Database(database) {
  // A null database is accepted and leaves temporary files enabled.
  DisableTempFiles = database && database->DisableTempFiles;
  IsTable = true;
  // This is read before the data set is moved away, because the pointer is empty afterwards and
  // the error text still needs the flag.
  const bool in_memory = table && table->InMemory();
  try {
    ResultTable->AttachDataSet(std::move(table));
  } catch (const std::exception& e) {
    RaiseFmt(10303, "Error on opening table \"%s\" (InMemory = %d) in SQL query: %s", table_name, in_memory ? 1 : 0,
             e.what());
  }
  // The links copy the field definitions of the attached cursor, so this must follow a successful
  // attach.
  init_links();
}

TVFSAOTable::TVFSAOTable(const std::string& table_name, const std::string& alias, std::unique_ptr<TVFSCursor> cursor,
                         bool disable_temp_files)
    : TVFSAO(nullptr, nullptr, table_name, alias) {
  DisableTempFiles = disable_temp_files;
  IsTable = true;
  // As in the other constructor, the flag is taken before the move. Database stays null on this
  // path, so the temporary file setting comes from the parameter.
  const bool in_memory = cursor && cursor->InMemory;
  try {
    ResultTable->AttachCursor(std::move(cursor));
  } catch (const std::exception& e) {
    RaiseFmt(10303, "Error on opening table \"%s\" (InMemory = %d) in SQL query: %s", table_name, in_memory ? 1 : 0,
             e.what());
  }
  init_links();
}

// Builds one link per stored field, in field order, so that link i reads field i. Links start
// hidden and become visible when something asks for the column. Existing links are dropped first,
// so a repeated call does not double them.
void TVFSAOTable::init_links() {
  const TVFSFieldDefs& defs = ResultTable->Cursor->FieldDefs;
  Links.clear();
  Links.reserve(static_cast<std::size_t>(defs.GetCount()));
  for (std::int32_t i = 0; i < defs.GetCount(); ++i) {
    const TVFSFieldDef& d = *defs.GetItem(i);
    TVFSFieldLink l;
    l.SourceDataSet = ResultTable.get();
    l.SourceFieldNo = i;
    l.Hidden = true;
    l.FieldName = d.Name;
    l.FieldType = d.AdvancedFieldType;
    l.Size = d.Size;
    l.BlobCompressionAlgorithm = d.BlobCompressionAlgorithm;
    l.BlobCompressionMode = d.BlobCompressionMode;
    l.BlobBlockSize = d.BlobBlockSize;
    Links.push_back(std::move(l));
  }
}

// Settles the order first, then the filter on the cursor, and leaves the rest to the base class.
// With Distinct set, the index made for it replaces the ORDER BY lists, which are released so that
// they are not applied again.
void TVFSAOTable::Execute(bool is_top_level, TVFSAO* outer_operator, TVFSCursor* outer_cursor) {
  if (HasOrder()) ApplyOrderBy(!Distinct);
  if (Distinct) {
    CreateDistinctOrderIndex();
    ReleaseOrderLists();
  }
  TVFSCursor* cursor = ResultTable->Cursor;
  // The cursor and the result table share one record buffer, so a record the cursor reads is the
  // one the result table takes its field values from.
  cursor->RecordBuffer = ResultTable->Buffer;
  // The condition is bound to this cursor before it is installed as the search expression. Without
  // a condition the search expression is cleared explicitly, so that none from an earlier run
  // keeps filtering.
  if (Condition) {
    Condition->BindToCursor(cursor, outer_operator, outer_cursor);
    cursor->SetSearchExpression(Condition.get(), outer_operator, outer_cursor);
  } else {
    cursor->SetSearchExpression(nullptr, nullptr, nullptr);
  }
  cursor->ResetRecordBitmap();
  TVFSAO::Execute(is_top_level, outer_operator, outer_cursor);
}

// Checks the items 0 to last_index (inclusive) against this table and narrows the result table to
// the named fields. A negative last_index means there is nothing to check here, and the base class
// handles the call alone.
void TVFSAOTable::SetSelectList(std::vector<TVFSSelectListItem>& items, std::int32_t last_index, bool distinct) {
  if (last_index < 0) {
    TVFSAO::SetSelectList(items, last_index, distinct);
    return;
  }
  if (last_index >= static_cast<std::int32_t>(items.size()))
    RaiseFmt(10306, "Invalid field number - FieldNo = %d, FieldCount = %d", last_index,
             static_cast<std::int32_t>(items.size()));
  TStringList names, aliases;
  bool all_fields = false;
  for (std::int32_t i = 0; i <= last_index; ++i) {
    const TVFSSelectListItem& item = items[static_cast<std::size_t>(i)];
    // A "*" ends the scan, and the method then returns without giving the base class a list.
    // Wrappers above see that no select list is set and take all the fields instead.
    if (item.AllFields) {
      all_fields = true;
      break;
    }
    // A qualifier may be the table's name or its alias; an empty one matches as well.
    if (!item.TableName.empty() && !NamesEqual(item.TableName, TableName) && !NamesEqual(item.TableName, Alias))
      RaiseFmt(30327, "Invalid table name in reference. Table name = %s, table alias = %s, tname = %s",
               AnsiUpperCase(TableName), AnsiUpperCase(Alias), AnsiUpperCase(item.TableName));
    // A computed item names no stored field, so it adds nothing to the projection. If all the
    // items are computed, names stays empty and the projection is left untouched.
    if (item.IsExpression) continue;
    names.push_back(item.FieldName);
    aliases.push_back(item.Alias);
  }
  if (all_fields) return;
  TVFSAO::SetSelectList(items, last_index, distinct);
  if (!names.empty()) ResultTable->SetProjection(names, aliases);
}

// Returns false, leaving the lists here, when there is no order, when an index is already chosen,
// or when an index fits the fields, directions and case modes. Otherwise the lists move to the
// caller, which then has to do the sorting.
bool TVFSAOTable::MoveUnservedOrder(TStringList& fields, TStringList& directions, TStringList& case_modes) {
  if (!ResultTable || !ResultTable->Cursor) Raise(10513, "Nil pointer occured");
  if (!HasOrder() || !ResultTable->IndexName().empty()) return false;
  if (ResultTable->HasIndexFor(OrderFields, OrderDirections, OrderCaseModes)) return false;
  fields = std::move(OrderFields);
  directions = std::move(OrderDirections);
  case_modes = std::move(OrderCaseModes);
  // Moved-from lists have no guaranteed content, so they are released to leave this leaf without
  // an order of its own.
  ReleaseOrderLists();
  return true;
}

// --- wrappers -------------------------------------------------------------------------------------------

namespace {
// A wrapper keeps no rows of its own: it shows the input's columns.
void wrap_input(TVFSAO& self, TVFSAO* input) {
  self.HasDataSet = false;
  if (!input) Raise(10308, "Nil pointer occured");
  // Link positions here follow the input's projection, not its field numbers: a projection of {2,
  // 0} gives link 0 for field 2 and link 1 for field 0. Without a select list the fields are taken
  // in their own order.
  if (input->SelectListSet) {
    for (std::int32_t k : input->Projection) self.AddLinkFromChild(k, true);
  } else {
    for (std::int32_t k = 0; k < input->FieldCount(); ++k) self.AddLinkFromChild(k, true);
  }
}
}  // namespace

void HandTopRowCountDown(TVFSAO& input, std::int64_t first_row, std::int64_t count) {
  // A negative count means no limit, so the input keeps whatever limit it has.
  if (count < 0) return;
  const std::int64_t first = first_row < 1 ? 1 : first_row;
  // The input is told to start at row 1, because skipping rows in both places would drop them
  // twice. For first_row 3 and count 5 it gets 3 - 1 + 5 = 7 rows; the caller then skips two and
  // returns five. A first_row below 1 counts as 1.
  input.SetTopRowCount(1, first - 1 + count);
}

TVFSAOTableExpr::TVFSAOTableExpr(TVFSAO* input) : TVFSAO(input, nullptr) { wrap_input(*this, input); }

void TVFSAOTableExpr::SetTopRowCount(std::int64_t first_row, std::int64_t count) {
  // The base call comes first because the test below compares the RowLimit it leaves with the
  // requested count. If they differ, nothing is handed down.
  TVFSAO::SetTopRowCount(first_row, count);
  // The input may stop early, but only where nothing here filters after it.
  if (RowLimit == count && !Distinct && !HasOrder() && !Condition && m_left) HandTopRowCountDown(*m_left, first_row, count);
}

// Rewrites sort names that match no link here to the name under which the input shows that column.
// If the input shows FIRSTNAME as FN, an ORDER BY on FIRSTNAME becomes one on FN. Names unknown to
// both sides stay as they are.
void TVFSAOTableExpr::use_child_display_names() {
  for (auto& name : OrderFields) {
    std::int32_t k = -1;
    if (FindFieldLink(name, k)) continue;
    if (m_left->FindFieldLink(name, k) && !m_left->Links[static_cast<std::size_t>(k)].DisplayName.empty())
      name = m_left->Links[static_cast<std::size_t>(k)].DisplayName;
  }
}

// Gives this operator a link for each sort column that the input has and this operator lacks. With
// A and B shown and an order on C, Projection becomes {0, 1} and C is added as link 2, available
// for sorting but outside the shown columns.
void TVFSAOTableExpr::add_order_links() {
  bool shown_fixed = false;
  for (const auto& name : OrderFields) {
    std::int32_t k = -1;
    if (FindFieldLink(name, k)) continue;
    if (!m_left->FindFieldLink(name, k)) continue;
    if (!shown_fixed && Projection.empty()) {
      // The sort column is stored but not shown: what is shown stays what
      // was shown before it came.
      for (std::int32_t i = 0; i < FieldCount(); ++i) {
        TVFSFieldLink& l = Links[static_cast<std::size_t>(i)];
        if (l.Hidden) continue;
        // An empty display name is filled from the field name before the column enters the
        // projection.
        if (l.DisplayName.empty()) l.DisplayName = l.FieldName;
        Projection.push_back(i);
      }
    }
    // Set once the first sort column is about to be added. If no column was visible, Projection is
    // still empty on the next pass, and without this flag that pass would list the sort column
    // just added as a shown one.
    shown_fixed = true;
    AddLinkFromChild(k, false);
    // A hidden link would not be stored, and the sort needs its values, so the column is made
    // visible while staying out of Projection.
    Links.back().Hidden = false;
    Links.back().DisplayName.clear();
  }
}

// When the input is directly a stored table, takes over an order that no index there serves. This
// happens before the base Execute, so that the lists and the extra links are complete when it
// runs.
void TVFSAOTableExpr::Execute(bool is_top_level, TVFSAO* outer_operator, TVFSCursor* outer_cursor) {
  if (auto* leaf = dynamic_cast<TVFSAOTable*>(m_left.get())) {
    TStringList fields, directions, cases;
    if (leaf->MoveUnservedOrder(fields, directions, cases)) {
      OrderFields = std::move(fields);
      OrderDirections = std::move(directions);
      OrderCaseModes = std::move(cases);
      // Names are translated before links are added: a translated name may match a link that
      // exists here already, and then no second copy of the column is needed.
      use_child_display_names();
      add_order_links();
    }
  }
  TVFSAO::Execute(is_top_level, outer_operator, outer_cursor);
}

TVFSAOSQLTopRowCount::TVFSAOSQLTopRowCount(TVFSAO* input) : TVFSAO(input, nullptr) { wrap_input(*this, input); }

void TVFSAOSQLTopRowCount::SetTopRowCount(std::int64_t first_row, std::int64_t count) {
  TVFSAO::SetTopRowCount(first_row, count);
  // For TOP 10 from row 21 the input is asked for 30 rows, and this operator drops the first 20. A
  // condition here blocks the early stop, since rows it rejects would have to be replaced by later
  // ones.
  if (!Condition && m_left) HandTopRowCountDown(*m_left, first_row, count);
}

// --- TVFSAODerivedTable -----------------------------------------------------------------------------

TVFSAODerivedTable::TVFSAODerivedTable(TVFSAO* input, const std::string& alias) : TVFSAO(input, nullptr) {
  HasDataSet = false;
  Alias = alias;
  if (!input) Raise(10308, "Nil pointer occured");
  // The subquery's columns: its select list, or every column of a table
  // read whole (SELECT * of one table keeps no list). Each is shown by the
  // subquery, so that its answer stores it.
  std::vector<std::int32_t> shown = input->Projection;
  // Projection counts only when a select list was set; otherwise it is replaced by the full field
  // range.
  if (!input->SelectListSet) {
    shown.clear();
    for (std::int32_t k = 0; k < input->FieldCount(); ++k) shown.push_back(k);
  }
  for (std::int32_t k : shown) {
    // The number is checked before it indexes the input's links.
    if (k < 0 || k >= input->FieldCount())
      RaiseFmt(10306, "Invalid field number - FieldNo = %d, FieldCount = %d", k, input->FieldCount());
    input->Links[static_cast<std::size_t>(k)].Hidden = false;
    AddLinkFromChild(k, false);
    Links.back().Hidden = false;
  }
  // Taken before any link for a computed column can be appended, so it marks where the subquery's
  // own columns end.
  m_columns = FieldCount();
  // Two columns of one name (t1.ID, t2.ID) are two columns: the second
  // takes a name of its own, as a join's columns do.
  MakeFieldNamesUnique();
}

void TVFSAODerivedTable::SetTopRowCount(std::int64_t first_row, std::int64_t count) {
  TVFSAO::SetTopRowCount(first_row, count);
  // The subquery may stop early, but only where nothing here filters or
  // orders after it and it keeps no count of rows of its own (a TOP there
  // takes its own rows first; a limit handed on would replace its own).
  const bool counted = dynamic_cast<TVFSAOSQLTopRowCount*>(m_left.get()) != nullptr || m_left->RowLimit >= 0;
  // The limit goes down only if the base class kept it as given. A negative RowLimit on the input
  // means it has no limit of its own.
  if (RowLimit == count && !Distinct && !HasOrder() && !Condition && !counted)
    HandTopRowCountDown(*m_left, first_row, count);
}

// Appends the positions of matching links to matches and returns how many were added: at most one
// for a name, possibly several for "*". A qualifier other than the alias yields 0 without an
// error.
std::int32_t TVFSAODerivedTable::FindFields(const std::string& field_name, const std::string& table_name,
                                            bool skip_hidden, bool keep_hidden, std::vector<std::int32_t>& matches,
                                            bool make_visible) {
  // Only its own name and its own columns: never the tables inside it.
  if (!table_name.empty() && !NamesEqual(table_name, Alias)) return 0;
  const bool all = field_name.size() == 1 && field_name[0] == '*';
  // "*" is the subquery's columns; a name may also be one this statement
  // computed here (an alias its ORDER BY reads).
  const std::int32_t end = all ? m_columns : FieldCount();
  std::int32_t count = 0;
  for (std::int32_t k = 0; k < end; ++k) {
    TVFSFieldLink& l = Links[static_cast<std::size_t>(k)];
    // A column answers to its stored name as well as to its display name.
    if (!all && !NamesEqual(l.FieldName, field_name) && !NamesEqual(l.DisplayName, field_name)) continue;
    if (skip_hidden && l.Hidden) continue;
    ++count;
    matches.push_back(k);
    // keep_hidden overrides make_visible, so a caller can look a column up without changing what
    // is shown.
    if (make_visible && !keep_hidden) l.Hidden = false;
    // The lowest position wins, so a subquery column takes precedence over a computed one of the
    // same name. Hidden links passed over above do not end the search.
    if (!all) break;
  }
  return count;
}

// --- TVFSAOUnion ----------------------------------------------------------------------------------------

TVFSAOUnion::TVFSAOUnion(std::unique_ptr<TVFSAO> left, std::unique_ptr<TVFSAO> right, std::uint8_t kind,
                         TVFSAO* outer_operator, TVFSCursor* outer_cursor, bool by_name, bool distinct,
                         const TVFSFields* corresponding)
    : TVFSAO(left.release(), right.release()) {
  HasDataSet = false;
  UnionKind = kind;
  m_distinct = distinct;
  m_all = !distinct;
  if (!m_left || !m_right) Raise(10308, "Nil pointer occured");
  if (kind > ukExcept) RaiseFmt(10336, "Invalid union type = %d", kind);
  // Both inputs must run before the columns are paired, because pairing reads names and types from
  // their result tables.
  m_left->Execute(false, outer_operator, outer_cursor);
  m_right->Execute(false, outer_operator, outer_cursor);
  TVFSResultTable& l = *m_left->ResultTable;
  TVFSResultTable& r = *m_right->ResultTable;
  // Finds the first field of that name, or -1 if there is none.
  auto find_field = [](TVFSResultTable& t, const std::string& name) {
    for (std::int32_t i = 0; i < t.FieldCount(); ++i)
      if (NamesEqual(t.FieldName(i), name)) return i;
    return -1;
  };
  if (!corresponding) {
    if (by_name) {
      // CORRESPONDING without a list pairs the columns whose names occur on both sides, in the
      // left input's order; the others are left out.
      for (std::int32_t i = 0; i < l.FieldCount(); ++i) {
        const std::int32_t j = find_field(r, l.FieldName(i));
        if (j >= 0) add_column_pair(i, j);
      }
    } else {
      // Pairing by position stops at the shorter input: three columns against two give two pairs.
      for (std::int32_t i = 0; i < l.FieldCount() && i < r.FieldCount(); ++i) add_column_pair(i, i);
    }
  } else {
    if (corresponding->Count() == 0) RaiseFmt(10337, "Empty field list, item count = %d", 0);
    // The list sets the column order of the result. A name missing on either side is skipped, and
    // an error follows only if no pair is left at all.
    for (const auto& item : corresponding->Items) {
      const std::int32_t i = find_field(l, item.FieldName);
      const std::int32_t j = find_field(r, item.FieldName);
      if (i >= 0 && j >= 0) add_column_pair(i, j);
    }
  }
  if (LeftColumns.size() != RightColumns.size())
    RaiseFmt(10338, "Error - different list lengths. L1 = %d, L2 = %d", static_cast<std::int32_t>(LeftColumns.size()),
             static_cast<std::int32_t>(RightColumns.size()));
  if (LeftColumns.empty()) RaiseFmt(10339, "Empty field list, item count = %d", 0);
  // The merge steps through both inputs side by side and is correct only if both are sorted by the
  // paired columns in the same way. UNION ALL compares nothing and skips the sort.
  if (compares_rows()) {
    TStringList left_names, right_names, directions(LeftColumns.size(), "ASC"), cases(LeftColumns.size(), "CASE");
    for (std::size_t i = 0; i < LeftColumns.size(); ++i) {
      left_names.push_back(l.FieldName(LeftColumns[i]));
      right_names.push_back(r.FieldName(RightColumns[i]));
    }
    // Both inputs are read in the order of the paired columns.
    l.SortBy(left_names, directions, cases);
    r.SortBy(right_names, directions, cases);
  }
  // The merge can still deliver repeated rows, such as duplicates within the left input. They are
  // left to the distinct key, made of all result columns, for example "ID;NAME".
  if (distinct) {
    std::string names;
    for (const auto& link : Links) {
      if (!names.empty()) names += ';';
      names += link.FieldName;
    }
    SetDistinct(names);
  }
}

// Appends one result column together with its left and right source fields. The three lists grow
// together, so index i means the same pair in each. A pair is dropped silently if a field is not
// found or if rows are compared and either type cannot be cast.
void TVFSAOUnion::add_column_pair(std::int32_t left_field, std::int32_t right_field) {
  const TVFSFieldDef* a = m_left->ResultTable->VisibleField(left_field);
  const TVFSFieldDef* b = m_right->ResultTable->VisibleField(right_field);
  if (!a || !b) return;
  if (compares_rows() && (!IsCastableAdvancedType(a->AdvancedFieldType) || !IsCastableAdvancedType(b->AdvancedFieldType)))
    return;
  TVFSFieldLink link;
  link.FieldName = a->Name;
  link.DisplayName = a->Name;
  link.FieldType = a->AdvancedFieldType;
  link.BlobCompressionAlgorithm = a->BlobCompressionAlgorithm;
  link.BlobCompressionMode = a->BlobCompressionMode;
  link.BlobBlockSize = a->BlobBlockSize;
  // Name and type come from the left field, but the size is the larger of the two, so a right
  // value of size 40 fits where the left field has 20.
  link.Size = std::max(a->Size, b->Size);
  link.SourceDataSet = m_left->ResultTable.get();
  link.SourceFieldNo = left_field;
  Links.push_back(std::move(link));
  LeftColumns.push_back(left_field);
  RightColumns.push_back(right_field);
}

// Points the result columns at the left input's current row; their names and types do not change.
// It must run whenever the delivering side changes, or values would be read from the wrong input.
void TVFSAOUnion::use_left_source() {
  for (std::size_t i = 0; i < Links.size() && i < LeftColumns.size(); ++i) {
    Links[i].SourceDataSet = m_left->ResultTable.get();
    Links[i].SourceFieldNo = LeftColumns[i];
  }
}

void TVFSAOUnion::use_right_source() {
  for (std::size_t i = 0; i < Links.size() && i < RightColumns.size(); ++i) {
    Links[i].SourceDataSet = m_right->ResultTable.get();
    Links[i].SourceFieldNo = RightColumns[i];
  }
}

void TVFSAOUnion::follow_side() {
  if (FromLeft) use_left_source();
  else use_right_source();
}

// Compares the current rows column by column, in the order used for sorting, and stops at the
// first difference. RowCompare is 0 for equal rows, 1 if the left row sorts first and 2 if the
// right one does. Both inputs must be on a row.
void TVFSAOUnion::compare_rows() {
  TVFSResultTable& l = *m_left->ResultTable;
  TVFSResultTable& r = *m_right->ResultTable;
  RowCompare = 0;
  for (std::size_t i = 0; i < LeftColumns.size(); ++i) {
    try {
      l.GetFieldValue(m_left_value, LeftColumns[i], false);
      r.GetFieldValue(m_right_value, RightColumns[i], false);
      RowCompare = m_left_value.Compare(m_right_value, false, false, false);
    } catch (const std::exception& e) {
      RaiseFmt(10335, "Cannot compare values for fields: %s, %s. Error: %s", l.FieldName(LeftColumns[i]),
               r.FieldName(RightColumns[i]), e.what());
    }
    if (RowCompare != 0) return;
  }
}

void TVFSAOUnion::InternalFirst() {
  m_left->First();
  m_right->First();
  AtEnd = false;
  m_consume_right = false;
  // Noted before the right input moves, because its Eof later is also true when it had rows and
  // has used them up.
  m_right_empty = m_right->Eof();
  FromLeft = true;
  // INTERSECT and EXCEPT deliver left rows throughout, so this choice holds for their whole scan.
  use_left_source();
  if (UnionKind == ukUnion) {
    if (!m_distinct) {
      // UNION ALL reads the left input first; if that is empty, the scan starts on the right.
      if (m_left->Eof() && !m_right->Eof()) {
        FromLeft = false;
        use_right_source();
      }
      return;
    }
    // The merge starts at the smaller first row, so rows equal on both
    // sides meet and each side's duplicates follow each other.
    if (m_left->Eof() || m_right->Eof()) {
      FromLeft = !m_left->Eof();
    } else {
      compare_rows();
      // Right copies of the current left row are passed over, so the left side delivers it. With
      // 1, 2 on the left and 1, 1, 3 on the right, the right side moves on to 3 and the first row
      // is the left 1.
      while (RowCompare == 0) {
        m_right->Next();
        if (m_right->Eof()) break;
        compare_rows();
      }
      // If the loop ran the right input out, RowCompare still holds 0 from the last match, and the
      // left row is the one to deliver.
      FromLeft = RowCompare != 2 || m_right->Eof();
    }
    follow_side();
    return;
  }
  // The flag makes InternalNext judge the rows both inputs already stand on, instead of stepping
  // past them first.
  FirstCall = true;
  InternalNext();
}

void TVFSAOUnion::InternalNext() {
  // Past the end a call changes nothing. The first call goes through even on empty inputs, so that
  // the flag gets cleared.
  if (InternalEof() && !FirstCall) return;
  switch (UnionKind) {
    // Advances the side with the smaller row until both are equal. In the ALL form a match uses up
    // one row on each side: three 5s against two give two rows. In the plain form the right row
    // stays, so further left copies match it too and the distinct key removes them.
    case ukIntersect: {
      if (!FirstCall) {
        m_left->Next();
        if (m_consume_right) m_right->Next();
      }
      m_consume_right = false;
      for (;;) {
        if (m_left->Eof()) break;
        if (m_right->Eof()) {
          // InternalEof does not ask whether the right input has ended, so running out of right
          // rows must be recorded here.
          AtEnd = true;
          break;
        }
        compare_rows();
        if (RowCompare == 0) {
          m_consume_right = m_all;
          break;
        }
        if (RowCompare == 1) m_left->Next();
        else m_right->Next();
      }
      FirstCall = false;
      break;
    }
    // Looks for the next left row without a partner on the right. With three 5s against one, the
    // ALL form cancels one pair and delivers two rows, while the plain form skips all three. Once
    // the right input ends, the remaining left rows all qualify.
    case ukExcept: {
      if (!FirstCall) m_left->Next();
      for (;;) {
        if (m_left->Eof()) break;
        if (m_right->Eof()) break;
        compare_rows();
        if (RowCompare == 0) {
          // The row is in the right input: an ALL form takes one of its
          // copies away, the plain form all of them.
          m_left->Next();
          if (m_all) m_right->Next();
          continue;
        }
        // The right input is sorted and already past this left row, so no match can follow and the
        // row belongs to the result.
        if (RowCompare == 1) break;
        m_right->Next();
      }
      FirstCall = false;
      break;
    }
    case ukUnion: {
      FirstCall = false;
      if (!m_distinct) {
        if (FromLeft) {
          m_left->Next();
          // The right input has stood on its first row since InternalFirst. It is not advanced at
          // the switch, or that row would be lost.
          if (m_left->Eof() && !m_right->Eof()) {
            FromLeft = false;
            use_right_source();
          }
        } else {
          m_right->Next();
        }
        break;
      }
      // Only the side that delivered the last row moves; the other side's row is still waiting.
      // For 1, 3 and 1, 2 the merge gives 1 from the left, 2 from the right, then 3 from the left.
      if (FromLeft) {
        if (!m_left->Eof()) m_left->Next();
      } else if (!m_right->Eof()) {
        m_right->Next();
      }
      // With one side used up, the other delivers the rest without comparing. If both are at the
      // end, InternalEof reports it.
      if (m_left->Eof() || m_right->Eof()) {
        FromLeft = !m_left->Eof();
      } else {
        compare_rows();
        while (RowCompare == 0) {
          m_right->Next();
          if (m_right->Eof()) break;
          compare_rows();
        }
        FromLeft = RowCompare == 1 || m_right->Eof();
      }
      follow_side();
      break;
    }
    default:
      RaiseFmt(10336, "Invalid union type = %d", UnionKind);
  }
}

// EXCEPT ends with the left input, since right rows are never delivered. UNION needs both inputs
// to be finished.
bool TVFSAOUnion::InternalEof() {
  if (AtEnd) return true;
  switch (UnionKind) {
    case ukIntersect: return m_right_empty || m_left->Eof();
    case ukExcept: return m_left->Eof();
    default: return m_left->Eof() && m_right->Eof();
  }
}

void TVFSAOUnion::Execute(bool is_top_level, TVFSAO* outer_operator, TVFSCursor* outer_cursor) {
  // The inputs ran (and were sorted) when the operator was made.
  IsTopLevel = is_top_level;
  m_outer_operator = outer_operator;
  m_outer_cursor = outer_cursor;
  // The condition is bound before the rows are materialized, and the order is applied last, to the
  // finished result.
  if (Condition) BindExpression(*Condition, outer_operator, outer_cursor);
  if (m_left && m_right) Materialize();
  if (HasOrder()) ApplyOrderBy(true);
}

}  // namespace nelvo::sql
