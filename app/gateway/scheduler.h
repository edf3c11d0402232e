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
  // Ends the threads of the pool and the lanes (each joins its own), and only then lets the
  // admission bound go.
  ~Scheduler() = default;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  BlockingPool& pool_for(WorkPlace place);
  Admission& admission() { return admission_; }

  // Waits until the lanes and the pool have no job queued or running and all their threads
  // have been joined (BlockingPool::end_threads). After it no thread of theirs touches the
  // io_context that their jobs completed to, which may then be destroyed; the scheduler stays
  // usable. Must not run on one of their threads.
  void end_threads();

 private:
  // First, so that it is destroyed last: the pools' jobs may hold its permits.
  Admission admission_;
  BlockingPool pool_;
  BlockingPool pell_lane_{1};
  BlockingPool dorra_lane_{1};
  BlockingPool nubo_lane_{1};
};

}  // namespace hemlat::app
