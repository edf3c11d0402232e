#include "admission.h"

#include <algorithm>

namespace hemlat::app {

Admission::Admission(std::size_t bound) : bound_(std::max<std::size_t>(bound, 1)) {}

std::size_t Admission::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void Admission::enter(Waiter waiter) {
  {
    std::lock_guard lock(mutex_);
    if (held_ >= bound_) {
      waiting_.push_back(std::move(waiter));
      return;
    }
    ++held_;
  }
  waiter(Permit(this));
}

void Admission::release() {
  Waiter next;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      --held_;
      return;
    }
    // The released permit passes to the first waiting request.
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  next(Permit(this));
}

}  // namespace hemlat::app
