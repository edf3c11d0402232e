// The general error value: a message with an ordered chain of causes, outermost first.
//
// Used wherever a failure is not one of the library's `Error` variants: model loads, downloads,
// the tokenizer, ONNX Runtime, the command line. `context` wraps an error under a short text
// ("load pell ONNX model"), which pushes the old message down the chain.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace hemlat {

class ChainError {
 public:
  explicit ChainError(std::string message) : messages_{std::move(message)} {}
  // An error whose own message is `message` with `causes` below it, outermost first.
  ChainError(std::string message, std::vector<std::string> causes);

  // A new error with `text` as its message and this whole chain as its causes.
  ChainError context(std::string text) &&;
  ChainError context(std::string text) const&;

  const std::string& message() const { return messages_.front(); }
  // The causes, outermost first (without the error's own message).
  std::vector<std::string> causes() const { return {messages_.begin() + 1, messages_.end()}; }
  // The message and every cause, outermost first.
  const std::vector<std::string>& chain() const { return messages_; }
  // The source: this error without its own message, or none when it has no cause.
  bool has_source() const { return messages_.size() > 1; }
  ChainError source() const;

  // The message and the causes on one line, joined by ": ".
  std::string joined() const;
  // The program's final error report: "Error: ", the message, and, when there are causes, a
  // blank line, "Caused by:" and the causes (indented by four, or numbered when several);
  // lines of a multi-line cause continue indented. Ends with a line end.
  std::string report() const;
  // Debug form: ChainError { message: "...", causes: ["...", ...] }.
  std::string debug() const;

  bool operator==(const ChainError&) const = default;

 private:
  std::vector<std::string> messages_;
};

template <class T>
using Chained = std::expected<T, ChainError>;

// Writes `s` in the debug form of a text: double quotes, with \" \\ \n \r \t and \u{..} escapes.
std::string debug_quote(const std::string& s);

}  // namespace hemlat
