// Decimal rounding of ROUND: scale by a power of ten, widen the value by a
// tolerance proportional to it (so a value meant as an exact tie but stored
// a little off in binary still counts as a tie), round to a whole number and
// scale back. All arithmetic in extended precision.
#pragma once

#include <cstdint>

namespace nelvo::sql {

using TRoundingMode = std::uint8_t;
namespace rm {
enum : TRoundingMode {
  None = 0, HalfEven = 1, HalfPos = 2, HalfNeg = 3, HalfDown = 4, HalfUp = 5, RndNeg = 6, RndPos = 7, RndDown = 8,
  RndUp = 9,
};
}  // namespace rm
inline constexpr int kRoundingModeCount = 10;
extern const char* const RoundingModeNames[kRoundingModeCount];
extern const char* const RoundingModeDescriptions[kRoundingModeCount];

// The tolerance ROUND uses (this decimal text is the exact binary value).
inline constexpr double kDefaultRoundingTolerance = 5.481726184209375e-16;

long double RoundValue(std::int32_t digits, TRoundingMode mode, double tolerance, long double value);
inline long double RoundValueDefault(std::int32_t digits, TRoundingMode mode, double value) {
  return RoundValue(digits, mode, kDefaultRoundingTolerance, static_cast<long double>(value));
}
// True for every NaN and both infinities.
bool IsNonFinite(long double value);

}  // namespace nelvo::sql
