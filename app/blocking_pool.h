// A pool of threads for work that blocks (model-mutex waits, inference, model loads, remote
// calls), so that the I/O threads of the runtime never wait on it. Threads are started on
// demand, one whenever a job arrives and every thread is busy, up to a cap; past the cap jobs
// wait in arrival order. A thread that has had nothing to do for a while ends. A pool capped at
// one thread runs its jobs one after another in arrival order.
#pragma once

#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <type_traits>

namespace hemlat::app {

// How long a pool thread waits for a job before it ends.
inline constexpr std::chrono::milliseconds kPoolIdleExit{10'000};

// Starts a thread that runs `body` and is never joined. Throws std::system_error or
// std::bad_alloc when no thread can be started.
using ThreadStarter = std::function<void(std::move_only_function<void()> body)>;

// The ThreadStarter of every pool: a detached std::thread.
void start_detached_thread(std::move_only_function<void()> body);

struct PoolOptions {
  std::chrono::milliseconds idle_exit = kPoolIdleExit;
  ThreadStarter start_thread = start_detached_thread;
};

class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  // A pool that runs at most `max_threads` threads at once (at least 1).
  explicit BlockingPool(std::size_t max_threads, PoolOptions options = {});
  // Runs every job already submitted, then waits for the threads to end. Must not run on one
  // of the pool's own threads (a job must not own its pool).
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job` to run on one of the pool's threads, starting a new thread when none is idle
  // and the cap allows; the thread is started after the pool's lock is released. When a thread
  // cannot be started ("blocking pool: cannot start a thread: {}" goes to stderr) the job waits
  // for a running one; with no thread running, the queued jobs run on the calling thread, in
  // order. Never throws, and never drops a job: when even the
  // queue cannot grow, `job` runs on the calling thread. `job` must not throw.
  void submit(Job job) noexcept;

  // The number of threads running (or being started) now.
  std::size_t threads() const;

 private:
  void work();
  // Runs the first queued job with `lock` released.
  void run_first(std::unique_lock<std::mutex>& lock);
  // Runs queued jobs on the calling thread until none is left.
  void run_queued_here(std::unique_lock<std::mutex>& lock);

  const std::size_t max_threads_;
  const PoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;  // a thread has left the pool
  std::deque<Job> jobs_;           // guarded by mutex_
  std::size_t threads_ = 0;        // guarded by mutex_: running or being started
  std::size_t starting_ = 0;       // guarded by mutex_: started but not yet looking for jobs
  std::size_t idle_ = 0;           // guarded by mutex_: threads waiting for a job
  bool stopping_ = false;          // guarded by mutex_
};

// Runs `f()` on `pool` and completes with (exception, result) on the executor associated with
// the completion handler (for `use_awaitable`, the awaiting coroutine's own executor), which
// is kept busy meanwhile. An exception thrown by `f` is handed over, and with `use_awaitable`
// rethrown in the coroutine, as if `f` had run there. The result type must be default
// constructible and movable. `f` is moved onto the pool and owns whatever it captures, so it
// may outlive the caller; it is destroyed before the completion handler is posted.
template <class F, class CompletionToken>
auto async_run_blocking(BlockingPool& pool, F f, CompletionToken&& token) {
  using R = std::invoke_result_t<F&>;
  return boost::asio::async_initiate<CompletionToken, void(std::exception_ptr, R)>(
      [&pool](auto handler, F f) {
        auto work = boost::asio::make_work_guard(handler);
        auto executor = boost::asio::get_associated_executor(handler);
        pool.submit([handler = std::move(handler), work = std::move(work), executor, f = std::move(f)]() mutable {
          std::exception_ptr failure;
          R result{};
          {
            // What the job owns is released before the waiting side resumes, so that it sees
            // the job's captures (a request, a shared state reference) already gone.
            F job = std::move(f);
            try {
              result = job();
            } catch (...) {
              failure = std::current_exception();
            }
          }
          // The posted completion keeps the executor busy from here: once it is posted, this
          // thread no longer touches the executor's context, which may end as soon as the
          // completion has run.
          boost::asio::post(executor, [handler = std::move(handler), work = std::move(work), failure,
                                       result = std::move(result)]() mutable {
            std::move(handler)(failure, std::move(result));
          });
        });
      },
      token, std::move(f));
}

}  // namespace hemlat::app
