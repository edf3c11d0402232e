// The whole pipeline on a word-level definition small enough to follow by hand: added tokens,
// post-processing, truncation, padding and load errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tokenizer/tokenizer.h"

namespace hemlat::tok {
namespace {

using Ids = std::vector<std::uint32_t>;

// Words a..e are ids 4..8; "hello" is 9. [CLS] 1, [SEP] 2, [PAD] 3.
constexpr std::string_view kModel =
    R"({"type":"WordLevel","unk_token":"[UNK]","vocab":{"[UNK]":0,"[CLS]":1,"[SEP]":2,"[PAD]":3,)"
    R"("a":4,"b":5,"c":6,"d":7,"e":8,"hello":9}})";

std::string definition(std::string_view extra) {
  return std::string(R"({"version":"1.0","normalizer":{"type":"Lowercase"},)"
                     R"("pre_tokenizer":{"type":"WhitespaceSplit"},"model":)") +
         std::string(kModel) + (extra.empty() ? "" : ",") + std::string(extra) + "}";
}

Tokenizer load(std::string_view extra) {
  auto t = Tokenizer::from_json(definition(extra));
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().joined());
  return std::move(*t);
}

constexpr std::string_view kBertTemplate =
    R"("post_processor":{"type":"TemplateProcessing",)"
    R"("single":[{"SpecialToken":{"id":"[CLS]","type_id":0}},{"Sequence":{"id":"A","type_id":0}},)"
    R"({"SpecialToken":{"id":"[SEP]","type_id":0}}],)"
    R"("pair":"[CLS] $A [SEP] $B:1 [SEP]:1",)"
    R"("special_tokens":{"[CLS]":{"id":"[CLS]","ids":[1],"tokens":["[CLS]"]},)"
    R"("[SEP]":{"id":"[SEP]","ids":[2],"tokens":["[SEP]"]}}})";

TEST(AddedTokens, MatchedOnRawOrNormalizedText) {
  Tokenizer t = load(
      R"("added_tokens":[)"
      R"({"id":10,"content":"<X>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},)"
      R"({"id":11,"content":"HEY","single_word":false,"lstrip":false,"rstrip":false,"normalized":true,"special":false},)"
      R"({"id":12,"content":"<m>","single_word":false,"lstrip":true,"rstrip":true,"normalized":false,"special":true},)"
      R"({"id":13,"content":"w","single_word":true,"lstrip":false,"rstrip":false,"normalized":false,"special":false},)"
      R"({"id":99,"content":"<XY>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true}])");
  struct Case {
    const char* text;
    Ids want;
  };
  const Case cases[] = {
      {"a<X>b", {4, 10, 5}},       // raw match inside a word; the lower-casing never sees it
      {"a<XY>b", {4, 14, 5}},      // the longest token at the leftmost start wins
      {"A hey HEY", {4, 11, 11}},  // normalized token: matched after lower-casing, in either case
      {"a  <m>  b", {4, 12, 5}},   // lstrip/rstrip take the blanks on both sides
      {"a w b", {4, 13, 5}},       // single word: matches between blanks
      {"awb", {0}},                // ... but not inside a word
      {"", {}},
  };
  for (const auto& c : cases) {
    auto e = t.encode(c.text, false);
    ASSERT_TRUE(e.has_value()) << c.text;
    EXPECT_EQ(e->ids, c.want) << c.text;
  }
  EXPECT_EQ(t.token_to_id("<X>"), 10u);
  // Ids follow the vocabulary in order, whatever the definition wrote (99 here).
  EXPECT_EQ(t.token_to_id("<XY>"), 14u);
  EXPECT_EQ(t.token_to_id("hello"), 9u);
  EXPECT_EQ(t.token_to_id("nope"), std::nullopt);
}

