// An in-process HTTP/1.1 server on 127.0.0.1 for tests of code that talks HTTP.
//
// It listens on a free port of the loopback address, runs on its own thread, records every
// request it reads and answers each with the reply a test scripts: status, headers and body,
// optionally gzip-compressed or chunked (with trailers), after a delay or once the test releases
// it, with the body after a further delay, cut off mid-body or stalled. Requests are served
// concurrently; every reply closes its connection. The destructor stops the server at once,
// also in the middle of a delay, a hold or a stall.
//
//   FakeHttpServer server;
//   server.reply_with(FakeReply::json(200, R"({"answers":{}})"));
//   ... call server.url("/api") ...
//   EXPECT_EQ(server.requests().at(0).method, "POST");
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/env_guard.h"

namespace hemlat::fakes {

struct RecordedRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: "/path?query", or the absolute address a proxy receives
  // In the order received; names in lower case.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of the header `lower_name`, or none.
  std::optional<std::string> header(std::string_view lower_name) const;
};

struct FakeReply {
  unsigned status = 200;
  // Sent as given, after the status line. "Content-Length" (or "Transfer-Encoding: chunked")
  // and "Connection: close" are added by the server.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Compress the body with gzip and add "Content-Encoding: gzip".
  bool gzip = false;
  // Send the body in chunks instead of with a "Content-Length".
  bool chunked = false;
  // Trailer fields sent after the last chunk of a chunked body.
  std::vector<std::pair<std::string, std::string>> trailers;
  // Wait this long after reading the request before sending anything.
  std::chrono::milliseconds delay{0};
  // Then, until FakeHttpServer::release_held has been called, send nothing.
  bool hold = false;
  // Wait this long after sending the head before sending the body.
  std::chrono::milliseconds body_delay{0};
  // Send only this many bytes of the (encoded) body after a head that promises all of it, then
  // close the connection, or with `stall` keep it open and silent until the server stops.
  std::optional<std::size_t> cut_after;
  bool stall = false;

  // A reply with the given status and body and no headers of its own.
  static FakeReply text(unsigned status, std::string body);
  // A reply with "Content-Type: application/json".
  static FakeReply json(unsigned status, std::string body);
  // A redirect to `location`.
  static FakeReply redirect(unsigned status, std::string location);
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeReply(const RecordedRequest&)>;

  // Starts listening; until told otherwise every request gets an empty 404.
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Answers every request with `handler`'s reply (called on the server's thread).
  void set_handler(Handler handler);
  // Answers every request with a copy of `reply`.
  void reply_with(FakeReply reply);

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}" followed by `path`.
  std::string url(std::string_view path = "") const;
  // Copies of the requests read so far, in arrival order.
  std::vector<RecordedRequest> requests() const;

  // Waits until `count` replies are being held at the same time, or `limit` has passed; whether
  // they were.
  bool wait_until_held(std::size_t count, std::chrono::milliseconds limit) const;
  // Lets every held reply go, and every later one that asks to be held go at once.
  void release_held();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Clears every proxy variable for the life of `env`, so that requests to 127.0.0.1 reach the
// fake server directly.
void clear_proxy_env(hemlat::testing::EnvGuard& env);

// The gzip encoding of `data` (for building replies by hand).
std::string gzip_compress(std::string_view data);

}  // namespace hemlat::fakes
