/*
 * Implements ChainError over one vector of messages whose first entry is the error's own message
 * and the rest its causes, outermost first. context prepends a new message, so the old message
 * becomes the first cause, and source drops the first entry. joined, report and debug each render
 * that same vector. Every constructor stores at least one message, so front() is always valid.
 */
#include "core/chain_error.h"

#include <cstdio>

namespace hemlat {

ChainError::ChainError(std::string message, std::vector<std::string> causes) {
  // One slot for the message plus one per cause, so the pushes that follow never reallocate.
  messages_.reserve(causes.size() + 1);
  messages_.push_back(std::move(message));
  for (auto& c : causes) messages_.push_back(std::move(c));
}

// The rvalue overload inserts in place and moves the vector out, so no copy is made.
ChainError ChainError::context(std::string text) && {
  messages_.insert(messages_.begin(), std::move(text));
  return std::move(*this);
}

// Copies first so the original chain is left as it was, then reuses the rvalue overload.
ChainError ChainError::context(std::string text) const& {
  ChainError copy = *this;
  return std::move(copy).context(std::move(text));
}

// Call only when has_source() is true, since at(1) throws std::out_of_range on a chain with no
// cause.
ChainError ChainError::source() const {
  return ChainError(messages_.at(1), {messages_.begin() + 2, messages_.end()});
}

// For example, ["load model", "open file", "not found"] gives "load model: open file: not found".
std::string ChainError::joined() const {
  std::string out = messages_.front();
  for (std::size_t i = 1; i < messages_.size(); ++i) {
    out.append(": ");
    out.append(messages_[i]);
  }
  return out;
}

namespace {

// Appends `text`, continuing each line after the first on a new line indented by `indent`.
void append_continued(std::string& out, const std::string& text, std::size_t indent) {
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(indent, ' ');
  }
}

}  // namespace

std::string ChainError::report() const {
  std::string out = "Error: ";
  out.append(messages_.front());
  if (messages_.size() > 1) {
    out.append("\n\nCaused by:");
    const std::size_t n = messages_.size() - 1;
    for (std::size_t i = 1; i <= n; ++i) {
      out.push_back('\n');
      if (n == 1) {
        out.append("    ");
        append_continued(out, messages_[i], 4);
      } else {
        char num[32];
        // "%5zu: " is seven characters wide, so the continuation indent of 7 lines up under the
        // text. Causes are numbered from 0, as in "    0: ".
        std::snprintf(num, sizeof num, "%5zu: ", i - 1);
        out.append(num);
        append_continued(out, messages_[i], 7);
      }
    }
  }
  out.push_back('\n');
  return out;
}

std::string debug_quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out.append(buf);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string ChainError::debug() const {
  std::string out = "ChainError { message: " + debug_quote(messages_.front()) + ", causes: [";
  for (std::size_t i = 1; i < messages_.size(); ++i) {
    if (i > 1) out.append(", ");
    out.append(debug_quote(messages_[i]));
  }
  out.append("] }");
  return out;
}

}  // namespace hemlat
