// The expression parser: recursive descent with backtracking over the
// tokens of a TVFSLexer, with a memo so that no rule runs twice at one token.
#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>

#include "sqlbase/convert.h"
#include "sqlbase/excepts.h"
#include "sql/datetime.h"
#include "sql/expression.h"
#include "sql/query.h"
#include "sql/sql_command.h"

namespace nelvo::sql {

namespace {

std::int16_t word_id(const char* w) {
  const WideString text = ansi_to_wide(w);
  return static_cast<std::int16_t>(FindReservedWord(text));
}

// The reserved words the grammar tests, looked up once by text.
struct Words {
#define NELVO_WORDS(X)                                                                                          \
  X(True, "TRUE") X(False, "FALSE") X(Unknown, "UNKNOWN") X(All, "ALL") X(Any, "ANY") X(Some, "SOME")          \
  X(Exists, "EXISTS") X(Date, "DATE") X(Time, "TIME") X(TimeStamp, "TIMESTAMP") X(Count, "COUNT")             \
  X(Sum, "SUM") X(Avg, "AVG") X(Min, "MIN") X(Max, "MAX") X(Position, "POSITION") X(Pos, "POS")               \
  X(Length, "LENGTH") X(LastAutoinc, "LASTAUTOINC") X(Memory, "MEMORY") X(RowNum, "ROWNUM") X(Power, "POWER") \
  X(Round, "ROUND") X(Upper, "UPPER") X(Lower, "LOWER") X(Trim, "TRIM") X(LTrim, "LTRIM") X(RTrim, "RTRIM")   \
  X(Substring, "SUBSTRING") X(For, "FOR") X(Coalesce, "COALESCE") X(When, "WHEN") X(Then, "THEN")              \
  X(Else, "ELSE") X(End, "END") X(Abs, "ABS") X(Acos, "ACOS") X(Asin, "ASIN") X(Atan, "ATAN") X(Ceil, "CEIL")  \
  X(Cos, "COS") X(Exp, "EXP") X(Floor, "FLOOR") X(Log, "LOG") X(Rand, "RAND") X(Sign, "SIGN") X(Sin, "SIN")    \
  X(Sqr, "SQR") X(Sqrt, "SQRT") X(SysDate, "SYSDATE") X(Now, "NOW") X(CurrentTimestamp, "CURRENT_TIMESTAMP")           \
  X(CurrentDate, "CURRENT_DATE") X(CurrentTime, "CURRENT_TIME") X(ToDate, "TODATE") X(ToString, "TOSTRING")   \
  X(Extract, "EXTRACT") X(Year, "YEAR") X(Month, "MONTH") X(Day, "DAY") X(Hour, "HOUR") X(Minute, "MINUTE")     \
  X(Second, "SECOND") X(MimeToBin, "MIMETOBIN")
#define NELVO_FIELD(n, w) std::int16_t n = word_id(w);
  NELVO_WORDS(NELVO_FIELD)
#undef NELVO_FIELD
#undef NELVO_WORDS
};

const Words& W() {
  static const Words words;
  return words;
}

ByteString narrow(const WideString& s) { return wide_to_ansi(s); }

constexpr const char* kBooleanExpected = "Boolean expression expected, but '%s' found at line %d, column %d";
constexpr const char* kArgumentExpected = "Argument expected for function '%s' at line %d, column %d";
constexpr const char* kFormatExpected = "Const DateFormat string expected, but '%s' found at line %d, column %d";
constexpr const char* kStringArgumentExpected =
    "String argument expected for function '%s', but '%s' found at line %d, column %d";

std::mutex g_autoinc_lock;
TVFSAutoincSourceFactory g_autoinc_factory;  // guarded by g_autoinc_lock

TVFSSubqueryFactory& subquery_factory() {
  static TVFSSubqueryFactory factory = nullptr;
  return factory;
}

}  // namespace

void RegisterSubqueryFactory(TVFSSubqueryFactory factory) { subquery_factory() = factory; }

std::int32_t& StatementParseNesting() {
  thread_local std::int32_t nesting = 0;
  return nesting;
}

bool& PredictiveExpressionParsing() {
  thread_local bool on = true;
  return on;
}

std::size_t& LastExpressionParseNodes() {
  thread_local std::size_t nodes = 0;
  return nodes;
}

void RegisterAutoincSourceFactory(TVFSAutoincSourceFactory factory) {
  std::lock_guard lock(g_autoinc_lock);
  g_autoinc_factory = std::move(factory);
}

class ExpressionParser {
 public:
  ExpressionParser(TVFSSQLExpression& e, TVFSLexer& lx) : m_e(e), m_lx(lx) {
    if (m_lx.CurrentCommand < 0 || m_lx.CurrentCommand >= m_lx.CommandCount) Raise(30118, "No current SQL command");
    const TSQLCommand& c = m_lx.Commands[static_cast<std::size_t>(m_lx.CurrentCommand)];
    m_count = c.TokenCount;
    m_tokens = c.Tokens.data();
    m_pos = std::clamp(c.Position, 0, m_count);
    m_failed.assign(static_cast<std::size_t>(m_count) + 1, 0);
    load();
  }

  // Frees every node built and not handed out: given-up results, results
  // kept for reuse, and on an error the partial trees. Each is freed alone
  // (its operands are freed as nodes of their own).
  ~ExpressionParser() {
    m_lx.SetPosition(m_pos);
    LastExpressionParseNodes() = m_built.size();
    // The predictive path built the handed-out tree and nothing else.
    if (m_whole && m_result && !m_discarded) return;
    // The handed-out tree's nodes, in an open-addressing set of pointers
    // kept at most half full (a power of two).
    std::size_t size = 16, count = 0;
    while (size < 2 * m_built.size() + 2) size *= 2;
    std::vector<TVFSExprNode*>& kept = m_lease->kept;
    kept.assign(size, nullptr);
    auto slot_of = [&](TVFSExprNode* n) {
      std::size_t i = (reinterpret_cast<std::uintptr_t>(n) >> 4) * 0x9E3779B97F4A7C15ull & (size - 1);
      while (kept[i] && kept[i] != n) i = (i + 1) & (size - 1);
      return i;
    };
    std::vector<TVFSExprNode*>& stack = m_lease->stack;
    stack.clear();
    if (m_result) stack.push_back(m_result);
    while (!stack.empty()) {
      TVFSExprNode* n = stack.back();
      stack.pop_back();
      if (kept[slot_of(n)]) continue;  // reached before: its operands are in
      if (2 * (count + 1) > size) {
        std::vector<TVFSExprNode*>& old = m_lease->old_kept;
        old.assign(size * 2, nullptr);
        old.swap(kept);
        size *= 2;
        for (TVFSExprNode* k : old)
          if (k) kept[slot_of(k)] = k;
      }
      kept[slot_of(n)] = n;
      ++count;
      for (TVFSExpressionNode* c : n->Operands) stack.push_back(static_cast<TVFSExprNode*>(c));
    }
    for (TVFSExprNode* n : m_built) {
      if (!n || kept[slot_of(n)]) continue;
      n->Operands.clear();
      delete n;
    }
  }

  // The result leaves the parser's keeping.
  TVFSExprNode* hand_out(TVFSExprNode* root) {
    m_result = root;
    m_lx.SetPosition(m_pos);
    return root;
  }

  TVFSExprNode* condition() {
    return memo(kCondition, [&] { return condition_body(); });
  }
  // The row value of UPDATE's row form: a subquery giving the values of one
  // row (any number of columns).
  TVFSExprNode* row_value() {
    if (!starts_subquery()) expected(30494, "(SELECT");
    return subquery(false, false);
  }

  TVFSExprNode* value_expression() {
    return memo(kValue, [&] { return value_body(); });
  }


  const TToken& token() const { return *m_t; }
  [[noreturn]] void found(std::int32_t code, const char* format) {
    RaiseFmt(code, format, narrow(m_t->Text), m_t->Line, m_t->Column);
  }

 private:
  using N = TVFSExprNode;
  enum Rule : int { kValue = 0, kCondition = 1 };

  // --- tokens ------------------------------------------------------------------------------------
  [[gnu::always_inline]] void load() {
    const std::int32_t p = m_pos;
    if (p >= 0 && p < m_count) [[likely]] {
      m_t = &m_tokens[p];
      return;
    }
    load_end();
  }
  [[gnu::noinline]] void load_end() {
    const TSQLCommand& c = m_lx.Commands[static_cast<std::size_t>(m_lx.CurrentCommand)];
    // Past the end: no token, at the place of the last one.
    m_end = TToken{};
    if (c.TokenCount > 0) {
      m_end.Line = c.Tokens.back().Line;
      m_end.Column = c.Tokens.back().Column;
    }
    m_t = &m_end;
  }
  std::int32_t pos() const { return m_pos; }
  void restore(std::int32_t p) {
    m_pos = p;
    load();
  }
  [[gnu::always_inline]] void next() {
    if (m_pos < m_count) ++m_pos;
    load();
  }
  bool is(std::uint8_t type) const { return m_t->TokenType == type; }
  bool word(std::int16_t id) const {
    return id >= 0 && m_t->TokenType == tktReservedWord && m_t->ReservedWord == id;
  }
  bool sign(const char16_t* s) const {
    if (m_t->TokenType != tktString) return false;
    const WideString& t = m_t->Text;
    std::size_t i = 0;
    for (; s[i]; ++i)
      if (i >= t.size() || t[i] != s[i]) return false;
    return i == t.size();
  }
  const TVFSVariant* param() const {
    return m_t->TokenType == tktParameter && m_t->ParamValue ? m_t->ParamValue.get() : nullptr;
  }

