// A record of the sizes of the session runs one thread makes, so that a test can see how a
// request was cut into runs (every run within its token budget, and how many runs there were).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "onnx/session.h"

namespace hemlat {

// The size of one run: the rows and the padded length of its "input_ids" tensor.
struct RunSize {
  std::size_t rows = 0;
  std::size_t length = 0;

  std::size_t tokens() const { return rows * length; }
  friend bool operator==(const RunSize&, const RunSize&) = default;
};

// While alive, records the size of every run that run_session makes on the thread that created
// it, in call order, whether the run succeeds or not. A run without a two-dimensional "input_ids"
// input is not recorded. Logs nest: the latest one on a thread records, and the one before it
// records again once it ends. Must end on the thread that created it, latest first.
class RunLog {
 public:
  RunLog();
  ~RunLog();
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  const std::vector<RunSize>& runs() const { return runs_; }
  void clear() { runs_.clear(); }

 private:
  friend void log_run(std::span<const NamedInput> inputs);

  RunLog* outer_;
  std::vector<RunSize> runs_;
};

// Records the size of a run with these inputs in the calling thread's latest RunLog; does nothing
// (and costs one thread-local read) when the thread has none. run_session calls it.
void log_run(std::span<const NamedInput> inputs);

}  // namespace hemlat
