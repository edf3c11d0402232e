// Process-wide settings of model-hub downloads: where the hub is and how long one exchange may
// take. Both have built-in values; tests and the hemlat-hub-fetch tool replace them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hemlat::hub {

inline constexpr std::string_view kDefaultHubAddress = "https://huggingface.co";
inline constexpr std::uint32_t kDefaultHubDeadlineSecs = 600;

// The hub's scheme and host, without a trailing "/". Thread-safe.
std::string hub_address();
void set_hub_address(std::string_view address);

// The deadline of one whole exchange (request sent to last body byte read), in seconds.
std::uint32_t hub_deadline_secs();
void set_hub_deadline_secs(std::uint32_t seconds);

}  // namespace hemlat::hub
