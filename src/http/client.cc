#include "http/client.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/error.h"
#include "core/utf8.h"
#include "http/request_address.h"
#include "http/userinfo.h"

namespace hemlat::http {

std::optional<std::string_view> ResponseHead::header(std::string_view lower_name) const {
  for (const auto& h : headers) {
    if (h.name == lower_name) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> ResponseHead::header_values(std::string_view lower_name) const {
  std::vector<std::string_view> out;
  for (const auto& h : headers) {
    if (h.name == lower_name) out.emplace_back(h.value);
  }
  return out;
}

namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool is_valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

bool is_valid_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// " for url (...)" naming the request's address as error texts show it; empty when the address
// does not parse. The shown address holds no user part by the parser's reading, which the
// transfer shares; `without_userinfo` stays as a guard, and it keeps every "@" of a path.
std::string for_url(const std::string& url) {
  const auto address = parse_request_address(url);
  return address ? " for url (" + without_userinfo(address->shown()) + ")" : std::string();
}

// A redactor that knows the request's address and every proxy variable's value (whichever
// libcurl uses, it quotes it as given).
UserinfoRedactor redactor_for(const Request& request) {
  UserinfoRedactor redactor;
  redactor.add(request.url, AddressKind::request);
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    if (const char* value = std::getenv(name); value != nullptr) redactor.add(value, AddressKind::proxy);
  }
  return redactor;
}

// True when `text` begins with `lower_prefix` (given in lower case), ignoring ASCII letter case.
bool starts_with_ignoring_case(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != lower_prefix[i]) return false;
  }
  return true;
}

bool is_http_url(std::string_view url) { return starts_with_ignoring_case(url, "http://"); }

// libcurl would guess a scheme for an address without one, plain HTTP for most, and send a bearer
// key in clear text: only addresses that name http or https are used.
bool has_usable_scheme(std::string_view url) { return is_http_url(url) || starts_with_ignoring_case(url, "https://"); }

const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// State shared with the curl callbacks of one exchange.
struct Exchange {
  const Request* request = nullptr;
  const StreamHandlers* handlers = nullptr;
  // Text mode: the body so far and its limit.
  std::string* text_body = nullptr;
  std::size_t body_limit = 0;
  // " for url (...)" of the request's address without its user part, for error texts.
  std::string where;

  ResponseHead head;                      // headers of the reply being received
  bool head_done = false;                 // the final head was handed on
  std::optional<ChainError> abort_error;  // why a callback stopped the transfer
};

