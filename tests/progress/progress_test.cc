/*
 * Tests progress reporting in several parts. They cover the formatting of byte counts, durations
 * and download lines, the display name of a loaded file, and which HEMLAT_NO_PROGRESS values
 * switch reporting off. A shared table of whole-report scenarios is run three ways: through a
 * pipe, where plain lines are expected; on a pseudo-terminal, where the drawn output is replayed
 * onto a screen model; and with reporting off, where nothing may be written. Other tests move a
 * report's recorded instants back to check the fifteen-second pacing of plain lines. One test
 * forks a child to show that writing into a pipe with no reader does not end the process.
 */
#include "progress/progress.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "progress/capture.h"
#include "progress/output.h"
#include "support/env_guard.h"

namespace hemlat::progress {
namespace {

using hemlat::testing::EnvGuard;
using hemlat::testing::mask_durations;
using hemlat::testing::ProgressCapture;
using hemlat::testing::screen_after;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = kKiB * kKiB;
constexpr std::uint64_t kGiB = kMiB * kKiB;

// Counts under 1024 print whole bytes. From 1024 up, one decimal in KiB, MiB or GiB is shown, with
// GiB as the largest unit. 1048575 bytes reads "1024.0 KiB" because 1023.999 KiB rounds up after
// the unit is picked. UINT64_MAX is just under 2^34 GiB.
TEST(FormatBytes, Table) {
  const struct {
    std::uint64_t n;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {1073741823, "1024.0 MiB"},
      {1073741824, "1.0 GiB"},
      {5 * kGiB * 1024, "5120.0 GiB"},
      {UINT64_MAX, "17179869184.0 GiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_bytes(c.n), c.text) << c.n;
}

TEST(FormatDuration, Table) {
  const struct {
    std::uint64_t s;
    const char* text;
  } cases[] = {{0, "0s"}, {59, "59s"}, {60, "1m00s"}, {61, "1m01s"}, {3725, "62m05s"}};
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.s), c.text) << c.s;
}

// Only the exact lowercase spellings "1", "true" and "yes" switch reporting off. Other casing,
// surrounding spaces, the empty string, "0" and an unset variable leave it on.
TEST(ProgressDisabled, OnlyExactSpellingsSwitchOff) {
  const struct {
    std::optional<std::string> value;
    bool disabled;
  } cases[] = {
      {std::nullopt, false}, {"1", true},  {"true", true}, {"yes", true},   {"TRUE", false}, {"Yes", false},
      {"on", false},         {"0", false}, {"", false},    {" yes", false}, {"yes ", false},
  };
  for (const auto& c : cases) {
    // A fresh guard for each case restores the variable before the next case sets it.
    EnvGuard env;
    if (c.value) {
      env.set("HEMLAT_NO_PROGRESS", *c.value);
    } else {
      env.unset("HEMLAT_NO_PROGRESS");
    }
    EXPECT_EQ(progress_disabled(), c.disabled) << c.value.value_or("<unset>");
  }
}

TEST(DownloadProgressLine, Table) {
  const struct {
    std::uint64_t received;
    std::optional<std::uint64_t> total;
    std::chrono::nanoseconds elapsed;
    // Each expected line is a whole line ending in a newline.
    const char* line;
  } cases[] = {
      // Unknown size: no percentage, no eta.
      {3565158, std::nullopt, seconds(17), "downloading f: 3.4 MiB (0.2 MiB/s)\n"},
      {512 * kMiB, 1181116006, seconds(64),
       "downloading f: 512.0 MiB (8.0 MiB/s, 45% of 1.1 GiB, eta 1m16s)\n"},
      // A total of 0 counts as done.
      {0, 0, seconds(15), "downloading f: 0 B (0.0 MiB/s, 100% of 0 B, eta 0s)\n"},
      // More than announced: the percentage passes 100 and nothing remains.
      {200, 100, seconds(1), "downloading f: 200 B (0.0 MiB/s, 200% of 100 B, eta 0s)\n"},
      // received * 100 does not fit in 64 bits.
      {std::uint64_t{1} << 62, std::uint64_t{1} << 63, seconds(1),
       "downloading f: 4294967296.0 GiB (4398046511104.0 MiB/s, 100% of 8589934592.0 GiB, eta "
       "1s)\n"},
      // No time has passed: the rate divides by a millisecond.
      {kMiB, 2 * kMiB, seconds(0), "downloading f: 1.0 MiB (1000.0 MiB/s, 50% of 2.0 MiB, eta 0s)\n"},
      // Fractions of a second count in the rate.
      {3 * kMiB, std::nullopt, milliseconds(1500), "downloading f: 3.0 MiB (2.0 MiB/s)\n"},
  };
  // In the known-size case, 512 MiB over 64 s is 8.0 MiB/s and 512 MiB of 1181116006 bytes is 45%.
  // The remaining 614.4 MiB at 8 MiB/s takes 76.8 s, shown as 1m16s.
  for (const auto& c : cases) {
    EXPECT_EQ(download_progress_line("f", c.received, c.total, c.elapsed), c.line);
  }
}

// The last path component is shown. A trailing slash or "." falls back to the parent directory's
// name, while an empty path, "/", "." or a path ending in ".." shows "model". Bytes that are not
// valid UTF-8 become replacement characters.
TEST(LoadDisplayName, Table) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"/cache/snapshots/abc/model.onnx", "model.onnx"},
      {"dorra.onnx", "dorra.onnx"},
      {"/cache/dir/", "dir"},
      {"/cache/dir/.", "dir"},
      {"/", "model"},
      {"", "model"},
      {".", "model"},
      {"/cache/..", "model"},
      {"/m\xff.onnx", "m\xEF\xBF\xBD.onnx"},
      {"/m\xE2\x82.onnx", "m\xEF\xBF\xBD.onnx"},                    // a cut sequence is one replacement
      {"/m\xED\xA0\x80", "m\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(load_display_name(c.path), c.name) << c.path;
}

// What each mode writes for whole reports, as seen through a pipe (plain) or on a terminal.
struct Scenario {
  const char* name;
  std::function<void()> run;
  // Durations here are already masked to "Ns", as the plain-mode test compares them.
  const char* plain;                // everything written in plain mode
  // An empty vector means the terminal is left blank.
  std::vector<std::string> screen;  // what a terminal shows afterwards in drawn mode
};

// The list is built afresh on each call, since each run opens and ends its own report.
std::vector<Scenario> scenarios() {
  return {
      {"download of known size",
       [] {
         auto p = start_download_progress("tokenizer/tokenizer.json", "acc/repo", 10);
         update_download_progress(p, 4);
         update_download_progress(p, 10);
         finish_download_progress(p);
       },
       "downloading tokenizer/tokenizer.json from acc/repo (10 B)\n"
       "downloaded tokenizer/tokenizer.json (10 B) from acc/repo in Ns\n",
       {"downloaded tokenizer/tokenizer.json (10 B) from acc/repo in Ns"}},
      {"download of unknown size",
       [] {
         auto p = start_download_progress("model.onnx", "acc/repo", std::nullopt);
         update_download_progress(p, 2048);
         // On a terminal, the spinner keeps redrawing during the wait, so the final screen shows
         // that it was cleared.
         std::this_thread::sleep_for(milliseconds(200));  // the spinner turns meanwhile
         finish_download_progress(p);
       },
       "downloading model.onnx from acc/repo\n"
       "downloaded model.onnx (2.0 KiB) from acc/repo in Ns\n",
       {"downloaded model.onnx (2.0 KiB) from acc/repo in Ns"}},
      {"download released without finishing",
       [] {
         // p is destroyed at the end of the lambda without being finished. Only the opening line
         // reaches a pipe, and a terminal is left blank.
         auto p = start_download_progress("model.onnx", "acc/repo", 100);
         update_download_progress(p, 50);
       },
       "downloading model.onnx from acc/repo (100 B)\n",
       {}},
      {"download finished after progress was switched off",
       [] {
         // Reporting is switched off only after the start, so the finish writes nothing. The guard
         // restores the variable when the lambda returns.
         auto p = start_download_progress("model.onnx", "acc/repo", std::nullopt);
         EnvGuard env;
         env.set("HEMLAT_NO_PROGRESS", "1");
         finish_download_progress(p);
       },
       "downloading model.onnx from acc/repo\n",
       {}},
      {"load",
       [] {
         auto p = start_load_progress("/cache/snapshots/abc/model.onnx");
         std::this_thread::sleep_for(milliseconds(200));
         finish_load_progress(p);
       },
       "loading model.onnx into memory...\nloaded model.onnx in Ns\n",
       {}},
      {"load released without finishing",
       [] { auto p = start_load_progress("/cache/dorra.onnx"); },
       "loading dorra.onnx into memory...\n",
       {}},
  };
}

// A pipe selects plain mode.
TEST(ProgressReports, PlainModeWritesLines) {
  EnvGuard env;
  env.unset("HEMLAT_NO_PROGRESS");
  for (const auto& s : scenarios()) {
    ProgressCapture capture(ProgressCapture::Kind::pipe);
    s.run();
    EXPECT_EQ(mask_durations(capture.take()), s.plain) << s.name;
  }
}

// A pseudo-terminal selects drawn mode. Only a finished download leaves a line; loads and
// unfinished reports clear theirs.
TEST(ProgressReports, DrawnModeLeavesOnlyFinalDownloadLine) {
  EnvGuard env;
  env.unset("HEMLAT_NO_PROGRESS");
  for (const auto& s : scenarios()) {
    ProgressCapture capture(ProgressCapture::Kind::terminal);
    s.run();
    const std::string out = capture.take();
    EXPECT_EQ(screen_after(mask_durations(out)), s.screen) << s.name;
    // Something was drawn before it was cleared.
    EXPECT_NE(out.find("\x1b[K"), std::string::npos) << s.name;
  }
}

// Partway through the load, the screen holds exactly one line. The second take() replays only the
// output written since the first, which must leave nothing on screen.
TEST(ProgressReports, DrawnLoadShowsItsNameWhileRunning) {
  EnvGuard env;
  env.unset("HEMLAT_NO_PROGRESS");
  ProgressCapture capture(ProgressCapture::Kind::terminal);
  auto p = start_load_progress("/cache/model.onnx");
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(screen_after(capture.take()), std::vector<std::string>{"loading model.onnx"});
  finish_load_progress(p);
  EXPECT_TRUE(screen_after(capture.take()).empty());
}

// Waiting 120 ms lets the update redraw the bar.
TEST(ProgressReports, DrawnBarShowsMessageBytesAndTotal) {
  EnvGuard env;
  env.unset("HEMLAT_NO_PROGRESS");
  ProgressCapture capture(ProgressCapture::Kind::terminal);
  auto p = start_download_progress("model.onnx", "acc/repo", 4 * kMiB);
  std::this_thread::sleep_for(milliseconds(120));  // past the redraw interval
  update_download_progress(p, 2 * kMiB);
  const auto screen = screen_after(capture.take());
  // The bar is redrawn in place, so the screen keeps a single line.
  ASSERT_EQ(screen.size(), 1u);
  EXPECT_NE(screen[0].find(" model.onnx "), std::string::npos) << screen[0];
  EXPECT_NE(screen[0].find(" 2.0 MiB/4.0 MiB "), std::string::npos) << screen[0];
  EXPECT_NE(screen[0].find(" eta "), std::string::npos) << screen[0];
}

TEST(ProgressReports, PlainProgressLinesComeAtMostEveryFifteenSeconds) {
  EnvGuard env;
  env.unset("HEMLAT_NO_PROGRESS");
  ProgressCapture capture(ProgressCapture::Kind::pipe);
  auto p = start_download_progress("model.onnx", "acc/repo", 2 * kMiB);
  EXPECT_EQ(capture.take(), "downloading model.onnx from acc/repo (2.0 MiB)\n");

  // The report's instants are moved back rather than waited for.
  const auto now = std::chrono::steady_clock::now();
  p.start = now - seconds(30);
  p.last_line = now - milliseconds(14900);
  update_download_progress(p, kMiB / 2);
  EXPECT_EQ(capture.take(), "") << "14 whole seconds are not enough";
  EXPECT_EQ(p.received, kMiB / 2);

  // At exactly 15 s a line is due. 1 MiB over 30 s is about 0.03 MiB/s, which shows as 0.0, and
  // the second MiB at that rate takes another 30 s.
  p.last_line = now - seconds(15);
  update_download_progress(p, kMiB);
  EXPECT_EQ(capture.take(), "downloading model.onnx: 1.0 MiB (0.0 MiB/s, 50% of 2.0 MiB, eta 30s)\n");
  ASSERT_TRUE(p.last_line);
  // last_line moves to the time of this write, which is at or after now.
  EXPECT_GE(*p.last_line, now);

  // The next line is due 15 seconds after this one, not after the start.
  update_download_progress(p, kMiB + 1);
  EXPECT_EQ(capture.take(), "");
}

// Writes a whole download report into a pipe whose reader is gone, then exits with 0 when SIGPIPE
// is neither blocked nor pending any more (3 otherwise). A delivered SIGPIPE ends it instead.
[[noreturn]] void report_into_closed_pipe() {
  // With the read end closed, any write to fds[1] meets a pipe with no reader.
  int fds[2];
  if (::pipe(fds) != 0) std::_Exit(2);
  ::close(fds[0]);
  set_output_fd(fds[1]);
  ::unsetenv("HEMLAT_NO_PROGRESS");
  auto p = start_download_progress("model.onnx", "acc/repo", 10);
  finish_download_progress(p);
  sigset_t mask, pending;
  // The exit code is 0 only if, after the report, SIGPIPE is neither blocked nor pending for this
  // thread.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  sigpending(&pending);
  std::_Exit(sigismember(&mask, SIGPIPE) == 0 && sigismember(&pending, SIGPIPE) == 0 ? 0 : 3);
}

// Forking confines a fatal SIGPIPE to the child, which the parent then sees as a signal exit.
TEST(ProgressOutputDeathTest, ReaderThatWentAwayDoesNotEndTheProcess) {
  // The report is lost; the process goes on. Run in a child of our own: a delivered SIGPIPE must
  // end only the child.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) report_into_closed_pipe();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProgressReports, OffModeWritesNothing) {
  // For each switch-off spelling and both capture kinds, every scenario must write nothing.
  for (const char* value : {"1", "true", "yes"}) {
    EnvGuard env;
    env.set("HEMLAT_NO_PROGRESS", value);
    for (auto kind : {ProgressCapture::Kind::pipe, ProgressCapture::Kind::terminal}) {
      ProgressCapture capture(kind);
      for (const auto& s : scenarios()) s.run();
      EXPECT_EQ(capture.take(), "") << value;
    }
  }
}

}  // namespace
}  // namespace hemlat::progress
