#include "admission.h"

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <new>

namespace hemlat::app {

namespace {

// Room for the operation of one wait on a waiter's timer, made with the waiter.
struct WaitRoom {
  static constexpr std::size_t kSize = 256;
  alignas(std::max_align_t) std::byte bytes[kSize];
  bool taken = false;  // by an operation; one at a time, one after another
};

// Builds a wait's operation in its waiter's room, so that beginning the wait allocates nothing.
// Should the room be taken, it allocates as usual.
template <typename T>
class WaitRoomAllocator {
 public:
  using value_type = T;
  explicit WaitRoomAllocator(WaitRoom& room) noexcept : room_(&room) {}
  template <typename U>
  WaitRoomAllocator(const WaitRoomAllocator<U>& other) noexcept : room_(other.room_) {}

  T* allocate(std::size_t n) {
    static_assert(sizeof(T) <= WaitRoom::kSize && alignof(T) <= alignof(std::max_align_t),
                  "a wait's operation must fit a waiter's room");
    if (n != 1 || room_->taken) return std::allocator<T>().allocate(n);
    room_->taken = true;
    return reinterpret_cast<T*>(room_->bytes);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (reinterpret_cast<std::byte*>(p) == room_->bytes) {
      room_->taken = false;
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }
  template <typename U>
  bool operator==(const WaitRoomAllocator<U>& other) const noexcept {
    return room_ == other.room_;
  }

 private:
  template <typename U>
  friend class WaitRoomAllocator;
  WaitRoom* room_;
};

// The handler of a waiter's wait: resumes the waiting coroutine, whose handler it wraps, when
// the waker cancels the wait (the only way it ends), and builds the wait's operation in the room.
template <typename Resume>
class WaitHandler {
 public:
  using executor_type = boost::asio::associated_executor_t<Resume>;
  using allocator_type = WaitRoomAllocator<void>;
  WaitHandler(Resume resume, WaitRoom& room) : resume_(std::move(resume)), room_(&room) {}

  executor_type get_executor() const noexcept { return boost::asio::get_associated_executor(resume_); }
  allocator_type get_allocator() const noexcept { return allocator_type(*room_); }
  void operator()(const boost::system::error_code&) { resume_(); }

 private:
  Resume resume_;
  WaitRoom* room_;
};

}  // namespace

// A waiting request: woken by cancelling its timer, which only moves the wait's own operation
// (built in the waiter's room when the wait began) to its executor's queue.
struct Admission::Waiter {
  Waiter(const boost::asio::any_io_executor& executor, std::size_t units)
      : timer(executor, boost::asio::steady_timer::time_point::max()), units(units) {}
  boost::asio::steady_timer timer;
  std::size_t units;
  WaitRoom room;
};

void Admission::Permit::reset() noexcept {
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->give_back(std::exchange(units_, 0));
}

void Admission::Permit::shrink_to(std::size_t units) noexcept {
  if (owner_ == nullptr || units >= units_) return;
  if (units == 0) return reset();
  owner_->give_back(units_ - units);
  units_ = units;
}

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
  // Only a request that may have to wait makes its waiter (with its timer and the room of its
  // wait) and the waiter's place in the queue, a list node of its own. All that allocates comes
  // before the waiter is queued: a request that runs out of memory fails here and leaves nothing
  // behind, where a waiter left queued would later be let in and hold its units for ever.
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto waiter = std::make_shared<Waiter>(executor, units);
  std::list<std::shared_ptr<Waiter>> place{waiter};
  // The initiation begins the wait, then under the lock either takes the units when they are
  // free and nobody waits (cancelling the wait, which then ends at once) or moves the waiter's
  // node to the queue, which cannot throw; so the waker always finds the wait begun. The wait's
  // operation is built in the waiter's room: all the initiation may still allocate is a larger
  // timer queue for the context, when more waits are pending in it than ever before, and a
  // failure there ends the process (Boost starts an operation in a step that may not throw).
  // The initiation holds only pointers: GCC 12 destroys twice what a lambda in an awaited
  // expression copies from the coroutine's frame.
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [this, place = &place](auto resume) {
        Waiter& w = *place->front();
        std::lock_guard lock(mutex_);
        w.timer.async_wait(WaitHandler(std::move(resume), w.room));
        if (take_if_free(w.units)) {
          boost::system::error_code ignored;
          w.timer.cancel(ignored);
        } else {
          waiting_.splice(waiting_.end(), *place);
        }
      },
      boost::asio::use_awaitable);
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
    boost::system::error_code ignored;
    next.timer.cancel(ignored);
    waiting_.pop_front();
  }
}

}  // namespace hemlat::app
