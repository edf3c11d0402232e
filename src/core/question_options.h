// The options of a question as a model shows and scores them: option k has the name names[k]
// (the key its probability is reported under) and the prompt text descriptions[k].
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/decision.h"
#include "json/value.h"

namespace hemlat {

struct OptionList {
  std::vector<std::string> names;
  std::vector<std::string> descriptions;
};

// By the question's kind (compared exactly):
//   choice  one option per criteria member in key order; description "name: <prompt text>", or
//           the bare name when the value is null. Needs object criteria.
//   score   one option per level named "0", "1", ...; description the level's prompt text.
//           Needs an array of at least two levels.
//   noul    "false" then "true", described by noul_option_label (defaults without criteria).
// Fails with a plain message (without the question's name) for missing or wrongly shaped
// criteria or an unknown kind; an absent criteria value is reported before a wrongly shaped one.
std::expected<OptionList, std::string> question_options(const Question& question);

// The text shown for the noul outcome `outcome` ("false" or "true"): the member's string as is
// (even when empty), another value's prompt text, or "Yes / true" / "No / false" when the member
// is missing or null.
std::string noul_option_label(const json::Object& criteria, std::string_view outcome);

}  // namespace hemlat
