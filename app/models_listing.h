// The model listing's alias lookup.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace hemlat::app {

// Examines MODEL_ALIASES from `cursor` on, advancing past each alias examined, and returns the
// first alias that resolves to exactly `model_id`, or none when the table is exhausted.
std::optional<std::string_view> next_alias_of(std::size_t& cursor, std::string_view model_id);

}  // namespace hemlat::app
