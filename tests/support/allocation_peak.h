// Measures the most memory a piece of code holds at once, as the test binary's own operator new
// sees it (see failing_allocation.cc, which replaces it).
#pragma once

#include <cstddef>

namespace hemlat::testing {

// While an instance lives, the blocks that operator new gives the thread that made it, and the
// blocks that thread gives back, are counted (each at its usable size). Blocks that other threads
// take or give back are not. One instance per thread at a time.
class AllocationPeak {
 public:
  AllocationPeak();
  ~AllocationPeak();
  AllocationPeak(const AllocationPeak&) = delete;
  AllocationPeak& operator=(const AllocationPeak&) = delete;

  // The most bytes the thread has held at once since the instance was made, above what it held
  // then (0 when it has only given back).
  std::size_t peak() const;
};

namespace detail {
// Called by the replaced operator new and delete with each block they give or take back.
void count_allocated(void* block) noexcept;
void count_freed(void* block) noexcept;
}  // namespace detail

}  // namespace hemlat::testing