  [[noreturn]] void expected(std::int32_t code, const char* what) {
    RaiseFmt(code, kTokenExpected, what, narrow(m_t->Text), m_t->Line, m_t->Column);
  }
  [[noreturn]] void argument(std::int32_t code, const char* function) {
    RaiseFmt(code, kArgumentExpected, function, m_t->Line, m_t->Column);
  }
  [[noreturn]] void too_deep(std::int32_t limit) {
    RaiseFmt(30520, "Expression too deeply nested (limit %d) at line %d, column %d", limit, m_t->Line, m_t->Column);
  }
  [[noreturn]] void no_subqueries() {
    RaiseFmt(30522, "Subqueries are not available in this expression at line %d, column %d", m_t->Line,
             m_t->Column);
  }

  // --- nodes -------------------------------------------------------------------------------------
  // The node as T when it is one, else nil: T is a final class, so its exact
  // type says as much as a dynamic cast, for less.
  template <typename T>
  static T* exactly(N* n) {
    static_assert(std::is_final_v<T>);
    return n && typeid(*n) == typeid(T) ? static_cast<T*>(n) : nullptr;
  }
  template <typename T, typename... Args>
  [[gnu::flatten]] T* make(Args&&... args) {
    m_built.push_back(nullptr);  // room first: the node is never lost
    auto* node = new T(std::forward<Args>(args)...);
    m_built.back() = node;
    return node;
  }
  TVFSExprNodeConst* constant() { return make<TVFSExprNodeConst>(); }
  // The constant of the parameter marker at the current token, which it
  // passes; it keeps the marker's value for a run with new values.
  TVFSExprNodeConst* bound_constant(const TVFSVariant& v) {
    auto* c = constant();
    c->Value.Assign(v, true);
    c->Bound = m_t->ParamValue;
    next();
    return c;
  }

  // Gives up a node: a value expression or condition built at some token is
  // kept to be handed out again when its rule comes back to that token; any
  // other node is freed, keeping such results among its descendants.
  void discard(N* n) {
    if (!n) return;
    m_discarded = true;
    if (const Span* span = m_span.find(n)) {
      const auto key = static_cast<std::size_t>(span->key);
      if (key >= m_parked.size()) m_parked.resize(key + 1, Parked{nullptr, 0});
      m_parked[key] = Parked{n, span->end};
      return;
    }
    // Freed with the parser: every built node is freed there on its own.
    for (TVFSExpressionNode* c : n->Operands) discard(static_cast<N*>(c));
    n->Operands.clear();
  }
  // A node changed in place is no longer what its rule built.
  void changed(N* n) { m_span.erase(n); }

  // Result node -> where its rule ran (token * 2 + rule) and the token after
  // it: open addressing over the node's address, kept at most half full.
  struct Span {
    N* node;
    std::int64_t key;
    std::int32_t end;
  };
  class SpanMap {
   public:
    SpanMap(std::vector<Span>& slots, std::vector<Span>& spare) : m_slots(slots), m_spare(spare) {
      m_slots.clear();
    }
    const Span* find(N* n) const {
      if (m_slots.empty()) return nullptr;
      for (std::size_t i = slot(n);; i = (i + 1) & (m_slots.size() - 1)) {
        if (m_slots[i].node == n) return &m_slots[i];
        if (!m_slots[i].node) return nullptr;
      }
    }
    void set(N* n, std::int64_t key, std::int32_t end) {
      if (2 * (m_used + 1) > m_slots.size()) grow();
      std::size_t i = slot(n);
      std::size_t free = SIZE_MAX;
      for (;; i = (i + 1) & (m_slots.size() - 1)) {
        if (m_slots[i].node == n) {
          m_slots[i].key = key;
          m_slots[i].end = end;
          return;
        }
        if (m_slots[i].node == gone() && free == SIZE_MAX) free = i;
        if (!m_slots[i].node) break;
      }
      if (free == SIZE_MAX) {
        free = i;
        ++m_used;
      }
      m_slots[free] = Span{n, key, end};
    }
    void erase(N* n) {
      if (m_slots.empty()) return;
      for (std::size_t i = slot(n);; i = (i + 1) & (m_slots.size() - 1)) {
        if (m_slots[i].node == n) {
          m_slots[i].node = gone();
          return;
        }
        if (!m_slots[i].node) return;
      }
    }

   private:
    static N* gone() { return reinterpret_cast<N*>(alignof(N)); }
    std::size_t slot(N* n) const {
      return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(n) >> 4) * 0x9E3779B97F4A7C15ull) &
             (m_slots.size() - 1);
    }
    void grow() {
      m_spare.assign(std::max<std::size_t>(64, m_slots.size() * 4), Span{nullptr, 0, 0});
      m_spare.swap(m_slots);
      m_used = 0;
      for (const Span& s : m_spare)
        if (s.node && s.node != gone()) set(s.node, s.key, s.end);
    }
    std::vector<Span>& m_slots;
    std::vector<Span>& m_spare;
    std::size_t m_used = 0;  // slots holding a node or a tombstone
  };

  template <typename F>
  N* memo(Rule rule, F body) {
    const std::int32_t p = pos();
    const std::int64_t key = static_cast<std::int64_t>(p) * 2 + rule;
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << rule);
    if (m_failed[static_cast<std::size_t>(p)] & bit) return nullptr;
    if (static_cast<std::size_t>(key) < m_parked.size() && m_parked[static_cast<std::size_t>(key)].node) {
      Parked& slot = m_parked[static_cast<std::size_t>(key)];
      const Parked parked = slot;
      slot = Parked{nullptr, 0};
      restore(parked.end);
      return parked.node;
    }
    N* n = body();
    if (!n) {
      m_failed[static_cast<std::size_t>(p)] |= bit;
      restore(p);
      return nullptr;
    }
    m_span.set(n, key, pos());
    return n;
  }

  struct Nest {
    explicit Nest(ExpressionParser& p) : parser(p) {
      if (++parser.m_nesting + StatementParseNesting() > kMaxExpressionNesting)
        parser.too_deep(kMaxExpressionNesting);
    }
    ~Nest() { --parser.m_nesting; }
    ExpressionParser& parser;
  };
  struct ChainScope {
    explicit ChainScope(ExpressionParser& p) : parser(p), saved(p.m_chain) {}
    ~ChainScope() { parser.m_chain = saved; }
    ExpressionParser& parser;
    std::int32_t saved;
  };
  void chain_step() {
    if (++m_chain > kMaxExpressionDepth) too_deep(kMaxExpressionDepth);
  }

  // --- conditions --------------------------------------------------------------------------------
  N* condition_body() {
    ChainScope chain(*this);
    N* r = and_term();
    if (!r) return nullptr;
    while (word(rw::Or)) {
      next();
      N* term = and_term();
      if (!term) found(30070, kBooleanExpected);
      chain_step();
      r = make<TVFSExprNodeBoolean>(op::Or, false, true, r, term);
    }
    return r;
  }

  N* and_term() {
    N* first = not_term();
    if (!first || !word(rw::And)) return first;
    auto* a = make<TVFSExprNodeBoolean>(op::And, false, true, first);
    while (word(rw::And)) {
      next();
      N* term = not_term();
      if (!term) found(30069, kBooleanExpected);
      a->AddOperand(term);
    }
    return a;
  }

  N* not_term() {
    const std::int32_t p = pos();
    const bool negate = word(rw::Not);
    if (negate) next();
    N* t = truth_term();
    if (!t) {
      restore(p);
      return nullptr;
    }
    return negate ? make<TVFSExprNodeBoolean>(op::Not, false, true, t) : t;
  }

  N* truth_term() {
    N* t = primary_condition();
    if (!t || !word(rw::Is)) return t;
    next();
    bool negate = false;
    if (word(rw::Not)) {
      negate = true;
      next();
    }
    enum { kTrue, kFalse, kUnknown } kind;
    if (word(m_w.True))
      kind = kTrue;
    else if (word(m_w.False))
      kind = kFalse;
    else if (word(m_w.Unknown))
      kind = kUnknown;
    else
      expected(30067, "TRUE, FALSE or UNKNOWN");
    next();
    if (kind == kUnknown) return make<TVFSExprNodeBoolean>(negate ? op::IsNotNull : op::IsNull, false, true, t);
    if ((kind == kTrue) != negate) return t;
    return make<TVFSExprNodeBoolean>(op::Not, false, true, t);
  }

  N* primary_condition() {
    const std::int32_t p = pos();
    if (N* n = predicate()) return n;
    if (is(tktLeftParenthesis)) {
      Nest nest(*this);
      next();
      if (N* c = condition()) {
        next();  // the closing parenthesis; the lexer balanced them
        return c;
      }
      restore(p);
      if (N* n = predicate()) return n;
    }
    restore(p);
    return operand();
  }

  static bool comparison_code(const TToken& t, std::uint8_t& code) {
    if (t.TokenType != tktString) return false;
    if (t.Text == u"=") code = op::Equal;
    else if (t.Text == u"<>") code = op::NotEqual;
    else if (t.Text == u">") code = op::Greater;
    else if (t.Text == u"<") code = op::Less;
    else if (t.Text == u">=") code = op::GreaterEqual;
    else if (t.Text == u"<=") code = op::LessEqual;
    else return false;
    return true;
  }

  N* predicate() {
    const std::int32_t p = pos();
    if (N* b = boolean_literal()) return b;
    std::uint8_t code = 0;
    // Quantified comparison and plain comparison.
    if (N* left = operand()) {
      if (comparison_code(*m_t, code)) {
        next();
        if (word(m_w.All) || word(m_w.Any) || word(m_w.Some)) {
          const std::uint8_t quantifier = word(m_w.All) ? 1 : 2;
          next();
          if (!starts_subquery()) expected(30340, "(");
          N* sub = subquery(true, false);
          auto* c = make<TVFSExprNodeComparison>(code, false, m_e.CaseInsensitive, m_e.NullAware, left, sub);
          c->Quantifier = quantifier;
          return c;
        }
        if (N* right = operand()) return comparison(code, left, right);
      }
      discard(left);
    }
    restore(p);
    // LIKE
    if (N* left = operand()) {
      const bool negate = word(rw::Not);
      if (negate) next();
      if (word(rw::Like)) {
        next();
        if (N* pattern = operand()) return like(negate, left, pattern);
      }
      discard(left);
    }
    restore(p);
    // IS [NOT] NULL
    if (N* left = operand()) {
      if (word(rw::Is)) {
        next();
        const bool negate = word(rw::Not);
        if (negate) next();
        if (word(rw::Null)) {
          next();
          return make<TVFSExprNodeBoolean>(negate ? op::IsNotNull : op::IsNull, false, true, left);
        }
      }
      discard(left);
    }
    restore(p);
    // BETWEEN
    if (N* left = operand()) {
      const bool negate = word(rw::Not);
      if (negate) next();
      if (word(rw::Between)) {
        next();
        if (N* low = operand()) {
          if (word(rw::And)) {
            next();
            if (N* high = operand())
              return make<TVFSExprNodeBoolean>(negate ? op::NotBetween : op::Between, false, true, left, low, high);
          }
          discard(low);
        }
      }
      discard(left);
    }
    restore(p);
    // IN
    if (N* left = operand()) {
      const bool negate = word(rw::Not);
      if (negate) next();
      if (word(rw::In)) {
        next();
        if (starts_subquery()) {
          N* sub = subquery(true, false);
          return make<TVFSExprNodeBoolean>(negate ? op::NotIn : op::In, false, true, left, sub);
        }
        if (is(tktLeftParenthesis)) {
          Nest nest(*this);
          next();
          std::vector<N*> values;
          bool ok = true;
          while (true) {
            N* v = value_expression();
            if (!v) {
              ok = false;
              break;
            }
            values.push_back(v);
            if (is(tktComma)) {
              next();
            } else if (is(tktRightParenthesis)) {
              next();
              break;
            }
          }
          if (ok) {
            auto* in = make<TVFSExprNodeBoolean>(negate ? op::NotIn : op::In, false, true, left);
            for (N* v : values) in->AddOperand(v);
            return in;
          }
          for (N* v : values) discard(v);
        }
      }
      discard(left);
    }
    restore(p);
    if (word(m_w.Exists)) {
      next();
      // EXISTS ((SELECT ...)): the extra parentheses around the subquery are
      // passed over here and each must be closed after it.
      std::int32_t extra = 0;
      while (is(tktLeftParenthesis) && !starts_subquery()) {
        next();
        ++extra;
      }
      if (!starts_subquery()) expected(30341, "(");
      N* node = make<TVFSExprNodeBoolean>(op::Exists, false, true, subquery(false, false));
      for (; extra > 0; --extra) {
        if (!is(tktRightParenthesis))
          RaiseFmt(30492, "Missing symbol ')' at line %d, column %d", m_t->Line, m_t->Column);
        next();
      }
      return node;
    }
    return nullptr;
  }

  // The trailing-asterisk rule of partial filters.
  bool strip_asterisk(N* n) {
    if (!n || typeid(*n) != typeid(TVFSExprNodeConst)) return false;
    TVFSVariant& v = n->Value;
    if (v.IsNull() || !v.IsString()) return false;
    const WideString text = v.IsWideString() ? v.GetAsWideString() : ansi_to_wide(v.GetAsString());
    if (text.empty() || text.back() != u'*') return false;
    if (static_cast<TVFSExprNodeConst*>(n)->Bound) m_e.ValueDependent = true;
    changed(n);
    DropLastCharacter(n);
    return true;
  }

  N* comparison(std::uint8_t code, N* left, N* right) {
    bool partial = false;
    if (m_e.PartialCompare) {
      const bool a = strip_asterisk(left);
      const bool b = strip_asterisk(right);
      partial = a || b;
    }
    // A node is exactly one type: once it is known to be one, the other
    // test is spared (a type that does not match costs a name compare).
    auto* lf = exactly<TVFSExprNodeField>(left);
    auto* lc = lf ? nullptr : exactly<TVFSExprNodeConst>(left);
    auto* rc = exactly<TVFSExprNodeConst>(right);
    auto* rf = rc ? nullptr : exactly<TVFSExprNodeField>(right);
    auto text_or_date = [](const TVFSVariant& v) { return IsStringBaseType(v.DataType()) || v.IsDateTime(); };
    if (code == op::Equal || code == op::NotEqual) {
      TVFSExprNodeField* f = lf ? lf : rf;
      TVFSExprNodeConst* c = lf ? rc : lc;
      if (f && c && c->Value.IsNull() && text_or_date(c->Value)) {
        discard(c);
        return make<TVFSExprNodeBoolean>(code == op::Equal ? op::IsNull : op::IsNotNull, false, true, f);
      }
    }
    bool null_aware = true;
    auto field_vs_const = [&](TVFSExprNodeField* f, TVFSExprNodeConst* c) {
      return f && c && (text_or_date(c->Value) || c->Value.IsNull());
    };
    if (field_vs_const(lf, rc) || field_vs_const(rf, lc)) null_aware = false;
    if ((left->Value.IsString() && right->Value.IsNull()) || (right->Value.IsString() && left->Value.IsNull()))
      null_aware = false;
    return make<TVFSExprNodeComparison>(code, partial, m_e.CaseInsensitive, null_aware, left, right);
  }

  N* like(bool negate, N* subject, N* pattern) {
    WideString escape;
    // Whether the pattern is rewritten depends on its text.
    if (auto* c = exactly<TVFSExprNodeConst>(pattern); c && c->Bound) m_e.ValueDependent = true;
    if (word(rw::Escape)) {
      next();
      if (const TVFSVariant* v = param()) {
        m_e.ValueDependent = true;
        escape = v->IsNull() ? WideString() : (v->IsWideString() ? v->GetAsWideString() : ansi_to_wide(v->GetAsString()));
      } else {
        escape = m_t->Text;
      }
      if (escape.size() != 1)
        RaiseFmt(20294, "Invalid escape character length (should be a single character) at line %d, column %d",
                 m_t->Line, m_t->Column);
      next();
    } else if (exactly<TVFSExprNodeConst>(pattern) && prefix_pattern(pattern->Value)) {
      {
        changed(pattern);
        DropLastCharacter(pattern);
        return make<TVFSExprNodeComparison>(negate ? op::NotEqual : op::Equal, true, m_e.CaseInsensitive, false,
                                            subject, pattern);
      }
    }
    auto* n = make<TVFSExprNodeBoolean>(negate ? op::NotLike : op::Like, escape, false, m_e.CaseInsensitive);
    n->Operands.reserve(2);
    n->AddOperand(subject);
    n->AddOperand(pattern);
    return n;
  }

  // A pattern of at least two characters whose only "%" is its last, and
  // with no "_": LIKE becomes a comparison of the prefix. A narrow text is
  // read in place (the code page maps byte for character, "%" and "_" to
  // themselves).
  static bool prefix_pattern(const TVFSVariant& v) {
    if (v.IsNull() || v.DataType() != bft::String) {
      if (!v.IsNull() && v.IsString()) {
        // Any other text type: as the nodes read it.
        const WideString text = v.GetAsWideString();
        const auto first = text.find(u'%');
        if (!(text.size() >= 2 && first == text.size() - 1)) return false;
        const WideString plain = v.IsWideString() ? text : ansi_to_wide(v.GetAsString());
        return plain.find(u'_') == WideString::npos;
      }
      return false;
    }
    const auto* bytes = static_cast<const char*>(v.Data());
    const std::size_t n = strnlen(bytes, static_cast<std::size_t>(v.DataSize()));
    if (n < 2 || bytes[n - 1] != '%') return false;
    for (std::size_t i = 0; i + 1 < n; ++i)
      if (bytes[i] == '%' || bytes[i] == '_') return false;
    return true;
  }

  // "(" directly followed by SELECT: a subquery where one may stand.
  bool starts_subquery() {
    if (!is(tktLeftParenthesis)) return false;
    const std::int32_t p = pos();
    next();
    const bool select = word(rw::Select);
    restore(p);
    return select;
  }

  // The subquery node made by the statement layer: the lexer is handed over
  // on the query expression inside the "(" and taken back at the ")".
  N* subquery(bool single_column, bool single_row) {
    if (!m_e.AllowSubqueries || !subquery_factory()) no_subqueries();
    // The subquery's constants live in its own statement: a run with new
    // values parses again.
    m_e.ValueDependent = true;
    Nest nest(*this);
    next();  // the "("
    struct Outer {
      explicit Outer(std::int32_t levels) : levels(levels) { StatementParseNesting() += levels; }
      ~Outer() { StatementParseNesting() -= levels; }
      std::int32_t levels;
    } outer(m_nesting);
    m_lx.SetPosition(m_pos);
    m_built.push_back(nullptr);  // room first: the node is never lost
    N* node = subquery_factory()(m_lx, m_e.Query, single_column, single_row);
    m_built.back() = node;
    m_tokens = m_lx.Commands[static_cast<std::size_t>(m_lx.CurrentCommand)].Tokens.data();
    m_pos = std::min(m_lx.GetPosition(), m_count);
    load();
    if (!is(tktRightParenthesis)) expected(30342, ")");
    next();
    return node;
  }

  // A subquery is "(" any number of times, then SELECT.
  void reject_subquery() {
    if (m_e.AllowSubqueries && subquery_factory()) return;  // primary() takes "(" SELECT
    const std::int32_t p = pos();
    std::int32_t depth = 0;
    while (is(tktLeftParenthesis)) {
      if (++depth + m_nesting + StatementParseNesting() > kMaxExpressionNesting) too_deep(kMaxExpressionNesting);
      next();
    }
    if (word(rw::Select)) no_subqueries();
    restore(p);
  }

  N* operand() {
    reject_subquery();
    if (N* n = null_literal()) return n;
    N* n = value_expression();
    // A subquery standing alone as the operand is a single row.
    if (auto* sub = dynamic_cast<TVFSExprNodeSubqueryBase*>(n)) sub->RequireSingleRow();
    return n;
  }

  // --- values ------------------------------------------------------------------------------------
  N* value_body() {
    const std::int32_t p = pos();
    if (N* n = numeric_expression()) return n;
    restore(p);
    // Date arithmetic, date value, string expression.
    if (N* d = date_value()) {
      if (sign(u"+") || sign(u"-")) {
        const bool minus = sign(u"-");
        next();
        N* v;
        {
          Nest nest(*this);
          v = value_expression();
        }
        if (v) {
          N* second = make<TVFSExprNodeArithmetic>(minus ? op::Negate : op::Add, false, true, v);
          return make<TVFSExprNodeArithmetic>(op::Add, false, true, d, second);
        }
      }
      discard(d);
      restore(p);
    }
    if (N* s = string_expression()) {
      const std::int32_t after = pos();
      if (sign(u"-")) {
        next();
        if (N* d = date_value())
          return make<TVFSExprNodeArithmetic>(op::Add, false, true, s,
                                              make<TVFSExprNodeArithmetic>(op::Negate, false, true, d));
      }
      restore(p);
      if (N* d = date_value()) {
        discard(s);
        return d;
      }
      restore(after);
      return s;
    }
    restore(p);
    if (N* d = date_value()) return d;
    restore(p);
    if (N* b = boolean_literal()) return b;
    if (N* n = null_literal()) return n;
    return mime_to_bin();
  }

  N* mime_to_bin() {
    if (!word(m_w.MimeToBin)) return nullptr;
    next();
    if (!is(tktLeftParenthesis)) expected(30479, "(");
    next();
    if (!is(tktQuotedString))
      RaiseFmt(30480, kStringArgumentExpected, "MimeToBin()", narrow(m_t->Text), m_t->Line, m_t->Column);
    auto* c = constant();
    c->Value.Clear(bft::String);
    const ByteString text = narrow(m_t->Text);
    if (!text.empty()) c->Value.SetAsString(text);
    next();
    if (!is(tktRightParenthesis)) expected(30481, ")");
    next();
    return make<TVFSExprNodeBlob>(c);
  }

  // A term is a chain of factors joined by "*" and "/", and a chain read
  // from any of its factors ends where the chain read from its first one
  // ends, or fails where that one fails; whatever follows the chain (the
  // "+"/"-" terms and the "||" check) depends only on where the chain ended.
  // So each term marks every factor start of its chain with the chain's
  // outcome, and a numeric expression that ended in failure after its first
  // term marks that end: a later attempt from any of those starts fails at
  // once instead of building the chain again. Without this a list such as
  // "IN (/ / / … / -)", where a "/" reads as a name as well as an operator,
  // builds the rest of the chain again from every token: time and memory
  // quadratic in its length. The marks hold only for the nesting and chain
  // depth they were made at (the depth limits raise errors, so an attempt at
  // another depth is read again).
  struct ChainMark {
    std::int32_t end = kUnmarked;  // the chain's end, or kChainFails
    std::int32_t depth = 0, chain = 0;  // where the chain was read
    std::int32_t tail_depth = -1, tail_chain = 0;  // a numeric tail failed here, read at these
  };
  static constexpr std::int32_t kUnmarked = -1;
  static constexpr std::int32_t kChainFails = -2;
  std::int32_t depth() const { return m_nesting + StatementParseNesting(); }
  const ChainMark* chain_mark(std::int32_t at) const {
    if (m_chain_marks.empty()) return nullptr;
    const ChainMark& m = m_chain_marks[static_cast<std::size_t>(at)];
    return m.end != kUnmarked && m.depth == depth() && m.chain == m_chain ? &m : nullptr;
  }
  ChainMark& mark_at(std::int32_t at) {
    if (m_chain_marks.empty()) m_chain_marks.assign(static_cast<std::size_t>(m_count) + 1, ChainMark{});
    return m_chain_marks[static_cast<std::size_t>(at)];
  }
  // Marks the factor starts of the term being closed (from `first` on in
  // the list of starts) with its outcome, and drops them from the list.
  void close_chain(std::size_t first, std::int32_t end, std::int32_t chain) {
    for (std::size_t i = first; i < m_chain_starts.size(); ++i) {
      ChainMark& m = mark_at(m_chain_starts[i]);
      m.end = end;
      m.depth = depth();
      m.chain = chain;
    }
    m_chain_starts.resize(first);
  }
  void numeric_tail_failed(std::int32_t at) {
    ChainMark& m = mark_at(at);
    m.tail_depth = depth();
    m.tail_chain = m_chain;
  }
  bool numeric_tail_fails(std::int32_t at) const {
    if (m_chain_marks.empty()) return false;
    const ChainMark& m = m_chain_marks[static_cast<std::size_t>(at)];
    return m.tail_depth == depth() && m.tail_chain == m_chain;
  }

  N* numeric_expression() {
    const std::int32_t p = pos();
    if (const ChainMark* m = chain_mark(p); m && (m->end == kChainFails || numeric_tail_fails(m->end)))
      return nullptr;
    N* first = term();
    if (!first) return nullptr;
    const std::int32_t end = pos();
    if (sign(u"+") || sign(u"-")) {
      auto* sum = make<TVFSExprNodeArithmetic>(op::Add, false, true, first);
      first = sum;
      while (sign(u"+") || sign(u"-")) {
        N* t = term();
        if (!t) {
          numeric_tail_failed(end);
          discard(sum);
          restore(p);
          return nullptr;
        }
        sum->AddOperand(t);
      }
    }
    if (sign(u"||")) {
      numeric_tail_failed(end);
      discard(first);
      restore(p);
      return nullptr;
    }
    return first;
  }

  N* term() {
    const std::int32_t p = pos();
    if (const ChainMark* m = chain_mark(p); m && m->end == kChainFails) return nullptr;
    const std::int32_t chain_at_start = m_chain;
    ChainScope chain(*this);
    N* r = factor();
    if (!r) return nullptr;
    if (!sign(u"*") && !sign(u"/")) return r;
    // The starts of this chain's factors; a factor's own terms push and
    // close theirs above them. An error leaves them behind, harmlessly: the
    // parse ends with it.
    const std::size_t first = m_chain_starts.size();
    m_chain_starts.push_back(p);
    while (sign(u"*") || sign(u"/")) {
      const std::uint8_t code = sign(u"*") ? op::Multiply : op::Divide;
      next();
      const std::int32_t at = pos();
      N* f = factor();
      if (!f) {
        close_chain(first, kChainFails, chain_at_start);
        discard(r);
        restore(p);
        return nullptr;
      }
      m_chain_starts.push_back(at);
      chain_step();
      r = make<TVFSExprNodeArithmetic>(code, false, true, r, f);
    }
    close_chain(first, pos(), chain_at_start);
    return r;
  }

  N* factor() {
    const std::int32_t p = pos();
    bool minus = false;
    if (sign(u"+") || sign(u"-")) {
      minus = sign(u"-");
      next();
    }
    N* n = numeric_primary();
    if (!n) {
      restore(p);
      return nullptr;
    }
    return minus ? make<TVFSExprNodeArithmetic>(op::Negate, false, true, n) : n;
  }

  N* numeric_primary() {
    const std::int32_t p = pos();
    // A text literal (or a text parameter) is what primary() would read
    // here and give up again: skip building it.
    if (is(tktQuotedString)) return numeric_function();
    if (const TVFSVariant* v = param(); v && (IsStringBaseType(v->DataType()) || IsBlobBaseType(v->DataType())))
      return numeric_function();
    if (N* n = primary()) {
      auto* c = exactly<TVFSExprNodeConst>(n);
      if (c && !IsNumericBaseType(c->Value.DataType())) {
        discard(n);
        restore(p);
        return nullptr;
      }
      return n;
    }
    restore(p);
    return numeric_function();
  }

  // A value expression tries a primary as a number and, that failing, as a
  // text at the same token: a primary that failed there at the same depths
  // (which alone decide the limit errors) fails again, so it is not tried
  // twice.
  N* primary() {
    const std::int32_t p = pos();
    const std::int32_t depth = m_nesting + StatementParseNesting();
    if (p == m_primary_failed.pos && depth == m_primary_failed.depth && m_chain == m_primary_failed.chain)
      return nullptr;
    N* n = primary_body();
    if (!n) {
      m_primary_failed = {p, depth, m_chain};
      restore(p);
    }
    return n;
  }

  N* primary_body() {
    const std::int32_t p = pos();
    if (N* n = number()) return n;
    if (N* n = literal()) return n;
    if (N* n = field_reference()) return n;
    restore(p);
    if (N* n = aggregate()) return n;
    if (m_e.AllowSubqueries && starts_subquery()) return subquery(true, false);
    reject_subquery();
    if (N* n = coalesce_or_case()) return n;
    if (is(tktLeftParenthesis)) {
      Nest nest(*this);
      next();
      N* v = value_expression();
      if (v && is(tktRightParenthesis)) {
        next();
        return v;
      }
      discard(v);
      restore(p);
    }
    return cast();
  }

  N* number() {
    if (is(tktInt)) {
      // An integer token is digits only (the lexer makes anything else a
      // float or an error); up to 18 of them are read here, longer ones go
      // through the text conversion with its range check.
      std::int64_t x = 0;
      const WideString& digits = m_t->Text;
      bool plain = !digits.empty() && digits.size() <= 18;
      for (std::size_t i = 0; plain && i < digits.size(); ++i) {
        plain = digits[i] >= u'0' && digits[i] <= u'9';
        x = x * 10 + (digits[i] - u'0');
      }
      if (!plain) {
        TVFSVariant v;
        v.SetAsString(narrow(digits));
        v.ConvertTo(bft::LargeInt);
        x = v.GetAsLargeInt();
      }
      auto* c = constant();
      if (x > -2147483647 && x < 2147483647)
        c->Value.SetAsInteger(static_cast<std::int32_t>(x));
      else
        c->Value.SetAsLargeInt(x);
      next();
      return c;
    }
    if (is(tktFloat)) {
      auto* c = constant();
      c->Value.SetAsString(narrow(m_t->Text));
      c->Value.ConvertTo(bft::Float);
      next();
      return c;
    }
    if (const TVFSVariant* v = param(); v && IsNumericBaseType(v->DataType())) {
      return bound_constant(*v);
    }
    return nullptr;
  }

  N* literal() {
    if (is(tktQuotedString)) {
      auto* c = constant();
      // A text of ASCII characters (no NUL) narrows to the same bytes, so it
      // goes in as the narrow text it would become; any other goes in wide
      // and is narrowed where the code page holds it.
      const WideString& text = m_t->Text;
      bool ascii = !text.empty();
      for (std::size_t i = 0; ascii && i < text.size(); ++i) ascii = text[i] > 0 && text[i] < 0x80;
      if (ascii) {
        ByteString bytes(text.size(), '\0');
        for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = static_cast<char>(text[i]);
        c->Value.Clear(bft::String);
        c->Value.SetAsString(bytes);
      } else {
        c->Value.SetAsWideString(text);
        c->Value.NarrowToAnsi();
      }
      next();
      return c;
    }
    if (const TVFSVariant* v = param(); v && (IsStringBaseType(v->DataType()) || IsBlobBaseType(v->DataType()))) {
      return bound_constant(*v);
    }
    if (!is(tktReservedWord)) return nullptr;  // DATE, TIME, TIMESTAMP
    struct Form {
      std::int16_t word;
      std::int32_t missing, unreadable;
      const char* missing_text;
      const char* form;
      bool (*read)(std::u16string_view, TDateTime&);
      TVFSBaseFieldType type;
    };
    static const char* const kDateMissing = "Date string expected \"YYYY-MM-DD\", but found \"%s\" at line %d, column %d";
    static const char* const kTimeMissing = "Time string expected \"HH:MM:SS\", but found \"%s\" at line %d, column %d";
    const Form forms[] = {
        {m_w.Date, 20283, 20284, kDateMissing, "YYYY-MM-DD", TryParseIsoDate, bft::Date},
        {m_w.Time, 20285, 20286, kTimeMissing, "HH:MM:SS", TryParseIsoTime, bft::Time},
        {m_w.TimeStamp, 20287, 20288, kTimeMissing, "YYYY-MM-DD", TryParseIsoDateTime, bft::DateTime},
    };
    for (const Form& f : forms) {
      if (!word(f.word)) continue;
      next();
      if (!is(tktQuotedString)) found(f.missing, f.missing_text);
      TDateTime x = 0;
      if (!f.read(m_t->Text, x)) expected(f.unreadable, f.form);
      auto* c = constant();
      if (f.type == bft::Date)
        c->Value.SetAsDate(x);
      else if (f.type == bft::Time)
        c->Value.SetAsTime(x);
      else
        c->Value.SetAsDateTime(x);
      next();
      return c;
    }
    return nullptr;
  }

  N* field_reference() {
    const bool name_token = is(tktString) || is(tktBracketedString) ||
                            (is(tktReservedWord) && m_t->ReservedWord == kReservedWordCount);
    if (!name_token) return nullptr;
    // The names are read where the tokens hold them (the token list does not
    // change while an expression is parsed; past its end the place holds an
    // empty text, as the end token has): narrowed once, into the node.
    const WideString* first = &m_t->Text;
    const WideString* second = nullptr;
    next();
    if (is(tktDot)) {
      next();
      second = &m_t->Text;
      next();
    }
    if (is(tktLeftParenthesis)) return nullptr;
    if (m_e.Cursor) {
      // Bound to the cursor as it is made: the names first.
      const std::string first_name = narrow(*first);
      const std::string second_name = second ? narrow(*second) : std::string();
      return second ? make<TVFSExprNodeField>(m_e.Cursor, first_name, second_name)
                    : make<TVFSExprNodeField>(m_e.Cursor, std::string(), first_name);
    }
    return second ? make<TVFSExprNodeField>(first, *second)
                  : make<TVFSExprNodeField>(static_cast<const WideString*>(nullptr), *first);
  }

  N* aggregate() {
    if (!is(tktReservedWord)) return nullptr;
    const std::int32_t p = pos();
    if (word(m_w.Count)) {
      next();
      if (is(tktLeftParenthesis)) {
        next();
        if (sign(u"*")) {
          next();
          if (!is(tktRightParenthesis)) expected(30073, ")");
          next();
          return make<TVFSExprNodeAggregated>(op::CountAll);
        }
      }
      restore(p);
    }
    std::uint8_t code;
    if (word(m_w.Sum)) code = op::Sum;
    else if (word(m_w.Avg)) code = op::Avg;
    else if (word(m_w.Min)) code = op::Min;
    else if (word(m_w.Max)) code = op::Max;
    else if (word(m_w.Count)) code = op::Count;
    else return nullptr;
    next();
    if (!is(tktLeftParenthesis)) expected(30074, "(");
    Nest nest(*this);
    next();
    const bool distinct = word(rw::Distinct);
    if (distinct) next();
    N* arg = value_expression();
    if (!arg) argument(30102, GetOperatorName(code));
    if (!is(tktRightParenthesis)) expected(30075, ")");
    next();
    return make<TVFSExprNodeAggregated>(code, arg, distinct);
  }

  N* coalesce_or_case() {
    if (!is(tktReservedWord)) return nullptr;
    if (word(m_w.Coalesce)) {
      const std::int32_t p = pos();
      next();
      if (!is(tktLeftParenthesis)) expected(20275, "(");
      Nest nest(*this);
      next();
      std::vector<N*> values;
      while (!is(tktRightParenthesis)) {
        N* v = value_expression();
        if (!v) break;
        values.push_back(v);
        if (is(tktComma)) next();
      }
      if (!is(tktRightParenthesis)) {
        for (N* v : values) discard(v);
        restore(p);
        return nullptr;
      }
      if (values.empty())
        RaiseFmt(20276, "COALESCE arguments are missing at line %d, column %d", m_t->Line, m_t->Column);
      next();
      auto* c = make<TVFSExprNodeCase>(values);
      return c;
    }
    if (!word(rw::Case)) return nullptr;
    next();
    Nest nest(*this);
    if (word(m_w.When)) {
      auto* c = make<TVFSExprNodeCase>(nullptr);
      while (word(m_w.When)) {
        next();
        N* cond = condition();
        if (!cond)
          found(30474, "Search Condition for CASE function expected, but '%s' found at line %d, column %d");
        c->AddWhen(cond);
        if (!word(m_w.Then)) expected(30475, "THEN");
        next();
        N* v = value_expression();
        if (!v) found(30476, "When Expression for CASE function expected, but '%s' found at line %d, column %d");
        c->AddThen(v);
      }
      case_else(c, 30477);
      if (!word(m_w.End)) expected(30478, "END");
      next();
      return c;
    }
    N* input = value_expression();
    if (!input) found(30467, "Input expression for CASE function expected, but '%s' found at line %d, column %d");
    auto* c = make<TVFSExprNodeCase>(input);
    if (!word(m_w.When)) expected(30468, "WHEN");
    while (word(m_w.When)) {
      next();
      N* w = value_expression();
      if (!w) found(30469, "When Expression for CASE function expected, but '%s' found at line %d, column %d");
      c->AddWhen(w);
      if (!word(m_w.Then)) expected(30470, "THEN");
      next();
      N* v = value_expression();
      if (!v) found(30469, "When Expression for CASE function expected, but '%s' found at line %d, column %d");
      c->AddThen(v);
    }
    case_else(c, 30471);
    if (!word(m_w.End)) expected(30472, "END");
    next();
    return c;
  }

  void case_else(TVFSExprNodeCase* c, std::int32_t code) {
    if (!word(m_w.Else)) return;
    next();
    N* v = value_expression();
    if (!v) found(code, "'Else Result Expression' for CASE function expected, but '%s' found at line %d, column %d");
    c->SetElse(v);
  }

  N* cast() {
    if (!word(rw::Cast)) return nullptr;
    const std::int32_t p = pos();
    next();
    if (!is(tktLeftParenthesis)) {
      restore(p);
      return nullptr;
    }
    Nest nest(*this);
    next();
    N* arg = null_literal();
    if (arg) {
      next();  // the separator, unchecked
    } else {
      arg = value_expression();
      if (!arg) argument(30076, "CAST");
      if (is(tktComma) || word(rw::As)) next();
    }
    const TVFSAdvancedFieldType type = GetAdvancedTypeByName(narrow(m_t->Text));
    if (!IsCastableAdvancedType(type))
      RaiseFmt(30077, "Cannot convert an expression to specified type: '%s'", GetAdvancedTypeName(type));
    next();
    N* size = nullptr;
    bool sized = false;
    if (is(tktLeftParenthesis)) {
      sized = true;
      next();
      size = numeric_expression();
      next();  // the size's closing parenthesis, unchecked
    }
    if (!is(tktRightParenthesis)) expected(sized ? 30465 : 30076, ")");
    next();
    return make<TVFSExprNodeCast>(arg, size, type);
  }

  N* numeric_function() {
    if (!is(tktReservedWord)) return nullptr;  // every function here is named by a reserved word
    if (word(m_w.Position) || word(m_w.Pos)) {
      next();
      if (!is(tktLeftParenthesis)) expected(30078, "(");
      Nest nest(*this);
      next();
      N* a = string_expression();
      if (!a) argument(30079, "POS");
      if (is(tktComma) || word(rw::In))
        next();
      else
        expected(30080, ",' or 'IN");
      N* b = string_expression();
      if (!b) argument(30081, "POS");
      if (!is(tktRightParenthesis)) expected(30082, ")");
      next();
      return make<TVFSExprNodeStringFunction>(op::Pos, false, true, a, b);
    }
    if (word(m_w.Length)) {
      next();
      if (!is(tktLeftParenthesis)) expected(30083, "(");
      Nest nest(*this);
      next();
      N* a = string_expression();
      if (!a) argument(30085, "LENGTH");
      if (!is(tktRightParenthesis)) expected(30084, ")");
      next();
      return make<TVFSExprNodeStringFunction>(op::Length, false, true, a);
    }
    if (word(m_w.LastAutoinc)) return last_autoinc();
    if (word(m_w.Extract)) {
      next();
      if (!is(tktLeftParenthesis)) expected(20277, "(");
      Nest nest(*this);
      next();
      constexpr const char* kParts = "YEAR or MONTH or DAY or HOUR or MINUTE or SECOND";
      if (!is(tktReservedWord)) expected(20278, kParts);
      const std::int16_t parts[6] = {m_w.Year, m_w.Month, m_w.Day, m_w.Hour, m_w.Minute, m_w.Second};
      std::uint8_t part = 6;
      for (std::uint8_t i = 0; i < 6; ++i)
        if (word(parts[i])) part = i;
      if (part == 6) expected(20279, kParts);
      next();
      if (!word(rw::From)) expected(20280, "FROM");
      next();
      N* a = primary();
      if (!a) argument(20281, "EXTRACT (... FROM ...)");
      if (!is(tktRightParenthesis)) expected(20282, ")");
      next();
      return make<TVFSExprNodeDateFunction>(a, part);
    }
    if (word(m_w.RowNum)) {
      next();
      return make<TVFSExprNodeSystem>(op::RowNum, nullptr, std::string());
    }
    struct Fn {
      std::int16_t word;
      std::uint8_t code;
      const char* name;
    };
    const Fn one[] = {{m_w.Abs, op::Abs, "ABS"},       {m_w.Acos, op::Acos, "ACOS"}, {m_w.Asin, op::Asin, "ASIN"},
                      {m_w.Atan, op::Atan, "ATAN"},    {m_w.Ceil, op::Ceil, "CEIL"}, {m_w.Cos, op::Cos, "COS"},
                      {m_w.Exp, op::Exp, "EXP"},       {m_w.Floor, op::Floor, "FLOOR"}, {m_w.Log, op::Log, "LOG"},
                      {m_w.Rand, op::Rand, "RAND"},    {m_w.Sign, op::Sign, "SIGN"}, {m_w.Sin, op::Sin, "SIN"},
                      {m_w.Sqr, op::Sqr, "SQR"},       {m_w.Sqrt, op::Sqrt, "SQRT"}};
    for (const Fn& f : one) {
      if (!word(f.word)) continue;
      next();
      if (!is(tktLeftParenthesis)) expected(20261, "(");
      Nest nest(*this);
      next();
      N* a = numeric_expression();
      if (!a) argument(20262, f.name);
      if (!is(tktRightParenthesis)) expected(20263, ")");
      next();
      return make<TVFSExprNodeArithmetic>(f.code, false, true, a);
    }
    if (word(m_w.Power)) {
      next();
      if (!is(tktLeftParenthesis)) expected(20264, "(");
      Nest nest(*this);
      next();
      N* a = numeric_expression();
      if (!a) argument(20265, "POWER");
      if (!is(tktComma))
        RaiseFmt(20267, "Comma (\",\") expected but not found at line %d, column %d", m_t->Line, m_t->Column);
      next();
      N* b = numeric_expression();
      if (!b) argument(20268, "POWER");
      if (!is(tktRightParenthesis)) expected(20266, ")");
      next();
      return make<TVFSExprNodeArithmetic>(op::Power, false, true, a, b);
    }
    if (word(m_w.Round)) {
      next();
      if (!is(tktLeftParenthesis)) expected(30502, "(");
      Nest nest(*this);
      next();
      N* a = numeric_expression();
      if (!a) argument(30503, "ROUND");
      N* digits = nullptr;
      N* mode = nullptr;
      if (is(tktComma)) {
        next();
        digits = numeric_expression();
        if (!digits) argument(30504, "ROUND");
        if (is(tktComma)) {
          next();
          if (!is(tktReservedWord)) argument(30505, "ROUND");
          auto* c = constant();
          c->Value.SetAsInteger(m_t->ReservedWord);
          mode = c;
          next();
        }
      }
      if (!is(tktRightParenthesis)) expected(30506, ")");
      next();
      return make<TVFSExprNodeArithmetic>(op::Round, false, true, a, digits, mode);
    }
    return nullptr;
  }

  N* last_autoinc() {
    next();
    if (!is(tktLeftParenthesis)) expected(30086, "(");
    next();
    const std::string table = narrow(m_t->Text);
    next();
    bool in_memory = m_e.InMemory;
    if (word(m_w.Memory)) {
      in_memory = true;
      next();
    }
    if (!is(tktComma)) expected(30334, ",");
    next();
    const std::string field = narrow(m_t->Text);
    next();
    if (!is(tktRightParenthesis)) expected(30089, ")");
    next();
    TVFSAutoincSourceFactory factory;
    {
      std::lock_guard lock(g_autoinc_lock);
      factory = g_autoinc_factory;
    }
    std::unique_ptr<TVFSAutoincSource> source;
    // The table is found when the text is parsed: a run parses again.
    m_e.ValueDependent = true;
    if (factory) source = factory(table, in_memory, m_e.DatabaseName, m_e.SessionName);
    if (!source) RaiseFmt(30339, "The function '%s' is not available here", "LASTAUTOINC");
    return make<TVFSExprNodeSystem>(op::LastAutoinc, std::move(source), field);
  }

  N* string_expression() {
    N* first = string_operand();
    if (!first) return nullptr;
    if (!sign(u"||") && !sign(u"+")) return first;
    auto* c = make<TVFSExprNodeStringFunction>(op::Concat, false, true, first);
    while (sign(u"||") || sign(u"+")) {
      next();
      if (N* o = string_operand()) c->AddOperand(o);
    }
    return c;
  }

  N* string_operand() {
    const std::int32_t p = pos();
    if (N* n = primary()) return n;
    restore(p);
    if (N* n = string_function()) return n;
    return date_value();
  }

  N* string_function() {
    if (!is(tktReservedWord)) return nullptr;  // every function here is named by a reserved word
    struct Fn {
      std::int16_t word;
      std::uint8_t code;
    };
    const Fn fns[] = {{m_w.Upper, op::Upper}, {m_w.Lower, op::Lower}, {m_w.Trim, op::Trim},
                      {m_w.LTrim, op::LTrim}, {m_w.RTrim, op::RTrim}};
    for (const Fn& f : fns) {
      if (!word(f.word)) continue;
      next();
      if (!is(tktLeftParenthesis)) expected(30090, "(");
      Nest nest(*this);
      next();
      N* a = string_expression();
      if (!a)
        RaiseFmt(30092, kStringArgumentExpected, GetOperatorName(f.code), narrow(m_t->Text), m_t->Line,
                 m_t->Column);
      if (!is(tktRightParenthesis)) expected(30091, ")");
      next();
      return make<TVFSExprNodeStringFunction>(f.code, false, true, a);
    }
    if (word(m_w.ToString)) {
      next();
      if (!is(tktLeftParenthesis)) expected(30093, "(");
      Nest nest(*this);
      next();
      N* a = value_expression();
      if (!a) argument(30094, "TOSTRING");
      if (is(tktComma) || word(rw::From))
        next();
      else
        expected(30095, ",");
      if (!is(tktQuotedString)) found(30096, kFormatExpected);
      const WideString mask = m_t->Text;
      next();
      if (!is(tktRightParenthesis)) expected(30097, ")");
      next();
      return make<TVFSExprNodeDateFunction>(op::ToString, mask, a);
    }
    if (word(m_w.Substring)) {
      next();
      if (!is(tktLeftParenthesis)) expected(30098, "(");
      Nest nest(*this);
      next();
      N* s = string_expression();
      if (!s) argument(30099, "SUBSTRING");
      if (is(tktComma) || word(rw::From))
        next();
      else
        expected(30100, ",' or 'from");
      N* start = numeric_expression();
      if (!start) argument(30101, "SUBSTRING");
      N* length = nullptr;
      if (is(tktComma) || word(m_w.For)) {
        next();
        length = numeric_expression();
        if (!length) argument(30101, "SUBSTRING");
        if (!is(tktRightParenthesis)) expected(30104, ")");
      } else if (!is(tktRightParenthesis)) {
        expected(30103, ")' or ',' or 'FOR");
      }
      next();
      return make<TVFSExprNodeStringFunction>(op::Substring, false, true, s, start, length);
    }
    return nullptr;
  }

  N* date_value() {
    if (is(tktReservedWord)) return date_function();
    if (const TVFSVariant* v = param(); v && v->IsDateTime()) {
      return bound_constant(*v);
    }
    return nullptr;
  }

  N* date_function() {
    if (word(m_w.SysDate) || word(m_w.Now) || word(m_w.CurrentTimestamp)) {
      next();
      return make<TVFSExprNodeDateFunction>(op::SysDate);
    }
    if (word(m_w.CurrentDate) || word(m_w.CurrentTime)) {
      const std::uint8_t code = word(m_w.CurrentDate) ? op::CurrentDate : op::CurrentTime;
      next();
      return make<TVFSExprNodeDateFunction>(code);
    }
    if (word(m_w.ToDate)) {
      next();
      if (!is(tktLeftParenthesis)) expected(30105, "(");
      Nest nest(*this);
      next();
      N* a = string_expression();
      if (!a) argument(30107, "ToDate");
      if (!is(tktComma)) expected(30108, ",");
      next();
      if (!is(tktQuotedString)) found(30109, kFormatExpected);
      const WideString mask = m_t->Text;
      next();
      if (!is(tktRightParenthesis)) expected(30106, ")");
      next();
      return make<TVFSExprNodeDateFunction>(op::ToDate, mask, a);
    }
    return nullptr;
  }

  N* boolean_literal() {
    if (word(m_w.True) || word(m_w.False)) {
      auto* c = constant();
      c->Value.SetAsLogical(word(m_w.True) ? 1 : 0);
      next();
      return c;
    }
    if (const TVFSVariant* v = param(); v && v->DataType() == bft::Logical && !v->IsNull()) {
      return bound_constant(*v);
    }
    return nullptr;
  }

  N* null_literal() {
    if (word(rw::Null)) {
      auto* c = constant();
      c->Value.Clear(bft::Integer);
      next();
      return c;
    }
    if (const TVFSVariant* v = param(); v && v->IsNull()) {
      auto* c = constant();
      c->Value.Clear(v->DataType() == bft::None ? TVFSBaseFieldType{bft::Integer} : v->DataType());
      c->Bound = m_t->ParamValue;
      next();
      return c;
    }
    return nullptr;
  }

 public:
  // --- the predictive path -----------------------------------------------------------------------
  // The common conditions read token by token, each node built once:
  // comparisons, [NOT] LIKE without ESCAPE and IS [NOT] NULL of field names,
  // integers and quoted texts, joined by AND, OR and NOT, in parentheses.
  // The first tokens decide the rule; on anything it does not know for
  // certain it gives up (nil, back at the start, what it built freed with
  // the parser) and the full parser reads the text. So its trees are the
  // ones the full parser builds, built by the same makers, and every error
  // and stop position stays the full parser's.
  //
  // Why the full parser reads the same: on these forms it tries a value
  // first at "(", which fails on a "(" that holds a condition starting with
  // an operand and a comparison, LIKE, IS or NOT (the value ends at the
  // operand and no ")" follows); it takes the first predicate form that
  // matches, in the order comparison, LIKE, IS NULL; and an operand ends
  // at a token that no value rule continues with (no sign, name, literal,
  // "(", "." or parameter). The nesting and chain limits are left well
  // unreached, so no limit error can fall between.
  TVFSExprNode* quick_condition() {
    const std::int32_t start = pos();
    const bool clean = m_built.empty();
    m_quick_depth = 0;
    N* r = quick_or();
    if (r && quick_stop()) {
      m_whole = clean && !m_delegated;
      return r;
    }
    restore(start);
    return nullptr;
  }

  // A value expression that is one operand: a field name, an integer or a
  // quoted text, followed by a token no value rule continues with (the end,
  // ")", "," or a reserved word). Anything else: nil, and the full parser.
  TVFSExprNode* quick_value() {
    const std::int32_t start = pos();
    const bool clean = m_built.empty();
    N* v = quick_operand();
    if (v && (m_pos >= m_count || is(tktRightParenthesis) || is(tktComma) || is(tktReservedWord))) {
      m_whole = clean;
      return v;
    }
    restore(start);
    return nullptr;
  }

 private:
  // Room left below the limits, so that the full parser could not meet
  // them either on a text the predictive path reads.
  static constexpr std::int32_t kQuickMargin = 8;

  N* quick_or() {
    ChainScope chain(*this);
    N* r = quick_and();
    while (r && word(rw::Or)) {
      next();
      N* term = quick_and();
      if (!term || ++m_chain > kMaxExpressionDepth - kQuickMargin) return nullptr;
      r = make<TVFSExprNodeBoolean>(op::Or, false, true, r, term);
    }
    return r;
  }

  N* quick_and() {
    N* first = quick_term();
    if (!first || !word(rw::And)) return first;
    next();
    N* second = quick_term();
    if (!second) return nullptr;
    // Two terms are the common case: the node takes both at once.
    auto* a = make<TVFSExprNodeBoolean>(op::And, false, true, first, second);
    while (word(rw::And)) {
      next();
      N* term = quick_term();
      if (!term) return nullptr;
      a->AddOperand(term);
    }
    return a;
  }

  // A term of the AND and OR lists. Outside parentheses a term the
  // predictive path does not read is read by the full parser's own rule,
  // at the same token with the same nesting and chain depths as the full
  // parser would read it there (the terms before it end where the full
  // parser's end, and explore nothing past that): the rest of the condition
  // stays on the predictive path. Inside parentheses the whole top-level
  // term goes to the full parser, whose first try there is a value.
  N* quick_term() {
    if (m_quick_depth > 0) return quick_not();
    const std::int32_t p = pos();
    if (N* t = quick_not()) return t;
    m_quick_depth = 0;
    restore(p);
    m_delegated = true;
    return not_term();
  }

  N* quick_not() {
    const bool negate = word(rw::Not);
    if (negate) next();
    N* t = quick_primary();
    if (!t || word(rw::Is)) return nullptr;  // IS TRUE, FALSE, UNKNOWN: the full parser's
    return negate ? make<TVFSExprNodeBoolean>(op::Not, false, true, t) : t;
  }

  N* quick_primary() {
    if (!is(tktLeftParenthesis)) return quick_predicate();
    if (++m_quick_depth + StatementParseNesting() > kMaxExpressionNesting - kQuickMargin) return nullptr;
    next();
    N* c = quick_or();
    if (!c || !is(tktRightParenthesis)) return nullptr;
    --m_quick_depth;
    next();
    return c;
  }

  N* quick_predicate() {
    N* left = quick_operand();
    if (!left) return nullptr;
    std::uint8_t code = 0;
    if (comparison_code(*m_t, code)) {
      next();
      N* right = quick_operand();  // ALL, ANY, SOME are no operand
      if (!right || !quick_stop()) return nullptr;
      return comparison(code, left, right);
    }
    const bool negate = word(rw::Not);
    if (negate) next();
    if (word(rw::Like)) {
      next();
      if (is(tktQuotedString) && ascii_prefix_pattern(m_t->Text)) {
        // like() would read the literal and drop its "%": the constant is
        // made as that prefix at once, as literal() makes a text.
        const WideString& text = m_t->Text;
        next();
        if (word(rw::Escape) || !quick_stop()) return nullptr;
        ByteString bytes(text.size() - 1, '\0');
        for (std::size_t i = 0; i + 1 < text.size(); ++i) bytes[i] = static_cast<char>(text[i]);
        auto* c = constant();
        c->Value.Clear(bft::String);
        c->Value.SetAsString(bytes);
        return make<TVFSExprNodeComparison>(negate ? op::NotEqual : op::Equal, true, m_e.CaseInsensitive, false,
                                            left, c);
      }
      N* pattern = quick_operand();
      if (!pattern || word(rw::Escape) || !quick_stop()) return nullptr;
      return like(negate, left, pattern);
    }
    if (negate || !word(rw::Is)) return nullptr;
    next();
    const bool not_null = word(rw::Not);
    if (not_null) next();
    if (!word(rw::Null)) return nullptr;
    next();
    if (!quick_stop()) return nullptr;
    return make<TVFSExprNodeBoolean>(not_null ? op::IsNotNull : op::IsNull, false, true, left);
  }

  // A quoted text of ASCII characters (no NUL) that like() rewrites to a
  // comparison with its prefix: two characters at least, its only "%" the
  // last, no "_".
  static bool ascii_prefix_pattern(const WideString& text) {
    if (text.size() < 2 || text.back() != u'%') return false;
    for (std::size_t i = 0; i + 1 < text.size(); ++i)
      if (text[i] == 0 || text[i] >= 0x80 || text[i] == u'%' || text[i] == u'_') return false;
    return true;
  }

  // A field name (with its table), an integer of up to 18 digits or a
  // quoted text, read by the full parser's own rules.
  N* quick_operand() {
    switch (m_t->TokenType) {
      case tktInt:
        return m_t->Text.size() <= 18 ? number() : nullptr;
      case tktQuotedString:
        return literal();
      case tktString: {
        const char16_t c = m_t->Text.empty() ? u'\0' : m_t->Text[0];
        const bool name = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_';
        return name ? field_reference() : nullptr;
      }
      case tktBracketedString:
        return field_reference();
      default:
        return nullptr;
    }
  }

  // Where an operand, a predicate and a condition surely end: the end of
  // the command, ")", "," or a reserved word that no value or predicate
  // rule continues with (AND and OR are taken by their loops).
  bool quick_stop() const {
    if (m_pos >= m_count) return true;
    switch (m_t->TokenType) {
      case tktRightParenthesis:
      case tktComma:
        return true;
      case tktReservedWord: {
        const std::int16_t w = m_t->ReservedWord;
        return w != rw::Is && w != rw::Not && w != rw::Like && w != rw::Escape && w != rw::Between &&
               w != rw::In && w != kReservedWordCount;
      }
      default:
        return false;
    }
  }

 private:

  struct Parked {
    N* node;
    std::int32_t end;
  };

  // The parser's working lists, kept per thread between parses (a statement
  // parses many expressions) so that their room is not allocated again each
  // time. Nested parses (subqueries) take lists of their own.
  struct Scratch {
    std::vector<std::uint8_t> failed;
    std::vector<ChainMark> chain_marks;
    std::vector<std::int32_t> chain_starts;
    std::vector<Parked> parked;
    std::vector<Span> span, spare_span;
    std::vector<N*> built, kept, old_kept, stack;
  };
  class Lease {
   public:
    Lease() {
      auto& pool = free_list();
      if (pool.empty()) {
        m_s = std::make_unique<Scratch>();
      } else {
        m_s = std::move(pool.back());
        pool.pop_back();
      }
    }
    ~Lease() {
      // Lists grown past a modest size are given back to the heap.
      constexpr std::size_t kKeep = 1 << 14;
      auto trim = [](auto& v) {
        if (v.capacity() > kKeep) std::remove_reference_t<decltype(v)>().swap(v);
        else v.clear();
      };
      trim(m_s->failed);
      trim(m_s->chain_marks);
      trim(m_s->chain_starts);
      trim(m_s->parked);
      trim(m_s->span);
      trim(m_s->spare_span);
      trim(m_s->built);
      trim(m_s->kept);
      trim(m_s->old_kept);
      trim(m_s->stack);
      auto& pool = free_list();
      if (pool.size() < 16) pool.push_back(std::move(m_s));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Scratch* operator->() const { return m_s.get(); }

   private:
    static std::vector<std::unique_ptr<Scratch>>& free_list() {
      thread_local std::vector<std::unique_ptr<Scratch>> pool;
      return pool;
    }
    std::unique_ptr<Scratch> m_s;
  };

  Lease m_lease;  // first: the lists below live in it
  struct FailedPrimary {
    std::int32_t pos, depth, chain;
  } m_primary_failed{-1, 0, 0};
  TVFSSQLExpression& m_e;
  TVFSLexer& m_lx;
  const Words& m_w = W();
  const TToken* m_t = nullptr;
  const TToken* m_tokens = nullptr;  // the command's tokens
  TToken m_end;
  std::int32_t m_count = 0;
  std::int32_t m_nesting = 0;
  std::int32_t m_chain = 0;
  std::vector<std::uint8_t>& m_failed = m_lease->failed;  // rule bits per token
  std::vector<ChainMark>& m_chain_marks = m_lease->chain_marks;  // per token, made on first use
  std::vector<std::int32_t>& m_chain_starts = m_lease->chain_starts;  // the open terms' factor starts
  std::vector<Parked>& m_parked = m_lease->parked;  // by (token, rule): the result kept there, nil node when none
  SpanMap m_span{m_lease->span, m_lease->spare_span};  // result -> (token, rule), end
  std::vector<N*>& m_built = m_lease->built;  // every node built
  N* m_result = nullptr;     // the tree handed out
  std::int32_t m_quick_depth = 0;  // parentheses open on the predictive path
  bool m_whole = false;      // every node built is in the predictive path's tree
  bool m_discarded = false;  // a node was given up
  bool m_delegated = false;  // the predictive path handed a term to the full parser
  std::int32_t m_pos = 0;
};

