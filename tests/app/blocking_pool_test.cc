// The pool for blocking work: it starts a thread for every job that would otherwise wait, up to
// its cap, lets idle threads end, joins every thread it started, survives threads that cannot
// start, and hands awaited results back to the awaiting coroutine's executor.
//
// Whatever a pool's threads touch (a gate, an io_context their jobs complete to) is declared
// before the pool, so that the pool's threads are gone before it is.
#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "blocking_pool.h"

namespace hemlat::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Jobs that count themselves in and then block until the test opens the gate.
class Gate {
 public:
  void enter_and_wait() {
    std::unique_lock lock(mutex_);
    ++inside_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --inside_;
    ++done_;
    changed_.notify_all();
  }
  // Whether `n` jobs were blocked inside at the same time; the bound only keeps a broken pool
  // from hanging the test.
  bool wait_inside(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return inside_ >= n; });
  }
  bool wait_done(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return done_ >= n; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  int done_ = 0;
  bool open_ = false;
};

// A job that does `work` on one of the pool's threads; being told that it cannot run fails the
// test.
template <class F>
BlockingPool::Job runs(F work) {
  return [work = std::move(work)](std::exception_ptr cannot_run) mutable {
    if (cannot_run) {
      ADD_FAILURE() << "a job was told it cannot run";
      return;
    }
    work();
  };
}

// What became of jobs that record it: "NAME ran" or "NAME told: WHAT", in the order it happened.
class JobLog {
 public:
  BlockingPool::Job job(std::string name) {
    return [this, name = std::move(name)](std::exception_ptr cannot_run) {
      std::string line = name + " ran";
      if (cannot_run) {
        try {
          std::rethrow_exception(cannot_run);
        } catch (const std::exception& e) {
          line = name + " told: " + e.what();
        }
      }
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
      threads_.push_back(std::this_thread::get_id());
      changed_.notify_all();
    };
  }
  // The lines once there are `n` of them; the bound only keeps a broken pool from hanging the
  // test.
  std::vector<std::string> lines(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 30s, [&] { return lines_.size() >= n; });
    return lines_;
  }
  // The thread each line was written on.
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;         // guarded by mutex_
  std::vector<std::thread::id> threads_;  // guarded by mutex_
};

