/*
 * Tests load_onnx_session and run_session against generated graphs. They check that sessions keep
 * input and output names in order and that a load writes progress lines or a terminal spinner that
 * is cleared afterwards. Failures must carry a fixed context. Model-shaped graphs must compute the
 * masked embedding sums that the tests recompute with test_embedding, bad inputs must come back as
 * errors, and a RunLog must record run sizes for its own thread only. The stderr test forks, so
 * its child does the process's first load with standard error sent to a file.
 */
#include "onnx/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "onnx/logits.h"
#include "onnx/run_log.h"
#include "onnx/test_models.h"
#include "progress/capture.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace hemlat {
namespace {

using testing::EnvGuard;
using testing::mask_durations;
using testing::ProgressCapture;
using testing::test_embedding;
using testing::test_model;
using Names = std::vector<std::string>;

// Names are compared as whole ordered lists, so an order different from the graph's fails.
TEST(LoadOnnxSession, KeepsInputAndOutputNamesInOrder) {
  const struct {
    const char* file;
    Names inputs;
    Names outputs;
  } cases[] = {
      {"pell.onnx", {"input_ids", "attention_mask"}, {"logits"}},
      {"dorra.onnx",
       {"input_ids", "attention_mask", "marker_pos", "marker_mask", "qtype"},
       {"scores", "logits"}},
      {"nubo.onnx", {"input_ids", "attention_mask", "mm_token_type_ids"}, {"logits"}},
  };
  for (const auto& c : cases) {
    auto session = load_onnx_session(test_model(c.file));
    ASSERT_TRUE(session) << c.file << ": " << session.error().joined();
    EXPECT_EQ(session->input_names(), c.inputs) << c.file;
    EXPECT_EQ(session->output_names(), c.outputs) << c.file;
  }
}

TEST(LoadOnnxSession, ReportsTheLoad) {
  EnvGuard env;
  // EnvGuard puts the variable back when the test ends. Unsetting it keeps progress reporting on.
  env.unset("HEMLAT_NO_PROGRESS");
  {
    ProgressCapture capture(ProgressCapture::Kind::pipe);
    ASSERT_TRUE(load_onnx_session(test_model("pell.onnx")));
    EXPECT_EQ(mask_durations(capture.take()), "loading pell.onnx into memory...\nloaded pell.onnx in Ns\n");
  }
  // On a terminal the spinner is gone afterwards, whether the load worked or not.
  for (const char* file : {"pell.onnx", "not_a_model.onnx"}) {
    ProgressCapture capture(ProgressCapture::Kind::terminal);
    const bool loaded = load_onnx_session(test_model(file)).has_value();
    EXPECT_EQ(loaded, std::string(file) == "pell.onnx");
    const std::string out = capture.take();
    EXPECT_NE(out.find(std::string("loading ") + file), std::string::npos) << file;
    EXPECT_TRUE(testing::screen_after(out).empty()) << file;
  }
}

TEST(LoadOnnxSession, FailuresCarryFixedContextAndNoFinalLine) {
  testing::TempDir dir;
  // A non-model file that carries a real model's name still fails with the same fixed context, so
  // that context does not depend on the file.
  const auto renamed = dir.write("dorra.onnx", "not a model either");
  const struct {
    std::filesystem::path path;
    const char* shown;
  } cases[] = {
      {test_model("not_a_model.onnx"), "not_a_model.onnx"},
      {dir.path() / "missing.onnx", "missing.onnx"},
      {renamed, "dorra.onnx"},
      {"/", "model"},
  };
  EnvGuard env;
  env.unset("HEMLAT_NO_PROGRESS");
  for (const auto& c : cases) {
    ProgressCapture capture(ProgressCapture::Kind::pipe);
    auto session = load_onnx_session(c.path);
    ASSERT_FALSE(session) << c.path;
    // The outer message names model.onnx whatever the path. The second link is ONNX Runtime's own
    // reason, which is only checked for being non-empty.
    EXPECT_EQ(session.error().message(), "ort session from model.onnx") << c.path;
    ASSERT_EQ(session.error().chain().size(), 2u) << c.path;
    EXPECT_FALSE(session.error().chain()[1].empty()) << c.path;
    // A failed load writes only the opening line, with no "loaded" line.
    EXPECT_EQ(capture.take(), std::string("loading ") + c.shown + " into memory...\n") << c.path;
  }
}

// Loads `model` with standard error sent to `err_path`, then ends the process: 0 when loaded.
[[noreturn]] void load_with_stderr_to(const std::string& model, const std::filesystem::path& err_path) {
  // The file takes the place of file descriptor 2, so anything written there, by this program or
  // by ONNX Runtime, lands in it. Exit code 2 keeps a setup failure apart from a failed load (1).
  const int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) std::_Exit(2);
  ::unsetenv("HEMLAT_NO_PROGRESS");
  const bool loaded = load_onnx_session(model).has_value();
  // _Exit ends the forked copy of the test process without running exit handlers or flushing the
  // stdio buffers it inherited.
  std::_Exit(loaded ? 0 : 1);
}

