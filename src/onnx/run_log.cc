/*
 * Keeps a per-thread stack of RunLog objects chained through outer_, with latest_log as its top.
 * log_run appends the shape of each run's "input_ids" to that top log.
 */
#include "onnx/run_log.h"

#include <string_view>

namespace hemlat {
namespace {

thread_local RunLog* latest_log = nullptr;

}  // namespace

RunLog::RunLog() : outer_(latest_log) { latest_log = this; }

RunLog::~RunLog() { latest_log = outer_; }

void log_run(std::span<const NamedInput> inputs) {
  RunLog* log = latest_log;
  if (log == nullptr) return;
  for (const NamedInput& input : inputs) {
    if (std::string_view(input.name) != "input_ids") continue;
    const OrtApi& api = ort_api();
    OrtTensorTypeAndShapeInfo* raw_info = nullptr;
    // A failure to read the shape, or a rank other than two, leaves the run unrecorded.
    if (!ort_check(api.GetTensorTypeAndShape(input.value, &raw_info))) return;
    const OrtTensorInfoHandle info(raw_info);
    std::size_t rank = 0;
    if (!ort_check(api.GetDimensionsCount(info.get(), &rank)) || rank != 2) return;
    std::int64_t dims[2] = {};
    if (!ort_check(api.GetDimensions(info.get(), dims, 2))) return;
    log->runs_.push_back(RunSize{static_cast<std::size_t>(dims[0]), static_cast<std::size_t>(dims[1])});
    return;
  }
}

}  // namespace hemlat
