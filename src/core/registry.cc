/*
 * Maps user-facing model names to model ids and picks the backend provider for them.
 * resolve_model_alias looks a name up by position, with MODEL_ALIASES[i] standing for
 * kAliasIds[i]. resolve_backend resolves the alias first, then either infers the provider from the
 * id prefix or checks an explicit provider against the id.
 */
#include "core/registry.h"

namespace hemlat {
namespace {

// Entry i is the id of MODEL_ALIASES[i]; the two arrays must keep the same order and size.
constexpr std::array<std::string_view, 12> kAliasIds = {
    "pell-1.0.0",
    "dorra-1.0.0",
    "nubo-qwen3.5-0.8b",
    "mirrun/jev-1.13",
    "~mirrun/jev-latest",
    "quorvane/kev-4b",
    "cloudflare/clef",
    "cloudflare/clef-flash",
    "openai/gpt-6-luna-decisions",
    "perplexity/pplx-decider-v1-27b",
    "liquid/d1",
    "togethercomputer/tev1-4b-experimental",
};

}  // namespace

std::string_view resolve_model_alias(std::string_view name) {
  for (std::size_t i = 0; i < MODEL_ALIASES.size(); ++i)
    if (MODEL_ALIASES[i] == name) return kAliasIds[i];
  return name;
}

std::string_view local_model_family(std::string_view id) {
  if (id.starts_with("dorra")) return "dorra";
  if (id.starts_with("nubo")) return "nubo";
  return "pell";
}

std::string_view provider_for_model(std::string_view id) {
  if (id.starts_with("pell") || id.starts_with("dorra") || id.starts_with("nubo")) return kProviderLocal;
  if (id.starts_with("@cf/")) return kProviderCloudflare;
  return kProviderOpenRouter;
}

std::expected<std::pair<std::string, std::string>, std::string> resolve_backend(
    const std::optional<std::string>& provider, std::string_view model) {
  std::string id(resolve_model_alias(model));
  // Without a provider, "pell" resolves to "pell-1.0.0" and is inferred as kProviderLocal.
  if (!provider) return std::pair{std::string(provider_for_model(id)), std::move(id)};
  const std::string& p = *provider;
  // These two providers accept any id without checking it.
  if (p == kProviderLocal || p == kProviderOpenRouter) return std::pair{p, std::move(id)};
  if (p == kProviderCloudflare) {
    if (id == "cloudflare/clef") return std::pair{p, std::string("@cf/cloudflare/clef")};
    if (id == "cloudflare/clef-flash") return std::pair{p, std::string("@cf/cloudflare/clef-flash")};
    if (id.starts_with("@cf/")) return std::pair{p, std::move(id)};
    return std::unexpected("unknown cloudflare model \"" + id + "\" (try `hemlat models`)");
  }
  return std::unexpected("unknown provider \"" + p + "\" (try `hemlat models`)");
}

}  // namespace hemlat
