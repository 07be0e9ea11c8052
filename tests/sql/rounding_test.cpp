// Decimal rounding against Python's decimal module, and the arithmetic and
// numeric function nodes built by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "sqlbase/excepts.h"
#include "sql/expression_nodes.h"
#include "sql/rounding.h"
#include "support/source_paths.h"

namespace nelvo::sql {
namespace rounding_test {

// A mode's number doubles as its index into both tables, so moving an entry breaks code that casts
// an int to TRoundingMode and looks its name up.
TEST(SqlRounding, ModeNamesAndTexts) {
  EXPECT_STREQ(RoundingModeNames[0], "None");
  EXPECT_STREQ(RoundingModeNames[1], "HalfEven");
  EXPECT_STREQ(RoundingModeNames[9], "RndUp");
  // EXPECT_STREQ compares every character, so the trailing space is part of the expected text.
  EXPECT_STREQ(RoundingModeDescriptions[1], "Round to nearest or to even whole number (a.k.a Bankers) ");
  EXPECT_STREQ(RoundingModeDescriptions[7], "Round toward positive. (a.k.a. Ceil ) ");
  EXPECT_STREQ(RoundingModeDescriptions[9], "Round away from zero.");
  // Compared for exact equality, so a change that gives the constant another double value fails
  // here.
  EXPECT_EQ(kDefaultRoundingTolerance, 5.481726184209375e-16);
}

// Exact decimal ties and clear non-ties, from tests/sql/fixtures/make_rounding.py.
TEST(SqlRounding, AgreesWithPythonDecimal) {
  std::ifstream in(nelvo::testing::source_dir() / "tests/sql/fixtures/rounding.txt");
  ASSERT_TRUE(in);
  std::string value, expected;
  int digits = 0, mode = 0, n = 0;
  // Extraction stops at the end of the file but also at the first token that does not parse; the
  // row count after the loop catches a stop that comes too early.
  while (in >> value >> digits >> mode >> expected) {
    const double x = std::strtod(value.c_str(), nullptr);
    const double want = std::strtod(expected.c_str(), nullptr);
    const double got = static_cast<double>(RoundValueDefault(digits, static_cast<TRoundingMode>(mode), x));
    // The allowance is relative for large results and absolute below 1: a wanted 1200 allows
    // 1.2e-9, a wanted 0.01 allows 1e-12.
    EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::fabs(want))) << value << " " << digits << " " << mode;
    ++n;
  }
  // Without this, a fixture that is empty or cut short would pass with few rows compared or none.
  EXPECT_GT(n, 10000);
}

