/*
 * Builds the option names and prompt descriptions for a question from its kind and criteria value.
 * question_options dispatches on the exact kind string to one helper per kind. Each helper
 * validates the criteria shape and returns either the filled OptionList or a plain error message.
 * The noul helper shares its label rule with the public noul_option_label.
 */
#include "core/question_options.h"

#include "core/prompt_text.h"

namespace hemlat {
namespace {

constexpr const char* kNoulFalseLabel = "No / false";
constexpr const char* kNoulTrueLabel = "Yes / true";

// Example: criteria {"red": "warm", "blue": null} give the option red described as "red: warm" and
// the option blue described as just "blue"; a string value appears without quotes.
std::expected<OptionList, std::string> choice_options(const std::optional<json::Value>& criteria) {
  if (!criteria) return std::unexpected(std::string("choice needs criteria"));
  const json::Object* members = criteria->if_object();
  if (members == nullptr) return std::unexpected(std::string("choice \"criteria\" must be an object"));
  OptionList options;
  options.names.reserve(members->size());
  options.descriptions.reserve(members->size());
  for (const auto& [name, description] : *members) {
    options.names.push_back(name);
    options.descriptions.push_back(description.is_null() ? name
                                                         : name + ": " + value_to_prompt_text(description));
  }
  return options;
}

std::expected<OptionList, std::string> score_options(const std::optional<json::Value>& criteria) {
  if (!criteria) return std::unexpected(std::string("score needs criteria"));
  const json::Array* levels = criteria->if_array();
  if (levels == nullptr) return std::unexpected(std::string("score \"criteria\" must be an array"));
  if (levels->size() < 2) return std::unexpected(std::string("score needs at least two levels"));
  OptionList options;
  options.names.reserve(levels->size());
  options.descriptions.reserve(levels->size());
  // Names are the level indices, so ["bad", "good"] gives names "0", "1" and descriptions "bad",
  // "good".
  for (std::size_t k = 0; k < levels->size(); ++k) {
    options.names.push_back(std::to_string(k));
    options.descriptions.push_back(value_to_prompt_text((*levels)[k]));
  }
  return options;
}

std::expected<OptionList, std::string> noul_options(const std::optional<json::Value>& criteria) {
  OptionList options;
  options.names = {"false", "true"};
  // A null criteria value counts as absent and gets both default labels.
  if (!criteria || criteria->is_null()) {
    options.descriptions = {kNoulFalseLabel, kNoulTrueLabel};
    return options;
  }
  const json::Object* members = criteria->if_object();
  if (members == nullptr) return std::unexpected(std::string("noul \"criteria\" must be an object"));
  options.descriptions = {noul_option_label(*members, "false"), noul_option_label(*members, "true")};
  return options;
}

}  // namespace

// Kinds are compared exactly, so a kind that differs only in case is reported as unknown.
std::expected<OptionList, std::string> question_options(const Question& question) {
  if (question.kind == question_kind::kChoice) return choice_options(question.criteria);
  if (question.kind == question_kind::kScore) return score_options(question.criteria);
  if (question.kind == question_kind::kNoul) return noul_options(question.criteria);
  return std::unexpected("unknown question kind \"" + question.kind + "\"");
}

std::string noul_option_label(const json::Object& criteria, std::string_view outcome) {
  auto it = criteria.find(outcome);
  // Any outcome other than "true" falls back to the false label.
  if (it == criteria.end() || it->second.is_null())
    return outcome == "true" ? kNoulTrueLabel : kNoulFalseLabel;
  return value_to_prompt_text(it->second);
}

}  // namespace hemlat