TEST(LoadOnnxSessionDeathTest, StandardErrorHoldsOnlyTheLoadReport) {
  // ONNX Runtime warns about a graph with an initializer that no node uses. The load runs in a
  // child of our own, as the first load of a process, so that the environment is created there.
  testing::TempDir dir;
  const auto err_path = dir.path() / "stderr";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child never returns from this call, so only the parent goes on to wait.
  if (pid == 0) load_with_stderr_to(test_model("unused_initializer.onnx"), err_path);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // If the child was ended by a signal, the signal number is printed; otherwise 0 is shown.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(err_path, std::ios::binary);
  std::stringstream err;
  err << in.rdbuf();
  // Standard error must hold just the two progress lines, so the runtime's warning about the
  // unused initializer must not reach it.
  EXPECT_EQ(mask_durations(err.str()),
            "loading unused_initializer.onnx into memory...\nloaded unused_initializer.onnx in Ns\n");
}

// Masked sums of embedding rows, as the pell- and nubo-shaped graphs compute them.
std::vector<float> masked_sums(const std::vector<std::int64_t>& ids, const std::vector<std::int64_t>& mask,
                               std::size_t rows, int columns) {
  // ids holds rows x length ids in row-major order, so each row has length = ids.size() / rows.
  const std::size_t length = ids.size() / rows;
  std::vector<float> out(rows * static_cast<std::size_t>(columns), 0.0F);
  for (std::size_t b = 0; b < rows; ++b) {
    for (int j = 0; j < columns; ++j) {
      for (std::size_t l = 0; l < length; ++l) {
        // Each position adds mask x E[id, j], so a mask of 0 drops the token.
        out[b * static_cast<std::size_t>(columns) + static_cast<std::size_t>(j)] +=
            static_cast<float>(mask[b * length + l]) * test_embedding(ids[b * length + l], j);
      }
    }
  }
  return out;
}

TEST(RunSession, ModelShapedGraphsSeeEveryTokenAtItsPosition) {
  // Ids beyond the table and negative ids wrap around; masked positions must not count.
  std::vector<std::int64_t> ids{1, 2, 70, -1, 5, 9, 0, 33};
  std::vector<std::int64_t> mask{1, 1, 1, 1, 1, 1, 0, 0};
  std::vector<std::int64_t> token_types(ids.size(), 0);
  const std::vector<std::int64_t> shape{2, 4};
  auto ids_tensor = int64_tensor(ids, shape);
  auto mask_tensor = int64_tensor(mask, shape);
  auto types_tensor = int64_tensor(token_types, shape);
  ASSERT_TRUE(ids_tensor && mask_tensor && types_tensor);

  const struct {
    const char* file;
    int columns;
  } cases[] = {{"pell.onnx", 3}, {"nubo.onnx", 4}};
  for (const auto& c : cases) {
    auto session = load_onnx_session(test_model(c.file));
    ASSERT_TRUE(session) << session.error().joined();
    const NamedInput inputs[] = {{"input_ids", ids_tensor->get()},
                                 {"attention_mask", mask_tensor->get()},
                                 {"mm_token_type_ids", types_tensor->get()}};
    // Passing only the first count inputs drops mm_token_type_ids for pell.onnx, which has two
    // inputs. This works only because the array lists inputs in the graphs' order.
    const std::size_t count = session->input_names().size();
    auto outputs = run_session(*session, std::span(inputs, count));
    ASSERT_TRUE(outputs) << outputs.error().joined();
    auto logits_value = logits_output(*outputs);
    ASSERT_TRUE(logits_value);
    auto logits = extract_logits(*logits_value, "test logits");
    ASSERT_TRUE(logits) << logits.error().joined();
    EXPECT_EQ(logits->rows, 2u) << c.file;
    EXPECT_EQ(logits->columns, static_cast<std::size_t>(c.columns)) << c.file;
    EXPECT_EQ(logits->data, masked_sums(ids, mask, 2, c.columns)) << c.file;
  }
}

