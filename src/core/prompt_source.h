// The prompt texts of JSON values (prompt_text.h), produced piece by piece as they are read.
//
// A state nested deep renders, indented, to many times its own size; a model that keeps only
// the beginning of its prompt reads only that much of it. The source walks the value with an
// explicit stack, and long strings and number texts are written a slice at a time, so what it
// holds besides the value is bounded by the nesting depth and what one read asks for, never by
// the length of the text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/text_source.h"
#include "json/value.h"

namespace hemlat {

class PromptTextSource final : public TextSource {
 public:
  // The text of state_to_prompt_text(state): a string's bare characters, any other value as
  // JSON indented by two blanks per level.
  static PromptTextSource for_state(const json::Value& state);
  // The text of value_to_prompt_text(value): a string's bare characters, any other value in
  // the one-line prompt form.
  static PromptTextSource for_value(const json::Value& value);
  // The text of write_value_as_prompt_text(value): the one-line prompt form, strings quoted.
  static PromptTextSource one_line(const json::Value& value);

  // The value is borrowed and must outlive the source and stay unchanged while it is read.
  std::size_t read(std::string& out, std::size_t want) override;

 private:
  enum class Layout { Indented, OneLine };
  PromptTextSource(const json::Value& root, Layout layout, bool bare_string)
      : root_(&root), layout_(layout), bare_string_(bare_string) {}

  struct Frame {
    const json::Value* container;
    std::size_t index = 0;             // next element (arrays)
    json::Object::const_iterator it;   // next member (objects)
    bool after_key = false;            // the member's key is written, its value is next
  };

  // Appends the next piece of the text; false once the text has ended.
  bool step(std::string& out);
  // Writes a scalar, an empty container or a string's opening; opens a non-empty container.
  void open(const json::Value& v, std::string& out);
  // Makes `text` the pending text, after the opening quote when it is a quoted string.
  void set_pending(std::string_view text, bool quoted, std::string& out);
  // Appends a slice of the pending text of about `budget` bytes (escaped: perhaps more).
  void write_pending(std::string& out, std::size_t budget);
  void new_line(std::string& out, std::size_t level) const;

  const json::Value* root_;
  Layout layout_;
  bool bare_string_;  // a string at the top is written bare, not as a JSON string
  bool started_ = false;
  std::vector<Frame> stack_;
  // A string's characters or a number's text being written, from `pending_at_` on; a quoted
  // string is escaped and gets its closing quote after its last slice.
  bool has_pending_ = false;
  std::string_view pending_;
  std::size_t pending_at_ = 0;
  bool pending_quoted_ = false;
};

}  // namespace hemlat
