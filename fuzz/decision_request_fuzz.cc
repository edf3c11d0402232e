// The decision request reader and the question parser on arbitrary JSON bytes: any document the
// JSON reader accepts is read as a request body, as a "questions" object and as the body's own
// "questions" member; each gives a value or a message, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "decision_request.h"
#include "json/parse.h"
#include "questions.h"

namespace {

void check_questions(const hemlat::json::Value& questions) {
  auto parsed = hemlat::app::parse_questions(questions);
  if (!parsed) {
    if (parsed.error().empty()) {
      std::fprintf(stderr, "question parsing failed without a message\n");
      std::abort();
    }
    return;
  }
  // One question per member of the object, nothing for anything else.
  const auto* members = questions.if_object();
  if (parsed->size() != (members ? members->size() : 0)) {
    std::fprintf(stderr, "%zu questions parsed from %zu members\n", parsed->size(), members ? members->size() : 0);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = hemlat::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  check_questions(*value);
  if (const auto* member = value->find("questions")) check_questions(*member);
  auto request = hemlat::app::read_decision_request(std::move(*value));
  if (!request && request.error().empty()) {
    std::fprintf(stderr, "decision request refused without a message\n");
    std::abort();
  }
  return 0;
}
