/*
 * Turns filter text, locate values or a single field comparison into a tree of nodes and evaluates
 * it against a raw record buffer with three-valued logic. Parser and builders put their nodes in a
 * pool owned by the expression and set a root; a record buffer must be supplied before conditions
 * on fields can be evaluated. The same tree offers its AND-connected conditions to index scans as
 * key ranges and reports which nodes a range answers completely. Building a new tree destroys the
 * old nodes, so pointers to them must not be kept across a build.
 */
#include "sql/base/filter_expression.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "sql/base/containers.h"
#include "sql/base/convert.h"
#include "sql/base/cursor.h"
#include "sql/base/excepts.h"
#include "sql/base/memory.h"
#include "sql/base/metadata.h"
#include "sql/base/scan.h"
#include "sql/base/variant.h"

namespace nelvo::sql {

namespace {

constexpr std::size_t kMaxFilterLength = 64 * 1024;
// Bounds the recursion of the parser, and with it that of eval and collect over the parsed tree. A
// pair of parentheses costs four levels, so 49 nested pairs pass and the 50th is refused; a NOT
// costs one.
constexpr int kMaxDepth = 200;

enum class NodeKind { And, Or, Not, Compare, IsNull, IsNotNull, Literal };
enum Op : std::uint8_t { opEq, opNe, opLt, opGt, opLe, opGe };
// Three-valued results.
enum Truth : std::uint8_t { kFalse = 0, kTrue = 1, kUnknown = 2 };

// A copy of what evaluation needs from the field definition, so the tree does not depend on the
// definitions once it is built. No counts in the full field list, not in a projection; Offset and
// Size locate the value in the record buffer.
struct FieldRef {
  std::int32_t No = -1;  // the null bit
  TVFSBaseFieldType Type = 0;
  std::int32_t Offset = 0;
  std::int32_t Size = 0;
  std::string Name;
};

// One node type for all kinds; the comments on the fields tell which kinds use them. Operands are
// plain pointers, as the pool owns the nodes.
class FilterNode final : public TVFSExpressionNode {
 public:
  NodeKind Kind = NodeKind::Literal;
  std::vector<TVFSExpressionNode*> Operands;  // And, Or, Not
  Op Operator = opEq;                          // Compare: field op literal
  FieldRef Field;                              // Compare, IsNull, IsNotNull
  TVFSVariant Value;                           // Compare, Literal
  // The literal in the field's own type, made once on first use: the key
  // part of the node's index conditions (empty when it would change).
  mutable bool KeyMade = false;
  mutable std::vector<unsigned char> KeyValue;
};

// The cast is unchecked: nodes handed in from outside must come from a filter expression. Null
// passes through as null.
FilterNode* as_node(TVFSExpressionNode* n) { return static_cast<FilterNode*>(n); }

// The operator for swapped sides: 5 < Qty means Qty > 5. It also serves descending index columns,
// where the order of the keys is reversed. Equality and inequality stay as they are.
Op mirror(Op op) {
  switch (op) {
    case opLt: return opGt;
    case opGt: return opLt;
    case opLe: return opGe;
    case opGe: return opLe;
    default: return op;
  }
}

// Offsets count from 0 inside the parser and from 1 in messages, so an error at the first
// character is reported at position 1.
[[noreturn]] void syntax(const std::string& what, std::size_t at) {
  RaiseFmt(30121, "Filter expression error: %s at position %d", what, static_cast<int>(at + 1));
}

// --- lexer and parser ---------------------------------------------------------------

struct Token {
  enum Type { End, Ident, Number, Text, LParen, RParen, Operator } type = End;
  std::string text;
  std::size_t at = 0;
};

class Parser {
 public:
  // Reads the first token at once: the parse methods expect m_token to hold the next unread token
  // and leave it so when they return. The text and field definitions are held by reference and
  // must outlive the parser.
  Parser(const std::string& text, const TVFSFieldDefs& fields, std::vector<std::unique_ptr<FilterNode>>& pool)
      : m_text(text), m_fields(fields), m_pool(pool) {
    next();
  }

  FilterNode* parse() {
    FilterNode* root = or_expr(0);
    // The whole text must be used up; in "A = 1 B" the B is left over and raises here.
    if (m_token.type != Token::End) syntax("unexpected '" + m_token.text + "'", m_token.at);
    // Only a bare NULL may stand alone as the whole filter.
    if (root->Kind == NodeKind::Literal && !root->Value.IsNull())
      syntax("a condition is expected, not a value", 0);
    return root;
  }

