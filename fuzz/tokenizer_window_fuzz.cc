// Encoding a text a chunk at a time against encoding it whole, on arbitrary text with every test
// definition (and the real Qwen3 one): read a few bytes at a time and encoded in small chunks,
// the text must give the ids, or the error, of the whole text; and for valid UTF-8 (the only text
// a source gives), encode_window and encode_prefix must agree with encode.
//
// Input layout: byte 0 picks the definition, byte 1 the chunk size (low half) and read size (high
// half), byte 2 the window (bit 0: special tokens, the rest: the limit); the rest is the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/text_source.h"
#include "support/trickle_source.h"
#include "text/utf8.h"
#include "tokenizer/id_stream.h"
#include "tokenizer/pipeline.h"
#include "tokenizer/tokenizer.h"

namespace {

using hemlat::tok::Tokenizer;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::vector<Tokenizer> definitions;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string fixtures = std::string(HEMLAT_SOURCE_DIR) + "/tests/fixtures/tokenizer/";
  std::vector<std::string> paths;
  for (const char* name : {"bert_wordpiece", "bpe_affixes", "bytelevel_prefix", "modernbert_bpe", "qwen_bpe",
                           "sp_bpe_fallback", "unigram_sp", "wordlevel_splits"}) {
    paths.push_back(fixtures + name + ".json");
  }
  paths.push_back(std::string(HEMLAT_DEPS_DIR) + "/tokenizer-qwen3-3.7.2/tokenizer.json");
  for (const std::string& path : paths) {
    auto t = Tokenizer::from_file(path);
    if (!t) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), t.error().joined().c_str());
      std::abort();
    }
    definitions.push_back(std::move(*t));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const Tokenizer& t = definitions[data[0] % definitions.size()];
  const std::size_t min_chunk = 1 + (data[1] & 15), step = 1 + (data[1] >> 4);
  const bool special = data[2] & 1;
  const std::size_t limit = data[2] >> 1;
  const std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);

  const auto& p = hemlat::tok::detail::pipeline_of(t);
  const auto whole = hemlat::tok::detail::encode_sequence(p, text, 0);
  hemlat::testing::TrickleSource source(text, step);
  hemlat::tok::detail::IdStream stream(p, source, min_chunk);
  while (!stream.ended()) {
    if (auto r = stream.fill(stream.count() + 1); !r) {
      if (whole) fail("the chunked encoding failed where the whole text encoded");
      if (r.error().joined() != whole.error().joined()) fail("the chunked encoding failed differently");
      break;
    }
  }
  if (whole && stream.ids() != whole->ids) fail("the chunked encoding gave other ids");
  if (!whole && !stream.ended()) fail("the chunked encoding did not fail where the whole text failed");

  if (!hemlat::text::valid_utf8(text)) return 0;
  const auto encoding = t.encode(text, special);
  hemlat::StringSource a(text);
  const auto window = t.encode_window(a, special, limit);
  if (window.has_value() != encoding.has_value()) fail("a window and the whole text disagree on failing");
  if (!encoding && window.error().joined() != encoding.error().joined()) fail("a window failed differently");
  if (encoding) {
    if (window->complete != (encoding->ids.size() <= limit)) fail("a window is complete where the text is not");
    if (window->complete && (window->encoding.ids != encoding->ids || window->encoding.tokens != encoding->tokens))
      fail("a window gave another encoding");
  }
  const auto plain = t.encode(text, false);
  hemlat::StringSource b(text);
  const auto prefix = t.encode_prefix(b, limit);
  if (prefix.has_value() != plain.has_value()) fail("a prefix and the whole text disagree on failing");
  if (!plain && prefix.error().joined() != plain.error().joined()) fail("a prefix failed differently");
  if (plain && !std::equal(prefix->begin(), prefix->end(), plain->ids.begin(),
                           plain->ids.begin() + static_cast<std::ptrdiff_t>(std::min(limit, plain->ids.size()))))
    fail("a prefix gave other ids");
  if (plain && prefix->size() != std::min(limit, plain->ids.size())) fail("a prefix has another length");
  return 0;
}
