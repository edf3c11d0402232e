// A bound on the requests the gateway has taken in: a request holds a permit from before its
// body is read until its reply is written. Past the bound, a connection waits for a permit
// without holding a thread, and its request's bytes stay in the kernel meanwhile.
#pragma once

#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace hemlat::app {

class Admission {
 public:
  // One admitted request; releasing it (destruction or reset) admits the next waiting one.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        reset();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Permit() { reset(); }
    void reset() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->release();
    }

   private:
    friend class Admission;
    explicit Permit(Admission* owner) : owner_(owner) {}
    Admission* owner_ = nullptr;
  };

  // At most `bound` permits (at least 1) are held at once.
  explicit Admission(std::size_t bound);
  // Every permit must have been released and no request may be waiting.
  ~Admission() = default;
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Completes with a Permit, at once when one is free and otherwise when one is released;
  // waiting requests are admitted in arrival order. The completion is posted to the executor
  // associated with the handler (for `use_awaitable`, the awaiting coroutine's), which is kept
  // busy while the request waits.
  template <class CompletionToken>
  auto async_enter(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(Permit)>(
        [this](auto handler) {
          auto work = boost::asio::make_work_guard(handler);
          auto executor = boost::asio::get_associated_executor(handler);
          enter([handler = std::move(handler), work = std::move(work), executor](Permit permit) mutable {
            // The posted completion keeps the executor busy from here on.
            boost::asio::post(executor, Admitted<decltype(handler), decltype(work)>{std::move(handler), std::move(work),
                                                                                    std::move(permit)});
          });
        },
        token);
  }

  // The number of requests waiting for a permit.
  std::size_t waiting() const;

 private:
  using Waiter = std::move_only_function<void(Permit)>;

  // The posted completion. The permit is the last member, so that a completion destroyed
  // without running releases its permit before the handler goes.
  template <class Handler, class WorkGuard>
  struct Admitted {
    Handler handler;
    WorkGuard work;
    Permit permit;
    void operator()() { std::move(handler)(std::move(permit)); }
  };

  // Hands `waiter` a permit now, or queues it for the next one released.
  void enter(Waiter waiter);
  void release();

  const std::size_t bound_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;         // guarded by mutex_
  std::deque<Waiter> waiting_;   // guarded by mutex_
};

}  // namespace hemlat::app