 private:
  FilterNode* make(NodeKind kind) {
    m_pool.push_back(std::make_unique<FilterNode>());
    m_pool.back()->Kind = kind;
    return m_pool.back().get();
  }
  // Word must be given in upper case, since only the token is converted.
  static bool keyword(const Token& t, const char* word) {
    if (t.type != Token::Ident) return false;
    std::string up = t.text;
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return up == word;
  }
  // Moves to the next token; at the end of the text it leaves a token of type End, and further
  // calls do the same. m_quoted always describes the current token, so the branches that return
  // early set it themselves.
  void next() {
    const std::string& s = m_text;
    while (m_pos < s.size() && std::isspace(static_cast<unsigned char>(s[m_pos]))) ++m_pos;
    m_token = Token{};
    m_token.at = m_pos;
    if (m_pos >= s.size()) return;
    const char c = s[m_pos];
    if (c == '(' || c == ')') {
      m_token.type = c == '(' ? Token::LParen : Token::RParen;
      m_token.text = std::string(1, c);
      ++m_pos;
    } else if (c == '\'') {
      std::string out;
      ++m_pos;
      for (;;) {
        if (m_pos >= s.size()) syntax("unterminated text", m_token.at);
        if (s[m_pos] == '\'') {
          // A doubled quote stands for one quote inside the text: 'it''s' becomes it's.
          if (m_pos + 1 < s.size() && s[m_pos + 1] == '\'') {
            out.push_back('\'');
            m_pos += 2;
            continue;
          }
          ++m_pos;
          break;
        }
        out.push_back(s[m_pos++]);
      }
      m_token.type = Token::Text;
      m_token.text = std::move(out);
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               ((c == '-' || c == '.') && m_pos + 1 < s.size() &&
                (std::isdigit(static_cast<unsigned char>(s[m_pos + 1])) || s[m_pos + 1] == '.'))) {
      // A leading minus belongs to the number, as the grammar has no arithmetic. The scan is loose
      // and accepts 1.2.3 as one token; operand refuses it when converting.
      const std::size_t start = m_pos;
      if (c == '-') ++m_pos;
      while (m_pos < s.size() && (std::isdigit(static_cast<unsigned char>(s[m_pos])) || s[m_pos] == '.')) ++m_pos;
      if (m_pos < s.size() && (s[m_pos] == 'e' || s[m_pos] == 'E')) {
        ++m_pos;
        if (m_pos < s.size() && (s[m_pos] == '+' || s[m_pos] == '-')) ++m_pos;
        while (m_pos < s.size() && std::isdigit(static_cast<unsigned char>(s[m_pos]))) ++m_pos;
      }
      m_token.type = Token::Number;
      m_token.text = s.substr(start, m_pos - start);
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      const std::size_t start = m_pos;
      while (m_pos < s.size() && (std::isalnum(static_cast<unsigned char>(s[m_pos])) || s[m_pos] == '_')) ++m_pos;
      m_token.type = Token::Ident;
      m_token.text = s.substr(start, m_pos - start);
    } else if (c == '"' || c == '[') {
      // A delimited name may hold blanks or be a reserved word, as in [Order No]. It runs to the
      // first closing character, with no way to escape one.
      const char close = c == '"' ? '"' : ']';
      const std::size_t end = s.find(close, m_pos + 1);
      if (end == std::string::npos) syntax("unterminated name", m_pos);
      m_token.type = Token::Ident;
      m_token.text = s.substr(m_pos + 1, end - m_pos - 1);
      m_token.at = m_pos;
      m_quoted = true;
      m_pos = end + 1;
      return;
    } else {
      // The two-character operators must come first, or "<=" would be read as "<" followed by "=".
      static const char* const ops[] = {"<>", "<=", ">=", "!=", "=", "<", ">"};
      for (const char* op : ops) {
        const std::size_t n = std::strlen(op);
        if (s.compare(m_pos, n, op) == 0) {
          m_token.type = Token::Operator;
          m_token.text = op;
          m_pos += n;
          m_quoted = false;
          return;
        }
      }
      syntax(std::string("unexpected character '") + c + "'", m_pos);
    }
    m_quoted = false;
  }

