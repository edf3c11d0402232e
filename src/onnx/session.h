// ONNX inference sessions: loading a model file, input tensors over caller memory, and runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/chain_error.h"
#include "onnx/ort.h"

namespace hemlat {

// A built session with the names of its inputs and outputs, read once when it was built.
// Move-only; releases the session when dropped. Runs may come from several threads at once.
class OnnxSession {
 public:
  OnnxSession(OrtSessionHandle session, std::vector<std::string> input_names,
              std::vector<std::string> output_names)
      : session_(std::move(session)),
        input_names_(std::move(input_names)),
        output_names_(std::move(output_names)) {}

  OrtSession* get() const { return session_.get(); }
  const std::vector<std::string>& input_names() const { return input_names_; }
  const std::vector<std::string>& output_names() const { return output_names_; }

 private:
  OrtSessionHandle session_;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
};

// Builds a session for the ONNX graph at `model_path` (an external data file beside it is found
// by ONNX Runtime), with the load report of the progress display running meanwhile. The session
// options set only the max-efficiency device policy. The first call of the process creates the
// ONNX Runtime environment.
// Errors: creating or setting the options gives ONNX Runtime's message as is; a failure to build
// the session (missing file, not a model, missing external data) is "ort session from model.onnx"
// with ONNX Runtime's message as its cause, whatever the file is called. On failure the report is
// released without a final line and nothing is kept.
Chained<OnnxSession> load_onnx_session(const std::filesystem::path& model_path);

// One named input of a run; `name` must stay valid for the call.
struct NamedInput {
  const char* name;
  const OrtValue* value;
};

// One output of a run, owned.
struct RunOutput {
  std::string name;
  OrtValueHandle value;
};

// Runs `session` with `inputs` and returns all of its outputs in the session's output order. The
// run's size goes to the thread's RunLog when there is one (onnx/run_log.h).
// Errors: ONNX Runtime's message (unknown or missing input, wrong type or shape, run failure).
Chained<std::vector<RunOutput>> run_session(const OnnxSession& session, std::span<const NamedInput> inputs);

// A tensor of `shape` over `data`, which the caller owns and must keep alive, unchanged, for as
// long as the tensor is used. Errors: ONNX Runtime's message (for example when the shape does not
// match the data's length).
Chained<OrtValueHandle> int64_tensor(std::span<std::int64_t> data, std::span<const std::int64_t> shape);
Chained<OrtValueHandle> bool_tensor(std::span<bool> data, std::span<const std::int64_t> shape);

}  // namespace hemlat
