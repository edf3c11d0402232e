// The pool for blocking work: it starts a thread for every job that would otherwise wait, up to
// its cap, and hands awaited results back to the awaiting coroutine's executor.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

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

// The awaiting coroutine resumes on its own executor with the result, or with the exception the
// job threw, and its io_context keeps running while the job is away.
// A job that owns a reference to `value`, made outside the coroutine as the gateway makes its
// request jobs (GCC 12 destroys a capturing lambda written inside a co_await expression twice).
auto reading(std::shared_ptr<int> value) {
  return [value = std::move(value)] { return *value; };
}

TEST(BlockingPool, AwaitedJobsResumeTheCoroutineOnItsExecutor) {
  BlockingPool pool(4);
  asio::io_context io;
  const std::thread::id io_thread = std::this_thread::get_id();
  std::thread::id job_thread;
  std::thread::id resumed_on;
  std::string failure;
  bool finished = false;
  const auto owned = std::make_shared<int>(7);
  long owners_on_resume = 0;
  auto task = [&]() -> asio::awaitable<void> {
    job_thread = co_await async_run_blocking(pool, [] { return std::this_thread::get_id(); }, asio::use_awaitable);
    resumed_on = std::this_thread::get_id();
    // The job's captures are gone by the time the coroutine resumes.
    co_await async_run_blocking(pool, reading(owned), asio::use_awaitable);
    owners_on_resume = owned.use_count();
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
  EXPECT_EQ(owners_on_resume, 1);
}

}  // namespace
}  // namespace hemlat::app
