// Figures of a running process read from /proc: the CPU time of its threads, its resident size
// and high-water mark, and a watch that samples the resident size and ends the process when it
// grows past a limit (a benchmark must not take the machine down with the gateway it measures).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string_view>
#include <thread>

namespace hemlat::bench {

// The machine's load average over the last minute; -1 when /proc/loadavg cannot be read.
double load_average();

// The CPU time the threads of `pid` have run so far, in milliseconds (the sum of
// /proc/PID/task/*/schedstat); 0 when the process is gone.
double cpu_ms(pid_t pid);

// A size field of /proc/PID/status ("VmRSS", "VmHWM") in MiB; -1 when it cannot be read.
double status_mib(pid_t pid, std::string_view field);

// Sets the kernel's high-water mark of `pid` back to its current resident size (writing "5" to
// /proc/PID/clear_refs, Linux 4.0 and later). True when the mark then reads no higher than the
// resident size, i.e. the reset took effect.
bool reset_peak(pid_t pid);

// Samples the resident size of a process from a thread of its own, every `period`, and sends
// the process SIGKILL once that size passes `kill_above_mib`. Measurements are taken between
// start() and peak_above_idle_mib(). Thread-safe; the process must be a child of the caller (so
// that its pid cannot be reused before the caller reaps it) and outlive the watch.
class MemoryWatch {
 public:
  MemoryWatch(pid_t pid, double kill_above_mib,
              std::chrono::milliseconds period = std::chrono::milliseconds(5));
  // Stops and joins the sampling thread.
  ~MemoryWatch();
  MemoryWatch(const MemoryWatch&) = delete;
  MemoryWatch& operator=(const MemoryWatch&) = delete;

  // Starts a measurement: the high-water mark is reset and the resident size taken as idle.
  void start();
  // The resident size taken as idle by start(), in MiB.
  double idle_mib() const;
  // The highest resident size since start() above idle, in MiB: the kernel's high-water mark
  // when start() could reset it (it sees peaks shorter than a period), else the highest sample.
  double peak_above_idle_mib() const;
  // Whether the watch has ended the process.
  bool killed() const { return killed_.load(); }
  double kill_above_mib() const { return kill_above_mib_; }

 private:
  void sample_until_stopped();

  const pid_t pid_;
  const double kill_above_mib_;
  const std::chrono::milliseconds period_;
  std::atomic<bool> stop_ = false;
  std::atomic<bool> killed_ = false;
  mutable std::mutex mutex_;
  double idle_mib_ = 0;          // guarded by mutex_
  double highest_mib_ = 0;       // guarded by mutex_; the highest sample since start()
  bool mark_was_reset_ = false;  // guarded by mutex_
  std::thread thread_;           // last: started once the members above are set
};

}  // namespace hemlat::bench
