// The group-by operator: GROUP BY resolution and the select-list checks at
// build time, the two-cursor pass that produces the groups.
#include "sql/algebra_group_by.h"

#include "sqlbase/excepts.h"
#include "sql/expression.h"
#include "vfs/local_cursor.h"

namespace nelvo::sql {

// Folds an input into groups and checks that the select list fits the grouping. The constructor
// turns the GROUP BY names into GroupLinks and picks how the input gets its order: an in-memory
// key order, or an order asked of the child. Once the input has run, ChildrenExecuted builds that
// key order or opens the look-ahead table. InternalFirst and InternalNext then produce one group
// per call, with m_first_call telling them that the input already stands on its first row. With
// grouping, m_order selects the path: when set, the in-memory pass runs, otherwise two cursors
// move in step.
TVFSAOGroupBy::TVFSAOGroupBy(TVFSAO* child, const TVFSFields* group_list,
                             const std::vector<TVFSSelectListItem>& select_items, std::int32_t last)
    : TVFSAO(child, nullptr, std::string(), std::string()) {
  NoGrouping = !group_list || group_list->Count() == 0;
  NeedsLookahead = true;
  HasDataSet = false;
  Links.resize(static_cast<std::size_t>(child->FieldCount()));
  for (std::int32_t i = 0; i < FieldCount(); ++i) {
    const TVFSFieldLink& from = child->Links[static_cast<std::size_t>(i)];
    TVFSFieldLink& link = Links[static_cast<std::size_t>(i)];
    link.SourceOperator = child;
    link.SourceFieldNo = i;
    link.Hidden = true;
    link.FieldName = from.FieldName;
    link.CopyColumnShape(from);
  }
  // Without grouping the order of the rows does not matter, so m_in_memory stays false and the
  // child is not asked to sort.
  if (NoGrouping) return;
  for (std::int32_t i = 0; i < group_list->Count(); ++i) {
    const TVFSSelectListItem& item = group_list->Items[static_cast<std::size_t>(i)];
    std::vector<std::int32_t> found;
    std::int32_t n = FindFields(item.FieldName, item.TableName, false, false, found, true);
    // Input columns win over aliases: the select list is searched only when the name matches no
    // input field.
    if (n == 0) {
      // A select-list alias of a plain column (or of an expression without
      // aggregate, already computed below) groups by that column.
      const std::string wanted = AnsiUpperCase(item.FieldName);
      for (std::int32_t s = 0; s <= last && s < static_cast<std::int32_t>(select_items.size()); ++s) {
        const TVFSSelectListItem& sel = select_items[static_cast<std::size_t>(s)];
        if (sel.Alias.empty() || AnsiUpperCase(sel.Alias) != wanted) continue;
        const bool aggregate = sel.IsExpression && sel.Expression && sel.Expression->IsAggregated();
        if (!aggregate) n = FindFields(sel.FieldName, sel.TableName, false, false, found, true);
        // The first item with this alias decides. If it holds an aggregate, n stays 0 and 20245
        // follows: SELECT COUNT(*) AS C with GROUP BY C is refused unless the input has a field C.
        break;
      }
    }
    if (n == 0)
      RaiseFmt(20245,
               "Invalid field for 'GROUP BY.' Table name = '%s', FieldName = '%s', i = %d, FieldExists = %d",
               item.TableName, item.FieldName, i, n);
    for (std::int32_t m : found) GroupLinks.Append(m);
    if (!GroupFieldsText.empty()) GroupFieldsText += ';';
    // Builds a list such as "CITY;YEAR". It serves as the child's sort order, as the set of fields
    // allowed in plain expressions, and as the column list of the index sort.
    GroupFieldsText += Links[static_cast<std::size_t>(found.back())].FieldName;
  }
  // One grouping column of an unsupported type rules out the in-memory order for the whole list;
  // the child must then deliver its rows sorted.
  m_in_memory = TVFSKeyOrder::Enabled;
  for (std::int32_t k = 0; k < GroupLinks.Count(); ++k)
    m_in_memory = m_in_memory && TVFSKeyOrder::Supports(Links[static_cast<std::size_t>(GroupLinks[k])].FieldType);
  if (!m_in_memory) Left()->SetOrderBy(GroupFieldsText, std::string(), std::string());
}

TVFSAOGroupBy::~TVFSAOGroupBy() = default;

void TVFSAOGroupBy::SetSelectList(std::vector<TVFSSelectListItem>& items, std::int32_t last, bool /*distinct*/) {
  TVFSAO::SetSelectList(items, last, false);
  // A negative last means that there are no select items to check.
  if (last < 0) return;
  for (std::int32_t i = 0; i < FieldCount(); ++i) {
    TVFSFieldLink& link = Links[static_cast<std::size_t>(i)];
    if (link.Hidden || !link.IsExpression || !link.Expression) continue;
    // Under GROUP BY CITY, an expression over CITY passes, while a plain expression over NAME has
    // no single value per group and raises 20269.
    if (!link.Expression->UsesOnlyFields(GroupFieldsText))
      RaiseFmt(20269,
               "Expression (Name=\"%s\", DisplayName=\"%s\") cannot be used with GROUP BY. Possibly expression is "
               "not aggregate, but it uses fields not included into group fields",
               link.FieldName, link.DisplayName);
  }
  for (std::int32_t s = 0; s <= last && s < static_cast<std::int32_t>(items.size()); ++s) {
    const TVFSSelectListItem& item = items[static_cast<std::size_t>(s)];
    if (item.IsExpression) continue;
    const std::string name = item.AllFields ? std::string("*") : item.FieldName;
    std::vector<std::int32_t> found;
    if (FindFields(name, item.TableName, false, false, found, false) == 0)
      RaiseFmt(10341, "Cannot find field %s in table %s", name, item.TableName);
    // Each match is checked by itself, so a star that covers CITY and NAME under GROUP BY CITY
    // raises 10342 for NAME. Expression links are passed over because the loop above has tested
    // them.
    for (std::int32_t m : found) {
      if (Links[static_cast<std::size_t>(m)].IsExpression || GroupLinks.Contains(m)) continue;
      RaiseFmt(10342,
               "Field is not included in GROUP BY list. Table name = '%s', Field name = '%s', FieldNo = %d, Found "
               "field name = '%s'",
               item.TableName, name, m, Links[static_cast<std::size_t>(m)].FieldName);
    }
  }
}

// The look-ahead cursor reads the input's table in the input's order and
// with its condition: the condition's field references take the record
// buffer of whichever cursor evaluates them, so one condition serves both.
void TVFSAOGroupBy::open_lookahead() {
  TVFSResultTable& source = *Left()->ResultTable;
  // Whatever fails inside, the nil cursor included, leaves as a single 10304 that names the table.
  try {
    if (!source.Cursor) Raise(10304, "Nil pointer occured");
    auto cursor = std::make_unique<vfs::TVFSLocalCursor>();
    cursor->Session = source.Cursor->Session;
    cursor->TableName = source.Cursor->TableName;
    cursor->InMemory = source.Cursor->InMemory;
    cursor->Temporary = source.Cursor->Temporary;
    cursor->DisableTempFiles = source.Cursor->DisableTempFiles;
    cursor->ReadOnly = true;
    auto table = std::make_unique<TVFSResultTable>();
    table->AttachCursor(std::move(cursor));
    // Both cursors must walk the same index; otherwise the look-ahead row would not be the
    // neighbour of the child's row and groups would break in the wrong places.
    if (!source.IndexName().empty()) table->SelectIndex(source.IndexName());
    table->Cursor->SetSearchExpression(source.Cursor->SearchExpression, source.Cursor->SearchOuterOperator,
                                       source.Cursor->SearchOuterCursor);
    // Stored last, so a failed open leaves LookaheadTable as it was instead of half set up.
    LookaheadTable = std::move(table);
  } catch (const std::exception&) {
    RaiseFmt(10304, "Cannot open table %s, InMemory = %d", source.Cursor ? source.Cursor->TableName : std::string(),
             source.Cursor && source.Cursor->InMemory ? 1 : 0);
  }
}

void TVFSAOGroupBy::ChildrenExecuted() {
  if (NoGrouping || !Left()) return;
  if (m_in_memory) sort_input();
  // This is a second test and not an else: sort_input() clears m_in_memory when it falls back to
  // an index, and the look-ahead table is then needed. Opening it after that sort lets it pick up
  // the input's index name.
  if (!m_in_memory && !LookaheadTable) open_lookahead();
}

// The grouping columns are fields of the input's table once it has run; if
// one is not (which no operator below makes), the input is sorted by an
// index and read with the look-ahead table instead.
void TVFSAOGroupBy::sort_input() {
  std::vector<TVFSKeyOrder::Column> columns;
  for (std::int32_t k = 0; k < GroupLinks.Count(); ++k) {
    TVFSKeyOrder::Column c;
    if (FindSourceDataSet(GroupLinks[k], c.FieldNo, c.TableFields) != Left()->ResultTable.get()) {
      m_in_memory = false;
      const std::vector<std::string> names = SplitNameList(GroupFieldsText);
      // SortBy takes one direction and one case setting per column, so both lists are filled to
      // the length of names.
      Left()->ResultTable->SortBy(names, TStringList(names.size(), "ASC"), TStringList(names.size(), "CASE"));
      return;
    }
    columns.push_back(c);
  }
  m_order = std::make_unique<TVFSKeyOrder>();
  m_order->Build(*Left()->ResultTable, columns);
}

// Accumulates the rows of the next group; the input ends on its last row.
void TVFSAOGroupBy::next_group_in_memory() {
  // The previous call stopped on the last row of its group, so one step leads to the next group.
  // The first call must not step, or row 0 would be lost.
  if (m_first_call) m_first_call = false;
  else m_order->Next();
  if (m_order->Eof()) {
    m_at_end = true;
    return;
  }
  reset_aggregates();
  for (;;) {
    accumulate_row();
    // With keys A, A, B the first call adds rows 0 and 1 and stops at 1, since row 2 differs. The
    // second adds row 2 and stops because 3 reaches Count(). The third steps past the end and sets
    // m_at_end.
    const std::int64_t next = m_order->Position() + 1;
    if (next >= m_order->Count()) return;
    GroupCompare = TVFSKeyOrder::Compare(*m_order, m_order->Position(), *m_order, next, true);
    if (GroupCompare != 0) return;
    m_order->Next();
  }
}

void TVFSAOGroupBy::FinishResultTable(const TStringList& names, const TStringList& display_names) {
  // Both helpers serve the pass over the input, which is over by now; they go before the base
  // class finishes the table.
  LookaheadTable.reset();
  m_order.reset();
  TVFSAO::FinishResultTable(names, display_names);
}

void TVFSAOGroupBy::reset_aggregates() {
  // HAVING keeps aggregates of its own. They are reset ahead of the HasExpressionLinks test
  // because a query can have them without any expression in its select list, as in SELECT CITY ...
  // GROUP BY CITY HAVING COUNT(*) > 1.
  if (Condition) Condition->ResetAggregate();
  if (!HasExpressionLinks) return;
  for (auto& link : Links)
    if (link.IsExpression && link.HasAggregate && link.Expression) link.Expression->ResetAggregate();
}

void TVFSAOGroupBy::accumulate_row() {
  // Must run once per input row, while the input stands on that row; a second call would count the
  // row twice.
  if (Condition) Condition->Accumulate();
  if (!HasExpressionLinks) return;
  for (auto& link : Links)
    if (link.IsExpression && link.HasAggregate && link.Expression) link.Expression->Accumulate();
}

void TVFSAOGroupBy::compare_group_keys() {
  GroupCompare = 0;
  for (std::int32_t k = 0; k < GroupLinks.Count(); ++k) {
    const TVFSFieldLink& link = Links[static_cast<std::size_t>(GroupLinks[k])];
    // Two numberings meet here: the child is asked by its own link number, the look-ahead table by
    // the field number which that child link holds. Both name the same column, read from
    // neighbouring rows.
    const TVFSFieldLink& child_link = Left()->Links[static_cast<std::size_t>(link.SourceFieldNo)];
    Left()->GetFieldValue(m_child_value, link.SourceFieldNo, false);
    LookaheadTable->GetFieldValue(m_ahead_value, child_link.SourceFieldNo, true);
    try {
      GroupCompare = m_child_value.Compare(m_ahead_value, false, false, false);
    } catch (const EVFSException& e) {
      RaiseFmt(10340, "Cannot compare values for fields: %s, %s. Error: %s", link.FieldName, child_link.FieldName,
               e.what());
    }
    // The first differing column settles it, so GroupCompare ends as 0 only when all the grouping
    // columns agree.
    if (GroupCompare != 0) return;
  }
}

void TVFSAOGroupBy::advance_both() {
  // The cursors move as a pair to keep the look-ahead exactly one row in front;
  // compare_group_keys() depends on that distance.
  Left()->Next();
  LookaheadTable->Next();
}

// Accumulates the rows of one group; the child ends on the group's last row.
void TVFSAOGroupBy::advance_group(bool move_first) {
  // False for the first group, whose first row the child already stands on. Later calls find the
  // child on the last row of the group before and must step off it first.
  if (move_first) {
    advance_both();
    reset_aggregates();
    if (Left()->Eof()) {
      m_at_end = true;
      return;
    }
  }
  for (;;) {
    // The row is added before the end test and the comparison, so the last row of a group, or of
    // the input, is still counted.
    accumulate_row();
    if (LookaheadTable->Eof()) return;  // the child stands on the input's last row
    compare_group_keys();
    if (GroupCompare != 0) return;
    advance_both();
  }
}

bool TVFSAOGroupBy::count_all_only() {
  // The shortcut hands the count to the select-list links alone, so a HAVING with aggregates needs
  // the real pass over the rows.
  if (Condition && Condition->IsAggregated()) return false;
  bool any = false;
  for (auto& link : Links) {
    if (!link.IsExpression || !link.HasAggregate || !link.Expression) continue;
    if (!link.Expression->IsCountAll()) return false;
    any = true;
  }
  return any;
}

void TVFSAOGroupBy::InternalFirst() {
  m_at_end = false;
  if (m_order) {
    m_order->First();
    m_at_end = m_order->Eof();
    // Has to be set before the call below, which would otherwise step past row 0.
    m_first_call = true;
    if (!m_at_end) next_group_in_memory();
    return;
  }
  Left()->First();
  if (!NoGrouping) {
    if (!LookaheadTable) open_lookahead();
    LookaheadTable->First();
    // A look-ahead table at its end right after First() means an empty input: InternalNext() then
    // returns at once and no group is produced.
    m_at_end = LookaheadTable->Eof();
  }
  m_first_call = true;
  InternalNext();
}

void TVFSAOGroupBy::InternalNext() {
  if (NoGrouping) {
    // The single row was produced by the first call, so a second call can only report the end.
    if (!m_first_call) {
      m_at_end = true;
      return;
    }
    m_first_call = false;
    if (count_all_only()) {
      const auto count = static_cast<std::int32_t>(Left()->RecordCount());
      for (auto& link : Links)
        if (link.IsExpression && link.HasAggregate && link.Expression) link.Expression->SetAggregateCount(count);
      return;
    }
    // Over an empty input the loop does not run, and the one row shows the aggregates as the reset
    // left them.
    reset_aggregates();
    while (!Left()->Eof()) {
      accumulate_row();
      Left()->Next();
    }
    // The loop ran the input to its end; going back gives the produced row an input row to read,
    // if there is one.
    Left()->First();
    return;
  }
  if (m_at_end) return;
  if (m_order) {
    next_group_in_memory();
    return;
  }
  if (m_first_call) {
    m_first_call = false;
    reset_aggregates();
    if (Left()->Eof()) {
      m_at_end = true;
      return;
    }
    LookaheadTable->Next();  // one row ahead of the child
    advance_group(false);
    return;
  }
  // The look-ahead at its end means that the group just produced included the input's last row.
  if (Left()->Eof() || LookaheadTable->Eof()) {
    m_at_end = true;
    return;
  }
  advance_group(true);
}

bool TVFSAOGroupBy::InternalEof() { return m_at_end; }

// Reports the input's rows, not the groups: five rows in two groups give 5.
std::int64_t TVFSAOGroupBy::InternalRecordCount() { return Left() ? Left()->RecordCount() : 0; }

}  // namespace nelvo::sql