// A ThreadStarter that fails while `failing` is set, with std::bad_alloc or with the
// std::system_error of a thread limit.
ThreadStarter failing_starter(const std::atomic<bool>& failing, bool bad_alloc) {
  return [&failing, bad_alloc](std::move_only_function<void()> body) {
    if (!failing) return start_pool_thread(std::move(body));
    if (bad_alloc) throw std::bad_alloc();
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
}

TEST(BlockingPool, StartsAThreadPerWaitingJobUpToItsCap) {
  // Two rounds of jobs that all block; the second finds the first round's threads idle (or
  // about to be) and must still start one for every job those cannot take.
  struct Case {
    std::size_t cap;
    int rounds[2];
  };
  const Case cases[] = {{64, {1, 64}}, {64, {16, 16}}, {3, {8, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    BlockingPool pool(c.cap);
    for (const int jobs : c.rounds) {
      SCOPED_TRACE(jobs);
      Gate gate;
      for (int i = 0; i < jobs; ++i) pool.submit(runs([&] { gate.enter_and_wait(); }));
      const int at_once = std::min<int>(jobs, static_cast<int>(c.cap));
      ASSERT_TRUE(gate.wait_inside(at_once));
      EXPECT_GE(pool.threads(), static_cast<std::size_t>(at_once));
      EXPECT_LE(pool.threads(), c.cap);
      gate.open();
      ASSERT_TRUE(gate.wait_done(jobs));
    }
    // Each round started only the threads it needed beyond the idle ones.
    EXPECT_LE(pool.threads(), std::min<std::size_t>(c.cap, c.rounds[0] + c.rounds[1]));
  }
}

// A pool capped at one thread (a model's lane) runs its jobs one after another in arrival order.
TEST(BlockingPool, OneThreadRunsJobsInArrivalOrder) {
  std::vector<int> order;
  Gate gate;
  {
    BlockingPool lane(1);
    lane.submit(runs([&] { gate.enter_and_wait(); }));
    ASSERT_TRUE(gate.wait_inside(1));
    for (int i = 0; i < 50; ++i) lane.submit(runs([&order, i] { order.push_back(i); }));
    gate.open();
  }  // the destructor runs what is queued
  std::vector<int> want(50);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(order, want);
}

TEST(BlockingPool, IdleThreadsEndAndNewJobsStartAgain) {
  BlockingPool pool(4, PoolOptions{.idle_exit = 1ms});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Gate gate;
    for (int i = 0; i < 4; ++i) pool.submit(runs([&] { gate.enter_and_wait(); }));
    ASSERT_TRUE(gate.wait_inside(4));
    EXPECT_EQ(pool.threads(), 4u);
    gate.open();
    ASSERT_TRUE(gate.wait_done(4));
    // The bound only keeps a pool whose threads never end from hanging the test.
    for (int i = 0; i < 30'000 && pool.threads() != 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(pool.threads(), 0u);
  }
}

// The destructor returns only once every thread the pool started has returned, whether it was
// busy until then or had already ended after its idle time: the threads are joined, not only
// told to stop. Each thread here lingers after leaving the pool, as a thread's own exit can.
TEST(BlockingPool, TheDestructorReturnsOnceItsThreadsHaveReturned) {
  for (const std::chrono::milliseconds idle_exit : {kPoolIdleExit, 1ms}) {
    SCOPED_TRACE(idle_exit.count());
    const bool idled = idle_exit < kPoolIdleExit;  // the threads end before the pool does
    std::atomic<int> started = 0;
    std::atomic<int> returned = 0;
    PoolOptions options{.idle_exit = idle_exit};
    options.start_thread = [&](std::move_only_function<void()> body) {
      ++started;
      return std::thread([&returned, body = std::move(body)]() mutable {
        body();
        std::this_thread::sleep_for(50ms);
        ++returned;
      });
    };
    Gate gate;
    {
      BlockingPool pool(4, std::move(options));
      for (int i = 0; i < 4; ++i) pool.submit(runs([&] { gate.enter_and_wait(); }));
      ASSERT_TRUE(gate.wait_inside(4));
      gate.open();
      ASSERT_TRUE(gate.wait_done(4));
      // The bound only keeps a pool whose threads never end from hanging the test.
      for (int i = 0; i < 30'000 && idled && pool.threads() != 0; ++i) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(started, 4);
    EXPECT_EQ(returned, 4);
  }
}

// A thread that cannot be started loses no job, never runs one on the submitting thread and
// lets no exception out, only a line on stderr: with another thread running the job waits for
// it; with none, the job is told why (what the start threw), and the next submit starts a
// thread again.
TEST(BlockingPool, AThreadThatCannotStartLosesNoJob) {
  struct Case {
    bool bad_alloc;
    std::size_t cap;
    bool one_running;
    const char* told;  // with none running
  };
  const Case cases[] = {
      {false, 4, false, "j told: Resource temporarily unavailable"},
      {true, 4, false, "j told: std::bad_alloc"},
      {false, 1, false, "j told: Resource temporarily unavailable"},
      {false, 4, true, ""},
      {true, 4, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bad_alloc ? "bad_alloc" : "system_error") + ", cap " + std::to_string(c.cap) +
                 (c.one_running ? ", one running" : ", none running"));
    std::atomic<bool> failing = false;
    JobLog log;
    Gate gate;
    BlockingPool pool(c.cap, PoolOptions{.start_thread = failing_starter(failing, c.bad_alloc)});
    if (c.one_running) {
      pool.submit(runs([&] { gate.enter_and_wait(); }));
      ASSERT_TRUE(gate.wait_inside(1));
    }
    failing = true;
    ::testing::internal::CaptureStderr();
    pool.submit(log.job("j"));
    EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with("blocking pool: cannot start a thread: "));
    failing = false;
    if (!c.one_running) {
      EXPECT_EQ(log.lines(1), std::vector<std::string>{c.told});
      EXPECT_EQ(pool.threads(), 0u);
      pool.submit(log.job("next"));
      EXPECT_EQ(log.lines(2), (std::vector<std::string>{c.told, "next ran"}));
      EXPECT_NE(log.threads().back(), std::this_thread::get_id());
      continue;
    }
    // The one running thread is held at the gate, so the job can only be waiting.
    EXPECT_EQ(log.lines(0), std::vector<std::string>{});
    EXPECT_EQ(pool.threads(), 1u);
    gate.open();
    EXPECT_EQ(log.lines(1), std::vector<std::string>{"j ran"});
    EXPECT_NE(log.threads().back(), std::this_thread::get_id());
  }
}

// On a lane, jobs queued behind a thread that is being started wait for it; when its start
// fails they are all told why, in arrival order, and none runs (running them on the
// submitting thread would block an I/O thread, and let a later submit start a second thread
// beside them). end_threads, waiting meanwhile, returns once the start has failed.
TEST(BlockingPool, JobsWaitingForAThreadThatCannotStartAreToldWhy) {
  std::promise<void> starting;
  std::promise<void> fail;
  std::atomic<int> starts = 0;
  PoolOptions options;
  options.start_thread = [&, failed = fail.get_future().share()](std::move_only_function<void()> body) {
    if (starts++ > 0) return start_pool_thread(std::move(body));
    starting.set_value();
    failed.wait();
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  JobLog log;
  BlockingPool lane(1, std::move(options));
  ::testing::internal::CaptureStderr();
  std::thread first([&] { lane.submit(log.job("a")); });
  starting.get_future().wait();
  lane.submit(log.job("b"));
  auto ended = std::async(std::launch::async, [&] { lane.end_threads(); });
  // Lets end_threads begin its wait; should it come later, the test shows less, never fails.
  std::this_thread::sleep_for(50ms);
  fail.set_value();
  first.join();
  const bool ends = ended.wait_for(30s) == std::future_status::ready;
  // A thread started now ends at once and lets a broken end_threads go, so the test ends.
  if (!ends) lane.submit(log.job("unblocking"));
  EXPECT_TRUE(ends) << "end_threads still waits";
  ended.get();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "blocking pool: cannot start a thread: Resource temporarily unavailable\n");
  const std::string told = " told: Resource temporarily unavailable";
  EXPECT_EQ(log.lines(2), (std::vector<std::string>{"a" + told, "b" + told}));

  lane.submit(log.job("c"));
  EXPECT_EQ(log.lines(3), (std::vector<std::string>{"a" + told, "b" + told, "c ran"}));
  EXPECT_NE(log.threads().back(), std::this_thread::get_id());
}

// The awaiting coroutine resumes on its own executor with the result, or with the exception the
// job threw, and its io_context keeps running while the job is away.
TEST(BlockingPool, AwaitedJobsResumeTheCoroutineOnItsExecutor) {
  asio::io_context io;
  BlockingPool pool(4);
  const std::thread::id io_thread = std::this_thread::get_id();
  std::thread::id job_thread;
  std::thread::id resumed_on;
  std::string failure;
  bool finished = false;
  auto task = [&]() -> asio::awaitable<void> {
    job_thread = co_await async_run_blocking(pool, [] { return std::this_thread::get_id(); }, asio::use_awaitable);
    resumed_on = std::this_thread::get_id();
    try {
      co_await async_run_blocking(pool, []() -> int { throw std::runtime_error("job failed"); }, asio::use_awaitable);
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
    finished = true;
  };
  asio::co_spawn(io, task(), asio::detached);
  io.run();
  EXPECT_TRUE(finished);
  EXPECT_NE(job_thread, io_thread);
  EXPECT_EQ(resumed_on, io_thread);
  EXPECT_EQ(failure, "job failed");
}

// An executor of `io` that refuses, with std::bad_alloc, whatever is asked of it from a thread
// other than the one that runs `io`: what a post from a pool thread does when memory runs out.
class RefusingExecutor {
 public:
  RefusingExecutor(asio::io_context& io, std::thread::id io_thread) : inner_(io.get_executor()), io_thread_(io_thread) {}

  asio::io_context& context() const noexcept { return inner_.context(); }
  void on_work_started() const noexcept { inner_.on_work_started(); }
  void on_work_finished() const noexcept { inner_.on_work_finished(); }
  template <class F, class A>
  void dispatch(F&& f, const A& a) const {
    check();
    inner_.dispatch(std::forward<F>(f), a);
  }
  template <class F, class A>
  void post(F&& f, const A& a) const {
    check();
    inner_.post(std::forward<F>(f), a);
  }
  template <class F, class A>
  void defer(F&& f, const A& a) const {
    check();
    inner_.defer(std::forward<F>(f), a);
  }
  friend bool operator==(const RefusingExecutor& a, const RefusingExecutor& b) noexcept { return a.inner_ == b.inner_; }
  friend bool operator!=(const RefusingExecutor& a, const RefusingExecutor& b) noexcept { return !(a == b); }

 private:
  void check() const {
    if (std::this_thread::get_id() != io_thread_) throw std::bad_alloc();
  }
  asio::io_context::executor_type inner_;
  std::thread::id io_thread_;
};

// Completing an awaited job asks nothing of the awaiting side's executor from the pool's thread,
// so memory running out there cannot end the process: the result, the job's exception or the
// reason the job cannot run arrives on the executor's own thread.
TEST(BlockingPool, AJobCompletesWithoutAskingTheExecutorFromThePool) {
  struct Case {
    const char* name;
    bool thread_fails;
    bool job_throws;
    std::string want;
  };
  const Case cases[] = {
      {"result", false, false, "7"},
      {"job failure", false, true, "job failed"},
      {"no thread", true, false, "Resource temporarily unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    const std::thread::id io_thread = std::this_thread::get_id();
    std::atomic<bool> failing = c.thread_fails;
    BlockingPool pool(1, PoolOptions{.start_thread = failing_starter(failing, false)});
    bool job_ran = false;
    std::string got;
    std::thread::id completed_on;
    auto job = [&job_ran, throws = c.job_throws] {
      job_ran = true;
      if (throws) throw std::runtime_error("job failed");
      return 7;
    };
    ::testing::internal::CaptureStderr();  // the failed start's line
    async_run_blocking(pool, job,
                       asio::bind_executor(RefusingExecutor(io, io_thread), [&](std::exception_ptr failure, int value) {
                         completed_on = std::this_thread::get_id();
                         got = std::to_string(value);
                         if (!failure) return;
                         try {
                           std::rethrow_exception(failure);
                         } catch (const std::exception& e) {
                           got = e.what();
                         }
                       }));
    io.run();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(completed_on, io_thread);
    EXPECT_EQ(job_ran, !c.thread_fails);
  }
}

// A job's capture that owns a reference to a value. When the job lets it go, it first runs what
// is ready on the awaiting coroutine's io_context: a completion posted before the captures are
// released resumes the coroutine right there, while the reference is still held.
class ReleaseProbe {
 public:
  ReleaseProbe(std::shared_ptr<int> owned, asio::io_context& io, std::promise<void>& released)
      : owned_(std::move(owned)), io_(&io), released_(&released) {}
  ReleaseProbe(ReleaseProbe&&) = default;
  ~ReleaseProbe() {
    if (!owned_) return;  // moved from
    io_->poll();
    owned_.reset();
    released_->set_value();
  }
  int value() const { return *owned_; }

 private:
  std::shared_ptr<int> owned_;
  asio::io_context* io_;
  std::promise<void>* released_;
};

// Made outside the coroutine, as the gateway makes its jobs (GCC 12 destroys a capturing lambda
// written inside a co_await expression twice). The job finishes only once `gate` opens.
auto probing_job(ReleaseProbe probe, Gate& gate) {
  return [probe = std::move(probe), &gate] {
    gate.enter_and_wait();
    return probe.value();
  };
}

TEST(BlockingPool, AJobLetsItsCapturesGoBeforeTheCoroutineResumes) {
  asio::io_context io;
  const auto owned = std::make_shared<int>(7);
  std::promise<void> released;
  Gate gate;
  BlockingPool pool(1);
  long owners_on_resume = 0;
  int value = 0;
  auto task = [&]() -> asio::awaitable<void> {
    value = co_await async_run_blocking(pool, probing_job(ReleaseProbe(owned, io, released), gate), asio::use_awaitable);
    owners_on_resume = owned.use_count();
  };
  asio::co_spawn(io, task(), asio::detached);
  // Runs the coroutine up to its wait for the job. From here until the job has let its
  // captures go, only the probe runs the io_context, so an early completion is always seen.
  io.poll();
  gate.open();
  ASSERT_EQ(released.get_future().wait_for(30s), std::future_status::ready);
  io.run();
  EXPECT_EQ(value, 7);
  EXPECT_EQ(owners_on_resume, 1);
}

}  // namespace
}  // namespace hemlat::app
