// The text form of floats written as JSON numbers.
//
// The shortest decimal digits that read back as the same value at the value's own width (a
// 32-bit value is never widened first), laid out in fixed notation with ".0" for whole numbers
// when the decimal exponent E of the first digit lies in [-6, 12] (32-bit) or [-5, 15] (64-bit),
// and in exponent form otherwise: 1e-7, 1.5e-7, 2e+13, 3.4028235e+38. Zero is "0.0", negative
// zero "-0.0". Non-finite values have no number text: the callers write null for them.
#pragma once

#include <string>

namespace hemlat::json {

// Precondition: f is finite.
std::string format_f32(float f);
// Precondition: d is finite.
std::string format_f64(double d);

// True when `text` is a number in JSON syntax (-? int frac? exp?).
bool is_json_number(std::string_view text);

}  // namespace hemlat::json
