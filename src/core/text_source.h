// A text read front to back in pieces, so that a reader that needs only its beginning can stop
// before the rest is produced.
//
// The model prompts hold texts that can be far larger than what a model keeps of them (a state
// rendered as indented JSON, say); a reader pulls bytes as it needs them and never makes the
// source produce more. Sources are single-pass and not thread-safe; the text they give is valid
// UTF-8 as a whole, though one read may end inside a character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hemlat {

class TextSource {
 public:
  virtual ~TextSource() = default;
  // Appends the next bytes of the text to `out`: at least `want` of them (want > 0), or all that
  // are left when fewer remain; a source may append more. Returns the number appended: 0 once
  // the text has ended, and from then on.
  virtual std::size_t read(std::string& out, std::size_t want) = 0;
};

// A text held elsewhere, read in place; the text must outlive the source.
class StringSource final : public TextSource {
 public:
  explicit StringSource(std::string_view text) : text_(text) {}
  std::size_t read(std::string& out, std::size_t want) override;

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// Several sources read one after another, as one text. The parts are borrowed and must outlive
// the source.
class ConcatSource final : public TextSource {
 public:
  explicit ConcatSource(std::vector<TextSource*> parts) : parts_(std::move(parts)) {}
  std::size_t read(std::string& out, std::size_t want) override;

 private:
  std::vector<TextSource*> parts_;
  std::size_t current_ = 0;
};

// Reads a source to its end.
std::string read_all(TextSource& source);

}  // namespace hemlat
