// Decoding a download's body as it arrives, by the content encoding of its reply.
//
// The downloader asks the HTTP client for the body as sent and decodes it here, because a
// compressed body that simply stops (its deflate data never reaches its end, so the gzip
// trailer's checksum and length are never checked) must fail the download; libcurl's own
// decoder ends such a body without a word.
#pragma once

#include <zlib.h>

#include <functional>
#include <memory>
#include <string_view>

#include "core/chain_error.h"
#include "http/client.h"

namespace hemlat::hub {

class BodyDecoder {
 public:
  // Receives each piece of decoded body, in order; an error stops the decoding and is passed
  // back unchanged.
  using Sink = std::function<Chained<void>(std::string_view decoded)>;

  // A decoder for the body of `head`: gzip (or x-gzip) when the reply names it, the body as it
  // is when the reply names no encoding or only "identity". Any other encoding is an error: the
  // client offers gzip alone.
  static Chained<BodyDecoder> for_head(const http::ResponseHead& head);

  BodyDecoder(BodyDecoder&&) noexcept = default;
  BodyDecoder& operator=(BodyDecoder&&) noexcept = default;
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;
  ~BodyDecoder() = default;

  // Whether the body is compressed (its decoded size is then unknown up front).
  bool encoded() const { return stream_ != nullptr; }

  // Decodes the next piece of the body as received and hands what it yields to `sink`, through
  // one 64 KiB buffer. Fails on data that is not valid gzip (a checksum or length that does not
  // match included), or with the sink's error.
  Chained<void> feed(std::string_view received, const Sink& sink);

  // Called once the whole body has been received: fails for a gzip body that did not end with a
  // whole gzip member (gzip members may follow each other; each must be whole). An empty body is
  // no gzip data and fails too.
  Chained<void> finish() const;

 private:
  struct StreamDeleter {
    void operator()(z_stream* stream) const;
  };

  BodyDecoder() = default;

  // Present for a gzip body only. Held by pointer: zlib's state refers back to its stream.
  std::unique_ptr<z_stream, StreamDeleter> stream_;
  std::unique_ptr<unsigned char[]> out_;
  bool member_end_ = false;  // the data so far ends with a whole gzip member
};

}  // namespace hemlat::hub
