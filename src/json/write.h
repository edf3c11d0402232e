// Writing a Value as JSON text.
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"

namespace hemlat::json {

// Compact form: no blanks at all, keys in sorted order ({"a":1,"b":[true,null]}).
std::string write_compact(const Value& v);
void write_compact(const Value& v, std::string& out);

// Indented form: two blanks per level, "key": value, elements on their own lines; empty arrays
// and objects as [] and {}. No line break before the first or after the last character.
std::string write_indented(const Value& v);

// Appends `s` as a JSON string: quotes, \" \\ \b \t \n \f \r, other code points below U+0020 as
// \u00xx (lower-case hex); everything else, "/" and non-ASCII included, unchanged.
void write_string(std::string_view s, std::string& out);

// Appends the characters of `s` escaped as write_string does, without the quotes. Each byte is
// escaped on its own, so a string may be written in pieces split at any byte.
void write_string_contents(std::string_view s, std::string& out);

}  // namespace hemlat::json
