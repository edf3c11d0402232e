#include "json/parse.h"

#include <simdjson.h>

#include <algorithm>

#include "json/number.h"

namespace hemlat::json {
namespace {

namespace od = simdjson::ondemand;

using Err = std::string;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_token(std::string_view t) {
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  return t;
}

Err describe(simdjson::error_code e) { return simdjson::error_message(e); }

// Reads a string or key (already unescaped by simdjson) and insists on well-formed UTF-8, so a
// lone surrogate written as a \u escape is refused.
std::expected<std::string, Err> checked_text(std::string_view s) {
  if (!simdjson::validate_utf8(s.data(), s.size())) return std::unexpected(Err("invalid UTF-8 or lone surrogate in a string"));
  return std::string(s);
}

// Recursive descent bounded by kMaxDepth; `V` is od::value or od::document.
template <class V>
std::expected<Value, Err> read(V& v, int depth) {
  od::json_type type;
  if (auto e = v.type().get(type)) return std::unexpected(describe(e));
  switch (type) {
    case od::json_type::null:
    case od::json_type::boolean: {
      // Read from the raw token, like numbers: simdjson's own checks of a literal at the root
      // look at the wrong span, refusing "null\n" and accepting "false0".
      const std::string_view raw = trim_token(v.raw_json_token());
      if (raw == "null") return Value();
      if (raw == "true") return Value(true);
      if (raw == "false") return Value(false);
      return std::unexpected(Err("invalid literal"));
    }
    case od::json_type::number: {
      std::string_view raw = trim_token(v.raw_json_token());
      if (!is_json_number(raw)) return std::unexpected(Err("invalid number: ") + std::string(raw));
      return Value(Number{std::string(raw)});
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return std::unexpected(describe(e));
      auto text = checked_text(s);
      if (!text) return std::unexpected(text.error());
      return Value(std::move(*text));
    }
    case od::json_type::array: {
      if (depth >= kMaxDepth) return std::unexpected(Err("nesting deeper than 128 levels"));
      od::array arr;
      if (auto e = v.get_array().get(arr)) return std::unexpected(describe(e));
      Array out;
      for (auto item : arr) {
        od::value elem;
        if (auto e = item.get(elem)) return std::unexpected(describe(e));
        auto r = read(elem, depth + 1);
        if (!r) return r;
        out.push_back(std::move(*r));
      }
      return Value(std::move(out));
    }
    case od::json_type::object: {
      if (depth >= kMaxDepth) return std::unexpected(Err("nesting deeper than 128 levels"));
      od::object obj;
      if (auto e = v.get_object().get(obj)) return std::unexpected(describe(e));
      Object out;
      for (auto field : obj) {
        std::string_view key_raw;
        if (auto e = field.unescaped_key().get(key_raw)) return std::unexpected(describe(e));
        auto key = checked_text(key_raw);
        if (!key) return std::unexpected(key.error());
        od::value member;
        if (auto e = field.value().get(member)) return std::unexpected(describe(e));
        auto r = read(member, depth + 1);
        if (!r) return r;
        out.insert_or_assign(std::move(*key), std::move(*r));
      }
      return Value(std::move(out));
    }
  }
  return std::unexpected(Err("unexpected token"));
}


// Where the first JSON value of `text` (which starts at `start`, a non-space character) would end
// going by its delimiters alone: after the bracket that closes the first bracket, after the quote
// that closes the first string, or at the first space or structural character after a literal or
// number. Nothing is checked beyond that; npos when the value never closes.
std::size_t first_value_end(std::string_view text, std::size_t start) {
  const char first = text[start];
  if (first == '{' || first == '[' || first == '"') {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = start; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
          if (depth == 0) return i + 1;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  std::size_t i = start;
  while (i < text.size() && !is_space(text[i]) && std::string_view("{}[],:\"").find(text[i]) == std::string_view::npos)
    ++i;
  return i;
}

// The text of a number or literal as read from its raw token.
std::string_view root_token_text(const Value& v) {
  if (v.is_number()) return v.number_text();
  if (v.is_null()) return "null";
  return v.as_bool() ? "true" : "false";
}

constexpr const char* kTrailingText = "trailing characters after the JSON value";

// Parses `text`, whose first non-space character is at `start`.
std::expected<Value, std::string> parse_document(std::string_view text, std::size_t start) {
  thread_local od::parser parser;
  simdjson::padded_string padded(text);
  od::document doc;
  if (auto e = parser.iterate(padded).get(doc)) return std::unexpected(describe(e));
  auto value = read(doc, 0);
  if (!value) return value;
  if (value->is_number() || value->is_null() || value->is_bool()) {
    // A number or literal at the root is read from its raw token, which leaves the iterator in
    // place: the token must then be all there is.
    if (trim_token(text.substr(start)) != root_token_text(*value)) return std::unexpected(std::string(kTrailingText));
    return value;
  }
  const char* rest = nullptr;
  if (doc.current_location().get(rest) == simdjson::SUCCESS) return std::unexpected(std::string(kTrailingText));
  return value;
}

}  // namespace

std::expected<Value, std::string> parse(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && is_space(text[start])) ++start;
  if (start == text.size()) return std::unexpected(std::string("empty input: expected a JSON value"));
  auto value = parse_document(text, start);
  if (value) return value;
  // The parser reports a complete value followed by more text in its own terms ("ended early in
  // the middle of an object or array", "invalid literal"), which point the wrong way. When the
  // first value alone reads well, the text after it is what is wrong.
  const std::size_t end = first_value_end(text, start);
  if (end >= text.size()) return value;
  const std::string_view after = text.substr(end);
  if (std::all_of(after.begin(), after.end(), is_space)) return value;
  if (parse_document(text.substr(0, end), start)) return std::unexpected(std::string(kTrailingText));
  return value;
}

}  // namespace hemlat::json
