// The model registry: model aliases, provider inference and the local model families.
// Pure functions over texts; all comparisons are exact and case-sensitive.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace hemlat {

inline constexpr const char* kProviderLocal = "local";
inline constexpr const char* kProviderOpenRouter = "openrouter";
inline constexpr const char* kProviderCloudflare = "cloudflare";

// The twelve short model names, in listing and lookup order.
inline constexpr std::array<std::string_view, 12> MODEL_ALIASES = {
    "pell", "dorra", "nubo", "jev", "jev-latest", "kev", "clef", "clef-flash", "luna-decisions", "decider", "d1", "tev1"};

// The model id an alias stands for, or `name` itself when it is no alias.
std::string_view resolve_model_alias(std::string_view name);

// "dorra" or "nubo" by id prefix, else "pell" (for any other text too).
std::string_view local_model_family(std::string_view model_id);

// "local" for ids starting with pell, dorra or nubo; "cloudflare" for "@cf/..."; else "openrouter".
std::string_view provider_for_model(std::string_view model_id);

// Resolves the alias, then the provider: (provider name, model id) or the message to report.
// Fails only for the provider "cloudflare" with a model that is no Cloudflare model, and for an
// unknown provider text.
std::expected<std::pair<std::string, std::string>, std::string> resolve_backend(
    const std::optional<std::string>& provider, std::string_view model);

}  // namespace hemlat
