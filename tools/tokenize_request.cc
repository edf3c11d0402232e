/*
 * Turns one JSON input line into one answer line, for the hemlat-tokenize tool and for the golden
 * tests. parse_request checks the line member by member using read_text, read_count and
 * read_truncation, and stops at the first bad member, returning its message as a ChainError.
 * RequestEncoder::encode chooses between the definition as loaded and a second instance that holds
 * the request's truncation. answer_line runs both steps and writes either the encoding's three
 * number arrays or an error object.
 */
#include "tokenize_request.h"

#include <initializer_list>
#include <utility>

#include "json/parse.h"
#include "json/write.h"

namespace hemlat::tools {
namespace {

// Joins message parts (plain appends: g++ 12 warns wrongly on chains of operator+ here).
ChainError failure(std::initializer_list<std::string_view> parts) {
  std::string message;
  for (auto part : parts) message.append(part);
  return ChainError(std::move(message));
}

Chained<std::size_t> read_count(const json::Value& v, std::string_view name) {
  // Any value that as_u64 rejects gives an error naming the member, such as "stride" must be a
  // non-negative integer.
  if (auto n = v.as_u64()) return static_cast<std::size_t>(*n);
  return std::unexpected(failure({"\"", name, "\" must be a non-negative integer"}));
}

Chained<std::string> read_text(const json::Value& v, std::string_view name) {
  if (const auto* s = v.if_string()) return *s;
  return std::unexpected(failure({"\"", name, "\" must be a string"}));
}

Chained<tok::TruncationParams> read_truncation(const json::Value& v) {
  const auto* obj = v.if_object();
  if (!obj) return std::unexpected(ChainError("\"truncation\" must be an object"));
  // Members that are not given keep the values TruncationParams starts with; the first bad member
  // ends the loop.
  tok::TruncationParams params;
  bool has_max = false;
  for (const auto& [key, value] : *obj) {
    if (key == "max_length") {
      auto n = read_count(value, key);
      if (!n) return std::unexpected(n.error());
      params.max_length = *n;
      has_max = true;
    } else if (key == "stride") {
      auto n = read_count(value, key);
      if (!n) return std::unexpected(n.error());
      params.stride = *n;
    } else if (key == "strategy") {
      auto s = read_text(value, key);
      if (!s) return std::unexpected(s.error());
      if (*s == "longest_first") {
        params.strategy = tok::TruncationStrategy::LongestFirst;
      } else if (*s == "only_first") {
        params.strategy = tok::TruncationStrategy::OnlyFirst;
      } else if (*s == "only_second") {
        params.strategy = tok::TruncationStrategy::OnlySecond;
      } else {
        return std::unexpected(failure({"unknown truncation strategy \"", *s, "\""}));
      }
    } else if (key == "direction") {
      auto s = read_text(value, key);
      if (!s) return std::unexpected(s.error());
      if (*s == "right") {
        params.direction = tok::TruncationDirection::Right;
      } else if (*s == "left") {
        params.direction = tok::TruncationDirection::Left;
      } else {
        return std::unexpected(failure({"unknown truncation direction \"", *s, "\""}));
      }
    } else {
      return std::unexpected(failure({"unknown truncation member \"", key, "\""}));
    }
  }
  // A truncation object with only "strategy" or "stride" is refused, since it gives no length to
  // cut to.
  if (!has_max) return std::unexpected(ChainError("\"truncation\" needs \"max_length\""));
  return params;
}

}  // namespace

Chained<TokenizeRequest> parse_request(std::string_view line) {
  auto doc = json::parse(line);
  if (!doc) return std::unexpected(failure({"invalid input line: ", doc.error()}));
  const auto* obj = doc->if_object();
  if (!obj) return std::unexpected(ChainError("invalid input line: not a JSON object"));
  TokenizeRequest req;
  bool has_text = false;
  // Members may come in any order. The first failing one ends the parse, so a request is returned
  // only when every member passed.
  for (const auto& [key, value] : *obj) {
    if (key == "text") {
      auto s = read_text(value, key);
      if (!s) return std::unexpected(std::move(s.error()));
      req.text = std::move(*s);
      has_text = true;
    } else if (key == "pair") {
      auto s = read_text(value, key);
      if (!s) return std::unexpected(std::move(s.error()));
      req.pair = std::move(*s);
    } else if (key == "add_special_tokens") {
      if (!value.is_bool()) return std::unexpected(ChainError("\"add_special_tokens\" must be a boolean"));
      req.add_special_tokens = value.as_bool();
    } else if (key == "truncation") {
      auto t = read_truncation(value);
      if (!t) return std::unexpected(std::move(t.error()));
      req.truncation = *t;
    } else {
      return std::unexpected(failure({"invalid input line: unknown member \"", key, "\""}));
    }
  }
  // A line with only "pair", such as {"pair":"x"}, ends here.
  if (!has_text) return std::unexpected(ChainError("invalid input line: \"text\" is missing"));
  return req;
}

Chained<RequestEncoder> RequestEncoder::from_file(const std::filesystem::path& definition) {
  auto tokenizer = tok::Tokenizer::from_file(definition);
  if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));
  return RequestEncoder(definition, std::move(*tokenizer));
}

Chained<tok::Encoding> RequestEncoder::encode(const TokenizeRequest& request) {
  const tok::Tokenizer* tokenizer = &base_;
  if (request.truncation) {
    // truncating_ is loaded from definition_ only on the first request that carries truncation. If
    // that load fails, it stays empty and the next such request tries again.
    if (!truncating_) {
      auto second = tok::Tokenizer::from_file(definition_);
      if (!second) return std::unexpected(std::move(second.error()));
      truncating_.emplace(std::move(*second));
    }
    // This runs on every truncating request, so one request's settings never carry over to the
    // next, and base_ is never changed.
    truncating_->set_truncation(request.truncation);
    tokenizer = &*truncating_;
  }
  // Whether "pair" is present, not what it holds, selects encode_pair, so an empty pair string is
  // still encoded as a pair.
  if (request.pair) return tokenizer->encode_pair(request.text, *request.pair, request.add_special_tokens);
  return tokenizer->encode(request.text, request.add_special_tokens);
}

std::string encoding_line(const tok::Encoding& encoding) {
  // Each value is written as an unsigned JSON integer, in the order the encoding holds it.
  auto numbers = [](const std::vector<std::uint32_t>& values) {
    json::Array out;
    out.reserve(values.size());
    for (auto v : values) out.push_back(json::Value::from_u64(v));
    return json::Value(std::move(out));
  };
  json::Object obj;
  obj.emplace("attention_mask", numbers(encoding.attention_mask));
  obj.emplace("ids", numbers(encoding.ids));
  obj.emplace("type_ids", numbers(encoding.type_ids));
  return json::write_compact(json::Value(std::move(obj)));
}

std::string error_line(const ChainError& error) {
  json::Object obj;
  // joined() puts the whole chain of causes into one message, so the error line carries every
  // cause.
  obj.emplace("error", json::Value(error.joined()));
  return json::write_compact(json::Value(std::move(obj)));
}

std::string answer_line(RequestEncoder& encoder, std::string_view line) {
  auto request = parse_request(line);
  // A parse failure returns before encoding, so a malformed line never triggers the load of the
  // truncating instance.
  if (!request) return error_line(request.error());
  auto encoding = encoder.encode(*request);
  if (!encoding) return error_line(encoding.error());
  return encoding_line(*encoding);
}

}  // namespace hemlat::tools
