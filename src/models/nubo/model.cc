/*
 * Loads the nubo model from the model hub. It fetches and parses the decision configuration first,
 * then fetches the graph, its external weights and the tokenizer, and builds the tokenizer and the
 * ONNX session. Every step returns at its first failure and wraps the error with a context naming
 * the step. nubo_drop later takes the model apart in a fixed order.
 */
#include "models/nubo/model.h"

#include <fstream>
#include <iterator>
#include <utility>

#include "core/utf8.h"
#include "hub/download.h"
#include "models/nubo/config.h"

namespace hemlat::nubo {
namespace {

// Reads the whole file as raw bytes. Opening, reading and UTF-8 validation each fail with their
// own message.
Chained<std::string> read_utf8_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(ChainError("cannot open " + path.string()));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only bad() marks a read error, because reading up to end of file is the normal way this loop
  // ends.
  if (in.bad()) return std::unexpected(ChainError("cannot read " + path.string()));
  if (!is_valid_utf8(text)) return std::unexpected(ChainError("the file is not valid UTF-8"));
  return text;
}

Chained<NuboConfig> read_config(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  // The read error becomes the cause under "read decision_config.json", and nubo_load then adds
  // "parse nubo config" above it.
  if (!text) return std::unexpected(std::move(text.error()).context("read decision_config.json"));
  return nubo_config_from_text(*text);
}

}  // namespace

Chained<NuboModel> nubo_load() {
  auto config_path = hub::hub_fetch_file(kRepo, "decision_config.json");
  if (!config_path) return std::unexpected(std::move(config_path.error()).context("decision_config.json"));
  auto config = read_config(*config_path);
  if (!config) return std::unexpected(std::move(config.error()).context("parse nubo config"));

  auto model_path = hub::hub_fetch_file(kRepo, "model.onnx");
  if (!model_path) return std::unexpected(std::move(model_path.error()).context("download model.onnx"));
  // Only fetched so that ONNX Runtime finds the weights beside the graph.
  auto data_path = hub::hub_fetch_file(kRepo, "model.onnx.data");
  if (!data_path) return std::unexpected(std::move(data_path.error()).context("download model.onnx.data"));
  auto tokenizer_path = hub::hub_fetch_file(kRepo, "tokenizer.json");
  if (!tokenizer_path) return std::unexpected(std::move(tokenizer_path.error()).context("download tokenizer"));

  auto tokenizer = tok::Tokenizer::from_file(*tokenizer_path);
  // The tokenizer's error chain is joined into one message, so this error carries no cause.
  if (!tokenizer) return std::unexpected(ChainError("tokenizer load: " + tokenizer.error().joined()));
  auto session = load_onnx_session(*model_path);
  if (!session) return std::unexpected(std::move(session.error()).context("ort session from model.onnx"));
  // The codes are moved out of the parsed config and the temperature is copied.
  return NuboModel{std::move(*session), std::move(*tokenizer), std::move(config->codes), config->temperature};
}

// Each member is moved into its own scoped local, so the session is destroyed before the
// tokenizer, and the tokenizer before the codes.
void nubo_drop(NuboModel model) {
  { OnnxSession session = std::move(model.session); }
  { tok::Tokenizer tokenizer = std::move(model.tokenizer); }
  // Swapping with an empty vector releases the codes' storage, not just their elements.
  std::vector<std::string>().swap(model.codes);
}

}  // namespace hemlat::nubo