TEST(SqlRounding, Vectors) {
  // Takes the mode as an int so that the loops below can run through mode numbers directly.
  auto r = [](double x, int mode, int digits = 0) {
    return static_cast<double>(RoundValueDefault(digits, static_cast<TRoundingMode>(mode), x));
  };
  struct Row {
    double x;
    double want[10];  // by mode; mode 0 unchanged
  } rows[] = {
      {2.5, {2.5, 2, 3, 2, 2, 3, 2, 3, 2, 3}},
      {3.5, {3.5, 4, 4, 3, 3, 4, 3, 4, 3, 4}},
      {-2.5, {-2.5, -2, -2, -3, -2, -3, -3, -2, -2, -3}},
      {2.7, {2.7, 3, 3, 3, 3, 3, 2, 3, 2, 3}},
      {-2.3, {-2.3, -2, -2, -2, -2, -2, -3, -2, -2, -3}},
      {3.0, {3.0, 3, 3, 3, 3, 3, 3, 3, 3, 3}},
  };
  // Exact equality is fine here: the halves and small whole numbers are exact in binary, and mode
  // 0 must hand back the very value it was given.
  for (const auto& row : rows)
    for (int mode = 0; mode < 10; ++mode) EXPECT_EQ(r(row.x, mode), row.want[mode]) << row.x << " mode " << mode;
  // The tolerance lifts the binary value just below the tie over it.
  EXPECT_DOUBLE_EQ(r(1.005, rm::HalfUp, 2), 1.01);
  // Two negative digits round to hundreds: 12.345 hundreds is no tie, so the five nearest modes
  // agree on 12, giving 1200. Modes 7 and 9 are left out because they round up, to 1300.
  for (int mode : {1, 2, 3, 4, 5}) EXPECT_EQ(r(1234.5, mode, -2), 1200) << mode;
  for (int mode = 0; mode < 10; ++mode) {
    // NaN compares unequal even to itself, so EXPECT_EQ could not check this.
    EXPECT_TRUE(std::isnan(r(std::nan(""), mode)));
    EXPECT_EQ(r(INFINITY, mode), INFINITY);
    EXPECT_EQ(r(-INFINITY, mode), -INFINITY);
  }
  EXPECT_TRUE(IsNonFinite(std::numeric_limits<long double>::quiet_NaN()));
  EXPECT_FALSE(IsNonFinite(1e308L));
  // Values beyond 2^63 at scale and digit counts beyond extended precision.
  EXPECT_EQ(r(1e300, rm::HalfEven, 2), 1e300);
  // A scale of 10^100000 overflows even an 80-bit long double, and infinity divided by infinity
  // would be NaN. More digits than the value has must leave it alone, and rounding far above its
  // size must give 0.
  EXPECT_EQ(r(1.5, rm::HalfEven, 100000), 1.5);
  EXPECT_EQ(r(1.5, rm::HalfEven, -100000), 0);
}

// --- nodes -----------------------------------------------------------------------------

TVFSExprNode* num(double v) {
  // The node is returned as a raw pointer; the tests pass it straight to an operator node as an
  // operand and keep no copy.
  auto* c = new TVFSExprNodeConst;
  c->Value.SetAsDouble(v);
  return c;
}
TVFSExprNode* integer(std::int32_t v) {
  auto* c = new TVFSExprNodeConst;
  c->Value.SetAsInteger(v);
  return c;
}
TVFSExprNode* text(const char* v) {
  auto* c = new TVFSExprNodeConst;
  c->Value.SetAsString(v);
  return c;
}
TVFSExprNode* null_const(TVFSBaseFieldType t = bft::Integer) {
  auto* c = new TVFSExprNodeConst;
  c->Value.Clear(t);
  return c;
}
// Operands not given stay nullptr, which is how one operator such as Round is built with one, two
// or three. The outermost node belongs to the returned unique_ptr; a node nested as an operand has
// to be released from its own first.
std::unique_ptr<TVFSExprNode> fn(std::uint8_t code, TVFSExprNode* a, TVFSExprNode* b = nullptr,
                                 TVFSExprNode* c = nullptr) {
  return std::make_unique<TVFSExprNodeArithmetic>(code, false, true, a, b, c);
}
// Returns 0 when evaluation succeeds, leaving message untouched. An exception that is not an
// EVFSException passes through and fails the test.
std::int32_t code_of_eval(TVFSExprNode& n, std::string* message = nullptr) {
  try {
    n.GetValue();
  } catch (const EVFSException& e) {
    if (message) *message = e.what();
    return e.ErrorCode;
  }
  return 0;
}

