// Index scan conditions on a small fake expression side: comparisons on
// named fields joined by AND or OR.
#include <gtest/gtest.h>

#include <algorithm>

#include "sqlbase/excepts.h"
#include "sqlbase/metadata.h"
#include "sqlbase/scan.h"

namespace nelvo::sql {
namespace {

// Feeds hand-built filter trees and index definitions to TVFSScanSearchConditionArray and checks
// which index conditions come out. A test puts a FakeExpression over nodes it owns and calls
// AddNodeCondition before PrepareConditions; the fake turns comparisons into conditions in
// AddIndexConditions and widens them in ExtendIndexCondition. The nodes a condition records as
// covered are what the array later takes out of the tree and puts back, so the tests look at the
// same Node objects afterwards. The last test works on the array alone, without a tree.
struct Node : TVFSExpressionNode {
  enum Kind { Cmp, And, Or };
  Node(Kind k = Cmp, WideString f = {}, char o = '=', std::int32_t v = 0, std::vector<TVFSExpressionNode*> ops = {})
      : kind(k), field(std::move(f)), op(o), value(v), operands(std::move(ops)) {}
  Kind kind = Cmp;
  WideString field;
  char op = '=';
  std::int32_t value = 0;
  std::vector<TVFSExpressionNode*> operands;
};

// A filter tree over nodes the test owns.
class FakeExpression final : public TVFSExpression {
 public:
  explicit FakeExpression(Node* root) : m_root(root) {}
  TVFSExpressionNode* Root() const override { return m_root; }
  void SetRoot(TVFSExpressionNode* root) override { m_root = static_cast<Node*>(root); }
  // Hands out the address of the node's own vector, so taking out a covered operand changes the
  // very tree the test looks at. A comparison or an OR node gives nullptr.
  std::vector<TVFSExpressionNode*>* AndOperands(TVFSExpressionNode* n) override {
    auto* node = static_cast<Node*>(n);
    return node->kind == Node::And ? &node->operands : nullptr;
  }
  // A condition can start only at the first column of an index: for A = 1 AND B > 2, an index on
  // (A, B) gets one condition for A and none for B. Each index that begins with the field gets its
  // own condition.
  void AddIndexConditions(TVFSScanSearchConditionArray& out, const TVFSIndexDefs& defs, std::int32_t) override {
    for (Node* n : comparisons()) {
      for (std::int32_t i = 0; i < defs.GetCount(); ++i) {
        const TVFSIndexDef* d = defs.GetIndexDef(i);
        if (d->GetColumn(0).FieldName != n->field) continue;
        TVFSScanSearchCondition c;
        c.Kind = n->op == '=' ? sk::Equal : n->op == '<' ? sk::Before : sk::After;
        // The length is the size of the std::int32_t value and has to change with its type.
        c.SetKey(&n->value, 4);
        c.KeyColumnCount = 1;
        c.IndexID = d->ObjectID;
        c.Droppable = true;
        c.Expressions.push_back(this);
        c.CoveredNodes.push_back(n);
        out.AddCondition(c);
      }
    }
  }
  // KeyColumnCount is also the zero-based position of the next index column. With A covered in an
  // index (A, B) it is 1, column 1 is B, and the comparison on B raises it to 2. One call adds at
  // most one column and leaves the key bytes as they were.
  bool ExtendIndexCondition(TVFSScanSearchCondition& c, const TVFSIndexDef& d, std::int32_t) override {
    for (Node* n : comparisons()) {
      if (d.GetColumn(c.KeyColumnCount).FieldName != n->field) continue;
      // One comparison must not count for two columns of the key.
      if (std::find(c.CoveredNodes.begin(), c.CoveredNodes.end(), n) != c.CoveredNodes.end()) continue;
      ++c.KeyColumnCount;
      c.Expressions.push_back(this);
      c.CoveredNodes.push_back(n);
      return true;
    }
    return false;
  }
  bool ParseDefault(const ByteString&) override { return false; }
  void ParseFilter(TVFSCursor&, const ByteString&, bool, bool) override {}