TEST(PostProcessing, SpecialTokensAndTypeIds) {
  struct Case {
    std::string_view processor;
    bool pair, add_special;
    Ids ids, type_ids;
  };
  const std::string_view bert = R"("post_processor":{"type":"BertProcessing","sep":["[SEP]",2],"cls":["[CLS]",1]})";
  const std::string_view roberta =
      R"("post_processor":{"type":"RobertaProcessing","sep":["[SEP]",2],"cls":["[CLS]",1],"trim_offsets":true,"add_prefix_space":true})";
  const Case cases[] = {
      {kBertTemplate, false, true, {1, 4, 5, 2}, {0, 0, 0, 0}},
      {kBertTemplate, true, true, {1, 4, 5, 2, 6, 2}, {0, 0, 0, 0, 1, 1}},
      {kBertTemplate, true, false, {4, 5, 6}, {0, 0, 1}},  // the template still sets the type ids
      {bert, true, true, {1, 4, 5, 2, 6, 2}, {0, 0, 0, 0, 1, 1}},
      {roberta, true, true, {1, 4, 5, 2, 2, 6, 2}, {0, 0, 0, 0, 0, 0, 0}},
      {roberta, true, false, {4, 5, 6}, {0, 0, 0}},
      {"", true, true, {4, 5, 6}, {0, 0, 1}},  // no post-processor: the pair's type ids are 1
  };
  for (const auto& c : cases) {
    Tokenizer t = load(c.processor);
    auto e = c.pair ? t.encode_pair("a b", "c", c.add_special) : t.encode("a b", c.add_special);
    ASSERT_TRUE(e.has_value()) << c.processor;
    EXPECT_EQ(e->ids, c.ids) << c.processor;
    EXPECT_EQ(e->type_ids, c.type_ids) << c.processor;
    EXPECT_EQ(e->attention_mask, Ids(c.ids.size(), 1)) << c.processor;
  }
}

TEST(Truncation, StrategiesDirectionsAndBudget) {
  struct Case {
    TruncationParams params;
    bool pair;
    Ids want;  // empty: an error is expected
  };
  using S = TruncationStrategy;
  using D = TruncationDirection;
  const Case cases[] = {
      // "a b c d e" + "a b": the budget counts the three special tokens of a pair.
      {{7, S::LongestFirst, D::Right, 0}, true, {1, 4, 5, 2, 4, 5, 2}},
      {{6, S::LongestFirst, D::Right, 0}, true, {1, 4, 5, 2, 4, 2}},  // an odd budget: longer side gets more
      {{7, S::LongestFirst, D::Left, 0}, true, {1, 7, 8, 2, 4, 5, 2}},
      {{8, S::OnlyFirst, D::Right, 0}, true, {1, 4, 5, 6, 2, 4, 5, 2}},
      {{6, S::OnlySecond, D::Right, 0}, true, {}},   // the second text is too short to absorb the cut
      {{5, S::OnlySecond, D::Right, 0}, false, {}},  // only_second needs a pair
      {{4, S::LongestFirst, D::Right, 0}, false, {1, 4, 5, 2}},
      {{4, S::LongestFirst, D::Right, 2}, false, {}},  // stride not below the budget of one text
      {{4, S::LongestFirst, D::Right, 1}, false, {1, 4, 5, 2}},
      {{1, S::LongestFirst, D::Right, 0}, false, {1, 4, 5, 6, 7, 8, 2}},  // budget below the specials
  };
  Tokenizer t = load(kBertTemplate);
  for (const auto& c : cases) {
    t.set_truncation(c.params);
    auto e = c.pair ? t.encode_pair("a b c d e", "a b", true) : t.encode("a b c d e", true);
    if (c.want.empty()) {
      EXPECT_FALSE(e.has_value()) << c.params.max_length;
      if (!e) {
        EXPECT_TRUE(e.error().message().starts_with("Truncation error")) << e.error().message();
      }
    } else {
      ASSERT_TRUE(e.has_value()) << c.params.max_length << ": " << e.error().message();
      EXPECT_EQ(e->ids, c.want) << c.params.max_length;
    }
  }
  t.set_truncation(std::nullopt);
  EXPECT_EQ(t.encode("a b c d e", false)->ids.size(), 5u);
}

