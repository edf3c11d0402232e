/*
 * Loads the dorra model (ONNX graph, tokenizer and temperature tables) through the hub cache,
 * turns question text into token rows, and runs batches of rows through the graph. Text has each
 * "[MASK]" replaced by a space before encoding, through replace_mask_token or MaskSource. Header,
 * option and state tokens are then assembled into one row, with a mask id before each option and
 * separators between parts, capped at kMaxRowTokens. dorra_run pads a batch to its longest row and
 * widest marker count, builds five input tensors and returns the first output as logits.
 */
#include "models/dorra/model.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "core/utf8.h"
#include "hub/download.h"
#include "json/parse.h"
#include "models/dorra/mask_source.h"

namespace hemlat::dorra {
namespace {

constexpr std::string_view kMaskToken = "[MASK]";
// Configured temperatures are clamped to this range: 0.2 becomes 0.5 and 7 becomes 5.
constexpr float kMinConfiguredTemperature = 0.5f;
constexpr float kMaxConfiguredTemperature = 5.0f;

// A configured temperature: the 32-bit float nearest to the number as written (Value::as_f32),
// 1.0 when that overflows, else clamped.
std::optional<float> configured_temperature(const json::Value& v) {
  const std::optional<float> f = v.as_f32();
  // When as_f32 gives no value, apply_dorra_config skips the entry and the earlier temperature
  // stays.
  if (!f) return std::nullopt;
  // An infinite result, or a NaN, gives 1.0 rather than a clamped bound.
  if (!std::isfinite(*f)) return 1.0f;
  return std::clamp(*f, kMinConfiguredTemperature, kMaxConfiguredTemperature);
}

// The configuration file's JSON, or none when it cannot be read or parsed.
std::optional<json::Value> read_config(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only a hard read error rejects the file. Reaching end of file is the normal way the read
  // stops.
  if (in.bad()) return std::nullopt;
  auto json = json::parse(text);
  if (!json) return std::nullopt;
  return std::move(*json);
}

std::string onnx_file_name() {
  const char* v = std::getenv(kOnnxFileVariable);
  // A variable that is not valid UTF-8 is ignored in favour of the default. An empty value passes
  // here and is rejected in dorra_load.
  if (v != nullptr && is_valid_utf8(v)) return v;
  return kDefaultOnnxFile;
}

std::int64_t special_id(const tok::Tokenizer& t, std::string_view token, std::int64_t fallback) {
  const auto id = t.token_to_id(token);
  // A token missing from the vocabulary takes the fixed fallback id.
  return id ? static_cast<std::int64_t>(*id) : fallback;
}

// Appends the first min(size, limit) tokens. A limit of 0 appends nothing.
void append_cut(std::vector<std::int64_t>& out, std::span<const std::int64_t> tokens, std::size_t limit) {
  out.insert(out.end(), tokens.begin(),
             tokens.begin() + static_cast<std::ptrdiff_t>(std::min(tokens.size(), limit)));
}

}  // namespace

TemperatureMap builtin_temperature_by_options() {
  return {{"choice:2", 1.9063563f}, {"choice:3-5", 1.7601519f}, {"choice:6-10", 1.0000159f},
          {"choice:11+", 0.5f},     {"score:3-5", 1.25143f},    {"noul:2", 1.9833995f}};
}

void apply_dorra_config(const json::Value& config, KindTemperatures& kind_temperatures,
                        TemperatureMap& temperature_by_options) {
  // Items are matched by position to the indices dorra_qtype returns: 0 choice, 1 score, 2 any
  // other kind. Items past the table's size are ignored.
  if (const json::Value* t = config.find("temperature"); t != nullptr && t->is_array()) {
    const json::Array& items = t->as_array();
    for (std::size_t i = 0; i < items.size() && i < kind_temperatures.size(); ++i)
      if (auto f = configured_temperature(items[i])) kind_temperatures[i] = *f;
  }
  // Each entry adds its key or replaces the built-in value. Entries that are not numbers leave the
  // table unchanged.
  if (const json::Value* by = config.find("temperature_by_options"); by != nullptr && by->is_object()) {
    for (const auto& [key, value] : by->as_object())
      if (auto f = configured_temperature(value)) temperature_by_options.insert_or_assign(key, *f);
  }
}

Chained<DorraModel> dorra_load() {
  const std::string onnx_name = onnx_file_name();
  // An empty name would resolve to the snapshot folder itself in the cache.
  auto onnx_path = onnx_name.empty()
                       ? Chained<std::filesystem::path>(std::unexpected(ChainError("empty file name")))
                       : hub::hub_fetch_file(kRepo, onnx_name);
  if (!onnx_path)
    return std::unexpected(
        std::move(onnx_path.error()).context("download dorra.onnx (DORRA_ONNX_FILE to override)"));
  // The external weights must lie beside the graph in the cache; a model without them is fine.
  if (std::string_view stem = onnx_name; stem.ends_with(".onnx")) {
    // Removes the 5 characters of ".onnx": "model.onnx" becomes "model", and "model.onnx.data" is
    // fetched. The result is discarded, so a missing data file does not fail the load.
    stem.remove_suffix(5);
    (void)hub::hub_fetch_file(kRepo, std::string(stem) + ".onnx.data");
  }
  auto tokenizer_path = hub::hub_fetch_file(kRepo, "tokenizer.json");
  if (!tokenizer_path)
    return std::unexpected(std::move(tokenizer_path.error()).context("download tokenizer"));

  KindTemperatures kind_temperatures = kBuiltinKindTemperatures;
  TemperatureMap temperature_by_options = builtin_temperature_by_options();
  // The configuration is optional. A failed fetch or parse leaves the built-in temperatures.
  if (auto config_path = hub::hub_fetch_file(kRepo, "rl_agent_config.json"))
    if (auto config = read_config(*config_path))
      apply_dorra_config(*config, kind_temperatures, temperature_by_options);

  auto tokenizer = tok::Tokenizer::from_file(*tokenizer_path);
  if (!tokenizer) return std::unexpected(ChainError("tokenizer load: " + tokenizer.error().joined()));

  auto session = load_onnx_session(*onnx_path);
  if (!session) return std::unexpected(std::move(session.error()));

  const std::int64_t cls = special_id(*tokenizer, "[CLS]", kFallbackClsId);
  const std::int64_t sep = special_id(*tokenizer, "[SEP]", kFallbackSepId);
  const std::int64_t mask = special_id(*tokenizer, kMaskToken, kFallbackMaskId);
  const std::int64_t pad = special_id(*tokenizer, "[PAD]", kFallbackPadId);
  return DorraModel{
      std::move(*tokenizer), std::move(*session), std::move(temperature_by_options), cls, sep, mask, pad,
      kind_temperatures};
}

// Each member is moved into a block-scoped local so it is destroyed at that block's closing brace:
// the session first, then the tokenizer, then the temperature map.
void dorra_drop(DorraModel model) {
  { OnnxSession session = std::move(model.session); }
  { tok::Tokenizer tokenizer = std::move(model.tokenizer); }
  { TemperatureMap temperatures = std::move(model.temperature_by_options); }
}

std::int64_t dorra_qtype(std::string_view kind) {
  // These codes are both the graph's qtype input and the index into kind_temperatures.
  if (kind == "choice") return 0;
  if (kind == "score") return 1;
  return 2;
}

float dorra_temperature_for(std::string_view kind, const KindTemperatures& kind_temperatures,
                            const TemperatureMap& temperature_by_options) {
  // Only the ":2" key is looked up. "choice" finds "choice:2" (1.9063563) in the built-ins;
  // "score" finds no "score:2" there and falls back to kind_temperatures[1] unless the
  // configuration adds that key.
  std::string key(kind);
  key += ":2";
  if (auto it = temperature_by_options.find(key); it != temperature_by_options.end()) return it->second;
  return kind_temperatures[static_cast<std::size_t>(dorra_qtype(kind))];
}

std::string replace_mask_token(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Markers are replaced left to right without overlap: "a[MASK][MASK]b" becomes "a  b".
  for (std::size_t from = 0;;) {
    const std::size_t at = text.find(kMaskToken, from);
    if (at == std::string_view::npos) {
      out.append(text.substr(from));
      return out;
    }
    out.append(text.substr(from, at - from));
    out.push_back(' ');
    from = at + kMaskToken.size();
  }
}

std::vector<std::int64_t> dorra_tokens(const DorraModel& model, std::string_view text) {
  auto e = model.tokenizer.encode(replace_mask_token(text), false);
  // An encoding failure yields an empty token list, not an error.
  if (!e) return {};
  return {e->ids.begin(), e->ids.end()};
}

std::vector<std::int64_t> dorra_state_tokens(const DorraModel& model, TextSource& state_text) {
  MaskSource text(state_text);
  // At most kMaxRowTokens - 1 state tokens are kept, since that is the most a row can hold besides
  // its final [SEP].
  auto ids = model.tokenizer.encode_prefix(text, kMaxRowTokens - 1);
  if (!ids) return {};
  return {ids->begin(), ids->end()};
}

std::vector<std::int64_t> dorra_header_tokens(const DorraModel& model, std::string_view kind,
                                              std::string_view instructions) {
  std::string text(kind);
  // With kind "choice" and instructions "pick one", the header text is "choice question: pick
  // one".
  text += " question: ";
  text += instructions;
  return dorra_tokens(model, text);
}

std::vector<std::int64_t> dorra_option_tokens(const DorraModel& model, std::string_view option) {
  std::string text = " ";
  text += option;
  return dorra_tokens(model, text);
}

DorraInput dorra_assemble_row(const DorraModel& model, std::span<const std::int64_t> header,
                              std::span<const std::span<const std::int64_t>> options,
                              std::span<const std::int64_t> state) {
  // Segment lengths: the marker plus at most 48 option tokens.
  std::vector<std::size_t> segment(options.size());
  std::ptrdiff_t total = 0;
  for (std::size_t i = 0; i < options.size(); ++i) {
    // Each segment is the mask id plus the option's tokens, capped at kMaxOptionTokens.
    segment[i] = 1 + std::min(options[i].size(), kMaxOptionTokens);
    total += static_cast<std::ptrdiff_t>(segment[i]);
  }
  std::ptrdiff_t room = kHeaderAndOptions - total;
  // When the options leave less than kMinRoom for the header, every segment gets the same cap:
  // kCutSegmentsBudget / n, but no less than kMinSegmentTokens.
  if (room < kMinRoom) {
    const auto n = static_cast<std::ptrdiff_t>(options.size());
    const auto cut = static_cast<std::size_t>(std::max(kMinSegmentTokens, kCutSegmentsBudget / n));
    total = 0;
    for (std::size_t& len : segment) {
      len = std::min(len, cut);
      total += static_cast<std::ptrdiff_t>(len);
    }
    room = kHeaderAndOptions - total;
  }
  // The header keeps at least kMinHeaderTokens even when room is negative. Any excess is trimmed
  // at the end.
  const auto header_len = static_cast<std::size_t>(std::max(room, kMinHeaderTokens));

  // The row takes exactly the memory it uses: a request may hold tens of thousands of rows.
  std::size_t length = 3 + std::min(header.size(), header_len);  // [CLS], header, [SEP], [SEP]
  // This mirrors the appends below, so the reservation matches the final size exactly.
  for (std::size_t i = 0; i < options.size(); ++i) length += 1 + std::min(options[i].size(), segment[i] - 1);
  // This guards the unsigned subtraction when header and options already reach kMaxRowTokens - 1,
  // leaving no room for state.
  const std::size_t state_room = length > kMaxRowTokens - 1 ? 0 : kMaxRowTokens - 1 - length;
  length += std::min(state.size(), state_room) + 1;

  DorraInput row;
  row.ids.reserve(length);
  row.marker_positions.reserve(options.size());
  row.ids.push_back(model.cls_id);
  append_cut(row.ids, header, header_len);
  row.ids.push_back(model.sep_id);
  for (std::size_t i = 0; i < options.size(); ++i) {
    // A marker position is the index of the mask id placed just before its option's tokens.
    row.marker_positions.push_back(row.ids.size());
    row.ids.push_back(model.mask_id);
    append_cut(row.ids, options[i], segment[i] - 1);
  }
  row.ids.push_back(model.sep_id);
  // This is the same budget as state_room above, so the state cut agrees with the reserved length.
  const std::size_t budget = row.ids.size() > kMaxRowTokens - 1 ? 0 : kMaxRowTokens - 1 - row.ids.size();
  append_cut(row.ids, state, budget);
  row.ids.push_back(model.sep_id);
  // A header and options longer than the limit are cut here. Markers beyond the cut are dropped,
  // so the row can hold fewer markers than options; plan_question rejects such single rows.
  if (row.ids.size() > kMaxRowTokens) row.ids.resize(kMaxRowTokens);
  std::erase_if(row.marker_positions, [](std::size_t p) { return p >= kMaxRowTokens; });
  return row;
}

DorraInput dorra_encode_inputs(const DorraModel& model, std::string_view state, std::string_view kind,
                               std::string_view instructions, std::span<const std::string> options) {
  const std::vector<std::int64_t> header = dorra_header_tokens(model, kind, instructions);
  std::vector<std::vector<std::int64_t>> option_tokens;
  option_tokens.reserve(options.size());
  for (const std::string& option : options) option_tokens.push_back(dorra_option_tokens(model, option));
  const std::vector<std::span<const std::int64_t>> option_views(option_tokens.begin(), option_tokens.end());
  // The state is encoded whole here and cut to the row's remaining room by dorra_assemble_row.
  return dorra_assemble_row(model, header, option_views, dorra_tokens(model, state));
}

Chained<Logits> dorra_run(const DorraModel& model, std::span<const DorraInput> rows) {
  const std::size_t b = rows.size();
  // l is the longest row and k the largest marker count across the batch. An empty batch gives
  // zero-sized tensors.
  std::size_t l = 0, k = 0;
  for (const DorraInput& row : rows) {
    l = std::max(l, row.ids.size());
    k = std::max(k, row.marker_positions.size());
  }
  // Padding takes pad_id with attention 0, and unused marker slots take position 0 with mask
  // false. Rows of 5 and 3 tokens give l = 5, and the second row's attention is 1,1,1,0,0.
  std::vector<std::int64_t> ids(b * l, model.pad_id), attention(b * l, 0), marker_pos(b * k, 0), qtype(b);
  // std::vector<bool> is packed; the boolean tensor needs one byte per element.
  auto marker_mask = std::make_unique<bool[]>(b * k);
  for (std::size_t r = 0; r < b; ++r) {
    const DorraInput& row = rows[r];
    std::copy(row.ids.begin(), row.ids.end(), ids.begin() + static_cast<std::ptrdiff_t>(r * l));
    std::fill_n(attention.begin() + static_cast<std::ptrdiff_t>(r * l), row.ids.size(), 1);
    for (std::size_t m = 0; m < row.marker_positions.size(); ++m) {
      marker_pos[r * k + m] = static_cast<std::int64_t>(row.marker_positions[m]);
      marker_mask[r * k + m] = true;
    }
    qtype[r] = row.qtype;
  }
  const std::int64_t ids_shape[] = {static_cast<std::int64_t>(b), static_cast<std::int64_t>(l)};
  const std::int64_t marker_shape[] = {static_cast<std::int64_t>(b), static_cast<std::int64_t>(k)};
  const std::int64_t qtype_shape[] = {static_cast<std::int64_t>(b)};
  auto ids_t = int64_tensor(ids, ids_shape);
  if (!ids_t) return std::unexpected(std::move(ids_t.error()));
  auto attention_t = int64_tensor(attention, ids_shape);
  if (!attention_t) return std::unexpected(std::move(attention_t.error()));
  auto marker_pos_t = int64_tensor(marker_pos, marker_shape);
  if (!marker_pos_t) return std::unexpected(std::move(marker_pos_t.error()));
  auto marker_mask_t = bool_tensor(std::span<bool>(marker_mask.get(), b * k), marker_shape);
  if (!marker_mask_t) return std::unexpected(std::move(marker_mask_t.error()));
  auto qtype_t = int64_tensor(qtype, qtype_shape);
  if (!qtype_t) return std::unexpected(std::move(qtype_t.error()));
  const NamedInput inputs[] = {{"input_ids", ids_t->get()},
                               {"attention_mask", attention_t->get()},
                               {"marker_pos", marker_pos_t->get()},
                               {"marker_mask", marker_mask_t->get()},
                               {"qtype", qtype_t->get()}};
  auto outputs = run_session(model.session, inputs);
  if (!outputs) return std::unexpected(std::move(outputs.error()));
  if (outputs->empty()) return std::unexpected(ChainError("dorra run gave no output"));
  // Only the first output is read, as the logits.
  return extract_logits(outputs->front().value.get(), "dorra logits");
}

}  // namespace hemlat::dorra