 private:
  // Comparisons reachable from the root through AND nodes only.
  std::vector<Node*> comparisons() const {
    std::vector<Node*> out;
    walk(m_root, out);
    return out;
  }
  static void walk(Node* n, std::vector<Node*>& out) {
    // The root is null once a covered root comparison has been removed; that yields no
    // comparisons.
    if (!n) return;
    if (n->kind == Node::Cmp) out.push_back(n);
    if (n->kind == Node::And)
      for (auto* o : n->operands) walk(static_cast<Node*>(o), out);
  }
  Node* m_root;
};

// A = 1 and B > 2 under one AND or OR node. The top node points at members of the same object, so
// a copied Filter would still refer to the nodes of its source.
struct Filter {
  Node a{Node::Cmp, u"A", '=', 1, {}};
  Node b{Node::Cmp, u"B", '>', 2, {}};
  Node top;
  explicit Filter(Node::Kind kind) {
    top.kind = kind;
    top.operands = {&a, &b};
  }
};

void add_index(TVFSIndexDefs& defs, std::int32_t id, std::vector<WideString> columns) {
  auto* d = defs.AddIndexDef();
  d->ObjectID = id;
  d->SetColumns(columns, std::vector<std::string>(columns.size(), "ASC"),
                std::vector<std::string>(columns.size(), "CASE"));
}

TEST(SqlScan, OneColumnIndexCoversOneOperand) {
  Filter f(Node::And);
  FakeExpression e(&f.top);
  TVFSIndexDefs defs;
  add_index(defs, 1, {u"A"});
  TVFSScanSearchConditionArray a;
  a.AddNodeCondition(&e);
  a.PrepareConditions(defs, 0);
  // Item 0 comes from AddNodeCondition; the index on A adds item 1.
  ASSERT_EQ(a.Count(), 2);
  const TVFSScanSearchCondition* c = a.Item(1);
  EXPECT_EQ(c->Kind, sk::Equal);
  EXPECT_EQ(c->KeyColumnCount, 1);
  EXPECT_EQ(c->CoveredNodes, std::vector<TVFSExpressionNode*>{&f.a});
  a.RemoveCoveredSubexpressions(1, -1);
  EXPECT_EQ(f.top.operands, std::vector<TVFSExpressionNode*>{&f.b});
  a.RestoreCoveredSubexpressions(1, -1);
  EXPECT_EQ(f.top.operands, (std::vector<TVFSExpressionNode*>{&f.b, &f.a}));  // restored last
}

TEST(SqlScan, TwoColumnIndexIsExtended) {
  Filter f(Node::And);
  FakeExpression e(&f.top);
  TVFSIndexDefs defs;
  add_index(defs, 1, {u"A", u"B"});
  TVFSScanSearchConditionArray a;
  a.AddNodeCondition(&e);
  a.PrepareConditions(defs, 0);
  // B widens the condition for A instead of adding one, so the count is the same as with a
  // one-column index.
  ASSERT_EQ(a.Count(), 2);
  EXPECT_EQ(a.Item(1)->KeyColumnCount, 2);
  a.RemoveCoveredSubexpressions(0, 1);
  EXPECT_TRUE(f.top.operands.empty());
  // The AND node stays as the root even with no operands left.
  EXPECT_EQ(e.Root(), &f.top);
  a.RestoreCoveredSubexpressions(0, 1);
  EXPECT_EQ(f.top.operands.size(), 2u);
}

TEST(SqlScan, OrStopsTheWalkAndARootIsRemovedWhole) {
  Filter f(Node::Or);
  FakeExpression e(&f.top);
  TVFSIndexDefs defs;
  add_index(defs, 1, {u"A"});
  TVFSScanSearchConditionArray a;
  a.AddNodeCondition(&e);
  a.PrepareConditions(defs, 0);
  // Rows with B > 2 but another A also satisfy the OR, so a search on A alone would lose them; no
  // index condition may be added.
  EXPECT_EQ(a.Count(), 1);

  Node only{Node::Cmp, u"A", '=', 1, {}};
  FakeExpression single(&only);
  TVFSScanSearchConditionArray s;
  s.AddNodeCondition(&single);
  s.PrepareConditions(defs, 0);
  ASSERT_EQ(s.Count(), 2);
  s.RemoveCoveredSubexpressions(1, 7);  // 7 is outside the array: takes part in nothing
  // The comparison is itself the root, with no AND list to leave, so the expression's root becomes
  // null instead.
  EXPECT_EQ(single.Root(), nullptr);
  s.RestoreCoveredSubexpressions(1, 7);
  EXPECT_EQ(single.Root(), &only);
}

TEST(SqlScan, ArrayErrorsAndUnchosenConditions) {
  TVFSScanSearchConditionArray a;
  // Gives 0 when nothing is thrown, so a missing error fails against the expected code.
  auto code = [](auto&& f) {
    try {
      f();
    } catch (const EVFSException& e) {
      return e.ErrorCode;
    }
    return 0;
  };
  TVFSScanSearchCondition none;
  EXPECT_EQ(code([&] { a.AddCondition(none); }), 10388);
  TVFSScanSearchCondition c;
  c.IndexID = 3;
  c.Droppable = true;
  const std::int32_t key = 42;
  c.SetKey(&key, 4);
  // The column count serves as a tag that tells the five otherwise equal conditions apart after
  // the deletion.
  for (int i = 0; i < 5; ++i) {
    c.KeyColumnCount = i;
    a.AddCondition(c);
  }
  EXPECT_NE(a.Item(0)->Key, c.Key);  // an own copy
  EXPECT_EQ(code([&] { a.Delete(5); }), 10413);
  std::int32_t first = 2, second = 4;
  // Both positions are rewritten: with items 0, 1 and 3 gone, 2 and 4 become 0 and 1.
  a.DeleteUnchosenConditions(first, second);
  ASSERT_EQ(a.Count(), 2);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(a.Item(0)->KeyColumnCount, 2);
  EXPECT_EQ(a.Item(1)->KeyColumnCount, 4);
  EXPECT_EQ(code([&] { a.Delete(-1); }), 10413);
}

}  // namespace
}  // namespace nelvo::sql
