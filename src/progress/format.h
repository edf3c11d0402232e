// Byte counts and durations as text for people.
#pragma once

#include <cstdint>
#include <string>

namespace hemlat::progress {

// "{n} B" below 1024, else one decimal of the largest fitting unit of KiB, MiB and GiB
// (1536 -> "1.5 KiB", 1048575 -> "1024.0 KiB": the unit is chosen before rounding).
std::string format_bytes(std::uint64_t bytes);

// "{s}s" below a minute, else "{m}m{ss}s" with two-digit seconds (3725 -> "62m05s").
std::string format_duration(std::uint64_t seconds);

}  // namespace hemlat::progress
