/*
 * Builds a decoder from a reply head's content-encoding fields, then turns each received piece of
 * body into decoded text handed to a sink. for_head either leaves the stream unset, so that feed
 * passes pieces through unchanged, or sets up a zlib gzip stream and one 64 KiB output buffer that
 * every inflate call reuses. Calls go for_head once, feed for each piece in the order received,
 * then finish, which checks that the last gzip member ended.
 */
#include "hub/body_decoder.h"

#include <cctype>
#include <string>
#include <vector>

namespace hemlat::hub {
namespace {

// The sink gets at most this many decoded bytes from one inflate call.
constexpr std::size_t kOutSize = 64 * 1024;

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Only `text` is folded to lower case, so `lower` must already be all lower case.
bool equals_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
  }
  return true;
}

// The codings a reply's "content-encoding" fields name, in order, without "identity".
std::vector<std::string_view> codings_of(const http::ResponseHead& head) {
  std::vector<std::string_view> codings;
  // Each field may list several codings: "identity, gzip" gives {"gzip"}, and an empty piece such
  // as the one before ", gzip" is skipped.
  for (std::string_view value : head.header_values("content-encoding")) {
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      const std::string_view coding = trim_blanks(value.substr(0, comma));
      if (!coding.empty() && !equals_lower(coding, "identity")) codings.push_back(coding);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
  }
  return codings;
}

ChainError zlib_error(const z_stream& stream, int code) {
  if (code == Z_MEM_ERROR) return ChainError("out of memory while decoding the gzip body");
  // zlib's own message when it set one, else the numeric code.
  const std::string detail = stream.msg != nullptr ? stream.msg : "error " + std::to_string(code);
  return ChainError("invalid gzip data in the reply body: " + detail);
}

}  // namespace

void BodyDecoder::StreamDeleter::operator()(z_stream* stream) const {
  inflateEnd(stream);
  delete stream;
}

Chained<BodyDecoder> BodyDecoder::for_head(const http::ResponseHead& head) {
  const std::vector<std::string_view> codings = codings_of(head);
  BodyDecoder decoder;
  if (codings.empty()) return decoder;
  // More than one coding fails even when each is gzip; the error lists them all joined by ", ",
  // e.g. "gzip, br".
  if (codings.size() > 1 || !(equals_lower(codings[0], "gzip") || equals_lower(codings[0], "x-gzip"))) {
    std::string named;
    for (const std::string_view coding : codings) named += (named.empty() ? "" : ", ") + std::string(coding);
    return std::unexpected(
        ChainError("the reply body is sent with the unsupported content encoding \"" + named + "\""));
  }
  auto* stream = new z_stream{};
  // 15 window bits + 16: a gzip wrapper, whose trailer inflate checks.
  if (const int rc = inflateInit2(stream, 15 + 16); rc != Z_OK) {
    // inflateInit2 failed, so there is no zlib state for inflateEnd; the stream is deleted
    // directly rather than through StreamDeleter.
    delete stream;
    return std::unexpected(
        ChainError("could not start decoding the gzip body (zlib error " + std::to_string(rc) + ")"));
  }
  decoder.stream_.reset(stream);
  decoder.out_ = std::make_unique_for_overwrite<unsigned char[]>(kOutSize);
  return decoder;
}

Chained<void> BodyDecoder::feed(std::string_view received, const Sink& sink) {
  // No encoding: the piece goes to the sink unchanged.
  if (!stream_) return sink(received);
  if (received.empty()) return {};
  z_stream& zs = *stream_;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(received.data()));
  zs.avail_in = static_cast<uInt>(received.size());
  for (;;) {
    // With no input left after a member ends, the loop stops and member_end_ stays true, so a body
    // ending here passes finish.
    if (member_end_) {
      if (zs.avail_in == 0) break;
      // Another gzip member follows the one that ended.
      inflateReset(&zs);
      member_end_ = false;
    }
    zs.next_out = out_.get();
    zs.avail_out = static_cast<uInt>(kOutSize);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    // If inflate fills 40000 bytes of the 65536, avail_out is 25536 and produced is 40000.
    const std::size_t produced = kOutSize - zs.avail_out;
    if (produced > 0) {
      if (auto r = sink(std::string_view(reinterpret_cast<const char*>(out_.get()), produced)); !r) return r;
    }
    if (rc == Z_STREAM_END) {
      member_end_ = true;
    } else if (rc == Z_BUF_ERROR) {
      break;  // nothing more to do without further input
    } else if (rc != Z_OK) {
      return std::unexpected(zlib_error(zs, rc));
    } else if (zs.avail_in == 0 && zs.avail_out != 0) {
      break;  // all input used and no output held back
    }
  }
  // Drops the pointer into `received`, which need not outlive this call.
  zs.next_in = nullptr;
  return {};
}

Chained<void> BodyDecoder::finish() const {
  // member_end_ is false when no member ever ended, so an empty gzip body fails here.
  if (stream_ && !member_end_) {
    return std::unexpected(ChainError("the reply body ended before its gzip data did"));
  }
  return {};
}

}  // namespace hemlat::hub
