#include "scheduler.h"

namespace hemlat::app {

Scheduler::Scheduler(SchedulerSizes sizes) : pool_(sizes.pool_threads), admission_(sizes.admitted_requests) {}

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

}  // namespace hemlat::app
