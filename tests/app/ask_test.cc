// The ask command in-process: request reading, the order of its checks, local answers from the
// generated pell graph and remote answers from a fake service on 127.0.0.1.
#include "ask.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "app/model_cache.h"
#include "core/wire.h"
#include "fakes/fake_http_server.h"
#include "hub/cache.h"
#include "hub/hub_settings.h"
#include "json/parse.h"
#include "json/write.h"
#include "models/pell/decide.h"
#include "models/pell/model.h"
#include "questions.h"
#include "support/env_guard.h"

namespace hemlat::app {
namespace {

using fakes::FakeHttpServer;
using fakes::FakeReply;
using testing::EnvGuard;
using testing::ModelCache;

// Builds an AskCommand with only model, provider and env_key set. An unset field leaves the choice
// to the request or the default, as the cases below show.
AskCommand cmd(std::optional<std::string> model = {}, std::optional<std::string> provider = {},
               std::optional<std::string> env_key = {}) {
  AskCommand c;
  c.model = std::move(model);
  c.provider = std::move(provider);
  c.env_key = std::move(env_key);
  return c;
}

std::string read_through_file(const std::string& bytes) {
  // fmemopen gives read_request_text a real FILE* over the string's bytes. The const_cast only
  // satisfies its signature, since mode "r" never writes the buffer.
  std::FILE* f = ::fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r");
  std::string text = read_request_text(f);
  std::fclose(f);
  return text;
}

TEST(AskInput, ReadsLinesUntilTheEndOrABadLine) {
  // Each expected text keeps every line before the first bad one and drops that line and all after
  // it. CRLF endings and a last line without a newline come back unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"{\"a\":\r\n1}\r\n", "{\"a\":\r\n1}\r\n"},
      {"{\n\"a\": 1\n}", "{\n\"a\": 1\n}"},
      {"{}\n\xff\xfe garbage\n{more}\n", "{}\n"},
      {"{\"s\":\"\xc3\xa9\"}\n{\xc3\n}", "{\"s\":\"\xc3\xa9\"}\n"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(read_through_file(input), want) << input;
}

// Failures that come before any model or network use, in the order the command checks them.
TEST(AskRequest, FailuresBeforeAnyModelIsTouched) {
  struct Case {
    std::string input;
    AskCommand command;
    std::string message;
  };
  // Order shown here: an unknown request provider fails before the missing state, but a command
  // provider ("local") replaces it. An empty provider is unknown, not unset, and non-string
  // provider or model fields are ignored. "jev" under cloudflare is resolved to "mirrun/jev-1.13"
  // and rejected before the state check. A null state counts as present, and an empty question
  // object fails for its type even though the local tests pass questions with only instructions or
  // criteria.
  const Case cases[] = {
      {"{}", {}, "missing \"state\""},
      {"[1, 2]", {}, "missing \"state\""},
      {"{\"provider\": \"nope\"}", {}, "unknown provider \"nope\" (try `hemlat models`)"},
      {"{\"provider\": \"nope\"}", cmd({}, "local"), "missing \"state\""},
      {"{\"state\": 1}", cmd({}, ""), "unknown provider \"\" (try `hemlat models`)"},
      {"{\"provider\": 5, \"model\": [], \"state\": 1}", {}, "missing \"questions\" object"},
      {"{\"model\": \"jev\"}", cmd({}, "cloudflare"),
       "unknown cloudflare model \"mirrun/jev-1.13\" (try `hemlat models`)"},
      {"{\"state\": null, \"questions\": [1]}", {}, "missing \"questions\" object"},
      {"{\"state\": null, \"questions\": {\"q\": {}}}", {}, "question \"q\" missing \"type\""},
      {"{\"state\": 1, \"questions\": {\"q\": {\"type\": \"Choice\"}}}", {},
       "question \"q\" has unknown type \"Choice\""},
  };
  for (const auto& c : cases) {
    auto r = ask_request(c.input, c.command);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.message) << c.input;
  }
  // Empty, blank, truncated or doubled JSON each get the prefix followed by a non-empty parser
  // message.
  for (const char* bad : {"", "   \n", "{\"state\": ", "{} {}"}) {
    auto r = ask_request(bad, {});
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("stdin is not a JSON request: ")) << r.error();
    EXPECT_GT(r.error().size(), std::string("stdin is not a JSON request: ").size());
  }
}

class AskLocal : public ::testing::Test {
 protected:
  // The hub's cache directory and address are process-wide. The address points at an unused local
  // port so a missing model is never fetched from the default hub. TearDown restores both.
  void SetUp() override {
    env_.set("HEMLAT_NO_PROGRESS", "1");
    hub::set_cache_dir_override(cache_.root().string());
    hub::set_hub_address("http://127.0.0.1:9");
  }
  void TearDown() override {
    hub::detail::clear_cache_dir_override_for_tests();
    hub::set_hub_address(hub::kDefaultHubAddress);
  }

