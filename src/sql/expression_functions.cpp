/*
 * Evaluates the non-arithmetic parts of an SQL expression tree: text functions, CAST, CASE and
 * COALESCE, base64 decoding, row numbers and aggregates. A node pulls its operands through
 * GetValue, builds the result in its own Value and returns a reference to it, so the next
 * evaluation of that node overwrites what the caller holds. GetResultType and GetResultSize
 * describe the result column, and for concatenation, CASE and COALESCE sizing also rewrites the
 * tree by putting CASTs over operands of another type. Aggregates run differently: ResetAggregate
 * starts a group, Accumulate takes in one row, and GetValue reads the result without changing the
 * running sums.
 */
#include "sql/expression_functions.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "sqlbase/convert.h"
#include "sqlbase/excepts.h"
#include "vfs/formats.h"

namespace nelvo::sql {

namespace {

// Serves both as the size reported for texts of unknown length and as the cut applied by a CAST to
// text that has no length node, so changing it changes values as well as column sizes.
constexpr std::int32_t kDefaultTextSize = 4096;

// Covers tabs, line breaks and the other control characters as well as the space; a no-break space
// (160) is not blank.
bool blank(char16_t c) { return c <= 32; }

// The value's text in UTF-16, whatever its string type.
WideString text_of(const TVFSVariant& v) {
  if (v.IsNull()) return {};
  return v.IsWideString() ? v.GetAsWideString() : ansi_to_wide(v.GetAsString());
}

// Replaces the text of a string value, keeping its type (an empty text is
// NULL, as every empty text of the value core).
void set_text(TVFSVariant& v, const WideString& text) {
  const TVFSBaseFieldType t = v.DataType();
  if (IsWideStringBaseType(t)) {
    v.Clear(t);
    if (!text.empty()) v.SetValue(text.c_str(), t);
  } else {
    const ByteString ansi = wide_to_ansi(text);
    v.Clear(t);
    if (!ansi.empty()) v.SetValue(ansi.c_str(), t);
  }
}

// Characters of a string value up to its NUL (a field's value spans the
// whole field area, not only the text).
std::int32_t text_length(const TVFSVariant& v) {
  if (v.IsNull()) return 0;
  return static_cast<std::int32_t>(v.IsWideString() ? v.GetAsWideString().size() : v.GetAsString().size());
}

// Evaluates the node on each call, so callers that need the number twice should keep it.
std::int32_t read_integer(TVFSExprNode* node) {
  TVFSVariant& v = node->GetValue();
  v.CheckNotNull();
  return v.GetAsInteger();
}

// Relies on the integer base types being numbered contiguously from ShortInt to Cardinal; a type
// added inside that range would be summed as an integer.
bool is_integer_base(TVFSBaseFieldType t) { return t >= bft::ShortInt && t <= bft::Cardinal; }

// An integer value read in its own width, without a conversion buffer.
std::int64_t integer_of(const TVFSVariant& v) {
  // The multi-byte cases copy with memcpy because the value's bytes need not be aligned for their
  // type. Unsigned types widen without a sign, so a Cardinal of 4294967295 stays positive in the
  // 64-bit result.
  const void* d = v.Data();
  switch (v.DataType()) {
    case bft::ShortInt: return *static_cast<const std::int8_t*>(d);
    case bft::SmallInt: { std::int16_t x; std::memcpy(&x, d, 2); return x; }
    case bft::Integer: { std::int32_t x; std::memcpy(&x, d, 4); return x; }
    case bft::LargeInt: { std::int64_t x; std::memcpy(&x, d, 8); return x; }
    case bft::Byte: return *static_cast<const std::uint8_t*>(d);
    case bft::Word: { std::uint16_t x; std::memcpy(&x, d, 2); return x; }
    case bft::Cardinal: { std::uint32_t x; std::memcpy(&x, d, 4); return x; }
    default: return v.GetAsLargeInt();
  }
}

}  // namespace

// --- string functions -------------------------------------------------------------------

void TVFSExprNodeStringFunction::take_operand0() {
  // Works on a copy in Value, so converting or editing the text leaves the operand node's own
  // value as it was. Non-text operands become text here, which lets the string functions take
  // numbers too.
  Value.Assign(Operand(0)->GetValue(), true);
  if (!Value.IsNull() && !Value.IsString()) Value.ConvertTo(bft::String);
}

TVFSVariant& TVFSExprNodeStringFunction::GetValue() {
  switch (Operator) {
    case op::Concat: {
      take_operand0();
      // Operand 0 sets the type of the running text, and the rest are appended from left to right.
      for (std::int32_t i = 1; i < OperandCount(); ++i) Value.Add(Operand(i)->GetValue());
      return Value;
    }
    case op::Upper:
    case op::Lower: {
      take_operand0();
      if (Value.IsNull()) return Value;
      if (Value.IsWideString()) {
        const WideString t = Value.GetAsWideString();
        set_text(Value, Operator == op::Upper ? UpperCaseWideText(t) : LowerCaseWideText(t));
      } else {
        // ANSI text: the fixed (Windows-1252) case mapping of the value core,
        // never the machine's locale.
        const WideString t = ansi_to_wide(Value.GetAsString());
        set_text(Value, Operator == op::Upper ? UpperCaseWideText(t) : LowerCaseWideText(t));
      }
      return Value;
    }
    case op::Trim:
    case op::LTrim:
    case op::RTrim: {
      take_operand0();
      if (Value.IsNull()) return Value;
      const WideString t = text_of(Value);
      // Narrows the half-open range [a, b). For "  ab " TRIM ends with a = 2 and b = 4 and keeps
      // "ab", while LTRIM leaves b at 5 and keeps "ab ". The second loop stops at a, so an
      // all-blank text gives an empty range, which set_text stores as NULL.
      std::size_t a = 0, b = t.size();
      if (Operator != op::RTrim)
        while (a < b && blank(t[a])) ++a;
      if (Operator != op::LTrim)
        while (b > a && blank(t[b - 1])) --b;
      set_text(Value, t.substr(a, b - a));
      return Value;
    }
    case op::Length: {
      // The operand is copied to m_scratch because Value receives the integer result. A NULL
      // operand counts as length 0. The unit is a UTF-16 unit for wide text and a byte for ANSI
      // text.
      m_scratch.Assign(Operand(0)->GetValue(), true);
      if (!m_scratch.IsNull() && !m_scratch.IsString()) m_scratch.ConvertTo(bft::String);
      Value.SetAsInteger(text_length(m_scratch));
      return Value;
    }
    case op::Pos: {
      m_scratch.Assign(Operand(0)->GetValue(), true);
      if (!m_scratch.IsNull() && !m_scratch.IsString()) m_scratch.ConvertTo(bft::String);
      // The needle is copied out before m_scratch is reused for the second operand.
      const WideString needle = text_of(m_scratch);
      m_scratch.Assign(Operand(1)->GetValue(), true);
      if (!m_scratch.IsNull() && !m_scratch.IsString()) m_scratch.ConvertTo(bft::String);
      const WideString hay = text_of(m_scratch);
      // Positions are 1-based and 0 means not found: "b" in "abc" is found at index 1 and gives 2.
      // An empty or NULL needle also gives 0, since find would otherwise report a match at the
      // very start.
      std::int32_t at = 0;
      if (!needle.empty()) {
        const std::size_t p = hay.find(needle);
        if (p != WideString::npos) at = static_cast<std::int32_t>(p) + 1;
      }
      Value.SetAsInteger(at);
      return Value;
    }
    case op::Substring: {
      std::int32_t start = read_integer(Operand(1));
      std::int32_t length;
      if (OperandCount() > 2) {
        length = read_integer(Operand(2));
      } else {
        // Without a length operand the whole text length serves as the limit, which the clamp
        // below cuts down to what remains after the start.
        take_operand0();
        length = text_length(Value);
      }
      take_operand0();
      if (Value.IsNull()) return Value;
      // Only the string matching the value's type is filled, so start and length count UTF-16
      // units for wide text and bytes for ANSI text. Both are copies, which keeps the text
      // available after Value is cleared.
      const WideString t = Value.IsWideString() ? Value.GetAsWideString() : WideString();
      const ByteString a = Value.IsWideString() ? ByteString() : Value.GetAsString();
      const std::size_t size = Value.IsWideString() ? t.size() : a.size();
      // A start below 1 is moved to 1 without shortening the length, so start 0 with length 2 on
      // "abc" gives "ab".
      if (start < 1) start = 1;
      const std::size_t from = static_cast<std::size_t>(start) - 1;
      // For "hello" with start 2 and length 3, from is 1 and count is min(4, 3) = 3, giving "ell".
      // The two tests come first because size - from would wrap for a start past the end, and a
      // negative length would become a huge unsigned number.
      const std::size_t count =
          from >= size || length <= 0 ? 0 : std::min(size - from, static_cast<std::size_t>(length));
      const TVFSBaseFieldType type = Value.DataType();
      Value.Clear(type);
      if (count > 0) {
        if (IsWideStringBaseType(type)) {
          const WideString part = t.substr(from, count);
          Value.SetValue(part.c_str(), type);
        } else {
          const ByteString part = a.substr(from, count);
          Value.SetValue(part.c_str(), type);
        }
      }
      return Value;
    }
    default: RaiseFmt(30131, "Unknown operator: '%s'", GetOperatorName(Operator));
  }
}

TVFSAdvancedFieldType TVFSExprNodeStringFunction::GetResultType() {
  switch (Operator) {
    case op::Length:
    case op::Pos: return aft::Integer;
    case op::Concat: return TVFSExprNode::GetResultType();
    default: {
      // The remaining functions keep the type of their first operand, except that memo types
      // become the plain string type of the same width.
      const TVFSAdvancedFieldType t = OperandCount() > 0 ? Operand(0)->GetResultType() : 0;
      if (IsStringOrGuidAdvancedType(t)) return t;
      if (t == aft::Memo || t == aft::FormattedMemo) return aft::String;
      if (t == aft::WideMemo) return aft::WideString;
      return t;
    }
  }
}

std::int32_t TVFSExprNodeStringFunction::GetResultSize() {
  switch (Operator) {
    case op::Concat: {
      // Taken once before the loop, so all operands are cast to the same type even while the list
      // is being changed.
      const TVFSAdvancedFieldType t = GetResultType();
      std::int32_t size = 0;
      for (std::int32_t i = 0; i < OperandCount(); ++i) {
        TVFSExprNode* n = Operand(i);
        if (n->GetResultType() != t && !dynamic_cast<TVFSExprNodeCast*>(n)) {
          auto* cast = new TVFSExprNodeCast(n, nullptr, t);
          // The CAST takes the list position of the node it now wraps, so the order of
          // concatenation is kept. An operand that is already a CAST is left alone even if its
          // type differs.
          Operands[static_cast<std::size_t>(i)] = cast;
          n = cast;
        }
        size += n->GetResultSize();
      }
      return size;
    }
    case op::Upper:
    case op::Lower:
    case op::Trim:
    case op::LTrim:
    case op::RTrim: return Operand(0)->GetResultSize();
    case op::Substring: {
      // A size of 0 means the operand has no known text size, as with a memo. The length operand
      // is then evaluated here, before any row is processed, so it must be computable at that
      // point.
      const std::int32_t size = Operand(0)->GetResultSize();
      if (size != 0 || !IsStringOrGuidAdvancedType(GetResultType())) return size;
      return OperandCount() > 2 ? read_integer(Operand(2)) : kDefaultTextSize;
    }
    default: return 0;
  }
}

// --- CAST ----------------------------------------------------------------------------------

TVFSExprNodeCast::TVFSExprNodeCast(TVFSExprNode* expression, TVFSExprNode* length, TVFSAdvancedFieldType target)
    : TVFSExprNode(op::Cast, false, true, expression, length), TargetType(target), LengthNode(length) {}

TVFSVariant& TVFSExprNodeCast::GetValue() {
  Value.Assign(Operand(0)->GetValue(), true);
  // Conversion comes first, because the length limit applies to the converted text and not to the
  // source value.
  Value.ConvertTo(AdvancedToBaseType(TargetType));
  if (IsStringOrGuidAdvancedType(TargetType)) {
    const std::int32_t length = LengthNode ? read_integer(LengthNode) : kDefaultTextSize;
    if (!Value.IsNull() && text_length(Value) > length) {
      const TVFSBaseFieldType type = Value.DataType();
      if (Value.IsWideString()) {
        // A negative length is raised to 0 before the unsigned cast; otherwise substr would see a
        // huge count and keep the whole text.
        const WideString t = Value.GetAsWideString().substr(0, static_cast<std::size_t>(std::max(length, 0)));
        Value.Clear(type);
        if (!t.empty()) Value.SetValue(t.c_str(), type);
      } else {
        const ByteString t = Value.GetAsString().substr(0, static_cast<std::size_t>(std::max(length, 0)));
        Value.Clear(type);
        if (!t.empty()) Value.SetValue(t.c_str(), type);
      }
    }
  }
  return Value;
}

std::int32_t TVFSExprNodeCast::GetResultSize() {
  if (LengthNode) return read_integer(LengthNode);
  if (!IsStringOrGuidAdvancedType(TargetType)) return 0;
  // Without an explicit length the size is the widest text the source type can produce. For
  // integers this is the longest value with its sign: "-128" needs 4, "-32768" 6, "-2147483648"
  // 11, and the unsigned "4294967295" 10.
  const TVFSAdvancedFieldType t = Operand(0)->GetResultType();
  switch (t) {
    case aft::Char: case aft::String: case aft::WideChar: case aft::WideString: case aft::Bytes:
    case aft::VarBytes: case aft::Blob: case aft::Graphic: return Operand(0)->GetResultSize();
    case aft::ShortInt: case aft::AutoIncShortInt: return 4;
    case aft::SmallInt: case aft::AutoIncSmallInt: return 6;
    case aft::Integer: case aft::AutoInc: case aft::AutoIncInteger: return 11;
    case aft::LargeInt: case aft::AutoIncLargeInt: return 20;
    case aft::Byte: case aft::AutoIncByte: return 3;
    case aft::Word: case aft::AutoIncWord: return 5;
    case aft::Cardinal: case aft::AutoIncCardinal: return 10;
    case aft::Single: case aft::Float: case aft::Extended: return 26;
    case aft::Logical: return 5;
    case aft::Currency: return 21;
    case aft::Date: case aft::Time: case aft::DateTime: case aft::TimeStamp: return 26;
    case aft::Memo: case aft::FormattedMemo: case aft::WideMemo: return kDefaultTextSize;
    case aft::Guid: return 38;
    default: RaiseFmt(30466, "Unsupported data type '%s'", GetAdvancedTypeName(t));
  }
}

// --- CASE and COALESCE ---------------------------------------------------------------------

TVFSExprNodeCase::TVFSExprNodeCase(TVFSExprNode* input) : TVFSExprNode(true, false), InputNode(input) {
  AddOperand(input);
}

TVFSExprNodeCase::TVFSExprNodeCase(const std::vector<TVFSExprNode*>& arguments)
    : TVFSExprNode(true, false), IsCoalesce(true) {
  // Operands and Arguments hold the same pointers. When an operand is replaced, both lists have to
  // change, which GetResultSize does through cast_operand.
  Operands.reserve(arguments.size());
  for (TVFSExprNode* a : arguments) Operands.push_back(a);
  Arguments = arguments;
}

void TVFSExprNodeCase::AddWhen(TVFSExprNode* node) {
  // WHEN and THEN nodes are paired by their index in WhenList and ThenList, so each AddWhen needs
  // a matching AddThen before evaluation; GetValue indexes ThenList without a bounds check.
  AddOperand(node);
  WhenList.push_back(node);
}

void TVFSExprNodeCase::AddThen(TVFSExprNode* node) {
  AddOperand(node);
  ThenList.push_back(node);
}

void TVFSExprNodeCase::SetElse(TVFSExprNode* node) {
  AddOperand(node);
  ElseNode = node;
}

TVFSVariant& TVFSExprNodeCase::GetValue() {
  // Makes the result NULL when no branch matches and there is no ELSE, and drops the value left
  // from the previous row.
  Value.Clear(0);
  if (IsCoalesce) {
    // Arguments after the first non-NULL one are not evaluated.
    for (TVFSExprNode* a : Arguments) {
      Value.Assign(a->GetValue(), false);
      if (!Value.IsNull()) return Value;
    }
    return Value;
  }
  if (InputNode) {
    // The input is evaluated once per call and compared with the WHEN values in order. The first
    // equal one wins, and later WHEN and THEN nodes are not evaluated.
    TVFSVariant& input = InputNode->GetValue();
    for (std::size_t i = 0; i < WhenList.size(); ++i) {
      if (input.Compare(WhenList[i]->GetValue(), false, true, false) == 0) {
        Value.Assign(ThenList[i]->GetValue(), false);
        return Value;
      }
    }
  } else {
    for (std::size_t i = 0; i < WhenList.size(); ++i) {
      TVFSVariant& c = WhenList[i]->GetValue();
      c.CheckNotNull();
      if (c.GetAsLogical() != 0) {
        Value.Assign(ThenList[i]->GetValue(), false);
        return Value;
      }
    }
  }
  if (ElseNode) Value.Assign(ElseNode->GetValue(), false);
  return Value;
}

TVFSAdvancedFieldType TVFSExprNodeCase::GetResultType() {
  TVFSAdvancedFieldType t = 0;
  // A separate flag marks the first branch, so its type is taken as it is instead of being
  // promoted against the initial 0.
  bool first = true;
  auto fold = [&](TVFSExprNode* n) {
    const TVFSAdvancedFieldType next = n->GetResultType();
    t = first ? next : GetPromotedAdvancedType(t, next, false);
    first = false;
  };
  if (IsCoalesce) {
    for (TVFSExprNode* a : Arguments) fold(a);
  } else {
    for (TVFSExprNode* n : ThenList) fold(n);
    if (ElseNode) fold(ElseNode);
  }
  return t;
}

TVFSExprNode* TVFSExprNodeCase::cast_operand(TVFSExprNode* node, TVFSAdvancedFieldType type) {
  if (node->GetResultType() == type || dynamic_cast<TVFSExprNodeCast*>(node)) return node;
  // The search finds the owning slot in Operands. A node that is not there is returned unchanged,
  // since wrapping it would give it a second owner.
  auto it = std::find(Operands.begin(), Operands.end(), static_cast<TVFSExpressionNode*>(node));
  if (it == Operands.end()) return node;
  auto* cast = new TVFSExprNodeCast(node, nullptr, type);
  *it = cast;
  return cast;
}

std::int32_t TVFSExprNodeCase::GetResultSize() {
  // The common type is fixed before any CAST goes in. Only result branches are cast; the input and
  // WHEN nodes keep their types because they are compared, not returned. The size is the largest
  // branch, so THEN sizes of 10 and 25 give 25.
  const TVFSAdvancedFieldType t = GetResultType();
  std::int32_t size = 0;
  if (IsCoalesce) {
    for (TVFSExprNode*& a : Arguments) {
      a = cast_operand(a, t);
      size = std::max(size, a->GetResultSize());
    }
    return size;
  }
  for (TVFSExprNode*& n : ThenList) {
    n = cast_operand(n, t);
    size = std::max(size, n->GetResultSize());
  }
  if (ElseNode) {
    ElseNode = cast_operand(ElseNode, t);
    size = std::max(size, ElseNode->GetResultSize());
  }
  return size;
}

// --- MIMETOBIN ---------------------------------------------------------------------------------

TVFSVariant& TVFSExprNodeBlob::GetValue() {
  TVFSVariant& v = Operand(0)->GetValue();
  // Cleared before the NULL test, so a NULL operand gives a NULL BLOB. A text that decodes to no
  // bytes leaves the same NULL.
  Value.Clear(bft::Blob);
  if (v.IsNull()) return Value;
  const ByteString text = v.IsWideString() ? wide_to_ansi(v.GetAsWideString()) : v.GetAsString();
  const std::string bytes =
      vfs::kStringFormat_MIME64.TextToBytes(text.data(), static_cast<std::int64_t>(text.size()));
  if (!bytes.empty()) Value.SetData(bytes.data(), static_cast<std::int32_t>(bytes.size()), true, bft::Blob);
  return Value;
}

// --- ROWNUM, LASTAUTOINC --------------------------------------------------------------------

TVFSExprNodeSystem::TVFSExprNodeSystem(std::uint8_t op, std::unique_ptr<TVFSAutoincSource> source,
                                       const std::string& field_name)
    : TVFSExprNode(op, false, true), FieldName(field_name), m_source(std::move(source)) {
  // Tests the member because the constructor parameter has already been moved from. Resolving the
  // type here makes an unknown field fail when the node is built, not on the first row.
  if (Operator == op::LastAutoinc && m_source) FieldType = m_source->FieldType(FieldName);
}

TVFSVariant& TVFSExprNodeSystem::GetValue() {
  switch (Operator) {
    case op::RowNum:
      // The counter advances on every GetValue, so a row must evaluate this node exactly once to
      // be numbered without gaps; the first call gives 1. The limit is tested before the increment
      // because signed overflow is undefined.
      if (RowCount == INT32_MAX) RaiseFmt(30530, "Arithmetic overflow in '%s'", "ROWNUM");
      Value.SetAsInteger(++RowCount);
      return Value;
    case op::LastAutoinc:
      if (!m_source) RaiseFmt(30337, "Field '%s' not found", FieldName);
      Value.SetAsLargeInt(m_source->GetLastAutoincValue(FieldName));
      return Value;
    default: RaiseFmt(30338, "Unknown operator: '%s'", GetOperatorName(Operator));
  }
}

TVFSAdvancedFieldType TVFSExprNodeSystem::GetResultType() {
  switch (Operator) {
    case op::RowNum: return aft::Integer;
    case op::LastAutoinc: return FieldType;
    default: return 0;
  }
}

// --- aggregates -----------------------------------------------------------------------------

TVFSExprNodeAggregated::TVFSExprNodeAggregated(std::uint8_t op) : TVFSExprNode(op, false, true) {}

TVFSExprNodeAggregated::TVFSExprNodeAggregated(std::uint8_t op, TVFSExprNode* argument, bool distinct)
    : TVFSExprNode(op, false, true, argument), Distinct(distinct) {}

void TVFSExprNodeAggregated::ResetAggregate() {
  // Distinct is left alone because it belongs to the expression, not to the group. Clearing Value
  // is what makes SUM, MIN and MAX return NULL for a group without values.
  Count = 0;
  Value.Clear(0);
  Sum.Clear(0);
  m_seen.clear();
  m_int_sum = 0;
  m_int_sum_used = false;
}

// Records the value and tells whether it was already in the group's set. Callers filter out NULL
// first.
bool TVFSExprNodeAggregated::seen_before(const TVFSVariant& v) {
  // Equal values of one column meet under one key: numbers by their value,
  // texts by their characters (case counts, as in SQL), others by bytes.
  std::string key;
  if (v.IsNumeric()) {
    const long double x = v.GetAsExtended();
    key.assign("n");
    // Takes only the 10 bytes an x87 extended value really uses; the padding after them is
    // indeterminate and could make equal numbers look different. This ties the key to platforms
    // with that long double format. Integer 3 and float 3.0 share one key.
    key.append(reinterpret_cast<const char*>(&x), 10);
  } else if (v.IsString()) {
    const WideString t = text_of(v);
    key.assign("s");
    key.append(reinterpret_cast<const char*>(t.data()), t.size() * 2);
  } else {
    key.assign(1, static_cast<char>(v.DataType()));
    key.append(static_cast<const char*>(v.Data()), static_cast<std::size_t>(v.DataSize()));
  }
  return !m_seen.insert(std::move(key)).second;
}

void TVFSExprNodeAggregated::Accumulate() {
  auto count_one = [&](const char* name) {
    if (Count == INT32_MAX) RaiseFmt(30530, "Arithmetic overflow in '%s'", name);
    ++Count;
  };
  // Handled before any operand is touched, because COUNT(*) is built without one and counts rows
  // with NULLs too.
  if (Operator == op::CountAll) {
    count_one("COUNT(*)");
    return;
  }
  if (OperandCount() == 0) RaiseFmt(30134, "Unknown operator: '%s'", GetOperatorName(Operator));
  TVFSVariant& arg = Operand(0)->GetValue();
  // MIN and MAX skip the DISTINCT set, since a repeated value cannot change an extreme and storing
  // it would only cost memory.
  if (Distinct && !arg.IsNull() && Operator != op::Min && Operator != op::Max && seen_before(arg)) return;
  switch (Operator) {
    case op::Sum:
      if (arg.IsNull()) return;
      if (!arg.IsNumeric()) RaiseFmt(30132, "Not numeric argument in numeric operator '%s'", "SUM");
      // Value doubles as the running sum. Integers 2 and 3 go through m_int_sum and leave Value at
      // 5; a following 1.5 is added to Value itself and clears the flag. From then on integers
      // take the other branch too, because Value is no longer NULL and m_int_sum has fallen
      // behind.
      if (is_integer_base(arg.DataType()) && (Value.IsNull() || m_int_sum_used)) {
        if (__builtin_add_overflow(m_int_sum, integer_of(arg), &m_int_sum))
          RaiseFmt(30530, "Arithmetic overflow in '%s'", "SUM");
        Value.SetAsLargeInt(m_int_sum);
        m_int_sum_used = true;
      } else {
        if (Value.IsNull())
          Value.Assign(arg, true);
        else
          Value.Add(arg);
        m_int_sum_used = false;
      }
      return;
    case op::Avg: {
      if (arg.IsNull()) return;
      if (!arg.IsNumeric()) RaiseFmt(30133, "Not numeric argument in numeric operator '%s'", "AVG");
      // Integers add up in 64 bits while they fit; the sum becomes FLOAT
      // when a non-integer comes or the integer sum would overflow.
      std::int64_t next = 0;
      // The sum goes to next first because the builtin stores the wrapped result even on overflow.
      // m_int_sum thus stays intact and can be moved into Sum below, after which the same argument
      // is added there.
      if (Sum.IsNull() && is_integer_base(arg.DataType()) &&
          !__builtin_add_overflow(m_int_sum, integer_of(arg), &next)) {
        m_int_sum = next;
        m_int_sum_used = true;
        count_one("AVG");
        return;
      }
      if (Sum.IsNull() && m_int_sum_used) {
        Sum.SetAsDouble(static_cast<double>(m_int_sum));
        m_int_sum_used = false;
      }
      if (Sum.IsNull()) {
        Sum.Assign(arg, true);
        if (Sum.DataType() != bft::Float) Sum.ConvertTo(bft::Float);
      } else {
        Sum.Add(arg);
      }
      count_one("AVG");
      return;
    }
    case op::Min:
    case op::Max:
      // The first row is taken even when NULL, which leaves Value NULL, so the next row is taken
      // as well. Compare gives 1 when arg is the smaller and 2 when it is the larger; on a tie the
      // earlier value stays.
      if (Value.IsNull()) {
        Value.Assign(arg, true);
      } else if (!arg.IsNull()) {
        const std::uint8_t r = arg.Compare(Value, true, true, false);
        if ((Operator == op::Min && r == 1) || (Operator == op::Max && r == 2)) Value.Assign(arg, true);
      }
      return;
    case op::Count:
      if (!arg.IsNull()) count_one("COUNT");
      return;
    default: RaiseFmt(30134, "Unknown operator: '%s'", GetOperatorName(Operator));
  }
}

TVFSVariant& TVFSExprNodeAggregated::GetValue() {
  switch (Operator) {
    case op::Avg:
      // While only integers came, the sum is still in m_int_sum: 2 and 3 give 5.0 / 2.0 = 2.5. If
      // no non-NULL value came, both sums are unused and the result is NULL, which also avoids
      // dividing by a zero Count.
      if (Sum.IsNull() && m_int_sum_used) {
        Value.SetAsDouble(static_cast<double>(m_int_sum) / static_cast<double>(Count));
      } else if (Sum.IsNull()) {
        Value.Clear(0);
      } else {
        // Divides a copy, so Sum stays a plain total and more rows can be accumulated after a
        // read.
        Value.Assign(Sum, true);
        TVFSVariant n;
        n.SetAsDouble(static_cast<double>(Count));
        Value.Divide(n);
      }
      return Value;
    case op::Count:
    case op::CountAll: Value.SetAsInteger(Count); return Value;
    default: return Value;
  }
}

TVFSAdvancedFieldType TVFSExprNodeAggregated::GetResultType() {
  switch (Operator) {
    case op::Sum: {
      if (OperandCount() == 0) return 0;
      const TVFSAdvancedFieldType t = Operand(0)->GetResultType();
      if (t == aft::Single || t == aft::Float || t == aft::Extended || t == aft::Currency) return t;
      // Integer arguments of any width report LargeInt, matching the 64-bit running sum in
      // Accumulate.
      return aft::LargeInt;
    }
    case op::Avg: return aft::Float;
    case op::Min:
    case op::Max: return OperandCount() > 0 ? Operand(0)->GetResultType() : 0;
    default: return aft::Integer;
  }
}

std::int32_t TVFSExprNodeAggregated::GetResultSize() {
  // MIN and MAX return one of the operand's own values, so they need its size; the other
  // aggregates give numbers, which have no text size.
  if ((Operator == op::Min || Operator == op::Max) && OperandCount() > 0) return Operand(0)->GetResultSize();
  return 0;
}

}  // namespace nelvo::sql
