// The operator tree's base: field links and name resolution, select lists,
// DISTINCT, ORDER BY and TOP settings, and materialisation into a result
// table.
#include "sql/algebra.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/types.h"
#include "sqlbase/containers.h"
#include "sqlbase/convert.h"
#include "sqlbase/excepts.h"
#include "sql/engine.h"
#include "sql/expression.h"
#include "sql/vfs_dataset.h"

namespace nelvo::sql {

// The delete sits here because this file includes sql/expression.h, so the compiler sees the
// complete type and runs its destructor. A null pointer is harmless.
void TVFSExpressionDeleter::operator()(TVFSSQLExpression* expression) const { delete expression; }

namespace {

// Strips every byte up to and including the space, so tabs, line ends and other control characters
// go too. The cast to unsigned char matters: where char is signed, bytes from 0x80 up would be
// negative and count as blanks. Text made of blanks gives an empty string.
std::string trim(const std::string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && static_cast<unsigned char>(s[a]) <= ' ') ++a;
  while (b > a && static_cast<unsigned char>(s[b - 1]) <= ' ') --b;
  return s.substr(a, b - a);
}

bool list_has(const std::vector<std::string>& list, const std::string& name) {
  for (const auto& n : list)
    if (NamesEqual(n, name)) return true;
  return false;
}

// The plain type of an autoincrement type: the first row of the type table
// with the same base type.
TVFSAdvancedFieldType plain_type(TVFSAdvancedFieldType t) {
  // Result columns get the plain type because they hold numbers copied from the source rows. If
  // the type table has no plain row with this base type, the type comes back unchanged.
  if (!IsAutoincAdvancedType(t)) return t;
  const TVFSBaseFieldType base = AdvancedToBaseType(t);
  for (const auto& row : SQLFieldTypes)
    if (row.Base == base && !IsAutoincAdvancedType(row.Advanced)) return row.Advanced;
  return t;
}

void hidden_field_error(std::int32_t code, const TVFSAO& ao, const TVFSFieldLink& link, std::int32_t no) {
  RaiseFmt(code, "Cannot access hidden field: table name = %s, field name = %s, display name = %s, FieldNo = %d",
           ao.TableName, link.FieldName, link.DisplayName, no);
}

}  // namespace

// Splits at semicolons, trims each item and drops the empty ones, keeping order and duplicates.
// For "A; B;" the pieces are "A", " B" and "", and the result is A and B. The loop runs while
// start equals the size too, which is how it handles the empty piece after a trailing semicolon.
std::vector<std::string> SplitNameList(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string item = trim(text.substr(start, end - start));
    if (!item.empty()) out.push_back(std::move(item));
    start = end + 1;
  }
  return out;
}

// Appends to the three lists without clearing them, so the caller empties them first, as
// SetOrderBy does. The lists stay parallel: entry i of each describes the same field. Fields "A;B"
// with descending "B" give ASC, DESC and CASE, CASE. A name that occurs just in the descending or
// no-case text has no effect.
void ParseSortLists(const std::string& fields_text, const std::string& descending_text,
                    const std::string& no_case_text, TStringList& case_modes, TStringList& directions,
                    TStringList& fields) {
  const auto desc = SplitNameList(descending_text);
  const auto no_case = SplitNameList(no_case_text);
  for (auto& f : SplitNameList(fields_text)) {
    directions.push_back(list_has(desc, f) ? "DESC" : "ASC");
    case_modes.push_back(list_has(no_case, f) ? "NO_CASE" : "CASE");
    // The move comes last because it may empty f, which both lookups above still need.
    fields.push_back(std::move(f));
  }
}

// Turns the parallel lists back into the three texts that ParseSortLists reads. Direction and case
// lists may be shorter than the field list; a field without an entry counts as ascending and
// case-sensitive.
void JoinSortLists(const TStringList& fields, const TStringList& directions, const TStringList& case_modes,
                   std::string& fields_text, std::string& descending_text, std::string& no_case_text) {
  fields_text.clear();
  descending_text.clear();
  no_case_text.clear();
  auto add = [](std::string& text, const std::string& name) {
    if (!text.empty()) text += ';';
    text += name;
  };
  for (std::size_t i = 0; i < fields.size(); ++i) {
    add(fields_text, fields[i]);
    if (i < directions.size() && directions[i] == "DESC") add(descending_text, fields[i]);
    if (i < case_modes.size() && case_modes[i] == "NO_CASE") add(no_case_text, fields[i]);
  }
}

// --- TVFSAO -------------------------------------------------------------------------------------

TVFSAO::TVFSAO(TVFSAO* left, TVFSAO* right, const std::string& table_name, const std::string& alias)
    : TableName(table_name), Alias(alias), ResultTable(std::make_unique<TVFSResultTable>()),
      m_left(left), m_right(right) {
  DisableTempFiles = (left && left->DisableTempFiles) || (right && right->DisableTempFiles);
}

// The table lock is given back while the cursor still exists. Exceptions are swallowed because one
// that left a destructor would end the program.
TVFSAO::~TVFSAO() {
  if (IsTable && TableLocked && ResultTable && ResultTable->IsOpen()) {
    try {
      ResultTable->Cursor->UnlockTable(1, false);
    } catch (...) {
    }
  }
  // The links go first: they hold raw pointers to the result table and the children, and
  // expressions bound to this operator.
  Links.clear();
  ResultTable.reset();
  m_left.reset();
  m_right.reset();
  Condition.reset();
}

void TVFSAO::SetChildren(std::unique_ptr<TVFSAO> left, std::unique_ptr<TVFSAO> right) {
  m_left = std::move(left);
  m_right = std::move(right);
}

std::int64_t TVFSAO::InternalRecordCount() { return HasDataSet && ResultTable ? ResultTable->RecordCount() : 0; }

// Navigation has two modes. Until HasDataSet is set, it runs the operator's own Internal methods;
// afterwards it reads the result table. FillResultTable relies on the first mode to produce the
// rows that the second mode later returns.
void TVFSAO::First() {
  if (HasDataSet) ResultTable->First();
  else InternalFirst();
}

void TVFSAO::Next() {
  if (HasDataSet) ResultTable->Next();
  else InternalNext();
}

bool TVFSAO::Eof() { return HasDataSet ? ResultTable->Eof() : InternalEof(); }

std::int64_t TVFSAO::RecordCount() { return HasDataSet ? ResultTable->RecordCount() : InternalRecordCount(); }

