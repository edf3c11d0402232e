// Proves the installed ONNX Runtime works end to end through its bare C API: an environment,
// a session built with only the max-efficiency device policy, one run of a generated graph.
#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace {

// Every call goes through the API table for the version the headers declare.
const OrtApi& api() { return *OrtGetApiBase()->GetApi(ORT_API_VERSION); }

// Success, or a failure carrying ONNX Runtime's message.
testing::AssertionResult ok(OrtStatus* status) {
  // A null status means success. Otherwise the message is copied into a std::string before the
  // status is released, because the text belongs to the status.
  if (status == nullptr) return testing::AssertionSuccess();
  std::string message = api().GetErrorMessage(status);
  api().ReleaseStatus(status);
  return testing::AssertionFailure() << message;
}

// The release function is a pointer to a member of OrtApi, so one deleter template serves every
// ONNX Runtime object type.
template <class T, void (*OrtApi::*Release)(T*)>
struct Releaser {
  void operator()(T* p) const { (api().*Release)(p); }
};
template <class T, void (*OrtApi::*Release)(T*)>
using Owned = std::unique_ptr<T, Releaser<T, Release>>;

TEST(OrtSmoke, RunsGeneratedGraphWithMaxEfficiencyPolicy) {
  OrtEnv* env_raw = nullptr;
  ASSERT_TRUE(ok(api().CreateEnv(ORT_LOGGING_LEVEL_WARNING, "default", &env_raw)));
  // Wrapping each object right after it is created means a later failing ASSERT still releases it.
  // The wrapped objects are destroyed in reverse order, so the environment goes last.
  Owned<OrtEnv, &OrtApi::ReleaseEnv> env(env_raw);
  ASSERT_NE(env, nullptr);

  OrtSessionOptions* options_raw = nullptr;
  ASSERT_TRUE(ok(api().CreateSessionOptions(&options_raw)));
  Owned<OrtSessionOptions, &OrtApi::ReleaseSessionOptions> options(options_raw);
  ASSERT_TRUE(ok(api().SessionOptionsSetEpSelectionPolicy(options.get(),
                                                          OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY)));

  const std::string path = HEMLAT_TEST_DATA_DIR "/models/smoke.onnx";
  OrtSession* session_raw = nullptr;
  ASSERT_TRUE(ok(api().CreateSession(env.get(), path.c_str(), options.get(), &session_raw)));
  Owned<OrtSession, &OrtApi::ReleaseSession> session(session_raw);
  ASSERT_NE(session, nullptr);

  OrtMemoryInfo* memory_raw = nullptr;
  ASSERT_TRUE(ok(api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory_raw)));
  Owned<OrtMemoryInfo, &OrtApi::ReleaseMemoryInfo> memory(memory_raw);

  std::array<float, 3> x{0.5F, -2.0F, 10.0F};
  const std::array<int64_t, 1> shape{3};
  OrtValue* input_raw = nullptr;
  // The tensor refers to x's storage rather than a copy, so x must outlive input; it is declared
  // earlier and therefore destroyed later.
  ASSERT_TRUE(
      ok(api().CreateTensorWithDataAsOrtValue(memory.get(), x.data(), sizeof(x), shape.data(), shape.size(),
                                              ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &input_raw)));
  Owned<OrtValue, &OrtApi::ReleaseValue> input(input_raw);

  const char* input_names[] = {"x"};
  const char* output_names[] = {"y"};
  const OrtValue* inputs[] = {input.get()};
  OrtValue* output_raw = nullptr;
  // There are no run options, one input named "x" and one output named "y". ONNX Runtime allocates
  // the output value, which output then owns.
  ASSERT_TRUE(ok(api().Run(session.get(), nullptr, input_names, inputs, 1, output_names, 1, &output_raw)));
  Owned<OrtValue, &OrtApi::ReleaseValue> output(output_raw);
  ASSERT_NE(output, nullptr);

  float* y = nullptr;
  ASSERT_TRUE(ok(api().GetTensorMutableData(output.get(), reinterpret_cast<void**>(&y))));
  // The three expectations fit y = 2x + 1 applied element by element.
  EXPECT_EQ(y[0], 2.0F);
  EXPECT_EQ(y[1], -3.0F);
  EXPECT_EQ(y[2], 21.0F);
}

}  // namespace
