/*
 * Builds provider settings from environment variables. No call fails; unset values stay empty for
 * the provider to report. env_var treats a variable with invalid UTF-8 as unset. Every other
 * reader goes through env_var. first_env_var picks the key variable, timeout_from_env parses the
 * time limit, and the two config builders combine them.
 */
#include "remote/settings.h"

#include <cstdlib>
#include <limits>
#include <tuple>

#include "core/utf8.h"

namespace hemlat {

std::optional<std::string> env_var(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::pair<std::string, std::string> first_env_var(const std::optional<std::string>& explicit_name,
                                                  const std::vector<std::string>& candidates) {
  // An explicit name never falls back to the candidates, even when that variable is unset.
  if (explicit_name) return {*explicit_name, env_var(*explicit_name).value_or("")};
  for (const auto& name : candidates) {
    if (auto v = env_var(name)) return {name, std::move(*v)};
  }
  // Requires at least one candidate, because front() on an empty vector is undefined.
  return {candidates.front(), ""};
}

std::uint32_t timeout_from_env(const std::string& name) {
  const auto value = env_var(name);
  if (!value) return kDefaultTimeoutSecs;
  std::string_view digits = *value;
  // A single leading "+" is allowed: "+45" gives 45, while "+" alone or "" gives 30.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return kDefaultTimeoutSecs;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultTimeoutSecs;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so "4294967296" gives 30 and n can never overflow the 64-bit
    // accumulator.
    if (n > std::numeric_limits<std::uint32_t>::max()) return kDefaultTimeoutSecs;
  }
  return static_cast<std::uint32_t>(n);
}

OpenRouterConfig openrouter_config_from_env(const std::string& model,
                                            const std::optional<std::string>& key_var_name) {
  OpenRouterConfig c;
  std::tie(c.key_var, c.api_key) = first_env_var(key_var_name, {"OPENROUTER_API_KEY"});
  c.model = model;
  c.base_url = env_var("OPENROUTER_BASE_URL").value_or(std::string(kOpenRouterDecisionsUrl));
  c.timeout_secs = timeout_from_env("OPENROUTER_TIMEOUT_SECS");
  return c;
}

CloudflareConfig cloudflare_config_from_env(const std::string& model,
                                            const std::optional<std::string>& token_var_name) {
  CloudflareConfig c;
  std::tie(c.token_var, c.token) =
      first_env_var(token_var_name, {"CLOUDFLARE_AUTH_TOKEN", "CLOUDFLARE_API_KEY"});
  c.account_id = env_var("CLOUDFLARE_ACCOUNT_ID").value_or("");
  // A set CLOUDFLARE_BASE_URL wins even when it is empty.
  if (auto base = env_var("CLOUDFLARE_BASE_URL")) {
    c.base_url = std::move(*base);
  } else if (!c.account_id.empty()) {
    const std::string_view tpl = kCloudflareRunUrlTemplate;
    const std::size_t hole = tpl.find("{}");
    // The account id replaces "{}" as read. For account "abc" this gives
    // ".../accounts/abc/ai/run".
    c.base_url.append(tpl.substr(0, hole)).append(c.account_id).append(tpl.substr(hole + 2));
  }
  c.model = model;
  c.timeout_secs = timeout_from_env("CLOUDFLARE_TIMEOUT_SECS");
  return c;
}

}  // namespace hemlat
