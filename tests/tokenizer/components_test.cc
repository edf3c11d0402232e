// Normalizers, pre-tokenizers and split behaviours, each on small inputs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/parse.h"
#include "tokenizer/carriers.h"
#include "tokenizer/normalizers/normalizer.h"
#include "tokenizer/pattern.h"
#include "tokenizer/pre_tokenizers/pre_tokenizer.h"

namespace hemlat::tok {
namespace {

// Returns null after a failed expectation, so a bad definition in a case shows up as a test
// failure, not a crash.
json::Value js(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// A definition as JSON, the input text, and the text expected back.
struct NormCase {
  const char* def;
  const char* in;
  const char* want;
};

TEST(Normalizers, RewriteAsDefined) {
  // Replace with a plain string matches left to right without overlap: five spaces give two "  "
  // matches and one space left over, so "a     b" becomes "a__ b". Prepend leaves an empty text
  // empty.
  const NormCase cases[] = {
      {R"({"type":"NFC"})", "e\xCC\x81", "\xC3\xA9"},
      {R"({"type":"NFD"})", "\xC3\xA9", "e\xCC\x81"},
      {R"({"type":"NFKC"})", "\xEF\xAC\x81", "fi"},  // the fi ligature
      {R"({"type":"NFKD"})", "\xE2\x91\xA0", "1"},   // circled one
      // Lower-casing is per character: a final sigma stays a plain sigma; U+0130 takes two.
      {R"({"type":"Lowercase"})", "\xCE\xA3\xCE\xA3 \xC4\xB0X", "\xCF\x83\xCF\x83 i\xCC\x87x"},
      {R"({"type":"Strip","strip_left":true,"strip_right":false})", " \t a b \n", "a b \n"},
      {R"({"type":"Strip","strip_left":true,"strip_right":true})", "\xE3\x80\x80 a \xC2\xA0", "a"},
      {R"({"type":"StripAccents"})", "e\xCC\x81t\xC3\xA9", "et\xC3\xA9"},
      {R"({"type":"Replace","pattern":{"String":"  "},"content":"_"})", "a     b", "a__ b"},
      {R"({"type":"Replace","pattern":{"Regex":"\\s+"},"content":" "})", "a \t\n b", "a b"},
      {R"({"type":"Prepend","prepend":"\u2581"})", "ab", "\xE2\x96\x81" "ab"},
      {R"({"type":"Prepend","prepend":"\u2581"})", "", ""},
      {R"({"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,"strip_accents":null,"lowercase":true})",
       "H\xC3\xA9llo\x01\tW\xE4\xB8\xAD!", "hello w \xE4\xB8\xAD !"},
      {R"({"type":"BertNormalizer","clean_text":false,"handle_chinese_chars":false,"strip_accents":false,"lowercase":true})",
       "H\xC3\xA9\t", "h\xC3\xA9\t"},
      {R"({"type":"Sequence","normalizers":[{"type":"NFD"},{"type":"StripAccents"},{"type":"Lowercase"}]})",
       "\xC3\x89T\xC3\x89", "ete"},
  };
  for (const auto& c : cases) {
    auto n = make_normalizer(js(c.def));
    // gtest builds the message only when the assertion fails, so error() is read only from a
    // failed result.
    ASSERT_TRUE(n.has_value()) << c.def << ": " << n.error().joined();
    std::string s = c.in;
    (*n)->normalize(s);
    EXPECT_EQ(s, c.want) << c.def;
  }
}

// Each normalizer reports through apply whether the start of its output still lines up with the
// start of its input.
TEST(Normalizers, TellWhetherTheTextStillStartsWhereItDid) {
  struct Case {
    const char* def;
    const char* in;
    bool kept;
  };
  const Case cases[] = {
      {R"({"type":"Strip","strip_left":true,"strip_right":true})", "  a", false},
      {R"({"type":"Strip","strip_left":true,"strip_right":true})", "a  ", true},
      {R"({"type":"StripAccents"})", "\xCC\x81" "a", false},
      {R"({"type":"Replace","pattern":{"String":" "},"content":"_"})", " a", true},   // one for one
      {R"({"type":"Replace","pattern":{"String":"  "},"content":"_"})", "  a", false},  // two for one
      {R"({"type":"Replace","pattern":{"String":"x"},"content":""})", "xa", false},
      {R"({"type":"Prepend","prepend":"_"})", "a", true},
      {R"({"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,"strip_accents":false,"lowercase":false})",
       "\x01" "a", false},
      {R"({"type":"Sequence","normalizers":[{"type":"NFC"},{"type":"Strip","strip_left":true,"strip_right":false}]})",
       " a", false},
  };
  for (const auto& c : cases) {
    auto n = make_normalizer(js(c.def));
    ASSERT_TRUE(n.has_value()) << c.def;
    std::string s = c.in;
    // Starts true, so each case shows whether apply clears it.
    bool kept = true;
    (*n)->apply(s, kept);
    EXPECT_EQ(kept, c.kept) << c.def << " on " << c.in;
  }
}

