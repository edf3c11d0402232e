#include "onnx/ort.h"

#include <mutex>

namespace hemlat {

const OrtApi& ort_api() {
  static const OrtApi* const api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  return *api;
}

Chained<void> ort_check(OrtStatus* status) {
  if (status == nullptr) return {};
  OrtStatusHandle owned(status);
  return std::unexpected(ChainError(ort_api().GetErrorMessage(owned.get())));
}

namespace {

// ONNX Runtime's own log messages (warnings such as an initializer that no node uses) are no
// part of what this program writes: standard error carries only the program's own reports and
// errors, and ONNX Runtime's default logger would put them there, colour codes and all, in the
// middle of a loading indicator. Failures still reach the caller through the API's statuses.
void ORT_API_CALL discard_ort_message(void* /*param*/, OrtLoggingLevel /*severity*/, const char* /*category*/,
                                      const char* /*logid*/, const char* /*code_location*/,
                                      const char* /*message*/) {}

}  // namespace

Chained<OrtEnv*> ort_environment() {
  static std::mutex mu;
  // Released at process exit, after every session (sessions are owned by scopes that end first).
  static OrtEnvHandle env;  // guarded by mu
  std::lock_guard lock(mu);
  if (!env) {
    OrtEnv* created = nullptr;
    if (auto ok = ort_check(ort_api().CreateEnvWithCustomLogger(
            discard_ort_message, nullptr, ORT_LOGGING_LEVEL_WARNING, "default", &created));
        !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    env.reset(created);
  }
  return env.get();
}

}  // namespace hemlat

// GCC announces AddressSanitizer with __SANITIZE_ADDRESS__, clang (before 20) only through
// __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define HEMLAT_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HEMLAT_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(HEMLAT_ADDRESS_SANITIZER)
// ONNX Runtime keeps a few small allocations of its own until process exit without freeing them;
// keep the leak checker of sanitizer builds quiet about memory we do not own.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
// Without this the leak checker lists the suppressions it used on standard error at every exit,
// which would change what the program writes there.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif
