// The decision requests the gateway benchmarks send, from small ones to bodies at the size
// limit that are costly to parse, and what a right reply to each is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http_client.h"

namespace hemlat::bench {

// The gateway's body limit: the largest body it takes in.
inline constexpr std::size_t kLargeBody = 8 * 1024 * 1024;

// {"state":"xxx…"}: one JSON string as the state and no questions, exactly `size` bytes (at
// least 13); the gateway refuses it after the parse.
std::string one_string_state_body(std::size_t size);

// {<members>"state":[[],[],…]}, padded with blanks before the closing brace to exactly `size`
// bytes: the array of empty arrays that fits, or of copies of `element` (JSON text) when given.
// `members` is empty or JSON members each followed by a comma (see noul_decision_members);
// without "questions" the gateway refuses it after the parse.
std::string array_state_body(std::size_t size, std::string_view members = {},
                             std::string_view element = "[]");

// [[0,0,…],[0,0,…],…,0 0], padded with blanks to exactly `size` bytes (at least 64): rows of 18
// numbers, then two numbers without a comma between them, an error that only the end of the
// text shows. The gateway refuses it as invalid JSON once it has read all of it.
std::string broken_rows_body(std::size_t size);

// The members of a decision of `model` ("pell", "dorra") with the one noul question "on", each
// followed by a comma, to put before a state.
std::string noul_decision_members(std::string_view model);

// A small decision of `model` ("pell", "dorra"): the state "on" and the one noul question "on".
std::string small_decision(std::string_view model);

// `outcome` for a report: its status and the start of its body, or why there was no reply.
std::string shortened(const Outcome& outcome);

// Whether `outcome` is the refusal of a body that is not JSON: 400 "invalid_json".
bool refused_as_invalid_json(const Outcome& outcome);

// Whether `outcome` is the refusal of a decision without questions: 400 "invalid_request"
// "missing \"questions\" object".
bool refused_for_missing_questions(const Outcome& outcome);

// Whether `outcome` is a 200 decision reply of the local model `model_id` ("pell-1.0.0") that
// answers the noul question "on" (see noul_decision_members).
bool answered_noul(const Outcome& outcome, std::string_view model_id);

}  // namespace hemlat::bench
