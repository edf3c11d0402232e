// A bound on what the gateway's requests in flight hold, in units of the owner's choosing: the
// number of requests, or bytes. A request takes a share before its body is read and gives it
// back once its reply is written. Past the bound a request waits for a share without holding a
// thread, and its bytes stay in the kernel meanwhile. Waiting requests get their shares in
// arrival order: one that waits for a large share holds back those behind it.
#pragma once

#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace hemlat::app {

class Admission {
 public:
  // A share of the bound; giving it back (destruction or reset) lets the waiting requests in.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), units_(std::exchange(other.units_, 0)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        reset();
        owner_ = std::exchange(other.owner_, nullptr);
        units_ = std::exchange(other.units_, 0);
      }
      return *this;
    }
    ~Permit() { reset(); }

    // Gives the whole share back.
    void reset() noexcept;
    // Gives back all but `units` of the share (nothing when it holds no more); a share shrunk to
    // nothing is given back whole.
    void shrink_to(std::size_t units) noexcept;
    std::size_t units() const { return units_; }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class Admission;
    Permit(Admission* owner, std::size_t units) : owner_(owner), units_(units) {}
    Admission* owner_ = nullptr;
    std::size_t units_ = 0;
  };

  // At most `capacity` units (at least 1) are held at once.
  explicit Admission(std::size_t capacity);
  // Every permit must have been given back and no request may be waiting.
  ~Admission() = default;
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // A share of `units` (at least 1, at most the capacity), at once when it fits and nobody
  // waits, else once the shares given back make room for it and every earlier request. The
  // awaiting coroutine resumes on its own executor. Throws only what allocation throws, before
  // the request is queued, so that one that fails leaves nothing behind. Waking a waiting
  // request allocates nothing, so giving a share back never fails.
  boost::asio::awaitable<Permit> enter(std::size_t units = 1);

  std::size_t capacity() const { return capacity_; }
  // The units held now, and the requests waiting.
  std::size_t held() const;
  std::size_t waiting() const;

 private:
  // A waiting request (see admission.cc).
  struct Waiter;

  // Takes `units` when they fit and nobody waits; the caller holds mutex_.
  bool take_if_free(std::size_t units);
  void give_back(std::size_t units) noexcept;

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;                        // guarded by mutex_
  std::list<std::shared_ptr<Waiter>> waiting_;  // guarded by mutex_
};

}  // namespace hemlat::app