  // Lowest precedence: operands are whole AND chains. A lone operand is returned without an Or
  // node, and A OR B OR C gives one node with three operands rather than a nested pair.
  FilterNode* or_expr(int depth) {
    if (depth > kMaxDepth) syntax("expression nested too deeply", m_token.at);
    FilterNode* left = and_expr(depth + 1);
    if (!keyword(m_token, "OR")) return left;
    FilterNode* n = make(NodeKind::Or);
    n->Operands.push_back(left);
    while (keyword(m_token, "OR")) {
      next();
      n->Operands.push_back(and_expr(depth + 1));
    }
    return n;
  }
  // Builds one flat And node for a whole chain, which lets AndOperands hand out all its conditions
  // in one list.
  FilterNode* and_expr(int depth) {
    FilterNode* left = not_expr(depth + 1);
    if (!keyword(m_token, "AND")) return left;
    FilterNode* n = make(NodeKind::And);
    n->Operands.push_back(left);
    while (keyword(m_token, "AND")) {
      next();
      n->Operands.push_back(not_expr(depth + 1));
    }
    return n;
  }
  // NOT binds tighter than AND: NOT A = 1 AND B = 2 negates only the first comparison. It calls
  // itself, so NOT NOT is accepted.
  FilterNode* not_expr(int depth) {
    if (depth > kMaxDepth) syntax("expression nested too deeply", m_token.at);
    if (keyword(m_token, "NOT")) {
      next();
      FilterNode* n = make(NodeKind::Not);
      n->Operands.push_back(not_expr(depth + 1));
      return n;
    }
    return primary(depth + 1);
  }

  // An operand: a field (out: its reference) or a literal (out: a node).
  bool operand(FieldRef& field, FilterNode*& literal) {
    const Token t = m_token;
    if (t.type == Token::Number) {
      literal = make(NodeKind::Literal);
      // A point or an exponent makes the literal a double, so 1e3 is a double and 1000 a 64-bit
      // integer.
      const bool decimal = t.text.find_first_of(".eE") != std::string::npos;
      try {
        std::size_t used = 0;
        if (decimal) {
          const double v = std::stod(t.text, &used);
          literal->Value.SetAsDouble(v);
        } else {
          const long long v = std::stoll(t.text, &used);
          literal->Value.SetAsLargeInt(v);
        }
        // The conversion stops at the first character it cannot use: of 1.2.3 it takes three
        // characters out of five, and the token is refused.
        if (used != t.text.size()) syntax("malformed number '" + t.text + "'", t.at);
      } catch (const std::logic_error&) {
        // The standard conversions report both unusable text and overflow with exceptions derived
        // from logic_error; 99999999999999999999 ends here because it exceeds 64 bits.
        syntax("number out of range '" + t.text + "'", t.at);
      }
      next();
      return false;
    }
    if (t.type == Token::Text) {
      literal = make(NodeKind::Literal);
      if (t.text.empty()) {
        // An empty text is a value, not a NULL.
        literal->Value.SetData("", 1, true, bft::String);
      } else {
        literal->Value.SetAsString(t.text);
      }
      next();
      return false;
    }
    // Unquoted NULL is the literal; "NULL" in double quotes goes on to be looked up as a field.
    if (t.type == Token::Ident && !m_quoted && keyword(t, "NULL")) {
      literal = make(NodeKind::Literal);
      literal->Value.Clear(bft::String);
      next();
      return false;
    }
    // Reserved words can name a field only when delimited.
    if (t.type == Token::Ident && (m_quoted || !(keyword(t, "AND") || keyword(t, "OR") || keyword(t, "NOT") ||
                                                keyword(t, "IS")))) {
      const std::int32_t no = m_fields.IndexOfName(t.text);
      if (no < 0) RaiseFmt(30343, "Field '%s' not found", t.text);
      const TVFSFieldDef* f = m_fields.GetItem(no);
      if (IsBlobBaseType(f->BaseFieldType)) syntax("BLOB field '" + t.text + "' cannot be compared", t.at);
      field = {no, f->BaseFieldType, f->MemoryOffset, f->MemoryDataSize, f->Name};
      next();
      return true;
    }
    syntax(t.type == Token::End ? std::string("unexpected end") : "unexpected '" + t.text + "'", t.at);
  }

