// Arithmetic and numeric function nodes. The operators compute in place on
// Value with the typed arithmetic of the values; the functions compute on
// 64-bit floats. A float result outside a function's domain (ACOS of 2, LOG
// of 0, SQRT of -1) is an engine error, never a NaN or an infinity handed on.
#include <cmath>
#include <cstring>
#include <random>

#include "sqlbase/excepts.h"
#include "sql/expression_nodes.h"
#include "sql/rounding.h"

namespace nelvo::sql {

namespace {

// The table is indexed by the distance from op::Abs, so op::Abs gives "ABS" at 0 and its order
// must match the operator codes up to op::Sqrt. A code added in between needs its name at the same
// place here. Codes outside the range take their name from GetOperatorName.
const char* function_name(std::uint8_t code) {
  static constexpr const char* kNames[] = {"ABS",   "ACOS", "ASIN",  "ATAN", "CEIL", "COS", "EXP", "FLOOR",
                                           "LOG",   "POWER", "RAND", "ROUND", "SIGN", "SIN", "SQR", "SQRT"};
  return code >= op::Abs && code <= op::Sqrt ? kNames[code - op::Abs] : GetOperatorName(code);
}

[[noreturn]] void invalid_argument(std::uint8_t code) { RaiseFmt(30531, "Invalid argument of '%s'", function_name(code)); }
[[noreturn]] void overflow(std::uint8_t code) { RaiseFmt(30530, "Arithmetic overflow in '%s'", function_name(code)); }

// Copies source into target, reusing target's buffer when the size allows.
void copy_value(TVFSVariant& target, const TVFSVariant& source) {
  // A NULL keeps the type of its source, so the result is a typed NULL.
  if (source.IsNull()) {
    target.Clear(source.DataType());
    return;
  }
  // The bytes are copied because the callers go on to compute in place on target. Working on a
  // reference would write into the operand's memory, which for a field is the record buffer.
  target.SetData(source.Data(), source.DataSize(), true, source.DataType());
}

// Two INTEGER values add and multiply in 32 bits, wrapping, as the values'
// own arithmetic does; this answers that row case in place.
bool integer_in_place(TVFSVariant& target, const TVFSVariant& v, bool add) {
  // A target that is only a reference is refused, since the result is written straight through its
  // data pointer. On false nothing has changed and the caller uses the general Add or Multiply.
  if (target.DataType() != bft::Integer || v.DataType() != bft::Integer || target.IsNull() || v.IsNull() ||
      target.IsReference())
    return false;
  std::uint32_t a, b;
  std::memcpy(&a, target.Data(), 4);
  std::memcpy(&b, v.Data(), 4);
  // Unsigned arithmetic makes the wrap well defined: 2147483647 + 1 gives -2147483648. The low 32
  // bits of a product are the same for signed and unsigned operands, so -2 * 3 still gives -6.
  const std::uint32_t r = add ? a + b : a * b;
  std::memcpy(const_cast<void*>(target.Data()), &r, 4);
  return true;
}

std::int32_t to_int32(long double v, std::uint8_t code) {
  // The range test is negated so that a NaN, which fails both comparisons, also raises 30530. The
  // check must precede the cast, because casting an out-of-range float to an integer is undefined.
  if (!(v >= static_cast<long double>(INT32_MIN) && v <= static_cast<long double>(INT32_MAX))) overflow(code);
  return static_cast<std::int32_t>(v);
}

std::minstd_rand& generator() {
  // One generator for each thread needs no lock. It is seeded on the thread's first use and then
  // carries its sequence on from call to call.
  thread_local std::minstd_rand g{std::random_device{}()};
  return g;
}

}  // namespace

double TVFSExprNodeArithmetic::float_operand(std::int32_t i) {
  // The operand count is checked here for each operand, so the float functions need no check of
  // their own before they ask for a value.
  if (i >= OperandCount()) RaiseFmt(30121, "Unknown operator: '%s'", GetOperatorName(Operator));
  return Operand(i)->GetValue().GetAsDouble();
}

void TVFSExprNodeArithmetic::set_integer(std::int32_t v) {
  // Value is cleared only when it has another type or refers to foreign memory. A node evaluated
  // row after row otherwise keeps its storage.
  if (Value.DataType() != bft::Integer || Value.IsReference()) Value.Clear(bft::Integer);
  Value.SetAsInteger(v);
}

void TVFSExprNodeArithmetic::set_float(double v) {
  if (Value.DataType() != bft::Float || Value.IsReference()) Value.Clear(bft::Float);
  Value.SetAsDouble(v);
}

// The result is the node's own Value, returned by reference and overwritten by the next
// evaluation. Operands are evaluated through their own GetValue, so a whole tree is computed by
// recursion.
TVFSVariant& TVFSExprNodeArithmetic::GetValue() {
  const std::uint8_t code = Operator;
  auto need = [&](std::int32_t n) {
    if (OperandCount() < n) RaiseFmt(30121, "Unknown operator: '%s'", GetOperatorName(code));
  };
  // A float function's result: a NaN from a number, or an infinity from a
  // finite number, is a domain error (or an overflow for EXP and POWER).
  auto checked = [&](double x, double r) {
    if (std::isnan(r) && !std::isnan(x)) invalid_argument(code);
    if (std::isinf(r) && std::isfinite(x)) {
      // EXP(1000) is infinite because the result is too large, so it raises 30530. LOG(0) is
      // infinite because 0 lies outside the domain, so it raises 30531.
      if (code == op::Exp || (code == op::Power && x != 0)) overflow(code);
      invalid_argument(code);
    }
    set_float(r);
  };
  switch (code) {
    case op::Add:
    case op::Multiply: {
      need(1);
      // The node may hold more than two operands and folds them from left to right: 1 + 2 + 3
      // takes Value through 1, 3 and 6. A single operand is simply copied.
      copy_value(Value, Operand(0)->GetValue());
      for (std::int32_t i = 1; i < OperandCount(); ++i) {
        const TVFSVariant& v = Operand(i)->GetValue();
        if (integer_in_place(Value, v, code == op::Add)) continue;
        if (code == op::Add) Value.Add(v);
        else Value.Multiply(v);
      }
      break;
    }
    case op::Negate:
      need(1);
      copy_value(Value, Operand(0)->GetValue());
      Value.Negate();
      break;
    case op::Divide:
      need(2);
      copy_value(Value, Operand(0)->GetValue());
      Value.Divide(Operand(1)->GetValue());
      break;
    case op::Abs: {
      need(1);
      const TVFSVariant& v = Operand(0)->GetValue();
      if (v.IsNull()) {
        Value.Clear(v.DataType());
        break;
      }
      // A numeric operand keeps its type: the float is used only to test the sign, and the
      // negation runs on the value itself. An INTEGER -7 therefore gives an INTEGER 7, while a
      // non-numeric operand is converted to a float.
      if (v.IsNumeric()) {
        copy_value(Value, v);
        if (Value.GetAsDouble() < 0) Value.Negate();
      } else {
        set_float(std::fabs(v.GetAsDouble()));
      }
      break;
    }
    case op::Acos: { const double x = float_operand(0); checked(x, std::acos(x)); break; }
    case op::Asin: { const double x = float_operand(0); checked(x, std::asin(x)); break; }
    case op::Atan: { const double x = float_operand(0); checked(x, std::atan(x)); break; }
    case op::Cos: { const double x = float_operand(0); checked(x, std::cos(x)); break; }
    case op::Sin: { const double x = float_operand(0); checked(x, std::sin(x)); break; }
    case op::Exp: { const double x = float_operand(0); checked(x, std::exp(x)); break; }
    case op::Log: { const double x = float_operand(0); checked(x, std::log(x)); break; }
    case op::Sqrt: { const double x = float_operand(0); checked(x, std::sqrt(x)); break; }
    case op::Power: {
      const double base = float_operand(0);
      const double exponent = float_operand(1);
      const double r = std::pow(base, exponent);
      // Both inputs matter here, so the tests are separate from those of the one-operand
      // functions. A base of -8 with exponent 0.5 gives NaN and raises 30531, base 0 with exponent
      // -1 also raises 30531, and 10 to the 400th raises 30530.
      if (std::isnan(r) && !std::isnan(base) && !std::isnan(exponent)) invalid_argument(code);
      if (std::isinf(r) && std::isfinite(base) && std::isfinite(exponent)) {
        if (base == 0) invalid_argument(code);
        overflow(code);
      }
      set_float(r);
      break;
    }
    // The value is already whole when it reaches the range check, so the cast drops nothing: CEIL
    // of -2.5 is -2 and FLOOR of -2.5 is -3. CEIL of 2147483647.5 raises 30530.
    case op::Ceil: set_integer(to_int32(std::ceil(static_cast<long double>(float_operand(0))), code)); break;
    case op::Floor: set_integer(to_int32(std::floor(static_cast<long double>(float_operand(0))), code)); break;
    case op::Sign: {
      const double x = float_operand(0);
      set_integer(x < 0 ? -1 : x > 0 ? 1 : 0);
      break;
    }
    case op::Rand: {
      need(1);
      const std::int32_t n = Operand(0)->GetValue().GetAsInteger();
      // The distribution includes both bounds, so 10 gives 0 to 9. It requires a non-empty range,
      // which is why zero and negative arguments answer 0 before it is built.
      set_integer(n <= 0 ? 0 : std::uniform_int_distribution<std::int32_t>(0, n - 1)(generator()));
      break;
    }
    case op::Sqr: {
      need(1);
      copy_value(Value, Operand(0)->GetValue());
      Value.Multiply(Operand(0)->GetValue());
      break;
    }
    case op::Round: {
      const double x = float_operand(0);
      if (OperandCount() == 1) {
        // With one operand ROUND gives an INTEGER, and a half goes to the even neighbour: 2.5
        // becomes 2 and 3.5 becomes 4. A result beyond 32 bits raises 30530.
        const long double r = std::nearbyint(RoundValueDefault(0, rm::HalfEven, x));
        set_integer(to_int32(r, code));
        break;
      }
      const std::int32_t digits = Operand(1)->GetValue().GetAsInteger();
      TRoundingMode mode = rm::HalfEven;
      if (OperandCount() >= 3) {
        const std::int32_t word = Operand(2)->GetValue().GetAsInteger();
        // Only the nine rounding words name a mode.
        if (word < 283 || word > 291) invalid_argument(code);
        // Word 283 becomes mode 1 and word 291 mode 9, so the word numbers and the TRoundingMode
        // values must stay in the same order.
        mode = static_cast<TRoundingMode>(word - 282);
      }
      set_float(static_cast<double>(RoundValueDefault(digits, mode, x)));
      break;
    }
    default: RaiseFmt(30121, "Unknown operator: '%s'", GetOperatorName(code));
  }
  return Value;
}

// The types named here must agree with what GetValue leaves in Value: set_integer for CEIL, FLOOR,
// RAND, SIGN and one-operand ROUND, set_float for ROUND with digits. The basic operators leave the
// answer to the base class.
TVFSAdvancedFieldType TVFSExprNodeArithmetic::GetResultType() {
  switch (Operator) {
    case op::Abs:
    case op::Sqr: return OperandCount() > 0 ? Operand(0)->GetResultType() : 0;
    case op::Ceil:
    case op::Floor:
    case op::Rand:
    case op::Sign: return aft::Integer;
    case op::Round: return OperandCount() == 1 ? aft::Integer : aft::Float;
    case op::Acos: case op::Asin: case op::Atan: case op::Cos: case op::Exp: case op::Log: case op::Power:
    case op::Sin: case op::Sqrt:
      return aft::Float;
    default: return TVFSExprNode::GetResultType();
  }
}

}  // namespace nelvo::sql
