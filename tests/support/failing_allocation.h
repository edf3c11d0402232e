// Makes memory allocation fail on demand, to test code that must not allocate or must survive
// running out of memory. The test binary replaces the global operator new for this.
#pragma once

namespace hemlat::testing {

// While an instance lives, every operator new called on the thread that made it, past the first
// `allowed` ones, throws std::bad_alloc (the nothrow forms return null). Other threads allocate as
// usual. Counting `allowed` up from 0 makes each allocation of a piece of code fail in turn.
class FailingAllocations {
 public:
  explicit FailingAllocations(int allowed = 0);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  // The allocations refused so far by this instance.
  int refused() const;
};

}  // namespace hemlat::testing
