#include "blocking_pool.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <system_error>
#include <thread>

namespace hemlat::app {

namespace {

// Writes without allocating, since it may run when memory has run out.
void report_failed_start(const char* why) { std::fprintf(stderr, "blocking pool: cannot start a thread: %s\n", why); }

}  // namespace

void start_detached_thread(std::move_only_function<void()> body) { std::thread(std::move(body)).detach(); }

BlockingPool::BlockingPool(std::size_t max_threads, PoolOptions options)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), options_(std::move(options)) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  // The threads take what is queued before they leave; each one signals under the lock, as its
  // last use of the pool.
  ended_.wait(lock, [this] { return threads_ == 0; });
  run_queued_here(lock);
}

void BlockingPool::submit(Job job) noexcept {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    // Only a job that runs while the pool winds down can get here; no thread is left to take it.
    lock.unlock();
    job();
    return;
  }
  try {
    jobs_.push_back(std::move(job));
  } catch (const std::bad_alloc&) {
    // The queue left `job` untouched; it runs here rather than being lost.
    lock.unlock();
    job();
    return;
  }
  // Every queued job needs a thread of its own: an idle one, one being started, or a new one
  // while the cap allows.
  const bool start = jobs_.size() > idle_ + starting_ && threads_ < max_threads_;
  if (!start) {
    lock.unlock();
    wake_.notify_one();
    return;
  }
  ++threads_;
  ++starting_;
  lock.unlock();
  try {
    options_.start_thread([this] { work(); });
    return;
  } catch (const std::system_error& e) {
    report_failed_start(e.what());
  } catch (const std::bad_alloc&) {
    report_failed_start("out of memory");
  }
  lock.lock();
  --threads_;
  --starting_;
  // With a thread running, the job waits for it; with none, nothing else would ever take it.
  if (threads_ == 0) run_queued_here(lock);
}

void BlockingPool::run_first(std::unique_lock<std::mutex>& lock) {
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  lock.unlock();
  job();
  // What the job holds is released before the lock is taken again.
  job = nullptr;
  lock.lock();
}

void BlockingPool::run_queued_here(std::unique_lock<std::mutex>& lock) {
  while (!jobs_.empty()) run_first(lock);
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  --starting_;
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woken = wake_.wait_for(lock, options_.idle_exit, [this] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woken) break;
      continue;
    }
    run_first(lock);
  }
  --threads_;
  ended_.notify_all();
}

}  // namespace hemlat::app
