// The gzip body decoder of downloads, fed a body in pieces cut at points the input chooses. What
// it writes and its verdict (whole, invalid, cut short) must be what zlib says when it inflates
// the same bytes in one call, member after member; how the body was cut must not matter.
#include <fuzzer/FuzzedDataProvider.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "hub/body_decoder.h"

namespace {

enum class Verdict { whole, invalid, cut_short };

const char* name_of(Verdict v) {
  switch (v) {
    case Verdict::whole:
      return "whole";
    case Verdict::invalid:
      return "invalid";
    case Verdict::cut_short:
      return "cut short";
  }
  return "?";
}

struct Outcome {
  Verdict verdict = Verdict::whole;
  std::string& output;
};

// zlib on the whole body at once: each gzip member inflated with all its input and room for all
// its output, the next member started where one ends. The output goes to one text kept between
// runs (a bomb's megabytes are not allocated anew each time).
Outcome one_shot(std::string_view body) {
  static std::string output;
  output.clear();
  Outcome out{Verdict::whole, output};
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) std::abort();
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  bool member_end = false;
  static std::vector<unsigned char> buffer(1 << 16);  // kept between runs: clearing it costs more than a run
  for (;;) {
    if (member_end) {
      if (zs.avail_in == 0) break;
      inflateReset(&zs);
      member_end = false;
    }
    zs.next_out = buffer.data();
    zs.avail_out = static_cast<uInt>(buffer.size());
    const int rc = inflate(&zs, Z_FINISH);
    out.output.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - zs.avail_out);
    if (rc == Z_STREAM_END) {
      member_end = true;
    } else if (rc == Z_DATA_ERROR) {
      out.verdict = Verdict::invalid;
      break;
    } else if (rc == Z_BUF_ERROR && zs.avail_out == 0) {
      continue;  // more output to come
    } else if (rc == Z_BUF_ERROR) {
      break;  // all input used up inside a member
    } else if (rc != Z_OK) {
      std::abort();
    }
  }
  if (out.verdict == Verdict::whole && !member_end) out.verdict = Verdict::cut_short;
  inflateEnd(&zs);
  return out;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The cut points come from the input's end, the body is the rest.
  FuzzedDataProvider provider(data, size);
  std::vector<std::size_t> cuts(provider.ConsumeIntegralInRange<std::size_t>(0, 16));
  for (std::size_t& cut : cuts) cut = provider.ConsumeIntegral<std::uint16_t>();
  const std::string body = provider.ConsumeRemainingBytesAsString();
  for (std::size_t& cut : cuts) cut %= body.size() + 1;
  std::sort(cuts.begin(), cuts.end());
  cuts.push_back(body.size());

  hemlat::http::ResponseHead head;
  head.headers.push_back({"content-encoding", "gzip"});
  auto decoder = hemlat::hub::BodyDecoder::for_head(head);
  if (!decoder || !decoder->encoded()) fail("no gzip decoder");

  // Each decoded piece is compared with zlib's output where it stands, rather than kept.
  const Outcome whole = one_shot(body);
  Verdict verdict = Verdict::whole;
  std::size_t decoded_size = 0;
  const hemlat::hub::BodyDecoder::Sink sink = [&](std::string_view decoded) -> hemlat::Chained<void> {
    if (decoded.empty()) fail("the decoder handed on an empty piece");
    if (std::string_view(whole.output).substr(decoded_size, decoded.size()) != decoded) {
      fail("output in pieces differs from one call's at or after byte " + std::to_string(decoded_size));
    }
    decoded_size += decoded.size();
    return {};
  };
  std::size_t from = 0;
  bool failed = false;
  for (const std::size_t cut : cuts) {
    // Empty pieces (two equal cut points) are fed too: they must change nothing.
    if (auto fed = decoder->feed(std::string_view(body).substr(from, cut - from), sink); !fed) {
      if (fed.error().message().find("invalid gzip data") == std::string::npos) fail("feed: " + fed.error().joined());
      verdict = Verdict::invalid;
      failed = true;
      break;
    }
    from = cut;
  }
  if (!failed) {
    if (auto done = decoder->finish(); !done) {
      if (done.error().message().find("ended before its gzip data did") == std::string::npos) {
        fail("finish: " + done.error().joined());
      }
      verdict = Verdict::cut_short;
    }
  }

  if (verdict != whole.verdict) {
    fail(std::string("verdict in pieces: ") + name_of(verdict) + ", in one call: " + name_of(whole.verdict));
  }
  if (decoded_size != whole.output.size()) {
    fail("output in pieces: " + std::to_string(decoded_size) + " bytes, in one call: " +
         std::to_string(whole.output.size()));
  }
  return 0;
}
