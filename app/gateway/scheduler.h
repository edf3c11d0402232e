// Where the gateway's requests run once their bodies are in: a lane per local model (one thread,
// arrival order, as the model's mutex would serialise them anyway), a shared pool for remote
// calls and other blocking work, and the admission bound on requests taken in.
#pragma once

#include <cstddef>

#include "admission.h"
#include "blocking_pool.h"

namespace hemlat::app {

// The most threads the shared pool runs at once.
inline constexpr std::size_t kPoolThreads = 512;
// The most requests between "body accepted" and "reply written": enough for every pool thread
// to be busy with as many requests queued behind them, while the memory the bodies take stays
// bounded.
inline constexpr std::size_t kAdmittedRequests = 2 * kPoolThreads;

struct SchedulerSizes {
  std::size_t pool_threads = kPoolThreads;
  std::size_t admitted_requests = kAdmittedRequests;
};

// Where a request's blocking work runs.
enum class WorkPlace { shared_pool, pell_lane, dorra_lane, nubo_lane };

class Scheduler {
 public:
  explicit Scheduler(SchedulerSizes sizes = {});

  BlockingPool& pool_for(WorkPlace place);
  Admission& admission() { return admission_; }

 private:
  BlockingPool pool_;
  BlockingPool pell_lane_{1};
  BlockingPool dorra_lane_{1};
  BlockingPool nubo_lane_{1};
  Admission admission_;
};

}  // namespace hemlat::app