  // Handles a parenthesised condition, a null test or a comparison. Parentheses leave no node of
  // their own, so an AND inside them is still an And node for collect to walk into.
  FilterNode* primary(int depth) {
    if (m_token.type == Token::LParen) {
      next();
      FilterNode* inner = or_expr(depth + 1);
      if (m_token.type != Token::RParen) syntax("')' expected", m_token.at);
      next();
      return inner;
    }
    const std::size_t at = m_token.at;
    FieldRef field;
    FilterNode* literal = nullptr;
    const bool left_is_field = operand(field, literal);
    if (keyword(m_token, "IS")) {
      if (!left_is_field) syntax("IS needs a field", at);
      next();
      bool negated = false;
      if (keyword(m_token, "NOT")) {
        negated = true;
        next();
      }
      if (!keyword(m_token, "NULL")) syntax("NULL expected", m_token.at);
      next();
      FilterNode* n = make(negated ? NodeKind::IsNotNull : NodeKind::IsNull);
      n->Field = field;
      return n;
    }
    if (m_token.type != Token::Operator) {
      // The literal node evaluates to unknown, so a bare NULL can take part in AND, OR and NOT.
      if (!left_is_field && literal->Value.IsNull()) return literal;  // a bare NULL
      syntax("comparison expected", m_token.at);
    }
    const std::string op_text = m_token.text;
    next();
    Op op = opEq;
    if (op_text == "=") op = opEq;
    else if (op_text == "<>" || op_text == "!=") op = opNe;
    else if (op_text == "<") op = opLt;
    else if (op_text == ">") op = opGt;
    else if (op_text == "<=") op = opLe;
    else op = opGe;
    FieldRef other;
    FilterNode* other_literal = nullptr;
    const bool right_is_field = operand(other, other_literal);
    if (left_is_field == right_is_field)
      syntax(left_is_field ? "a field compares with a literal, not another field" : "a comparison needs a field", at);
    FilterNode* n = make(NodeKind::Compare);
    // The field always ends up on the left, so later code handles one form only: 10 >= Qty is
    // stored as Qty <= 10.
    n->Field = left_is_field ? field : other;
    n->Operator = left_is_field ? op : mirror(op);
    n->Value.Assign((left_is_field ? other_literal : literal)->Value, true);
    return n;
  }

  const std::string& m_text;
  const TVFSFieldDefs& m_fields;
  std::vector<std::unique_ptr<FilterNode>>& m_pool;
  std::size_t m_pos = 0;
  Token m_token;
  bool m_quoted = false;
};

// The literal in the field's own type when that loses nothing (the key of an
// index condition); empty otherwise.
std::vector<unsigned char> literal_as_field(const TVFSVariant& value, const FieldRef& field) {
  // No comparison with NULL can be true, so there is no key for it. An empty result means no
  // usable key; otherwise the result has the field's full size, with zeros after a shorter value.
  if (value.IsNull()) return {};
  std::int32_t size = 0;
  void* converted = nullptr;
  try {
    converted = ConvertValueBuffer(value.Data(), value.DataSize(), value.DataType(), size, field.Type);
  } catch (const EVFSException&) {
    return {};
  }
  std::vector<unsigned char> out(static_cast<std::size_t>(field.Size), 0);
  // A value longer than the field is refused rather than cut. The comparison below catches
  // conversions that fit but change the value: 2.5 cannot come back equal from an integer field.
  bool fits = size <= field.Size;
  if (fits) std::memcpy(out.data(), converted, static_cast<std::size_t>(size));
  if (fits) {
    // The converted value must compare equal with the literal itself.
    try {
      fits = CompareValueBuffers(out.data(), value.Data(), field.Type, value.DataType(), false, false, -1, false) == 0;
    } catch (const EVFSException&) {
      fits = false;
    }
  }
  // Reached whether or not the value fits, because the comparison's own engine errors are caught
  // above.
  MemoryManager().FreeAndNillMem(converted);
  if (!fits) return {};
  return out;
}

// The expression owns its nodes through m_pool, while m_root only points to one of them. Options
// and record size are set by reset at the start of each build and stay fixed for that tree.
class FilterExpression final : public TVFSExpression {
 public:
  TVFSExpressionNode* Root() const override { return m_root; }
  // Takes no ownership; the node must stay alive as long as it is the root.
  void SetRoot(TVFSExpressionNode* root) override { m_root = root; }
  // Hands out the live list, so changes the caller makes to it change the filter itself. Null
  // means the node is not an AND.
  std::vector<TVFSExpressionNode*>* AndOperands(TVFSExpressionNode* node) override {
    auto* n = as_node(node);
    return n && n->Kind == NodeKind::And ? &n->Operands : nullptr;
  }

