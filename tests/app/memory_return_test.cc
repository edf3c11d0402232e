// Memory given back once large jobs are over: once for jobs that end close together, and not
// while a large parse is under way.
#include "gateway/memory_return.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace hemlat::app {
namespace {

using namespace std::chrono_literals;

// Counts the calls of the function that gives memory back.
class Returns {
 public:
  std::function<void()> counter() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++count_;
      changed_.notify_all();
    };
  }
  // Whether `n` calls have been made within `limit`.
  bool wait_for(int n, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

TEST(MemoryReturn, GivesBackOnceForJobsThatEndTogether) {
  Returns returns;
  MemoryReturn memory(300ms, returns.counter());
  {
    MemoryReturn::Job first = memory.parse();
    MemoryReturn::Job second = memory.parse();
    MemoryReturn::Job work = memory.work();
  }
  EXPECT_TRUE(returns.wait_for(1, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(returns.count(), 1);
  // A later job is given back after in its turn.
  { MemoryReturn::Job work = memory.work(); }
  EXPECT_TRUE(returns.wait_for(2, 10s));
}

TEST(MemoryReturn, WaitsWhileALargeParseIsUnderWay) {
  Returns returns;
  MemoryReturn memory(10ms, returns.counter());
  std::optional<MemoryReturn::Job> running;
  {
    // The token moved from counts for nothing: the parse is still under way.
    MemoryReturn::Job parse = memory.parse();
    running.emplace(std::move(parse));
  }
  { MemoryReturn::Job done = memory.parse(); }
  { MemoryReturn::Job work = memory.work(); }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(returns.count(), 0);
  running.reset();
  EXPECT_TRUE(returns.wait_for(1, 10s));
}

}  // namespace
}  // namespace hemlat::app