  // The response line for answers computed directly by pell_decide.
  static std::string expected_line(const std::string& model_id, const json::Value& state, const char* questions,
                                   std::optional<float> temperature) {
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    auto m = pell::pell_load();
    EXPECT_TRUE(m);
    auto qs = parse_questions(*json::parse(questions));
    auto answers = pell::pell_decide(*m, state, *qs, temperature);
    EXPECT_TRUE(answers);
    // Wraps pell_decide's answers the way the command reports them: the given model id and backend
    // "local".
    return json::write_compact(decision_to_wire_json(Decision{std::nullopt, model_id, "local", std::move(*answers)}));
  }

  EnvGuard env_;
  ModelCache cache_;
};

// One question gives its type explicitly; the other has only criteria and instructions.
constexpr const char* kQuestions =
    R"({"angry": {"type": "noul", "instructions": "Is the user angry"},)"
    R"( "mood": {"criteria": ["calm", "angry", "sad"], "instructions": "Mood"}})";

TEST_F(AskLocal, PellAnswersWithTheRequestTemperature) {
  const json::Value state = *json::parse(R"({"text": "I am furious", "n": 1.50})");
  const std::string q = kQuestions;
  const std::string s = R"("state": {"text": "I am furious", "n": 1.50}, "questions": )" + q;
  const std::string plain = expected_line("pell-1.0.0", state, kQuestions, std::nullopt);
  const std::string cold = expected_line("pell-1.0.0", state, kQuestions, 0.1f);
  // The two lines must differ, or the temperature cases below could not tell a used temperature
  // from an ignored one.
  ASSERT_NE(plain, cold);
  struct Case {
    std::string input;
    AskCommand command;
    std::string want;
  };
  // A numeric temperature is used, while a string one is ignored. A non-string request model and
  // an env_key naming an unset variable change nothing locally. A command model overrides the
  // request's "jev". Under provider "local" an unrecognised name "pellx" is still answered by pell
  // and reported as "pellx".
  const Case cases[] = {
      {"{" + s + "}", {}, plain},
      {"{" + s + ", \"temperature\": 0.1}", {}, cold},
      {"{" + s + ", \"temperature\": \"0.1\"}", {}, plain},
      {"{" + s + ", \"model\": 3}", cmd({}, {}, "NOWHERE"), plain},
      {"{" + s + ", \"model\": \"jev\"}", cmd("pell"), plain},
      {"{" + s + "}", cmd("pellx", "local"),
       expected_line("pellx", state, kQuestions, std::nullopt)},
  };
  for (const auto& c : cases) {
    auto r = ask_request(c.input, c.command);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.want) << c.input;
  }
}

TEST_F(AskLocal, NullStateIsPassedOn) {
  auto r = ask_request(R"({"state": null, "questions": {"q": {"instructions": "Is it on"}}})", {});
  ASSERT_TRUE(r) << r.error();
  // json::Value() is the null value, so a null state reaches pell_decide as given.
  EXPECT_EQ(*r, expected_line("pell-1.0.0", json::Value(), R"({"q": {"instructions": "Is it on"}})", std::nullopt));
}

TEST_F(AskLocal, LoadAndDecideFailures) {
  // A graph with other inputs loads but cannot run: the decide failure's text is followed by
  // its causes, which that text already holds, so the whole reads "D: D".
  cache_.install(testing::kPellRepo, "model.onnx", testing::read_whole_file(testing::kTestModels / "smoke.onnx"));
  // smoke.onnx replaces the pell graph in the cache, so loading succeeds and deciding fails.
  auto r = ask_request(R"({"state": 1, "questions": {"q": {"instructions": "Is it on"}}})", {});
  ASSERT_FALSE(r);
  // Splits "D: D" without knowing D. For example, a 12-character error gives half = 5, "abcde:
  // abcde".
  const std::size_t half = (r.error().size() - 2) / 2;
  EXPECT_GT(half, 0u);
  EXPECT_EQ(r.error(), r.error().substr(0, half) + ": " + r.error().substr(0, half));

  // With the file gone and the hub unreachable, loading fails at the download.
  cache_.remove(testing::kPellRepo, "model.onnx");
  r = ask_request(R"({"state": 1, "questions": {"q": {"instructions": "Is it on"}}})", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("load pell ONNX model: download model.onnx: ")) << r.error();
}

