// The two remote providers against a fake service on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_http_server.h"
#include "json/parse.h"
#include "remote/cloudflare.h"
#include "remote/openrouter.h"
#include "support/env_guard.h"

namespace hemlat {
namespace {

using hemlat::fakes::FakeHttpServer;
using hemlat::fakes::FakeReply;
using namespace std::chrono_literals;

// Used as the key in both configs; expect_no_secret searches each error's text for this exact
// string.
constexpr const char* kSecret = "sk-SECRET-7f3a";

// Answers both questions from questions() but carries no model or usage, so the decision falls
// back to the configured model and has no usage (see the "or bare" and "cf top level" cases).
const char* const kAnswers = R"({"answers":{"pick":{"choice":"a","confidence":0.9},"q":{"noul":0.25}}})";

std::vector<Question> questions() {
  // A choice question with criteria "a" and "b"; RequestForm expects the criteria on the wire and
  // an empty instructions string kept as "".
  Question pick{"pick", "choice", "", 0.5f, json::Value(json::Array{"a", "b"})};
  // A noul question with no criteria, which RequestForm expects to appear on the wire without a
  // "criteria" key.
  Question q{"q", "noul", "Is it?", std::nullopt, std::nullopt};
  return {pick, q};
}

// The numbers are written as 1E3 and 1.50 so that RequestForm can check that the body keeps this
// exact text while listing n before z.
json::Value state() { return *json::parse(R"({"z":1E3,"n":1.50})"); }

enum class Provider { OpenRouter, Cloudflare };

class ProvidersTest : public ::testing::Test {
 protected:
  // Proxy settings are cleared through env_, so requests made in the tests go to the local fake
  // server.
  ProvidersTest() { hemlat::fakes::clear_proxy_env(env_); }

  OpenRouterConfig openrouter() const {
    return OpenRouterConfig{"vendor/model", "OPENROUTER_API_KEY", server_.url("/api/decide"), kSecret, 10};
  }
  // The model id is appended to the base address /run, giving the target /run/@cf/vendor/name,
  // while the body's "model" keeps only the text after the last slash.
  CloudflareConfig cloudflare() const {
    return CloudflareConfig{
        "@cf/vendor/name", "CLOUDFLARE_AUTH_TOKEN", server_.url("/run"), "acc", kSecret, 10};
  }
  // Builds a fresh config, state and question list on each call, so no case sees another's
  // changes.
  Result<Decision> decide(Provider p) const {
    return p == Provider::OpenRouter ? openrouter_decide(openrouter(), state(), questions())
                                     : cloudflare_decide(cloudflare(), state(), questions());
  }

  // Checks that no form of the error shows the key.
  static void expect_no_secret(const Error& e) {
    EXPECT_EQ(e.display().find(kSecret), std::string::npos) << e.display();
    EXPECT_EQ(e.debug().find(kSecret), std::string::npos) << e.debug();
  }

