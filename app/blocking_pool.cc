#include "blocking_pool.h"

#include <algorithm>
#include <system_error>

namespace hemlat::app {

BlockingPool& BlockingPool::instance() {
  static BlockingPool pool(kMaxThreads);
  return pool;
}

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(max_threads, 1)) {}

BlockingPool::~BlockingPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& t : threads) t.join();
}

void BlockingPool::submit(Job job) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    // Only a job that runs while the pool winds down can get here; no thread is left to take it.
    lock.unlock();
    job();
    return;
  }
  jobs_.push_back(std::move(job));
  // Every queued job needs a thread of its own: an idle one that has not taken a job yet, or a
  // new one while the cap allows.
  if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      if (threads_.empty()) {
        Job only = std::move(jobs_.back());
        jobs_.pop_back();
        lock.unlock();
        only();
        return;
      }
      // The running threads take the job when they are free.
    }
  }
  lock.unlock();
  wake_.notify_one();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) return;
      ++idle_;
      wake_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
      --idle_;
      continue;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    // What the job holds is released before the lock is taken again.
    job = nullptr;
    lock.lock();
  }
}

}  // namespace hemlat::app
