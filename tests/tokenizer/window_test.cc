// A text read from a source and encoded only as far as a window needs gives exactly what
// encoding the whole text gives: over every test definition (and the real Qwen3 one when it is
// in the dependency cache), with texts that put hard cases wherever a cut or a window may fall
// (long blank runs, line breaks, multi-byte and combining characters, added tokens,
// contractions, normalizer joins), read in big pieces and a few bytes at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text_source.h"
#include "support/trickle_source.h"
#include "tokenizer/id_stream.h"
#include "tokenizer/pipeline.h"
#include "tokenizer/tokenizer.h"

namespace hemlat::tok {
namespace {

namespace fs = std::filesystem;
using testing::TrickleSource;

const fs::path kFixtures = fs::path(HEMLAT_SOURCE_DIR) / "tests" / "fixtures" / "tokenizer";
constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

struct Definition {
  std::string name;
  Tokenizer tokenizer;
  bool cuts;  // whether texts of ordinary words have accepted cuts
};

// The fixture definitions, and the real Qwen3 one when scripts/bootstrap has placed it.
std::vector<Definition> definitions() {
    std::vector<Definition> out;
    auto add = [&](std::string name, const fs::path& path, bool cuts) {
      auto t = Tokenizer::from_file(path);
      if (!t) {
        ADD_FAILURE() << name << ": " << t.error().joined();
        return;
      }
      out.push_back(Definition{std::move(name), std::move(*t), cuts});
    };
    for (const char* name : {"bert_wordpiece", "bpe_affixes", "bytelevel_prefix", "modernbert_bpe", "qwen_bpe",
                             "unigram_sp", "wordlevel_splits"}) {
      add(name, kFixtures / (std::string(name) + ".json"), true);
    }
    // Metaspace without splitting makes each text between added tokens one word.
    add("sp_bpe_fallback", kFixtures / "sp_bpe_fallback.json", false);
    const fs::path qwen3 = fs::path(HEMLAT_DEPS_DIR) / "tokenizer-qwen3-3.7.2" / "tokenizer.json";
    if (fs::exists(qwen3)) add("qwen3", qwen3, true);
    return out;
}

// Hard cases for a cut, each a few times over with different neighbours.
std::vector<std::string> segments() {
  const std::string indent(250, ' ');
  return {
      "{\n" + indent + "\"key\": [1, 22, 333],\n" + indent + "\"other\": {\n" + indent + indent + "\"x\": null\n}",
      "line\n\n\n\n\nnext\n\n  \n  \n\t\ttab\r\n\r\nend  \n   ",
      "Café naïve résumé Åland e\u0301t\u00e9 o\u0308\u0301 a\u0301\u0327b ",
      "中文字符测试，没有空格。mixed中文text 日本語 ",
      "\u0915\u094D\u0937 \u0E01\u0E33 ",
      "👩‍👩‍👧‍👦 family 🏳️‍🌈 flags 🇩🇪🇫🇷 ok ",
      "[MASK] x [MASK]y  [MASK] hemlat xhemlat hemlat's <|im_end|><|im_start|>user\n<think> </think> [SEP][CLS] <s> "
      "</s> <mask>  <mask> <rs>   z <|sep|> <|endoftext|> ",
      "We'll they're I'M don't it's you've 'll ''ll o'clock ",
      "ΣΊΣΥΦΟΣ ΌΣΟΣ σίσυφος ",
      "12345 3.14159 ٣٤٥ 1,000,000 ",
      "--a-b__c_d//e/f..!!?? ``quoted'' \"x\" (y) [z] ",
      "\u00a0nbsp\u3000ideo\u2028ls \x0b\x0c ctrl\x01\x7f ",
      "ＡＢＣ ｶﾀｶﾅ ﬁ ﬀ ① HELLO World ",
  };
}

// Every segment twice between ordinary words.
std::vector<std::string> texts() {
  std::vector<std::string> out;
  for (const std::string& s : segments()) out.push_back("lead words " + s + s + " tail words");
  return out;
}

// `n` bytes of `s` from `from`, both ends moved back to the start of a character.
std::string slice(std::string_view s, std::size_t from, std::size_t n) {
  auto back = [&](std::size_t i) {
    i = std::min(i, s.size());
    while (i > 0 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
  };
  const std::size_t a = back(from), b = back(from + n);
  return std::string(s.substr(a, b - a));
}

// A text far longer than the windows: the segments many times over, with ordinary words.
const std::string& long_text() {
  static const std::string text = [] {
    std::string t;
    for (int r = 0; t.size() < 12000; ++r) {
      for (const std::string& s : segments()) t += s + std::string(static_cast<std::size_t>(r % 3), 'w') + " more words. ";
    }
    return t;
  }();
  return text;
}

std::string verdict(const Chained<std::vector<std::uint32_t>>& got, const Chained<std::vector<std::uint32_t>>& want) {
  if (got.has_value() != want.has_value()) {
    return want ? "failed: " + got.error().joined() : "did not fail with: " + want.error().joined();
  }
  if (!want) return got.error().joined() == want.error().joined() ? "ok" : "failed with: " + got.error().joined();
  return *got == *want ? "ok" : "other ids";
}

Chained<std::vector<std::uint32_t>> ids_of(Chained<Part> part) {
  if (!part) return std::unexpected(part.error());
  return std::move(part->ids);
}

Chained<std::vector<std::uint32_t>> ids_of(Chained<Encoding> e) {
  if (!e) return std::unexpected(e.error());
  return std::move(e->ids);
}

// At every cut safe_cut accepts, the ids of the text are those of its part before the cut
// followed by those of the rest encoded as a continuation; and ordinary text has such cuts
// for every definition that was built to have them.
TEST(WindowedEncoding, EveryAcceptedCutSplitsTheIds) {
  for (const Definition& d : definitions()) {
    const detail::Pipeline& p = detail::pipeline_of(d.tokenizer);
    std::size_t accepted = 0;
    for (const std::string& text : texts()) {
      const auto whole = ids_of(detail::encode_sequence(p, text, 0));
      ASSERT_TRUE(whole) << d.name << ": " << whole.error().joined();
      for (std::size_t at = detail::kCutSide; at + detail::kCutSide <= text.size(); ++at) {
        if (!detail::safe_cut(p, text, at)) continue;
        ++accepted;
        auto head = ids_of(detail::encode_sequence(p, std::string_view(text).substr(0, at), 0));
        auto rest = ids_of(detail::encode_sequence(p, std::string_view(text).substr(at), 0, true));
        ASSERT_TRUE(head && rest);
        head->insert(head->end(), rest->begin(), rest->end());
        ASSERT_EQ(verdict(head, whole), "ok")
            << d.name << ", cut between \"" << text.substr(at - 8, 8) << "\" and \"" << text.substr(at, 8) << '"';
      }
    }
    EXPECT_EQ(accepted > 0, d.cuts) << d.name << " accepted " << accepted << " cuts";
  }
}

// Encoded a small chunk at a time, from sources that give a few bytes or all at once, a text
// gives the ids (or the error) of the whole text.
TEST(WindowedEncoding, SmallChunksGiveTheIdsOfTheWholeText) {
  std::vector<std::string> all = texts();
  all.push_back(slice(long_text(), 0, 6000));
  all.push_back("valid words and then \xC3\x28 invalid UTF-8 later");
  for (const Definition& d : definitions()) {
    const detail::Pipeline& p = detail::pipeline_of(d.tokenizer);
    for (const std::string& text : all) {
      const auto whole = ids_of(detail::encode_sequence(p, text, 0));
      for (auto [min_chunk, step] : {std::pair<std::size_t, std::size_t>{1, 1}, {5, 3}, {64, kAll}}) {
        TrickleSource source(text, step);
        detail::IdStream stream(p, source, min_chunk);
        Chained<std::vector<std::uint32_t>> got = std::vector<std::uint32_t>{};
        // Asking for one more id at a time keeps the chunks small.
        while (!stream.ended()) {
          if (auto r = stream.fill(stream.count() + 1); !r) {
            got = std::unexpected(r.error());
            break;
          }
        }
        if (got) got = stream.ids();
        ASSERT_EQ(verdict(got, whole), "ok") << d.name << ", chunks of " << min_chunk << ", reads of " << step
                                             << ", text \"" << text.substr(0, 40) << "...\"";
        if (got) {
          EXPECT_EQ(stream.count(), got->size());
        }
      }
    }
  }
}

// A start of `text` whose encoding with special tokens has at most `n` ids, and about as long
// as that allows.
std::string prefix_with_ids(const Tokenizer& t, std::string_view text, std::size_t n) {
  std::size_t lo = 0, hi = text.size();
  while (lo < hi) {
    const std::size_t mid = (lo + hi + 1) / 2;
    auto e = t.encode(slice(text, 0, mid), true);
    if (e && e->ids.size() <= n) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return slice(text, 0, lo);
}

// encode_window and encode_prefix against encode on the whole text: windows just below, at
// and above the text's length (texts of about 512 ids among them), under the definitions' own
// truncation and padding and under truncations that cut from either side or fail.
TEST(WindowedEncoding, WindowsAndPrefixesMatchTheWholeText) {
  for (Definition& d : definitions()) {
    Tokenizer& t = d.tokenizer;
    const std::size_t around_512 = prefix_with_ids(t, long_text(), 512).size();
    std::vector<std::string> cases = {long_text(), slice(long_text(), 0, 3000), ""};
    for (std::size_t extra : {0, 1, 3, 40}) cases.push_back(slice(long_text(), 0, around_512 + extra));
    std::vector<std::optional<TruncationParams>> truncations = {
        std::nullopt, TruncationParams{512, TruncationStrategy::LongestFirst, TruncationDirection::Right, 0},
        TruncationParams{300, TruncationStrategy::OnlyFirst, TruncationDirection::Left, 0},
        TruncationParams{64, TruncationStrategy::OnlySecond, TruncationDirection::Right, 0},
        TruncationParams{16, TruncationStrategy::LongestFirst, TruncationDirection::Right, 15}};
    for (std::size_t round = 0; round <= truncations.size(); ++round) {
      // The first round keeps the definition's own settings.
      if (round > 0) t.set_truncation(truncations[round - 1]);
      for (const std::string& text : cases) {
        for (bool special : {true, false}) {
          const auto whole = t.encode(text, special);
          const std::size_t n = whole ? whole->ids.size() : 0;
          for (std::size_t limit : {std::size_t{7}, n - std::min<std::size_t>(n, 1), n, n + 1, std::size_t{512}}) {
            StringSource source(text);
            auto window = t.encode_window(source, special, limit);
            const std::string where = d.name + ", round " + std::to_string(round) + ", " + std::to_string(text.size()) +
                                      " bytes, special " + std::to_string(special) + ", limit " + std::to_string(limit);
            ASSERT_EQ(window.has_value(), whole.has_value()) << where;
            if (!whole) {
              EXPECT_EQ(window.error().joined(), whole.error().joined()) << where;
              continue;
            }
            ASSERT_EQ(window->complete, n <= limit) << where;
            if (window->complete) {
              EXPECT_EQ(window->encoding.ids, whole->ids) << where;
              EXPECT_EQ(window->encoding.tokens, whole->tokens) << where;
              EXPECT_EQ(window->encoding.type_ids, whole->type_ids) << where;
              EXPECT_EQ(window->encoding.attention_mask, whole->attention_mask) << where;
            }
          }
        }
        const auto whole = ids_of(t.encode(text, false));
        for (std::size_t keep : {std::size_t{0}, std::size_t{1}, std::size_t{511}, kAll}) {
          TrickleSource source(text, 7);
          auto prefix = t.encode_prefix(source, keep);
          auto expected = whole;
          if (expected) expected->resize(std::min(keep, expected->size()));
          ASSERT_EQ(verdict(prefix, expected), "ok") << d.name << ", round " << round << ", keep " << keep;
        }
      }
    }
  }
}

// A first text read from a source and paired with short and long second texts (a long one
// makes the longest-first cut depend on which text is longer) gives the pairs of the whole text.
TEST(WindowedEncoding, FirstTextsReadFromASourcePairAsTheWholeText) {
  for (Definition& d : definitions()) {
    Tokenizer& t = d.tokenizer;
    const std::vector<std::string> seconds = {"Is it about a refund?", slice(long_text(), 3000, 6000),
                                              slice(long_text(), 0, 2000)};
    const std::vector<std::string> firsts = {long_text(), slice(long_text(), 0, 2500), "short first text",
                                             prefix_with_ids(t, long_text(), 600)};
    for (auto strategy : {TruncationStrategy::LongestFirst, TruncationStrategy::OnlyFirst}) {
      for (std::size_t max_length : {511, 512}) {
        t.set_truncation(TruncationParams{max_length, strategy, TruncationDirection::Right, 0});
        for (const std::string& first : firsts) {
          TrickleSource source(first, 1000);
          auto shared = t.encode_first(source);
          ASSERT_TRUE(shared) << d.name << ": " << shared.error().joined();
          for (const std::string& second : seconds) {
            for (bool special : {true, false}) {
              const std::string where = d.name + ", strategy " + std::to_string(static_cast<int>(strategy)) +
                                        ", max_length " + std::to_string(max_length) + ", first of " +
                                        std::to_string(first.size()) + " bytes, second of " +
                                        std::to_string(second.size()) + ", special " + std::to_string(special);
              const auto whole = t.encode_pair(first, second, special);
              const auto paired = t.encode_pair(*shared, second, special);
              ASSERT_EQ(paired.has_value(), whole.has_value()) << where;
              if (!whole) {
                EXPECT_EQ(paired.error().joined(), whole.error().joined()) << where;
                continue;
              }
              EXPECT_EQ(paired->ids, whole->ids) << where;
              EXPECT_EQ(paired->type_ids, whole->type_ids) << where;
              EXPECT_EQ(paired->tokens, whole->tokens) << where;
            }
          }
        }
      }
    }
  }
}

// A model that can fail (here: no unknown token) fails on a word far past the window exactly
// as on the whole text, and invalid UTF-8 after that word still wins, as it does for the whole
// text.
TEST(WindowedEncoding, AFailureFarPastTheWindowIsTheWholeTextsFailure) {
  auto t = Tokenizer::from_json(R"({
    "normalizer": null,
    "pre_tokenizer": {"type": "WhitespaceSplit"},
    "model": {"type": "WordLevel", "vocab": {"word": 0, "other": 1}, "unk_token": "[UNK]"},
    "post_processor": null, "added_tokens": []
  })");
  ASSERT_TRUE(t) << t.error().joined();
  std::string body;
  for (int i = 0; i < 20000; ++i) body += i % 3 ? "word " : "other ";
  struct Case {
    std::string text;
    std::string error;  // empty: no error
  };
  const Case cases[] = {
      {body, ""},
      {body + "unknown " + body, "WordLevel: missing unk token `[UNK]`"},
      {body + "unknown " + body + "\xED\xA0\x80", "the input text is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(t->encode(c.text, true).has_value(), c.error.empty());
    StringSource a(c.text), b(c.text), f(c.text);
    auto window = t->encode_window(a, true, 512);
    auto prefix = t->encode_prefix(b, 511);
    auto first = t->encode_first(f);
    if (c.error.empty()) {
      ASSERT_TRUE(window && prefix && first);
      EXPECT_FALSE(window->complete);
      EXPECT_EQ(prefix->size(), 511u);
      EXPECT_EQ(first->token_count(), 20000u);
      continue;
    }
    ASSERT_FALSE(window.has_value());
    ASSERT_FALSE(prefix.has_value());
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(window.error().joined(), c.error);
    EXPECT_EQ(prefix.error().joined(), c.error);
    EXPECT_EQ(first.error().joined(), c.error);
  }
}

// A text made of one unit over and over, 50 MB of it, produced as it is read.
class Repeated final : public TextSource {
 public:
  explicit Repeated(std::string_view unit) : unit_(unit) {}
  std::size_t read(std::string& out, std::size_t want) override {
    const std::size_t n = std::min(std::max<std::size_t>(want, 1), kTotal - given_);
    for (std::size_t i = 0; i < n; ++i) out.push_back(unit_[(given_ + i) % unit_.size()]);
    given_ += n;
    return n;
  }
  std::size_t given() const { return given_; }

 private:
  static constexpr std::size_t kTotal = 50u << 20;
  std::string_view unit_;
  std::size_t given_ = 0;
};

// Ordinary text, and indented lines as a rendered state has them, are read only a little past
// the window when the model cannot fail, whatever their length. (A text without ids, as numbers
// are for the definition that drops all but letters, is read to its end.)
TEST(WindowedEncoding, ReadsOnlyAroundTheWindowOfAnEndlessText) {
  for (Definition& d : definitions()) {
    if (!d.cuts) continue;
    d.tokenizer.set_truncation(TruncationParams{});  // 512, longest first, from the right
    for (std::string_view unit : {"word ", "    \"k\": 12,\n", "    12,\n"}) {
      if (d.tokenizer.encode(unit, false)->ids.empty()) continue;
      Repeated w(unit), p(unit), f(unit);
      auto window = d.tokenizer.encode_window(w, true, 512);
      auto prefix = d.tokenizer.encode_prefix(p, 511);
      auto first = d.tokenizer.encode_first(f);
      ASSERT_TRUE(window && prefix && first) << d.name;
      EXPECT_EQ(prefix->size(), 511u) << d.name;
      EXPECT_GT(first->token_count(), 512u) << d.name;
      for (std::size_t given : {w.given(), p.given(), f.given()}) {
        EXPECT_LE(given, 64u << 10) << d.name << " reading \"" << unit << '"';
      }
    }
  }
}

}  // namespace
}  // namespace hemlat::tok
