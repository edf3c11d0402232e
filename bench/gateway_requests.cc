/*
 * Builds the request bodies the gateway benchmarks send and checks the replies expected to them.
 * Each body builder reserves `size` once, writes its fixed JSON framing and fills the remainder
 * with 'x' characters, array elements or blanks, so the result is exactly `size` bytes.
 * noul_decision_members is shared by small_decision and, through `members`, by array_state_body.
 * The predicates compare an Outcome's status and body text with literal replies.
 */
#include "gateway_requests.h"

namespace hemlat::bench {

std::string one_string_state_body(std::size_t size) {
  const std::string_view head = R"({"state":")";
  const std::string_view tail = R"("})";
  std::string body;
  body.reserve(size);
  body += head;
  // The filler is whatever the 10-byte head and the 2-byte tail leave: for size 16 it is 4 x's,
  // giving {"state":"xxxx"}.
  body.append(size - head.size() - tail.size(), 'x');
  body += tail;
  return body;
}

std::string array_state_body(std::size_t size, std::string_view members, std::string_view element) {
  std::string body;
  body.reserve(size);
  body += '{';
  body += members;
  body += R"("state":[)";
  // n elements take (length + 1)n - 1 bytes (the elements and the commas between them); "]}"
  // close the body.
  const std::size_t elements = (size - body.size() - 2 + 1) / (element.size() + 1);
  // For size 20 with no members, the body so far is {"state":[ (10 bytes), so (20 - 10 - 2 + 1) /
  // 3 = 3 elements: "[],[],[]" is 8 bytes, and "]}" brings the body to exactly 20.
  for (std::size_t i = 0; i < elements; ++i) {
    if (i > 0) body += ',';
    body += element;
  }
  body += ']';
  // The blanks fill the bytes that the integer division left over, so the '}' lands at the last of
  // `size` bytes.
  body.append(size - body.size() - 1, ' ');
  body += '}';
  return body;
}

std::string broken_rows_body(std::size_t size) {
  constexpr std::string_view kRow = "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],";
  constexpr std::string_view kEnd = "0 0]";
  std::string body = "[";
  body.reserve(size);
  while (body.size() + kRow.size() + kEnd.size() <= size) body += kRow;
  body += kEnd;
  body.append(size - body.size(), ' ');
  return body;
}

std::string noul_decision_members(std::string_view model) {
  std::string members = R"("model":")";
  members += model;
  members += R"(","questions":{"on":{"type":"noul","instructions":"Is it on"}},)";
  return members;
}

std::string small_decision(std::string_view model) {
  std::string body = "{";
  body += noul_decision_members(model);
  body += R"("state":"on"})";
  return body;
}

bool refused_as_invalid_json(const Outcome& outcome) {
  // Only the prefix up to "invalid JSON: " is compared; the rest of the message is not checked.
  return outcome.status == 400 &&
         outcome.body.starts_with(R"({"code":"invalid_json","error":"invalid JSON: )");
}

std::string shortened(const Outcome& outcome) {
  // Without a reply, the failure text stands alone; otherwise the body is cut to its first 120
  // bytes so that a large reply stays one short report line.
  if (!outcome.replied()) return outcome.failure;
  return std::to_string(outcome.status) + " " + outcome.body.substr(0, 120);
}

bool refused_for_missing_questions(const Outcome& outcome) {
  // The whole body must match byte for byte.
  return outcome.status == 400 &&
         outcome.body == R"({"code":"invalid_request","error":"missing \"questions\" object"})";
}

bool answered_noul(const Outcome& outcome, std::string_view model_id) {
  std::string model_member = R"("model":")";
  model_member += model_id;
  // The model member must close the reply object, so it is matched with ends_with: for
  // "pell-1.0.0" the body has to end in "model":"pell-1.0.0"}.
  model_member += R"("})";
  return outcome.status == 200 && outcome.body.starts_with(R"({"answers":{"on":{"noul":)") &&
         outcome.body.find(R"("backend":"local")") != std::string::npos &&
         outcome.body.ends_with(model_member);
}

}  // namespace hemlat::bench
