/*
 * Turns byte counts and second counts into short text for progress lines. Both functions are pure
 * and format the scaled case with snprintf into a fixed stack buffer.
 */
#include "progress/format.h"

#include <cstdio>

namespace hemlat::progress {

std::string format_bytes(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr std::uint64_t kMiB = kKiB * 1024;
  constexpr std::uint64_t kGiB = kMiB * 1024;
  const char* unit = nullptr;
  double scaled = 0;
  // Units are tested from the largest down, and the first threshold the count reaches wins:
  // 1048575 is below kMiB, so it lands on KiB and prints as "1024.0 KiB".
  if (bytes >= kGiB) {
    unit = "GiB";
    scaled = static_cast<double>(bytes) / static_cast<double>(kGiB);
  } else if (bytes >= kMiB) {
    unit = "MiB";
    scaled = static_cast<double>(bytes) / static_cast<double>(kMiB);
  } else if (bytes >= kKiB) {
    unit = "KiB";
    scaled = static_cast<double>(bytes) / static_cast<double>(kKiB);
  } else {
    return std::to_string(bytes) + " B";
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", scaled, unit);
  return buf;
}

std::string format_duration(std::uint64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + "s";
  char buf[48];
  // Minutes are never folded into hours, so 3725 gives "62m05s".
  std::snprintf(buf, sizeof buf, "%llum%02llus", static_cast<unsigned long long>(seconds / 60),
                static_cast<unsigned long long>(seconds % 60));
  return buf;
}

}  // namespace hemlat::progress