  // Adds one condition for each pair of usable condition node and index whose first column is the
  // node's field. Two comparisons on Qty and three indexes starting with Qty can thus give six
  // conditions for the scan to choose from.
  void AddIndexConditions(TVFSScanSearchConditionArray& conditions, const TVFSIndexDefs& index_defs,
                          std::int32_t session_id) override {
    m_nodes.clear();
    collect(m_root, m_nodes);
    // A key has the layout of a whole record, with the value at its field's offset. At least one
    // byte is kept so that there is always a buffer to point to.
    const auto size = static_cast<std::size_t>(std::max(m_record_size, 1));
    for (FilterNode* n : m_nodes) {
      for (std::int32_t i = 0; i < index_defs.GetCount(); ++i) {
        const TVFSIndexDef* def = index_defs.GetIndexDef(i);
        if (!usable_index(*def, session_id) || def->GetColumnCount() == 0) continue;
        if (!same_field(def->GetColumn(0), n->Field)) continue;
        m_key.assign(size, 0);
        bool partial = false, covers = false;
        const std::uint8_t kind = condition_for(*n, def->GetColumn(0), m_key.data(), partial, covers);
        // This index cannot serve the node; another one still may.
        if (kind == sk::Expression) continue;
        auto c = std::make_unique<TVFSScanSearchCondition>();
        c->SetKey(m_key.data(), m_record_size);
        c->Kind = kind;
        // Only the leading column is bound here; ExtendIndexCondition adds further ones.
        c->KeyColumnCount = 1;
        c->IndexID = def->ObjectID;
        c->PartialKey = partial;
        c->Droppable = true;
        // Only a node answered completely by the range is listed as covered. The others must still
        // be evaluated on the records the range yields.
        if (covers) {
          c->Expressions.push_back(this);
          c->CoveredNodes.push_back(n);
        }
        conditions.AddOwnedCondition(std::move(c));
      }
    }
  }

  // Binds one more index column. This needs a full equality on the columns so far, since only then
  // are the matching keys sorted by the next column. With an index on City and Age, City = 'Rome'
  // can be extended by Age > 30: the kind becomes After and the column count goes from 1 to 2.
  // While the kind stays Equal, a further call can add another column.
  bool ExtendIndexCondition(TVFSScanSearchCondition& condition, const TVFSIndexDef& index_def,
                            std::int32_t session_id) override {
    if (condition.Kind != sk::Equal || condition.PartialKey || !condition.Key ||
        condition.KeySize < m_record_size || !usable_index(index_def, session_id))
      return false;
    // The number of bound columns is also the zero-based position of the next one.
    const std::int32_t k = condition.KeyColumnCount;
    if (k <= 0 || k >= index_def.GetColumnCount()) return false;
    const TVFSIndexColumn& column = index_def.GetColumn(k);
    std::vector<FilterNode*> nodes;
    collect(m_root, nodes);
    for (FilterNode* n : nodes) {
      if (!same_field(column, n->Field)) continue;
      // A node that already shaped the range must not be used for it twice.
      if (std::find(condition.CoveredNodes.begin(), condition.CoveredNodes.end(), n) != condition.CoveredNodes.end())
        continue;
      // condition_for writes into the key, so it works on a copy and the condition stays untouched
      // unless the node is accepted.
      std::vector<unsigned char> key(static_cast<unsigned char*>(condition.Key),
                                     static_cast<unsigned char*>(condition.Key) + m_record_size);
      bool partial = false, covers = false;
      const std::uint8_t kind = condition_for(*n, column, key.data(), partial, covers);
      // A partial text match is not taken as a further column; the node is left to be evaluated.
      if (kind == sk::Expression || partial) continue;
      std::memcpy(condition.Key, key.data(), key.size());
      condition.Kind = kind;
      condition.KeyColumnCount = k + 1;
      if (covers) {
        condition.Expressions.push_back(this);
        condition.CoveredNodes.push_back(n);
      }
      return true;
    }
    return false;
  }

  bool ParseDefault(const ByteString&) override { return false; }

  void ParseFilter(TVFSCursor& cursor, const ByteString& text, bool case_insensitive, bool partial) override {
    ParseFields(cursor.FieldDefs, text, case_insensitive, partial);
  }

  // Blank and overlong texts are refused before reset, so the earlier tree survives them. A syntax
  // error comes after reset and leaves no root.
  void ParseFields(const TVFSFieldDefs& fields, const ByteString& text, bool case_insensitive, bool partial) {
    bool blank = true;
    for (char c : text)
      if (!std::isspace(static_cast<unsigned char>(c))) blank = false;
    if (blank) Raise(30119, "Blank SQL command");
    if (text.size() > kMaxFilterLength) syntax("filter too long", kMaxFilterLength);
    reset(fields, case_insensitive, partial);
    Parser parser(text, fields, m_pool);
    m_root = parser.parse();
  }

