#include "admission.h"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace hemlat::app {

void Admission::Permit::reset() noexcept {
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->give_back(std::exchange(units_, 0));
}

void Admission::Permit::shrink_to(std::size_t units) noexcept {
  if (owner_ == nullptr || units >= units_) return;
  if (units == 0) return reset();
  owner_->give_back(units_ - units);
  units_ = units;
}

Admission::Waiter::Waiter(const boost::asio::any_io_executor& executor, std::size_t units)
    : timer(executor, boost::asio::steady_timer::time_point::max()), units(units) {}

Admission::Admission(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

std::size_t Admission::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t Admission::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

boost::asio::awaitable<Admission::Permit> Admission::enter(std::size_t units) {
  units = std::clamp<std::size_t>(units, 1, capacity_);
  {
    std::lock_guard lock(mutex_);
    if (take_if_free(units)) co_return Permit(this, units);
  }
  // Only a request that may have to wait makes its waiter (and its timer).
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto waiter = std::make_shared<Waiter>(executor, units);
  {
    std::lock_guard lock(mutex_);
    if (take_if_free(units)) co_return Permit(this, units);
    waiting_.push_back(waiter);
  }
  // The wait begins under the lock, so that the waker either finds it begun and cancels it, or
  // has already admitted the request and the wait completes at once. The initiation holds only
  // pointers: GCC 12 destroys twice what a lambda in an awaited expression copies from the
  // coroutine's frame.
  boost::system::error_code cancelled;  // how a wait that is woken ends
  auto token = boost::asio::redirect_error(boost::asio::use_awaitable, cancelled);
  co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [this, w = waiter.get()](auto handler) {
        std::lock_guard lock(mutex_);
        if (w->admitted) w->timer.expires_at(boost::asio::steady_timer::time_point::min());
        w->timer.async_wait(std::move(handler));
      },
      token);
  // The waker cancels the timer under the lock: taking it here waits until it is done with the
  // timer, which goes when this coroutine returns.
  { std::lock_guard lock(mutex_); }
  co_return Permit(this, units);
}

bool Admission::take_if_free(std::size_t units) {
  if (!waiting_.empty() || held_ + units > capacity_) return false;
  held_ += units;
  return true;
}

void Admission::give_back(std::size_t units) noexcept {
  std::lock_guard lock(mutex_);
  held_ -= units;
  while (!waiting_.empty() && held_ + waiting_.front()->units <= capacity_) {
    Waiter& next = *waiting_.front();
    held_ += next.units;
    next.admitted = true;
    boost::system::error_code ignored;
    next.timer.cancel(ignored);
    waiting_.pop_front();
  }
}

}  // namespace hemlat::app
