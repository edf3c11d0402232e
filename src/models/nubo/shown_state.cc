#include "models/nubo/shown_state.h"

#include <vector>

#include "core/prompt_text.h"
#include "core/utf8.h"
#include "json/number.h"
#include "json/parse.h"

namespace hemlat::nubo {
namespace {

// True when json::parse(json::write_indented(v)) succeeds and gives `v` back.
//
// The indented writer gives JSON syntax: strings quoted and escaped, numbers as their text,
// objects with their (unique: a map's) keys. The parser takes each number as its raw text and
// each string and key unescaped, and builds objects as maps of the same order; every key is
// kept, as no key repeats. So the parse gives back `v` exactly when the parser accepts the text,
// and it refuses only: a number text that is not JSON syntax, a string or key that is not
// well-formed UTF-8 (lone surrogates included), containers nested deeper than json::kMaxDepth,
// and a text longer than json::kMaxTextSize. A value read from a request has none of these (the
// request's own parse refused them); one built in code might, and is checked here.
bool reads_back_unchanged(const json::Value& root) {
  struct Frame {
    const json::Value* container;
    std::size_t index = 0;
    json::Object::const_iterator it;
  };
  std::vector<Frame> stack;
  // At most what the indented text takes: each string escaped at six bytes per byte, each value
  // on a line of its own with its indentation and a comma, each container closed on its own line.
  std::size_t bound = 0;
  // Checks one value and opens it when it is a container; false when the parse could refuse it.
  const auto visit = [&](const json::Value& v) {
    const std::size_t depth = stack.size();
    bound += 2 + 2 * depth;
    switch (v.kind()) {
      case json::Kind::Null:
      case json::Kind::Bool:
        bound += 5;
        break;
      case json::Kind::Number:
        if (!json::is_json_number(v.number_text())) return false;
        bound += v.number_text().size();
        break;
      case json::Kind::String:
        if (!is_valid_utf8(v.as_string())) return false;
        bound += 2 + 6 * v.as_string().size();
        break;
      case json::Kind::Array:
      case json::Kind::Object:
        if (depth >= static_cast<std::size_t>(json::kMaxDepth)) return false;
        bound += 3 + 2 * depth;
        stack.push_back({&v, 0, v.is_object() ? v.as_object().begin() : json::Object::const_iterator()});
        break;
    }
    return bound <= json::kMaxTextSize;
  };
  if (!visit(root)) return false;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (const json::Array* a = f.container->if_array()) {
      if (f.index == a->size()) {
        stack.pop_back();
      } else if (!visit((*a)[f.index++])) {
        return false;
      }
      continue;
    }
    if (f.it == f.container->as_object().end()) {
      stack.pop_back();
      continue;
    }
    const auto& [key, member] = *f.it++;
    if (!is_valid_utf8(key)) return false;
    bound += 4 + 6 * key.size();
    if (!visit(member)) return false;
  }
  return true;
}

}  // namespace

Result<std::string> nubo_shown_state(const json::Value& state) {
  // For such a state the text read back is the state itself, and value_to_prompt_text of a
  // non-string value is its one-line form.
  if (!state.is_string() && reads_back_unchanged(state)) return write_value_as_prompt_text(state);
  auto text = state_to_prompt_text(state);
  if (!text) return std::unexpected(std::move(text.error()));
  auto doc = json::parse(*text);
  if (!doc) return std::move(*text);
  return value_to_prompt_text(*doc);
}

}  // namespace hemlat::nubo
