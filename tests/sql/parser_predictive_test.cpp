// The expression parser's predictive path against its full parser: texts
// made of the forms the predictive path reads (comparisons, LIKE, IS NULL,
// AND, OR, NOT, parentheses over names, integers and quoted texts) and of
// the near forms it must leave to the full parser (signs, BETWEEN, IN,
// ESCAPE, IS TRUE, NULL, parameters, functions, unbalanced or cut texts)
// are parsed with the predictive path on and off: the trees (classes,
// operators, flags, constant bytes, names), where the parse stopped, and
// the errors must be the same.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "sqlbase/excepts.h"
#include "sql/expression.h"
#include "sql/lexer.h"

namespace nelvo::sql {
namespace parser_predictive_test {

void dump_node(const TVFSExprNode* n, std::ostringstream& o) {
  if (!n) {
    o << "nil";
    return;
  }
  const TVFSVariant& v = n->Value;
  o << '{' << typeid(*n).name() << " op" << int(n->Operator) << " ci" << n->CaseInsensitive << " pc"
    << n->PartialCompare << " t" << int(v.DataType()) << (v.IsNull() ? "n" : "") << ':' << v.DataSize();
  if (!v.IsNull()) {
    const auto* p = static_cast<const unsigned char*>(v.Data());
    o << '=';
    for (std::int32_t i = 0; i < v.DataSize(); ++i) o << int(p[i]) << '.';
  }
  if (auto* c = dynamic_cast<const TVFSExprNodeConst*>(n)) o << " bound" << bool(c->Bound);
  if (auto* f = dynamic_cast<const TVFSExprNodeField*>(n)) o << " [" << f->TableName << "].[" << f->FieldName << ']';
  if (auto* c = dynamic_cast<const TVFSExprNodeComparison*>(n)) o << " na" << c->NullAware << " q" << int(c->Quantifier);
  if (auto* b = dynamic_cast<const TVFSExprNodeBoolean*>(n)) o << " esc'" << wide_to_ansi(b->EscapeText) << '\'';
  for (std::int32_t i = 0; i < n->OperandCount(); ++i) {
    o << ' ';
    dump_node(n->Operand(i), o);
  }
  o << '}';
}

TVFSSQLParams& params() {
  static TVFSSQLParams* list = [] {
    auto* l = new TVFSSQLParams();
    TVFSSQLParam* p = l->AddParam();
    p->Name = u"p";
    p->SetAsInteger(7);
    p = l->AddParam();
    p->Name = u"q";
    p->SetAsString("ab%");
    return l;
  }();
  return *list;
}

// kind 0: condition, 1: the same with case-insensitive partial compares,
// 2: value expression; from token `start`.
std::string parse(const std::string& ansi, int kind, std::int32_t start, bool predictive) {
  std::ostringstream o;
  PredictiveExpressionParsing() = predictive;
  try {
    TVFSLexer lexer(ansi_to_wide(ansi), false, &params());
    if (lexer.NextCommand()) {
      lexer.SetPosition(start);
      TVFSSQLExpression e;
      e.CaseInsensitive = kind == 1;
      e.PartialCompare = kind == 1;
      if (kind == 2)
        e.ParseValueExpression(nullptr, lexer);
      else
        e.ParseCondition(nullptr, lexer);
      o << "at" << lexer.GetPosition() << " vd" << e.ValueDependent << ' ';
      dump_node(e.RootNode(), o);
    }
  } catch (const EVFSException& e) {
    o << " E" << e.ErrorCode << ' ' << e.what();
  } catch (const std::exception& e) {
    o << " X" << e.what();
  }
  PredictiveExpressionParsing() = true;
  return o.str();
}

class Maker {
 public:
  explicit Maker(std::uint32_t seed) : m_rng(seed) {}

  std::string condition(int depth) {
    std::string s = and_term(depth);
    while (chance(25)) s += pick({" OR ", " or ", " OR "}) + and_term(depth);
    return s;
  }

