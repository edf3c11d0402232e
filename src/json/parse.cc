#include "json/parse.h"

#include <simdjson.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "json/footprint.h"

#include "json/number.h"

namespace hemlat::json {
namespace {

namespace od = simdjson::ondemand;

using Err = std::string;

static_assert(kPadding >= simdjson::SIMDJSON_PADDING);
static_assert(kMaxTextSize == simdjson::SIMDJSON_MAXSIZE_BYTES);

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_token(std::string_view t) {
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  return t;
}

Err describe(simdjson::error_code e) { return simdjson::error_message(e); }

// What a parse does with the text. Building, it counts the footprint of what it builds against
// its bound, and counts each array's elements first, so that each is built at its exact size.
// Checking, it takes the same steps through the text but keeps no array or object, so that it
// meets the same error as a build would, with the same message, while holding next to nothing:
// it follows a build whose count of an array failed, as only a text with an error makes it fail.
struct Build {
  std::size_t used = 0;
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  bool keep = true;           // building; false: checking
  bool over = false;          // the value would pass `limit`
  // Counting an array met this error (or found fewer elements than were read); the parser's own
  // message needs a check.
  simdjson::error_code count_error = simdjson::SUCCESS;

  // Counts `bytes`; false once the value would take more than the limit. A check counts nothing.
  bool take(std::size_t bytes) {
    if (!keep) return true;
    used += bytes;
    over = over || used > limit;
    return !over;
  }
};

// The error of a build stopped by its own bookkeeping rather than by the text.
const Err kStopped;

// Reads a string or key (already unescaped by simdjson) and insists on well-formed UTF-8, so a
// lone surrogate written as a \u escape is refused.
std::expected<std::string, Err> checked_text(std::string_view s) {
  if (!simdjson::validate_utf8(s.data(), s.size())) return std::unexpected(Err("invalid UTF-8 or lone surrogate in a string"));
  return std::string(s);
}

// The characters of a string value taken straight from the text when it has no escapes and no
// control characters: the parser has checked the text's UTF-8 already, and only escapes can make
// a lone surrogate. Saves the parser's own unescaped copy of a long string. None otherwise.
template <class V>
std::optional<std::string> plain_string(V& v) {
  std::string_view raw = trim_token(v.raw_json_token());
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
  raw = raw.substr(1, raw.size() - 2);
  unsigned plain = 1;
  for (const char c : raw)
    plain &= static_cast<unsigned>(c != '\\') & static_cast<unsigned>(c != '"') &
             static_cast<unsigned>(static_cast<unsigned char>(c) >= 0x20);
  if (plain == 0) return std::nullopt;
  return std::string(raw);
}

// Recursive descent bounded by kMaxDepth; `V` is od::value or od::document. Every heap block the
// value gets is counted in `build` before it is taken.
template <class V>
std::expected<Value, Err> read(V& v, int depth, Build& build) {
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
      if (!build.take(string_heap(raw.size()))) return std::unexpected(kStopped);
      return Value(Number{std::string(raw)});
    }
    case od::json_type::string: {
      if (depth > 0) {
        // At the root the raw token is not checked against what follows; the full path is.
        const std::size_t length = trim_token(v.raw_json_token()).size();
        if (!build.take(string_heap(length >= 2 ? length - 2 : 0))) return std::unexpected(kStopped);
        if (auto text = plain_string(v)) {
          // The string is still taken from the parser, unescaped by nobody, so that the parser
          // moves past it and checks what follows as it does for any string.
          od::raw_json_string taken;
          if (auto e = v.get_raw_json_string().get(taken)) return std::unexpected(describe(e));
          return Value(std::move(*text));
        }
      }
      std::string_view s;
      if (auto e = v.get_string().get(s)) return std::unexpected(describe(e));
      if (depth == 0 && !build.take(string_heap(s.size()))) return std::unexpected(kStopped);
      auto text = checked_text(s);
      if (!text) return std::unexpected(text.error());
      return Value(std::move(*text));
    }
    case od::json_type::array: {
      if (depth >= kMaxDepth) return std::unexpected(Err("nesting deeper than 128 levels"));
      od::array arr;
      if (auto e = v.get_array().get(arr)) return std::unexpected(describe(e));
      Array out;
      std::size_t count = 0;
      if (build.keep) {
        if (auto e = arr.count_elements().get(count)) {
          build.count_error = e;
          return std::unexpected(kStopped);
        }
        if (!build.take(array_heap(count))) return std::unexpected(kStopped);
        out.reserve(count);
      }
      for (auto item : arr) {
        od::value elem;
        if (auto e = item.get(elem)) return std::unexpected(describe(e));
        auto r = read(elem, depth + 1, build);
        if (!r) return r;
        if (!build.keep) continue;
        // The elements read of a text with an error may outnumber its count: the array must not
        // grow past the room counted for it, so the text is checked instead.
        if (out.size() == count) {
          build.count_error = simdjson::TAPE_ERROR;
          return std::unexpected(kStopped);
        }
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
        if (!build.take(member_node() + string_heap(key_raw.size()))) return std::unexpected(kStopped);
        auto key = checked_text(key_raw);
        if (!key) return std::unexpected(key.error());
        od::value member;
        if (auto e = field.value().get(member)) return std::unexpected(describe(e));
        auto r = read(member, depth + 1, build);
        if (!r) return r;
        if (build.keep) out.insert_or_assign(std::move(*key), std::move(*r));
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

// Texts up to this size are parsed by a parser kept by the thread; a larger one gets a parser of
// its own, so that a thread does not keep a large text's working memory (about 6 bytes per byte
// of text) once it is done: hundreds of threads may parse (the gateway's pools).
constexpr std::size_t kKeptParserCapacity = 64 * 1024;

// Parses `text`, whose first non-space character is at `start` and which is readable up to
// `capacity` bytes (at least its size plus the padding).
std::expected<Value, Err> parse_document(std::string_view text, std::size_t capacity, std::size_t start, Build& build) {
  thread_local od::parser kept;
  std::optional<od::parser> own;
  od::parser& parser = text.size() <= kKeptParserCapacity ? kept : own.emplace();
  od::document doc;
  if (auto e = parser.iterate(text.data(), text.size(), capacity).get(doc)) return std::unexpected(describe(e));
  if (!build.take(sizeof(Value))) return std::unexpected(kStopped);
  auto value = read(doc, 0, build);
  if (!value) return value;
  if (value->is_number() || value->is_null() || value->is_bool()) {
    // A number or literal at the root is read from its raw token, which leaves the iterator in
    // place: the token must then be all there is.
    if (trim_token(text.substr(start)) != root_token_text(*value)) return std::unexpected(Err(kTrailingText));
    return value;
  }
  const char* rest = nullptr;
  if (doc.current_location().get(rest) == simdjson::SUCCESS) return std::unexpected(Err(kTrailingText));
  return value;
}

// parse_document, followed by a check of the text when counting an array met an error, so that
// the error reported is the one the parser gives where it stops reading. Neither pass holds more
// than the bound: the build counts what it builds, the check keeps nothing.
std::expected<Value, Err> parse_counted(std::string_view text, std::size_t capacity, std::size_t start, Build& build) {
  auto value = parse_document(text, capacity, start, build);
  if (value || build.count_error == simdjson::SUCCESS) return value;
  const simdjson::error_code count_error = build.count_error;
  build = Build{.limit = build.limit, .keep = false};
  auto checked = parse_document(text, capacity, start, build);
  // A check keeps no value: one that passes (a count failed where the text reads well) reports
  // what the count met.
  if (checked) return std::unexpected(describe(count_error));
  return checked;
}

// Parses a text whose buffer is readable up to `capacity` bytes from its start.
std::expected<Parsed, ParseFailure> parse_padded(std::string_view text, std::size_t capacity, std::size_t limit) {
  std::size_t start = 0;
  while (start < text.size() && is_space(text[start])) ++start;
  if (start == text.size()) return std::unexpected(ParseFailure{"empty input: expected a JSON value"});
  Build build{.limit = limit};
  auto value = parse_counted(text, capacity, start, build);
  if (build.over) return std::unexpected(ParseFailure{"", true});
  if (value) {
    std::expected<Parsed, ParseFailure> parsed(std::in_place);
    parsed->value = std::move(*value);
    parsed->footprint = build.used;
    return parsed;
  }
  const auto failed = [&] { return std::unexpected(ParseFailure{std::move(value.error())}); };
  // The parser reports a complete value followed by more text in its own terms ("ended early in
  // the middle of an object or array", "invalid literal"), which point the wrong way. When the
  // first value alone reads well, the text after it is what is wrong.
  const std::size_t end = first_value_end(text, start);
  if (end >= text.size()) return failed();
  const std::string_view after = text.substr(end);
  if (std::all_of(after.begin(), after.end(), is_space)) return failed();
  Build first{.limit = limit};
  if (parse_counted(text.substr(0, end), capacity, start, first)) return std::unexpected(ParseFailure{kTrailingText});
  return failed();
}

}  // namespace

std::expected<Parsed, ParseFailure> parse(std::string_view text, const ParseOptions& options) {
  if (options.capacity >= text.size() + kPadding) return parse_padded(text, options.capacity, options.max_footprint);
  const simdjson::padded_string padded(text);
  return parse_padded(std::string_view(padded.data(), padded.size()), padded.size() + simdjson::SIMDJSON_PADDING,
                      options.max_footprint);
}

std::expected<Value, std::string> parse(std::string_view text) {
  auto parsed = parse(text, ParseOptions{});
  if (!parsed) return std::unexpected(std::move(parsed.error().message));
  return std::move(parsed->value);
}

ParseOptions in_place(const std::string& text, std::size_t max_footprint) {
  return ParseOptions{.capacity = text.capacity(), .max_footprint = max_footprint};
}

}  // namespace hemlat::json
