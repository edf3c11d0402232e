// Gives the memory that large requests leave free back to the system. The allocator (glibc)
// keeps what a thread frees in that thread's arena for later use: the value of a large body is
// millions of small blocks, and once they are freed the arena keeps their pages until the thread
// that took them ends. Trimming every arena (malloc_trim) returns the free pages of each; it
// walks every arena, tens to hundreds of milliseconds after large parses, so it runs on a thread
// of its own, once for jobs that end close together.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace hemlat::app {

// How long after the last large job ended, with no large parse under way, memory is given back.
inline constexpr std::chrono::milliseconds kReturnAfter{500};

// Returns the free pages of every arena to the system (malloc_trim).
void trim_arenas();

// Sets the allocator up for the life of the process, once at its start, so that what is freed can
// be given back: a block of 128 KiB or more is mapped on its own and unmapped when freed; the free
// space at the top of an arena is given back past 128 KiB as blocks are freed; and small blocks
// are not kept in fast bins. By default glibc raises both thresholds with the largest block freed
// so far (up to 32 and 64 MiB), and each of the many arenas then keeps that much at its top, which
// trimming leaves alone; trimming also merges what fast bins hold into that top first.
void fix_allocator_thresholds();

class MemoryReturn {
 public:
  // A large job in flight, from its start until it and what it owned are gone. Declare it before
  // what the job owns, so that it is destroyed after it. Movable; a moved-from token counts for
  // nothing. It must not outlive its MemoryReturn.
  class Job {
   public:
    Job(Job&& other) noexcept;
    Job& operator=(Job&&) = delete;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job();

   private:
    friend class MemoryReturn;
    Job(MemoryReturn* owner, bool parse) : owner_(owner), parse_(parse) {}
    MemoryReturn* owner_;
    bool parse_;
  };

  // Starts the thread that calls `give_back` `quiet` after the last large job ended, once no
  // large parse is under way: once for any number of jobs that end within `quiet` of each other.
  // Throws std::system_error when the thread cannot be started.
  explicit MemoryReturn(std::chrono::milliseconds quiet = kReturnAfter,
                        std::function<void()> give_back = trim_arenas);
  // Ends and joins the thread; a return not yet due is dropped. No Job may be left.
  ~MemoryReturn();
  MemoryReturn(const MemoryReturn&) = delete;
  MemoryReturn& operator=(const MemoryReturn&) = delete;

  // The parse of a large body; memory is given back only once no such parse is under way.
  Job parse();
  // The work planned from a large body.
  Job work();

 private:
  void ended(bool parse);
  void run();

  const std::chrono::milliseconds quiet_;
  const std::function<void()> give_back_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::size_t parsing_ = 0;                                   // guarded by mutex_
  std::optional<std::chrono::steady_clock::time_point> due_;  // guarded by mutex_
  bool stop_ = false;                                         // guarded by mutex_
  std::thread thread_;                                        // last: started once the members above are set
};

}  // namespace hemlat::app
