// The readers of the model configuration files on arbitrary bytes, each input read as pell's
// "calibration.json", dorra's "rl_agent_config.json" and nubo's "decision_config.json". A file
// that only tunes a model never fails its load: a text that is not JSON keeps the built-in
// values, and dorra's temperatures stay finite and within their clamp. nubo's configuration
// fails with one of its messages or gives codes of valid UTF-8.
#include <simdjson.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/parse.h"
#include "models/dorra/model.h"
#include "models/nubo/config.h"
#include "models/pell/calibration.h"
#include "models/pell/model.h"

namespace {

[[noreturn]] void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "model config fuzz: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool is_clamped_temperature(float t) { return std::isfinite(t) && t >= 0.5f && t <= 5.0f; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto json = hemlat::json::parse(text);

  const float calibration = hemlat::pell::calibration_temperature(text);
  if (!json && calibration != hemlat::pell::kDefaultTemperature) fail("pell calibrated from a text that is not JSON", text);

  hemlat::dorra::KindTemperatures kinds = hemlat::dorra::kBuiltinKindTemperatures;
  hemlat::dorra::TemperatureMap by_options = hemlat::dorra::builtin_temperature_by_options();
  if (json) hemlat::dorra::apply_dorra_config(*json, kinds, by_options);
  for (float t : kinds)
    if (!is_clamped_temperature(t)) fail("a dorra kind temperature outside [0.5, 5]", text);
  for (const auto& [key, t] : by_options) {
    if (!is_clamped_temperature(t)) fail("a dorra temperature outside [0.5, 5]", key);
    if (!simdjson::validate_utf8(key.data(), key.size())) fail("a dorra temperature key that is not UTF-8", key);
  }

  auto nubo = hemlat::nubo::nubo_config_from_text(text);
  if (nubo) {
    if (!json) fail("nubo configured from a text that is not JSON", text);
    for (const std::string& code : nubo->codes)
      if (!simdjson::validate_utf8(code.data(), code.size())) fail("a nubo code that is not UTF-8", code);
  } else {
    const std::string message = nubo.error().joined();
    if (!message.starts_with("parse decision_config.json: ") && message != "missing temperature" &&
        message != "missing codes")
      fail("a nubo configuration failure of another form", message);
    if (message.starts_with("parse") == static_cast<bool>(json)) fail("nubo's parse failure disagrees with the parser", message);
  }
  return 0;
}
