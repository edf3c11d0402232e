// The ask command through the hemlat binary: the response line on stdout, errors on stderr, exit
// codes, with a generated pell cache and a fake remote service on 127.0.0.1.
#include <gtest/gtest.h>

#include "app/model_cache.h"
#include "fakes/fake_http_server.h"
#include "support/process.h"

namespace hemlat {
namespace {

using testing::kUnset;
using testing::run_hemlat;

// No progress lines, and any attempt to reach the model hub fails at once on a closed local port.
std::map<std::string, std::string> quiet_env() {
  return {{"HEMLAT_NO_PROGRESS", "1"}, {"HTTPS_PROXY", "http://127.0.0.1:9"}, {"https_proxy", "http://127.0.0.1:9"},
          {"HTTP_PROXY", kUnset},      {"http_proxy", kUnset},              {"ALL_PROXY", kUnset},
          {"all_proxy", kUnset},       {"NO_PROXY", kUnset},                {"no_proxy", kUnset}};
}

TEST(AskBinary, LocalAnswerIsOneLine) {
  testing::ModelCache cache;
  // A request over CRLF lines, then a line that is not UTF-8: the input ends before it.
  const std::string input =
      "{\"state\": {\"text\": \"on\"},\r\n \"questions\": {\"q\": {\"instructions\": \"Is it on\"}}}\r\n\xff\xfe\n";
  auto r = run_hemlat({"ask", "--cache-dir", cache.root().string()}, input, quiet_env());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(r.out.ends_with("}\n")) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  EXPECT_TRUE(r.out.starts_with(R"({"answers":{"q":{"noul":)")) << r.out;
  EXPECT_TRUE(r.out.ends_with(R"(,"type":"noul"}},"backend":"local","model":"pell-1.0.0"})" "\n")) << r.out;
}

TEST(AskBinary, FailuresEndWithTheErrorLine) {
  testing::ModelCache cache;
  cache.remove(testing::kPellRepo, "model.onnx");
  const std::string dir = cache.root().string();
  const std::string question = R"("questions": {"q": {"instructions": "Is it on"}})";
  struct Case {
    std::string input;
    std::string err_prefix;
  };
  const Case cases[] = {
      {"", "Error: stdin is not a JSON request: "},
      {"{\"state\": 1, " + question + "} x", "Error: stdin is not a JSON request: trailing characters after the JSON value\n"},
      {"{}", "Error: missing \"state\"\n"},
      {"{\"provider\": \"x\"}", "Error: unknown provider \"x\" (try `hemlat models`)\n"},
      {"{\"state\": 1, " + question + "}", "Error: load pell ONNX model: download model.onnx: "},
  };
  for (const auto& c : cases) {
    auto r = run_hemlat({"ask", "--cache-dir", dir}, c.input, quiet_env());
    EXPECT_EQ(r.exit_code, 1) << c.input;
    EXPECT_EQ(r.out, "") << c.input;
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

TEST(AskBinary, RemoteAnswerWithAKeyVariable) {
  fakes::FakeHttpServer server;
  server.reply_with(fakes::FakeReply::json(200, R"({"model":"other","answers":{"q":{"noul":1}}})"));
  auto env = quiet_env();
  env["OPENROUTER_BASE_URL"] = server.url("/d");
  env["OPENROUTER_API_KEY"] = "default-key";
  env["MY_KEY"] = "my-key";
  auto r = run_hemlat({"ask", "--provider", "openrouter", "--model", "jev", "--env-key", "MY_KEY"},
                      R"({"state": "s", "questions": {"q": {"instructions": "Is it"}}})", env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"answers":{"q":{"noul":1.0,"type":"noul"}},"backend":"openrouter","model":"mirrun/jev-1.13"})" "\n");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer my-key");
}

// A result that cannot be written is a failure, reported on standard error with exit code 1;
// a reader that has gone does not end the process by SIGPIPE.
TEST(AskBinary, UnwritableStandardOutputIsAnError) {
  fakes::FakeHttpServer server;
  server.reply_with(fakes::FakeReply::json(200, R"({"answers":{"q":{"noul":1}}})"));
  auto env = quiet_env();
  env["OPENROUTER_BASE_URL"] = server.url("/d");
  env["OPENROUTER_API_KEY"] = "key";
  const std::string request = R"({"state": "s", "questions": {"q": {"instructions": "Is it"}}})";
  struct Case {
    std::vector<std::string> args;
    testing::StdoutSink sink;
    const char* reason;
  };
  const std::vector<std::string> ask = {"ask", "--provider", "openrouter", "--model", "jev"};
  const Case cases[] = {
      {ask, testing::StdoutSink::DevFull, "No space left on device"},
      {ask, testing::StdoutSink::ClosedPipe, "Broken pipe"},
      {{"models"}, testing::StdoutSink::DevFull, "No space left on device"},
      {{"models"}, testing::StdoutSink::ClosedPipe, "Broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.reason);
    auto r = run_hemlat(c.args, request, env, c.sink);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, std::string("Error: cannot write to standard output: ") + c.reason + "\n");
  }
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace hemlat