// Parses the status code of an "HTTP/x yyy reason" line; 0 when it is no status line.
std::uint16_t status_of_line(std::string_view line) {
  if (!line.starts_with("HTTP/")) return 0;
  const auto sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
  unsigned code = 0;
  for (std::size_t i = sp + 1; i < sp + 4; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return 0;
    code = code * 10 + static_cast<unsigned>(line[i] - '0');
  }
  return static_cast<std::uint16_t>(code);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Hands the final head on once: checks the status when asked to, then calls on_head.
bool deliver_head(Exchange& ex) {
  if (ex.head_done) return !ex.abort_error.has_value();
  ex.head_done = true;
  if (ex.request->fail_on_error_status && ex.head.status >= 400) {
    ex.abort_error = ChainError("http status " + std::to_string(ex.head.status) + " " +
                                hemlat::http_reason_phrase(ex.head.status) + ex.where);
    return false;
  }
  if (ex.handlers != nullptr && ex.handlers->on_head) {
    if (auto r = ex.handlers->on_head(ex.head); !r) {
      ex.abort_error = std::move(r.error());
      return false;
    }
  }
  return true;
}

bool is_interim_status(std::uint16_t status) { return status >= 100 && status < 200; }

// Whether libcurl follows the reply whose head just completed to another address: a redirect
// while redirects are followed (libcurl follows every 3xx with a non-empty Location, or fails
// the transfer once past the limit).
bool is_followed_redirect(const Exchange& ex) {
  const std::uint16_t status = ex.head.status;
  if (ex.request->max_redirects == 0 || status < 300 || status >= 400) return false;
  for (const std::string_view location : ex.head.header_values("location")) {
    if (!location.empty()) return true;
  }
  return false;
}

// Hands the head of a redirect that is followed to on_redirect.
bool deliver_redirect(Exchange& ex) {
  if (ex.handlers == nullptr || !ex.handlers->on_redirect) return true;
  if (auto r = ex.handlers->on_redirect(ex.head); !r) {
    ex.abort_error = std::move(r.error());
    return false;
  }
  return true;
}

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // Once the final head is complete, header lines are trailer fields of a chunked body: they
  // are no part of the head.
  if (ex.head_done) return n;
  const std::string_view line(data, n);
  if (const auto status = status_of_line(line); status != 0) {
    // A new reply begins (an interim 1xx, or the next hop of a redirect): start over.
    ex.head.status = status;
    ex.head.headers.clear();
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    // The blank line ends a head. A redirect's is handed on before the next hop is asked, the
    // final one before any body byte is read.
    if (ex.head.status == 0 || is_interim_status(ex.head.status)) return n;
    if (is_followed_redirect(ex)) return deliver_redirect(ex) ? n : 0;
    return deliver_head(ex) ? n : 0;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;  // junk
  Header h;
  h.name.reserve(colon);
  for (char c : line.substr(0, colon))
    h.name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  h.value = trim(line.substr(colon + 1));
  ex.head.headers.push_back(std::move(h));
  return n;
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (!deliver_head(ex)) return 0;
  if (ex.text_body != nullptr) {
    if (n > ex.body_limit - ex.text_body->size()) {
      ex.abort_error =
          ChainError("response body is larger than the limit of " + std::to_string(ex.body_limit) + " bytes");
      return 0;
    }
    ex.text_body->append(data, n);
    return n;
  }
  if (ex.handlers != nullptr && ex.handlers->on_chunk) {
    if (auto r = ex.handlers->on_chunk(std::string_view(data, n)); !r) {
      ex.abort_error = std::move(r.error());
      return 0;
    }
  }
  return n;
}

std::string method_name(Method m) {
  switch (m) {
    case Method::Get:
      return "GET";
    case Method::Post:
      return "POST";
    case Method::Head:
      return "HEAD";
  }
  return "GET";
}

// Runs one exchange; on success `ex.head` holds the final head and every handler has run.
Chained<void> perform(Exchange& ex) {
  global_init_once();
  const Request& req = *ex.request;
  // The address itself is not shown: without a scheme it may begin with a user name.
  if (!has_usable_scheme(req.url)) {
    return std::unexpected(ChainError("unusable address: only http:// and https:// addresses are supported"));
  }

  // Check every header before anything is set up, let alone sent. The texts name the header,
  // never its value.
  HeaderList list;
  for (const auto& h : req.headers) {
    if (!is_valid_name(h.name)) return std::unexpected(ChainError("invalid HTTP header name"));
    if (!is_valid_value(h.value)) {
      return std::unexpected(ChainError("invalid value for HTTP header \"" + h.name + "\""));
    }
    // "Name;" is libcurl's form of a header with an empty value ("Name:" would remove it).
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return std::unexpected(ChainError("out of memory building the request"));
    list.release();
    list.reset(next);
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  if (curl_slist* next = curl_slist_append(list.get(), "Expect:"); next != nullptr) {
    list.release();
    list.reset(next);
  }

  const UserinfoRedactor redactor = redactor_for(req);
  ex.where = for_url(req.url);

  EasyHandle easy(curl_easy_init());
  if (!easy) return std::unexpected(ChainError("could not create an HTTP client"));
  CURL* h = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  if (req.decode_body) {
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  } else {
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  // The reply of a proxy's CONNECT is no head of ours.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  const long timeout_secs = req.timeout_secs == 0 ? 1L : static_cast<long>(req.timeout_secs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_secs * 1000L);
  if (req.max_redirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
  }
  // libcurl reads only the lower-case http_proxy (an upper-case one can be set by a CGI
  // server from a request header); this client honours both, as for the other variables.
  // NO_PROXY still applies to an explicit proxy.
  if (is_http_url(req.url) && env_value("http_proxy") == nullptr) {
    if (const char* p = env_value("HTTP_PROXY"); p != nullptr) curl_easy_setopt(h, CURLOPT_PROXY, p);
  }
  switch (req.method) {
    case Method::Get:
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      break;
    case Method::Head:
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
      break;
    case Method::Post:
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      break;
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_bytes);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);

  const CURLcode rc = curl_easy_perform(h);
  if (ex.abort_error) return std::unexpected(std::move(*ex.abort_error));
  if (rc != CURLE_OK) {
    // libcurl quotes addresses as given, proxies from the environment included, and cuts a long
    // message at the end of its buffer, maybe inside a password.
    const std::size_t length = std::char_traits<char>::length(errbuf);
    const std::string detail =
        length > 0 ? redactor.redact(errbuf, length == CURL_ERROR_SIZE - 1) : without_userinfo(curl_easy_strerror(rc));
    const std::string& where = ex.where;
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return std::unexpected(ChainError(method_name(req.method) + " request" + where +
                                            " timed out: the whole exchange passed its deadline of " +
                                            std::to_string(timeout_secs) +
                                            (timeout_secs == 1 ? " second" : " seconds"),
                                        {detail}));
    }
    return std::unexpected(
        ChainError("error sending " + method_name(req.method) + " request" + where, {detail}));
  }
  // Normally done at the head's blank line already; this covers a head libcurl completed
  // without passing that line on.
  if (!deliver_head(ex)) return std::unexpected(std::move(*ex.abort_error));
  return {};
}

}  // namespace

Chained<Response> fetch_text(const Request& request, std::size_t body_limit) {
  Response out;
  Exchange ex;
  ex.request = &request;
  ex.text_body = &out.body;
  ex.body_limit = body_limit;
  if (auto r = perform(ex); !r) return std::unexpected(std::move(r.error()));
  if (!hemlat::is_valid_utf8(out.body)) {
    return std::unexpected(ChainError("response body is not valid UTF-8"));
  }
  out.head = std::move(ex.head);
  return out;
}

Chained<ResponseHead> fetch_stream(const Request& request, const StreamHandlers& handlers) {
  Exchange ex;
  ex.request = &request;
  ex.handlers = &handlers;
  if (auto r = perform(ex); !r) return std::unexpected(std::move(r.error()));
  return std::move(ex.head);
}

}  // namespace hemlat::http
