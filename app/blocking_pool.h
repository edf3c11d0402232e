// A pool of threads for work that blocks (model-mutex waits, inference, model loads, remote
// calls), so that the I/O threads of the runtime never wait on it. Threads are started on
// demand, one whenever a job arrives and every thread is busy, up to a cap; past the cap jobs
// wait in arrival order. A thread that has had nothing to do for a while ends. A pool capped at
// one thread runs its jobs one after another in arrival order, never two at once.
//
// Every thread the pool starts is joined: one that ends after its idle time by the next thread
// of the pool to end, by end_threads() or by the destructor, so that at most one ended thread
// waits to be joined (its stack is held until then).
#pragma once

#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace hemlat::app {

// How long a pool thread waits for a job before it ends.
inline constexpr std::chrono::milliseconds kPoolIdleExit{10'000};

// Starts a thread that runs `body` and returns it, joinable. Throws std::system_error or
// std::bad_alloc when no thread can be started.
using ThreadStarter = std::function<std::thread(std::move_only_function<void()> body)>;

// The ThreadStarter of every pool: a std::thread.
std::thread start_pool_thread(std::move_only_function<void()> body);

struct PoolOptions {
  std::chrono::milliseconds idle_exit = kPoolIdleExit;
  ThreadStarter start_thread = start_pool_thread;
};

class BlockingPool {
 public:
  // A job is called exactly once. Called with no exception, on one of the pool's threads, it
  // does its work. Called with an exception (what the failed thread start threw:
  // std::system_error or std::bad_alloc), it cannot run, because no thread of the pool could be
  // started and none is running: it is then called on a thread inside submit(), and must only
  // hand the failure on and return. A job must not throw.
  using Job = std::move_only_function<void(std::exception_ptr cannot_run)>;

  // A pool that runs at most `max_threads` threads at once (at least 1).
  explicit BlockingPool(std::size_t max_threads, PoolOptions options = {});
  // end_threads(): every job already submitted runs first. Must not run on one of the pool's
  // own threads (a job must not own its pool), nor while another thread is inside submit().
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job` to run on one of the pool's threads, starting a new thread when none is idle
  // and the cap allows; the thread is started after the pool's lock is released. A job never
  // runs on the calling thread. When a thread cannot be started ("blocking pool: cannot start a
  // thread: {}" goes to stderr) the queued jobs wait for a running thread; with none running,
  // every queued job is told why, in arrival order, and the pool stays usable (the next
  // submit tries again). When even the queue cannot grow, `job` is told std::bad_alloc. Never
  // throws, and never drops a job.
  void submit(Job job) noexcept;

  // Waits until no job is queued or running and every thread of the pool has ended and been
  // joined. Once it returns, no thread of the pool touches anything a job used (such as the
  // io_context a completion went to); the pool stays usable, and a later submit starts
  // threads again. Jobs submitted meanwhile, from anywhere, are waited for as well. Must not
  // run on one of the pool's threads.
  void end_threads();

  // The number of threads running (or being started) now.
  std::size_t threads() const;

 private:
  struct Worker {
    std::thread thread;  // stored by the thread that started it, once started
    bool ended = false;  // the thread has left the pool and only returns from here on
  };
  using Workers = std::list<Worker>;

  void work(Workers::iterator self);
  // Starts one more thread; `lock` is held on entry and on return, released meanwhile. When
  // it cannot be started and no thread runs, the queued jobs are told why.
  void add_thread(std::unique_lock<std::mutex>& lock);
  // Calls the first queued job with `cannot_run` (none: the job runs), with `lock` released.
  void call_first(std::unique_lock<std::mutex>& lock, const std::exception_ptr& cannot_run);
  // Tells the queued jobs `why` they cannot run, while no thread is there to run them.
  void fail_stranded(std::unique_lock<std::mutex>& lock, const std::exception_ptr& why);
  // Moves the workers that have ended, and whose threads are stored, into `out`.
  void take_ended(Workers& out);
  // Whether no thread runs and none is being started or failing; end_threads waits for it.
  bool all_ended() const { return threads_ == 0 && launching_ == 0; }

  const std::size_t max_threads_;
  const PoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;  // a thread has left the pool, or a start has finished
  std::deque<Job> jobs_;           // guarded by mutex_
  Workers workers_;                // guarded by mutex_: every thread not yet joined
  std::size_t threads_ = 0;        // guarded by mutex_: running or being started
  std::size_t starting_ = 0;       // guarded by mutex_: started but not yet looking for jobs
  std::size_t launching_ = 0;      // guarded by mutex_: add_thread calls under way
  std::size_t idle_ = 0;           // guarded by mutex_: threads waiting for a job
  std::size_t ending_ = 0;         // guarded by mutex_: calls of end_threads waiting
};

namespace detail {

// Where a job of async_run_blocking leaves its outcome. The wait on `done` holds the
// completion handler from the start, so that completing allocates nothing: the job stores the
// outcome and cancels the wait, which only queues the wait's operation, allocated up front. A
// post from the pool's thread would allocate, and its std::bad_alloc would have nowhere to go.
template <class R, class Executor>
struct BlockingOutcome {
  using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                  boost::asio::wait_traits<std::chrono::steady_clock>, Executor>;
  explicit BlockingOutcome(const Executor& executor) : done(executor, Timer::time_point::max()) {}

  Timer done;  // never expires; cancelled once the outcome is in
  std::exception_ptr failure;
  R result{};
};

}  // namespace detail

// Runs `f()` on `pool` and completes with (exception, result) on the executor associated with
// the completion handler (for `use_awaitable`, the awaiting coroutine's own executor), which
// is kept busy meanwhile. An exception thrown by `f` is handed over, and with `use_awaitable`
// rethrown in the coroutine, as if `f` had run there. When the pool cannot run `f` (no thread
// can be started and none is running), `f` is not called and the completion gets the
// exception that says why (std::system_error or std::bad_alloc). The result type must be
// default constructible and movable. `f` is moved onto the pool and owns whatever it
// captures, so it may outlive the caller; it is destroyed before the completion is queued.
// Only starting (allocating the completion up front) can throw; once `f` has run, completing
// allocates nothing, so it cannot fail.
//
// The executor's context must outlive the pool's threads, not only the job: the pool's thread
// wakes that context right after the completion is queued, when the completion may already
// have run. End the pool's threads (end_threads, or the pool's destructor) before the context.
template <class F, class CompletionToken>
auto async_run_blocking(BlockingPool& pool, F f, CompletionToken&& token) {
  using R = std::invoke_result_t<F&>;
  return boost::asio::async_initiate<CompletionToken, void(std::exception_ptr, R)>(
      [&pool](auto handler, F f) {
        auto executor = boost::asio::get_associated_executor(handler);
        using Outcome = detail::BlockingOutcome<R, decltype(executor)>;
        // Shared, so that the job's cancel, which still writes to the timer after queuing the
        // completion, never meets a timer the completion has destroyed.
        auto outcome = std::make_shared<Outcome>(executor);
        BlockingPool::Job job = [outcome, f = std::move(f)](std::exception_ptr cannot_run) mutable {
          {
            // What the job owns is released before the waiting side resumes, so that it sees
            // the job's captures (a request, a shared state reference) already gone.
            F work = std::move(f);
            if (cannot_run) {
              outcome->failure = std::move(cannot_run);
            } else {
              try {
                outcome->result = work();
              } catch (...) {
                outcome->failure = std::current_exception();
              }
            }
          }
          outcome->done.cancel();
        };
        Outcome& waiting = *outcome;
        waiting.done.async_wait(
            [handler = std::move(handler), outcome = std::move(outcome)](const boost::system::error_code&) mutable {
              std::exception_ptr failure = std::move(outcome->failure);
              R result = std::move(outcome->result);
              outcome.reset();
              std::move(handler)(std::move(failure), std::move(result));
            });
        pool.submit(std::move(job));
      },
      token, std::move(f));
}

}  // namespace hemlat::app
