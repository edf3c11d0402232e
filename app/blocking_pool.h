// A pool of threads for work that blocks (model-mutex waits, inference, model loads, remote
// calls), so that the I/O threads of the runtime never wait on it. Threads are started on
// demand, one whenever a job arrives and every thread is busy, up to a cap; past the cap jobs
// wait in arrival order. Idle threads stay for later jobs.
#pragma once

#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace hemlat::app {

class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  // The most threads the process-wide pool starts.
  static constexpr std::size_t kMaxThreads = 512;

  // The process-wide pool, made on first use (with kMaxThreads).
  static BlockingPool& instance();

  // A pool that starts at most `max_threads` threads (at least 1).
  explicit BlockingPool(std::size_t max_threads);
  // Runs every job already submitted, then joins the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job` to run on one of the pool's threads, starting a new thread when none is idle
  // and the cap allows. If a thread cannot be started the job waits for a running one; with
  // no thread at all it runs on the calling thread. `job` must not throw.
  void submit(Job job);

  // The number of threads started so far.
  std::size_t threads() const;

 private:
  void work();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;              // guarded by mutex_
  std::size_t idle_ = 0;              // guarded by mutex_: threads waiting for a job
  bool stopping_ = false;             // guarded by mutex_
  std::vector<std::thread> threads_;  // guarded by mutex_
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
        pool.submit([handler = std::move(handler), work = std::move(work), f = std::move(f)]() mutable {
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
          auto executor = work.get_executor();
          boost::asio::post(executor, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
            std::move(handler)(failure, std::move(result));
          });
          work.reset();
        });
      },
      token, std::move(f));
}

}  // namespace hemlat::app
