// Full Unicode lower-casing (locale-independent, with the final-sigma rule).
#pragma once

#include <string>
#include <string_view>

namespace hemlat {

// The lower-case form of UTF-8 text; invalid sequences become U+FFFD.
std::string to_lower_unicode(std::string_view text);

}  // namespace hemlat