// --- entry points ---------------------------------------------------------------------------

TVFSSQLExpression::~TVFSSQLExpression() { Clear(); }

void TVFSSQLExpression::Clear() {
  delete m_root;
  m_root = nullptr;
  m_locate_nodes.clear();
  m_locate_and = nullptr;
}

// Takes the statement's query and lexer; LASTAUTOINC opens its table in the
// query's database and session. `end_code` is the error for a statement
// that ends where the expression should begin.
void TVFSSQLExpression::begin_parse(TVFSQuery* query, TVFSLexer& lexer, std::int32_t end_code) {
  Lexer = &lexer;
  ValueDependent = false;
  Query = query;
  if (query) {
    if (DatabaseName.empty()) DatabaseName = query->DatabaseName();
    if (SessionName.empty()) SessionName = query->SessionName();
  }
  // A token at the current position (as GetCurrentToken tells, without
  // copying it).
  const std::int32_t at = lexer.GetPosition();
  const std::int32_t command = lexer.CurrentCommand;
  const bool has_command = command >= 0 && command < static_cast<std::int32_t>(lexer.Commands.size());
  if (!has_command || at < 0 || at >= lexer.Commands[static_cast<std::size_t>(command)].TokenCount) {
    ExpressionParser probe(*this, lexer);
    const TToken& t = probe.token();
    RaiseFmt(end_code, "Unexpected end of SQL command found at line %d, column %d", t.Line, t.Column);
  }
}

