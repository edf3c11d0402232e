// A small blocking HTTP client on libcurl, shared by the remote providers and the model-hub
// downloader.
//
// Every call makes its own curl handle and drops it on return: calls share no connection, no
// cookie and no state, so any number of threads may call at once without a lock.
//
// What every call does:
// - TLS is verified against the system's CA store (peer and host name).
// - Proxies come from the environment: ALL_PROXY, HTTPS_PROXY, HTTP_PROXY and NO_PROXY, each in
//   upper or lower case (lower case wins when both are set). libcurl ignores an upper-case
//   HTTP_PROXY on its own; the client applies it explicitly for http:// addresses.
// - Compressed replies (gzip and the other encodings libcurl offers) are decoded transparently:
//   the body seen by the caller and counted against a limit is the decoded body, while the
//   reply's "content-length" and "content-encoding" headers are passed on as received. A
//   request can ask for the body as sent instead (`Request::decode_body`).
// - The deadline covers the whole exchange, from connecting to the last byte of the body.
// - Only http:// and https:// addresses are used (the scheme in any letter case), redirects
//   included; an address with another scheme or none fails before anything is sent.
//
// Errors are ChainError values whose texts come from libcurl or from the checks below. They
// never hold a header value or the user name or password of an address (of the request or of a
// proxy variable, however malformed, a password holding "/", "@" or ":" included), so a bearer
// key can not leak through them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/chain_error.h"

namespace hemlat::http {

enum class Method { Get, Post, Head };

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  Method method = Method::Get;
  std::string url;
  // Sent in order after libcurl's own headers. A name that is not an HTTP token, or a value
  // holding CR, LF or another control character (tab excepted), fails the call before anything
  // is sent. An empty value is sent as an empty header.
  std::vector<Header> headers;
  // The request body (POST). Sent as is; set a "Content-Type" header for it.
  std::string body;
  // Deadline of the whole exchange in seconds; 0 is raised to 1.
  std::uint32_t timeout_secs = 30;
  // How many redirects to follow; 0 hands a redirect back as the reply.
  std::uint32_t max_redirects = 0;
  // When true, a final status of 400 or above fails the call with an error naming the status;
  // no body byte reaches the caller then. When false every status is handed back as a reply.
  bool fail_on_error_status = false;
  // When false, only gzip is offered and the body is handed over as it was sent (still encoded,
  // without the chunk framing): the caller decodes it and can tell a complete compressed stream
  // from a cut one, which libcurl's own decoder does not report.
  bool decode_body = true;
};

// The status line and headers of the final reply (after redirects and interim 1xx replies).
// Trailer fields that follow a chunked body are not part of it.
struct ResponseHead {
  std::uint16_t status = 0;
  // In the order received; names in lower case, values without surrounding blanks.
  std::vector<Header> headers;

  // The first value of the header `lower_name` (give the name in lower case), or none.
  std::optional<std::string_view> header(std::string_view lower_name) const;
  // Every value of the header `lower_name`, in the order received.
  std::vector<std::string_view> header_values(std::string_view lower_name) const;
};

struct Response {
  ResponseHead head;
  std::string body;
};

// The limit the remote providers put on a reply body: 10 MiB.
inline constexpr std::size_t kProviderBodyLimit = 10 * 1024 * 1024;

// Sends `request` and reads the whole reply body as text.
//
// Fails when the exchange fails (bad address or header, name resolution, connection, TLS, the
// deadline, too many redirects, a status of 400 or above with `fail_on_error_status`), when the
// decoded body grows past `body_limit` bytes (the transfer is stopped there; the rest is never
// buffered), or when the body is not valid UTF-8.
Chained<Response> fetch_text(const Request& request, std::size_t body_limit);

// Callbacks of a streamed exchange. Both run on the calling thread, inside `fetch_stream`.
struct StreamHandlers {
  // Called once with the final reply's status and headers as soon as its head is complete,
  // before any body byte has been read (also when the body is empty or never comes, and for
  // HEAD). An error stops the transfer; `fetch_stream` then returns that error unchanged. May be
  // empty.
  std::function<Chained<void>(const ResponseHead&)> on_head;
  // Called with the status and headers of each redirect reply that is followed (only when
  // `Request::max_redirects` allows any), in the order received, as soon as its head is complete
  // and before the next hop is asked; never for the final reply or an interim 1xx reply. An
  // error stops the transfer; `fetch_stream` then returns that error unchanged. May be empty.
  std::function<Chained<void>(const ResponseHead&)> on_redirect;
  // Called with each piece of the body (decoded unless `Request::decode_body` is false), in
  // order. An error stops the transfer and is
  // returned unchanged by `fetch_stream`. May be empty (the body is then discarded).
  std::function<Chained<void>(std::string_view chunk)> on_chunk;
};

// Sends `request` and hands the reply to `handlers` as it arrives, with no size limit and
// without keeping the body. Returns the final head on success. Fails as `fetch_text` does
// (except for the limit and UTF-8 checks), or with a handler's own error. After a failure the
// handlers may have seen a part of the body.
Chained<ResponseHead> fetch_stream(const Request& request, const StreamHandlers& handlers);

}  // namespace hemlat::http
