/*
 * Builds decision bodies of an exact byte size for the state benchmark. state_size_for_body
 * measures the body's fixed bytes, filled_state pads a nested or flat state to exactly the rest,
 * and state_decision joins model, questions and state. answered_intent and
 * refused_past_prompt_limit then judge the reply.
 */
#include "state_requests.h"

#include <array>

namespace hemlat::bench {

std::string filled_state(std::size_t size, int depth, Filler filler) {
  static constexpr std::array<std::string_view, 8> kWords = {
      R"("ok")", R"("no")", R"("late")", R"("red")", R"("blue")", R"("yes")", R"("soon")", R"("far")"};
  std::string state;
  state.reserve(size);
  // Each level above the first opens one {"a": of five bytes, so depth 3 starts with {"a":{"a":[
  // before any element.
  for (int level = 1; level < depth; ++level) state += R"({"a":)";
  state += '[';
  // Depth 3 gives closing = 3: the array's "]" and the two objects' "}", all reserved at the end.
  const std::size_t closing = 1 + static_cast<std::size_t>(depth - 1);  // "]" and the objects' "}"
  const std::size_t end = size - closing;
  for (std::size_t i = 0;; ++i) {
    // With digits, i % 10 keeps every element one byte; counting lets elements grow with i.
    const std::string number = std::to_string(filler == Filler::digits ? i % 10 : i);
    const std::string_view element = filler == Filler::short_strings ? kWords[i % kWords.size()] : number;
    const std::size_t comma = i == 0 ? 0 : 1;
    // The loop stops at the first element that does not fit. Example: size 20, depth 1, digits:
    // end is 19, "[0,1,…,8" reaches 18 bytes, ",9" would make 20, so it breaks.
    if (state.size() + comma + element.size() > end) break;
    if (comma != 0) state += ',';
    state += element;
  }
  // The blanks fill the gap left by that break (one blank in the example), so the state is always
  // exactly `size` bytes.
  state.append(end - state.size(), ' ');
  state += ']';
  state.append(closing - 1, '}');
  return state;
}

std::string state_decision(std::string_view model, std::string_view questions, std::string_view state) {
  std::string body = R"({"model":")";
  body += model;
  body += R"(","questions":)";
  body += questions;
  body += R"(,"state":)";
  body += state;
  body += '}';
  return body;
}

std::size_t state_size_for_body(std::size_t body_size, std::string_view model, std::string_view questions) {
  // An empty state leaves only the body's fixed bytes, so the difference is the state size;
  // body_size must be at least those bytes.
  return body_size - state_decision(model, questions, {}).size();
}

std::string intent_question() {
  return R"({"intent":{"type":"choice","instructions":"What does the customer want?",)"
         R"("criteria":{"refund":"wants the money back","track":"wants to know where the parcel is",)"
         R"("cancel":null}}})";
}

std::string numbered_questions(std::size_t count) {
  std::string questions = "{";
  for (std::size_t i = 1; i <= count; ++i) {
    if (i > 1) questions += ',';
    questions += "\"q" + std::to_string(i) + "\":";
    questions += i % 2 == 1 ? R"({"type":"noul","instructions":"Is it on?"})"
                            : R"({"type":"choice","criteria":{"yes":null,"no":null}})";
  }
  questions += '}';
  return questions;
}

bool answered_intent(const Outcome& outcome) {
  // starts_with requires "answers" to be the reply's first member and "intent" its first answer.
  return outcome.status == 200 && outcome.body.starts_with(R"({"answers":{"intent":{"choice":")") &&
         outcome.body.find(R"("backend":"local")") != std::string::npos;
}

bool refused_past_prompt_limit(const Outcome& outcome) {
  // Any non-200 reply carrying this message counts, whatever its status.
  return outcome.replied() && outcome.status != 200 &&
         outcome.body.find("nubo prompt exceeds the 512-token limit") != std::string::npos;
}

}  // namespace hemlat::bench
