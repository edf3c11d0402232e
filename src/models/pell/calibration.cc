/*
 * Reads the calibration temperature from JSON text, falling back to kDefaultTemperature when
 * parsing, lookup or float conversion fails.
 */
#include "models/pell/calibration.h"

#include "json/parse.h"
#include "models/pell/model.h"

namespace hemlat::pell {

float calibration_temperature(std::string_view text) {
  auto json = json::parse(text);
  if (!json) return kDefaultTemperature;
  const json::Value* t = json->find("temperature");
  if (t == nullptr) return kDefaultTemperature;
  return t->as_f32().value_or(kDefaultTemperature);
}

}  // namespace hemlat::pell
