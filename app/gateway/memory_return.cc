#include "memory_return.h"

#include <malloc.h>

#include <utility>

namespace hemlat::app {

void trim_arenas() { ::malloc_trim(0); }

void fix_allocator_thresholds() {
  // glibc's own starting values, held: setting either stops it raising both.
  constexpr int kThreshold = 128 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kThreshold);
  // Small blocks freed go back into their arena's free space at once rather than into its fast
  // bins; malloc_trim merges fast bins into the top of each arena, which it then leaves alone in
  // every arena but the main one.
  ::mallopt(M_MXFAST, 0);
}

MemoryReturn::Job::Job(Job&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), parse_(other.parse_) {}

MemoryReturn::Job::~Job() {
  if (owner_ != nullptr) owner_->ended(parse_);
}

MemoryReturn::MemoryReturn(std::chrono::milliseconds quiet, std::function<void()> give_back)
    : quiet_(quiet), give_back_(std::move(give_back)), thread_([this] { run(); }) {}

MemoryReturn::~MemoryReturn() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

MemoryReturn::Job MemoryReturn::parse() {
  std::lock_guard lock(mutex_);
  ++parsing_;
  return Job(this, true);
}

MemoryReturn::Job MemoryReturn::work() { return Job(this, false); }

void MemoryReturn::ended(bool parse) {
  {
    std::lock_guard lock(mutex_);
    if (parse) --parsing_;
    due_ = std::chrono::steady_clock::now() + quiet_;
  }
  wake_.notify_one();
}

void MemoryReturn::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    const bool waiting_for_quiet = due_.has_value() && parsing_ == 0;
    if (waiting_for_quiet && std::chrono::steady_clock::now() >= *due_) {
      due_.reset();
      lock.unlock();
      give_back_();
      lock.lock();
    } else if (waiting_for_quiet) {
      wake_.wait_until(lock, *due_);
    } else {
      wake_.wait(lock);
    }
  }
}

}  // namespace hemlat::app