  hemlat::testing::EnvGuard env_;
  FakeHttpServer server_;
};

// The two providers must send identical bodies apart from "model": keys in sorted order, pick with
// criteria and an empty instructions string, q without criteria, and the state numbers in their
// original text.
TEST_F(ProvidersTest, RequestForm) {
  server_.reply_with(FakeReply::json(200, kAnswers));
  const std::string wire_questions =
      R"("questions":{"pick":{"criteria":["a","b"],"instructions":"","type":"choice"},)"
      R"("q":{"instructions":"Is it?","type":"noul"}},"state":{"n":1.50,"z":1E3}})";
  struct Case {
    Provider provider;
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {Provider::OpenRouter, "/api/decide", R"({"model":"vendor/model",)" + wire_questions},
      {Provider::Cloudflare, "/run/@cf/vendor/name", R"({"model":"name",)" + wire_questions},
  };
  for (const auto& c : cases) {
    auto d = decide(c.provider);
    ASSERT_TRUE(d) << d.error().display();
    // back() is the request just made, because the cases run one after another against the same
    // server.
    const auto req = server_.requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.header("authorization"), std::string("Bearer ") + kSecret);
    EXPECT_EQ(req.header("content-type"), "application/json");
    EXPECT_EQ(req.body, c.body);
  }
}

// The suffixes have zero, one and three trailing slashes; each must produce exactly one slash
// before the model id.
TEST_F(ProvidersTest, CloudflareAddressDropsTrailingSlashesOfTheBase) {
  server_.reply_with(FakeReply::json(200, kAnswers));
  for (const char* suffix : {"/run", "/run/", "/run///"}) {
    CloudflareConfig c = cloudflare();
    c.base_url = server_.url(suffix);
    c.model = "@cf/m";
    ASSERT_TRUE(cloudflare_decide(c, state(), questions())) << suffix;
    EXPECT_EQ(server_.requests().back().target, "/run/@cf/m");
    // The body's model is the text after the last slash of "@cf/m", which is "m".
    EXPECT_EQ(*json::parse(server_.requests().back().body)->find("model"), json::Value("m"));
  }
}

// model and has_usage have defaults, so an error case needs to give only its first four fields.
struct ReplyCase {
  const char* name;
  Provider provider;
  FakeReply reply;
  // Either the error's display text, or (when empty) a decision with this model and usage.
  std::string error;
  std::string model = {};
  bool has_usage = false;
};

// One byte over 10 MiB: 10 * 1024 * 1024 + 1 = 10485761 spaces.
std::string big_body() { return std::string(10 * 1024 * 1024 + 1, ' '); }

// Takes the reply by value and returns the changed copy, so oversized stays uncompressed when
// oversized_gzip is built from it.
FakeReply gzipped(FakeReply r) {
  r.gzip = true;
  return r;
}

// Expected twice in the noul cases, once for the response and once for the answer inside it, so
// those messages nest the prefix.
const char* const kWirePrefix = "malformed wire payload: ";

// An empty error means the call must succeed, and then the decision's model, backend, both answers
// and usage are checked.
TEST_F(ProvidersTest, EveryReplyCase) {
  const std::string full = R"({"model":"served/x","usage":{"input_tokens":3,"output_tokens":4,"cost":0.5},)"
                           R"("answers":{"pick":{"choice":"a"},"q":{"noul":1}}})";
  const std::string bare_noul = R"({"answers":{"pick":{"choice":"a"},"q":{}}})";
  const std::string no_answers = std::string("response has no \"answers\" object");
  const Provider OR = Provider::OpenRouter, CF = Provider::Cloudflare;
  // substr(1) drops kAnswers' opening brace, giving {"model":5,"answers":...}; a non-text model
  // falls back to the configured one. Errors show the status and reason, then the service's
  // message, or nothing when the message is missing or not text. For Cloudflare, a text "false" in
  // success is not a failure, only the first entry of errors is read, and a "result" that is not
  // an object leads to reading the top level.
  const std::vector<ReplyCase> cases = {
      {"or full", OR, FakeReply::json(200, full), "", "served/x", true},
      {"or bare", OR, FakeReply::json(200, kAnswers), "", "vendor/model", false},
      {"or gzip", OR, gzipped(FakeReply::json(200, full)), "", "served/x", true},
      {"or model not text", OR, FakeReply::json(200, R"({"model":5,)" + std::string(kAnswers).substr(1)), "",
       "vendor/model", false},
      {"or not json", OR, FakeReply::text(200, "<html>"),
       std::string(kWirePrefix) + "openrouter response: " + no_answers},
      {"or noul lacks number", OR, FakeReply::json(200, bare_noul),
       std::string(kWirePrefix) + "openrouter response: " + kWirePrefix +
           "noul answer missing numeric \"noul\""},
      {"or 201", OR, FakeReply::json(201, kAnswers), "OpenRouter responded 201 Created: "},
      {"or 204", OR, FakeReply::text(204, ""), "OpenRouter responded 204 No Content: "},
      {"or 503 message", OR, FakeReply::json(503, R"({"error":{"message":"busy"}})"),
       "OpenRouter responded 503 Service Unavailable: busy"},
      {"or 503 message not text", OR, FakeReply::json(503, R"({"error":{"message":5}})"),
       "OpenRouter responded 503 Service Unavailable: "},
      {"or 503 not json", OR, FakeReply::text(503, "down"), "OpenRouter responded 503 Service Unavailable: "},
      {"or 429 gzip", OR, gzipped(FakeReply::json(429, R"({"error":{"message":"slow"}})")),
       "OpenRouter responded 429 Too Many Requests: slow"},

      {"cf result", CF, FakeReply::json(200, R"({"success":true,"result":)" + full + "}"), "", "served/x",
       true},
      // With "result", model and usage come from it, never from the top level.
      {"cf model beside result", CF,
       FakeReply::json(200, R"({"model":"top/x","usage":{"cost":1},"result":)" + std::string(kAnswers) + "}"), "",
       "@cf/vendor/name", false},
      {"cf top level", CF, FakeReply::json(200, kAnswers), "", "@cf/vendor/name", false},
      {"cf success text false", CF, FakeReply::json(200, R"({"success":"false","result":)" + full + "}"), "",
       "served/x", true},
      {"cf success false", CF,
       FakeReply::json(200, R"({"success":false,"errors":[{"message":"nope"}],"result":)" + full + "}"),
       "Cloudflare responded 200 OK: nope"},
      {"cf result not object", CF, FakeReply::json(200, R"({"result":"x","answers":{}})"),
       std::string(kWirePrefix) + "cloudflare response: " + no_answers},
      {"cf noul lacks number", CF, FakeReply::json(200, R"({"result":)" + bare_noul + "}"),
       std::string(kWirePrefix) + "cloudflare response: " + kWirePrefix +
           "noul answer missing numeric \"noul\""},
      {"cf two errors", CF, FakeReply::json(400, R"({"errors":[{"message":"first"},{"message":"second"}]})"),
       "Cloudflare responded 400 Bad Request: first"},
      {"cf errors empty", CF, FakeReply::json(400, R"({"errors":[]})"),
       "Cloudflare responded 400 Bad Request: "},
      {"cf first error without message", CF,
       FakeReply::json(500, R"({"errors":[{"code":1},{"message":"x"}]})"),
       "Cloudflare responded 500 Internal Server Error: "},
      {"cf not json", CF, FakeReply::text(400, "{oops"), "Cloudflare responded 400 Bad Request: "},
      {"cf 201", CF, FakeReply::json(201, kAnswers), "Cloudflare responded 201 Created: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reply_with(c.reply);
    auto d = decide(c.provider);
    if (!c.error.empty()) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().display(), c.error);
      // Every error case is also checked for the key, not only those whose text comes from the
      // reply.
      expect_no_secret(d.error());
      continue;
    }
    ASSERT_TRUE(d) << d.error().display();
    EXPECT_EQ(d->model, c.model);
    EXPECT_EQ(d->backend, c.provider == OR ? "openrouter" : "cloudflare");
    EXPECT_EQ(d->answers.size(), 2u);
    EXPECT_EQ(std::get<Answer::Choice>(d->answers.at("pick").value).choice, "a");
    // ASSERT stops the case here, so usage is dereferenced below only when it is present.
    ASSERT_EQ(d->usage.has_value(), c.has_usage);
    if (c.has_usage) {
      EXPECT_EQ(d->usage->input_tokens, 3u);
      EXPECT_EQ(d->usage->output_tokens, 4u);
      EXPECT_EQ(d->usage->cost, 0.5);
    }
  }
}