// Takes ownership. The first condition is kept as it is, and each later one is merged into it with
// AND. In that case the passed object is destroyed when the call ends, so a caller must not hold
// on to a pointer to it.
void TVFSAO::AddCondition(TVFSExpressionPtr expression) {
  if (!expression) return;
  if (!Condition) {
    Condition = std::move(expression);
    return;
  }
  Condition->AndWith(*expression);
}

// Just records the target. CreateResultTable clears both names again when the operator has a
// projection and is not a top-level operator with the immediate flag.
void TVFSAO::SetIntoTable(bool in_memory, bool immediate, const std::string& table_name,
                          const std::string& database_name) {
  IntoInMemory = in_memory;
  IntoImmediate = immediate;
  IntoTableName = table_name;
  IntoDatabaseName = database_name;
}

// Resolves each name to the first link with that FieldName, hidden or not; display names are not
// tried. A name without a link keeps -1, which the row comparison in FillResultTable skips. An
// empty list turns DISTINCT off and leaves the other distinct fields untouched.
void TVFSAO::SetDistinct(const std::string& fields_text) {
  const auto names = SplitNameList(fields_text);
  Distinct = !names.empty();
  if (!Distinct) return;
  DistinctFieldsText = fields_text;
  DistinctFieldCount = static_cast<std::int32_t>(names.size());
  DistinctFieldLinks.assign(names.size(), -1);
  for (std::size_t i = 0; i < names.size(); ++i)
    for (std::int32_t k = 0; k < FieldCount(); ++k)
      if (NamesEqual(Links[static_cast<std::size_t>(k)].FieldName, names[i])) {
        DistinctFieldLinks[i] = k;
        break;
      }
}

// Has no effect once DISTINCT or an order is set, so the order of calls matters. A limit set
// before SetOrderBy stays in force, and Execute then sorts the left input before rows are counted.
// First row 11 with count 5 skips ten passing rows and stores the next five; a negative first row
// becomes 1.
void TVFSAO::SetTopRowCount(std::int64_t first_row, std::int64_t count) {
  if (Distinct || HasOrder()) return;
  RowLimit = count;
  FirstRow = first_row < 0 ? 1 : first_row;
}

void TVFSAO::SetOrderBy(const std::string& fields_text, const std::string& descending_text,
                        const std::string& no_case_text) {
  // ParseSortLists appends, so the previous order has to go first.
  ReleaseOrderLists();
  ParseSortLists(fields_text, descending_text, no_case_text, OrderCaseModes, OrderDirections, OrderFields);
  if (Distinct) SetDistinct(DistinctFieldsText);
}

void TVFSAO::ReleaseOrderLists() {
  OrderFields.clear();
  OrderDirections.clear();
  OrderCaseModes.clear();
}

// --- names ----------------------------------------------------------------------------------------

std::int32_t TVFSAO::FindFields(const std::string& field_name, const std::string& table_name, bool skip_hidden,
                                bool keep_hidden, std::vector<std::int32_t>& matches, bool make_visible) {
  // Whether a qualified name names this operator (the names never change
  // during a search: it is worked out once).
  const bool own_table = table_name.empty() || NamesEqual(table_name, TableName) || NamesEqual(table_name, Alias);
  // A table that is not the one named has no match. Other operators carry on even when the
  // qualifier is not their own name, because a child further down may bear it.
  if (IsTable && !own_table) return 0;
  std::int32_t count = 0;
  std::vector<std::int32_t> scratch;
  auto take = [&](std::int32_t k, bool unhide) {
    ++count;
    matches.push_back(k);
    if (unhide) Links[static_cast<std::size_t>(k)].Hidden = false;
  };
  // The recursive calls below pass keep_hidden as false, so this flag protects the links of the
  // operator first asked, while make_visible alone decides for its descendants.
  const bool unhide = make_visible && !keep_hidden;
  if (field_name.size() != 1 || field_name[0] != '*') {
    // A leaf (the commonest case) has no children to ask.
    if (m_left || m_right) {
      // Each child reports link numbers of its own, which mean nothing here. They are mapped to
      // the links of this operator that read that child at that number, and one child match may
      // map to several links or to none. scratch is cleared per child because the search appends
      // to it.
      for (TVFSAO* child : {m_left.get(), m_right.get()}) {
        if (!child) continue;
        scratch.clear();
        child->FindFields(field_name, table_name, false, false, scratch, make_visible);
        for (std::int32_t m : scratch)
          for (std::int32_t k = 0; k < FieldCount(); ++k) {
            const TVFSFieldLink& l = Links[static_cast<std::size_t>(k)];
            if (l.SourceOperator != child || l.SourceFieldNo != m) continue;
            if (skip_hidden && l.Hidden) continue;
            take(k, unhide);
          }
      }
    }
    // The operator's own names come second, which finds computed columns and aliases that no child
    // knows. The first acceptable link ends the search. matches may already hold entries from the
    // child pass or from the caller's earlier searches, and a link found there is neither added
    // nor counted again.
    if (own_table) {
      const std::int32_t links = FieldCount();
      for (std::int32_t k = 0; k < links; ++k) {
        TVFSFieldLink& l = Links[static_cast<std::size_t>(k)];
        const bool named = NamesEqual(l.FieldName, field_name) || NamesEqual(l.DisplayName, field_name);
        if (!named) continue;
        if (skip_hidden && l.Hidden) continue;
        if (std::find(matches.begin(), matches.end(), k) == matches.end()) {
          // take(k, unhide), written out: this is the path of every lookup.
          ++count;
          matches.push_back(k);
          if (unhide) l.Hidden = false;
        }
        break;
      }
    }
    return count;
  }
  // "*": every link of a leaf, the computed links of a named operator, and
  // the links that carry the children's matches.
  if (m_left) m_left->FindFields("*", table_name, false, false, scratch, make_visible);
  // Links that carry the left child's columns are collected before those of the right, so "*"
  // lists the left input first. skip_hidden is not consulted for "*": hidden links match as well.
  for (std::int32_t k = 0; k < FieldCount(); ++k) {
    const TVFSFieldLink& l = Links[static_cast<std::size_t>(k)];
    const bool from_left = m_left && l.SourceOperator == m_left.get() &&
                           std::find(scratch.begin(), scratch.end(), l.SourceFieldNo) != scratch.end();
    if (IsTable || (NamesEqual(table_name, TableName) && l.IsExpression) || from_left)
      take(k, unhide && !NeedsLookahead);
  }
  if (m_right) {
    // scratch still holds the left child's link numbers, which would be mistaken for matches of
    // the right child.
    scratch.clear();
    m_right->FindFields("*", table_name, false, false, scratch, make_visible);
    for (std::int32_t k = 0; k < FieldCount(); ++k) {
      const TVFSFieldLink& l = Links[static_cast<std::size_t>(k)];
      if (l.SourceOperator == m_right.get() &&
          std::find(scratch.begin(), scratch.end(), l.SourceFieldNo) != scratch.end())
        take(k, unhide);
    }
  }
  return count;
}

