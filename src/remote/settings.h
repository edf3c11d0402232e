// Settings of the two remote providers, read afresh from the process environment for each call.
//
// Building settings never fails: a missing key, token or account is left empty here and reported
// by the provider when it is called, before anything is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hemlat {

// The built-in endpoints. OpenRouter's is the whole address; Cloudflare's takes the account id
// (as read, unescaped) in place of "{}".
inline constexpr std::string_view kOpenRouterDecisionsUrl = "https://openrouter.ai/api/alpha/decisions";
inline constexpr std::string_view kCloudflareRunUrlTemplate =
    "https://api.cloudflare.com/client/v4/accounts/{}/ai/run";

// Time limit of one call when the variable is unset or malformed.
inline constexpr std::uint32_t kDefaultTimeoutSecs = 30;

struct OpenRouterConfig {
  std::string model;     // the model id, as resolved by the caller
  std::string key_var;   // the variable the key was (or would have been) read from
  std::string base_url;  // the complete decisions endpoint
  std::string api_key;   // empty when the variable is unset
  std::uint32_t timeout_secs = kDefaultTimeoutSecs;  // 0 is raised to 1 by the provider
};

struct CloudflareConfig {
  std::string model;       // the model id ("@cf/...")
  std::string token_var;   // the variable the token was (or would have been) read from
  std::string base_url;    // the account's run address; the provider appends "/" and the model id
  std::string account_id;  // empty when the variable is unset
  std::string token;       // empty when the variable is unset
  std::uint32_t timeout_secs = kDefaultTimeoutSecs;
};

// The value of the variable `name`; none when it is absent or its value is not valid UTF-8. A
// variable set to the empty text is set.
std::optional<std::string> env_var(const std::string& name);

// With `explicit_name`, that variable (its value, or empty when unset) and no other. Otherwise
// the first of `candidates` (non-empty) that is set; when none is, the first candidate's name
// and the empty text. Returns (name, value).
std::pair<std::string, std::string> first_env_var(const std::optional<std::string>& explicit_name,
                                                  const std::vector<std::string>& candidates);

// A time limit in seconds from the variable `name`: an optional "+" and one or more decimal
// digits with a value up to 4294967295, nothing else; unset or anything else gives 30.
std::uint32_t timeout_from_env(const std::string& name);

// Key from `key_var_name` or OPENROUTER_API_KEY, address from OPENROUTER_BASE_URL (used
// unchanged, even when empty) or the built-in one, limit from OPENROUTER_TIMEOUT_SECS.
OpenRouterConfig openrouter_config_from_env(const std::string& model,
                                            const std::optional<std::string>& key_var_name);

// Token from `token_var_name`, or CLOUDFLARE_AUTH_TOKEN then CLOUDFLARE_API_KEY; account from
// CLOUDFLARE_ACCOUNT_ID; address from CLOUDFLARE_BASE_URL, else the built-in one for a non-empty
// account, else empty; limit from CLOUDFLARE_TIMEOUT_SECS.
CloudflareConfig cloudflare_config_from_env(const std::string& model,
                                            const std::optional<std::string>& token_var_name);

}  // namespace hemlat