// The pieces of `input` after the pre-tokenizer, joined by "|".
std::string pieces_of(const char* def, std::string input) {
  auto p = make_pre_tokenizer(js(def));
  EXPECT_TRUE(p.has_value()) << def << ": " << (p ? "" : p.error().joined());
  if (!p) return "<error>";
  // The whole input starts as a single piece.
  PreTokenized pieces{Split{std::move(input), true, -1}};
  (*p)->pre_tokenize(pieces);
  std::string out;
  for (const auto& s : pieces) out += (out.empty() ? "" : "|") + s.text;
  return out;
}

TEST(PreTokenizers, CutAsDefined) {
  // Whitespace cuts runs of word characters apart from runs of other non-space characters, so
  // "it's" gives it, ' and s. CharDelimiterSplit drops the delimiters and the empty pieces around
  // them. Metaspace with always and split turns every space into the replacement and cuts before
  // each one, so the second of two spaces stands alone as "_".
  const NormCase cases[] = {
      {R"({"type":"Whitespace"})", "Hey  friend, it's 3pm!", "Hey|friend|,|it|'|s|3pm|!"},
      // Letter numbers and joiners count as word characters.
      {R"({"type":"Whitespace"})", "\xE2\x85\xABx a\xE2\x80\x8D" "b--", "\xE2\x85\xABx|a\xE2\x80\x8D" "b|--"},
      {R"({"type":"WhitespaceSplit"})", " a\u3000b\tc ", "a|b|c"},
      {R"({"type":"BertPreTokenizer"})", "Hi,there (you)", "Hi|,|there|(|you|)"},
      {R"({"type":"Punctuation","behavior":"Isolated"})", "a.b!!", "a|.|b|!|!"},
      {R"({"type":"Punctuation","behavior":"Contiguous"})", "a.b!!", "a|.|b|!!"},
      {R"({"type":"Digits","individual_digits":true})", "ab123c", "ab|1|2|3|c"},
      {R"({"type":"Digits","individual_digits":false})", "ab123c4", "ab|123|c|4"},
      {R"({"type":"CharDelimiterSplit","delimiter":"-"})", "-a--b-", "a|b"},
      {R"({"type":"Metaspace","replacement":"_","prepend_scheme":"always","split":true})", "a b  c", "_a|_b|_|_c"},
      {R"({"type":"Metaspace","replacement":"_","prepend_scheme":"never","split":false})", "a b", "a_b"},
      {R"({"type":"Metaspace","replacement":"_","prepend_scheme":"first","split":true})", "a b", "_a|_b"},
      {R"({"type":"ByteLevel","add_prefix_space":true,"trim_offsets":true,"use_regex":true})", "Hello world's",
       "\xC4\xA0Hello|\xC4\xA0world|'s"},
      {R"({"type":"ByteLevel","add_prefix_space":false,"trim_offsets":false,"use_regex":false})", "a b\n\xC3\xA9",
       "a\xC4\xA0" "b\xC4\x8A\xC3\x83\xC2\xA9"},
      {R"({"type":"Sequence","pretokenizers":[{"type":"WhitespaceSplit"},{"type":"Digits","individual_digits":true}]})",
       "x12 y", "x|1|2|y"},
  };
  for (const auto& c : cases) EXPECT_EQ(pieces_of(c.def, c.in), c.want) << c.def;
}

