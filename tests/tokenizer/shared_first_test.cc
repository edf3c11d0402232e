// A first text encoded once and paired with many second texts gives the same encodings as each
// pair encoded whole: over every test definition (their added tokens, post-processors and
// padding), every truncation strategy and side, and budgets from nothing to more than the pair
// needs, so that each text is cut alone, both are, or neither is.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/tokenizer.h"

namespace hemlat::tok {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(HEMLAT_SOURCE_DIR) / "tests" / "fixtures" / "tokenizer";

constexpr std::string_view kDefinitions[] = {"bert_wordpiece",  "bpe_affixes",    "bytelevel_prefix",
                                             "modernbert_bpe",  "qwen_bpe",       "sp_bpe_fallback",
                                             "unigram_sp",      "wordlevel_splits"};

// One first text with several second texts. The texts carry the added tokens of several
// definitions; each definition matches those it knows.
struct Texts {
  std::string_view first;
  std::vector<std::string_view> seconds;
};

const Texts kTexts[] = {
    {"The customer wrote again [SEP] about a late delivery <s> and asked for a refund, hemlat said.",
     {"Refund?", "", "Which option fits best, <think> given [MASK] the state </think> and <rs> <|sep|> all?"}},
    {"ok", {"a second text much longer than the first one, with <|endoftext|> in it"}},
    {"", {"only a second text"}},
};

// "ok" or what differs between the two results.
std::string compare(const Chained<Encoding>& whole, const Chained<Encoding>& shared) {
  if (whole.has_value() != shared.has_value()) {
    return whole ? "only the shared encoding failed: " + shared.error().joined()
                 : "only the whole pair failed: " + whole.error().joined();
  }
  if (!whole) return whole.error().joined() == shared.error().joined() ? "ok" : "different errors";
  if (whole->ids != shared->ids) return "different ids";
  if (whole->type_ids != shared->type_ids) return "different type ids";
  if (whole->attention_mask != shared->attention_mask) return "different attention masks";
  if (whole->tokens != shared->tokens) return "different tokens";
  return "ok";
}

// The truncations to try for a pair of `length` tokens without special tokens: none, then every
// strategy and side over budgets below, at and just above the special tokens, one that cuts into
// both texts, and ones around the whole pair with its special tokens; and a stride too long for
// the smallest budgets.
std::vector<std::optional<TruncationParams>> truncations(std::size_t length) {
  const std::size_t budgets[] = {0, 1, 3, 5, 8, length / 2, std::max<std::size_t>(length, 1) - 1, length + 1, length + 3, length + 5};
  std::vector<std::optional<TruncationParams>> out{std::nullopt};
  for (auto strategy : {TruncationStrategy::LongestFirst, TruncationStrategy::OnlyFirst, TruncationStrategy::OnlySecond})
    for (auto direction : {TruncationDirection::Right, TruncationDirection::Left})
      for (std::size_t max_length : budgets) out.push_back(TruncationParams{max_length, strategy, direction, 0});
  for (std::size_t max_length : budgets)
    out.push_back(TruncationParams{max_length, TruncationStrategy::LongestFirst, TruncationDirection::Right, 3});
  return out;
}

struct Tally {
  std::size_t compared = 0, refused = 0;
};

// Compares both ways of encoding `first` with `second`, with and without special tokens, under
// the tokenizer's present truncation (`label` names it). False after the first difference.
bool same_both_ways(const Tokenizer& t, const FirstText& shared, std::string_view first, std::string_view second,
                    const std::string& label, Tally& tally) {
  for (bool add_special_tokens : {true, false}) {
    auto whole = t.encode_pair(first, second, add_special_tokens);
    const std::string verdict = compare(whole, t.encode_pair(shared, second, add_special_tokens));
    ++tally.compared;
    tally.refused += whole.has_value() ? 0 : 1;
    if (verdict != "ok") {
      ADD_FAILURE() << label << ", \"" << first << "\" + \"" << second << "\", special tokens "
                    << add_special_tokens << ": " << verdict;
      return false;
    }
  }
  return true;
}

TEST(SharedFirstText, EncodesAsTheWholePair) {
  Tally tally;
  for (std::string_view name : kDefinitions) {
    auto loaded = Tokenizer::from_file(kFixtures / (std::string(name) + ".json"));
    ASSERT_TRUE(loaded) << name << ": " << loaded.error().joined();
    Tokenizer& t = *loaded;
    std::vector<FirstText> firsts;
    for (const Texts& texts : kTexts) {
      auto first = t.encode_first(texts.first);
      ASSERT_TRUE(first) << name << ": " << first.error().joined();
      firsts.push_back(std::move(*first));
    }
    // The definition's own truncation and padding first, then the table's truncations.
    for (std::size_t i = 0; i < std::size(kTexts); ++i)
      for (std::string_view second : kTexts[i].seconds)
        if (!same_both_ways(t, firsts[i], kTexts[i].first, second, std::string(name) + " as defined", tally)) return;
    for (std::size_t i = 0; i < std::size(kTexts); ++i) {
      for (std::string_view second : kTexts[i].seconds) {
        auto alone = t.encode_first(second);
        ASSERT_TRUE(alone) << name << ": " << alone.error().joined();
        for (const auto& truncation : truncations(firsts[i].token_count() + alone->token_count())) {
          t.set_truncation(truncation);
          const TruncationParams p = truncation.value_or(TruncationParams{});
          const std::string label =
              std::string(name) + (truncation ? "" : " without truncation") + ", max_length " +
              std::to_string(p.max_length) + " strategy " + std::to_string(static_cast<int>(p.strategy)) +
              " direction " + std::to_string(static_cast<int>(p.direction)) + " stride " + std::to_string(p.stride);
          if (!same_both_ways(t, firsts[i], kTexts[i].first, second, label, tally)) return;
        }
      }
    }
  }
  // The table reaches the truncation errors too (a side too short to cut, a stride too long).
  EXPECT_GT(tally.refused, 0u);
  EXPECT_GT(tally.compared, tally.refused);
}

TEST(SharedFirstText, FailsOnlyForItsOwnText) {
  auto t = Tokenizer::from_file(kFixtures / "bert_wordpiece.json");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->encode_first("\xC3\x28").has_value());  // invalid UTF-8
  auto first = t->encode_first("a valid first text");
  ASSERT_TRUE(first);
  auto bad = t->encode_pair(*first, "\xED\xA0\x80", true);  // an encoded surrogate
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().joined(), t->encode_pair("a valid first text", "\xED\xA0\x80", true).error().joined());
}

}  // namespace
}  // namespace hemlat::tok
