#include "http/request_address.h"

#include <curl/curl.h>

#include <cstring>
#include <memory>

namespace hemlat::http {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};

// The length of the part `part` as the parser keeps it; none when the address has no such part.
std::optional<std::size_t> part_length(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  const std::unique_ptr<char, CurlStringDeleter> owned(text);
  return std::strlen(text);
}

}  // namespace

std::string RequestAddress::shown() const {
  std::string out;
  out.reserve(before_userinfo.size() + rest.size());
  out.append(before_userinfo).append(rest);
  return out;
}

std::optional<RequestAddress> parse_request_address(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  const std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  const std::string text(url);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Without a scheme the parser refuses the address (no flag asks it to guess one).
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::size_t begin = scheme_end + 3;

  // The parser keeps the user name, password and options as they stand in the address (no flag
  // asks it to decode them), the last two each behind a one-character separator, so their
  // lengths give where the user part ends.
  std::size_t length = 0;
  bool has_userinfo = false;
  for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
    if (const auto n = part_length(u.get(), part)) {
      length += *n + (part == CURLUPART_USER ? 0 : 1);
      has_userinfo = true;
    }
  }
  if (has_userinfo && (begin + length >= url.size() || url[begin + length] != '@')) return std::nullopt;
  const std::size_t rest_begin = has_userinfo ? begin + length + 1 : begin;
  const std::size_t rest_end = url.find_first_of("?#", rest_begin);

  RequestAddress address;
  address.before_userinfo = url.substr(0, begin);
  address.userinfo = url.substr(begin, has_userinfo ? length : 0);
  address.rest = url.substr(
      rest_begin, rest_end == std::string_view::npos ? std::string_view::npos : rest_end - rest_begin);
  return address;
}

}  // namespace hemlat::http
