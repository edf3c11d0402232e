/*
 * Builds the scheduler's admission bounds and pools from SchedulerSizes, and maps each WorkPlace
 * to its pool; the three model lanes are single-thread members. parse_share sizes what a parse
 * claims of the parsed-bytes bound.
 */
#include "scheduler.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace hemlat::app {
namespace {

// The processors this process may run on.
std::size_t usable_processors() {
  cpu_set_t set;
  // If the affinity query fails, the hardware count is used instead; either count is raised to at
  // least 1, so the parse pool never gets zero threads.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(std::max(CPU_COUNT(&set), 1));
  return std::max(std::thread::hardware_concurrency(), 1u);
}

}  // namespace

// Bodies under kSmallBody are charged as if kSmallBody long: a 1 KiB body takes 65536 * 36 =
// 2,359,296 bytes, and an 8 MiB body takes 8,388,608 * 36 = 301,989,888.
std::size_t parse_share(std::size_t body_size) { return std::max(body_size, kSmallBody) * kParseBytesPerByte; }

Scheduler::Scheduler(SchedulerSizes sizes)
    : requests_(sizes.admitted_requests),
      body_bytes_(sizes.body_bytes),
      parsed_bytes_(sizes.parsed_bytes),
      pool_(sizes.pool_threads),
      parse_pool_(sizes.parse_threads != 0 ? sizes.parse_threads : usable_processors()) {}

BlockingPool& Scheduler::pool_for(WorkPlace place) {
  switch (place) {
    case WorkPlace::pell_lane:
      return pell_lane_;
    case WorkPlace::dorra_lane:
      return dorra_lane_;
    case WorkPlace::nubo_lane:
      return nubo_lane_;
    case WorkPlace::shared_pool:
      break;
  }
  return pool_;
}

void Scheduler::end_threads() {
  for (BlockingPool* pool : {&pool_, &parse_pool_, &pell_lane_, &dorra_lane_, &nubo_lane_}) pool->end_threads();
}

}  // namespace hemlat::app
