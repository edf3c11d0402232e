// Where the gateway's requests run once their bodies are in, and the bounds on what requests in
// flight hold. A lane per local model (one thread, arrival order, as the model's mutex would
// serialise them anyway), a shared pool for remote calls and other blocking work, and a pool
// that parses large bodies, a few at a time. Requests with small bodies are bounded in number;
// large bodies, and what any body takes once parsed beyond a small allowance, in bytes.
#pragma once

#include <cstddef>

#include "admission.h"
#include "blocking_pool.h"
#include "memory_return.h"

namespace hemlat::app {

// The most threads the shared pool runs at once.
inline constexpr std::size_t kPoolThreads = 512;
// The most requests with a small body between "body accepted" and "reply written": enough for
// every pool thread to be busy with as many requests queued behind them.
inline constexpr std::size_t kAdmittedRequests = 2 * kPoolThreads;
// A body declared at most this long is small: it takes one of the admitted requests' places and
// is parsed where it was read. A longer one, or a chunked one once it grows past it, is large.
inline constexpr std::size_t kSmallBody = 64 * 1024;
// What a small body may take once parsed; one that takes more is parsed again as large ones are.
inline constexpr std::size_t kSmallFootprint = 4 * kSmallBody;
// The bytes that large bodies being read or waiting for their parse hold at once.
inline constexpr std::size_t kBodyBytes = std::size_t{256} << 20;
// The bytes that parses of large bodies and the parsed requests they give hold at once.
inline constexpr std::size_t kParsedBytes = std::size_t{1} << 30;
// A parse takes at most this many bytes per byte of its text: the parsed value (an array of
// one-element arrays takes about 32) and the parser's index of the text (4).
inline constexpr std::size_t kParseBytesPerByte = 36;

struct SchedulerSizes {
  std::size_t pool_threads = kPoolThreads;
  std::size_t admitted_requests = kAdmittedRequests;
  std::size_t body_bytes = kBodyBytes;
  std::size_t parsed_bytes = kParsedBytes;
  std::size_t parse_threads = 0;  // 0: one per processor the process may use
};

// Where a request's blocking work runs.
enum class WorkPlace { shared_pool, pell_lane, dorra_lane, nubo_lane };

// The share of the parsed-bytes bound that a parse of `body_size` bytes takes while it runs.
std::size_t parse_share(std::size_t body_size);

class Scheduler {
 public:
  explicit Scheduler(SchedulerSizes sizes = {});
  // Ends the threads of the pools and the lanes (each joins its own), and only then lets the
  // admission bounds go.
  ~Scheduler() = default;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  BlockingPool& pool_for(WorkPlace place);
  BlockingPool& parse_pool() { return parse_pool_; }
  // Requests with small bodies, counted.
  Admission& requests() { return requests_; }
  // Large bodies while they are read and until they are parsed, in bytes.
  Admission& body_bytes() { return body_bytes_; }
  // Parses of large bodies while they run, then what their requests hold once parsed, in bytes.
  Admission& parsed_bytes() { return parsed_bytes_; }
  // Gives back to the system what large parses and their work leave free once they are done.
  MemoryReturn& memory_return() { return memory_return_; }

  // Waits until the lanes and the pools have no job queued or running and all their threads
  // have been joined (BlockingPool::end_threads). After it no thread of theirs touches the
  // io_context that their jobs completed to, which may then be destroyed; the scheduler stays
  // usable. Must not run on one of their threads.
  void end_threads();

 private:
  // First, so that they are destroyed last: the pools' jobs may hold their permits.
  Admission requests_;
  Admission body_bytes_;
  Admission parsed_bytes_;
  MemoryReturn memory_return_;  // likewise: the pools' jobs may hold its jobs
  BlockingPool pool_;
  BlockingPool parse_pool_;
  BlockingPool pell_lane_{1};
  BlockingPool dorra_lane_{1};
  BlockingPool nubo_lane_{1};
};

// What a request holds of the scheduler's bounds, from before its body is read until its reply
// is written: a place among the admitted requests (small bodies), or a share of the body bytes
// (large ones, until parsed), and a share of the parsed bytes (large or heavy ones, once parsed).
struct Holdings {
  Admission::Permit request;
  Admission::Permit body;
  Admission::Permit parsed;
};

}  // namespace hemlat::app
