#include "models/pell/calibration.h"

#include <gtest/gtest.h>

#include "models/pell/model.h"

namespace hemlat::pell {
namespace {

// Only a JSON number under "temperature" calibrates; everything else keeps the built-in value.
TEST(PellCalibration, TemperatureFromTheFileText) {
  const std::pair<const char*, float> cases[] = {
      {R"({"temperature": 0.8})", 0.8f},
      {R"({"temperature": -2, "other": 1})", -2.0f},  // used unchanged
      {"{\"temperature\": 1.5}\n", 1.5f},
      {R"({"temperature": "0.8"})", kDefaultTemperature},
      {R"({"temperature": null})", kDefaultTemperature},
      {R"({})", kDefaultTemperature},
      {R"([{"temperature": 0.8}])", kDefaultTemperature},
      {"null\n", kDefaultTemperature},
      {R"({"temperature": 0.8)", kDefaultTemperature},
      {"", kDefaultTemperature},
  };
  for (auto [text, want] : cases) EXPECT_EQ(calibration_temperature(text), want) << text;
}

}  // namespace
}  // namespace hemlat::pell