// Looks at this operator's links alone, hidden ones included, and matches either name. On failure
// index is -1, so a caller that ignores the result still does not get a valid link number.
bool TVFSAO::FindFieldLink(const std::string& name, std::int32_t& index) const {
  for (std::int32_t k = 0; k < FieldCount(); ++k) {
    const TVFSFieldLink& l = Links[static_cast<std::size_t>(k)];
    if (NamesEqual(l.FieldName, name) || NamesEqual(l.DisplayName, name)) {
      index = k;
      return true;
    }
  }
  index = -1;
  return false;
}

// Follows the link down to where its name is defined. A link on this operator's own result table
// answers with its FieldName, one on another data set asks that set, and one on a child repeats
// the question there. own_name stops the descent at this operator, but does not affect links that
// already read a data set.
void TVFSAO::GetFieldName(std::int32_t link, bool own_name, std::string& name) {
  if (link < 0 || link >= FieldCount())
    RaiseFmt(10306, "Invalid field number - FieldNo = %d, FieldCount = %d", link, FieldCount());
  const TVFSFieldLink& l = Links[static_cast<std::size_t>(link)];
  if (l.SourceDataSet) {
    if (l.SourceDataSet == ResultTable.get()) name = l.FieldName;
    else if (CountsShownFields()) name = l.SourceDataSet->FieldName(l.SourceFieldNo);
    else name = l.SourceDataSet->StoredFieldName(l.SourceFieldNo);
    return;
  }
  // A computed column is its own source (it has no source link to follow):
  // its name is the one it was given.
  if (own_name || !l.SourceOperator || l.SourceOperator == this || NamesOwnColumns()) {
    name = l.FieldName;
    return;
  }
  l.SourceOperator->GetFieldName(l.SourceFieldNo, false, name);
}

std::string TVFSAO::GetFieldLinkName(std::int32_t link) {
  if (link < 0 || link >= FieldCount())
    RaiseFmt(10306, "Invalid field number - FieldNo = %d, FieldCount = %d", link, FieldCount());
  return Links[static_cast<std::size_t>(link)].FieldName;
}

// The type, size and reserved getters do the same range check but raise different numbers, 10376,
// 10377 and 10378, so an error report tells which one was called.
TVFSAdvancedFieldType TVFSAO::GetFieldLinkType(std::int32_t link) {
  if (link < 0 || link >= FieldCount())
    RaiseFmt(10376, "Invalid field number - FieldNo = %d, FieldCount = %d", link, FieldCount());
  return Links[static_cast<std::size_t>(link)].FieldType;
}

std::int32_t TVFSAO::GetFieldLinkSize(std::int32_t link) {
  if (link < 0 || link >= FieldCount())
    RaiseFmt(10377, "Invalid field number - FieldNo = %d, FieldCount = %d", link, FieldCount());
  return Links[static_cast<std::size_t>(link)].Size;
}

std::int32_t TVFSAO::GetFieldLinkReserved(std::int32_t link) {
  if (link < 0 || link >= FieldCount())
    RaiseFmt(10378, "Invalid field number - FieldNo = %d, FieldCount = %d", link, FieldCount());
  return Links[static_cast<std::size_t>(link)].Reserved;
}

// Maps a column of the select list to its link. Without a projection the columns are the links
// themselves, and i is returned without a range check.
std::int32_t TVFSAO::GetProjectedLinkIndex(std::int32_t i) const {
  if (Projection.empty()) return i;
  if (i < 0 || i >= static_cast<std::int32_t>(Projection.size()))
    RaiseFmt(10306, "Invalid field number - FieldNo = %d, FieldCount = %d", i,
             static_cast<std::int32_t>(Projection.size()));
  return Projection[static_cast<std::size_t>(i)];
}

// Takes a zero-based position, while the message shows the number as written in the query: for
// ORDER BY 2, i is 1 and an error names 2. Without a projection each position is refused.
std::string TVFSAO::GetOrderByColumnName(std::int32_t i) const {
  if (i < 0 || i >= static_cast<std::int32_t>(Projection.size()))
    RaiseFmt(20243, "Invalid field number in ORDER BY clause: %d", i + 1);
  const std::int32_t k = Projection[static_cast<std::size_t>(i)];
  if (k < 0 || k >= FieldCount()) RaiseFmt(20243, "Invalid field number in ORDER BY clause: %d", i + 1);
  return Links[static_cast<std::size_t>(k)].DisplayName;
}

// Adds a link that passes one column of the left child upwards. The link stores the column's
// position in the child, so the child's existing links must keep their order from then on.
void TVFSAO::AddLinkFromChild(std::int32_t child_link, bool skip_hidden) {
  TVFSAO* input = m_left.get();
  if (!input) Raise(10308, "Nil pointer occured");
  if (child_link < 0 || child_link >= input->FieldCount())
    RaiseFmt(10306, "Invalid field number - FieldNo = %d, FieldCount = %d", child_link, input->FieldCount());
  const TVFSFieldLink& src = input->Links[static_cast<std::size_t>(child_link)];
  // Hidden columns are left out just when the child has a select list and the caller asks for it.
  // Otherwise the column is linked and inherits the hidden flag.
  if (input->SelectListSet && src.Hidden && skip_hidden) return;
  TVFSFieldLink l;
  l.SourceOperator = input;
  l.SourceFieldNo = child_link;
  l.Hidden = src.Hidden;
  // An alias given in the child's select list becomes the real field name one level up, so outer
  // parts of the query can refer to it.
  l.FieldName = input->SelectListSet && !src.DisplayName.empty() ? src.DisplayName : src.FieldName;
  l.CopyColumnShape(src);
  Links.push_back(std::move(l));
}