  // Field names are separated by semicolons, trimmed, and matched to the values by position. Empty
  // names are dropped, so "Name; City;" needs two values.
  void BuildLocateCondition(TVFSCursor& cursor, const std::string& field_names, bool case_insensitive, bool partial,
                            const std::vector<const TVFSVariant*>& values) override {
    reset(cursor.FieldDefs, case_insensitive, partial);
    std::vector<std::string> names;
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = field_names.find(';', start);
      std::string name = field_names.substr(start, end == std::string::npos ? std::string::npos : end - start);
      while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
      while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.erase(name.begin());
      if (!name.empty()) names.push_back(name);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (names.empty() || names.size() != values.size())
      RaiseFmt(30122, "Locate needs one value per field: %d fields, %d values", static_cast<int>(names.size()),
               static_cast<int>(values.size()));
    auto* and_node = make(NodeKind::And);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!values[i]) Raise(10414, "Nil pointer occured");
      // A NULL value becomes a null test, because an equality with NULL would be unknown for every
      // record.
      and_node->Operands.push_back(comparison(names[i], *values[i], values[i]->IsNull() ? "IS NULL" : "="));
    }
    // A single comparison becomes the root itself; the And node then just stays in the pool.
    m_root = and_node->Operands.size() == 1 ? and_node->Operands[0] : and_node;
  }

  // Case-insensitive and partial matching are off for this form. The value is not looked at when
  // op is a null test.
  void BuildFieldComparison(TVFSCursor& cursor, const std::string& field_name, const TVFSVariant& value,
                            const std::string& op) override {
    reset(cursor.FieldDefs, false, false);
    m_root = comparison(field_name, value, op);
  }

  // Keeps only the pointer: the caller's buffer must stay alive while the expression is evaluated.
  // Each build resets it to null, so it must be set again afterwards.
  void SetRecordBuffer(const void* buffer, std::int32_t /*kind*/) override { m_buffer = buffer; }

  // An AND whose operands have all been taken out through AndOperands also counts as empty.
  bool IsEmpty() const override {
    if (!m_root) return true;
    const auto* n = static_cast<const FilterNode*>(m_root);
    return n->Kind == NodeKind::And && n->Operands.empty();
  }

  // Unknown counts as false, so a record with a NULL in Qty matches neither Qty = 1 nor NOT Qty =
  // 1.
  bool GetBooleanValue() override {
    const auto* root = static_cast<const FilterNode*>(m_root);
    if (root && root->Kind == NodeKind::Literal) Raise(30110, "Value is Null");
    return eval(m_root) == kTrue;
  }

  void GetValue(TVFSVariant& result) override {
    const auto* root = static_cast<const FilterNode*>(m_root);
    if (root && root->Kind == NodeKind::Literal) {
      result.Assign(root->Value, true);
      return;
    }
    // Unlike GetBooleanValue, this keeps unknown apart from false by leaving the logical value
    // cleared.
    const Truth t = eval(m_root);
    result.Clear(bft::Logical);
    if (t != kUnknown) result.SetAsLogical(t == kTrue ? 1 : 0);
  }

 private:
  FilterNode* make(NodeKind kind) {
    m_pool.push_back(std::make_unique<FilterNode>());
    m_pool.back()->Kind = kind;
    return m_pool.back().get();
  }
  // Clearing the pool frees every node, so the root and the buffer are dropped with it. m_fields
  // must be set before comparison is called, as field_ref looks names up there.
  void reset(const TVFSFieldDefs& fields, bool case_insensitive, bool partial) {
    m_pool.clear();
    m_root = nullptr;
    m_case_insensitive = case_insensitive;
    m_partial = partial;
    m_record_size = fields.GetMemoryRecordSize();
    m_fields = &fields;
    m_buffer = nullptr;
  }
  // Builds a node from an operator given as text, which must match exactly, including the upper
  // case and single blanks of IS NOT NULL.
  FilterNode* comparison(const std::string& name, const TVFSVariant& value, const std::string& op_text) {
    FilterNode* n = nullptr;
    if (op_text == "IS NULL" || op_text == "IS NOT NULL") {
      n = make(op_text == "IS NULL" ? NodeKind::IsNull : NodeKind::IsNotNull);
    } else {
      n = make(NodeKind::Compare);
      if (op_text == "=") n->Operator = opEq;
      else if (op_text == "<>" || op_text == "!=") n->Operator = opNe;
      else if (op_text == "<") n->Operator = opLt;
      else if (op_text == ">") n->Operator = opGt;
      else if (op_text == "<=") n->Operator = opLe;
      else if (op_text == ">=") n->Operator = opGe;
      else RaiseFmt(30121, "Filter expression error: unknown operator '%s' at position %d", op_text, 1);
      n->Value.Assign(value, true);
    }
    n->Field = field_ref(name);
    return n;
  }
  // A field of the cursor the tree is being built for.
  FieldRef field_ref(const std::string& name) const {
    const std::int32_t no = m_fields ? m_fields->IndexOfName(name) : -1;
    if (no < 0) RaiseFmt(30343, "Field '%s' not found", name);
    const TVFSFieldDef* f = m_fields->GetItem(no);
    if (IsBlobBaseType(f->BaseFieldType))
      RaiseFmt(30121, "Filter expression error: BLOB field '%s' cannot be compared at position %d", name, 1);
    return {no, f->BaseFieldType, f->MemoryOffset, f->MemoryDataSize, f->Name};
  }