// With the first scheme, the replacement goes only before the piece at the start of the input.
// Later pieces are unchanged, final or not.
TEST(PreTokenizers, FirstPrependSchemeOnlyAtTheStartOfTheInput) {
  auto p = make_pre_tokenizer(js(R"({"type":"Metaspace","replacement":"_","prepend_scheme":"first","split":false})"));
  ASSERT_TRUE(p.has_value());
  PreTokenized pieces{Split{"a", true, -1}, Split{"<t>", false, 7}, Split{"b", false, -1}};
  (*p)->pre_tokenize(pieces);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].text, "_a");
  EXPECT_EQ(pieces[1].text, "<t>");  // final pieces are left alone
  EXPECT_EQ(pieces[2].text, "b");
}

TEST(SplitBehaviors, EachBehaviorOnOneInput) {
  // "-" matched in "a--b-": every behaviour as the format defines it.
  const std::pair<const char*, const char*> cases[] = {
      {"Removed", "a|b"},
      {"Isolated", "a|-|-|b|-"},
      {"MergedWithPrevious", "a-|-|b-"},
      {"MergedWithNext", "a|-|-b|-"},
      {"Contiguous", "a|--|b|-"},
  };
  for (auto [behavior, want] : cases) {
    const std::string def = std::string(R"({"type":"Split","pattern":{"String":"-"},"behavior":")") + behavior +
                            R"(","invert":false})";
    EXPECT_EQ(pieces_of(def.c_str(), "a--b-"), want) << behavior;
  }
  // With invert, the pattern's matches become the kept pieces, and Removed drops the text between
  // them, "12" and "3".
  EXPECT_EQ(pieces_of(R"({"type":"Split","pattern":{"Regex":"[a-z]+"},"behavior":"Removed","invert":true})",
                      "ab12cd3"),
            "ab|cd");
}

// find_matches returns matched and unmatched ranges in turn, so each range must start where the
// previous one ended and the last must end at the text's end. Even the empty text must give one
// range, from 0 to 0.
TEST(Pattern, RegexMatchesCoverTheWholeTextInOrder) {
  auto p = Pattern::regex(R"('s|'t| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)");
  ASSERT_TRUE(p.has_value());
  const std::string texts[] = {"", "  Hello  world's 42!!  \n\t", "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80x"};
  for (const auto& t : texts) {
    std::vector<Match> m;
    p->find_matches(t, m);
    ASSERT_FALSE(m.empty());
    std::size_t at = 0;
    for (const auto& r : m) {
      EXPECT_EQ(r.start, at) << t;
      at = r.end;
    }
    EXPECT_EQ(at, t.size()) << t;
  }
  // An empty match right after a match is skipped, so "x*" over "axxb" gives 0-0, 1-3, 4-4.
  auto star = Pattern::regex("x*");
  ASSERT_TRUE(star.has_value());
  std::vector<Match> m;
  star->find_matches("axxb", m);
  std::vector<std::pair<std::size_t, std::size_t>> hits;
  for (const auto& r : m) {
    // The unmatched ranges, "a" and "b" here, are left out.
    if (r.is_match) hits.emplace_back(r.start, r.end);
  }
  EXPECT_EQ(hits, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {1, 3}, {4, 4}}));
}

TEST(Components, BadDefinitionsNameTheProblem) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"Nmt"})", "unsupported normalizer type \"Nmt\""},
      {R"({"type":"Replace","pattern":{"Regex":"("},"content":""})", "invalid regular expression"},
      {R"({"type":"Precompiled","precompiled_charsmap":"!!"})", "not valid base64"},
      {R"({"type":"Precompiled","precompiled_charsmap":"AAE="})", "truncated"},
      {R"({"kind":"NFC"})", "no \"type\""},
  };
  // joined() gives all of an error's messages as one string, so each wanted phrase is looked for
  // anywhere in it.
  for (auto [def, want] : cases) {
    auto n = make_normalizer(js(def));
    ASSERT_FALSE(n.has_value()) << def;
    EXPECT_NE(n.error().joined().find(want), std::string::npos) << n.error().joined();
  }
  // The pre-tokenizer factory reports unsupported types and behaviours by quoting their names
  // back.
  auto p = make_pre_tokenizer(js(R"({"type":"UnicodeScripts"})"));
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().joined().find("\"UnicodeScripts\""), std::string::npos);
  p = make_pre_tokenizer(js(R"({"type":"Split","pattern":{"String":"x"},"behavior":"Sideways","invert":false})"));
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().joined().find("Sideways"), std::string::npos);
}

}  // namespace
}  // namespace hemlat::tok
