// The pool for blocking work: it starts a thread for every job that would otherwise wait, up to
// its cap, lets idle threads end, survives threads that cannot start, and hands awaited results
// back to the awaiting coroutine's executor.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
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
      for (int i = 0; i < jobs; ++i) pool.submit([&] { gate.enter_and_wait(); });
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
  {
    BlockingPool lane(1);
    Gate gate;
    lane.submit([&] { gate.enter_and_wait(); });
    ASSERT_TRUE(gate.wait_inside(1));
    for (int i = 0; i < 50; ++i) lane.submit([&order, i] { order.push_back(i); });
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
    for (int i = 0; i < 4; ++i) pool.submit([&] { gate.enter_and_wait(); });
    ASSERT_TRUE(gate.wait_inside(4));
    EXPECT_EQ(pool.threads(), 4u);
    gate.open();
    ASSERT_TRUE(gate.wait_done(4));
    // The bound only keeps a pool whose threads never end from hanging the test.
    for (int i = 0; i < 30'000 && pool.threads() != 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(pool.threads(), 0u);
  }
}

// A thread that cannot be started loses no job and lets no exception out, only a line on
// stderr: with another thread running the job waits for it, with none it runs on the
// submitting thread.
TEST(BlockingPool, AThreadThatCannotStartLosesNoJob) {
  struct Case {
    const char* failure;
    int starts_allowed;
  };
  const Case cases[] = {{"system_error", 0}, {"bad_alloc", 0}, {"system_error", 1}, {"bad_alloc", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.failure) + " after " + std::to_string(c.starts_allowed));
    int starts = 0;
    PoolOptions options;
    options.start_thread = [&](std::move_only_function<void()> body) {
      if (starts++ < c.starts_allowed) return start_detached_thread(std::move(body));
      if (std::string_view(c.failure) == "bad_alloc") throw std::bad_alloc();
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    BlockingPool pool(4, std::move(options));
    Gate gate;
    if (c.starts_allowed > 0) {
      pool.submit([&] { gate.enter_and_wait(); });
      ASSERT_TRUE(gate.wait_inside(1));
    }
    std::atomic<bool> ran = false;
    std::thread::id ran_on;
    ::testing::internal::CaptureStderr();
    pool.submit([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
    EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with("blocking pool: cannot start a thread: "));
    if (c.starts_allowed == 0) {
      EXPECT_TRUE(ran);
      EXPECT_EQ(ran_on, std::this_thread::get_id());
      EXPECT_EQ(pool.threads(), 0u);
      continue;
    }
    // The one running thread is held at the gate, so the job can only be waiting.
    EXPECT_FALSE(ran);
    EXPECT_EQ(pool.threads(), 1u);
    gate.open();
    ASSERT_TRUE(gate.wait_done(1));
    for (int i = 0; i < 30'000 && !ran; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(ran);
    EXPECT_NE(ran_on, std::this_thread::get_id());
  }
}

// The awaiting coroutine resumes on its own executor with the result, or with the exception the
// job threw, and its io_context keeps running while the job is away.
TEST(BlockingPool, AwaitedJobsResumeTheCoroutineOnItsExecutor) {
  BlockingPool pool(4);
  asio::io_context io;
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
  BlockingPool pool(1);
  asio::io_context io;
  const auto owned = std::make_shared<int>(7);
  std::promise<void> released;
  Gate gate;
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
