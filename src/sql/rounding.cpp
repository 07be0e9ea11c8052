#include "sql/rounding.h"

#include <cfenv>
#include <cmath>

namespace nelvo::sql {

const char* const RoundingModeNames[kRoundingModeCount] = {
    "None", "HalfEven", "HalfPos", "HalfNeg", "HalfDown", "HalfUp", "RndNeg", "RndPos", "RndDown", "RndUp",
};
const char* const RoundingModeDescriptions[kRoundingModeCount] = {
    "No rounding.",
    "Round to nearest or to even whole number (a.k.a Bankers) ",
    "Round to nearest or toward positive",
    "Round to nearest or toward negative",
    "Round to nearest or toward zero",
    "Round to nearest or away from zero",
    "Round toward negative. (a.k.a. Floor) ",
    "Round toward positive. (a.k.a. Ceil ) ",
    "Round toward zero. (a.k.a. Trunc) ",
    "Round away from zero.",
};

namespace {
// To the nearest whole number, a tie to the even one.
long double round_even(long double v) {
  const int saved = std::fegetround();
  if (saved != FE_TONEAREST) std::fesetround(FE_TONEAREST);
  const long double r = std::nearbyint(v);
  if (saved != FE_TONEAREST) std::fesetround(saved);
  return r;
}
}  // namespace

bool IsNonFinite(long double value) { return !std::isfinite(value); }

long double RoundValue(std::int32_t digits, TRoundingMode mode, double tolerance, long double x) {
  if (IsNonFinite(x) || mode == rm::None) return x;
  const long long n = digits < 0 ? -static_cast<long long>(digits) : digits;
  long double f = 1;
  for (long long i = 0; i < n && std::isfinite(f); ++i) f *= 10;
  // Beyond the range of extended precision: more places than any value
  // holds change nothing, and a value rounded to more tens than that is 0.
  if (!std::isfinite(f)) return digits > 0 ? x : std::copysign(0.0L, x);
  long double g = std::fabs(x * static_cast<long double>(tolerance));
  long double h;
  if (digits < 0) {
    g /= f;
    h = x / f;
  } else {
    g *= f;
    h = x * f;
  }
  // From 2^63 on a scaled value is a whole number already (extended
  // precision holds 64 bits): rounding would only add the error of scaling.
  if (std::fabs(h) >= 0x1p63L) return x;
  long double k;
  switch (mode) {
    case rm::HalfEven: {
      const long double a = round_even(h - g);
      k = std::fmod(a, 2.0L) == 0 ? a : round_even(h + g);
      break;
    }
    case rm::HalfPos: k = round_even(h + g); break;
    case rm::HalfNeg: k = round_even(h - g); break;
    case rm::HalfDown: k = round_even(std::fabs(h) - g); break;
    case rm::HalfUp: k = round_even(std::fabs(h) + g); break;
    case rm::RndNeg: k = round_even(h + g - 0.5L); break;
    case rm::RndPos: k = round_even(h - g + 0.5L); break;
    case rm::RndDown: k = round_even(std::fabs(h) + g - 0.5L); break;
    case rm::RndUp: k = round_even(std::fabs(h) - g + 0.5L); break;
    default: k = round_even(h); break;
  }
  long double r = digits < 0 ? k * f : k / f;
  if ((mode == rm::HalfDown || mode == rm::HalfUp || mode == rm::RndDown || mode == rm::RndUp) && x < 0) r = -r;
  return r;
}

}  // namespace nelvo::sql
