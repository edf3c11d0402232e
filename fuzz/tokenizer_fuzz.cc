// The tokenizer on arbitrary text with three definitions (the real Qwen3 one, a WordPiece and a
// Unigram fixture): single texts and pairs, with and without truncation and padding. A pair is
// also encoded from its first text encoded once, which must give the same result.
//
// Input layout: byte 0 picks the definition and the options, byte 1 the truncation length and
// stride, byte 2 the padding; the rest is the text, cut into a pair at the first 0xFF byte (a
// byte that never occurs in UTF-8, so no valid text is lost to the cut).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/parse.h"
#include "tokenizer/tokenizer.h"

namespace {

using hemlat::tok::Encoding;
using hemlat::tok::Tokenizer;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

struct Definition {
  Tokenizer tokenizer;
  std::uint32_t vocab_end;  // one past the largest id the definition names
};

// One past the largest id of the model's vocabulary (an object of ids or a list of pieces) and
// of the added tokens.
std::uint32_t vocab_end(std::string_view text) {
  auto def = hemlat::json::parse(text);
  if (!def) fail("fixture definition does not parse");
  std::uint64_t end = 0;
  const auto* vocab = def->find("model") ? def->find("model")->find("vocab") : nullptr;
  if (vocab && vocab->if_object())
    for (const auto& [piece, id] : vocab->as_object()) end = std::max(end, id.as_u64().value_or(0) + 1);
  if (vocab && vocab->if_array()) end = std::max<std::uint64_t>(end, vocab->as_array().size());
  if (const auto* added = def->find("added_tokens"); added && added->if_array())
    for (const auto& token : added->as_array())
      if (const auto* id = token.find("id")) end = std::max(end, id->as_u64().value_or(0) + 1);
  return static_cast<std::uint32_t>(end);
}

Definition load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto tokenizer = Tokenizer::from_json(text);
  if (!tokenizer) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), tokenizer.error().joined().c_str());
    std::abort();
  }
  return Definition{std::move(*tokenizer), vocab_end(text)};
}

// Loaded once, before the first input (loading the Qwen3 definition takes seconds).
std::vector<Definition> definitions;

void check(const Encoding& e, std::uint32_t vocab_end, bool padded) {
  if (e.type_ids.size() != e.ids.size() || e.attention_mask.size() != e.ids.size() || e.tokens.size() != e.ids.size())
    fail("ids, type ids, mask and tokens differ in length");
  for (std::uint32_t id : e.ids)
    if (id >= vocab_end) fail("id outside the vocabulary");
  for (std::uint32_t m : e.attention_mask)
    if (m > 1 || (!padded && m != 1)) fail("attention mask other than ones (and zeros for padding)");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  definitions.push_back(load(std::string(HEMLAT_DEPS_DIR) + "/tokenizer-qwen3-3.7.2/tokenizer.json"));
  definitions.push_back(load(std::string(HEMLAT_SOURCE_DIR) + "/tests/fixtures/tokenizer/bert_wordpiece.json"));
  definitions.push_back(load(std::string(HEMLAT_SOURCE_DIR) + "/tests/fixtures/tokenizer/unigram_sp.json"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t options = data[0], cut = data[1], pad = data[2];
  const std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  const std::size_t split = rest.find('\xFF');
  const std::string_view first = rest.substr(0, split);
  const std::optional<std::string_view> second =
      split == std::string_view::npos ? std::nullopt : std::optional(rest.substr(split + 1));

  Definition& def = definitions[(options & 3) % 3];
  const bool add_special_tokens = options & 4;
  if (options & 8) {
    hemlat::tok::TruncationParams t;
    t.max_length = cut & 63;
    t.stride = cut >> 6;
    t.strategy = static_cast<hemlat::tok::TruncationStrategy>(((options >> 4) & 3) % 3);
    t.direction = (options & 64) ? hemlat::tok::TruncationDirection::Left : hemlat::tok::TruncationDirection::Right;
    def.tokenizer.set_truncation(t);
  } else {
    def.tokenizer.set_truncation(std::nullopt);
  }
  const bool padded = pad & 1;
  if (padded) {
    hemlat::tok::PaddingParams p;
    p.strategy = (pad & 2) ? hemlat::tok::PaddingStrategy::Fixed : hemlat::tok::PaddingStrategy::BatchLongest;
    p.direction = (pad & 4) ? hemlat::tok::PaddingDirection::Left : hemlat::tok::PaddingDirection::Right;
    p.fixed_length = pad >> 3;
    def.tokenizer.set_padding(p);
  } else {
    def.tokenizer.set_padding(std::nullopt);
  }

  if (options & 128) {
    // A batch of the pair (or the text) and the second text alone: padding makes them one length.
    std::vector<std::pair<std::string, std::optional<std::string>>> batch;
    batch.emplace_back(std::string(first), second ? std::optional<std::string>(*second) : std::nullopt);
    batch.emplace_back(std::string(second.value_or(first)), std::nullopt);
    auto encodings = def.tokenizer.encode_batch(batch, add_special_tokens);
    if (!encodings) return 0;
    if (encodings->size() != batch.size()) fail("batch gave another number of encodings");
    for (const Encoding& e : *encodings) check(e, def.vocab_end, padded);
    if (padded && !(pad & 2) && (*encodings)[0].ids.size() != (*encodings)[1].ids.size())
      fail("batch padded to the longest has encodings of different lengths");
    return 0;
  }
  auto encoding = second ? def.tokenizer.encode_pair(first, *second, add_special_tokens)
                         : def.tokenizer.encode(first, add_special_tokens);
  if (encoding) check(*encoding, def.vocab_end, padded);
  if (second) {
    // The first text encoded once and paired afterwards must give the same result, or the same error.
    auto shared = def.tokenizer.encode_first(first);
    if (!shared) {
      if (encoding) fail("the first text alone failed where its pair encoded");
      return 0;
    }
    auto paired = def.tokenizer.encode_pair(*shared, *second, add_special_tokens);
    if (paired.has_value() != encoding.has_value()) fail("a pair and its shared-first encoding disagree on failing");
    if (!paired && paired.error().joined() != encoding.error().joined())
      fail("a pair and its shared-first encoding fail differently");
    if (paired && (paired->ids != encoding->ids || paired->type_ids != encoding->type_ids ||
                   paired->attention_mask != encoding->attention_mask || paired->tokens != encoding->tokens))
      fail("a pair and its shared-first encoding differ");
  }
  return 0;
}
