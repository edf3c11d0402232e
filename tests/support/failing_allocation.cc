/*
 * Replaces the test binary's global operator new and delete forms with one malloc-based pair of
 * functions, so FailingAllocations can refuse requests and AllocationPeak can count blocks.
 * Per-thread flags set by a FailingAllocations instance decide in allocate whether a request is
 * granted freely, granted against the allowed count, or refused. The throwing forms turn a refusal
 * into std::bad_alloc, and the nothrow forms return the null.
 */
#include "support/failing_allocation.h"

#include "support/allocation_peak.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Thread-local, so an instance only affects allocations on the thread that made it.
thread_local bool failing = false;
thread_local int allowed_count = 0;
thread_local int refused_count = 0;

void* allocate(std::size_t size, std::size_t alignment) {
  if (failing && allowed_count > 0) {
    --allowed_count;
  } else if (failing) {
    ++refused_count;
    return nullptr;
  }
  // A zero-byte request still gets its own block, because the throwing forms would take a null
  // from malloc(0) for a refusal.
  if (size == 0) size = 1;
  void* block = alignment <= alignof(std::max_align_t)
                    ? std::malloc(size)
                    : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  hemlat::testing::detail::count_allocated(block);
  return block;
}

void release(void* block) noexcept {
  // Counted before free, while the block's usable size can still be read.
  hemlat::testing::detail::count_freed(block);
  std::free(block);
}

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
  void* p = allocate(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace hemlat::testing {

FailingAllocations::FailingAllocations(int allowed) {
  failing = true;
  allowed_count = allowed;
  refused_count = 0;
}

FailingAllocations::~FailingAllocations() { failing = false; }

int FailingAllocations::refused() const { return refused_count; }

}  // namespace hemlat::testing

// The plain forms ask for max_align_t alignment, so they always take the malloc path.
void* operator new(std::size_t size) { return allocate_or_throw(size, alignof(std::max_align_t)); }
void* operator new[](std::size_t size) { return allocate_or_throw(size, alignof(std::max_align_t)); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate_or_throw(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate_or_throw(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, alignof(std::max_align_t)); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, alignof(std::max_align_t)); }
// The sized and aligned forms ignore their extra arguments, because free releases blocks from both
// malloc and aligned_alloc.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