class AskRemote : public ::testing::Test {
 protected:
  AskRemote() {
    // Proxy variables are cleared so requests reach the fake server directly. Each provider's base
    // URL points at its own path on that server.
    fakes::clear_proxy_env(env_);
    env_.set("OPENROUTER_BASE_URL", server_.url("/or/decide"));
    env_.set("OPENROUTER_API_KEY", "or-key");
    env_.set("CLOUDFLARE_BASE_URL", server_.url("/cf"));
    env_.set("CLOUDFLARE_ACCOUNT_ID", "acc");
    env_.set("CLOUDFLARE_AUTH_TOKEN", "cf-token");
    env_.set("MY_KEY", "my-key");
    // The reply names "served/other", yet every case reports the model from the command, so the
    // served model name is not used.
    server_.reply_with(FakeReply::json(
        200, R"({"model":"served/other","usage":{"input_tokens":3,"output_tokens":4,"cost":0.5},)"
             R"("answers":{"q":{"noul":0.25}}})"));
  }
  EnvGuard env_;
  FakeHttpServer server_;
};

// 1E3 is written with an exponent to show that the state's number text is forwarded verbatim. Both
// the request temperature and the question temperature are dropped from what is sent.
constexpr const char* kRemoteRequest = R"({"state": {"n": 1E3}, "temperature": 0.3, "questions": {"q": {"instructions": "Is it", "temperature": 0.2}}})";

TEST_F(AskRemote, ProvidersAndKeys) {
  struct Case {
    AskCommand command;
    std::string target, bearer, sent_model, backend, model;
  };
  // "jev" and "v/m" default to openrouter and "@cf/…" to cloudflare. env_key replaces the bearer
  // unless provider "local" is given, which keeps the default key and reports backend "local".
  // Cloudflare targets the full "@cf/…" id but sends only its last segment as the model.
  const Case cases[] = {
      {cmd("jev", "openrouter"), "/or/decide", "or-key", "mirrun/jev-1.13", "openrouter", "mirrun/jev-1.13"},
      {cmd("jev"), "/or/decide", "or-key", "mirrun/jev-1.13", "openrouter", "mirrun/jev-1.13"},
      {cmd("v/m", {}, "MY_KEY"), "/or/decide", "my-key", "v/m", "openrouter", "v/m"},
      {cmd("jev", "local", "MY_KEY"), "/or/decide", "or-key", "mirrun/jev-1.13", "local", "mirrun/jev-1.13"},
      {cmd("clef", "cloudflare"), "/cf/@cf/cloudflare/clef", "cf-token", "clef", "cloudflare", "@cf/cloudflare/clef"},
      {cmd("@cf/a/b", {}, "MY_KEY"), "/cf/@cf/a/b", "my-key", "b", "cloudflare", "@cf/a/b"},
      {cmd("@cf/a/b", "local", "MY_KEY"), "/cf/@cf/a/b", "cf-token", "b", "local", "@cf/a/b"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.model + " as " + c.backend);
    auto r = ask_request(kRemoteRequest, c.command);
    ASSERT_TRUE(r) << r.error();
    // The reply's answers gain their question type, and keys come out sorted.
    EXPECT_EQ(*r, R"({"answers":{"q":{"noul":0.25,"type":"noul"}},"backend":")" + c.backend + R"(","model":")" + c.model +
                      R"(","usage":{"cost":0.5,"input_tokens":3,"output_tokens":4}})");
    auto requests = server_.requests();
    // The server keeps every request, so after case i it holds i + 1.
    ASSERT_EQ(requests.size(), i + 1);
    const auto& sent = requests.back();
    EXPECT_EQ(sent.target, c.target);
    EXPECT_EQ(sent.header("authorization"), "Bearer " + c.bearer);
    // The state keeps its number text and no temperature is sent.
    EXPECT_EQ(sent.body, R"({"model":")" + c.sent_model +
                             R"(","questions":{"q":{"instructions":"Is it","type":"noul"}},"state":{"n":1E3}})");
  }
}

TEST_F(AskRemote, ProviderFailuresAreTheErrorText) {
  // A missing key fails before any request is made.
  env_.unset("OPENROUTER_API_KEY");
  auto r = ask_request(kRemoteRequest, cmd("jev"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "OPENROUTER_API_KEY is not set");
  EXPECT_TRUE(server_.requests().empty());

  server_.reply_with(FakeReply::json(500, R"({"error":{"message":"boom"}})"));
  // MY_KEY passes the key check, so the error comes from the 500 reply: its status line followed
  // by the service's message.
  r = ask_request(kRemoteRequest, cmd("jev", {}, "MY_KEY"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "OpenRouter responded 500 Internal Server Error: boom");
}

}  // namespace
}  // namespace hemlat::app
