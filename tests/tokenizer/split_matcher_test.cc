// The hand-written split matcher must find exactly what the regular-expression engine finds.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "json/parse.h"
#include "text/regex.h"
#include "text/split_matcher.h"
#include "text/utf8.h"

namespace hemlat::text {
namespace {

constexpr const char* kPatterns[] = {
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
};

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// Texts and second texts of the corpus files.
std::vector<std::string> corpus_texts() {
  std::vector<std::string> out;
  for (const char* name : {"corpus.jsonl", "bench_corpus.jsonl"}) {
    std::ifstream in(std::string(HEMLAT_SOURCE_DIR) + "/tests/fixtures/tokenizer/" + name);
    std::string line;
    while (std::getline(in, line)) {
      auto v = json::parse(line);
      if (!v) continue;
      for (const char* key : {"text", "pair"}) {
        if (const json::Value* t = v->find(key); t != nullptr && t->is_string()) out.push_back(t->as_string());
      }
    }
  }
  return out;
}

// Random texts over characters that sit on every boundary of the pattern's classes: letters of
// several scripts, combining marks, digits and other numbers, every kind of blank and line
// break, apostrophes before the contraction letters (and the long s), punctuation, emoji parts.
std::vector<std::string> random_texts(std::size_t count) {
  const char32_t alphabet[] = {
      'a', 'Z', 's', 'S', 't', 'T', 'r', 'e', 'E', 'v', 'm', 'l', 'L', 'd', 'D', 'x', 0x17F, 0xE9,
      0x301, 0x5D0, 0x627, 0x4E2D, 0x65E5, 0x3042, '0', '7', 0x663, 0xBD, 0x216B, 0x2460, ' ', ' ',
      '\t', '\n', '\r', '\v', '\f', 0xA0, 0x85, 0x3000, 0x2028, 0x200B, 0x200D, '\'', '\'', '.',
      ',', '!', '-', '_', '(', '$', 0x1F600, 0x1F468, 0xFE0F, 0x2019, 0x10400, 0x1D400, 0,
  };
  std::mt19937 rng(20240917);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1);
  std::uniform_int_distribution<std::size_t> len(0, 24);
  std::vector<std::string> out;
  for (std::size_t k = 0; k < count; ++k) {
    std::string s;
    for (std::size_t n = len(rng); n > 0; --n) append_utf8(s, alphabet[pick(rng)]);
    out.push_back(std::move(s));
  }
  return out;
}

TEST(SplitMatcher, KnowsOnlyItsPatterns) {
  for (const char* p : kPatterns) EXPECT_TRUE(SplitMatcher::for_pattern(p).has_value());
  EXPECT_FALSE(SplitMatcher::for_pattern(R"(\s+)").has_value());
  EXPECT_FALSE(SplitMatcher::for_pattern(std::string(kPatterns[0]) + "|x").has_value());
}

TEST(SplitMatcher, FindsWhatTheRegexFindsOnTheCorpusAndRandomTexts) {
  std::vector<std::string> texts = corpus_texts();
  ASSERT_GT(texts.size(), 1000u);
  for (auto& t : random_texts(20000)) texts.push_back(std::move(t));
  for (const char* pattern : kPatterns) {
    auto re = Regex::compile(pattern);
    ASSERT_TRUE(re.has_value());
    auto fast = SplitMatcher::for_pattern(pattern);
    ASSERT_TRUE(fast.has_value());
    Ranges want, got;
    int shown = 0;
    for (const auto& t : texts) {
      re->find_all(t, want);
      fast->find_all(t, got);
      if (want != got && shown++ < 5) {
        ADD_FAILURE() << "pattern " << pattern << "\ntext " << debug_quote(t) << "\nregex "
                      << testing::PrintToString(want) << "\nmatcher " << testing::PrintToString(got);
      }
    }
    EXPECT_EQ(shown, 0) << pattern;
  }
}

}  // namespace
}  // namespace hemlat::text
