#include "connection.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string_view>
#include <vector>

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

void report_connection_error(std::string_view text) {
  std::string line = "connection error: ";
  line.append(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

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

enum class Opening { Http1, Http2, Ended };

// Reads until the first bytes either differ from the HTTP/2 preface or complete it; the bytes
// read stay in `buffer` for the HTTP/1 parser. A stream that ends or fails during the check ends
// the connection here: once a read has met the end of the stream, Asio's reactor waits for a
// new readiness event before reading again, and none comes, so a second read would never return.
// A close before any byte is a close between requests (nothing reported); a close after some
// bytes leaves a partial message, reported as the HTTP/1 reader would.
asio::awaitable<Opening> read_opening(tcp::socket& socket, beast::flat_buffer& buffer) {
  while (could_be_preface(buffer)) {
    if (buffer.size() >= kHttp2Preface.size()) co_return Opening::Http2;
    error_code ec;
    const std::size_t n = co_await socket.async_read_some(buffer.prepare(kHttp2Preface.size() - buffer.size()),
                                                          asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    if (ec == asio::error::eof && buffer.size() != 0) ec = http::error::partial_message;
    if (ec) {
      if (ec != asio::error::eof) report_connection_error(ec.message());
      co_return Opening::Ended;
    }
  }
  co_return Opening::Http1;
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

// Collects the body of the request whose head `parser` has read. The buffer grows only with
// the bytes that arrive and is tested against the limit after every piece.
asio::awaitable<std::expected<std::string, BodyFailure>> read_request_body(
    tcp::socket& socket, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser,
    std::vector<char>& chunk) {
  std::string body;
  scratch(chunk);
  if (!parser.is_done() && expects_continue(parser)) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    error_code ec;
    co_await asio::async_write(socket, asio::buffer(kContinue), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(BodyFailure{400, "failed to read body: " + ec.message()});
  }
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    error_code ec;
    // One read at a time, so that the limit is tested as each piece arrives rather than after
    // the parser has waited for more.
    co_await http::async_read_some(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    body.append(chunk.data(), chunk.size() - parser.get().body().size);
    if (ec) co_return std::unexpected(BodyFailure{400, "failed to read body: " + ec.message()});
    if (body.size() > kBodyLimit) co_return std::unexpected(BodyFailure{413, "request body too large"});
  }
  co_return body;
}

asio::awaitable<void> drain(tcp::socket& socket, std::vector<char>& chunk) {
  error_code ec;
  while (!ec)
    co_await socket.async_read_some(asio::buffer(scratch(chunk)), asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<AppState> state) {
  beast::flat_buffer buffer;
  const Opening opening = co_await read_opening(socket, buffer);
  if (opening == Opening::Ended) co_return;
  if (opening == Opening::Http2) {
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
    if (ec) {
      report_connection_error(ec.message());
      // The rest of a malformed request stays unread, and closing over unread bytes resets the
      // connection, which can take the replies already sent with it; so the sending side ends
      // and what still comes is dropped. A stream that ended mid-message has nothing left.
      if (ec != http::error::partial_message) {
        socket.shutdown(tcp::socket::shutdown_send, ec);
        co_await drain(socket, chunk);
      }
      co_return;
    }

    Request request;
    request.method = std::string(parser.get().method_string());
    request.target = std::string(parser.get().target());
    // Only the routes that use a body wait for it (and only they answer "Expect: 100-continue").
    if (route_reads_body(request.method, request.target))
      request.body = co_await read_request_body(socket, buffer, parser, chunk);
    // A body that was refused or left unread leaves the stream in the middle of a message, so
    // the connection closes after the reply.
    const bool message_read = request.body.has_value() && parser.is_done();
    const bool keep_alive = message_read && parser.get().keep_alive();
    const unsigned version = parser.get().version();
    const bool head = parser.get().method() == http::verb::head;

    Reply reply;
    {
      std::shared_ptr<AppState> request_state = state;
      reply = handle_request(request, *request_state);
    }
    // The framing headers, in lower case like the reply's own "content-type".
    reply.version(version);
    reply.set("date", http_date());
    reply.set("content-length", std::to_string(reply.body().size()));
    if (!keep_alive && version >= 11) reply.set("connection", "close");
    if (keep_alive && version < 11) reply.set("connection", "keep-alive");

    http::response_serializer<http::string_body> serializer(reply);
    if (head)
      co_await http::async_write_header(socket, serializer, asio::redirect_error(asio::use_awaitable, ec));
    else
      co_await http::async_write(socket, serializer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      report_connection_error(ec.message());
      co_return;
    }
    if (!keep_alive) {
      socket.shutdown(tcp::socket::shutdown_send, ec);
      // Closing with unread bytes pending would reset the connection and could take the reply
      // with it, so what the client still sends is read and dropped until it closes.
      if (!message_read) co_await drain(socket, chunk);
      co_return;
    }
  }
}

}  // namespace hemlat::app
