/*
 * Turns the text of nubo's decision configuration into a NuboConfig in one pass: parse, require a
 * numeric temperature, require a codes array, then copy its string elements in order. The first
 * missing field ends the call with its own error.
 */
#include "models/nubo/config.h"

#include <optional>

#include "core/narrow.h"
#include "json/parse.h"

namespace hemlat::nubo {

Chained<NuboConfig> nubo_config_from_text(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(ChainError(std::move(doc.error())).context("parse decision_config.json"));

  const json::Value* temperature = doc->find("temperature");
  // as_f64 gives no value for a present non-number, so that case reports the same error as an
  // absent field.
  const std::optional<double> t = temperature != nullptr ? temperature->as_f64() : std::nullopt;
  if (!t) return std::unexpected(ChainError("missing temperature"));

  const json::Value* codes = doc->find("codes");
  if (codes == nullptr || !codes->is_array()) return std::unexpected(ChainError("missing codes"));
  // The 64-bit value, rounded to 32 bits.
  NuboConfig config{narrow_to_float(*t), {}};
  for (const json::Value& code : codes->as_array())
    if (const std::string* s = code.if_string()) config.codes.push_back(*s);
  return config;
}

}  // namespace hemlat::nubo
