// The join operator: key resolution in the constructor, the merge (or
// nested loop) that streams the joined rows.
#include "sql/algebra_join.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "sqlbase/containers.h"
#include "sqlbase/excepts.h"
#include "sql/expression.h"

namespace nelvo::sql {

namespace {

// Joins two inputs and streams the result one row at a time. The constructor lines up the links of
// both sides and turns the join columns into LeftKeys and RightKeys. Once the inputs have run,
// ChildrenExecuted may swap them and puts them in key order; stream() then merges them, or runs a
// nested loop when there are no keys. Its position is kept between calls in m_step, m_move_inner
// and the group fields, which InternalFirst resets. LeftIsNull and RightIsNull say which side a
// produced row lacks, and CopyRowToResult moves plain columns as bytes where a direct plan could
// be made.
void check_open(const TVFSResultTable& t, std::int32_t code) {
  if (!t.Cursor) Raise(code, "Nil pointer occured");
}

bool same_name(const std::string& a, const std::string& b) { return AnsiUpperCase(a) == AnsiUpperCase(b); }

// Codes of a comparison seen from the other side.
std::uint8_t mirrored(std::uint8_t code) {
  // In 2 and 4 the first operand sorts after the second, which is how stream() reads them; 0 means
  // equal and is the same from both sides.
  switch (code) {
    case 1: return 2;
    case 2: return 1;
    case 3: return 4;
    case 4: return 3;
    default: return code;
  }
}

}  // namespace

// A table without a cursor yields a default record ID here, whereas GotoPosition and ShowRecord
// raise 10308.
TVFSRecordID TVFSResultTable::Position() const { return Cursor ? Cursor->CurrentRecordID : TVFSRecordID(); }

void TVFSResultTable::GotoPosition(const TVFSRecordID& id) {
  check_open(*this, 10308);
  Cursor->CurrentRecordID = id;
  // The cursor may have run off the end since the position was taken, as after scanning the last
  // group of a join, so both end flags are cleared before the record is fetched.
  Cursor->AtBOF = Cursor->AtEOF = false;
  fetch(gmCurrent);
}

// Makes a record held in memory the current row without fetching it from the table. size has to
// fit Buffer.
void TVFSResultTable::ShowRecord(const void* data, std::size_t size, const TVFSRecordID& id) {
  check_open(*this, 10308);
  std::memcpy(Buffer, data, size);
  Cursor->RecordBuffer = Buffer;
  Cursor->CurrentRecordID = id;
  Cursor->AtBOF = Cursor->AtEOF = false;
  // The bookmark is written into Buffer, so it must follow the memcpy, which would overwrite it.
  Cursor->SetBookmarkID(Buffer, id, 0);
  m_has_row = true;
  m_eof = m_bof = false;
}

TVFSAOJoin::TVFSAOJoin(TVFSAO* left, TVFSAO* right, std::uint8_t kind, bool natural, const TVFSFields* left_keys,
                       const TVFSFields* right_keys, TVFSSQLExpression* on_condition)
    : TVFSAO(left, right, std::string(), std::string()) {
  // Takes ownership before any check below can raise, so the expression is freed even when the
  // constructor fails.
  OnCondition.reset(on_condition);
  const std::int32_t left_count = left_keys ? left_keys->Count() : 0;
  const std::int32_t right_count = right_keys ? right_keys->Count() : 0;
  // An inner join with nothing to compare is a cross join; a NATURAL one
  // decides once its common columns are known.
  if (kind == jkInner && !natural && left_count == 0 && right_count == 0 && !OnCondition) kind = jkCross;
  JoinKind = kind;
  IsNatural = natural;
  IsInner = kind == jkInner;
  IsCross = kind == jkCross;
  IsOuter = kind == jkLeft || kind == jkRight || kind == jkFull;
  // A NATURAL join finds its pairs itself and a cross join has none, so list lengths matter only
  // for the others.
  if (!IsCross && !natural && left_count != right_count)
    RaiseFmt(10330, "Error - different list lengths. L1 = %d, L2 = %d", left_count, right_count);

  const std::int32_t left_links = Left()->FieldCount();
  const std::int32_t right_links = Right()->FieldCount();
  Links.resize(static_cast<std::size_t>(left_links + right_links));
  // Left links come first, then the right ones: with 3 left fields and 2 right fields, link 4 is
  // field 1 of the right input. LeftKeys and RightKeys hold these combined numbers, not the
  // children's own.
  for (std::int32_t i = 0; i < FieldCount(); ++i) {
    TVFSAO* child = i < left_links ? Left() : Right();
    const std::int32_t n = i < left_links ? i : i - left_links;
    const TVFSFieldLink& from = child->Links[static_cast<std::size_t>(n)];
    TVFSFieldLink& link = Links[static_cast<std::size_t>(i)];
    link.FieldName = from.FieldName;
    link.CopyColumnShape(from);
    link.Hidden = from.Hidden;
    link.SourceOperator = child;
    link.SourceFieldNo = n;
  }

  if (natural) pair_natural_columns();
  // A NATURAL inner join without a common column has nothing to compare and becomes a cross join.
  // This can be decided only after the pairing above.
  if (natural && IsInner && LeftKeys.Count() == 0 && !OnCondition) {
    JoinKind = jkCross;
    IsInner = false;
    IsCross = true;
  }
  // A NATURAL join passes no lists: its pairs are already in LeftKeys and RightKeys, and the call
  // checks them, collects their names and chooses the sort.
  if (!IsCross) resolve_keys(natural ? nullptr : left_keys, natural ? nullptr : right_keys);
  HasKeys = LeftKeys.Count() > 0;
  // The driving input is read once from start to end while the other, the inner one, is matched
  // against it. A right join drives from the right because its unmatched right rows must come out.
  m_right_drives = JoinKind == jkRight;
  m_driving_outer = JoinKind == jkLeft || JoinKind == jkRight || JoinKind == jkFull;
  // Only a full join also has to produce the inner rows that found no partner.
  m_inner_outer = JoinKind == jkFull;
  if (HasKeys) {
    // One value per key, used to remember the open group's key when there is no in-memory order.
    m_group_key.resize(static_cast<std::size_t>(LeftKeys.Count()));
    for (auto& v : m_group_key) v = std::make_unique<TVFSVariant>();
  }
  MakeFieldNamesUnique();
  HasDataSet = false;
}

TVFSAOJoin::~TVFSAOJoin() = default;

// The name under which a child shows its link n: a child with a select list
// (a derived table) shows only the columns of that list, under their
// select-list names; its other links are no columns of it.
namespace {
const std::string* shown_name(const TVFSAO& child, std::int32_t n) {
  const TVFSFieldLink& l = child.Links[static_cast<std::size_t>(n)];
  // An empty Projection means the child has no select list, so its links show under their own
  // field names.
  if (child.Projection.empty()) return &l.FieldName;
  if (std::find(child.Projection.begin(), child.Projection.end(), n) == child.Projection.end()) return nullptr;
  return l.DisplayName.empty() ? &l.FieldName : &l.DisplayName;
}
}  // namespace

void TVFSAOJoin::pair_natural_columns() {
  const std::int32_t left_links = Left()->FieldCount();
  for (std::int32_t j = left_links; j < FieldCount(); ++j) {
    const std::string* right_name = shown_name(*Right(), j - left_links);
    if (!right_name) continue;
    for (std::int32_t i = 0; i < left_links; ++i) {
      const std::string* left_name = shown_name(*Left(), i);
      if (!left_name || !same_name(*left_name, *right_name)) continue;
      TVFSFieldLink& l = Links[static_cast<std::size_t>(i)];
      TVFSFieldLink& r = Links[static_cast<std::size_t>(j)];
      // With left (ID, CITY) and right (CITY, QTY), j = 2 meets i = 1, giving LeftKeys 1 and
      // RightKeys 2. The scan does not stop there, so a right column pairs with each left column
      // of its name.
      LeftKeys.Append(i);
      RightKeys.Append(j);
      l.Hidden = false;
      r.Hidden = false;
      std::vector<std::int32_t> scratch;
      // The matches in scratch are thrown away; the lookups are made for their effect inside the
      // children.
      Left()->FindFields(*left_name, std::string(), false, false, scratch, true);
      scratch.clear();
      Right()->FindFields(*right_name, std::string(), false, false, scratch, true);
    }
  }
}

void TVFSAOJoin::resolve_keys(const TVFSFields* left_keys, const TVFSFields* right_keys) {
  auto resolve = [&](const TVFSFields* list, TVFSIntegerArray& keys, std::int32_t code) {
    if (!list) return;
    for (std::int32_t i = 0; i < list->Count(); ++i) {
      const TVFSSelectListItem& item = list->Items[static_cast<std::size_t>(i)];
      std::vector<std::int32_t> matches;
      const std::int32_t n = FindFields(item.FieldName, item.TableName, false, false, matches, true);
      // Exactly one match is required: 0 means an unknown column, 2 or more an ambiguous one.
      if (n != 1)
        RaiseFmt(code,
                 "Invalid field for join operation. Table name = '%s', FieldName = '%s', i = %d, FieldExists = %d",
                 item.TableName, item.FieldName, i, n);
      keys.Append(matches.front());
    }
  };
  resolve(left_keys, LeftKeys, 10331);
  resolve(right_keys, RightKeys, 10332);
  if (LeftKeys.Count() != RightKeys.Count())
    RaiseFmt(10332, "Error - different list lengths. L1 = %d, L2 = %d", LeftKeys.Count(), RightKeys.Count());
  const std::int32_t left_links = Left()->FieldCount();
  std::string left_names, right_names;
  for (std::int32_t k = 0; k < LeftKeys.Count(); ++k) {
    const bool first_left = LeftKeys[k] < left_links;
    const bool second_left = RightKeys[k] < left_links;
    if (first_left == second_left)
      RaiseFmt(10334, "Both join fields are from the same table. Field1 = '%s', Field2 = '%s', No1 = %d, No2 = %d.",
               Links[static_cast<std::size_t>(LeftKeys[k])].FieldName,
               Links[static_cast<std::size_t>(RightKeys[k])].FieldName, LeftKeys[k], RightKeys[k]);
    // The condition may name the sides in either order, as in ON B.X = A.Y. After the swap
    // LeftKeys refers to the left input and RightKeys to the right, which the sorting and
    // comparing code relies on.
    if (!first_left) std::swap(LeftKeys[k], RightKeys[k]);
    const TVFSFieldLink& l = Links[static_cast<std::size_t>(LeftKeys[k])];
    const TVFSFieldLink& r = Links[static_cast<std::size_t>(RightKeys[k])];
    if (k > 0) {
      left_names += ';';
      right_names += ';';
    }
    // The children sort by their own names, so these come from SourceFieldNo and not from the
    // join's link. They are kept as a vector for SortBy and joined with semicolons for SetOrderBy.
    m_left_names.push_back(Left()->GetFieldLinkName(l.SourceFieldNo));
    m_right_names.push_back(Right()->GetFieldLinkName(r.SourceFieldNo));
    left_names += m_left_names.back();
    right_names += m_right_names.back();
  }
  // Without keys the join runs as a nested loop and neither input needs an order.
  if (LeftKeys.Count() == 0) return;
  m_in_memory = TVFSKeyOrder::Enabled;
  // Both columns of each pair must be supported. A single one that is not sends both inputs to
  // SetOrderBy, because the two sides have to be ordered by the same method.
  for (std::int32_t k = 0; k < LeftKeys.Count(); ++k)
    m_in_memory = m_in_memory && TVFSKeyOrder::Supports(Links[static_cast<std::size_t>(LeftKeys[k])].FieldType) &&
                  TVFSKeyOrder::Supports(Links[static_cast<std::size_t>(RightKeys[k])].FieldType);
  if (!m_in_memory) {
    Left()->SetOrderBy(left_names, std::string(), std::string());
    Right()->SetOrderBy(right_names, std::string(), std::string());
  }
}

void TVFSAOJoin::Execute(bool is_top_level, TVFSAO* outer_operator, TVFSCursor* outer_cursor) {
  // The ON condition is bound before the base class runs the join, since stream() evaluates it for
  // the pairs. With HasDataSet set, no binding is done.
  if (OnCondition && !HasDataSet) OnCondition->BindToAO(this, outer_operator, outer_cursor);
  TVFSAO::Execute(is_top_level, outer_operator, outer_cursor);
}

void TVFSAOJoin::ChildrenExecuted() {
  if (!Left() || !Right()) return;
  // Lets the smaller input drive: with 1000 left and 10 right rows the sides change places. Left
  // and right joins are exempt because the side that keeps its unmatched rows is fixed. Key and
  // name lists must move along with the children.
  if ((JoinKind == jkInner || JoinKind == jkFull) && Right()->RecordCount() < Left()->RecordCount()) {
    SwapChildren();
    std::swap(LeftKeys, RightKeys);
    std::swap(m_left_names, m_right_names);
  }
  // Planning precedes sorting because sort_inputs() gives Build the lists of fields to keep.
  if (m_in_memory) plan_direct_copy();
  if (m_in_memory) sort_inputs();
  if (m_direct == Direct::Pending) {
    // sort_inputs() may have fallen back to an index, leaving no orders, or an order may not keep
    // its records. Either way the byte copy has no source and is dropped.
    if (m_left_order && m_right_order && m_left_order->KeepsRecords() && m_right_order->KeepsRecords()) {
      m_left_order->SetShowRows(false);
      m_right_order->SetShowRows(false);
    } else {
      drop_direct_copy();
    }
  }
}

// Nothing but the copy may read the inputs' rows while the pairs stream:
// no condition or ON remainder, no DISTINCT comparing rows, no computed
// link; every stored link reads a plain field of one input. Each input's key
// order then keeps just the fields the copy takes.
void TVFSAOJoin::plan_direct_copy() {
  // Starts from nothing, so entries of an earlier plan cannot mix with the new ones.
  drop_direct_copy();
  if (Condition || OnCondition || Distinct || HasExpressionLinks || !Left() || !Right()) return;
  if (collect_direct_copy())
    m_direct = Direct::Pending;
  else
    drop_direct_copy();
}

void TVFSAOJoin::drop_direct_copy() {
  m_direct = Direct::Off;
  m_direct_plan.clear();
  m_kept_left.clear();
  m_kept_right.clear();
}

// The plan's input side: false when a stored link is not a plain field of
// one input.
bool TVFSAOJoin::collect_direct_copy() {
  for (std::int32_t k = 0; k < FieldCount(); ++k) {
    // Hidden links get no entry, which is why entry i of the plan can later be matched with
    // visible field i of the result.
    if (Links[static_cast<std::size_t>(k)].Hidden) continue;
    std::int32_t field_no = -1;
    bool table_fields = true;
    const TVFSResultTable* source = FindSourceDataSet(k, field_no, table_fields);
    if (!source || !source->Cursor || (source != Left()->ResultTable.get() && source != Right()->ResultTable.get()))
      return false;
    const TVFSCursor& from_cursor = *source->Cursor;
    // table_fields tells which list field_no counts in. A number in the visible list is translated
    // to the table's own number, since the kept lists use that one.
    const TVFSFieldDefs& list = table_fields ? from_cursor.FieldDefs : from_cursor.VisibleFieldDefs;
    if (field_no < 0 || field_no >= list.GetCount()) return false;
    const std::int32_t from = table_fields ? field_no : list.GetItem(field_no)->FieldNo;
    if (from < 0 || from >= from_cursor.FieldDefs.GetCount()) return false;
    // One visible blob column is enough to give up the byte copy for the whole row.
    if (IsBlobBaseType(from_cursor.FieldDefs.GetItem(from)->BaseFieldType)) return false;
    DirectCopy c;
    c.right = source == Right()->ResultTable.get();
    std::vector<std::int32_t>& kept = c.right ? m_kept_right : m_kept_left;
    // A field selected twice is kept once. Left fields 4, 2, 4 give the kept list 4, 2 and the
    // kept positions 0, 1, 0.
    const auto at = std::find(kept.begin(), kept.end(), from);
    c.kept = static_cast<std::int32_t>(at - kept.begin());
    if (at == kept.end()) kept.push_back(from);
    c.from = from;
    m_direct_plan.push_back(c);
  }
  return true;
}

// The result side of the plan, once the result table exists; false (and
// the orders show their rows again) when a pair is not a plain byte copy.
bool TVFSAOJoin::make_direct_plan() {
  const TVFSCursor& to_cursor = *ResultTable->Cursor;
  bool direct = static_cast<std::int32_t>(m_direct_plan.size()) <= to_cursor.VisibleFieldDefs.GetCount();
  for (std::size_t i = 0; i < m_direct_plan.size() && direct; ++i) {
    DirectCopy& c = m_direct_plan[i];
    const TVFSCursor& from_cursor = *(c.right ? Right() : Left())->ResultTable->Cursor;
    const std::int32_t to = to_cursor.VisibleFieldDefs.GetItem(static_cast<std::int32_t>(i))->FieldNo;
    direct = to >= 0 && to < to_cursor.FieldDefs.GetCount();
    if (!direct) break;
    const TVFSFieldDef& f = *from_cursor.FieldDefs.GetItem(c.from);
    const TVFSFieldDef& g = *to_cursor.FieldDefs.GetItem(to);
    // Type and memory size must both agree. A 20-byte field going to a 30-byte one, for example,
    // sends the whole join to the field-by-field copy.
    direct = f.BaseFieldType == g.BaseFieldType && f.MemoryDataSize == g.MemoryDataSize;
    c.to = to;
    c.to_offset = g.MemoryOffset;
    c.size = f.MemoryDataSize;
    // The offset is that of the field inside the shortened record of the key order, not its offset
    // in the input's table.
    c.from_offset = (c.right ? m_right_order : m_left_order)->KeptOffset(static_cast<std::size_t>(c.kept));
  }
  if (direct) return true;
  m_direct_plan.clear();
  // The ordinary copy reads the inputs' current rows, so the orders must show them again.
  m_left_order->SetShowRows(true);
  m_right_order->SetShowRows(true);
  return false;
}

void TVFSAOJoin::CopyRowToResult() {
  // Decided once, on the first row; afterwards the state is On or Off and this line does nothing.
  if (m_direct == Direct::Pending) m_direct = make_direct_plan() ? Direct::On : Direct::Off;
  if (m_direct == Direct::Off) {
    TVFSAO::CopyRowToResult();
    return;
  }
  // The same bytes the field-by-field copy moves: a NULL stays NULL (the
  // new record starts with every field NULL), a value is copied whole.
  const std::uint8_t* left = LeftIsNull ? nullptr : m_left_order->CurrentRecord();
  const std::uint8_t* right = RightIsNull ? nullptr : m_right_order->CurrentRecord();
  auto* to = static_cast<std::uint8_t*>(ResultTable->Buffer);
  for (const DirectCopy& c : m_direct_plan) {
    const std::uint8_t* from = c.right ? right : left;
    // Two numberings again: the source bit is found by the kept position, the target bit by the
    // result's field number. A set bit means NULL, and a missing side skips its entries, so those
    // fields stay NULL.
    if (!from || GetBufferBit(c.kept, from)) continue;
    SetBufferBit(false, c.to, to);
    std::memcpy(to + c.to_offset, from + c.from_offset, static_cast<std::size_t>(c.size));
  }
}

// Each input's keys are fields of its table once it has run; a key that is
// not (which no operator below makes) sorts that input by an index instead.
void TVFSAOJoin::sort_inputs() {
  auto columns = [&](const TVFSIntegerArray& keys, TVFSAO* input, std::vector<TVFSKeyOrder::Column>& out) {
    for (std::int32_t k = 0; k < keys.Count(); ++k) {
      TVFSKeyOrder::Column c;
      if (FindSourceDataSet(keys[k], c.FieldNo, c.TableFields) != input->ResultTable.get()) return false;
      out.push_back(c);
    }
    return true;
  };
  std::vector<TVFSKeyOrder::Column> left, right;
  // One side failing sends both inputs to the index sort. The orders exist as a pair or not at
  // all, and order_of() and compare_keys() rely on that.
  if (columns(LeftKeys, Left(), left) && columns(RightKeys, Right(), right)) {
    const bool direct = m_direct == Direct::Pending;
    m_left_order = std::make_unique<TVFSKeyOrder>();
    m_left_order->Build(*Left()->ResultTable, left, direct ? &m_kept_left : nullptr);
    m_right_order = std::make_unique<TVFSKeyOrder>();
    m_right_order->Build(*Right()->ResultTable, right, direct ? &m_kept_right : nullptr);
    return;
  }
  // No order is built on this path, so the move helpers and the comparisons work on the inputs
  // themselves.
  m_in_memory = false;
  const TStringList ascending_left(m_left_names.size(), "ASC"), case_left(m_left_names.size(), "CASE");
  const TStringList ascending_right(m_right_names.size(), "ASC"), case_right(m_right_names.size(), "CASE");
  Left()->ResultTable->SortBy(m_left_names, ascending_left, case_left);
  Right()->ResultTable->SortBy(m_right_names, ascending_right, case_right);
}

void TVFSAOJoin::FinishResultTable(const TStringList& names, const TStringList& display_names) {
  // The plan and the orders serve the streaming of pairs, which is finished here, so they are
  // released before the base class goes on.
  drop_direct_copy();
  m_left_order.reset();
  m_right_order.reset();
  TVFSAO::FinishResultTable(names, display_names);
}

TVFSKeyOrder* TVFSAOJoin::order_of(TVFSAO* input) const {
  // Testing the left order is enough because sort_inputs() creates both or neither.
  if (!m_left_order) return nullptr;
  return input == Left() ? m_left_order.get() : m_right_order.get();
}

// This and the next two functions hide from stream() whether an input is walked through its key
// order or directly. Moving an input past them would leave its key order on a different row.
void TVFSAOJoin::move_first(TVFSAO* input) {
  if (TVFSKeyOrder* o = order_of(input)) o->First();
  else input->First();
}

void TVFSAOJoin::move_next(TVFSAO* input) {
  if (TVFSKeyOrder* o = order_of(input)) o->Next();
  else input->Next();
}

bool TVFSAOJoin::at_end(TVFSAO* input) {
  if (TVFSKeyOrder* o = order_of(input)) return o->Eof();
  return input->Eof();
}

// --- key comparison ------------------------------------------------------------------------

void TVFSAOJoin::compare_keys() {
  KeyCompare = 0;
  if (m_left_order) {
    try {
      KeyCompare = TVFSKeyOrder::Compare(*m_left_order, m_left_order->Position(), *m_right_order,
                                         m_right_order->Position());
    } catch (const EVFSException& e) {
      RaiseFmt(10328, "Cannot compare values for fields: %s, %s. Error: %s",
               Links[static_cast<std::size_t>(LeftKeys[0])].FieldName,
               Links[static_cast<std::size_t>(RightKeys[0])].FieldName, e.what());
    }
    return;
  }
  // The flags may mark a side as missing. They are cleared so that the keys of the actual rows are
  // read, then put back below.
  const bool saved_left = LeftIsNull, saved_right = RightIsNull;
  LeftIsNull = RightIsNull = false;
  for (std::int32_t k = 0; k < LeftKeys.Count(); ++k) {
    GetFieldValue(m_left_value, LeftKeys[k], true);
    GetFieldValue(m_right_value, RightKeys[k], true);
    std::uint8_t c = 0;
    try {
      c = m_left_value.Compare(m_right_value, true, false, false);
    } catch (const EVFSException& e) {
      RaiseFmt(10328, "Cannot compare values for fields: %s, %s. Error: %s",
               Links[static_cast<std::size_t>(LeftKeys[k])].FieldName,
               Links[static_cast<std::size_t>(RightKeys[k])].FieldName, e.what());
    }
    // The first differing key decides: for (5, 2) against (5, 7) the second pair gives the code.
    if (c != 0) {
      KeyCompare = c;
      break;
    }
  }
  LeftIsNull = saved_left;
  RightIsNull = saved_right;
}

std::uint8_t TVFSAOJoin::compare_driving() {
  compare_keys();
  // Turns the left-to-right code into driving-to-inner. In a right join with left key 3 and right
  // key 5, code 1 becomes 2: the driving row sorts after the inner row, which is then passed over.
  return m_right_drives ? mirrored(KeyCompare) : KeyCompare;
}

// A NULL key equals nothing, so stream() uses this to skip the search for partners. An outer join
// still produces such a driving row alone.
bool TVFSAOJoin::driving_key_null() {
  if (TVFSKeyOrder* o = order_of(driving())) return o->HasNull(o->Position());
  const TVFSIntegerArray& keys = m_right_drives ? RightKeys : LeftKeys;
  for (std::int32_t k = 0; k < keys.Count(); ++k) {
    GetFieldValue(m_left_value, keys[k], true);
    if (m_left_value.IsNull()) return true;
  }
  return false;
}

void TVFSAOJoin::remember_group() {
  // Must be called while the inner input stands on the first row of the group, since that position
  // is what goto_group_start() returns to.
  m_group_open = true;
  m_group_length_known = false;
  m_group_length = 0;
  m_group_matches = 0;
  m_matched.clear();
  if (TVFSKeyOrder* o = order_of(inner())) {
    m_group_start_index = o->Position();
    return;
  }
  const TVFSIntegerArray& keys = m_right_drives ? LeftKeys : RightKeys;
  for (std::int32_t k = 0; k < keys.Count(); ++k) {
    GetFieldValue(m_right_value, keys[k], true);
    // The key values are copied because the inner input moves on while later driving rows are
    // still compared with this group.
    m_group_key[static_cast<std::size_t>(k)]->Assign(m_right_value, true);
  }
  m_group_start = inner()->ResultTable->Position();
}

bool TVFSAOJoin::driving_in_group() {
  if (TVFSKeyOrder* d = order_of(driving())) {
    TVFSKeyOrder* i = order_of(inner());
    // Compares with the group's first row by index, so the inner input need not move.
    return TVFSKeyOrder::Compare(*d, d->Position(), *i, m_group_start_index) == 0;
  }
  const TVFSIntegerArray& keys = m_right_drives ? RightKeys : LeftKeys;
  for (std::int32_t k = 0; k < keys.Count(); ++k) {
    GetFieldValue(m_left_value, keys[k], true);
    if (m_left_value.Compare(*m_group_key[static_cast<std::size_t>(k)], true, false, false) != 0) return false;
  }
  return true;
}

void TVFSAOJoin::goto_group_start() {
  if (TVFSKeyOrder* o = order_of(inner())) o->Seek(m_group_start_index);
  else if (HasKeys) inner()->ResultTable->GotoPosition(m_group_start);
  else inner()->First();
}

bool TVFSAOJoin::on_holds() {
  if (!OnCondition) return true;
  // Both rows are present while a pair is tested, so the condition must read real values from
  // either side.
  LeftIsNull = RightIsNull = false;
  return OnCondition->GetBooleanValue();
}

void TVFSAOJoin::set_matched(std::int64_t index) {
  if (m_matched.size() <= static_cast<std::size_t>(index)) m_matched.resize(static_cast<std::size_t>(index) + 1, false);
  // A row counts once however many driving rows it matches. In a group of 2 whose row 0 matches
  // twice, counting 2 would make the group look complete and row 1 would never come out alone.
  if (!m_matched[static_cast<std::size_t>(index)]) {
    m_matched[static_cast<std::size_t>(index)] = true;
    ++m_group_matches;
  }
}

bool TVFSAOJoin::is_matched(std::int64_t index) const {
  // m_matched grows only as far as the highest matched row, so an index beyond its end means
  // unmatched.
  return static_cast<std::size_t>(index) < m_matched.size() && m_matched[static_cast<std::size_t>(index)];
}

void TVFSAOJoin::produce_driving_alone() {
  LeftIsNull = m_right_drives;
  RightIsNull = !m_right_drives;
}

void TVFSAOJoin::produce_inner_alone() {
  LeftIsNull = !m_right_drives;
  RightIsNull = m_right_drives;
}

// The state machine behind InternalNext: true when a row was produced (the
// null flags say which sides it has), false at the end. A produced row is
// read while the inputs stand on it; the move past it happens at the start
// of the next call (m_move_inner).
bool TVFSAOJoin::stream() {
  LeftIsNull = RightIsNull = false;
  TVFSAO* d = driving();
  TVFSAO* in = inner();
  // Left join of driving keys 1, 2 with inner keys 2, 2: key 1 sorts before the first inner row
  // and comes out alone; key 2 opens a group and gives two pairs; then the driving input ends and
  // so does the stream.
  for (;;) {
    switch (m_step) {
      case Step::NextDriving: {
        // InternalFirst() has already placed both inputs on their first rows, so the first step
        // must not move.
        if (m_first_step) m_first_step = false;
        else move_next(d);
        if (at_end(d)) {
          if (!m_inner_outer) {
            m_step = Step::Done;
          } else if (!HasKeys) {
            // Nested loop: every inner row was scanned once per driving row;
            // the unflagged ones come out alone (all of them without driving rows).
            move_first(in);
            m_flush_index = 0;
            m_move_inner = false;
            // The length becomes known when the first driving row has scanned the inner input to
            // its end. If it is still unknown, there was no driving row and nothing can be
            // flagged.
            if (m_group_length_known) {
              m_after_flush = Step::Done;
              m_step = Step::FlushGroup;
            } else {
              m_step = Step::InnerTail;
            }
          } else if (m_group_open && m_group_matches < m_group_length) {
            goto_group_start();
            m_flush_index = 0;
            m_move_inner = false;
            m_group_open = false;
            m_after_flush = Step::InnerTail;
            m_step = Step::FlushGroup;
          } else {
            m_group_open = false;
            m_move_inner = false;
            m_step = Step::InnerTail;
          }
          continue;
        }
        // Counts the pairs of this one driving row; AfterGroup uses it to see whether the row
        // found a partner.
        m_match_count = 0;
        if (!HasKeys) {
          move_first(in);
          m_group_index = 0;
          m_move_inner = false;
          m_step = Step::ScanGroup;
          continue;
        }
        if (driving_key_null()) {
          m_step = Step::AfterGroup;
          continue;
        }
        if (m_group_open) {
          // Repeated driving keys scan the group again: driving 7, 7 with inner 7, 7 gives four
          // pairs.
          if (driving_in_group()) {
            goto_group_start();
            m_group_index = 0;
            m_move_inner = false;
            m_step = Step::ScanGroup;
            continue;
          }
          // Driving keys ascend: the group is left for good; the inner input
          // already stands on the row after it.
          m_group_open = false;
          if (m_inner_outer && m_group_matches < m_group_length) {
            goto_group_start();
            m_flush_index = 0;
            m_move_inner = false;
            m_after_flush = Step::AdvanceInner;
            m_step = Step::FlushGroup;
            continue;
          }
        }
        // Comes after the open-group test on purpose: the inner input can be at its end while a
        // repeated driving key still matches the remembered last group.
        if (!m_driving_outer && !m_inner_outer && at_end(in)) {
          m_step = Step::Done;
          continue;
        }
        m_move_inner = false;
        m_step = Step::AdvanceInner;
        continue;
      }

      case Step::AdvanceInner: {
        if (m_move_inner) {
          move_next(in);
          m_move_inner = false;
        }
        // An exhausted inner input is treated as if the driving row sorted first, so the driving
        // row goes on to AfterGroup without a partner.
        std::uint8_t c = 1;
        if (!at_end(in)) {
          c = compare_driving();
          if (c == 2 || c == 4) {  // the inner row sorts before the driving row: no partner
            m_move_inner = true;
            // Only a full join shows the passed inner row; the other kinds drop it and compare the
            // next one.
            if (m_inner_outer) {
              produce_inner_alone();
              return true;
            }
            continue;
          }
        }
        if (c == 0) {
          remember_group();
          m_group_index = 0;
          m_step = Step::ScanGroup;
        } else {
          m_step = Step::AfterGroup;
        }
        continue;
      }

      case Step::ScanGroup: {
        if (m_move_inner) {
          move_next(in);
          ++m_group_index;
          m_move_inner = false;
        }
        bool in_group = !at_end(in);
        // The first scan finds the group's end by comparing keys and records its length; repeated
        // scans count up to that length instead.
        if (in_group && HasKeys)
          in_group = m_group_length_known ? m_group_index < m_group_length : compare_driving() == 0;
        if (!in_group) {
          if (!m_group_length_known) {
            m_group_length = m_group_index;
            m_group_length_known = true;
          }
          m_step = Step::AfterGroup;
          continue;
        }
        // Set before the condition is tested, so the scan moves on from a rejected pair as well as
        // from a produced one.
        m_move_inner = true;
        if (on_holds()) {
          // Only pairs that pass the ON condition count, so a driving row with equal keys but no
          // accepted pair still comes out alone in an outer join.
          ++m_match_count;
          if (m_inner_outer) set_matched(m_group_index);
          LeftIsNull = RightIsNull = false;
          return true;
        }
        continue;
      }

      case Step::AfterGroup:
        // The step changes before the return, so the next call goes on with the next driving row.
        // The inner input stays where it is, on a row not yet dealt with.
        m_step = Step::NextDriving;
        m_move_inner = false;
        if (m_match_count == 0 && m_driving_outer) {
          produce_driving_alone();
          return true;
        }
        continue;

      case Step::FlushGroup: {
        if (m_move_inner) {
          move_next(in);
          ++m_flush_index;
          m_move_inner = false;
        }
        // Expects the inner input on the group's first row with m_flush_index at 0. It ends one
        // row past the group, where the step in m_after_flush takes over.
        if (m_flush_index >= m_group_length || at_end(in)) {
          m_step = m_after_flush;
          continue;
        }
        m_move_inner = true;
        if (!is_matched(m_flush_index)) {
          produce_inner_alone();
          return true;
        }
        continue;
      }

      // The driving input is used up, so each remaining inner row of a full join is produced
      // without a partner.
      case Step::InnerTail:
        if (m_move_inner) {
          move_next(in);
          m_move_inner = false;
        }
        if (at_end(in)) {
          m_step = Step::Done;
          continue;
        }
        m_move_inner = true;
        produce_inner_alone();
        return true;

      case Step::Done:
        LeftIsNull = RightIsNull = false;
        return false;
    }
  }
}

void TVFSAOJoin::InternalFirst() {
  // Both inputs go to their first row before stream() runs, and the group state of an earlier pass
  // is cleared, so the join can be read again from the start.
  move_first(Left());
  move_first(Right());
  m_step = Step::NextDriving;
  m_first_step = true;
  m_move_inner = false;
  m_group_open = false;
  m_group_length_known = false;
  m_group_length = 0;
  m_group_matches = 0;
  m_matched.clear();
  m_at_end = false;
  // The first row is produced here already, so InternalEof() is right before any call to
  // InternalNext().
  m_at_end = !stream();
}

void TVFSAOJoin::InternalNext() {
  if (!m_at_end) m_at_end = !stream();
}

bool TVFSAOJoin::InternalEof() { return m_at_end; }

std::int64_t TVFSAOJoin::InternalRecordCount() {
  if (HasDataSet) return TVFSAO::InternalRecordCount();
  // A cross join is known without running: 3 left and 4 right rows make 12. For a join that
  // compares keys, 0 means that the count is not known until the rows are stored.
  if (IsCross && Left() && Right()) return Left()->RecordCount() * Right()->RecordCount();
  return 0;
}

}  // namespace nelvo::sql
