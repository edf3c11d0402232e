// Owners for ONNX Runtime C API handles, status conversion, and the process's one environment.
#pragma once

#include <onnxruntime_c_api.h>

#include <utility>

#include "core/chain_error.h"

namespace hemlat {

// The C API function table of the ONNX Runtime version we build against.
const OrtApi& ort_api();

// A move-only owner of one ONNX Runtime handle, released through the API's own release call.
// Copying is deleted because each handle must be released exactly once.
template <class T, void (*OrtApi::*Release)(T*)>
class OrtHandle {
 public:
  OrtHandle() = default;
  explicit OrtHandle(T* handle) : handle_(handle) {}
  OrtHandle(OrtHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  OrtHandle& operator=(OrtHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  OrtHandle(const OrtHandle&) = delete;
  OrtHandle& operator=(const OrtHandle&) = delete;
  ~OrtHandle() { reset(); }

  T* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset(T* handle = nullptr) {
    if (handle_ != nullptr) (ort_api().*Release)(handle_);
    handle_ = handle;
  }

 private:
  T* handle_ = nullptr;
};

using OrtEnvHandle = OrtHandle<OrtEnv, &OrtApi::ReleaseEnv>;
using OrtSessionOptionsHandle = OrtHandle<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>;
using OrtSessionHandle = OrtHandle<OrtSession, &OrtApi::ReleaseSession>;
using OrtMemoryInfoHandle = OrtHandle<OrtMemoryInfo, &OrtApi::ReleaseMemoryInfo>;
using OrtValueHandle = OrtHandle<OrtValue, &OrtApi::ReleaseValue>;
using OrtTensorInfoHandle = OrtHandle<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo>;
using OrtStatusHandle = OrtHandle<OrtStatus, &OrtApi::ReleaseStatus>;

// Success for a null status, else an error holding ONNX Runtime's message. Takes ownership of
// `status` and releases it.
Chained<void> ort_check(OrtStatus* status);

// The process's ONNX Runtime environment, named "default" with every other setting left to ONNX
// Runtime, except that its log messages are discarded instead of written to standard error. The
// first call creates it; later calls return the same one. A failed creation is returned as ONNX
// Runtime's message and tried again by the next call. Thread-safe.
Chained<OrtEnv*> ort_environment();

}  // namespace hemlat
