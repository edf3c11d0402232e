// One encoded sequence on its way through truncation and post-processing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hemlat::tok {

// The ids of one text with their type ids and token strings. The token strings are named only
// once the text is cut to what a truncation keeps; from then on all three have one length.
struct Part {
  std::vector<std::uint32_t> ids, type_ids;
  std::vector<std::string> tokens;
};

}  // namespace hemlat::tok
