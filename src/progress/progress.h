// Reports of the two slow things the library does for a caller: downloading a model file and
// building an ONNX session from one. Everything goes to the progress output (standard error).
//
// Each report picks one of three modes when it starts and keeps it:
//   off    HEMLAT_NO_PROGRESS is exactly "1", "true" or "yes": nothing is written;
//   drawn  the output is a terminal: a bar or spinner redrawn in place, cleared at the end;
//   plain  otherwise: one line per event.
// A report is used by the one thread that runs the download or load. Releasing a report without
// finishing it (the failure paths) clears its indicator and writes nothing more.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "progress/format.h"
#include "progress/indicator.h"

namespace hemlat::progress {

// Whether HEMLAT_NO_PROGRESS switches reporting off; read anew at every call.
bool progress_disabled();

struct DownloadProgress {
  std::optional<std::uint64_t> total;
  std::string file;  // the file's path inside the repository, as asked for
  std::string repo_id;
  std::chrono::steady_clock::time_point start;
  // The time of the last plain progress line; set in plain mode only.
  std::optional<std::chrono::steady_clock::time_point> last_line;
  std::unique_ptr<Indicator> indicator;  // drawn mode only
  std::uint64_t received = 0;
  bool plain = false;
};

struct LoadProgress {
  std::string name;  // the model file's final path component, shown in every line
  std::chrono::steady_clock::time_point start;
  std::unique_ptr<Indicator> indicator;  // drawn mode only
  bool plain = false;
};

// Starts a download report: a bar (known total) or turning spinner in drawn mode, or the line
// "downloading {file} from {repo_id}[ ({size})]" in plain mode.
DownloadProgress start_download_progress(std::string_view file, std::string_view repo_id,
                                         std::optional<std::uint64_t> total);

// Records `received` bytes so far. In plain mode writes a progress line when at least 15 whole
// seconds have passed since the last one (or the start). Cheap when nothing is due.
void update_download_progress(DownloadProgress& progress, std::uint64_t received);

// Clears the indicator and, unless reporting is now off, writes
// "downloaded {file} ({bytes}) from {repo_id} in {duration}".
void finish_download_progress(DownloadProgress& progress);

// The plain progress line of a download (with its line end) after `elapsed` since its start.
std::string download_progress_line(std::string_view file, std::uint64_t received,
                                   std::optional<std::uint64_t> total, std::chrono::nanoseconds elapsed);

// The name a load report shows for `path`: its final component (invalid UTF-8 replaced), or
// "model" when it has none.
std::string load_display_name(const std::filesystem::path& path);

// Starts a load report: the spinner "loading {name}" in drawn mode, the line
// "loading {name} into memory..." in plain mode.
LoadProgress start_load_progress(const std::filesystem::path& model_path);

// Clears the indicator and, in plain mode, writes "loaded {name} in {duration}".
void finish_load_progress(LoadProgress& progress);

}  // namespace hemlat::progress
