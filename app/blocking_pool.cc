#include "blocking_pool.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <system_error>

namespace hemlat::app {

namespace {

// Writes without allocating, since it may run when memory has run out.
void report_failed_start(const char* why) { std::fprintf(stderr, "blocking pool: cannot start a thread: %s\n", why); }

}  // namespace

std::thread start_pool_thread(std::move_only_function<void()> body) { return std::thread(std::move(body)); }

BlockingPool::BlockingPool(std::size_t max_threads, PoolOptions options)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), options_(std::move(options)) {}

BlockingPool::~BlockingPool() { end_threads(); }

void BlockingPool::submit(Job job) noexcept {
  std::unique_lock lock(mutex_);
  try {
    jobs_.push_back(std::move(job));
  } catch (const std::bad_alloc&) {
    // The queue left `job` untouched.
    const std::exception_ptr why = std::current_exception();
    lock.unlock();
    job(why);
    return;
  }
  // Every queued job needs a thread of its own: an idle one, one being started, or a new one
  // while the cap allows.
  if (jobs_.size() > idle_ + starting_ && threads_ < max_threads_) {
    add_thread(lock);
    return;
  }
  lock.unlock();
  wake_.notify_one();
}

void BlockingPool::add_thread(std::unique_lock<std::mutex>& lock) {
  // Until the thread is stored, or the failure handed on to the jobs, end_threads waits.
  ++launching_;
  std::exception_ptr failure;
  Workers::iterator worker;
  try {
    worker = workers_.emplace(workers_.end());
  } catch (const std::bad_alloc&) {
    report_failed_start("out of memory");
    failure = std::current_exception();
  }
  if (!failure) {
    ++threads_;
    ++starting_;
    lock.unlock();
    std::thread thread;
    try {
      thread = options_.start_thread([this, worker] { work(worker); });
    } catch (const std::system_error& e) {
      report_failed_start(e.what());
      failure = std::current_exception();
    } catch (const std::bad_alloc&) {
      report_failed_start("out of memory");
      failure = std::current_exception();
    }
    lock.lock();
    if (failure) {
      workers_.erase(worker);
      --threads_;
      --starting_;
    } else {
      // The thread may have run and ended already; it is joined like any other.
      worker->thread = std::move(thread);
    }
  }
  // With a thread running, the queued jobs wait for it; with none, nothing would ever take them.
  if (failure) fail_stranded(lock, failure);
  --launching_;
  if (all_ended()) ended_.notify_all();
}

void BlockingPool::fail_stranded(std::unique_lock<std::mutex>& lock, const std::exception_ptr& why) {
  // A submit meanwhile may start a thread, which then takes the jobs still queued.
  while (threads_ == 0 && !jobs_.empty()) call_first(lock, why);
}

void BlockingPool::call_first(std::unique_lock<std::mutex>& lock, const std::exception_ptr& cannot_run) {
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  lock.unlock();
  job(cannot_run);
  // What the job holds is released before the lock is taken again.
  job = nullptr;
  lock.lock();
}

void BlockingPool::take_ended(Workers& out) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    const auto next = std::next(it);
    if (it->ended && it->thread.joinable()) out.splice(out.end(), workers_, it);
    it = next;
  }
}

void BlockingPool::end_threads() {
  std::unique_lock lock(mutex_);
  ++ending_;
  wake_.notify_all();
  // The threads take what is queued before they leave.
  ended_.wait(lock, [this] { return all_ended(); });
  --ending_;
  // Every worker left has ended and been stored.
  Workers ended;
  ended.splice(ended.end(), workers_);
  lock.unlock();
  for (Worker& w : ended) w.thread.join();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void BlockingPool::work(Workers::iterator self) {
  std::unique_lock lock(mutex_);
  --starting_;
  for (;;) {
    if (jobs_.empty()) {
      if (ending_ > 0) break;
      ++idle_;
      const bool woken = wake_.wait_for(lock, options_.idle_exit, [this] { return !jobs_.empty() || ending_ > 0; });
      --idle_;
      if (!woken) break;
      continue;
    }
    call_first(lock, nullptr);
  }
  // The threads that ended before this one are joined here, out of the pool's list; this one
  // is joined by the next to end, by end_threads or by the destructor.
  Workers ended;
  take_ended(ended);
  self->ended = true;
  --threads_;
  if (all_ended()) ended_.notify_all();
  // The last use of the pool: whoever joins this thread may destroy it from here on.
  lock.unlock();
  for (Worker& w : ended) w.thread.join();
}

}  // namespace hemlat::app
