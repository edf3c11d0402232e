/*
 * Validates and normalises the criteria of the three question kinds. Choice and score checks only
 * inspect value types. Noul criteria are rewritten into an object keyed by lower-case
 * "true"/"false", and noul_criteria_texts builds its prompt descriptions from that normalised
 * form.
 */
#include "core/criteria.h"

#include <string_view>

#include "core/prompt_text.h"

namespace hemlat {
namespace {

// True when `key` equals `word` (lower case) with only the ASCII letters folded.
bool equals_ascii_nocase(std::string_view key, std::string_view word) {
  // Only `key` is folded, so `word` must already be lower case. Bytes outside A–Z, including
  // non-ASCII ones, must match exactly.
  if (key.size() != word.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

}  // namespace

// An empty object or an empty array passes. Any other JSON type, such as a string or a number,
// fails.
std::expected<void, std::string> check_choice_criteria(const json::Value& criteria) {
  if (const json::Object* options = criteria.if_object()) {
    for (const auto& [name, description] : *options) {
      if (!description.is_null() && !description.is_string())
        return std::unexpected("choice \"" + name + "\" description must be a string or null");
    }
    return {};
  }
  if (const json::Array* names = criteria.if_array()) {
    for (const json::Value& name : *names) {
      if (!name.is_string()) return std::unexpected(std::string("choice names in list form must be strings"));
    }
    return {};
  }
  return std::unexpected(std::string("choice \"criteria\" must be an object or an array"));
}

std::expected<void, std::string> check_score_criteria(const json::Array& criteria) {
  for (const json::Value& level : criteria) {
    if (!level.is_string() && !level.is_object())
      return std::unexpected(std::string("score criteria items must be strings or objects"));
  }
  return {};
}

// Keys such as "TRUE" and "True" count as "true". Each value is copied under the lower-case
// outcome name.
std::expected<std::optional<json::Value>, std::string> read_noul_criteria(const json::Value* criteria) {
  if (criteria == nullptr || criteria->is_null()) return std::nullopt;
  const json::Object* members = criteria->if_object();
  if (members == nullptr) return std::unexpected(std::string("noul \"criteria\" must be an object"));

  json::Object result;
  const std::string* true_key = nullptr;  // the member that named each outcome, as written
  const std::string* false_key = nullptr;
  for (const auto& [key, value] : *members) {
    const std::string** named_by = nullptr;
    const char* outcome = nullptr;
    if (equals_ascii_nocase(key, "true")) {
      named_by = &true_key;
      outcome = "true";
    } else if (equals_ascii_nocase(key, "false")) {
      named_by = &false_key;
      outcome = "false";
    } else {
      return std::unexpected("noul criteria key \"" + key + "\" must be \"true\" or \"false\"");
    }
    // A second key for an outcome already seen fails. For "True" followed by "true", the message
    // names both, in the order the object yields them.
    if (*named_by != nullptr)
      return std::unexpected("noul criteria has both \"" + **named_by + "\" and \"" + key + "\" keys");
    *named_by = &key;
    result.emplace(outcome, value);
  }
  std::optional<json::Value> normalised(std::in_place, std::move(result));
  return normalised;
}

std::expected<std::unordered_map<std::string, std::string>, std::string> noul_criteria_texts(
    const json::Value* criteria) {
  auto normalised = read_noul_criteria(criteria);
  if (!normalised) return std::unexpected(std::move(normalised.error()));
  std::unordered_map<std::string, std::string> texts;
  // Absent or null criteria give an empty map rather than an error.
  if (!*normalised) return texts;
  for (const auto& [outcome, description] : (*normalised)->as_object()) {
    if (description.is_null()) continue;
    // The empty text is skipped like null. Every other value, including numbers and objects, is
    // turned into prompt text.
    if (const std::string* s = description.if_string(); s != nullptr && s->empty()) continue;
    texts.emplace(outcome, value_to_prompt_text(description));
  }
  return texts;
}

std::vector<std::string> criteria_keys(const json::Value* criteria) {
  std::vector<std::string> keys;
  // A null pointer and a non-object value are handled the same way: both give no keys.
  const json::Object* members = criteria != nullptr ? criteria->if_object() : nullptr;
  if (members == nullptr) return keys;
  keys.reserve(members->size());
  for (const auto& [key, value] : *members) keys.push_back(key);
  return keys;
}

}  // namespace hemlat