TEST(SqlArithmetic, FunctionVectors) {
  struct Case {
    std::unique_ptr<TVFSExprNode> node;
    TVFSBaseFieldType type;
    double want;
  };
  // A plain array, since the move-only unique_ptr members could not be copied out of a vector's
  // initializer list. Round gives an Integer with one operand and a Float once digits are passed;
  // its third operand picks the mode. Integer division drops the fraction towards zero, so -7 / 2
  // is -3, not -4.
  Case cases[] = {
      {fn(op::Round, num(2.5)), bft::Integer, 2},
      {fn(op::Round, num(3.5)), bft::Integer, 4},
      {fn(op::Round, num(2.567), integer(2)), bft::Float, 2.57},
      {fn(op::Round, num(1234.5), integer(-2)), bft::Float, 1200},
      {fn(op::Round, num(2.5), integer(0), integer(287)), bft::Float, 3},   // HALFUP
      {fn(op::Round, num(-2.5), integer(0), integer(287)), bft::Float, -3},
      {fn(op::Round, num(2.5), integer(0), integer(283)), bft::Float, 2},   // HALFEVEN
      {fn(op::Round, num(-2.7), integer(0), integer(290)), bft::Float, -2}, // RNDDOWN
      {fn(op::Ceil, num(1.2)), bft::Integer, 2},
      {fn(op::Floor, num(-1.2)), bft::Integer, -2},
      {fn(op::Sign, num(-0.5)), bft::Integer, -1},
      {fn(op::Sign, integer(0)), bft::Integer, 0},
      {fn(op::Power, integer(2), integer(10)), bft::Float, 1024},
      {fn(op::Sqr, integer(3)), bft::Integer, 9},
      {fn(op::Abs, integer(-5)), bft::Integer, 5},
      {fn(op::Abs, num(-2.5)), bft::Float, 2.5},
      {fn(op::Sqrt, integer(16)), bft::Float, 4},
      {fn(op::Exp, integer(0)), bft::Float, 1},
      {fn(op::Log, num(1)), bft::Float, 0},
      {fn(op::Cos, integer(0)), bft::Float, 1},
      {fn(op::Acos, integer(1)), bft::Float, 0},
      {fn(op::Divide, integer(7), integer(2)), bft::Integer, 3},
      {fn(op::Divide, integer(-7), integer(2)), bft::Integer, -3},
      {fn(op::Add, integer(1), num(0.5), integer(2)), bft::Float, 3.5},
      {fn(op::Multiply, integer(3), integer(4)), bft::Integer, 12},
      // INTEGER arithmetic wraps in 32 bits, as the values' own does.
      {fn(op::Add, integer(INT32_MAX), integer(1)), bft::Integer, INT32_MIN},
      {fn(op::Multiply, integer(65536), integer(65536)), bft::Integer, 0},
      {fn(op::Negate, integer(3)), bft::Integer, -3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.node->Operator));
    const TVFSVariant& v = c.node->GetValue();
    // Checked apart from the value, because GetAsDouble reads an Integer 2 and a Float 2 alike.
    EXPECT_EQ(v.DataType(), c.type);
    EXPECT_DOUBLE_EQ(v.GetAsDouble(), c.want);
    // A second evaluation gives the same (values are overwritten, not added to).
    EXPECT_DOUBLE_EQ(c.node->GetValue().GetAsDouble(), c.want);
  }
  // The draws are random, so only the range is checked: 0 is allowed, the operand 10 is not.
  auto rand = fn(op::Rand, integer(10));
  for (int i = 0; i < 50; ++i) {
    const std::int32_t v = rand->GetValue().GetAsInteger();
    EXPECT_TRUE(v >= 0 && v < 10);
  }
}

// The types are asked for without calling GetValue first, so they must follow from the operator
// and its operands alone.
TEST(SqlArithmetic, ResultTypes) {
  EXPECT_EQ(fn(op::Round, num(1))->GetResultType(), aft::Integer);
  EXPECT_EQ(fn(op::Round, num(1), integer(1))->GetResultType(), aft::Float);
  EXPECT_EQ(fn(op::Ceil, num(1))->GetResultType(), aft::Integer);
  EXPECT_EQ(fn(op::Sqr, integer(3))->GetResultType(), aft::Integer);
  EXPECT_EQ(fn(op::Abs, num(3))->GetResultType(), aft::Float);
  EXPECT_EQ(fn(op::Sqrt, integer(3))->GetResultType(), aft::Float);
  EXPECT_EQ(fn(op::Add, integer(1), num(2))->GetResultType(), aft::Float);
  auto concat = fn(op::Add, text("ab"), text("cde"));
  // The sum of the operand lengths, 2 + 3, known before the value is computed.
  EXPECT_EQ(concat->GetResultSize(), 5);
  EXPECT_EQ(std::string(concat->GetValue().GetAsString()), "abcde");
}