 private:
  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(m_rng) < percent; }
  std::string pick(const std::vector<std::string>& v) {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(m_rng)];
  }
  std::string and_term(int depth) {
    std::string s = not_term(depth);
    while (chance(30)) s += pick({" AND ", " and "}) + not_term(depth);
    return s;
  }
  std::string not_term(int depth) {
    std::string s = chance(12) ? "NOT " : "";
    if (depth < 4 && chance(25)) return s + "(" + condition(depth + 1) + ")" + (chance(3) ? " IS TRUE" : "");
    return s + predicate();
  }
  std::string predicate() {
    const std::string left = operand();
    switch (std::uniform_int_distribution<int>(0, 9)(m_rng)) {
      case 0: return left + (chance(50) ? " NOT LIKE " : " LIKE ") + pattern() + (chance(8) ? " ESCAPE '\\'" : "");
      case 1: return left + (chance(50) ? " IS NOT NULL" : " IS NULL");
      case 2: return left + " BETWEEN " + operand() + " AND " + operand();
      case 3: return left + " IN (" + operand() + ", " + operand() + ")";
      default: return left + ' ' + pick({"=", "<>", "<", ">", "<=", ">=", "="}) + ' ' + operand();
    }
  }
  std::string pattern() {
    return chance(70) ? pick({"'ab%'", "'a%'", "'%'", "'a_b%'", "'a%b'", "'ab%*'", "'x'", "''", "'Ä%'"}) : operand();
  }
  std::string operand() {
    std::string s = atom();
    if (chance(6)) s += pick({" + ", " - ", " * ", " / ", " || "}) + atom();
    return s;
  }
  std::string atom() {
    switch (std::uniform_int_distribution<int>(0, 19)(m_rng)) {
      case 0: return "NULL";
      case 1: return ":p";
      case 2: return ":q";
      case 3: return "UPPER(name)";
      case 4: return "1.5";
      case 5: return "12345678901234567890";
      case 6: return "TRUE";
      case 7: return "[odd name]";
      case 8: return "-3";
      case 9: return "T1.ID";
      case 10: return "t2.s";
      case 11: return "'text*'";
      case 12: return "'it''s'";
      case 13: return "''";
      case 14: return "2147483648";
      default: return pick({"a", "b", "name", "ID", "G", "0", "42", "7", "'abc'", "'row1%'", "_x"});
    }
  }
  std::mt19937 m_rng;
};

TEST(SqlParserPredictive, TreesStopsAndErrorsMatchTheFullParser) {
  Maker maker(20261215);
  std::vector<std::string> texts = {
      "a = 1", "(a = 1)", "((a = 1) OR b <> 'x') AND NOT c LIKE 'ab%'", "a = 1 ORDER BY a", "a = 1 b",
      "(a = 1 b)", "(a) = 1", "((a = 1)) = TRUE", "a = 1 IS TRUE", "a IS NULL IS NOT TRUE", "a = ''",
      "a = 'x*' AND b LIKE 'y*%'", "NOT NOT a = 1", "a = 1 AND", "a = 1 OR", "(a = 1", "a = 1)", "a NOT IS NULL",
      "T1.G = 3 AND T1.S LIKE 'row3%'", "a = b LIKE 'c'", "a LIKE 'b' ESCAPE", "a = ALL (1)", "a = 1, b",
      "a.(b) = 1", "a. = 1", "f(a) = 1", "x", "NULL", "1", "'a'", "T1.ID", "a b", "a, b", "a AS b", "a + 1",
      "a = 1 ; b = 2", "[x y] = 'z'", "a = 123456789012345678", "a = 1234567890123456789", "a LIKE b",
      "a = 1 AND (b = 2 OR (c = 3 AND NOT (d LIKE 'x%')))", "a <= 1 OR a >= 2 OR a < 3 OR a > 4",
  };
  for (int i = 0; i < 1500; ++i) texts.push_back(maker.condition(0));
  // Cut and spliced: texts that end anywhere.
  for (int i = 0; i < 300; ++i) {
    const std::string t = maker.condition(0);
    texts.push_back(t.substr(0, t.size() * static_cast<std::size_t>(i % 7 + 1) / 8));
  }
  std::int32_t compared = 0;
  for (const std::string& text : texts) {
    for (int kind : {0, 1, 2}) {
      // From the first token, and from a few later ones.
      for (std::int32_t start : {0, 1, 2, 4}) {
        const std::string full = parse(text, kind, start, false);
        const std::string quick = parse(text, kind, start, true);
        ASSERT_EQ(full, quick) << "text: " << text << " kind " << kind << " from token " << start;
        ++compared;
      }
    }
  }
  EXPECT_EQ(compared, static_cast<std::int32_t>(texts.size()) * 12);
}

