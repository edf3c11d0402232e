/*
 * Checks how extract_logits turns float tensors of rank 3, 2, 1 and 0 into a rows-by-columns view,
 * how it reports non-float or non-tensor values under the caller's label, and how logits_output
 * picks the output named exactly "logits". Before each test, the fixture loads outputs.onnx, feeds
 * it the int64 tensor x, and keeps the named outputs it returns. Tests look values up by name
 * through output(), which records a non-fatal failure and returns null for an unknown name.
 */
#include "onnx/logits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "onnx/session.h"
#include "onnx/test_models.h"

namespace hemlat {
namespace {

// Runs the graph with one output of each kind on x[i] = i - 7 (shape 2 x 5 x 3).
class LogitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    x_.resize(30);
    // x_ runs from -7 to 22, so the "scalar" expectation sums 30 values averaging 7.5, which is
    // 225.
    std::iota(x_.begin(), x_.end(), std::int64_t{-7});
    auto session = load_onnx_session(testing::test_model("outputs.onnx"));
    ASSERT_TRUE(session) << session.error().joined();
    const std::vector<std::int64_t> shape{2, 5, 3};
    auto input = int64_tensor(x_, shape);
    ASSERT_TRUE(input);
    // The name must match the graph's input; the array is handed to run_session as a span of
    // NamedInput.
    const NamedInput inputs[] = {{"x", input->get()}};
    auto outputs = run_session(*session, inputs);
    ASSERT_TRUE(outputs) << outputs.error().joined();
    // The OrtValues are owned here, so pointers from output() stay valid only while outputs_ keeps
    // its entries.
    outputs_ = std::move(*outputs);
  }

  OrtValue* output(const std::string& name) const {
    for (const auto& o : outputs_) {
      if (o.name == name) return o.value.get();
    }
    ADD_FAILURE() << "no output " << name;
    return nullptr;
  }

  // The expected floats convert each int64 element; these small integers convert exactly.
  std::vector<float> as_float() const { return {x_.begin(), x_.end()}; }

  std::vector<std::int64_t> x_;
  std::vector<RunOutput> outputs_;
};

TEST_F(LogitsTest, ShapesBecomeRowsAndColumns) {
  const std::vector<float> f = as_float();
  // sums[b * 3 + j] is row-major [2, 3]. For example, sums[5] (b = 1, j = 2) adds f[17], f[20],
  // f[23], f[26] and f[29], which is 10 + 13 + 16 + 19 + 22 = 80.
  std::vector<float> sums(6, 0.0F);  // f summed over the middle axis
  for (std::size_t b = 0; b < 2; ++b)
    for (std::size_t m = 0; m < 5; ++m)
      for (std::size_t j = 0; j < 3; ++j) sums[b * 3 + j] += f[b * 15 + m * 3 + j];
  // In each expectation, every axis but the last folds into rows and the last axis gives columns;
  // a vector is one row and a scalar is 1 x 1.
  const struct {
    const char* output;
    std::size_t rows, columns;
    std::vector<float> data;
  } cases[] = {
      {"hidden", 10, 3, f},                                           // [2, 5, 3]
      {"logits", 2, 3, sums},                                         // [2, 3]
      {"vector", 1, 30, f},                                           // [30]
      {"scalar", 1, 1, {std::accumulate(f.begin(), f.end(), 0.0F)}},  // []
  };
  for (const auto& c : cases) {
    auto logits = extract_logits(output(c.output), "test logits");
    ASSERT_TRUE(logits) << c.output << ": " << logits.error().joined();
    EXPECT_EQ(logits->rows, c.rows) << c.output;
    EXPECT_EQ(logits->columns, c.columns) << c.output;
    EXPECT_EQ(logits->data, c.data) << c.output;
  }
  auto logits = extract_logits(output("logits"), "x");
  ASSERT_TRUE(logits);
  // Row 1, column 2 of the 2 x 3 result is expected to equal sums[5], which is 80.
  EXPECT_EQ(logits->at(1, 2), sums[5]);
}

TEST_F(LogitsTest, WrongKindsFailUnderTheCallersName) {
  const struct {
    const char* output;
    const char* cause;
  } cases[] = {
      {"half", "Cannot extract Tensor<f32> from Tensor<f16>"},
      {"ids", "Cannot extract Tensor<f32> from Tensor<i64>"},
      {"sequence", "Cannot extract a Tensor<f32> from Sequence"},
  };
  for (const auto& c : cases) {
    auto logits = extract_logits(output(c.output), "pell logits");
    ASSERT_FALSE(logits) << c.output;
    // The error chain starts with the caller's label followed by " tensor", then the cause.
    EXPECT_EQ(logits.error().chain(), (std::vector<std::string>{"pell logits tensor", c.cause}));
  }
}

TEST_F(LogitsTest, LogitsOutputTakesFirstOutputNamedExactlyLogits) {
  // "logits" is the graph's last output: found wherever it stands.
  auto found = logits_output(outputs_);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, output("logits"));

  // With two outputs of that name the first one wins.
  outputs_[0].name = "logits";
  found = logits_output(outputs_);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, outputs_[0].value.get());

  // Names are compared whole and case-sensitively.
  for (auto& o : outputs_) o.name = o.name == "logits" ? "Logits" : o.name + "_logits";
  auto missing = logits_output(outputs_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), std::vector<std::string>{"no output named `logits`"});
  // An empty output list fails the same way.
  EXPECT_FALSE(logits_output({}));
}

}  // namespace
}  // namespace hemlat
