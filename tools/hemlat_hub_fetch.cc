// hemlat-hub-fetch HUB_ADDRESS CACHE_DIR REPO_ID FILE [--deadline-secs N]
// hemlat-hub-fetch --help
//
// Fetches one file of a model-hub repository through the library's cache and downloader, against
// the given hub address and cache root. Prints the local path on standard output, or the error
// with its causes on standard error and exits with 1. Progress goes to standard error. --help
// prints the usage on standard output and exits with 0; any other argument that begins with "-"
// is refused as an unknown option.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "hub/cache.h"
#include "hub/download.h"
#include "hub/hub_settings.h"

namespace {

constexpr std::string_view kUsage =
    "usage: hemlat-hub-fetch HUB_ADDRESS CACHE_DIR REPO_ID FILE [--deadline-secs N]\n";

int usage_error(std::string_view message) {
  std::cerr << "Error: " << message << "\n" << kUsage;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> positional;
  std::uint32_t deadline = hemlat::hub::kDefaultHubDeadlineSecs;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--deadline-secs") {
      if (i + 1 >= argc) return usage_error("--deadline-secs needs a value");
      const std::string_view value = argv[++i];
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), deadline);
      if (ec != std::errc() || end != value.data() + value.size() || deadline == 0) {
        return usage_error("invalid --deadline-secs: " + std::string(value));
      }
    } else if (arg.starts_with("-")) {
      return usage_error("unknown option " + std::string(arg));
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 4) return usage_error("expected four arguments");

  hemlat::hub::set_hub_address(positional[0]);
  hemlat::hub::set_cache_dir_override(positional[1]);
  hemlat::hub::set_hub_deadline_secs(deadline);
  auto path = hemlat::hub::hub_fetch_file(positional[2], positional[3]);
  if (!path) {
    std::cerr << path.error().report();
    return 1;
  }
  std::cout << path->string() << "\n";
  return 0;
}