// Node blocks are kept per thread: nodes made on one thread and freed on
// another that then ends (its kept blocks go back to the heap), and nodes
// made there freed here, stay sound (the sanitizer build checks the
// memory; the leak checker that nothing stays behind).
TEST(SqlExprNodeBlocks, NodesCrossThreadsAndOutliveTheThreadThatFreedThem) {
  std::vector<TVFSExprNode*> made;
  for (int i = 0; i < 200; ++i) {
    auto* c = new TVFSExprNodeConst();
    c->Value.SetAsInteger(i);
    made.push_back(c);
  }
  TVFSExprNode* from_thread = nullptr;
  std::thread t([&] {
    for (TVFSExprNode* n : made) delete n;
    for (int i = 0; i < 50; ++i) delete new TVFSExprNodeField(nullptr, "T", "F");
    from_thread = new TVFSExprNodeBoolean(op::And, false, true, new TVFSExprNodeConst(), new TVFSExprNodeConst());
  });
  t.join();
  ASSERT_EQ(from_thread->OperandCount(), 2);
  delete from_thread;
  // A reused block is a new node like any other.
  auto* reused = new TVFSExprNodeConst();
  EXPECT_TRUE(reused->Value.IsNull());
  EXPECT_EQ(reused->OperandCount(), 0);
  delete reused;
}

// Select-list aliases in a condition: the expression's resolution (which
// looks only at the fields whose names have an alias's length) against the
// nodes' own walk of the whole tree, over names that match plain items'
// aliases in any case, with or without their table, items that are
// expressions, empty names and aliases, several matching items (the last
// one up to `last` wins), non-ASCII names and the cut of `last`.
TEST(SqlSelectAliases, ResolutionMatchesTheWalkOfEveryNode) {
  auto item = [](const char* table, const char* field, const char* alias, bool expression) {
    TVFSSelectListItem i;
    i.TableName = table;
    i.FieldName = field;
    i.Alias = alias;
    i.IsExpression = expression;
    return i;
  };
  const char* kLong = "a_very_long_alias_of_more_than_sixty_three_characters_to_test_it";  // 64
  const std::vector<std::vector<TVFSSelectListItem>> lists = {
      {item("T1", "ID", "", false), item("T1", "V", "total", true), item("T1", "K", "kk", false)},
      {item("T1", "A", "x", false), item("T2", "B", "X", false), item("", "C", "y", true)},
      {item("", "", "", false), item("T", "N", "n\xe4me", false), item("T", "L", kLong, false)},
      {item("T1", "E", "e", true), item("T1", "F", "g", false)},
      {},
  };
  const char* texts[] = {
      "kk = 1 AND T1.kk = 2 OR KK > 3 AND T2.kk < 4",
      "x = 1 OR X = 2 AND T2.x = 3 AND T1.X = 4 AND y = 5 AND (x LIKE 'a%' OR NOT x IS NULL)",
      "[] = 1 AND T.[] = 2 AND n\xe4me = 3 AND N\xc4ME = 4 AND T.n\xe4me = 5",
      "a_very_long_alias_of_more_than_sixty_three_characters_to_test_it = 1 AND "
      "a_very_long_alias_of_more_than_sixty_three_characters_to_test_iT = 2 AND "
      "a_very_long_alias_of_more_than_sixty_three_characters_to_test_ix = 3",
      "e = 1 AND g = 2 AND T1.g = 3 AND T9.g = 4 AND ID = 5 AND total = 6",
      "UPPER(kk) = 'A' AND kk + x * 2 > 3 AND g IN (1, 2) AND g BETWEEN x AND kk",
  };
  auto fields = [](const TVFSExprNode* root) {
    std::ostringstream o;
    std::vector<const TVFSExprNode*> todo{root};
    while (!todo.empty()) {
      const TVFSExprNode* n = todo.back();
      todo.pop_back();
      if (!n) continue;
      if (auto* f = dynamic_cast<const TVFSExprNodeField*>(n))
        o << '[' << f->TableName << "].[" << f->FieldName << "] ";
      for (std::int32_t i = n->OperandCount() - 1; i >= 0; --i) todo.push_back(n->Operand(i));
    }
    return o.str();
  };
  std::int32_t changed = 0;
  for (const char* text : texts) {
    for (const auto& items : lists) {
      for (std::int32_t last = -1; last <= static_cast<std::int32_t>(items.size()); ++last) {
        auto parse = [&](TVFSSQLExpression& e) {
          TVFSLexer lexer(ansi_to_wide(text), true, nullptr);
          lexer.NextCommand();
          e.ParseCondition(nullptr, lexer);
          e.Lexer = nullptr;
        };
        TVFSSQLExpression walked, resolved;
        parse(walked);
        parse(resolved);
        const std::string before = fields(walked.RootNode());
        walked.RootNode()->ResolveSelectAliases(items, last);
        resolved.ResolveSelectAliases(items, last);
        const std::string expected = fields(walked.RootNode());
        EXPECT_EQ(fields(resolved.RootNode()), expected) << text << " / last " << last;
        if (expected != before) ++changed;
      }
    }
  }
  EXPECT_GT(changed, 20);  // the cases do resolve names
}

