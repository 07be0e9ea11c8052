/*
 * Evaluates a subquery by running it as a statement of its own and handing the result table to a
 * small step. The value, row, EXISTS, IN and quantified entry points differ in that step;
 * execution, shape checks and cleanup are shared in run(). Questions about the result type, or
 * about dependence on the outer row, go through probe_tree(), which builds an operator tree and
 * discards it. Both paths parse again from the token position the constructor recorded, so the
 * lexer must outlive the node. Bindings to the outer query take effect at the next execution.
 */
#include "sql/sql_subquery.h"

#include "sqlbase/excepts.h"
#include "sql/expression.h"
#include "sql/sql_select.h"
#include "sql/vfs_dataset.h"

namespace nelvo::sql {

namespace {

TVFSResultTable& result_of(TVFSSQLUnion& command) {
  TVFSResultTable* t = command.ResultTable();
  if (!t || !t->Cursor) Raise(20248, "Nil pointer occured");
  return *t;
}

// "value op column" turned into "column op' value".
std::uint8_t turn_around(std::uint8_t code) {
  // Only the ordering operators change: 5 > column gives column < 5, while = and <> read the same
  // from either side.
  switch (code) {
    case op::Greater: return op::Less;
    case op::Less: return op::Greater;
    case op::GreaterEqual: return op::LessEqual;
    case op::LessEqual: return op::GreaterEqual;
    default: return code;
  }
}

// The operator that holds where `code` fails: not < 5 is >= 5. It lets ALL be answered by a search
// for one counterexample.
std::uint8_t negate(std::uint8_t code) {
  switch (code) {
    case op::Equal: return op::NotEqual;
    case op::NotEqual: return op::Equal;
    case op::Greater: return op::LessEqual;
    case op::Less: return op::GreaterEqual;
    case op::GreaterEqual: return op::Less;
    case op::LessEqual: return op::Greater;
    default: return code;
  }
}

// The text of a comparison (Equal to LessEqual); "=" for any other code.
const char* op_text(std::uint8_t code) {
  return code >= op::Equal && code <= op::LessEqual ? GetOperatorName(code) : "=";
}

TVFSExprNode* make_subquery(TVFSLexer& lexer, TVFSQuery* query, bool single_column, bool single_row) {
  return new TVFSExprNodeSubquery(single_column, lexer, query, single_row);
}

}  // namespace

void RegisterSQLSubqueries() { RegisterSubqueryFactory(&make_subquery); }

TVFSExprNodeSubquery::TVFSExprNodeSubquery(bool single_column, TVFSLexer& lexer, TVFSQuery* query, bool single_row)
    : TVFSExprNodeSubqueryBase(true, false),
      SingleColumn(single_column),
      SingleRow(single_row),
      Query(query),
      Lexer(&lexer) {
  // Recorded before the parse below moves the lexer, since later runs restart here.
  TokenPosition = lexer.GetPosition();
  CommandIndex = lexer.CurrentCommand;
  // Parsing once carries the lexer past the subquery's tokens.
  { TVFSSQLUnion parsed(&lexer, query); }
  // Without a query to build trees on (a parse alone), running again at
  // every use is right for both kinds.
  IsCorrelated = true;
  if (query) {
    const std::int32_t end = lexer.GetPosition();
    try {
      // With no outer context, a condition left unapplied means the subquery needs the outer row
      // and cannot keep one result.
      IsCorrelated = !CanBindTo(nullptr, nullptr, false, nullptr);
    } catch (const EVFSException&) {
      IsCorrelated = true;  // the use will report what is wrong
    }
    lexer.CurrentCommand = CommandIndex;
    lexer.SetPosition(end);
  }
}

template <typename Ask>
void TVFSExprNodeSubquery::probe_tree(TVFSAO* outer, Ask ask) {
  const std::int32_t command = Lexer->CurrentCommand;
  const std::int32_t position = Lexer->GetPosition();
  auto put_back = [&] {
    Lexer->CurrentCommand = command;
    Lexer->SetPosition(position);
  };
  try {
    restore_start();
    auto probe = std::make_unique<TVFSSQLUnion>(Lexer, Query);
    std::unique_ptr<TVFSAO> tree = probe->BuildOperatorTree(Query, true, outer, nullptr, true);
    ask(*probe, *tree);
    // The tree is freed before the statement that built it; if `ask` throws, reverse declaration
    // order gives the same sequence.
    tree.reset();
    probe.reset();
  } catch (...) {
    put_back();
    throw;
  }
  put_back();
}

bool TVFSExprNodeSubquery::CanBindTo(TVFSAO* ao, TVFSAO* /*ao2*/, bool /*flag*/, TVFSCursor* /*cursor*/) {
  bool applied = false;
  probe_tree(ao, [&](TVFSSQLUnion& command, TVFSAO&) { applied = command.ConditionsApplied(); });
  return applied;
}

// Builds a whole tree at each call and caches nothing, so callers in a loop pay for it every time.
TVFSAdvancedFieldType TVFSExprNodeSubquery::GetResultType() {
  if (!Query) return TVFSExprNode::GetResultType();
  TVFSAdvancedFieldType type = 0;
  probe_tree(nullptr, [&](TVFSSQLUnion&, TVFSAO& tree) { type = tree.GetFieldLinkType(tree.GetProjectedLinkIndex(0)); });
  return type;
}

std::int32_t TVFSExprNodeSubquery::GetResultSize() {
  if (!Query) return TVFSExprNode::GetResultSize();
  std::int32_t size = 0;
  probe_tree(nullptr, [&](TVFSSQLUnion&, TVFSAO& tree) { size = tree.GetFieldLinkSize(tree.GetProjectedLinkIndex(0)); });
  return size;
}

// Defined here because the header only forward-declares TVFSSQLUnion, and destroying the
// unique_ptr needs the complete type.
TVFSExprNodeSubquery::~TVFSExprNodeSubquery() = default;

void TVFSExprNodeSubquery::restore_start() {
  Lexer->CurrentCommand = CommandIndex;
  Lexer->SetPosition(TokenPosition);
}

template <typename Step>
void TVFSExprNodeSubquery::run(Step step) {
  // The column and row checks below ran when this result was made, so a kept result goes straight
  // to the step.
  if (!IsCorrelated && Command) {
    step(result_of(*Command));
    return;
  }
  TVFSCursor* cursor = OuterCursor;
  void* saved = cursor ? cursor->RecordBuffer : nullptr;
  auto finish = [&] {
    if (cursor) cursor->RecordBuffer = saved;
    if (IsCorrelated) Command.reset();
  };
  try {
    restore_start();
    Command = std::make_unique<TVFSSQLUnion>(Lexer, Query);
    // A correlated condition must see the row being evaluated, which may sit in another buffer
    // than the cursor's own; finish() puts the saved pointer back.
    if (cursor && OuterBuffer) cursor->RecordBuffer = OuterBuffer;
    bool read_only = false;
    Command->Execute(Query, false, false, &read_only, OuterAO, OuterCursor);
    TVFSResultTable& ds = result_of(*Command);
    if (SingleColumn && ds.FieldCount() != 1)
      RaiseFmt(20246, "Subquery must have only one result field, but subquery's FieldCount=%d", ds.FieldCount());
    if (SingleRow) {
      // The check leaves the table past its only row, so steps that read values call First()
      // again.
      ds.First();
      if (ds.Eof()) Raise(20249, "Subquery must have one row, but it contains 0 rows");
      ds.Next();
      if (!ds.Eof()) Raise(20247, "Subquery must have only one row");
    }
    step(ds);
  } catch (...) {
    finish();
    // A run that failed keeps no result: the next use (a statement that
    // tries again) runs and checks the subquery afresh.
    Command.reset();
    throw;
  }
  finish();
}

// An empty result gives null, unless SingleRow made run() raise first. Without SingleRow, rows
// after the first are ignored. The returned reference is to a member that the next evaluation
// overwrites.
TVFSVariant& TVFSExprNodeSubquery::GetValue() {
  run([&](TVFSResultTable& ds) {
    ds.First();
    if (ds.Eof())
      ScalarValue.Clear(ScalarValue.DataType());
    else
      ds.GetFieldValue(ScalarValue, 0, false);
  });
  Value.Assign(ScalarValue, true);
  return Value;
}

// Must run before GetRowValue(). With no row every column becomes null and the return is still
// true.
bool TVFSExprNodeSubquery::FetchRow() {
  run([&](TVFSResultTable& ds) {
    const auto count = static_cast<std::size_t>(ds.FieldCount());
    RowValues.resize(count);
    for (auto& v : RowValues)
      if (!v) v = std::make_unique<TVFSVariant>();
    ds.First();
    for (std::size_t i = 0; i < count; ++i) {
      if (ds.Eof())
        RowValues[i]->Clear(RowValues[i]->DataType());
      else
        ds.GetFieldValue(*RowValues[i], static_cast<std::int32_t>(i), false);
    }
  });
  return true;
}

// Gives nullptr for a column out of range, and for any column before the first FetchRow(). The
// node keeps ownership of the value.
TVFSVariant* TVFSExprNodeSubquery::GetRowValue(std::int32_t column) {
  if (column < 0 || column >= static_cast<std::int32_t>(RowValues.size())) return nullptr;
  return RowValues[static_cast<std::size_t>(column)].get();
}

void TVFSExprNodeSubquery::BindToAO(TVFSAO* ao, TVFSAO* /*ao2*/, TVFSCursor* /*cursor*/) { OuterAO = ao; }

void TVFSExprNodeSubquery::BindToCursor(TVFSCursor* cursor, TVFSAO* /*ao*/, TVFSCursor* /*cursor2*/) {
  OuterCursor = cursor;
  SetRecordBuffer(cursor ? cursor->RecordBuffer : nullptr, false);
}

// Only stores the pointer; a null buffer makes run() leave the cursor's own buffer in place.
void TVFSExprNodeSubquery::SetRecordBuffer(void* buffer, bool /*outer*/) { OuterBuffer = buffer; }

bool TVFSExprNodeSubquery::HasRows() {
  bool rows = false;
  run([&](TVFSResultTable& ds) { rows = ds.RecordCount() > 0; });
  return rows;
}

bool TVFSExprNodeSubquery::Contains(const TVFSVariant& value) {
  ProbeValue = &value;
  bool found = false;
  run([&](TVFSResultTable& ds) {
    auto lookup = [&] {
      return ds.Cursor->Locate(TStringList{ds.FieldName(0)}, std::vector<const TVFSVariant*>{&value}, false, false);
    };
    if (IsCorrelated) {
      found = lookup();
      return;
    }
    // An uncorrelated result stays the same, so a repeated value reuses the last answer: probing
    // 7, 7, 8 does two lookups. A correlated result may change with the outer row and is searched
    // each time.
    if (!HasLastProbe || value.Compare(LastProbe, false, false, false) != 0) {
      LastFound = lookup();
      HasLastProbe = true;
      LastProbe.Assign(value, true);
    }
    found = LastFound;
  });
  return found;
}

bool TVFSExprNodeSubquery::QuantifiedTest(std::uint8_t code, std::uint8_t quantifier, const TVFSVariant& value) {
  CompareOperator = code;
  QuantifierKind = quantifier;
  ProbeValue = &value;
  bool answer = false;
  run([&](TVFSResultTable& ds) {
    ds.First();
    if (ds.Eof()) {
      answer = quantifier == 1;  // ALL over nothing holds; ANY and SOME do not
      return;
    }
    // For 5 > ALL, the code turns to column < 5 and then negates to column >= 5; finding such a
    // row makes the answer false. For 5 > ANY, the search is for column < 5 and a hit makes it
    // true.
    std::uint8_t turned = turn_around(code);
    if (quantifier == 1) turned = negate(turned);
    const bool exists = ds.Cursor->LocateByComparison(ds.FieldName(0), op_text(turned), value);
    answer = quantifier == 1 ? !exists : exists;
  });
  return answer;
}

}  // namespace nelvo::sql
