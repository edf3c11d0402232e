/*
 * Builds Error values through named factories, each of which sets the kind and only the fields
 * that kind uses. display, debug and source then switch on the kind to read those fields. to_chain
 * turns any Error into a ChainError with the display text on top. http_reason_phrase supplies the
 * status text that Remote errors show.
 */
#include "core/error.h"

namespace hemlat {

Error Error::external(ChainError inner) {
  Error e(Kind::External);
  e.inner_ = std::move(inner);
  return e;
}
Error Error::unknown_model(std::string model) {
  Error e(Kind::UnknownModel);
  e.text_ = std::move(model);
  return e;
}
Error Error::missing_auth(std::string what) {
  Error e(Kind::MissingAuth);
  e.text_ = std::move(what);
  return e;
}
// The status is stored as given. For example, provider "OpenRouter" with status 429 and message
// "slow down" displays "OpenRouter responded 429 Too Many Requests: slow down".
Error Error::remote(std::string provider, std::uint16_t status, std::string message) {
  Error e(Kind::Remote);
  e.text_ = std::move(provider);
  e.status_ = status;
  e.message_ = std::move(message);
  return e;
}
Error Error::missing_answers() { return Error(Kind::MissingAnswers); }
Error Error::missing_answer(std::string question) {
  Error e(Kind::MissingAnswer);
  e.text_ = std::move(question);
  return e;
}
Error Error::wire(std::string message) {
  Error e(Kind::Wire);
  e.text_ = std::move(message);
  return e;
}
Error Error::serialization(ChainError json_error) {
  Error e(Kind::Serialization);
  e.inner_ = std::move(json_error);
  return e;
}

std::string Error::display() const {
  switch (kind_) {
    // External shows the inner error's whole chain joined by ": ", so its causes appear on the
    // same line.
    case Kind::External: return inner_->joined();
    case Kind::UnknownModel: return "no backend for model \"" + text_ + "\"";
    case Kind::MissingAuth: return text_ + " is not set";
    case Kind::Remote:
      return text_ + " responded " + std::to_string(status_) + " " + http_reason_phrase(status_) + ": " + message_;
    case Kind::MissingAnswers: return "response has no \"answers\" object";
    case Kind::MissingAnswer: return "answer missing for question \"" + text_ + "\"";
    case Kind::Wire: return "malformed wire payload: " + text_;
    // Serialization shows only the inner error's own message. Its causes reach the caller only
    // through source or to_chain.
    case Kind::Serialization: return "serialize state: " + inner_->message();
  }
  // Reached only when kind_ holds a value outside the enumerators, which gives the empty text.
  return {};
}

std::optional<ChainError> Error::source() const {
  // Returns a copy of inner_, which only these two factories set.
  if (kind_ == Kind::External || kind_ == Kind::Serialization) return inner_;
  return std::nullopt;
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::External: return "External(" + inner_->debug() + ")";
    case Kind::UnknownModel: return "UnknownModel { model: " + debug_quote(text_) + " }";
    case Kind::MissingAuth: return "MissingAuth { what: " + debug_quote(text_) + " }";
    case Kind::Remote:
      return "Remote { provider: " + debug_quote(text_) + ", status: " + std::to_string(status_) +
             ", message: " + debug_quote(message_) + " }";
    case Kind::MissingAnswers: return "MissingAnswers";
    case Kind::MissingAnswer: return "MissingAnswer { question: " + debug_quote(text_) + " }";
    case Kind::Wire: return "Wire { message: " + debug_quote(text_) + " }";
    case Kind::Serialization: return "Serialization(" + inner_->debug() + ")";
  }
  return {};
}

// The message is the display text and the causes are the source's full chain. For example,
// Serialization over "write failed" with the cause "disk full" gives "serialize state: write
// failed" with causes ["write failed", "disk full"].
ChainError Error::to_chain() const {
  auto src = source();
  if (!src) return ChainError(display());
  return ChainError(display(), src->chain());
}

// Maps each listed status to a fixed string literal, so the returned pointer stays valid for the
// whole program.
const char* http_reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Covers every code not listed, including 306, 418 and 499.
    default: return "<unknown status code>";
  }
}

}  // namespace hemlat
