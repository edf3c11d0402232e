// Rounding 64-bit floats to 32-bit floats without undefined behaviour.
#pragma once

#include <limits>

namespace hemlat {

// The 32-bit float nearest to `d` (halves to even). A finite `d` beyond the 32-bit range, from the
// midpoint between the largest 32-bit float and 2^128 on, gives the infinity of its sign: the plain
// conversion would be undefined behaviour there. Infinities and NaN carry over; values below the
// smallest 32-bit float round to a subnormal or to zero of their sign.
constexpr float narrow_to_float(double d) {
  constexpr double kOverflowsFrom = 0x1.ffffffp127;
  if (d >= kOverflowsFrom) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflowsFrom) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

}  // namespace hemlat
