/*
 * Checks resolve_backend, which maps an optional provider and a model name or alias to a provider
 * and a full model id, and local_model_family, which picks a local family from the prefix of a
 * model id. The table fixes exact results: local aliases expand to versioned local ids, other
 * names go to the default remote provider unchanged, ids that start with @cf/ choose their own
 * provider, and unknown providers fail with a message that points at `hemlat models`.
 */
#include <gtest/gtest.h>

#include "core/registry.h"

namespace hemlat {
namespace {

struct BackendCase {
  std::optional<std::string> provider;
  std::string model;
  std::string want_provider;  // empty: a failure is expected
  std::string want;           // model id, or the failure message
};

TEST(ResolveBackend, Table) {
  // Names are matched exactly: "Pell" and " pell" go to the default remote provider unchanged,
  // while "pell " resolves locally but keeps its trailing space. Provider names are case-sensitive
  // too, and an empty model is passed on as it is.
  const BackendCase cases[] = {
      {std::nullopt, "pell", "local", "pell-1.0.0"},
      {std::nullopt, "dorra", "local", "dorra-1.0.0"},
      {std::nullopt, "nubo", "local", "nubo-qwen3.5-0.8b"},
      {std::nullopt, "clef", "openrouter", "cloudflare/clef"},
      {"cloudflare", "clef", "cloudflare", "@cf/cloudflare/clef"},
      {"cloudflare", "cloudflare/clef-flash", "cloudflare", "@cf/cloudflare/clef-flash"},
      {std::nullopt, "@cf/meta/x", "cloudflare", "@cf/meta/x"},
      {"cloudflare", "@cf/meta/x", "cloudflare", "@cf/meta/x"},
      {"openrouter", "@cf/meta/x", "openrouter", "@cf/meta/x"},
      {"cloudflare", "pell", "", "unknown cloudflare model \"pell-1.0.0\" (try `hemlat models`)"},
      {std::nullopt, "jev-latest", "openrouter", "~mirrun/jev-latest"},
      {std::nullopt, "Pell", "openrouter", "Pell"},
      {std::nullopt, " pell", "openrouter", " pell"},
      {std::nullopt, "pell ", "local", "pell "},
      {"Local", "pell", "", "unknown provider \"Local\" (try `hemlat models`)"},
      {"", "pell", "", "unknown provider \"\" (try `hemlat models`)"},
      {"anthropic", "d1", "", "unknown provider \"anthropic\" (try `hemlat models`)"},
      {"local", "liquid/d1", "local", "liquid/d1"},
      {std::nullopt, "", "openrouter", ""},
  };
  for (const auto& c : cases) {
    auto r = resolve_backend(c.provider, c.model);
    SCOPED_TRACE(c.provider.value_or("<none>") + " / " + c.model);
    // An empty want_provider selects the failure branch, so no success row can expect an empty
    // provider.
    if (c.want_provider.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.want);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->first, c.want_provider);
      EXPECT_EQ(r->second, c.want);
    }
  }
}

TEST(LocalModelFamily, ByPrefix) {
  const std::pair<const char*, const char*> cases[] = {
      {"dorra-1.0.0", "dorra"}, {"dorra-x", "dorra"}, {"nubo-qwen3.5-0.8b", "nubo"}, {"pell-1.0.0", "pell"},
      {"", "pell"},             {"openai/gpt-6-luna-decisions", "pell"},            {"liquid/d1", "pell"},
      {"pell ", "pell"},
  };
  // Ids that match no known prefix, including the empty id and remote ids, fall back to pell.
  for (auto [id, want] : cases) EXPECT_EQ(local_model_family(id), want) << id;
}

}  // namespace
}  // namespace hemlat