TEST(RunSession, BooleanTensorReachesTheGraph) {
  // Two rows of length 4; markers at positions 0 and 2 of row 0, position 1 of row 1.
  std::vector<std::int64_t> ids{7, 11, 13, 17, 19, 23, 29, 31};
  std::vector<std::int64_t> mask(8, 1);
  // Row 0 has markers at positions 0 and 2, and row 1 at positions 1 and 3. The mask switches off
  // the last marker, so that score is expected to be 0.
  std::vector<std::int64_t> marker_pos{0, 2, 1, 3};
  bool marker_mask[] = {true, true, true, false};
  std::vector<std::int64_t> qtype{0, 2};
  const std::vector<std::int64_t> ids_shape{2, 4}, marker_shape{2, 2}, qtype_shape{2};
  auto t_ids = int64_tensor(ids, ids_shape);
  auto t_mask = int64_tensor(mask, ids_shape);
  auto t_pos = int64_tensor(marker_pos, marker_shape);
  auto t_marker = bool_tensor(marker_mask, marker_shape);
  auto t_qtype = int64_tensor(qtype, qtype_shape);
  ASSERT_TRUE(t_ids && t_mask && t_pos && t_marker && t_qtype);

  auto session = load_onnx_session(test_model("dorra.onnx"));
  ASSERT_TRUE(session) << session.error().joined();
  const NamedInput inputs[] = {{"input_ids", t_ids->get()},
                               {"attention_mask", t_mask->get()},
                               {"marker_pos", t_pos->get()},
                               {"marker_mask", t_marker->get()},
                               {"qtype", t_qtype->get()}};
  auto outputs = run_session(*session, inputs);
  ASSERT_TRUE(outputs) << outputs.error().joined();
  // dorra.onnx yields "scores" then "logits", and the scores are read by index.
  ASSERT_EQ(outputs->size(), 2u);
  EXPECT_EQ((*outputs)[0].name, "scores");
  auto scores = extract_logits((*outputs)[0].value.get(), "dorra logits");
  ASSERT_TRUE(scores) << scores.error().joined();
  // The token after each marker (clamped to the row's end), plus the row's qtype; unmasked is 0.
  const std::vector<float> expected{test_embedding(11, 0) + 0, test_embedding(17, 0) + 0,
                                    test_embedding(29, 0) + 2, 0.0F};
  EXPECT_EQ(scores->rows, 2u);
  EXPECT_EQ(scores->columns, 2u);
  EXPECT_EQ(scores->data, expected);
}

TEST(RunSession, BadInputsAreErrors) {
  auto session = load_onnx_session(test_model("pell.onnx"));
  ASSERT_TRUE(session);
  std::vector<std::int64_t> ids{1, 2, 3, 4};
  const std::vector<std::int64_t> shape{2, 2};
  auto t_ids = int64_tensor(ids, shape);
  ASSERT_TRUE(t_ids);

  // A shape that does not match the data is refused before any run.
  const std::vector<std::int64_t> wrong_shape{3, 2};
  // Shape 3 x 2 needs 6 elements, but ids holds 4.
  auto wrong = int64_tensor(ids, wrong_shape);
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(wrong.error().message().empty());

  // One list lacks attention_mask; the other adds the name "mask", which the graph does not have.
  // run_session must reject both.
  const NamedInput missing_mask[] = {{"input_ids", t_ids->get()}};
  const NamedInput unknown_name[] = {{"input_ids", t_ids->get()}, {"mask", t_ids->get()}};
  for (auto inputs : {std::span<const NamedInput>(missing_mask), std::span<const NamedInput>(unknown_name)}) {
    auto outputs = run_session(*session, inputs);
    ASSERT_FALSE(outputs);
    EXPECT_FALSE(outputs.error().message().empty());
  }
}


TEST(RunLog, RecordsEveryRunOfItsThreadInTheLatestLog) {
  auto session = load_onnx_session(test_model("pell.onnx"));
  ASSERT_TRUE(session);
  std::vector<std::int64_t> ids(6, 1), mask(6, 1);
  const std::vector<std::int64_t> two_by_three{2, 3}, three_by_two{3, 2};
  auto wide = int64_tensor(ids, two_by_three);
  auto tall = int64_tensor(ids, three_by_two);
  auto tall_mask = int64_tensor(mask, three_by_two);
  ASSERT_TRUE(wide && tall && tall_mask);
  // good is a consistent 3 x 2 pair. refused gives input_ids as 2 x 3 next to a 3 x 2 mask.
  // unnamed has no input_ids at all.
  const NamedInput good[] = {{"input_ids", tall->get()}, {"attention_mask", tall_mask->get()}};
  const NamedInput refused[] = {{"input_ids", wide->get()}, {"attention_mask", tall_mask->get()}};
  const NamedInput unnamed[] = {{"x", wide->get()}};

  // While inner exists, it is the latest log and takes this thread's runs; once it is gone, outer
  // takes them again. So outer sees only the two good runs, as {3, 2}.
  RunLog outer;
  ASSERT_TRUE(run_session(*session, good));
  {
    RunLog inner;
    ASSERT_FALSE(run_session(*session, refused));  // a failed run is still a run
    ASSERT_FALSE(run_session(*session, unnamed));  // no "input_ids": not recorded
    // A run on another thread must land in neither log.
    std::thread([&] { (void)run_session(*session, good); }).join();  // another thread's run
    // The refused run is recorded with input_ids' own shape, 2 x 3.
    EXPECT_EQ(inner.runs(), (std::vector<RunSize>{{2, 3}}));
  }
  ASSERT_TRUE(run_session(*session, good));
  EXPECT_EQ(outer.runs(), (std::vector<RunSize>{{3, 2}, {3, 2}}));
}

}  // namespace
}  // namespace hemlat