// Works in two steps. First each link takes the name its source reports, or a generated one if
// that is empty; then duplicates are renamed. Names must differ because CreateResultTable uses
// them as the column names of one table.
void TVFSAO::MakeFieldNamesUnique() {
  for (std::int32_t i = 0; i < FieldCount(); ++i) {
    std::string name;
    GetFieldName(i, false, name);
    if (name.empty()) name = GenerateUniqueName("Expr");
    Links[static_cast<std::size_t>(i)].FieldName = name;
  }
  auto taken_before = [&](std::int32_t i, const std::string& name) {
    for (std::int32_t k = 0; k < i; ++k)
      if (NamesEqual(Links[static_cast<std::size_t>(k)].FieldName, name)) return true;
    return false;
  };
  auto rename = [&](std::int32_t i) {
    std::string& name = Links[static_cast<std::size_t>(i)].FieldName;
    if (!taken_before(i, name)) return;
    // The counter is appended to the previous candidate instead of replacing its number. Four
    // columns named ID end up as ID, ID_1, ID_12 and ID_123.
    std::string candidate = name + "_1";
    for (std::int32_t counter = 2; taken_before(i, candidate); ++counter) candidate += std::to_string(counter);
    name = candidate;
  };
  for (std::int32_t i = 0; i < FieldCount(); ++i)
    if (Links[static_cast<std::size_t>(i)].Hidden) rename(i);
  // Going upwards, each link is checked against the earlier ones, whose names are final by then,
  // so the whole list is unique at the end. Link 0 has nothing before it and is left out.
  for (std::int32_t i = 1; i < FieldCount(); ++i) rename(i);
}

void TVFSAO::BindExpression(TVFSSQLExpression& expression, TVFSAO* outer_operator, TVFSCursor* outer_cursor) {
  expression.BindToAO(this, outer_operator, outer_cursor);
}

// last_index is inclusive, and a negative value selects all columns. Projection receives the link
// numbers in select-list order. The items are changed on the way: expressions move out of them,
// and some are rewritten into plain field references.
void TVFSAO::SetSelectList(std::vector<TVFSSelectListItem>& items, std::int32_t last_index, bool distinct) {
  if (last_index >= static_cast<std::int32_t>(items.size()))
    RaiseFmt(10306, "Invalid field number - FieldNo = %d, FieldCount = %d", last_index,
             static_cast<std::int32_t>(items.size()));
  if (last_index < 0) {
    FindFields("*", "", false, false, Projection, true);
  } else {
    for (std::int32_t i = 0; i <= last_index; ++i) {
      TVFSSelectListItem& item = items[static_cast<std::size_t>(i)];
      const std::string name = item.AllFields ? "*" : item.FieldName;
      if (item.IsExpression && item.Expression) {
        const bool aggregate = item.Expression->IsAggregated();
        // An aggregate in an operator without NeedsLookahead gets no link of its own here. It
        // falls through to the search by name below, as a plain column would.
        if (!aggregate || NeedsLookahead) {
          TVFSFieldLink l;
          // The link owns the expression from here on. The item's pointer is cleared so that no
          // second owner remains for an object the link will delete.
          l.Expression.reset(item.Expression);
          item.Expression = nullptr;
          l.Expression->BindToAO(this, nullptr, nullptr);
          l.FieldName = item.Alias.empty() ? GenerateUniqueName("Expr") : item.Alias;
          l.DisplayName = l.FieldName;
          l.FieldType = l.Expression->GetDataType();
          l.Size = l.Expression->GetDataSize();
          l.Reserved = 0;
          l.SourceOperator = this;
          l.IsExpression = true;
          l.HasAggregate = aggregate;
          HasExpressionLinks = true;
          // Copied before l is moved into Links, since the item still needs the name afterwards.
          const std::string link_name = l.FieldName;
          Links.push_back(std::move(l));
          Projection.push_back(FieldCount() - 1);
          if (!NeedsLookahead && !aggregate) {
            // The value is now a column of this operator. Whoever processes the same items later
            // finds it by name instead of looking for an expression that has moved away.
            item.IsExpression = false;
            item.FieldName = link_name;
          }
          continue;
        }
      }
      if (name.empty()) continue;
      const std::int32_t count = FindFields(name, item.TableName, false, false, Projection, true);
      if (count == 0) RaiseFmt(10305, "Cannot find field %s", name);
      if (name == "*") continue;
      // An ambiguous name keeps its first match. With four entries before and three matches,
      // Projection has seven; cutting two leaves five, and the last one is the first match.
      if (count > 1) Projection.resize(Projection.size() - static_cast<std::size_t>(count - 1));
      TVFSFieldLink& l = Links[static_cast<std::size_t>(Projection.back())];
      l.DisplayName = !item.Alias.empty() ? item.Alias : name;
    }
  }
  std::string distinct_text;
  // The distinct list is built from FieldName because SetDistinct compares with that name. Display
  // names are filled in as well, since CreateResultTable leaves a projected column without one out
  // of the name lists.
  for (std::int32_t k : Projection) {
    TVFSFieldLink& l = Links[static_cast<std::size_t>(k)];
    if (l.DisplayName.empty()) l.DisplayName = l.FieldName;
    if (!distinct_text.empty()) distinct_text += ';';
    distinct_text += l.FieldName;
  }
  if (distinct) SetDistinct(distinct_text);
  SelectListSet = true;
}

// --- values ---------------------------------------------------------------------------------------

void TVFSAO::GetFieldValue(TVFSVariant& value, std::int32_t link, bool allow_hidden) {
  // Clearing up front lets each early return below deliver an empty value: an expression without a
  // result, the missing side of an outer join, or an empty data set.
  value.Clear(0);
  if (link < 0 || link >= FieldCount())
    RaiseFmt(10307, "Invalid field number - FieldNo = %d, FieldCount = %d", link, FieldCount());
  TVFSFieldLink& l = Links[static_cast<std::size_t>(link)];
  if (!l.SourceDataSet && !l.SourceOperator)
    RaiseFmt(10309, "Invalid field link: table name = %s, FieldNo = %d", TableName, link);
  if (l.Hidden && !allow_hidden) hidden_field_error(10310, *this, l, link);
  if (l.IsExpression) {
    if (!l.Expression) return;
    if (TVFSVariant* v = l.Expression->GetValue(true)) value.Assign(*v, true);
    return;
  }
  if (l.SourceOperator) {
    // The null flags say that the current row has no partner on that side. The child may still
    // stand on some row, so its value must not be read.
    if ((l.SourceOperator == m_left.get() && LeftIsNull) || (l.SourceOperator == m_right.get() && RightIsNull)) return;
    l.SourceOperator->GetFieldValue(value, l.SourceFieldNo, allow_hidden);
    return;
  }
  if (l.SourceDataSet->Empty()) return;
  l.SourceDataSet->GetFieldValue(value, l.SourceFieldNo, !CountsShownFields());
}

