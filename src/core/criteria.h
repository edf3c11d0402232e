// The criteria of the three question kinds: the checks applied when a request is parsed, the
// normalised form of noul criteria, and small readers used by the local models.
//
// Choice criteria: an object from option name to description (a text or null), or a list of
// option names. Score criteria: a list of levels, each a text or an object. Noul criteria: absent,
// null, or an object with at most one member per outcome, keyed "true" or "false" in any ASCII
// letter case. Every failure is a plain message naming the first offending member in key order
// (or item in list order). Pure functions, safe on any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "json/value.h"

namespace hemlat {

// Fails when an object member is neither a text nor null, when a list holds a non-text, or when
// the criteria are neither an object nor a list.
std::expected<void, std::string> check_choice_criteria(const json::Value& criteria);

// Fails at the first item that is neither a text nor an object (object members are not examined).
std::expected<void, std::string> check_score_criteria(const json::Array& criteria);

// The normalised noul criteria: an object whose keys are exactly "true" and/or "false" (lower
// case), each holding the value of the member that named it. None when the criteria are absent
// (nullptr) or null. Fails on a non-object, a key that names no outcome, or two keys that name
// the same outcome.
std::expected<std::optional<json::Value>, std::string> read_noul_criteria(const json::Value* criteria);

// The descriptions of the noul outcomes ("true", "false") in prompt text; members that are null
// or the empty text are left out. No criteria give an empty map; failures are those of
// read_noul_criteria.
std::expected<std::unordered_map<std::string, std::string>, std::string> noul_criteria_texts(
    const json::Value* criteria);

// The keys of object criteria in key order; empty for anything else (absent, null, a list).
std::vector<std::string> criteria_keys(const json::Value* criteria);

// The same readers over a question's stored criteria.
inline std::expected<std::optional<json::Value>, std::string> read_noul_criteria(
    const std::optional<json::Value>& criteria) {
  return read_noul_criteria(criteria ? &*criteria : nullptr);
}
inline std::expected<std::unordered_map<std::string, std::string>, std::string> noul_criteria_texts(
    const std::optional<json::Value>& criteria) {
  return noul_criteria_texts(criteria ? &*criteria : nullptr);
}
inline std::vector<std::string> criteria_keys(const std::optional<json::Value>& criteria) {
  return criteria_keys(criteria ? &*criteria : nullptr);
}

}  // namespace hemlat
