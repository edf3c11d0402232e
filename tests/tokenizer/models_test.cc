// The four models on hand-written vocabularies of a few pieces.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "json/parse.h"
#include "tokenizer/models/model.h"

namespace hemlat::tok {
namespace {

// Null on a bad definition, which is why each test asserts the model before using it.
std::unique_ptr<Model> model(std::string_view def) {
  auto v = json::parse(def);
  EXPECT_TRUE(v.has_value()) << def;
  auto m = make_model(*v);
  EXPECT_TRUE(m.has_value()) << def << ": " << (m ? "" : m.error().joined());
  return m ? std::move(*m) : nullptr;
}

// Returns whatever ids were appended, even when tokenize failed.
std::vector<std::uint32_t> ids_of(const Model& m, std::string_view word) {
  std::vector<std::uint32_t> ids;
  auto r = m.tokenize(word, ids);
  EXPECT_TRUE(r.has_value()) << word;
  return ids;
}

using Ids = std::vector<std::uint32_t>;

constexpr std::string_view kBpeVocab =
    R"("vocab":{"<unk>":0,"a":1,"b":2,"c":3,"ab":4,"bc":5,"abc":6,"<0x78>":7,"<0x79>":8})";

TEST(Bpe, MergesByRankInBothFileForms) {
  // "b c" outranks "a b": "abc" becomes a + bc, and no rule joins those two.
  for (const char* merges : {R"(["b c","a b","ab c"])", R"([["b","c"],["a","b"],["ab","c"]])"}) {
    // "abab": no "b c" pair exists, so "a b" joins both pairs into ab, ab (4, 4). "cab" gives c
    // then ab (3, 4).
    auto m = model(std::string(R"({"type":"BPE",)") + std::string(kBpeVocab) + R"(,"merges":)" + merges + "}");
    ASSERT_TRUE(m);
    EXPECT_EQ(ids_of(*m, "abc"), (Ids{1, 5})) << merges;
    EXPECT_EQ(ids_of(*m, "abab"), (Ids{4, 4})) << merges;
    EXPECT_EQ(ids_of(*m, "cab"), (Ids{3, 4})) << merges;
  }
}

TEST(Bpe, UnknownsFallbacksAndAffixes) {
  struct Case {
    const char* options;
    const char* word;
    Ids want;
  };
  // Without fuse_unk each z becomes its own unknown (1, 0, 0, 2); with it the two adjacent
  // unknowns give a single 0. With byte_fallback the two letters that have byte tokens give 7 and
  // 8. ignore_merges finds "abc" whole as 6 instead of a + bc.
  const Case cases[] = {
      {R"("unk_token":"<unk>","fuse_unk":false)", "azzb", {1, 0, 0, 2}},
      {R"("unk_token":"<unk>","fuse_unk":true)", "azzb", {1, 0, 2}},
      {R"("unk_token":null)", "azzb", {4}},  // unknowns are dropped and their neighbours merge
      {R"("unk_token":"<unk>","byte_fallback":true)", "axyz", {1, 7, 8, 0}},    // z has no byte token
      {R"("unk_token":"<unk>","ignore_merges":true)", "abc", {6}},              // whole word in vocab
  };
  for (const auto& c : cases) {
    auto m = model(std::string(R"({"type":"BPE",)") + std::string(kBpeVocab) +
                   R"(,"merges":["b c","a b"],)" + c.options + "}");
    ASSERT_TRUE(m);
    EXPECT_EQ(ids_of(*m, c.word), c.want) << c.options << " " << c.word;
  }
  // Prefix and suffix take part in lookups; a merge drops the right side's prefix.
  auto m = model(R"({"type":"BPE","vocab":{"a":0,"##b":1,"##c</w>":2,"ab":3,"c":4},)"
                 R"("merges":["a ##b"],"continuing_subword_prefix":"##","end_of_word_suffix":"</w>"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(ids_of(*m, "abc"), (Ids{3, 2}));
  EXPECT_EQ(ids_of(*m, "c"), (Ids{}));  // "c</w>" is not in the vocabulary and there is no unk
}

// The results taken on one thread are the reference; four threads then repeat every word 200 times
// on the shared model. Any failed call or differing result is counted in bad, which is atomic
// because all threads add to it.
TEST(Bpe, CachedWordsAgreeAcrossThreads) {
  auto m = model(std::string(R"({"type":"BPE",)") + std::string(kBpeVocab) + R"(,"merges":["b c","a b"]})");
  ASSERT_TRUE(m);
  const std::vector<std::string> words = {"abc", "abab", "cab", "bcbc", "aaa"};
  std::vector<Ids> want;
  for (const auto& w : words) want.push_back(ids_of(*m, w));
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        for (std::size_t i = 0; i < words.size(); ++i) {
          Ids got;
          if (!m->tokenize(words[i], got) || got != want[i]) ++bad;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// The longest vocabulary prefix wins, so "unaff" takes "un" over "u", then "##aff". In "unx"
// nothing matches "##x" after "un", so the whole word becomes [UNK]. "unaffable" has 9 characters,
// over the limit of 6.
TEST(WordPiece, GreedyLongestMatchAndUnknownWords) {
  auto m = model(R"({"type":"WordPiece","unk_token":"[UNK]","continuing_subword_prefix":"##",)"
                 R"("max_input_chars_per_word":6,"vocab":{"[UNK]":0,"un":1,"##aff":2,"##able":3,"u":4,"##n":5}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(ids_of(*m, "unaff"), (Ids{1, 2}));
  EXPECT_EQ(ids_of(*m, "unable"), (Ids{1, 3}));
  EXPECT_EQ(ids_of(*m, "unx"), (Ids{0}));       // any unmatched rest makes the word unknown
  EXPECT_EQ(ids_of(*m, "unaffable"), (Ids{0}));  // longer than max_input_chars_per_word
}

TEST(Unigram, ViterbiBestScoreAndFusedUnknowns) {
  // The path with the highest total score wins. For "abc", ab + c scores -3.5, while abc alone and
  // a + b + c both score -4.
  auto m = model(R"({"type":"Unigram","unk_id":0,"byte_fallback":false,"vocab":[)"
                 R"(["<unk>",0],["a",-1],["b",-1],["ab",-1.5],["abc",-4],["c",-2]]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(ids_of(*m, "ab"), (Ids{3}));        // -1.5 beats -2
  EXPECT_EQ(ids_of(*m, "abc"), (Ids{3, 5}));    // -3.5 beats -4
  EXPECT_EQ(ids_of(*m, "axyb"), (Ids{1, 0, 2}));  // x and y fuse into one unknown
  // Byte fallback needs the byte tokens in the vocabulary: "<0x78>" and "<0x79>" get ids 2 and 3.
  auto fb = model(R"({"type":"Unigram","unk_id":0,"byte_fallback":true,"vocab":[)"
                  R"(["<unk>",0],["a",-1],["<0x78>",-5],["<0x79>",-5]]})");
  ASSERT_TRUE(fb);
  EXPECT_EQ(ids_of(*fb, "axy"), (Ids{1, 2, 3}));  // the fused unknown "xy" falls back to bytes
  EXPECT_EQ(ids_of(*fb, "az"), (Ids{1, 0}));      // no byte token for z
}

TEST(WordLevel, WholeWordsOrUnknown) {
  auto m = model(R"({"type":"WordLevel","unk_token":"<unk>","vocab":{"<unk>":0,"hello":1}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(ids_of(*m, "hello"), (Ids{1}));
  EXPECT_EQ(ids_of(*m, "hell"), (Ids{0}));
  // unk_token names a piece missing from the vocabulary, so an unknown word has no id to take and
  // tokenize fails.
  auto no_unk = model(R"({"type":"WordLevel","unk_token":"<unk>","vocab":{"hello":1}})");
  ASSERT_TRUE(no_unk);
  Ids ids;
  EXPECT_FALSE(no_unk->tokenize("bye", ids).has_value());
}

TEST(Models, BadDefinitionsAreRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"Mystery"})", "unsupported model type \"Mystery\""},
      {R"({"type":"BPE","vocab":{"a":0},"merges":["a b"]})", "outside the vocabulary"},
      {R"({"type":"BPE","vocab":{"a":0,"b":1},"merges":["a b"]})", "not in the vocabulary"},
      {R"({"type":"BPE","vocab":{"a":0},"merges":["a a a"]})", "not two tokens"},
      {R"({"type":"BPE","vocab":{"a":-1},"merges":[]})", "token id"},
      {R"({"type":"Unigram","unk_id":3,"vocab":[["a",0]]})", "unk_id"},
      {R"({"type":"Unigram","vocab":[["a"]]})", "[piece, score]"},
      {R"({"type":"WordPiece"})", "missing field \"vocab\""},
  };
  for (auto [def, want] : cases) {
    // Each definition is well-formed JSON, so the parse result is used directly. The failure must
    // come from make_model and name the problem in its message.
    auto m = make_model(*json::parse(def));
    ASSERT_FALSE(m.has_value()) << def;
    EXPECT_NE(m.error().joined().find(want), std::string::npos) << m.error().joined();
  }
}

}  // namespace
}  // namespace hemlat::tok