// Walks the links down to the data set that stores the column, so that a value can be copied
// without passing through a variant. A null result means there is no such direct source: a
// computed column, a null side of a join, or a link number out of range.
TVFSResultTable* TVFSAO::FindSourceDataSet(std::int32_t link, std::int32_t& field_no, bool& table_fields) {
  TVFSAO* op = this;
  std::int32_t k = link;
  for (;;) {
    if (k < 0 || k >= op->FieldCount()) return nullptr;
    const TVFSFieldLink& l = op->Links[static_cast<std::size_t>(k)];
    if (l.IsExpression) return nullptr;
    if (l.SourceDataSet) {
      field_no = l.SourceFieldNo;
      table_fields = !CountsShownFields();
      return l.SourceDataSet;
    }
    if (!l.SourceOperator || l.SourceOperator == op) return nullptr;
    if ((l.SourceOperator == op->m_left.get() && op->LeftIsNull) ||
        (l.SourceOperator == op->m_right.get() && op->RightIsNull))
      return nullptr;
    k = l.SourceFieldNo;
    op = l.SourceOperator;
  }
}

void TVFSAO::CopyFieldToResult(std::int32_t link, std::int32_t result_field) {
  std::int32_t field_no = -1;
  bool table_fields = true;
  if (TVFSResultTable* source = FindSourceDataSet(link, field_no, table_fields)) {
    if (source->Empty()) return;  // the new record's field stays NULL
    source->CopyFieldValue(field_no, table_fields, *ResultTable, result_field);
    return;
  }
  // Computed columns and null join sides end up here. Hidden links are allowed because a visible
  // column may pass through a hidden one of a child. A NULL is not written, so the new record's
  // field stays as it is.
  GetFieldValue(Scratch, link, true);
  if (!Scratch.IsNull()) ResultTable->SetFieldValue(Scratch, result_field);
  Scratch.Clear(0);
}

// The result field number counts visible links in link order. CreateResultTable adds the columns
// and FinishResultTable renumbers the links by the same rule; if one of the three changes, values
// land in the wrong columns.
void TVFSAO::CopyRowToResult() {
  std::int32_t field = 0;
  for (std::int32_t k = 0; k < FieldCount(); ++k) {
    if (Links[static_cast<std::size_t>(k)].Hidden) continue;
    CopyFieldToResult(k, field++);
  }
}

// --- execution --------------------------------------------------------------------------------------

void TVFSAO::Execute(bool is_top_level, TVFSAO* outer_operator, TVFSCursor* outer_cursor) {
  IsTopLevel = is_top_level;
  m_outer_operator = outer_operator;
  m_outer_cursor = outer_cursor;
  // The condition is bound before the inputs run. Tables are left out: theirs is not bound here.
  if (!IsTable && Condition) BindExpression(*Condition, outer_operator, outer_cursor);
  if (m_left) m_left->Execute(false, outer_operator, outer_cursor);
  if (m_right) m_right->Execute(false, outer_operator, outer_cursor);
  ChildrenExecuted();
  // With a row limit the order decides which rows count, so the left input is sorted before
  // Materialize starts to read and cut off.
  if (RowLimit > 0 && HasOrder() && m_left) m_left->ResultTable->SortBy(OrderFields, OrderDirections, OrderCaseModes);
  // An operator without children has nothing to collect and keeps reading its own table; an order
  // is then applied to that table directly.
  if (m_left || m_right) Materialize();
  if (HasOrder()) ApplyOrderBy(true);
}

void TVFSAO::Materialize() {
  // Once the rows are stored the children are gone, so a second run would have nothing to read.
  if (HasDataSet) return;
  TStringList names, display_names;
  CreateResultTable(names, display_names);
  m_rows_in_order = false;
  m_sorted_fill = PrepareSortedFill(names, display_names);
  FillResultTable();
  FinishResultTable(names, display_names);
}

// Works at two moments. As a definition, the index is part of the table from its creation and is
// kept up while rows arrive; defs must then be given. Otherwise it is built on the existing table,
// where defs is not used. The name is kept so that the index can be selected afterwards.
void TVFSAO::CreateOrderIndex(bool as_definition, TVFSIndexDefs* defs) {
  const std::string name = GenerateUniqueName("TEMPORARY_INDEX_");
  if (as_definition) {
    TVFSIndexDef* d = defs->AddIndexDef();
    d->Name = name;
    std::vector<WideString> names;
    for (const auto& f : OrderFields) names.push_back(ansi_to_wide(f));
    d->SetColumns(names, OrderDirections, OrderCaseModes);
  } else {
    ResultTable->AddIndex(name, OrderFields, OrderDirections, OrderCaseModes, false);
  }
  m_order_index_name = name;
  m_order_index_made = true;
}

