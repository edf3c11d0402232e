/*
 * Reads a process's memory and CPU time, and the machine's load, from Linux /proc files, and
 * MemoryWatch builds a background memory sampler on top of them. The constructor starts a thread
 * that reads VmRSS every period, keeps the highest value under mutex_, and sends SIGKILL once the
 * size passes the limit. start() then resets the kernel's peak mark and takes the idle size, and
 * peak_above_idle_mib() measures from that idle size. The destructor stops and joins the thread.
 */
#include "process_stats.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace hemlat::bench {
namespace {

namespace fs = std::filesystem;

std::string proc_path(pid_t pid, std::string_view file) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(file);
}

struct Sizes {
  // Each size stays -1 when its field is absent, as when the process has ended and its status file
  // cannot be read.
  double rss_mib = -1;
  double hwm_mib = -1;
};

// VmRSS and VmHWM from one read of /proc/PID/status.
Sizes read_sizes(pid_t pid) {
  Sizes sizes;
  std::ifstream in(proc_path(pid, "status"));
  for (std::string line; std::getline(in, line);) {
    double* into = line.starts_with("VmRSS:")   ? &sizes.rss_mib
                   : line.starts_with("VmHWM:") ? &sizes.hwm_mib
                                                : nullptr;
    if (into == nullptr) continue;
    std::istringstream value(line.substr(line.find(':') + 1));
    double kib = 0;
    // The status file gives kB, so 524288 kB reads as 512 MiB.
    if (value >> kib) *into = kib / 1024.0;
  }
  return sizes;
}

}  // namespace

double load_average() {
  std::ifstream in("/proc/loadavg");
  // Stays -1 when /proc/loadavg cannot be read.
  double one_minute = -1;
  in >> one_minute;
  return one_minute;
}

double cpu_ms(pid_t pid) {
  double total_ns = 0;
  std::error_code ec;
  // The error_code form yields no entries instead of throwing when the task directory is gone, so
  // the result is then 0; the first field of each thread's schedstat is its CPU time in
  // nanoseconds.
  for (const auto& task : fs::directory_iterator(proc_path(pid, "task"), ec)) {
    std::ifstream in(task.path() / "schedstat");
    double run_ns = 0;
    if (in >> run_ns) total_ns += run_ns;
  }
  return total_ns / 1e6;
}

double status_mib(pid_t pid, std::string_view field) {
  const Sizes sizes = read_sizes(pid);
  if (field == "VmRSS") return sizes.rss_mib;
  if (field == "VmHWM") return sizes.hwm_mib;
  return -1;
}

bool reset_peak(pid_t pid) {
  {
    std::ofstream out(proc_path(pid, "clear_refs"));
    // Writing 5 to clear_refs makes the kernel set VmHWM back to the current resident size.
    if (!(out << "5")) return false;
    // The write is buffered, so a failure only shows when the stream is flushed on close.
    out.close();
    if (out.fail()) return false;
  }
  const Sizes sizes = read_sizes(pid);
  // The reset counts as taken only if the mark no longer exceeds the current size: for example,
  // HWM 900 MiB and RSS 300 MiB before, then both 300 MiB after.
  return sizes.rss_mib >= 0 && sizes.hwm_mib >= 0 && sizes.hwm_mib <= sizes.rss_mib;
}

MemoryWatch::MemoryWatch(pid_t pid, double kill_above_mib, std::chrono::milliseconds period)
    : pid_(pid),
      kill_above_mib_(kill_above_mib),
      period_(period),
      thread_([this] { sample_until_stopped(); }) {}

MemoryWatch::~MemoryWatch() {
  stop_ = true;
  thread_.join();
}

void MemoryWatch::start() {
  const bool reset = reset_peak(pid_);
  const double idle = std::max(0.0, status_mib(pid_, "VmRSS"));
  std::lock_guard lock(mutex_);
  mark_was_reset_ = reset;
  idle_mib_ = idle;
  highest_mib_ = idle;
}

double MemoryWatch::idle_mib() const {
  std::lock_guard lock(mutex_);
  return idle_mib_;
}

double MemoryWatch::peak_above_idle_mib() const {
  const double mark = status_mib(pid_, "VmHWM");
  std::lock_guard lock(mutex_);
  // The kernel's mark catches peaks between samples, but it only counts from start() when the
  // reset worked. For example, idle 200, sampled 700 and mark 900 give 700 above idle after a
  // reset, and 500 without one.
  const double highest = mark_was_reset_ ? std::max(highest_mib_, mark) : highest_mib_;
  return std::max(0.0, highest - idle_mib_);
}

void MemoryWatch::sample_until_stopped() {
  while (!stop_) {
    const double rss = status_mib(pid_, "VmRSS");
    {
      std::lock_guard lock(mutex_);
      highest_mib_ = std::max(highest_mib_, rss);
    }
    // killed_ limits this to one SIGKILL; once the process is gone its reads are -1, which never
    // raise highest_mib_.
    if (rss > kill_above_mib_ && !killed_) {
      ::kill(pid_, SIGKILL);
      killed_ = true;
    }
    std::this_thread::sleep_for(period_);
  }
}

}  // namespace hemlat::bench
