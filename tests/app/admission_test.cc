// The bound on what requests in flight hold: shares in arrival order, shrinking, waking a waiting
// request without allocating, and a request that runs out of memory leaving nothing behind.
#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "gateway/admission.h"
#include "support/failing_allocation.h"

namespace hemlat::app {
namespace {

namespace asio = boost::asio;

// Requests taking shares of one bound on a single-threaded context, recording the order in
// which they get them.
class Shares {
 public:
  explicit Shares(std::size_t capacity) : admission_(capacity) {}
  ~Shares() {
    held_.clear();
    io_.restart();
    io_.run();  // lets every waiting request in, so that none is left waiting
  }

  // `name` asks for `units`; runs until it holds them or waits.
  void take(const std::string& name, std::size_t units) {
    asio::co_spawn(
        io_,
        [this, name, units]() -> asio::awaitable<void> {
          Admission::Permit permit = co_await admission_.enter(units);
          order_.push_back(name);
          held_[name] = std::move(permit);
        },
        asio::detached);
    run();
  }
  // `name` asks for `units` as take does, while every allocation on this thread past the first
  // `allowed` fails; true when it failed for want of memory.
  bool take_failing(const std::string& name, std::size_t units, int allowed) {
    asio::co_spawn(
        io_,
        [this, name, units, allowed]() -> asio::awaitable<void> {
          failing_.emplace(allowed);
          try {
            Admission::Permit permit = co_await admission_.enter(units);
            failing_.reset();
            order_.push_back(name);
            held_[name] = std::move(permit);
          } catch (const std::bad_alloc&) {
            failing_.reset();
            refused_.push_back(name);
          }
        },
        asio::detached);
    run();
    failing_.reset();  // it waits
    return std::ranges::find(refused_, name) != refused_.end();
  }
  // Runs what is ready (the context stops whenever it runs out of work).
  void run() {
    io_.restart();
    io_.poll();
  }
  Admission::Permit& held(const std::string& name) { return held_.at(name); }
  const std::vector<std::string>& order() const { return order_; }
  Admission& admission() { return admission_; }

 private:
  asio::io_context io_;
  Admission admission_;
  std::map<std::string, Admission::Permit> held_;
  std::vector<std::string> order_;
  std::vector<std::string> refused_;
  std::optional<testing::FailingAllocations> failing_;
};

// A request that does not fit holds back every later one, even one that would fit; a share
// shrunk or given back lets in as many waiting ones, in order, as then fit; a share larger than
// the bound is taken as the whole bound.
TEST(Admission, SharesAreTakenInArrivalOrder) {
  Shares shares(10);
  shares.take("a", 6);
  shares.take("b", 6);
  shares.take("c", 1);
  shares.take("d", 100);
  EXPECT_EQ(shares.order(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(shares.admission().waiting(), 3u);

  shares.held("a").shrink_to(4);
  shares.run();
  EXPECT_EQ(shares.order(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(shares.admission().held(), 10u);

  shares.held("a").reset();
  shares.run();
  EXPECT_EQ(shares.order(), (std::vector<std::string>{"a", "b", "c"}));

  shares.held("b").reset();
  shares.held("c").shrink_to(0);
  shares.run();
  EXPECT_EQ(shares.order(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(shares.held("d").units(), 10u);
  EXPECT_EQ(shares.admission().held(), 10u);
  shares.held("d").reset();
  EXPECT_EQ(shares.admission().held(), 0u);
}

// Giving a share back wakes the waiting requests without allocating, so that it cannot fail
// when memory runs out (it runs in destructors).
TEST(Admission, GivingAShareBackAllocatesNothing) {
  Shares shares(1);
  shares.take("a", 1);
  shares.take("b", 1);
  ASSERT_EQ(shares.admission().waiting(), 1u);
  {
    testing::FailingAllocations failing;
    shares.held("a").reset();
    EXPECT_EQ(failing.refused(), 0);
  }
  shares.run();
  EXPECT_EQ(shares.order(), (std::vector<std::string>{"a", "b"}));
}

// A request that runs out of memory while it starts to wait fails and leaves nothing behind: no
// waiter that a share given back would let in, and whose units would then be held for ever. Each
// allocation of a request that must wait fails in turn, until it has what it needs and waits.
// ("b" waits first and gets in: a context grows its timer queue for its first wait, and a failure
// there, inside the wait's start, would end the process.)
TEST(Admission, ARequestThatCannotAllocateItsWaitLeavesNothingBehind) {
  int failed = 0;
  bool waited = false;
  for (int allowed = 0; allowed < 100 && !waited; ++allowed) {
    SCOPED_TRACE(allowed);
    Shares shares(2);
    shares.take("a", 2);
    shares.take("b", 1);
    shares.held("a").shrink_to(1);
    shares.run();
    ASSERT_EQ(shares.order(), (std::vector<std::string>{"a", "b"}));

    const bool refused = shares.take_failing("c", 1, allowed);
    ASSERT_EQ(shares.admission().waiting(), refused ? 0u : 1u);
    shares.held("a").reset();
    shares.run();
    EXPECT_EQ(shares.admission().held(), refused ? 1u : 2u);
    if (refused) {
      ++failed;
    } else {
      EXPECT_EQ(shares.order(), (std::vector<std::string>{"a", "b", "c"}));
      waited = true;
    }
  }
  EXPECT_TRUE(waited);
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace hemlat::app