void TVFSSQLExpression::ParseCondition(TVFSQuery* query, TVFSLexer& lexer) {
  Clear();
  begin_parse(query, lexer, 30118);
  {
    // The parser frees what it built and did not hand out when it ends,
    // before the tree is reshaped.
    ExpressionParser parser(*this, lexer);
    TVFSExprNode* root = PredictiveExpressionParsing() ? parser.quick_condition() : nullptr;
    if (!root) root = parser.condition();
    if (!root) parser.found(30066, kBooleanExpected);
    m_root = parser.hand_out(root);
  }
  FlattenAnd();
  if (Cursor) m_root->AdjustConstantTypes();
}

void TVFSSQLExpression::ParseValueExpression(TVFSQuery* query, TVFSLexer& lexer) {
  begin_parse(query, lexer, 30136);
  ExpressionParser parser(*this, lexer);
  TVFSExprNode* root = PredictiveExpressionParsing() ? parser.quick_value() : nullptr;
  if (!root) root = parser.value_expression();
  delete m_root;
  m_root = parser.hand_out(root);
}

void TVFSSQLExpression::ParseRowValue(TVFSQuery* query, TVFSLexer& lexer) {
  begin_parse(query, lexer, 30497);
  ExpressionParser parser(*this, lexer);
  TVFSExprNode* root = parser.row_value();
  delete m_root;
  m_root = parser.hand_out(root);
}

