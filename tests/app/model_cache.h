// A model cache in the model hub's layout, filled with the generated test graphs and the small
// tokenizer fixtures, for tests that load local models in-process or through the binary.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_dir.h"

namespace hemlat::testing {

inline std::string read_whole_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline const std::filesystem::path kTestModels = std::filesystem::path(HEMLAT_TEST_DATA_DIR) / "models";
inline const std::filesystem::path kTokenizerFixtures =
    std::filesystem::path(HEMLAT_SOURCE_DIR) / "tests/fixtures/tokenizer";

inline constexpr const char* kPellRepo = "Veskora/pell-onnx-fp16";
inline constexpr const char* kDorraRepo = "Orvinta/dorra-onnx";
inline constexpr const char* kNuboRepo = "Veskora/nubo-qwen3.5-0.8b-onnx";

// Every file a model needs is present (optional ones too), so loading never reaches the hub.
class ModelCache {
 public:
  ModelCache() {
    install(kPellRepo, "model.onnx", read_whole_file(kTestModels / "pell.onnx"));
    install(kPellRepo, "tokenizer/tokenizer.json", read_whole_file(kTokenizerFixtures / "modernbert_bpe.json"));
    install(kPellRepo, "calibration.json", "{}");
    install(kDorraRepo, "dorra.onnx", read_whole_file(kTestModels / "dorra.onnx"));
    install(kDorraRepo, "dorra.onnx.data", "");
    install(kDorraRepo, "tokenizer.json", read_whole_file(kTokenizerFixtures / "modernbert_bpe.json"));
    install(kDorraRepo, "rl_agent_config.json", "{}");
  }

  // The nubo files; without them a nubo load fails (in-process tests point the hub at a closed
  // port, binary tests a proxy).
  void install_nubo() const {
    install(kNuboRepo, "decision_config.json", R"({"temperature": 50, "codes": ["A", "B", "C", "D"]})");
    install(kNuboRepo, "model.onnx", read_whole_file(kTestModels / "nubo.onnx"));
    install(kNuboRepo, "model.onnx.data", "weights");
    install(kNuboRepo, "tokenizer.json", read_whole_file(kTokenizerFixtures / "qwen_bpe.json"));
  }

  const std::filesystem::path& root() const { return dir_.path(); }

  void install(const std::string& repo, const std::string& file, const std::string& content) const {
    dir_.write(folder(repo) + "/refs/main", "c0ffee");
    dir_.write(folder(repo) + "/snapshots/c0ffee/" + file, content);
  }
  void remove(const std::string& repo, const std::string& file) const {
    std::filesystem::remove(root() / (folder(repo) + "/snapshots/c0ffee/" + file));
  }

 private:
  static std::string folder(const std::string& repo) {
    std::string f = "models--" + repo;
    for (std::size_t i = f.find('/'); i != std::string::npos; i = f.find('/', i)) f.replace(i, 1, "--");
    return f;
  }
  TempDir dir_;
};

}  // namespace hemlat::testing