// Failures of the exchange itself reach the caller as External, for both providers.
TEST_F(ProvidersTest, ExchangeFailuresAreExternal) {
  FakeReply slow = FakeReply::json(200, kAnswers);
  // Six seconds is longer than every limit used below, so the slow cases can end only through the
  // time limit.
  slow.delay = 6s;
  FakeReply oversized = FakeReply::json(200, big_body());
  FakeReply oversized_gzip = gzipped(oversized);
  FakeReply not_utf8 = FakeReply::json(200, "{\"answers\":{}, \"x\":\"\xff\"}");
  FakeReply dropped = FakeReply::json(200, kAnswers);
  // This is the "dropped" case, with cut_after set to 5.
  dropped.cut_after = 5;
  struct Case {
    const char* name;
    FakeReply reply;
    std::uint32_t timeout_secs;
  };
  // The "limit 0 means 1" case expects a limit of 0 to behave like 1 second, and the timing check
  // below covers it too.
  const Case cases[] = {
      {"slow, limit 1", slow, 1},    {"slow, limit 0 means 1", slow, 0},
      {"10 MiB + 1", oversized, 10}, {"10 MiB + 1 gzip", oversized_gzip, 10},
      {"not UTF-8", not_utf8, 10},   {"dropped", dropped, 10},
  };
  for (const Provider p : {Provider::OpenRouter, Provider::Cloudflare}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (p == Provider::OpenRouter ? " openrouter" : " cloudflare"));
      server_.reply_with(c.reply);
      OpenRouterConfig orc = openrouter();
      CloudflareConfig cfc = cloudflare();
      // Both configs get the limit, although only the one matching p is used.
      orc.timeout_secs = cfc.timeout_secs = c.timeout_secs;
      const auto start = std::chrono::steady_clock::now();
      auto d = p == Provider::OpenRouter ? openrouter_decide(orc, state(), questions())
                                         : cloudflare_decide(cfc, state(), questions());
      // The slow reply would take 6 s: the call must end at its 1-second limit.
      if (c.timeout_secs <= 1) {
        // Four seconds leaves room for a slow machine while staying well under the six-second
        // delay.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
      }
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().kind(), Error::Kind::External) << d.error().display();
      expect_no_secret(d.error());
    }
  }
}

