/*
 * Formats finite floats as JSON number text and checks JSON number syntax. format takes the
 * shortest round-trip scientific text from std::to_chars and splits it into bare digits and a
 * decimal exponent. layout then writes them in fixed notation when the exponent lies in the
 * width's range, and in exponent form otherwise.
 */
#include "json/number.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace hemlat::json {
namespace {

// Lays out shortest digits `digits` (no leading/trailing zeros) with first-digit exponent `e`.
std::string layout(bool negative, std::string_view digits, int e, int fixed_lo, int fixed_hi) {
  std::string out;
  if (negative) out.push_back('-');
  const int n = static_cast<int>(digits.size());
  if (e >= fixed_lo && e <= fixed_hi) {
    // Whole number: digits "15" with e=3 give "1500.0".
    if (e >= n - 1) {
      out.append(digits);
      out.append(static_cast<std::size_t>(e - n + 1), '0');
      out.append(".0");
    } else if (e >= 0) {
      // Point inside the digits: "15" with e=0 gives "1.5".
      out.append(digits.substr(0, static_cast<std::size_t>(e + 1)));
      out.push_back('.');
      out.append(digits.substr(static_cast<std::size_t>(e + 1)));
    } else {
      // Below one: "15" with e=-3 gives "0.0015", with -e-1 zeros after the point.
      out.append("0.");
      out.append(static_cast<std::size_t>(-e - 1), '0');
      out.append(digits);
    }
    return out;
  }
  // Exponent form: "15" with e=-7 gives "1.5e-7", and a single digit gets no point, as in "2e+13".
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits.substr(1));
  }
  out.push_back('e');
  out.push_back(e < 0 ? '-' : '+');
  out.append(std::to_string(e < 0 ? -e : e));
  return out;
}

template <class F>
std::string format(F v, int fixed_lo, int fixed_hi) {
  const bool negative = std::signbit(v);
  // signbit tells negative zero apart, since it compares equal to zero.
  if (v == 0) return negative ? "-0.0" : "0.0";
  // Scientific shortest round-trip form: d[.ddd]e±XX.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int e = 0;
  std::string_view exp = sci.substr(epos + 1);
  const bool eneg = exp.front() == '-';
  if (exp.front() == '+' || exp.front() == '-') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), e);
  if (eneg) e = -e;
  return layout(negative, digits, e, fixed_lo, fixed_hi);
}

}  // namespace

std::string format_f32(float f) { return format(f, -6, 12); }
std::string format_f64(double d) { return format(d, -5, 15); }

bool is_json_number(std::string_view t) {
  std::size_t i = 0;
  const std::size_t n = t.size();
  auto digit = [&](std::size_t k) { return k < n && t[k] >= '0' && t[k] <= '9'; };
  if (i < n && t[i] == '-') ++i;
  if (!digit(i)) return false;
  // A leading zero stands alone, so "01" stops at "1" and fails the final check.
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

}  // namespace hemlat::json
