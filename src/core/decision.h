// The in-memory types of one decision: questions, answers, usage and the decision itself.
// Plain value types: every text is owned, every collection owns its entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "json/value.h"

namespace hemlat {

// The question kinds, held as text in a Question.
namespace question_kind {
inline constexpr const char* kChoice = "choice";
inline constexpr const char* kScore = "score";
inline constexpr const char* kNoul = "noul";
}  // namespace question_kind

struct Question {
  std::string name;          // key in the request's "questions" object
  std::string kind;          // "choice", "score" or "noul"
  std::string instructions;  // empty when the request gives none
  std::optional<float> temperature;
  std::optional<json::Value> criteria;
};

using ProbabilityMap = std::unordered_map<std::string, float>;
using LegendMap = std::unordered_map<std::string, std::string>;

struct Answer {
  struct Noul {
    float noul = 0;
  };
  struct Choice {
    std::string choice;
    float confidence = 0;
    ProbabilityMap probabilities;
  };
  struct Score {
    float score = 0;
    float confidence = 0;
    ProbabilityMap probabilities;
    LegendMap legend;
  };
  std::variant<Noul, Choice, Score> value;
};

// Answers of one decide call by question name.
using AnswerMap = std::unordered_map<std::string, Answer>;

struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double cost = 0;
};

struct Decision {
  std::optional<Usage> usage;  // only when a remote service reported it
  std::string model;           // the resolved model id
  std::string backend;         // the provider name that answered
  AnswerMap answers;
};

}  // namespace hemlat
