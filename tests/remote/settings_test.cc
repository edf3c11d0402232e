/*
 * Tests how remote provider settings are read from the environment: parsing the time limit,
 * choosing the first set variable among candidates, and building each provider's config. Each test
 * first unsets every variable in kAllVars through an EnvGuard, so values present on the machine
 * running the tests cannot change the results.
 */
#include "remote/settings.h"

#include <gtest/gtest.h>

#include "support/env_guard.h"

namespace hemlat {
namespace {

using hemlat::testing::EnvGuard;

// MY_KEY is listed so the tests that pass an explicit variable name also start with it unset.
const char* const kAllVars[] = {"OPENROUTER_API_KEY",    "OPENROUTER_BASE_URL",     "OPENROUTER_TIMEOUT_SECS",
                                "CLOUDFLARE_AUTH_TOKEN", "CLOUDFLARE_API_KEY",      "CLOUDFLARE_ACCOUNT_ID",
                                "CLOUDFLARE_BASE_URL",   "CLOUDFLARE_TIMEOUT_SECS", "MY_KEY"};

class RemoteSettingsTest : public ::testing::Test {
 protected:
  RemoteSettingsTest() {
    for (const char* v : kAllVars) env_.unset(v);
  }
  EnvGuard env_;
};

// Expects an optional single plus sign followed by digits, with leading zeros allowed, up to
// 4294967295 (the largest uint32). Anything else falls back to 30, including 4294967296, which is
// one past that maximum. "0" is kept as 0 here; ExchangeFailuresAreExternal expects a limit of 0
// to act as 1 second when a call is made.
TEST_F(RemoteSettingsTest, TimeLimitAcceptsOnlyPlainDigits) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"45", 45},
      {"+45", 45},
      {"0", 0},
      {"007", 7},
      {"4294967295", 4294967295u},
      {" 45", 30},
      {"45 ", 30},
      {"-1", 30},
      {"1.5", 30},
      {"", 30},
      {"+", 30},
      {"++1", 30},
      {"4294967296", 30},
      {"99999999999999999999", 30},
      {"1e3", 30},
      {"\xff", 30},
  };
  for (const auto& [text, want] : cases) {
    // Both variables get the same text so one table checks both parsers.
    env_.set("OPENROUTER_TIMEOUT_SECS", text);
    env_.set("CLOUDFLARE_TIMEOUT_SECS", text);
    EXPECT_EQ(openrouter_config_from_env("m", std::nullopt).timeout_secs, want) << '"' << text << '"';
    EXPECT_EQ(cloudflare_config_from_env("@cf/a/b", std::nullopt).timeout_secs, want) << '"' << text << '"';
  }
  // An unset variable also gives the default of 30.
  env_.unset("OPENROUTER_TIMEOUT_SECS");
  EXPECT_EQ(openrouter_config_from_env("m", std::nullopt).timeout_secs, 30u);
}

