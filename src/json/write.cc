/*
 * Serialises a JSON Value tree to text, either compact or indented with two spaces per level, and
 * escapes strings for it. Every entry point runs one writer that walks containers with a vector of
 * frames instead of recursing. Opening a non-empty container pushes a frame. Each loop turn then
 * either emits the top frame's next element or member, or closes that container and pops it.
 * Scalars go through write_scalar, and every string, whether key or value, goes through the same
 * escaping routine.
 */
#include "json/write.h"

#include <vector>

namespace hemlat::json {
namespace {

void write_scalar(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Kind::Null: out.append("null"); break;
    case Kind::Bool: out.append(v.as_bool() ? "true" : "false"); break;
    case Kind::Number: out.append(v.number_text()); break;
    case Kind::String: write_string(v.as_string(), out); break;
    // Arrays and objects never arrive here, because open handles them before calling this
    // function.
    default: break;
  }
}

void newline_indent(std::string& out, std::size_t level) {
  out.push_back('\n');
  // Indentation is two spaces per level. Level 0 gives a bare newline, which is used before the
  // root container's closing bracket.
  out.append(level * 2, ' ');
}

// Both writers walk containers with an explicit stack so that no input depth can exhaust the
// call stack.
struct Frame {
  const Value* container;
  std::size_t index;  // next element (arrays)
  Object::const_iterator it;  // next member (objects)
};

void write(const Value& root, std::string& out, bool indented) {
  std::vector<Frame> stack;
  auto open = [&](const Value& v) -> bool {
    // Writes a scalar or empty container whole; opens a non-empty container and returns true.
    if (v.is_array()) {
      if (v.as_array().empty()) { out.append("[]"); return false; }
      out.push_back('[');
      stack.push_back({&v, 0, {}});
      return true;
    }
    if (v.is_object()) {
      if (v.as_object().empty()) { out.append("{}"); return false; }
      out.push_back('{');
      stack.push_back({&v, 0, v.as_object().begin()});
      return true;
    }
    write_scalar(v, out);
    return false;
  };
  open(root);
  while (!stack.empty()) {
    // The reference is taken anew on each turn because open may push a frame, and the push can
    // reallocate the vector.
    Frame& f = stack.back();
    // Depth counts the open containers, this one included. Elements go at depth and the closing
    // bracket at depth - 1: a root array's elements are indented 2 spaces and its ']' sits at
    // column 0.
    const std::size_t depth = stack.size();
    if (f.container->is_array()) {
      const Array& a = f.container->as_array();
      if (f.index == a.size()) {
        if (indented) newline_indent(out, depth - 1);
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      if (f.index > 0) out.push_back(',');
      if (indented) newline_indent(out, depth);
      // The index is advanced before open, since open may push a frame and leave f dangling.
      const Value& next = a[f.index++];
      open(next);
    } else {
      const Object& o = f.container->as_object();
      if (f.it == o.end()) {
        if (indented) newline_indent(out, depth - 1);
        out.push_back('}');
        stack.pop_back();
        continue;
      }
      if (f.it != o.begin()) out.push_back(',');
      if (indented) newline_indent(out, depth);
      write_string(f.it->first, out);
      out.append(indented ? ": " : ":");
      const Value& next = f.it->second;
      // The iterator is advanced before open for the same reason as the array index.
      ++f.it;
      open(next);
    }
  }
}

}  // namespace

void write_string(std::string_view s, std::string& out) {
  // The reservation counts only the quotes and the unescaped length, so escapes can still grow the
  // string.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  write_string_contents(s, out);
  out.push_back('"');
}

void write_string_contents(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;  // start of the pending run of bytes copied unchanged
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x20 up, other than quote and backslash, stay in the pending run, non-ASCII bytes
    // included, and are copied in one append.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  // This flushes the bytes after the last escape. For a string with nothing to escape it is the
  // whole input.
  out.append(s.substr(run));
}

void write_compact(const Value& v, std::string& out) { write(v, out, false); }

std::string write_compact(const Value& v) {
  std::string out;
  write(v, out, false);
  return out;
}

std::string write_indented(const Value& v) {
  std::string out;
  write(v, out, true);
  return out;
}

}  // namespace hemlat::json
