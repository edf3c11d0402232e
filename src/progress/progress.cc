/*
 * Starts, updates and finishes download and load reports. Each start call picks a mode once, from
 * the environment and from whether the output is a terminal. It stores either an Indicator (drawn
 * mode) or the plain flag, and later calls branch on those fields instead of picking again. Plain
 * mode writes whole lines through write_output. Drawn mode passes positions to the Indicator, and
 * the finish calls clear and drop it before any closing line.
 */
#include "progress/progress.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "core/utf8.h"
#include "progress/output.h"

namespace hemlat::progress {
namespace {

using Clock = std::chrono::steady_clock;

// Used when the total is known; the spinner template drops the bar, total and ETA because they
// need a length.
constexpr std::string_view kBarTemplate =
    "{spinner:.cyan} {msg} {bar:30.cyan/blue} {bytes}/{total_bytes} {bytes_per_sec} eta {eta}";
constexpr std::string_view kSpinnerTemplate = "{spinner:.cyan} {msg} {bytes} {bytes_per_sec}";
constexpr std::string_view kLoadTemplate = "loading {msg}";

enum class Mode { off, drawn, plain };

// The environment is checked first, so a disabled report stays off even on a terminal.
Mode pick_mode() {
  if (progress_disabled()) return Mode::off;
  return output_is_terminal() ? Mode::drawn : Mode::plain;
}

std::uint64_t whole_seconds_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
}

// Converts to an unsigned count by truncation: negative or not a number gives 0, a value beyond
// the range gives the largest count.
std::uint64_t saturating_u64(double v) {
  if (!(v > 0)) return 0;
  // 18446744073709551616.0 is 2^64, the first value past the uint64 range, so the cast below is
  // reached only for representable values. The !(v > 0) test above also catches NaN.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

bool progress_disabled() {
  const char* value = std::getenv("HEMLAT_NO_PROGRESS");
  if (value == nullptr) return false;
  const std::string_view v(value);
  return v == "1" || v == "true" || v == "yes";
}

DownloadProgress start_download_progress(std::string_view file, std::string_view repo_id,
                                         std::optional<std::uint64_t> total) {
  DownloadProgress p;
  p.start = Clock::now();
  p.file = std::string(file);
  p.repo_id = std::string(repo_id);
  p.total = total;
  switch (pick_mode()) {
    case Mode::off:
      break;
    case Mode::drawn:
      // Ticking is on only without a total, so the spinner turns. The bar is redrawn by
      // set_position.
      p.indicator = std::make_unique<Indicator>(total ? kBarTemplate : kSpinnerTemplate, p.file,
                                                total.value_or(0), /*tick=*/!total);
      break;
    case Mode::plain: {
      std::string line = "downloading " + p.file + " from " + p.repo_id;
      if (total) line += " (" + format_bytes(*total) + ")";
      line += "\n";
      write_output(line);
      p.plain = true;
      // Setting last_line to start makes the first periodic line come 15 whole seconds after the
      // start.
      p.last_line = p.start;
      break;
    }
  }
  return p;
}

void update_download_progress(DownloadProgress& p, std::uint64_t received) {
  p.received = received;
  if (p.indicator) {
    p.indicator->set_position(received);
    return;
  }
  // In off mode, neither an indicator nor the plain flag is set, so only received is recorded.
  if (!p.plain || !p.last_line) return;
  // Whole seconds are truncated, so 14.9 s counts as 14 and writes nothing; 15 s is the first that
  // writes.
  if (whole_seconds_since(*p.last_line) <= 14) return;
  p.last_line = Clock::now();
  write_output(download_progress_line(p.file, received, p.total, *p.last_line - p.start));
}

std::string download_progress_line(std::string_view file, std::uint64_t received,
                                   std::optional<std::uint64_t> total, std::chrono::nanoseconds elapsed) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  // Elapsed time is split into whole seconds plus the nanosecond remainder before converting to
  // double.
  const double t = static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1e9;
  // The 1 ms floor keeps an elapsed time of zero from dividing by zero.
  const double rate = static_cast<double>(received) / std::max(t, 0.001);
  const double mib_per_sec = std::max(rate * (1.0 / 1048576.0), 0.0);

  char speed[64];
  std::snprintf(speed, sizeof speed, "%.1f", mib_per_sec);
  std::string line = "downloading ";
  line.append(file).append(": ").append(format_bytes(received)).append(" (").append(speed);
  line.append(" MiB/s");
  if (total) {
    std::uint64_t percent = 100;
    // A total of 0, or a received count large enough that multiplying by 100 would overflow, shows
    // 100. Otherwise 512 MiB of 2048 MiB gives 25.
    if (*total != 0 && received <= std::numeric_limits<std::uint64_t>::max() / 100) {
      percent = received * 100 / *total;
    }
    line.append(", ").append(std::to_string(percent)).append("% of ").append(format_bytes(*total));
    const std::uint64_t remaining = *total > received ? *total - received : 0;
    // The rate is floored at 1 byte/s so the ETA stays finite, and saturating_u64 clamps what
    // remains.
    const double eta = static_cast<double>(remaining) / std::max(rate, 1.0);
    line.append(", eta ").append(format_duration(saturating_u64(eta)));
  }
  line.append(")\n");
  return line;
}

void finish_download_progress(DownloadProgress& p) {
  if (p.indicator) {
    p.indicator->clear();
    p.indicator.reset();
  }
  // The variable is read again here. A report is silent if reporting was switched off since it
  // started, and drawn mode writes this line after erasing the indicator.
  if (progress_disabled()) return;
  write_output("downloaded " + p.file + " (" + format_bytes(p.received) + ") from " + p.repo_id + " in " +
               format_duration(whole_seconds_since(p.start)) + "\n");
}

std::string load_display_name(const std::filesystem::path& path) {
  // The last component that names something: "." pieces and empty pieces (repeated or trailing
  // separators) are skipped; a path that ends in ".." or has no such piece names nothing.
  const std::string& text = path.native();
  std::string_view last;
  std::size_t i = 0;
  // The "<=" makes the loop look at the piece after the last "/", even an empty one.
  // "models/x.onnx/" gives "x.onnx", and the loop ends when slash reaches the end.
  while (i <= text.size()) {
    std::size_t slash = text.find('/', i);
    if (slash == std::string::npos) slash = text.size();
    const std::string_view piece(text.data() + i, slash - i);
    if (!piece.empty() && piece != ".") last = piece;
    i = slash + 1;
  }
  // "a/.." and "a/../" both end on "..", and "." or "" leaves last empty; each gives "model".
  if (last.empty() || last == "..") return "model";
  return utf8_lossy(last);
}

LoadProgress start_load_progress(const std::filesystem::path& model_path) {
  LoadProgress p;
  p.name = load_display_name(model_path);
  p.start = Clock::now();
  switch (pick_mode()) {
    case Mode::off:
      break;
    case Mode::drawn:
      p.indicator = std::make_unique<Indicator>(kLoadTemplate, p.name, 0, /*tick=*/true);
      break;
    case Mode::plain:
      write_output("loading " + p.name + " into memory...\n");
      p.plain = true;
      break;
  }
  return p;
}

void finish_load_progress(LoadProgress& p) {
  if (p.indicator) {
    p.indicator->clear();
    p.indicator.reset();
  }
  // Unlike a download, a drawn load ends with only the erased line and no closing message.
  if (p.plain) {
    write_output("loaded " + p.name + " in " + format_duration(whole_seconds_since(p.start)) + "\n");
  }
}

}  // namespace hemlat::progress