void TVFSAO::CreateResultTable(TStringList& names, TStringList& display_names) {
  TVFSFieldDefs fields;
  TVFSIndexDefs indexes;
  auto add_field = [&](const TVFSFieldLink& l) {
    TVFSFieldDef* f = fields.AddFieldDef();
    f->Name = l.FieldName;
    f->SetDataType(plain_type(l.FieldType), l.Size);
    f->BlobCompressionAlgorithm = l.BlobCompressionAlgorithm;
    f->BlobCompressionMode = l.BlobCompressionMode;
    if (l.BlobBlockSize > 0) f->BlobBlockSize = l.BlobBlockSize;
  };
  if (!Projection.empty()) {
    if (!(IsTopLevel && IntoImmediate)) {
      IntoTableName.clear();
      IntoDatabaseName.clear();
    }
    // The two name lists follow the select list, while the columns below follow the links.
    // SetProjection in FinishResultTable brings the stored columns into select-list order.
    for (std::size_t p = 0; p < Projection.size(); ++p) {
      const std::int32_t k = Projection[p];
      if (k < 0 || k >= FieldCount())
        RaiseFmt(10306, "Invalid field number - FieldNo = %d, FieldCount = %d", k, FieldCount());
      const TVFSFieldLink& l = Links[static_cast<std::size_t>(k)];
      if (l.Hidden) hidden_field_error(10312, *this, l, k);
      if (l.DisplayName.empty()) continue;
      names.push_back(l.FieldName);
      display_names.push_back(l.DisplayName);
    }
    // Every visible link gets a column, projected or not, to agree with CopyRowToResult.
    for (const auto& l : Links)
      if (!l.Hidden) add_field(l);
  } else {
    for (const auto& l : Links) {
      if (l.Hidden) continue;
      names.push_back(l.FieldName);
      display_names.emplace_back();
      add_field(l);
    }
  }
  if (fields.GetCount() == 0) {
    // Nothing above reads a column of this operator (COUNT(*) over a join
    // without keys, for one), yet its rows still count: they go into a
    // table of one column that no link reads and that stays NULL.
    TVFSFieldDef* f = fields.AddFieldDef();
    f->Name = "ROW_";
    f->SetDataType(aft::Byte, 0);
  }
  m_order_index_made = false;
  // With a limit still set, the order index is made together with the table. m_order_index_made
  // then keeps PrepareSortedFill and FinishResultTable from ordering the rows a second time.
  if (RowLimit >= 0 && HasOrder()) CreateOrderIndex(true, &indexes);
  if (Distinct) {
    TVFSIndexDef* d = indexes.AddIndexDef();
    d->Name = GenerateUniqueName("TEMPORARY_INDEX_");
    std::vector<WideString> cols;
    std::vector<std::string> orders, cases;
    for (const auto& n : SplitNameList(DistinctFieldsText)) {
      cols.push_back(ansi_to_wide(n));
      orders.emplace_back("ASC");
      cases.emplace_back("CASE");
    }
    d->SetColumns(cols, orders, cases);
    // The unique index is what removes duplicates that are not adjacent; FillResultTable itself
    // compares a row just with the one before it.
    d->Unique = true;
  }
  fields.CalculateOffsets();
  if (!IntoTableName.empty()) {
    ResultTable->Create(IntoTableName, IntoDatabaseName, IntoInMemory, false, DisableTempFiles, fields, indexes);
  } else {
    ResultTable->Create(GenerateUniqueName("TEMPORARY_TABLE_"), "", false, true, DisableTempFiles, fields, indexes);
  }
  if (m_order_index_made) ResultTable->SelectIndex(m_order_index_name);
}

// Returns a reference to one value shared by all operators, 64 MiB at the start, so an assignment
// through it changes the limit for later checks.
std::size_t& SortedFillBudget() {
  static std::size_t budget = 64u << 20;
  return budget;
}

bool TVFSAO::PrepareSortedFill(const TStringList& names, const TStringList& display_names) {
  m_sort_columns.clear();
  // The sorted fill is for a plain ORDER BY into a temporary table. DISTINCT needs its unique
  // index during the fill, and an order index that already exists makes sorting pointless.
  if (!HasOrder() || Distinct || m_order_index_made || !IntoTableName.empty() || !ResultTable->IsOpen()) return false;
  const TVFSFieldDefs& fields = ResultTable->Cursor->FieldDefs;
  // The sorted fill keeps just the bytes of the record buffer, so a table with a BLOB column takes
  // the index route.
  for (std::int32_t i = 0; i < fields.GetCount(); ++i)
    if (IsBlobBaseType(fields.GetItem(i)->BaseFieldType)) return false;
  TranslateOrderNames(names, display_names);
  for (std::size_t i = 0; i < OrderFields.size(); ++i) {
    // Returning false for an unknown order column is not an error here: the fill proceeds normally
    // and FinishResultTable deals with the order.
    const std::int32_t field = fields.IndexOfName(OrderFields[i]);
    if (field < 0) {
      m_sort_columns.clear();
      return false;
    }
    m_sort_columns.push_back({field, i < OrderDirections.size() && OrderDirections[i] == "DESC",
                              i < OrderCaseModes.size() && OrderCaseModes[i] == "NO_CASE"});
  }
  return !m_sort_columns.empty();
}

