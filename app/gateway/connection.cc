#include "connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "failure_report.h"
#include "json/parse.h"
#include "request_runner.h"
#include "routes.h"

namespace hemlat::app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kChunkSize = 64 * 1024;

// The current time as an HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text, n);
}

// Whether the bytes received so far are a beginning of the HTTP/2 client preface.
bool could_be_preface(const beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  const std::string_view seen(static_cast<const char*>(data.data()), std::min(data.size(), kHttp2Preface.size()));
  return kHttp2Preface.starts_with(seen);
}

// Reads until the first bytes either differ from the HTTP/2 preface or complete it. True when
// the connection is HTTP/2; the bytes read stay in `buffer` for the HTTP/1 parser. A failed read
// (end of stream included) is returned as it is, and the socket must not be read again.
asio::awaitable<std::expected<bool, error_code>> starts_with_http2_preface(tcp::socket& socket,
                                                                           beast::flat_buffer& buffer) {
  while (could_be_preface(buffer)) {
    if (buffer.size() >= kHttp2Preface.size()) co_return true;
    error_code ec;
    const std::size_t n = co_await socket.async_read_some(buffer.prepare(kHttp2Preface.size() - buffer.size()),
                                                          asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    if (ec) co_return std::unexpected(ec);
  }
  co_return false;
}

// Whether the socket may still be read after a read that failed with `ec`: only when the parser
// refused bytes it was given. End of stream (a partial message, once one has begun) and errors
// of the socket end the reading side. Boost 1.74's reactor may then never complete another read:
// it waits for a readiness that has already been reported, leaving the socket open for ever.
bool still_readable(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// A request whose Transfer-Encoding does not end in "chunked" has no length that every reader
// agrees on (RFC 9112 section 6.3), nor has one that carries Content-Length as well; read as
// having no body, its body bytes would be served as the next request. The parser refuses some of
// these combinations itself, depending on the order of the fields; this refuses them all. An
// HTTP/1.0 request has no Transfer-Encoding at all, so one that carries it is framed faultily
// (RFC 9112 section 6.1) whatever it says.
bool ambiguous_framing(const http::request_parser<http::buffer_body>& parser) {
  const auto& head = parser.get();
  if (head.find(http::field::transfer_encoding) == head.end()) return false;
  return head.version() < 11 || !parser.chunked() || head.find(http::field::content_length) != head.end();
}

// Only an HTTP/1.1 client may be sent an interim 100 reply.
bool expects_continue(const http::request_parser<http::buffer_body>& parser) {
  return parser.get().version() >= 11 && beast::iequals(parser.get()[http::field::expect], "100-continue");
}

// `chunk` is the connection's scratch space for body bytes, taken on first use so that an idle
// connection holds no more than its read buffer.
std::vector<char>& scratch(std::vector<char>& chunk) {
  if (chunk.empty()) chunk.resize(kChunkSize);
  return chunk;
}

// Whether the head declares a body longer than the limit, which is refused unread.
bool declares_too_large(const http::request_parser<http::buffer_body>& parser) {
  const auto declared = parser.content_length();
  return declared && *declared > kBodyLimit;
}

// Takes the request's place among the admitted requests when its body is declared small (or not
// declared: a chunked body starts small), else a share of the body bytes for its declared length.
asio::awaitable<void> admit(Scheduler& scheduler, const http::request_parser<http::buffer_body>& parser,
                            Holdings& holdings) {
  const auto declared = parser.content_length();
  if (declared && *declared > kSmallBody)
    holdings.body = co_await scheduler.body_bytes().enter(static_cast<std::size_t>(*declared));
  else
    holdings.request = co_await scheduler.requests().enter();
}

// Room in `body` for `size` bytes (at least its length), with the padding a parse in place needs
// beyond them. The bytes past the current length are left as they are, to be read into: filling
// megabytes first would take an I/O thread for all the page faults of the room at once, rather
// than a piece's worth as each piece arrives.
void make_room(std::string& body, std::size_t size) {
  body.reserve(size + json::kPadding);
  body.resize_and_overwrite(size, [](char*, std::size_t room) { return room; });
}

// Collects the body of the request whose head `parser` has read, straight into the string the
// parse reads it from. A declared length over the limit is refused before any body byte is
// read; a declared length gets its room at once. A chunked body gets room for a small body;
// once it grows past that, it gives back its place among the admitted requests and waits for a
// share of the body bytes for the largest body, its room grows as it does, and it is tested
// against the limit as each piece arrives. `readable` is cleared when a failed read has ended the socket's reading side.
asio::awaitable<std::expected<std::string, BodyFailure>> read_request_body(
    tcp::socket& socket, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser,
    Scheduler& scheduler, Holdings& holdings, bool& readable) {
  if (declares_too_large(parser)) co_return std::unexpected(BodyFailure{413, "request body too large"});
  std::string body;
  std::size_t got = 0;
  const auto declared = parser.content_length();
  make_room(body, declared ? static_cast<std::size_t>(*declared) : kSmallBody + 1);
  // The parser reads into free space of the buffer, at most that much at a time (at least 512
  // bytes, at most 64 KiB): room for a whole piece makes a large body take a few hundred reads
  // rather than tens of thousands. The room is given back once the body is in.
  buffer.reserve(buffer.size() + kChunkSize);
  struct ShrinkAfter {
    beast::flat_buffer& buffer;
    ~ShrinkAfter() { buffer.shrink_to_fit(); }
  } shrink{buffer};
  if (!parser.is_done() && expects_continue(parser)) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    error_code ec;
    co_await asio::async_write(socket, asio::buffer(kContinue), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(BodyFailure{400, "failed to read body: " + ec.message()});
  }
  while (!parser.is_done()) {
    if (got == body.size()) {
      // Only a chunked body runs out of room: past the small size it becomes a large one, and
      // its room doubles up to one byte past the limit.
      if (got > kBodyLimit) co_return std::unexpected(BodyFailure{413, "request body too large"});
      if (!holdings.body) {
        holdings.request.reset();
        holdings.body = co_await scheduler.body_bytes().enter(kBodyLimit + 1);
      }
      make_room(body, std::min(2 * got, kBodyLimit + 1));
    }
    parser.get().body().data = body.data() + got;
    parser.get().body().size = body.size() - got;
    error_code ec;
    // One read at a time, so that the limit is tested as each piece arrives rather than after
    // the parser has waited for more.
    co_await http::async_read_some(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    got = body.size() - parser.get().body().size;
    if (ec) {
      readable = still_readable(ec);
      co_return std::unexpected(BodyFailure{400, "failed to read body: " + ec.message()});
    }
  }
  if (got > kBodyLimit) co_return std::unexpected(BodyFailure{413, "request body too large"});
  // The padding after the body holds zeros, whatever the room held before (no reallocation: the
  // room has space for it).
  body.resize(got);
  body.append(json::kPadding, '\0');
  body.resize(got);
  co_return body;
}

// Reads and drops what the client sends until it closes, a read fails, nothing has arrived for
// `limits.idle`, or `limits.total` has passed. Runs on a strand of its own (see drain): a timer
// cancels the pending read once its time is up. Its handler reaches the socket only through
// `watch`, which is cleared before the drain returns, and only for the read it was set for.
asio::awaitable<void> drain_on_strand(tcp::socket& socket, std::vector<char>& chunk, DrainLimits limits) {
  struct Watch {
    tcp::socket* socket;
    unsigned read = 0;
  };
  const auto watch = std::make_shared<Watch>(Watch{&socket});
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + limits.total;
  for (error_code ec; !ec;) {
    timer.expires_at(std::min(std::chrono::steady_clock::now() + limits.idle, deadline));
    timer.async_wait([watch, read = ++watch->read](const error_code& expired) {
      error_code ignored;
      if (!expired && watch->socket != nullptr && watch->read == read) watch->socket->cancel(ignored);
    });
    co_await socket.async_read_some(asio::buffer(scratch(chunk)), asio::redirect_error(asio::use_awaitable, ec));
  }
  watch->socket = nullptr;
}

// The bounded drain of a connection that closes. The timer's handler and the reads complete on
// one strand, so that the handler never touches the socket while the drain does.
asio::awaitable<void> drain(tcp::socket& socket, std::vector<char>& chunk, DrainLimits limits) {
  co_await asio::co_spawn(asio::make_strand(socket.get_executor()), drain_on_strand(socket, chunk, limits),
                          asio::use_awaitable);
}

// The reply to the request whose head is `head` when its work failed with `failure` before its
// route could answer (a route answers its own exceptions), reported on stderr; none when even
// that reply cannot be built, and the connection must end.
std::optional<Reply> unrouted_failure_reply(const http::request_header<>& head, std::exception_ptr failure) noexcept {
  try {
    const std::string what = describe_exception(failure);
    report_connection_error(what);
    // The body went with the work: a decision counts as local.
    const Request request{std::string(head.method_string()), std::string(head.target()),
                          std::unexpected(BodyFailure{})};
    return failure_reply(request, what);
  } catch (...) {
    report_connection_failure(std::current_exception());
    return std::nullopt;
  }
}

// Adds the framing headers, in lower case like the reply's own "content-type", and writes the
// reply (only its head when `head_only`). A "Connection" field of the route's is replaced.
asio::awaitable<error_code> write_reply(tcp::socket& socket, Reply& reply, unsigned version, bool keep_alive,
                                        bool head_only) {
  reply.erase(http::field::connection);
  reply.version(version);
  reply.set("date", http_date());
  reply.set("content-length", std::to_string(reply.body().size()));
  if (!keep_alive && version >= 11) reply.set("connection", "close");
  if (keep_alive && version < 11) reply.set("connection", "keep-alive");

  error_code ec;
  http::response_serializer<http::string_body> serializer(reply);
  if (head_only)
    co_await http::async_write_header(socket, serializer, asio::redirect_error(asio::use_awaitable, ec));
  else
    co_await http::async_write(socket, serializer, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// Ends the connection after a reply that closes it. Closing with unread bytes pending would
// reset the connection and could take the reply with it, so when bytes may remain (`unread`)
// what the client still sends is drained within `limits` first.
asio::awaitable<void> close_after_reply(tcp::socket& socket, bool unread, std::vector<char>& chunk,
                                        DrainLimits limits) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (unread) co_await drain(socket, chunk, limits);
}

// Answers a request head that cannot be served, refused by the parser (`why`) or framed
// ambiguously, and ends the connection: nothing the client sends after it is read as a request.
// The reply is 431 for a head over the parser's limit and 400 otherwise.
asio::awaitable<void> refuse_head(tcp::socket& socket, unsigned version, const error_code& why,
                                  std::vector<char>& chunk, DrainLimits limits) {
  report_connection_error(why.message());
  Reply reply = why == http::error::header_limit
                    ? error_response(431, "bad_request", "request head too large")
                    : error_response(400, "bad_request", "malformed request head: " + why.message());
  const error_code written = co_await write_reply(socket, reply, version, false, false);
  if (!written) co_await close_after_reply(socket, true, chunk, limits);
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<AppState> state, DrainLimits drain) {
  beast::flat_buffer buffer;
  const auto http2 = co_await starts_with_http2_preface(socket, buffer);
  if (!http2) {
    // A client that closes before its first request (a port probe, a health check of the TCP
    // port) ends the connection as one that closes between requests does.
    if (http2.error() != asio::error::eof) report_connection_error(http2.error().message());
    co_return;
  }
  if (*http2) {
    report_connection_error("HTTP/2 is not supported");
    co_return;
  }
  std::vector<char> chunk;
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    // The limit is ours to apply as the body arrives. (Boost 1.74 compares a disabled limit
    // wrongly, so the parser gets the largest one instead.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec;
    co_await http::async_read_header(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::end_of_stream) co_return;
    if (!ec && ambiguous_framing(parser)) ec = http::error::bad_transfer_encoding;
    if (ec) {
      // A refused head is answered while the connection can still be used.
      if (still_readable(ec))
        co_await refuse_head(socket, parser.get().version(), ec, chunk, drain);
      else
        report_connection_error(ec.message());
      co_return;
    }

    Request request;
    request.method = std::string(parser.get().method_string());
    request.target = std::string(parser.get().target());
    // Only the routes that use a body wait for it (and only they answer "Expect: 100-continue").
    // They are admitted first: past the bound the body stays unread until a request finishes.
    // A declared length over the limit is refused at once, without waiting for admission.
    bool readable = true;
    Holdings holdings;
    if (route_reads_body(request.method, request.target)) {
      if (!declares_too_large(parser)) co_await admit(state->scheduler, parser, holdings);
      request.body = co_await read_request_body(socket, buffer, parser, state->scheduler, holdings, readable);
    }
    // A body that was refused or left unread leaves the stream in the middle of a message, so
    // the connection closes after the reply.
    const bool message_read = request.body.has_value() && parser.is_done();
    const unsigned version = parser.get().version();
    const bool head = parser.get().method() == http::verb::head;

    Reply reply;
    std::exception_ptr failure;
    try {
      reply = co_await run_request(std::move(request), state, holdings);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      auto answer = unrouted_failure_reply(parser.get(), failure);
      if (!answer) co_return;
      reply = std::move(*answer);
    }
    // A reply to a failed request asks to close the connection.
    const bool keep_alive = message_read && parser.get().keep_alive() && reply.keep_alive();
    ec = co_await write_reply(socket, reply, version, keep_alive, head);
    holdings = Holdings{};
    if (ec) {
      report_connection_error(ec.message());
      co_return;
    }
    if (!keep_alive) {
      // Unless the client asked to close after a message read whole, it may still be sending.
      const bool client_done = message_read && !parser.get().keep_alive();
      co_await close_after_reply(socket, readable && !client_done, chunk, drain);
      co_return;
    }
  }
}

}  // namespace hemlat::app