bool TVFSSQLExpression::TryParseValueExpression(const WideString& text) {
  try {
    TVFSLexer lexer(text, true, nullptr);
    if (lexer.CommandCount < 1) return false;
    lexer.NextCommand();
    ParseValueExpression(nullptr, lexer);
    Lexer = nullptr;
    TToken left;
    // Nothing may follow the expression.
    return lexer.CommandCount == 1 && m_root && !lexer.GetCurrentToken(left);
  } catch (const std::exception&) {
    Lexer = nullptr;
    return false;
  }
}

namespace {

// The type of a node's value, 0 when it cannot be told before evaluation.
TVFSAdvancedFieldType known_type(TVFSExprNode* n) {
  try {
    return n->GetResultType();
  } catch (const EVFSException&) {
    return 0;
  }
}

// Raises 30550 unless the node yields a truth value: a comparison, a test
// (IN, BETWEEN, IS NULL, EXISTS, LIKE), NOT / AND / OR over truth values, or
// a value of Boolean type. A LIKE whose operands have known types that meet
// in no string type is refused as its evaluation would refuse it (30120),
// before any row is read.
void require_truth_value(TVFSExprNode* n, const WideString& text) {
  if (!n) RaiseFmt(30550, "Filter is not a Boolean expression: '%s'", narrow(text));
  if (AsComparisonNode(n)) return;
  if (AsBooleanNode(n)) {
    switch (n->Operator) {
      case op::And:
      case op::Or:
      case op::Not:
        for (std::int32_t i = 0; i < n->OperandCount(); ++i) require_truth_value(n->Operand(i), text);
        return;
      case op::Like:
      case op::NotLike: {
        if (n->OperandCount() < 2) return;
        const TVFSBaseFieldType a = AdvancedToBaseType(known_type(n->Operand(0)));
        const TVFSBaseFieldType b = AdvancedToBaseType(known_type(n->Operand(1)));
        if (a == 0 || b == 0 || IsBlobBaseType(a) || IsBlobBaseType(b)) return;
        if (!IsStringBaseType(GetPromotedType(a, b, false)))
          RaiseFmt(30120, "Not string argument in function '%s'", "LIKE");
        return;
      }
      default: return;
    }
  }
  if (AdvancedToBaseType(known_type(n)) != bft::Logical)
    RaiseFmt(30550, "Filter is not a Boolean expression: '%s'", narrow(text));
}

}  // namespace