void TVFSAO::FillResultTable() {
  std::vector<std::unique_ptr<TVFSVariant>> previous;
  if (Distinct) {
    for (std::int32_t i = 0; i < DistinctFieldCount; ++i) previous.push_back(std::make_unique<TVFSVariant>());
  } else {
    DistinctFieldCount = 0;
  }
  bool have_previous = false;
  std::int64_t stored = 0;
  std::int64_t j = 0;
  TVFSVariant current;
  // Rows kept for the sorted fill: the data part of each record buffer, in
  // blocks of block_rows rows. A filled block never moves, so each row is
  // copied once, not again at every growth of one large buffer.
  const std::size_t record_bytes = m_sorted_fill ? static_cast<std::size_t>(ResultTable->Cursor->BookmarkOffset) : 0;
  // A block holds about 1 MiB: records of 300 bytes give 3495 rows per block. A record larger than
  // that gets a block to itself, and without a sorted fill the value 1 avoids a division by zero.
  const std::size_t block_rows = record_bytes ? std::max<std::size_t>(1, (std::size_t{1} << 20) / record_bytes) : 1;
  std::vector<std::unique_ptr<unsigned char[]>> kept;
  std::size_t kept_rows = 0;
  auto kept_row = [&](std::size_t row) -> const unsigned char* {
    return kept[row / block_rows].get() + (row % block_rows) * record_bytes;
  };
  // Writes the kept rows to the table, in the given order or, with a null pointer, as they
  // arrived, and then frees the blocks. kept_rows returns to 0, which is why the sort below saves
  // the count first.
  auto store_kept = [&](const std::vector<std::uint32_t>* order) {
    for (std::size_t n = 0; n < kept_rows; ++n) {
      const std::size_t row = order ? (*order)[n] : n;
      // The rows come in key order, scattered over the blocks: ask for a
      // later one ahead so its bytes are in cache when its turn comes.
      if (order && n + 8 < kept_rows) __builtin_prefetch(kept_row((*order)[n + 8]));
      ResultTable->Insert();
      std::memcpy(ResultTable->Buffer, kept_row(row), record_bytes);
      ResultTable->Post(false);
    }
    kept.clear();
    kept.shrink_to_fit();
    kept_rows = 0;
  };
  First();
  while (!Eof()) {
    // Tested before the condition, so no further row is evaluated once the limit is reached. A
    // limit of 0 stores nothing, a negative one means no limit. With FirstRow 3 and RowLimit 2,
    // passing rows 3 and 4 are stored.
    if (RowLimit >= 0 && stored >= RowLimit) break;
    if (Condition && !Condition->GetBooleanValue()) {
      Next();
      continue;
    }
    // The first row counts the rows that passed this operator's condition.
    ++j;
    if (FirstRow >= 0 && j < FirstRow) {
      Next();
      continue;
    }
    if (Distinct) {
      bool same = have_previous;
      // The loop does not stop at the first difference, because previous must hold the complete
      // current row for the next comparison.
      for (std::int32_t i = 0; i < DistinctFieldCount; ++i) {
        const std::int32_t k = DistinctFieldLinks[static_cast<std::size_t>(i)];
        if (k < 0) continue;
        GetFieldValue(current, k, true);
        TVFSVariant& prev = *previous[static_cast<std::size_t>(i)];
        if (current.Compare(prev, false, false, false) != 0) same = false;
        prev.Assign(current, true);
      }
      have_previous = true;
      if (same && stored > 0) {
        Next();
        continue;
      }
    }
    ResultTable->Insert();
    CopyRowToResult();
    if (m_sorted_fill) {
      const auto* bytes = static_cast<const unsigned char*>(ResultTable->Buffer);
      // In a sorted fill the record is built in the table's buffer as usual but copied aside
      // instead of posted. A new block starts whenever the row count is a multiple of block_rows;
      // the vector's growth moves just the block pointers.
      if (kept_rows % block_rows == 0) kept.push_back(std::make_unique_for_overwrite<unsigned char[]>(block_rows * record_bytes));
      std::memcpy(kept.back().get() + (kept_rows % block_rows) * record_bytes, bytes, record_bytes);
      ++kept_rows;
      ++stored;
      // At 300 bytes per record and the initial budget, this happens with row 223697. Clearing the
      // flag sends later rows through Post, and since m_rows_in_order stays false,
      // FinishResultTable builds the index.
      if (kept_rows * record_bytes > SortedFillBudget()) {
        // Too many to keep: they go in as they came, an index orders them.
        store_kept(nullptr);
        m_sorted_fill = false;
      }
    } else if (ResultTable->Post(Distinct)) {
      ++stored;
    }
    Next();
  }
  // The limit is used up: the table now holds just the rows it allowed.
  if (RowLimit >= 0) RowLimit = -1;
  if (!m_sorted_fill) return;
  const std::size_t count = kept_rows;
  const TVFSFieldDefs& fields = ResultTable->Cursor->FieldDefs;
  struct Key {
    std::int32_t field, offset;
    TVFSBaseFieldType type;
    bool descending, case_insensitive;
  };
  std::vector<Key> keys;
  for (const auto& c : m_sort_columns) {
    const TVFSFieldDef& f = *fields.GetItem(c.field);
    keys.push_back({c.field, f.MemoryOffset, f.BaseFieldType, c.descending, c.case_insensitive});
  }
  // The record starts with a bitmap of one bit per field, set for NULL. Field 10 is bit 2 of byte
  // 1.
  auto null_at = [](const unsigned char* record, std::int32_t field) { return (record[field >> 3] >> (field & 7)) & 1; };
  // The first key of a number column is read once per row into the entry;
  // further keys and other types are compared on the stored values.
  const Key& first = keys.front();
  enum { Generic, Integral, Floating } first_kind = Generic;
  switch (first.type) {
    case bft::ShortInt: case bft::SmallInt: case bft::Integer: case bft::LargeInt: case bft::Byte:
    case bft::Word: case bft::Cardinal: case bft::Date: case bft::Time: first_kind = Integral; break;
    case bft::Single: case bft::Float: case bft::Currency: first_kind = Floating; break;
    default: break;
  }
  // A number column's value becomes one signed key whose order is the
  // column's order (descending: reversed); NULLs get the lower rank
  // ascending and the higher one descending.
  struct Entry {
    std::int64_t key;
    std::uint32_t row;
    std::uint32_t rank;
  };
  std::vector<Entry> entries(count);
  for (std::size_t n = 0; n < count; ++n) {
    Entry& e = entries[n];
    e.row = static_cast<std::uint32_t>(n);
    e.key = 0;
    const unsigned char* record = kept_row(n);
    const bool null = null_at(record, first.field);
    // Ascending, NULL gets 0 and a value 1; descending, it is the other way round. The rank is
    // compared before the key and is not reversed again.
    e.rank = null != first.descending ? 0 : 1;
    if (null || first_kind == Generic) continue;
    const unsigned char* v = record + first.offset;
    std::int64_t key = 0;
    double d = 0;
    switch (first.type) {
      case bft::ShortInt: { std::int8_t x; std::memcpy(&x, v, 1); key = x; break; }
      case bft::SmallInt: { std::int16_t x; std::memcpy(&x, v, 2); key = x; break; }
      case bft::Integer: case bft::Date: case bft::Time: { std::int32_t x; std::memcpy(&x, v, 4); key = x; break; }
      case bft::LargeInt: { std::memcpy(&key, v, 8); break; }
      case bft::Byte: key = *v; break;
      case bft::Word: { std::uint16_t x; std::memcpy(&x, v, 2); key = x; break; }
      case bft::Cardinal: { std::uint32_t x; std::memcpy(&x, v, 4); key = x; break; }
      case bft::Single: { float x; std::memcpy(&x, v, 4); d = x; break; }
      default: { std::memcpy(&d, v, 8); break; }
    }
    if (first_kind == Floating) {
      if (d == 0) d = 0;  // -0 sorts as 0
      std::memcpy(&key, &d, 8);
      // Doubles are stored as sign and magnitude, so as integers the negative ones run backwards.
      // Flipping the 63 lower bits corrects that: -2.0 becomes 0xBFFFFFFFFFFFFFFF and -1.0 becomes
      // 0xC00FFFFFFFFFFFFF, which is larger, as it should be.
      if (key < 0) key ^= INT64_MAX;  // negative numbers in reverse
    }
    // The complement reverses the order over the full range. Negation would overflow for the
    // smallest 64-bit value.
    e.key = first.descending ? ~key : key;
  }
  // A numeric first key is fully represented by rank and key, so the comparison of stored values
  // starts with the second column. For other types the key is 0 in each entry, and the comparison
  // starts with the first column.
  const std::size_t generic_from = first_kind == Generic ? 0 : 1;
  // Equal keys keep their arrival order, as an index keeps record order.
  if (generic_from >= keys.size()) {
    // One number key: the entry holds all there is to compare.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      if (a.rank != b.rank) return a.rank < b.rank;
      if (a.key != b.key) return a.key < b.key;
      // std::sort does not preserve the order of equal elements; the row number does that and
      // makes each comparison decisive.
      return a.row < b.row;
    });
  } else {
    std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
      if (a.rank != b.rank) return a.rank < b.rank;
      if (a.key != b.key) return a.key < b.key;
      if (generic_from < keys.size()) {
        const unsigned char* ra = kept_row(a.row);
        const unsigned char* rb = kept_row(b.row);
        for (std::size_t k = generic_from; k < keys.size(); ++k) {
          const Key& key = keys[k];
          const int r = CompareValueBuffersOrder(ra + key.offset, rb + key.offset, key.type, key.type,
                                                 null_at(ra, key.field), null_at(rb, key.field), -1,
                                                 key.case_insensitive);
          // Descending swaps the strict test instead of negating the result, since std::sort needs
          // a strict order.
          if (r != 0) return key.descending ? r > 0 : r < 0;
        }
      }
      return a.row < b.row;
    });
  }
  std::vector<std::uint32_t> order(count);
  for (std::size_t n = 0; n < count; ++n) order[n] = entries[n].row;
  // The sort entries are released before the rows are written, which lowers the peak memory use.
  entries.clear();
  entries.shrink_to_fit();
  store_kept(&order);
  m_rows_in_order = true;
}

