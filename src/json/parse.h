// Reading JSON text into a Value.
#pragma once

#include <cstddef>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

#include "json/value.h"

namespace hemlat::json {

// Deepest nesting of arrays and objects accepted; deeper input is a parse error.
inline constexpr int kMaxDepth = 128;

// The longest text parse() reads; a longer one is a parse error.
inline constexpr std::size_t kMaxTextSize = 0xFFFFFFFF;

// Readable bytes a text needs after its end to be parsed where it lies, without a copy.
inline constexpr std::size_t kPadding = 64;

// Parses one JSON document. Numbers keep their text; for duplicate keys the last one wins.
// Errors (a message text): empty input, syntax errors, trailing non-space text, invalid UTF-8,
// lone surrogates in \u escapes, nesting deeper than kMaxDepth.
std::expected<Value, std::string> parse(std::string_view text);

struct ParseOptions {
  // The bytes readable from the text's first character on. At least text.size() + kPadding lets
  // the text be parsed where it lies; less, and it is copied into a padded buffer first.
  std::size_t capacity = 0;
  // The most the value may take in memory, as footprint() counts it; the parse stops once the
  // value being built would take more. A text with an error is held to it too: its parse stops
  // there or reports the error, and never holds more than the bound meanwhile.
  std::size_t max_footprint = std::numeric_limits<std::size_t>::max();
};

struct Parsed {
  Value value;
  std::size_t footprint = 0;  // footprint(value) or more (duplicate keys are counted each time)
};

struct ParseFailure {
  std::string message;          // as parse() reports it; empty when over_footprint
  bool over_footprint = false;  // the value would take more than max_footprint; nothing is kept
};

// parse() with options, and the value's footprint. Arrays are built at their exact size, so
// that the memory the value takes while it is built stays within its footprint.
std::expected<Parsed, ParseFailure> parse(std::string_view text, const ParseOptions& options);

// Options that parse `text` where it lies: the string's spare capacity is its padding.
ParseOptions in_place(const std::string& text, std::size_t max_footprint = std::numeric_limits<std::size_t>::max());

}  // namespace hemlat::json
