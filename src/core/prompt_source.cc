/*
 * Streams the prompt text of a borrowed JSON value a piece at a time. read() alternates between
 * two jobs: draining the pending string or number text in slices sized by what is still wanted,
 * and calling step(), which emits the next structural piece (a bracket, separator, line break, key
 * or scalar). step() keeps one frame per open container, with an element index for arrays and an
 * iterator plus an after-key flag for objects; open() pushes a frame for each non-empty container.
 * The walk is single-pass: once step() returns false the source stays ended.
 */
#include "core/prompt_source.h"

#include <algorithm>

#include "json/write.h"

namespace hemlat {

PromptTextSource PromptTextSource::for_state(const json::Value& state) {
  return PromptTextSource(state, Layout::Indented, true);
}

PromptTextSource PromptTextSource::for_value(const json::Value& value) {
  return PromptTextSource(value, Layout::OneLine, true);
}

PromptTextSource PromptTextSource::one_line(const json::Value& value) {
  return PromptTextSource(value, Layout::OneLine, false);
}

// A step can overshoot `want` by one structural piece, and escaping can overshoot a slice, so more
// than `want` bytes may be appended.
std::size_t PromptTextSource::read(std::string& out, std::size_t want) {
  const std::size_t start = out.size();
  while (out.size() - start < want) {
    if (has_pending_) {
      write_pending(out, want - (out.size() - start));
    } else if (!step(out)) {
      break;
    }
  }
  return out.size() - start;
}

void PromptTextSource::write_pending(std::string& out, std::size_t budget) {
  const std::size_t n = std::min(std::max<std::size_t>(budget, 1), pending_.size() - pending_at_);
  const std::string_view slice = pending_.substr(pending_at_, n);
  if (pending_quoted_) {
    json::write_string_contents(slice, out);
  } else {
    out.append(slice);
  }
  pending_at_ += n;
  if (pending_at_ < pending_.size()) return;
  if (pending_quoted_) out.push_back('"');
  has_pending_ = false;
}

void PromptTextSource::set_pending(std::string_view text, bool quoted, std::string& out) {
  if (quoted) out.push_back('"');
  pending_ = text;
  pending_at_ = 0;
  pending_quoted_ = quoted;
  has_pending_ = true;
}

void PromptTextSource::new_line(std::string& out, std::size_t level) const {
  if (layout_ != Layout::Indented) return;
  out.push_back('\n');
  out.append(level * 2, ' ');
}

void PromptTextSource::open(const json::Value& v, std::string& out) {
  switch (v.kind()) {
    case json::Kind::Null: out.append("null"); return;
    case json::Kind::Bool: out.append(v.as_bool() ? "true" : "false"); return;
    case json::Kind::Number: set_pending(v.number_text(), false, out); return;
    case json::Kind::String: set_pending(v.as_string(), true, out); return;
    case json::Kind::Array:
      if (v.as_array().empty()) {
        out.append("[]");
        return;
      }
      out.push_back('[');
      // The iterator slot is unused for arrays.
      stack_.push_back({&v, 0, {}, false});
      return;
    case json::Kind::Object:
      if (v.as_object().empty()) {
        out.append("{}");
        return;
      }
      out.push_back('{');
      stack_.push_back({&v, 0, v.as_object().begin(), false});
      return;
  }
}

bool PromptTextSource::step(std::string& out) {
  if (!started_) {
    started_ = true;
    // With bare_string_, only a top-level string is written raw and unquoted; strings inside
    // containers always go through open() and are quoted.
    if (const std::string* s = root_->if_string(); s && bare_string_) {
      set_pending(*s, false, out);
    } else {
      open(*root_, out);
    }
    return true;
  }
  if (stack_.empty()) return false;
  const std::string_view separator = layout_ == Layout::Indented ? "," : ", ";
  Frame& f = stack_.back();
  const std::size_t depth = stack_.size();
  if (const json::Array* a = f.container->if_array()) {
    if (f.index == a->size()) {
      new_line(out, depth - 1);
      out.push_back(']');
      stack_.pop_back();
      return true;
    }
    if (f.index > 0) out.append(separator);
    new_line(out, depth);
    open((*a)[f.index++], out);  // may grow the stack: `f` is not used after this
    return true;
  }
  const json::Object& o = f.container->as_object();
  if (f.after_key) {
    out.append(": ");
    f.after_key = false;
    // The iterator moves on before the member is opened, so after a nested container's frame pops,
    // the object resumes at its next member. For example, {"a": [1]} in one line comes out over
    // six steps as {, "a", ": [", 1, ], }.
    const json::Value& member = (f.it++)->second;
    open(member, out);
    return true;
  }
  if (f.it == o.end()) {
    new_line(out, depth - 1);
    out.push_back('}');
    stack_.pop_back();
    return true;
  }
  if (f.it != o.begin()) out.append(separator);
  new_line(out, depth);
  f.after_key = true;
  set_pending(f.it->first, true, out);
  return true;
}

}  // namespace hemlat