// ORDER BY may name an alias, but the table knows just the stored names. For Price shown as Cost,
// an order by Cost becomes one by Price. A stored name takes precedence over an alias, and a name
// that is neither stays unchanged. Running it twice is harmless, because translated names are
// found in the first list.
void TVFSAO::TranslateOrderNames(const TStringList& names, const TStringList& display_names) {
  for (auto& f : OrderFields) {
    if (list_has(names, f)) continue;
    for (std::size_t i = 0; i < display_names.size() && i < names.size(); ++i)
      if (NamesEqual(display_names[i], f)) {
        f = names[i];
        break;
      }
  }
}

// Switches the operator from computing rows to reading them. The order matters: the links are
// pointed at the result table before the children they used to read are destroyed.
void TVFSAO::FinishResultTable(const TStringList& names, const TStringList& display_names) {
  m_sorted_fill = false;
  if (m_rows_in_order) {
    // Stored in ORDER BY order: read in storage order, no index.
    ReleaseOrderLists();
    m_rows_in_order = false;
  } else if (HasOrder() && !Distinct && !m_order_index_made) {
    TranslateOrderNames(names, display_names);
    CreateOrderIndex(false, nullptr);
    ResultTable->SelectIndex(m_order_index_name);
  }
  if (!names.empty()) ResultTable->SetProjection(names, display_names);
  if (!Projection.empty()) {
    for (std::int32_t k : Projection)
      if (k >= 0 && k < FieldCount() && Links[static_cast<std::size_t>(k)].Hidden)
        hidden_field_error(10314, *this, Links[static_cast<std::size_t>(k)], k);
  }
  // Every stored link now reads the result table (stored field numbers).
  std::int32_t position = 0;
  for (auto& l : Links) {
    if (l.Hidden) continue;
    l.SourceDataSet = ResultTable.get();
    // Visible links are numbered without gaps: with A, hidden B and C, A reads field 0 and C field
    // 1.
    l.SourceFieldNo = position++;
    l.SourceOperator = nullptr;
    if (l.IsExpression) {
      // The computed value is already stored, so the link becomes an ordinary column and does not
      // evaluate its expression again.
      l.Expression.reset();
      l.IsExpression = false;
    }
  }
  HasDataSet = true;
  ResultTable->First();
  FreeChildren();
}

void TVFSAO::FreeChildren() {
  m_left.reset();
  m_right.reset();
}

// Does nothing when the table already has an index selected, which covers the indexes made during
// materialisation. If sorting fails, the lists are released as requested before the error is
// passed on.
void TVFSAO::ApplyOrderBy(bool release_lists) {
  if (!ResultTable) Raise(10308, "Nil pointer occured");
  if (!HasOrder() || !ResultTable->IndexName().empty()) return;
  try {
    ResultTable->SortBy(OrderFields, OrderDirections, OrderCaseModes);
  } catch (...) {
    if (release_lists) ReleaseOrderLists();
    throw;
  }
  if (release_lists) ReleaseOrderLists();
}

// Sorts by the ORDER BY fields followed by the distinct fields not among them: ordering by B with
// distinct A and B gives B, A. It works on copies, so the operator's own order lists stay as they
// are.
void TVFSAO::CreateDistinctOrderIndex() {
  TStringList fields = OrderFields, directions = OrderDirections, cases = OrderCaseModes;
  for (const auto& n : SplitNameList(DistinctFieldsText)) {
    if (list_has(fields, n)) continue;
    fields.push_back(n);
    directions.emplace_back("ASC");
    cases.emplace_back("CASE");
  }
  if (fields.empty()) return;
  ResultTable->SortByKeyFields(fields, directions, cases);
}

// --- walks -----------------------------------------------------------------------------------------

namespace {
// Visits the tables at the leaves, left before right, and stops at the first one whose visit
// returns false. A missing child counts as success, so an empty tree gives true.
template <typename Visit>
bool walk(TVFSAO* ao, Visit&& visit) {
  if (!ao) return true;
  if (ao->IsTable) return visit(*ao);
  return walk(ao->Left(), visit) && walk(ao->Right(), visit);
}
}  // namespace

bool OpenTreeTables(TVFSAO* root) {
  return walk(root, [](TVFSAO& leaf) { return leaf.ResultTable && leaf.ResultTable->IsOpen(); });
}

// A failure ends the walk but does not undo locks already taken. Those tables keep TableLocked
// set, so UnlockTreeTables can release them. Tables already locked are passed over, which allows a
// repeated call.
bool LockTreeTables(TVFSAO* root) {
  return walk(root, [](TVFSAO& leaf) {
    if (!leaf.ResultTable || !leaf.ResultTable->IsOpen()) return false;
    if (leaf.TableLocked) return true;
    leaf.TableLocked = leaf.ResultTable->Cursor->LockTable(1, 2, 20, true);
    return leaf.TableLocked;
  });
}

// Tables without a lock count as done, so this also works after a partly failed LockTreeTables.
// The flag is cleared after a successful unlock; a table that fails keeps it, and the walk ends
// there with later tables still locked.
bool UnlockTreeTables(TVFSAO* root) {
  return walk(root, [](TVFSAO& leaf) {
    if (!leaf.TableLocked) return true;
    if (!leaf.ResultTable || !leaf.ResultTable->IsOpen()) return false;
    if (!leaf.ResultTable->Cursor->UnlockTable(1, false)) return false;
    leaf.TableLocked = false;
    return true;
  });
}

}  // namespace nelvo::sql