TEST(SqlArithmetic, NullsAndErrors) {
  // NULL gives NULL for Abs, Sqr and Add, while Acos and Round in the table below raise 30016 for
  // it. The temporary node lives until the end of the full expression, so the value GetValue
  // refers to is still there for IsNull.
  EXPECT_TRUE(fn(op::Abs, null_const())->GetValue().IsNull());
  EXPECT_TRUE(fn(op::Sqr, null_const())->GetValue().IsNull());
  EXPECT_TRUE(fn(op::Add, integer(1), null_const())->GetValue().IsNull());
  // The Negate case sits inside an Add to show that an operand's error comes out through the outer
  // node. The Round overflow is a near miss: 2147483647.5 rounds to 2147483648, one above the
  // largest 32-bit integer.
  struct Case {
    std::unique_ptr<TVFSExprNode> node;
    std::int32_t code;
    const char* text;
  } cases[] = {
      {fn(op::Acos, null_const()), 30016, "Value is Null"},
      {fn(op::Round, null_const(bft::Float)), 30016, "Value is Null"},
      {fn(op::Add, integer(1), fn(op::Negate, text("a")).release()), 30123,
       "Cannot invert value with not numeric type"},
      {fn(op::Divide, integer(1), integer(0)), 30128, "Division error"},
      {fn(op::Divide, num(1), num(0)), 30128, "Division error"},
      {fn(op::Acos, integer(2)), 30531, "Invalid argument of 'ACOS'"},
      {fn(op::Log, integer(0)), 30531, "Invalid argument of 'LOG'"},
      {fn(op::Log, integer(-1)), 30531, "Invalid argument of 'LOG'"},
      {fn(op::Sqrt, integer(-1)), 30531, "Invalid argument of 'SQRT'"},
      {fn(op::Asin, num(1.5)), 30531, "Invalid argument of 'ASIN'"},
      {fn(op::Power, integer(0), integer(-1)), 30531, "Invalid argument of 'POWER'"},
      {fn(op::Power, integer(-8), num(1.0 / 3)), 30531, "Invalid argument of 'POWER'"},
      {fn(op::Round, num(1), integer(0), integer(179)), 30531, "Invalid argument of 'ROUND'"},
      {fn(op::Exp, integer(1000)), 30530, "Arithmetic overflow in 'EXP'"},
      {fn(op::Power, integer(10), integer(400)), 30530, "Arithmetic overflow in 'POWER'"},
      {fn(op::Ceil, num(3e9)), 30530, "Arithmetic overflow in 'CEIL'"},
      {fn(op::Floor, num(-3e9)), 30530, "Arithmetic overflow in 'FLOOR'"},
      {fn(op::Round, num(2147483647.5)), 30530, "Arithmetic overflow in 'ROUND'"},
      {std::make_unique<TVFSExprNodeArithmetic>(op::Upper, false, true, integer(1)), 30121,
       "Unknown operator: 'UPPER'"},
  };
  for (auto& c : cases) {
    // Declared afresh for each case, so one that throws nothing cannot pass on the text of the
    // case before it.
    std::string message;
    EXPECT_EQ(code_of_eval(*c.node, &message), c.code) << c.text;
    EXPECT_NE(message.find(c.text), std::string::npos) << message;
  }
  // The edges of the 32-bit range still fit.
  EXPECT_EQ(fn(op::Round, num(2147483646.5))->GetValue().GetAsInteger(), 2147483646);
  // A double holds -2147483648 exactly and Floor leaves it as it is, so the lowest 32-bit value is
  // a result and not an overflow, unlike -3e9 above.
  EXPECT_EQ(fn(op::Floor, num(-2147483648.0))->GetValue().GetAsInteger(), INT32_MIN);
}

}  // namespace rounding_test
}  // namespace nelvo::sql