// The expected pair is the variable name and its value. An explicit name replaces the candidates
// entirely, even when it is unset. An empty value counts as set and stops the search. A value that
// is not UTF-8 counts as unset. With nothing set, the first candidate's name is returned with an
// empty value.
TEST_F(RemoteSettingsTest, FirstEnvVar) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::optional<std::string> explicit_name;
    std::pair<std::string, std::string> want;
  };
  const std::vector<std::string> candidates = {"CLOUDFLARE_AUTH_TOKEN", "CLOUDFLARE_API_KEY"};
  const Case cases[] = {
      {"none set", {}, std::nullopt, {"CLOUDFLARE_AUTH_TOKEN", ""}},
      {"second set", {{"CLOUDFLARE_API_KEY", "k2"}}, std::nullopt, {"CLOUDFLARE_API_KEY", "k2"}},
      {"first wins",
       {{"CLOUDFLARE_AUTH_TOKEN", "k1"}, {"CLOUDFLARE_API_KEY", "k2"}},
       std::nullopt,
       {"CLOUDFLARE_AUTH_TOKEN", "k1"}},
      {"empty counts as set",
       {{"CLOUDFLARE_AUTH_TOKEN", ""}, {"CLOUDFLARE_API_KEY", "k2"}},
       std::nullopt,
       {"CLOUDFLARE_AUTH_TOKEN", ""}},
      {"second set empty", {{"CLOUDFLARE_API_KEY", ""}}, std::nullopt, {"CLOUDFLARE_API_KEY", ""}},
      {"not UTF-8 counts as unset",
       {{"CLOUDFLARE_AUTH_TOKEN", "\xc3("}, {"CLOUDFLARE_API_KEY", "k2"}},
       std::nullopt,
       {"CLOUDFLARE_API_KEY", "k2"}},
      {"explicit unset ignores candidates", {{"CLOUDFLARE_AUTH_TOKEN", "k1"}}, "MY_KEY", {"MY_KEY", ""}},
      {"explicit set", {{"MY_KEY", "mine"}, {"CLOUDFLARE_AUTH_TOKEN", "k1"}}, "MY_KEY", {"MY_KEY", "mine"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own guard and unsets every variable again, so variables set by one case
    // do not carry into the next.
    EnvGuard env;
    for (const char* v : kAllVars) env.unset(v);
    for (const auto& [k, v] : c.env) env.set(k, v);
    EXPECT_EQ(first_env_var(c.explicit_name, candidates), c.want);
  }
}

// With only the key set, the config gets the built-in address and the 30-second default.
TEST_F(RemoteSettingsTest, OpenRouterConfig) {
  env_.set("OPENROUTER_API_KEY", "or-key");
  auto c = openrouter_config_from_env("mirrun/jev-1.13", std::nullopt);
  EXPECT_EQ(c.model, "mirrun/jev-1.13");
  EXPECT_EQ(c.key_var, "OPENROUTER_API_KEY");
  EXPECT_EQ(c.api_key, "or-key");
  EXPECT_EQ(c.base_url, "https://openrouter.ai/api/alpha/decisions");
  EXPECT_EQ(c.timeout_secs, 30u);

  // A named variable that is unset wins over the default one; the address is taken whole.
  env_.set("OPENROUTER_BASE_URL", "http://127.0.0.1:9/other/decisions");
  c = openrouter_config_from_env("m", "MY_KEY");
  EXPECT_EQ(c.key_var, "MY_KEY");
  EXPECT_EQ(c.api_key, "");
  EXPECT_EQ(c.base_url, "http://127.0.0.1:9/other/decisions");

  // An empty OPENROUTER_BASE_URL is kept as empty rather than replaced by the built-in address.
  env_.set("OPENROUTER_BASE_URL", "");
  EXPECT_EQ(openrouter_config_from_env("m", std::nullopt).base_url, "");
}

TEST_F(RemoteSettingsTest, CloudflareConfig) {
  env_.set("CLOUDFLARE_API_KEY", "cf-key");
  // The account id contains a space, and the expected address carries it unchanged, without
  // escaping.
  env_.set("CLOUDFLARE_ACCOUNT_ID", "acc 1");
  auto c = cloudflare_config_from_env("@cf/cloudflare/clef", std::nullopt);
  EXPECT_EQ(c.model, "@cf/cloudflare/clef");
  EXPECT_EQ(c.token_var, "CLOUDFLARE_API_KEY");
  EXPECT_EQ(c.token, "cf-key");
  EXPECT_EQ(c.account_id, "acc 1");
  EXPECT_EQ(c.base_url, "https://api.cloudflare.com/client/v4/accounts/acc 1/ai/run");

  // Without an account the built-in address has no place; a given address stays.
  env_.unset("CLOUDFLARE_ACCOUNT_ID");
  c = cloudflare_config_from_env("@cf/a/b", std::nullopt);
  EXPECT_EQ(c.account_id, "");
  EXPECT_EQ(c.base_url, "");
  env_.set("CLOUDFLARE_BASE_URL", "http://127.0.0.1:9/run/");
  // The named variable MY_KEY is unset, so the token is empty even though CLOUDFLARE_API_KEY still
  // holds a value.
  c = cloudflare_config_from_env("@cf/a/b", "MY_KEY");
  EXPECT_EQ(c.base_url, "http://127.0.0.1:9/run/");
  EXPECT_EQ(c.token_var, "MY_KEY");
  EXPECT_EQ(c.token, "");
}

}  // namespace
}  // namespace hemlat