// Missing credentials and unusable model ids fail before anything is sent.
TEST_F(ProvidersTest, RefusalsSendNothing) {
  struct Case {
    const char* name;
    Result<Decision> result;
    std::string display;
  };
  // Each call runs at once, so every case's result is computed while the array is built and before
  // any reply is set.
  auto orc = [&](auto change) {
    OpenRouterConfig c = openrouter();
    change(c);
    return openrouter_decide(c, state(), questions());
  };
  auto cfc = [&](auto change) {
    CloudflareConfig c = cloudflare();
    change(c);
    return cloudflare_decide(c, state(), questions());
  };
  auto cf_model = [&](std::string id) { return cfc([&](CloudflareConfig& c) { c.model = id; }); };
  // The key followed by CR LF and a second header line.
  const std::string newline_key = std::string(kSecret) + "\r\nX: y";
  // A missing account id reports both variables. A missing token with a changed token_var reports
  // only that name. Model ids are refused when they are empty or end in a slash, or contain "." or
  // ".." segments, percent signs, spaces, '?', '#', non-ASCII bytes or backslashes.
  const Case cases[] = {
      {"or no key", orc([](OpenRouterConfig& c) { c.api_key = ""; }), "OPENROUTER_API_KEY is not set"},
      {"or named key", orc([](OpenRouterConfig& c) { c.api_key = "", c.key_var = "MY_KEY"; }),
       "MY_KEY is not set"},
      {"cf no account", cfc([](CloudflareConfig& c) { c.account_id = ""; }),
       "CLOUDFLARE_ACCOUNT_ID / CLOUDFLARE_AUTH_TOKEN is not set"},
      {"cf no account, no token", cfc([](CloudflareConfig& c) { c.account_id = "", c.token = ""; }),
       "CLOUDFLARE_ACCOUNT_ID / CLOUDFLARE_AUTH_TOKEN is not set"},
      {"cf no token", cfc([](CloudflareConfig& c) { c.token = "", c.token_var = "CLOUDFLARE_API_KEY"; }),
       "CLOUDFLARE_API_KEY is not set"},
      {"cf trailing slash", cf_model("@cf/vendor/"), "no backend for model \"@cf/vendor/\""},
      {"cf empty id", cf_model(""), "no backend for model \"\""},
      {"cf dot dot", cf_model("@cf/../name"), "no backend for model \"@cf/../name\""},
      {"cf dot", cf_model("@cf/./name"), "no backend for model \"@cf/./name\""},
      {"cf percent", cf_model("@cf/vendor/na%2Fme"), "no backend for model \"@cf/vendor/na%2Fme\""},
      {"cf space", cf_model("@cf/vendor/na me"), "no backend for model \"@cf/vendor/na me\""},
      {"cf query", cf_model("@cf/vendor/name?x=1"), "no backend for model \"@cf/vendor/name?x=1\""},
      {"cf fragment", cf_model("@cf/vendor/name#x"), "no backend for model \"@cf/vendor/name#x\""},
      {"cf non-ASCII", cf_model("@cf/vendor/n\xc3\xa4me"), "no backend for model \"@cf/vendor/n\xc3\xa4me\""},
      {"cf backslash", cf_model("@cf/vendor\\..\\name"), "no backend for model \"@cf/vendor\\..\\name\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().display(), c.display);
  }
  // A key or token with a line break fails in the client, before sending, and is not shown.
  for (auto r : {orc([&](OpenRouterConfig& c) { c.api_key = newline_key; }),
                 cfc([&](CloudflareConfig& c) { c.token = newline_key; })}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::External);
    expect_no_secret(r.error());
  }
  // A base address without a scheme would go out as plain HTTP with the key in it.
  const std::string no_scheme = "127.0.0.1:" + std::to_string(server_.port());
  for (auto r : {orc([&](OpenRouterConfig& c) { c.base_url = no_scheme + "/api/decide"; }),
                 cfc([&](CloudflareConfig& c) { c.base_url = no_scheme + "/run"; }),
                 orc([&](OpenRouterConfig& c) { c.base_url = "ftp://" + no_scheme + "/api/decide"; })}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::External);
    EXPECT_EQ(r.error().display(), "unusable address: only http:// and https:// addresses are supported");
  }
  // Covers every call above, so none of these refusals reached the server.
  EXPECT_TRUE(server_.requests().empty());

  // Ids made of allowed characters only do go out, unescaped.
  server_.reply_with(FakeReply::json(200, kAnswers));
  // Letters, digits, "-._~", the characters "!$&'()*+,;=", ':' and '@' go out as written, and ".."
  // inside a segment is allowed.
  ASSERT_TRUE(cf_model("@cf/v-1/a.b_c~d!$&'()*+,;=:@x..y"));
  EXPECT_EQ(server_.requests().back().target, "/run/@cf/v-1/a.b_c~d!$&'()*+,;=:@x..y");
}

