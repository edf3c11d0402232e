// The JSON value type shared by the whole system.
//
// A value is null, a boolean, a number, a string, an array or an object. Numbers keep their
// decimal text exactly as read (1.50, 1E3 and a 30-digit integer survive unchanged) and are
// converted only on request. Objects are maps ordered by key (byte order), so every object is
// written with its keys sorted, whatever order they were built or read in.
//
// Values are plain copyable data with no interior sharing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hemlat::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

// A JSON number held as its decimal text (always valid JSON number syntax).
struct Number {
  std::string text;
  bool operator==(const Number&) const = default;
};

enum class Kind { Null, Bool, Number, String, Array, Object };

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(Number n) : v_(std::move(n)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  // Numbers built from machine values. A non-finite float gives null. The text follows the
  // shortest round-trip rule of format_f32 / format_f64 (number.h).
  static Value from_f32(float f);
  static Value from_f64(double d);
  static Value from_u64(std::uint64_t u);
  static Value from_i64(std::int64_t i);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Typed access; the caller must have checked the kind (asserting otherwise).
  bool as_bool() const { return std::get<bool>(v_); }
  const std::string& number_text() const { return std::get<Number>(v_).text; }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Checked access: nullptr when the value has another kind.
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }

  // The member `key` of an object; nullptr when this is no object or has no such member.
  const Value* find(std::string_view key) const;

  // The number as a finite 64-bit float (nearest value to its text); none when this is not a
  // number or its text reads beyond the 64-bit range.
  std::optional<double> as_f64() const;
  // The number as the 32-bit float nearest to its text, read straight from the text: going
  // through the nearest 64-bit float first can land on a midpoint between two 32-bit floats and
  // then round the wrong way (1.00000005960464477539062500000000001 is 1.00000012, not 1). A
  // text beyond the 32-bit range gives the infinity of its sign, one below it a zero of its sign.
  // None when this is not a number.
  std::optional<float> as_f32() const;
  // The number as an unsigned 64-bit integer; only a plain decimal integer text from 0 to
  // 18446744073709551615 qualifies (12.0, 1e3 and -1 do not).
  std::optional<std::uint64_t> as_u64() const;

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

}  // namespace hemlat::json