  bool usable_index(const TVFSIndexDef& def, std::int32_t session_id) const {
    // A temporary index serves only the session it belongs to.
    return !def.Temporary || def.SessionID == session_id;
  }
  // Names compare without case; a name with characters past ASCII only
  // matches itself exactly.
  static bool same_field(const TVFSIndexColumn& column, const FieldRef& field) {
    const WideString& name = column.FieldName;
    if (name.size() != field.Name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char16_t w = name[i];
      const auto c = static_cast<unsigned char>(field.Name[i]);
      if (w == c) continue;
      if (w >= 0x80 || c >= 0x80 || std::toupper(static_cast<int>(w)) != std::toupper(c)) return false;
    }
    return true;
  }
  // Fills the key's part for the node's field and answers the condition
  // kind in the index's own order (sk::Expression: no index condition).
  // covers: the index range holds exactly the node's records. A bound on
  // the NULL side of a column (NULL sorts first, last when descending) also
  // reaches the NULL keys, which the comparison does not hold: the node
  // stays to be checked.
  std::uint8_t condition_for(const FilterNode& n, const TVFSIndexColumn& column, unsigned char* key, bool& partial,
                             bool& covers) const {
    partial = false;
    covers = true;
    const bool text = IsStringBaseType(n.Field.Type);
    // An index sorted by another case rule orders texts differently from the comparison, so its
    // ranges would hold the wrong records.
    if (text && column.CaseInsensitive != m_case_insensitive) return sk::Expression;
    if (n.Kind == NodeKind::IsNull || n.Kind == NodeKind::IsNotNull) {
      // The key for both null tests is NULL itself. IS NULL takes the keys equal to it; IS NOT
      // NULL takes the rest, which lie after NULL in an ascending column and before it in a
      // descending one.
      SetBufferBit(true, n.Field.No, key);
      std::memset(key + n.Field.Offset, 0, static_cast<std::size_t>(n.Field.Size));
      if (n.Kind == NodeKind::IsNull) return sk::Equal;
      return column.Descending ? sk::Before : sk::After;
    }
    if (n.Kind != NodeKind::Compare || n.Operator == opNe) return sk::Expression;
    // Partial matching applies to equality only, as in eval; a range with a partial key would not
    // agree with it.
    if (text && m_partial && n.Operator != opEq) return sk::Expression;
    // The converted literal does not depend on the index, so it is made once and shared by all
    // indexes tried.
    if (!n.KeyMade) {
      n.KeyValue = literal_as_field(n.Value, n.Field);
      n.KeyMade = true;
    }
    const std::vector<unsigned char>& value = n.KeyValue;
    if (value.empty()) return sk::Expression;
    SetBufferBit(false, n.Field.No, key);
    std::memcpy(key + n.Field.Offset, value.data(), value.size());
    partial = text && m_partial;
    Op op = n.Operator;
    // In a descending column larger values come first, so Qty > 5 becomes the range before the
    // key.
    if (column.Descending) op = mirror(op);
    // Ascending, Qty < 5 also reaches the NULL keys at the front and is not covered, while Qty > 5
    // is. Descending, Qty > 5 has been mirrored to opLt and stays clear of the NULLs at the end,
    // so it is covered.
    covers = op == opEq || (column.Descending ? (op == opLt || op == opLe) : (op == opGt || op == opGe));
    switch (op) {
      case opEq: return sk::Equal;
      case opLt: return sk::Before;
      case opGt: return sk::After;
      case opLe: return sk::BeforeOrEqual;
      case opGe: return sk::AfterOrEqual;
      default: return sk::Expression;
    }
  }
  // Walks through AND nodes only, because each of their conditions must hold for every match. From
  // A = 1 AND (B = 2 OR C = 3) only the first is collected: neither side of the OR limits the
  // result alone.
  static void collect(TVFSExpressionNode* node, std::vector<FilterNode*>& out) {
    auto* n = as_node(node);
    if (!n) return;
    if (n->Kind == NodeKind::And) {
      for (TVFSExpressionNode* o : n->Operands) collect(o, out);
    } else if (n->Kind == NodeKind::Compare || n->Kind == NodeKind::IsNull || n->Kind == NodeKind::IsNotNull) {
      out.push_back(n);
    }
  }

