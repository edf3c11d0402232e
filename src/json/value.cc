#include "json/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <type_traits>

#include "json/number.h"

namespace hemlat::json {
namespace {

// The F nearest to the number text `t`, overflow and underflow included; none when `t` does not
// read whole.
template <class F>
std::optional<F> nearest_to_text(const std::string& t) {
  F f = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), f);
  if (ec == std::errc::result_out_of_range) {
    // from_chars refuses both overflow and underflow; strtod and strtof round underflow to a zero
    // and overflow to an infinity of the number's sign.
    if constexpr (std::is_same_v<F, float>) {
      f = std::strtof(t.c_str(), nullptr);
    } else {
      f = std::strtod(t.c_str(), nullptr);
    }
  } else if (ec != std::errc() || ptr != t.data() + t.size()) {
    return std::nullopt;
  }
  return f;
}

}  // namespace

Value Value::from_f32(float f) {
  if (!std::isfinite(f)) return Value();
  return Value(Number{format_f32(f)});
}

Value Value::from_f64(double d) {
  if (!std::isfinite(d)) return Value();
  return Value(Number{format_f64(d)});
}

Value Value::from_u64(std::uint64_t u) { return Value(Number{std::to_string(u)}); }
Value Value::from_i64(std::int64_t i) { return Value(Number{std::to_string(i)}); }

const Value* Value::find(std::string_view key) const {
  const Object* o = if_object();
  if (o == nullptr) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

std::optional<double> Value::as_f64() const {
  if (!is_number()) return std::nullopt;
  const std::optional<double> d = nearest_to_text<double>(number_text());
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

std::optional<float> Value::as_f32() const {
  if (!is_number()) return std::nullopt;
  return nearest_to_text<float>(number_text());
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (!is_number()) return std::nullopt;
  const std::string& t = number_text();
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t u = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), u);
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return u;
}

}  // namespace hemlat::json
