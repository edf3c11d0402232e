/*
 * Loads ONNX models into sessions, builds input tensors over caller memory, and runs sessions.
 * load_onnx_session gets the shared environment and makes the options. create_session builds the
 * session and reads its input and output names once through session_names, and
 * with_session_context puts a fixed context above a build failure. run_session logs the run's
 * size, asks for every output by name, and wraps each value produced in an owner. int64_tensor and
 * bool_tensor share tensor_over, which wraps caller memory without copying it.
 */
#include "onnx/session.h"

#include <cstdlib>

#include "onnx/run_log.h"
#include "progress/progress.h"

namespace hemlat {
namespace {

// Frees a string that an ONNX Runtime allocator handed out.
class AllocatedString {
 public:
  AllocatedString(OrtAllocator* allocator, char* text) : allocator_(allocator), text_(text) {}
  AllocatedString(const AllocatedString&) = delete;
  AllocatedString& operator=(const AllocatedString&) = delete;
  ~AllocatedString() {
    // ort_check releases the status of the free and its result is dropped, because a destructor
    // cannot report it.
    if (text_ != nullptr) ort_check(ort_api().AllocatorFree(allocator_, text_));
  }
  std::string str() const { return text_ != nullptr ? std::string(text_) : std::string(); }

 private:
  OrtAllocator* allocator_;
  char* text_;
};

using NameGetter = OrtStatus* (*OrtApi::*)(const OrtSession*, size_t, OrtAllocator*, char**) noexcept;
using CountGetter = OrtStatus* (*OrtApi::*)(const OrtSession*, size_t*) noexcept;

// Serves both inputs and outputs through member pointers into the API table: count_of gives the
// count and name_of the i-th name. Each name is copied into a std::string, and the allocator's
// copy is freed straight away.
Chained<std::vector<std::string>> session_names(const OrtSession* session, CountGetter count_of,
                                                NameGetter name_of) {
  const OrtApi& api = ort_api();
  OrtAllocator* allocator = nullptr;
  if (auto ok = ort_check(api.GetAllocatorWithDefaultOptions(&allocator)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  std::size_t count = 0;
  if (auto ok = ort_check((api.*count_of)(session, &count)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char* raw = nullptr;
    auto ok = ort_check((api.*name_of)(session, i, allocator, &raw));
    // The name is owned before the status is checked, so whatever pointer the call set is freed on
    // both paths.
    AllocatedString name(allocator, raw);
    if (!ok) return std::unexpected(std::move(ok.error()));
    names.push_back(name.str());
  }
  return names;
}

Chained<OnnxSession> create_session(OrtEnv* env, const std::filesystem::path& model_path,
                                    const OrtSessionOptions* options) {
  OrtSession* raw = nullptr;
  if (auto ok = ort_check(ort_api().CreateSession(env, model_path.c_str(), options, &raw)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // From here the handle owns the session, so a failure while reading the names releases it.
  OrtSessionHandle session(raw);
  auto inputs = session_names(raw, &OrtApi::SessionGetInputCount, &OrtApi::SessionGetInputName);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  auto outputs = session_names(raw, &OrtApi::SessionGetOutputCount, &OrtApi::SessionGetOutputName);
  if (!outputs) return std::unexpected(std::move(outputs.error()));
  return OnnxSession(std::move(session), std::move(*inputs), std::move(*outputs));
}

// Passes a built session through and puts the fixed context text above a failure.
Chained<OnnxSession> with_session_context(Chained<OnnxSession> built) {
  if (!built) return std::unexpected(std::move(built.error()).context("ort session from model.onnx"));
  return built;
}

Chained<OrtValueHandle> tensor_over(void* data, std::size_t bytes, std::span<const std::int64_t> shape,
                                    ONNXTensorElementDataType type) {
  const OrtApi& api = ort_api();
  OrtMemoryInfo* raw_info = nullptr;
  // Describes the caller's buffer as plain CPU memory for the tensor made below.
  if (auto ok = ort_check(api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw_info)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  OrtMemoryInfoHandle info(raw_info);
  OrtValue* value = nullptr;
  // The tensor wraps `data` without copying it, so `bytes` must equal the element count times the
  // element size. For example, an int64 shape {2, 3} needs 48 bytes, or ONNX Runtime fails.
  if (auto ok = ort_check(api.CreateTensorWithDataAsOrtValue(info.get(), data, bytes, shape.data(),
                                                             shape.size(), type, &value));
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return OrtValueHandle(value);
}

}  // namespace

Chained<OnnxSession> load_onnx_session(const std::filesystem::path& model_path) {
  // The report starts before the environment is created, so it covers that step too; any early
  // return drops it unfinished.
  auto report = progress::start_load_progress(model_path);
  auto env = ort_environment();
  if (!env) return std::unexpected(std::move(env.error()));

  const OrtApi& api = ort_api();
  OrtSessionOptions* raw_options = nullptr;
  if (auto ok = ort_check(api.CreateSessionOptions(&raw_options)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  OrtSessionOptionsHandle options(raw_options);
  if (auto ok = ort_check(api.SessionOptionsSetEpSelectionPolicy(
          options.get(), OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY));
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }

  auto session = with_session_context(create_session(*env, model_path, options.get()));
  // Releases the options right after the session is built, whether or not the build succeeded.
  options.reset();
  // Only a successful load gets the finishing line.
  if (session) progress::finish_load_progress(report);
  return session;
}

Chained<std::vector<RunOutput>> run_session(const OnnxSession& session, std::span<const NamedInput> inputs) {
  // Logged before the run, so failing runs are recorded too.
  log_run(inputs);
  std::vector<const char*> input_names;
  std::vector<const OrtValue*> input_values;
  input_names.reserve(inputs.size());
  input_values.reserve(inputs.size());
  for (const NamedInput& input : inputs) {
    input_names.push_back(input.name);
    input_values.push_back(input.value);
  }
  const auto& names = session.output_names();
  std::vector<const char*> output_names;
  output_names.reserve(names.size());
  // These pointers point into the session's stored names, which stay unchanged through the call.
  for (const std::string& name : names) output_names.push_back(name.c_str());

  // Null entries leave ONNX Runtime to allocate each output.
  std::vector<OrtValue*> raw_outputs(names.size(), nullptr);
  auto ok =
      ort_check(ort_api().Run(session.get(), nullptr, input_names.data(), input_values.data(), inputs.size(),
                              output_names.data(), output_names.size(), raw_outputs.data()));
  // Own whatever was produced before looking at the status, so nothing leaks on failure.
  std::vector<RunOutput> outputs;
  outputs.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // An output that a failed run left null becomes an empty handle.
    outputs.push_back(RunOutput{names[i], OrtValueHandle(raw_outputs[i])});
  }
  if (!ok) return std::unexpected(std::move(ok.error()));
  return outputs;
}

// size_bytes counts 8 bytes per element; for example, shape {2, 5} needs 10 values, which is 80
// bytes.
Chained<OrtValueHandle> int64_tensor(std::span<std::int64_t> data, std::span<const std::int64_t> shape) {
  return tensor_over(data.data(), data.size_bytes(), shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
}

Chained<OrtValueHandle> bool_tensor(std::span<bool> data, std::span<const std::int64_t> shape) {
  // The buffer is passed as raw bytes, one per element, so shape {2, 5} needs 10 bools.
  static_assert(sizeof(bool) == 1, "ONNX booleans are one byte each");
  return tensor_over(data.data(), data.size_bytes(), shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL);
}

}  // namespace hemlat
