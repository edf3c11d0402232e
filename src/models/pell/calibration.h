// Reading pell's optional "calibration.json".
#pragma once

#include <string_view>

namespace hemlat::pell {

// The calibration temperature of the file's text: the 32-bit float nearest to the number under
// "temperature", used without any range check, or kDefaultTemperature when the text is not JSON
// or that member is missing or no number. Never fails.
float calibration_temperature(std::string_view text);

}  // namespace hemlat::pell
