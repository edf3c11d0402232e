/*
 * Builds the model listing's text: a header line, then one row per table entry with provider and
 * model id padded into columns and, in parentheses, every alias in MODEL_ALIASES that resolves to
 * that id, then two usage lines. next_alias_of scans the alias table with a cursor the caller
 * keeps, so each row rescans the table from its start.
 */
#include "models_listing.h"

#include <string>

#include "commands.h"
#include "core/registry.h"

namespace hemlat::app {
namespace {

struct Row {
  const char* provider;
  const char* model_id;
};

// The listing shows exactly these rows, in this order; aliases are found for them, but no rows are
// added.
constexpr Row kRows[] = {
    {"local", "pell-1.0.0"},
    {"local", "dorra-1.0.0"},
    {"local", "nubo-qwen3.5-0.8b"},
    {"openrouter", "mirrun/jev-1.13"},
    {"openrouter", "quorvane/kev-4b"},
    {"openrouter", "cloudflare/clef"},
    {"openrouter", "cloudflare/clef-flash"},
    {"openrouter", "openai/gpt-6-luna-decisions"},
    {"openrouter", "perplexity/pplx-decider-v1-27b"},
    {"openrouter", "liquid/d1"},
    {"openrouter", "togethercomputer/tev1-4b-experimental"},
    {"cloudflare", "@cf/cloudflare/clef"},
    {"cloudflare", "@cf/cloudflare/clef-flash"},
};

// `text` left-aligned in a field of `width`, never cut.
void pad_right(std::string& out, std::string_view text, std::size_t width) {
  out.append(text);
  // Text at or over the width is written whole with no padding, so a long model id pushes the
  // aliases to the right.
  if (text.size() < width) out.append(width - text.size(), ' ');
}

}  // namespace

std::optional<std::string_view> next_alias_of(std::size_t& cursor, std::string_view model_id) {
  while (cursor < MODEL_ALIASES.size()) {
    std::string_view alias = MODEL_ALIASES[cursor++];
    if (resolve_model_alias(alias) == model_id) return alias;
  }
  return std::nullopt;
}

std::string models_listing() {
  std::string text = "provider    model id          aliases\n";
  for (const Row& row : kRows) {
    std::string aliases;
    std::size_t cursor = 0;
    while (auto alias = next_alias_of(cursor, row.model_id)) {
      // The first alias opens the parenthesis and later ones are joined with ", "; a row with no
      // alias gets no parentheses.
      aliases.append(aliases.empty() ? "(" : ", ");
      aliases.append(*alias);
    }
    if (!aliases.empty()) aliases.push_back(')');
    text.append("  ");
    pad_right(text, row.provider, 10);
    text.append("  ");
    pad_right(text, row.model_id, 18);
    text.push_back(' ');
    text.append(aliases);
    text.push_back('\n');
  }
  text.append("any other id works with: --provider openrouter --model <vendor>/<id>\n");
  text.append("resolve with: --provider <name> --model <id-or-alias>\n");
  return text;
}

}  // namespace hemlat::app
