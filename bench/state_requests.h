// Decisions on large states: a state filled to a size, nested or flat, with one choice question
// or with many questions, and what a right reply to each is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http_client.h"

namespace hemlat::bench {

// What fills the innermost array of a state.
enum class Filler {
  digits,         // 0,1,2,…,9,0,… : two bytes an element, the most lines per byte when indented
  counting,       // 0,1,2,…,9,10,11,… : the integers in turn
  short_strings,  // "ok","no","late",… : words of two to four letters
};

// A state of exactly `size` bytes: `depth` levels of nesting, i.e. depth - 1 objects
// {"a":{"a":…}} around an array of `filler` (blanks before its closing bracket make up the
// last bytes). Depth 1 is the bare array. `size` must leave room for the nesting.
std::string filled_state(std::size_t size, int depth, Filler filler);

// {"model":"<model>","questions":{…},"state":<state>}.
std::string state_decision(std::string_view model, std::string_view questions, std::string_view state);

// The size of state that makes state_decision(model, questions, state) exactly `body_size` bytes.
std::size_t state_size_for_body(std::size_t body_size, std::string_view model, std::string_view questions);

// The questions object with the one choice question "intent" of three options, in the object
// form that every local model takes.
std::string intent_question();

// A questions object of `count` questions named "q1" to "q<count>", noul and two-option choice
// questions in turn.
std::string numbered_questions(std::size_t count);

// Whether `outcome` is a 200 local decision reply that answers the question "intent".
bool answered_intent(const Outcome& outcome);

// Whether `outcome` is nubo's refusal of a prompt past its 512 tokens.
bool refused_past_prompt_limit(const Outcome& outcome);

}  // namespace hemlat::bench