  Truth eval(TVFSExpressionNode* node) const {
    auto* n = as_node(node);
    // No tree means no restriction.
    if (!n) return kTrue;
    switch (n->Kind) {
      case NodeKind::And: {
        // False decides at once, even after an unknown; otherwise one unknown makes the whole AND
        // unknown.
        Truth r = kTrue;
        for (TVFSExpressionNode* o : n->Operands) {
          const Truth t = eval(o);
          if (t == kFalse) return kFalse;
          if (t == kUnknown) r = kUnknown;
        }
        return r;
      }
      case NodeKind::Or: {
        // The counterpart of AND: true decides at once, and an unknown remains only if no operand
        // is true.
        Truth r = kFalse;
        for (TVFSExpressionNode* o : n->Operands) {
          const Truth t = eval(o);
          if (t == kTrue) return kTrue;
          if (t == kUnknown) r = kUnknown;
        }
        return r;
      }
      case NodeKind::Not: {
        const Truth t = eval(n->Operands.at(0));
        return t == kUnknown ? kUnknown : (t == kTrue ? kFalse : kTrue);
      }
      case NodeKind::Literal: return kUnknown;
      case NodeKind::IsNull:
      case NodeKind::IsNotNull: {
        const bool null = field_null(n->Field);
        // A null test is never unknown. For IS NOT NULL on a filled field both sides of the
        // comparison are false, which makes them equal and the result true.
        return (null == (n->Kind == NodeKind::IsNull)) ? kTrue : kFalse;
      }
      case NodeKind::Compare: {
        // Tested first, so neither the field's bytes nor the literal's data are compared when one
        // side is NULL.
        if (field_null(n->Field) || n->Value.IsNull()) return kUnknown;
        const unsigned char* data = static_cast<const unsigned char*>(m_buffer) + n->Field.Offset;
        // -1 compares the whole values. A partial match limits the comparison to the literal's
        // length: 'Ab' gives 2 and so matches 'Abel'.
        std::int32_t count = -1;
        if (m_partial && n->Operator == opEq && IsStringBaseType(n->Field.Type) && n->Value.IsString())
          count = n->Value.GetTextLength();
        const std::uint8_t r = CompareValueBuffers(data, n->Value.Data(), n->Field.Type, n->Value.DataType(), false,
                                                   false, count, m_case_insensitive);
        // The comparison result is read as 0 for equal, 1 for field less and 2 for field greater,
        // so <= is anything but 2.
        switch (n->Operator) {
          case opEq: return r == 0 ? kTrue : kFalse;
          case opNe: return r != 0 ? kTrue : kFalse;
          case opLt: return r == 1 ? kTrue : kFalse;
          case opGt: return r == 2 ? kTrue : kFalse;
          case opLe: return r != 2 ? kTrue : kFalse;
          case opGe: return r != 1 ? kTrue : kFalse;
        }
        return kFalse;
      }
    }
    return kFalse;
  }
  bool field_null(const FieldRef& f) const {
    // Catches evaluation before SetRecordBuffer; a null buffer has no bits to read.
    if (!m_buffer) Raise(30140, "Value is Null");
    return GetBufferBit(f.No, m_buffer);
  }

  std::vector<std::unique_ptr<FilterNode>> m_pool;
  TVFSExpressionNode* m_root = nullptr;
  const void* m_buffer = nullptr;
  std::int32_t m_record_size = 0;
  bool m_case_insensitive = false;
  bool m_partial = false;
  // Scratch of the index-condition walks.
  std::vector<FilterNode*> m_nodes;
  std::vector<unsigned char> m_key;
  // The cursor's fields while a tree is built; not used afterwards.
  const TVFSFieldDefs* m_fields = nullptr;
};

}  // namespace

std::unique_ptr<TVFSExpression> CreateFilterExpression() { return std::make_unique<FilterExpression>(); }

// Needs only field definitions, not a cursor. They may go away after the call, since the nodes
// hold copies of what they use.
std::unique_ptr<TVFSExpression> ParseFilterExpression(const TVFSFieldDefs& fields, const ByteString& text,
                                                      bool case_insensitive, bool partial) {
  auto e = std::make_unique<FilterExpression>();
  e->ParseFields(fields, text, case_insensitive, partial);
  return e;
}

// Must run before CreateExpression is used, and replaces any factory registered earlier.
void RegisterFilterExpressions() { RegisterExpressionFactory([] { return CreateFilterExpression(); }); }

}  // namespace nelvo::sql
