// One request of the hemlat-tokenize tool: a JSON line naming a text (or a pair of texts), whether
// to add special tokens, and an optional truncation setting; and its answer line.
//
// Shared by the tool and by the golden tests, so both read inputs and write answers the same way.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/chain_error.h"
#include "json/value.h"
#include "tokenizer/tokenizer.h"

namespace hemlat::tools {

struct TokenizeRequest {
  std::string text;
  std::optional<std::string> pair;
  bool add_special_tokens = true;
  // Replaces the definition's own truncation for this request only.
  std::optional<tok::TruncationParams> truncation;
};

// Reads one input line: {"text", "pair"?, "add_special_tokens"? (default true), "truncation"?:
// {"max_length", "strategy"? ("longest_first" | "only_first" | "only_second", default
// longest_first), "direction"? ("right" | "left", default right), "stride"? (default 0)}}.
// Unknown members are errors, so a misspelt option is never silently ignored.
Chained<TokenizeRequest> parse_request(std::string_view line);

// Encodes requests with a definition as loaded, switching to a second instance of the same
// definition for requests that carry their own truncation (the first keeps the definition's own
// truncation and padding untouched). The second instance is loaded on first use.
class RequestEncoder {
 public:
  static Chained<RequestEncoder> from_file(const std::filesystem::path& definition);

  // The encoding of `request`, or the tokenizer's refusal.
  Chained<tok::Encoding> encode(const TokenizeRequest& request);

 private:
  RequestEncoder(std::filesystem::path definition, tok::Tokenizer base)
      : definition_(std::move(definition)), base_(std::move(base)) {}

  std::filesystem::path definition_;
  tok::Tokenizer base_;
  std::optional<tok::Tokenizer> truncating_;
};

// The answer line for an encoding: {"attention_mask":[...],"ids":[...],"type_ids":[...]}.
std::string encoding_line(const tok::Encoding& encoding);
// The answer line for a failure: {"error":"<message>"}.
std::string error_line(const ChainError& error);

// The whole answer line for one input line (parse, encode, write).
std::string answer_line(RequestEncoder& encoder, std::string_view line);

}  // namespace hemlat::tools
