// Our tokenizer against the reference library: every corpus line, encoded with each fixture
// definition and with the real Qwen3 definition, must give exactly the reference's ids, type ids
// and attention mask (the golden files under tests/fixtures/tokenizer/golden, written by
// tools/tokenizer/generate_golden.js). Where the reference refuses an input, ours must refuse it
// with the same message; where it aborts instead, ours must refuse it with a message of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "tokenize_request.h"

namespace hemlat::tools {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(HEMLAT_SOURCE_DIR) / "tests" / "fixtures" / "tokenizer";

std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

bool is_error_line(const std::string& line) { return line.starts_with("{\"error\":"); }

// The generator's line for an input on which the reference aborted its process instead of
// returning an error; any error of ours matches it.
constexpr std::string_view kReferenceAborted = R"({"error":"reference aborted"})";

// Our tokens for a line, to show where a mismatch starts.
std::string tokens_of(RequestEncoder& encoder, const std::string& line) {
  auto request = parse_request(line);
  if (!request) return "-";
  auto encoding = encoder.encode(*request);
  if (!encoding) return "-";
  std::string out;
  for (const auto& t : encoding->tokens) out += (out.empty() ? "" : " | ") + t;
  return out;
}

struct GoldenCase {
  std::string name;
  fs::path definition;
  fs::path golden;
};

std::ostream& operator<<(std::ostream& os, const GoldenCase& c) { return os << c.name; }

class GoldenTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenTest, EveryCorpusLineMatchesTheReference) {
  const auto& c = GetParam();
  if (!fs::exists(c.definition)) {
    GTEST_SKIP() << c.definition << " is absent (scripts/bootstrap fetches it); golden comparison skipped";
  }
  auto encoder = RequestEncoder::from_file(c.definition);
  ASSERT_TRUE(encoder) << encoder.error().joined();
  const auto corpus = read_lines(kFixtures / "corpus.jsonl");
  const auto golden = read_lines(c.golden);
  ASSERT_EQ(corpus.size(), golden.size()) << c.golden << " is stale: run tools/tokenizer/regenerate.sh";

  constexpr int kShown = 8;
  int mismatches = 0;
  std::ostringstream report;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const std::string got = answer_line(*encoder, corpus[i]);
    const bool same = golden[i] == kReferenceAborted ? is_error_line(got) : got == golden[i];
    if (same) continue;
    if (++mismatches <= kShown) {
      report << "\n  line " << i + 1 << ": " << corpus[i] << "\n    expected " << golden[i]
             << "\n    got      " << got << "\n    tokens   " << tokens_of(*encoder, corpus[i]);
    }
  }
  EXPECT_EQ(mismatches, 0) << mismatches << " of " << corpus.size() << " lines differ from the reference"
                           << (mismatches > kShown ? " (first ones shown)" : "") << ':' << report.str();
}

// The fixture definitions written for these tests, then the real Qwen3 definition that
// scripts/bootstrap places in the dependency cache.
std::vector<GoldenCase> golden_cases() {
  std::vector<GoldenCase> cases;
  for (const char* name : {"qwen_bpe", "modernbert_bpe", "bert_wordpiece", "unigram_sp", "bpe_affixes",
                           "wordlevel_splits", "sp_bpe_fallback", "bytelevel_prefix"}) {
    cases.push_back({name, kFixtures / (std::string(name) + ".json"),
                     kFixtures / "golden" / (std::string(name) + ".jsonl")});
  }
  cases.push_back({"qwen3", fs::path(HEMLAT_DEPS_DIR) / "tokenizer-qwen3-3.7.2" / "tokenizer.json",
                   kFixtures / "golden" / "qwen3.jsonl"});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Definitions, GoldenTest, ::testing::ValuesIn(golden_cases()),
                         [](const auto& info) { return info.param.name; });

// Truncation settings that cannot be applied (the reference returns an error for some and aborts
// its process for others) and malformed lines each give an error line, and the tool carries on.
TEST(HemlatTokenize, RefusedInputsGiveErrorLinesAndTheToolGoesOn) {
  const std::string long_text = "the quick brown fox jumps over the lazy dog again and again";
  struct Case {
    const char* what;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"only_second on a single text",
       R"({"text":")" + long_text + R"(","truncation":{"max_length":4,"strategy":"only_second"}})"},
      {"first side too short to absorb the cut",
       R"({"text":"a","pair":")" + long_text + R"(","truncation":{"max_length":6,"strategy":"only_first"}})"},
      {"second side too short to absorb the cut",
       R"({"text":")" + long_text +
           R"(","pair":"a","truncation":{"max_length":6,"strategy":"only_second"}})"},
      // Two special tokens leave a budget of 6, which a stride of 7 exceeds.
      {"stride too large for the length",
       R"({"text":")" + long_text + R"(","truncation":{"max_length":8,"stride":7}})"},
      {"stride too large for a pair", R"({"text":")" + long_text + R"(","pair":")" + long_text +
                                          R"(","truncation":{"max_length":9,"stride":3}})"},
      {"not JSON", "{text: 1"},
      {"text missing", R"({"pair":"x"})"},
      {"unknown strategy", R"({"text":"x","truncation":{"max_length":4,"strategy":"middle"}})"},
  };
  std::string input;
  for (const auto& c : cases) input += c.line + "\n";
  input += "\n{\"text\":\"the dog\"}\n";

  const auto r =
      testing::run_process(HEMLAT_TOKENIZE_BINARY, {(kFixtures / "bert_wordpiece.json").string()}, input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  ASSERT_EQ(out.size(), cases.size() + 1) << r.out;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(is_error_line(out[i])) << cases[i].what << ": " << out[i];
  }
  // [CLS] the dog [SEP], padded to a multiple of 8 by the definition's padding.
  EXPECT_EQ(out.back(),
            R"({"attention_mask":[1,1,1,1,0,0,0,0],"ids":[2,77,84,3,0,0,0,0],"type_ids":[0,0,0,0,0,0,0,0]})");
}

TEST(HemlatTokenize, DefinitionThatCannotBeLoadedFailsWithItsReason) {
  testing::TempDir dir;
  struct Case {
    const char* what;
    fs::path definition;
    const char* reason;  // a text the message must hold
  };
  const std::vector<Case> cases = {
      {"missing file", dir.path() / "absent.json", "absent.json"},
      {"malformed JSON", dir.write("broken.json", "{\"model\": "), "tokenizer load: "},
      {"unknown component type",
       dir.write("unknown.json",
                 R"({"version":"1.0","normalizer":{"type":"Frobnicate"},"pre_tokenizer":null,)"
                 R"("post_processor":null,"decoder":null,"added_tokens":[],"truncation":null,"padding":null,)"
                 R"("model":{"type":"WordLevel","vocab":{"a":0},"unk_token":"a"}})"),
       "Frobnicate"},
  };
  for (const auto& c : cases) {
    const auto r =
        testing::run_process(HEMLAT_TOKENIZE_BINARY, {c.definition.string()}, "{\"text\":\"a\"}\n");
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_TRUE(r.out.empty()) << c.what << ": " << r.out;
    EXPECT_TRUE(r.err.starts_with("hemlat-tokenize: tokenizer load: ")) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.what << ": " << r.err;
  }
}

}  // namespace
}  // namespace hemlat::tools