// The operand lists of freed nodes are handed to new nodes: a new node holds
// exactly the operands it was given, in order, whatever lists were freed
// before it, on this thread or another that has ended since.
TEST(SqlExprNodeBlocks, OperandListsOfFreedNodesComeBackEmpty) {
  auto constant = [](int v) {
    auto* c = new TVFSExprNodeConst();
    c->Value.SetAsInteger(v);
    return c;
  };
  auto value = [](TVFSExprNode* n, int i) { return n->Operand(i)->Value.GetAsInteger(); };
  auto check = [&](TVFSExprNode* n, std::vector<int> expected) {
    ASSERT_EQ(n->OperandCount(), static_cast<std::int32_t>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(value(n, static_cast<int>(i)), expected[i]);
  };
  auto make_and_free = [&](int round) {
    std::vector<TVFSExprNode*> trees;
    for (int i = 0; i < 300; ++i) {
      const int v = round * 1000 + i;
      switch (i % 4) {
        case 0: trees.push_back(new TVFSExprNodeBoolean(op::Not, false, true, constant(v))); break;
        case 1: trees.push_back(new TVFSExprNodeBoolean(op::And, false, true, constant(v), constant(v + 1))); break;
        case 2:
          trees.push_back(new TVFSExprNodeBoolean(op::Between, false, true, constant(v), constant(v + 1),
                                                  constant(v + 2)));
          break;
        default: {
          auto* n = new TVFSExprNodeBoolean(op::And, false, true);
          for (int k = 0; k < 5; ++k) n->AddOperand(constant(v + k));
          trees.push_back(n);
        }
      }
    }
    for (int i = 0; i < 300; ++i) {
      const int v = round * 1000 + i;
      switch (i % 4) {
        case 0: check(trees[i], {v}); break;
        case 1: check(trees[i], {v, v + 1}); break;
        case 2: check(trees[i], {v, v + 1, v + 2}); break;
        default: check(trees[i], {v, v + 1, v + 2, v + 3, v + 4});
      }
    }
    return trees;
  };
  for (int round = 0; round < 3; ++round)
    for (TVFSExprNode* n : make_and_free(round)) delete n;
  // Made here, freed on a thread that ends; then made again here.
  std::vector<TVFSExprNode*> here = make_and_free(3);
  std::thread([&] {
    for (TVFSExprNode* n : here) delete n;
    for (TVFSExprNode* n : make_and_free(4)) delete n;
  }).join();
  for (TVFSExprNode* n : make_and_free(5)) delete n;
  auto* none = new TVFSExprNodeBoolean(op::And, false, true);
  EXPECT_EQ(none->OperandCount(), 0);
  delete none;
}

}  // namespace parser_predictive_test
}  // namespace nelvo::sql
