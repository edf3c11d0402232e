/*
 * Turns each member of a decision's "questions" object into a Question. The kind comes from
 * "type", or from which members are present. The criteria are checked for that kind and moved into
 * the Question, and instructions and temperature are copied when they are usable. parse_questions
 * stops at the first bad member and returns its message.
 */
#include "questions.h"

#include "core/criteria.h"
#include "core/narrow.h"

namespace hemlat::app {
namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

json::Value* find_member(json::Object& members, std::string_view key) {
  const auto found = members.find(key);
  return found == members.end() ? nullptr : &found->second;
}

// The kind given by "type", or inferred from which members are present; none when neither.
std::optional<std::string> question_kind_of(const json::Value& question) {
  // A "type" that is not text is ignored, and the kind is inferred instead.
  if (const json::Value* type = question.find("type"); type != nullptr && type->is_string())
    return type->as_string();
  const json::Value* criteria = question.find("criteria");
  const bool has_instructions = question.find("instructions") != nullptr;
  // With instructions, any criteria, even a non-array, make a choice. A score needs array
  // criteria, so non-array criteria without instructions give no kind.
  if (criteria != nullptr && has_instructions) return question_kind::kChoice;
  if (criteria != nullptr && criteria->is_array()) return question_kind::kScore;
  if (criteria == nullptr && has_instructions) return question_kind::kNoul;
  return std::nullopt;
}

std::expected<Question, std::string> parse_question(const std::string& name, json::Value& value) {
  if (!value.is_object()) return std::unexpected("question " + quoted(name) + " must be an object");

  Question q;
  q.name = name;
  std::optional<std::string> kind = question_kind_of(value);
  if (!kind) return std::unexpected("question " + quoted(name) + " missing \"type\"");
  q.kind = std::move(*kind);

  // Criteria kept are moved out of the question once checked: a large list is never held twice.
  json::Value* criteria = value.is_object() ? find_member(value.as_object(), "criteria") : nullptr;
  if (q.kind == question_kind::kChoice) {
    if (criteria == nullptr) return std::unexpected("question " + quoted(name) + " needs criteria");
    if (auto checked = check_choice_criteria(*criteria); !checked) return std::unexpected(checked.error());
    q.criteria = std::move(*criteria);
  } else if (q.kind == question_kind::kScore) {
    if (criteria == nullptr || !criteria->is_array())
      return std::unexpected("question " + quoted(name) + " needs criteria list");
    if (auto checked = check_score_criteria(criteria->as_array()); !checked)
      return std::unexpected(checked.error());
    q.criteria = std::move(*criteria);
  } else if (q.kind == question_kind::kNoul) {
    // Criteria may be null here, since a noul question is inferred without them; the pointer is
    // passed on as it is.
    auto normalised = read_noul_criteria(criteria);
    if (!normalised) return std::unexpected("question " + quoted(name) + ": " + normalised.error());
    q.criteria = std::move(*normalised);
  } else {
    // Reached only through an explicit "type" text outside the three kinds, since inference yields
    // only those kinds.
    return std::unexpected("question " + quoted(name) + " has unknown type " + quoted(q.kind));
  }

  // Instructions that are not text are left unset rather than refused.
  if (const json::Value* instructions = value.find("instructions");
      instructions != nullptr && instructions->is_string())
    q.instructions = instructions->as_string();
  if (const json::Value* temperature = value.find("temperature"); temperature != nullptr) {
    // as_f64 gives only finite values, rounded here to the nearest 32-bit float.
    if (std::optional<double> t = temperature->as_f64()) q.temperature = narrow_to_float(*t);
  }
  return q;
}

}  // namespace

std::expected<std::vector<Question>, std::string> parse_questions(json::Value questions) {
  if (!questions.is_object()) return std::unexpected(std::string("missing \"questions\" object"));
  json::Object& members = questions.as_object();
  std::vector<Question> out;
  // Each member yields one Question or ends the parse, so the list never needs more than this.
  out.reserve(members.size());
  for (auto& [name, value] : members) {
    auto question = parse_question(name, value);
    // The first failing member ends the parse; questions already read are dropped with the vector.
    if (!question) return std::unexpected(std::move(question.error()));
    out.push_back(std::move(*question));
  }
  return out;
}

}  // namespace hemlat::app
