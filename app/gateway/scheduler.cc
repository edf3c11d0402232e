#include "scheduler.h"

namespace hemlat::app {

Scheduler::Scheduler(SchedulerSizes sizes) : admission_(sizes.admitted_requests), pool_(sizes.pool_threads) {}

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
  for (BlockingPool* pool : {&pool_, &pell_lane_, &dorra_lane_, &nubo_lane_}) pool->end_threads();
}

}  // namespace hemlat::app