TEST(Truncation, TheSetterRefusesALargeStrideTheDefinitionOnlyWhenCutting) {
  Tokenizer t = load(std::string(kBertTemplate) +
                     R"(,"truncation":{"max_length":4,"strategy":"LongestFirst","direction":"Right","stride":3})");
  EXPECT_TRUE(t.encode("a", true).has_value());         // nothing to cut
  EXPECT_FALSE(t.encode("a b c", true).has_value());    // a cut to 2 tokens with a stride of 3
  t.set_truncation(TruncationParams{4, TruncationStrategy::LongestFirst, TruncationDirection::Right, 3});
  EXPECT_FALSE(t.encode("a", true).has_value());
}

TEST(Padding, BatchFixedMultipleAndSide) {
  Tokenizer t = load(R"("truncation":null,"padding":{"strategy":{"Fixed":4},"direction":"Right",)"
                     R"("pad_to_multiple_of":null,"pad_id":3,"pad_type_id":0,"pad_token":"[PAD]"})");
  // The definition's own padding is read at load.
  auto one = t.encode("a", false);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->ids, (Ids{4, 3, 3, 3}));
  EXPECT_EQ(one->attention_mask, (Ids{1, 0, 0, 0}));

  PaddingParams p;
  p.pad_id = 3;
  p.pad_type_id = 7;
  p.direction = PaddingDirection::Left;
  p.pad_to_multiple_of = 3;
  t.set_padding(p);
  auto batch = t.encode_batch({{"a b c d", std::nullopt}, {"a", std::string("b")}}, false);
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[0].ids, (Ids{3, 3, 4, 5, 6, 7}));  // longest is 4, rounded up to 6
  EXPECT_EQ((*batch)[1].ids, (Ids{3, 3, 3, 3, 4, 5}));
  EXPECT_EQ((*batch)[1].type_ids, (Ids{7, 7, 7, 7, 0, 1}));
  EXPECT_EQ((*batch)[1].attention_mask, (Ids{0, 0, 0, 0, 1, 1}));
  t.set_padding(std::nullopt);
  EXPECT_EQ(t.encode("a", false)->ids, (Ids{4}));
}

TEST(Loading, MalformedOrUnsupportedDefinitionsFailWithAMessage) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "invalid tokenizer definition"},
      {"{\"model\": ", "invalid tokenizer definition"},
      {"[1,2]", "not an object"},
      {R"({"normalizer":null})", "no \"model\""},
      {R"({"model":{"type":"Magic"}})", "unsupported model type \"Magic\""},
      {definition(R"("post_processor":{"type":"Hyper"})"), "unsupported post-processor type \"Hyper\""},
      {R"({"pre_tokenizer":{"type":"FancySplit"},"model":)" + std::string(kModel) + "}",
       "unsupported pre-tokenizer type \"FancySplit\""},
      {R"({"normalizer":{"type":"Sequence","normalizers":[{"type":"Weird"}]},"model":)" + std::string(kModel) + "}",
       "unsupported normalizer type \"Weird\""},
      {definition(R"("post_processor":{"type":"TemplateProcessing","single":"[X] $A","pair":"$A $B","special_tokens":{}})"),
       "missing special token \"[X]\""},
      {definition(R"("truncation":{"max_length":"long"})"), "max_length"},
      {definition(R"("added_tokens":[{"content":"zz"}])"), "has no id"},
  };
  for (const auto& [text, want] : cases) {
    auto t = Tokenizer::from_json(text);
    ASSERT_FALSE(t.has_value()) << text;
    EXPECT_NE(t.error().joined().find(want), std::string::npos) << t.error().joined();
  }
  auto missing = Tokenizer::from_file("/nonexistent/tokenizer.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("/nonexistent/tokenizer.json"), std::string::npos);
}

TEST(Encoding, InvalidUtf8IsRefused) {
  Tokenizer t = load("");
  EXPECT_FALSE(t.encode("a \xC3", false).has_value());
  EXPECT_FALSE(t.encode_pair("a", "\xED\xA0\x80", false).has_value());  // an encoded surrogate
}

}  // namespace
}  // namespace hemlat::tok