// Calls share nothing, so calls from several threads at once need no lock: each gets its own
// reply, read against its own questions.
TEST_F(ProvidersTest, ConcurrentCallsEachGetTheirOwnReply) {
  // The reply's model is set to the question name, so a thread can tell if it received another
  // thread's reply.
  server_.set_handler([](const hemlat::fakes::RecordedRequest& req) {
    // Answer the one question of the request, named after the calling thread.
    const json::Value body = *json::parse(req.body);
    // Each request asks exactly one question, so the first key of "questions" is its name.
    const std::string name = body.find("questions")->as_object().begin()->first;
    return FakeReply::json(200, R"({"model":")" + name + R"(","answers":{")" + name + R"(":{"noul":0.5}}})");
  });
  constexpr int kThreads = 8;
  constexpr int kCalls = 4;
  // Each thread writes only its own slot, so the vector needs no lock.
  std::vector<std::string> failures(kThreads);
  {
    // The jthreads join when this block ends, before failures is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string name = "q" + std::to_string(t);
        const std::vector<Question> asked{Question{name, "noul", "", std::nullopt, std::nullopt}};
        for (int i = 0; i < kCalls; ++i) {
          // Even-numbered threads call openrouter_decide and odd-numbered ones cloudflare_decide,
          // so both providers run at the same time.
          auto d = t % 2 == 0 ? openrouter_decide(openrouter(), state(), asked)
                              : cloudflare_decide(cloudflare(), state(), asked);
          if (!d) {
            failures[t] = d.error().display();
          } else if (d->model != name || !d->answers.contains(name)) {
            failures[t] = "thread " + name + " got the reply for " + d->model;
          }
        }
      });
    }
  }
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  // 8 threads times 4 calls gives 32 requests.
  EXPECT_EQ(server_.requests().size(), static_cast<std::size_t>(kThreads * kCalls));
}

TEST_F(ProvidersTest, SettingsFromTheEnvironmentReachTheService) {
  server_.reply_with(FakeReply::json(200, kAnswers));
  env_.set("OPENROUTER_API_KEY", kSecret);
  env_.set("OPENROUTER_BASE_URL", server_.url("/elsewhere/decisions"));
  env_.set("CLOUDFLARE_API_KEY", "tok");
  // With CLOUDFLARE_AUTH_TOKEN unset, the token comes from CLOUDFLARE_API_KEY.
  env_.unset("CLOUDFLARE_AUTH_TOKEN");
  env_.set("CLOUDFLARE_ACCOUNT_ID", "acc");
  // The base address ends in a slash, and the expected target /client/acc/run/@cf/x/y has no
  // doubled slash.
  env_.set("CLOUDFLARE_BASE_URL", server_.url("/client/acc/run/"));
  ASSERT_TRUE(openrouter_decide(openrouter_config_from_env("a/b", std::nullopt), state(), questions()));
  ASSERT_TRUE(cloudflare_decide(cloudflare_config_from_env("@cf/x/y", std::nullopt), state(), questions()));
  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/elsewhere/decisions");
  EXPECT_EQ(reqs[1].target, "/client/acc/run/@cf/x/y");
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer tok");

  // An empty CLOUDFLARE_API_KEY is a set variable: it is the one reported, and nothing is sent.
  env_.set("CLOUDFLARE_API_KEY", "");
  auto refused = cloudflare_decide(cloudflare_config_from_env("@cf/x/y", std::nullopt), state(), questions());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "CLOUDFLARE_API_KEY is not set");
  // The count is still 2, so the refused call sent nothing.
  EXPECT_EQ(server_.requests().size(), 2u);
}

}  // namespace
}  // namespace hemlat
