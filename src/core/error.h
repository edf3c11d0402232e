// The library's error type: the failures of the decide operations, the remote providers and the
// readers of remote payloads. Its display text is the message users see.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "core/chain_error.h"

namespace hemlat {

class Error {
 public:
  enum class Kind { External, UnknownModel, MissingAuth, Remote, MissingAnswers, MissingAnswer, Wire, Serialization };

  // Any other failure (HTTP client, tokenizer, ONNX Runtime, a plain message) with its causes.
  static Error external(ChainError inner);
  static Error external(std::string message) { return external(ChainError(std::move(message))); }
  static Error unknown_model(std::string model);
  static Error missing_auth(std::string what);
  // `provider` is the service's own name ("OpenRouter", "Cloudflare"); status 100 to 999.
  static Error remote(std::string provider, std::uint16_t status, std::string message);
  static Error missing_answers();
  static Error missing_answer(std::string question);
  static Error wire(std::string message);
  // The JSON writer's failure while rendering the state.
  static Error serialization(ChainError json_error);

  Kind kind() const { return kind_; }
  // The field of the variant: model (UnknownModel), what (MissingAuth), provider (Remote),
  // question (MissingAnswer), message (Wire); empty for the others.
  const std::string& text() const { return text_; }
  // Remote only: the status and the service's message.
  std::uint16_t status() const { return status_; }
  const std::string& remote_message() const { return message_; }

  // The display text (see the table in the error catalogue: "no backend for model \"x\"", ...).
  std::string display() const;
  // The inner error of External and Serialization; none for every other variant.
  std::optional<ChainError> source() const;
  // Variant name and fields: UnknownModel { model: "x" }, External(...), MissingAnswers.
  std::string debug() const;
  // This error as a general error value: the display text with the source's chain below it.
  ChainError to_chain() const;

 private:
  Error(Kind k) : kind_(k) {}
  Kind kind_;
  std::string text_;
  std::uint16_t status_ = 0;
  std::string message_;
  std::optional<ChainError> inner_;
};

template <class T>
using Result = std::expected<T, Error>;

// The reason phrase of an HTTP status code under its current name in the HTTP status code
// registry ("Content Too Large" for 413), or "<unknown status code>" for a code the registry
// does not name (499, and the unused 306 and 418).
const char* http_reason_phrase(std::uint16_t status);

}  // namespace hemlat
