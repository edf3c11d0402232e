/*
 * Measures, for each thread separately, the highest number of heap bytes held while an
 * AllocationPeak is alive. The constructor turns counting on and zeroes the totals, and the
 * destructor turns it off. count_allocated adds each block's usable size and records a new high
 * whenever the total rises above it; count_freed subtracts. peak() reports that high.
 */
#include "support/allocation_peak.h"

#include <malloc.h>

#include <algorithm>
#include <cstdint>

namespace hemlat::testing {
namespace {

thread_local bool counting = false;
// Kept signed because freeing a block allocated before counting began can push the total below
// zero.
thread_local std::int64_t held = 0;  // above what the thread held when counting began
thread_local std::int64_t highest = 0;

}  // namespace

AllocationPeak::AllocationPeak() {
  counting = true;
  held = 0;
  highest = 0;
}

AllocationPeak::~AllocationPeak() { counting = false; }

std::size_t AllocationPeak::peak() const { return static_cast<std::size_t>(highest); }

namespace detail {

void count_allocated(void* block) noexcept {
  if (!counting || block == nullptr) return;
  // The usable size can exceed the size that was requested, so the peak is measured in allocator
  // bytes.
  held += static_cast<std::int64_t>(::malloc_usable_size(block));
  highest = std::max(highest, held);
}

void count_freed(void* block) noexcept {
  if (!counting || block == nullptr) return;
  held -= static_cast<std::int64_t>(::malloc_usable_size(block));
}

}  // namespace detail
}  // namespace hemlat::testing
