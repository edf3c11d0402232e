#include "core/prompt_text.h"

#include "json/write.h"

namespace hemlat {

std::string value_to_prompt_text(const json::Value& value) {
  if (const std::string* s = value.if_string()) return *s;
  return write_value_as_prompt_text(value);
}

// Recursion depth follows the value's nesting, which the JSON reader bounds (json::kMaxDepth);
// the values rendered here all come from requests or replies read by it.
void write_value_as_prompt_text(const json::Value& value, std::string& out) {
  switch (value.kind()) {
    case json::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const json::Value& element : value.as_array()) {
        if (!first) out.append(", ");
        first = false;
        write_value_as_prompt_text(element, out);
      }
      out.push_back(']');
      return;
    }
    case json::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.as_object()) {
        if (!first) out.append(", ");
        first = false;
        json::write_string(key, out);
        out.append(": ");
        write_value_as_prompt_text(member, out);
      }
      out.push_back('}');
      return;
    }
    default:
      // Scalars and strings are the same as in compact JSON.
      json::write_compact(value, out);
      return;
  }
}

std::string write_value_as_prompt_text(const json::Value& value) {
  std::string out;
  write_value_as_prompt_text(value, out);
  return out;
}

Result<std::string> state_to_prompt_text(const json::Value& state) {
  if (const std::string* s = state.if_string()) return *s;
  return json::write_indented(state);
}

}  // namespace hemlat
