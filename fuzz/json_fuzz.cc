// The JSON reader on arbitrary bytes. Whatever it accepts must survive a round trip through
// either writer unchanged, and the writers must emit valid UTF-8.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "json/parse.h"
#include "json/write.h"

namespace {

void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

void check_round_trip(const hemlat::json::Value& value, const std::string& written) {
  // simdjson's validator is independent of the writer's own UTF-8 handling.
  if (!simdjson::validate_utf8(written.data(), written.size())) fail("written text is not valid UTF-8", written);
  auto again = hemlat::json::parse(written);
  if (!again) fail(("written text does not parse: " + again.error()).c_str(), written);
  if (!(*again == value)) fail("written text parses to another value", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = hemlat::json::parse(text);
  if (!value) return 0;
  const std::string compact = hemlat::json::write_compact(*value);
  check_round_trip(*value, compact);
  check_round_trip(*value, hemlat::json::write_indented(*value));
  // The compact form is a fixed point: writing what was read back gives the same text.
  if (hemlat::json::write_compact(*hemlat::json::parse(compact)) != compact) fail("compact form is not stable", compact);
  return 0;
}