void TVFSSQLExpression::ParseFilterText(TVFSCursor* cursor, const WideString& text, bool case_insensitive,
                                        bool partial) {
  Cursor = cursor;
  CaseInsensitive = case_insensitive;
  PartialCompare = partial;
  TVFSLexer lexer(text, false, nullptr);
  if (lexer.CommandCount < 1) Raise(30119, "Blank SQL command");
  lexer.NextCommand();
  // The lexer ends here: the expression must not keep pointing at it.
  struct Forget {
    TVFSLexer*& lexer;
    ~Forget() { lexer = nullptr; }
  } forget{Lexer};
  ParseCondition(nullptr, lexer);
  // A filter is the whole text and a truth value: a token left over, or a
  // value that is no condition, would otherwise select rows by a part of
  // what was typed (or by nothing at all) without a word.
  TToken rest;
  if (lexer.CommandCount > 1 || lexer.GetCurrentToken(rest)) {
    if (rest.Text.empty() && lexer.CommandCount > 1) rest.Text = u";";
    RaiseFmt(30551, "Unexpected token '%s' found at line %d, column %d", narrow(rest.Text), rest.Line,
             rest.Column);
  }
  require_truth_value(m_root, text);
}

void TVFSSQLExpression::ParseFilter(TVFSCursor& cursor, const ByteString& text, bool case_insensitive,
                                    bool partial) {
  ParseFilterText(&cursor, ansi_to_wide(text), case_insensitive, partial);
}

bool TVFSSQLExpression::ParseDefault(const ByteString& text) {
  const WideString wide = ansi_to_wide(text);
  if (!TryParseValueExpression(wide) || HasFieldOperand()) {
    Clear();
    return false;
  }
  try {
    TVFSVariant* v = GetValue(true);
    if (!v) return false;
    TVFSVariant copy;
    copy.Assign(*v, true);
    if (!copy.IsNull() && !copy.IsString()) copy.ConvertTo(bft::WideString);
    const WideString value_text =
        copy.IsNull() ? WideString() : (copy.IsWideString() ? copy.GetAsWideString() : ansi_to_wide(copy.GetAsString()));
    if (value_text == wide) {
      Clear();
      return false;
    }
    return true;
  } catch (const std::exception&) {
    Clear();
    return false;
  }
}

TVFSAdvancedFieldType GetAdvancedTypeByName(const std::string& name) { return AdvancedTypeByName(name); }

void RegisterSQLExpressions() {
  RegisterExpressionFactory([] { return std::make_unique<TVFSSQLExpression>(); });
}

}  // namespace nelvo::sql
