// The dorra model: an encoder that compares the options of a question through marker tokens.
//
// One row holds "[CLS]", a short question header, "[SEP]", each option introduced by a "[MASK]"
// marker, "[SEP]", the state and a final "[SEP]"; the graph returns one score per marker.
// Files come from the model-hub repository "Orvinta/dorra-onnx": the ONNX file ("dorra.onnx"
// unless DORRA_ONNX_FILE names another) with its optional external data, "tokenizer.json" and the
// optional "rl_agent_config.json" (temperatures).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/chain_error.h"
#include "core/text_source.h"
#include "json/value.h"
#include "onnx/logits.h"
#include "onnx/session.h"
#include "tokenizer/tokenizer.h"

namespace hemlat::dorra {

inline constexpr const char* kRepo = "Orvinta/dorra-onnx";
inline constexpr const char* kOnnxFileVariable = "DORRA_ONNX_FILE";
inline constexpr const char* kDefaultOnnxFile = "dorra.onnx";

// Row budgets, in tokens.
inline constexpr std::size_t kMaxRowTokens = 512;
inline constexpr std::size_t kMaxOptionTokens = 48;        // an option's text, without its marker
inline constexpr std::ptrdiff_t kHeaderAndOptions = 192;   // header plus all option segments
inline constexpr std::ptrdiff_t kMinRoom = 16;             // below this the segments are cut
inline constexpr std::ptrdiff_t kCutSegmentsBudget = 176;  // shared by the cut segments
inline constexpr std::ptrdiff_t kMinSegmentTokens = 4;
inline constexpr std::ptrdiff_t kMinHeaderTokens = 8;

// Ids used when the tokenizer lacks the token.
inline constexpr std::int64_t kFallbackClsId = 1;
inline constexpr std::int64_t kFallbackSepId = 2;
inline constexpr std::int64_t kFallbackMaskId = 50284;
inline constexpr std::int64_t kFallbackPadId = 0;

using TemperatureMap = std::unordered_map<std::string, float>;
// Indexed by qtype: 0 choice, 1 score, 2 noul and any other kind.
using KindTemperatures = std::array<float, 3>;

// The built-in temperatures, before the configuration file is applied.
TemperatureMap builtin_temperature_by_options();
inline constexpr KindTemperatures kBuiltinKindTemperatures = {1.636903f, 1.25143f, 1.9833995f};

// A loaded model. Built only by dorra_load and never changed afterwards. It has no lock of its
// own: callers let one call at a time use it.
struct DorraModel {
  tok::Tokenizer tokenizer;  // as the definition sets it up: no truncation or padding added
  OnnxSession session;
  TemperatureMap temperature_by_options;
  std::int64_t cls_id = kFallbackClsId;
  std::int64_t sep_id = kFallbackSepId;
  std::int64_t mask_id = kFallbackMaskId;
  std::int64_t pad_id = kFallbackPadId;
  KindTemperatures kind_temperatures = kBuiltinKindTemperatures;
};

// One encoded row: at most 512 ids, the index of each option's marker that lies inside the row
// (in option order), and the question-type code the caller sets.
struct DorraInput {
  std::vector<std::int64_t> ids;
  std::vector<std::size_t> marker_positions;
  std::int64_t qtype = 0;
};

// Fetches the files (downloading what the cache lacks), reads the temperatures, then loads the
// tokenizer and the session. Errors, each with the underlying failure as its cause:
// "download dorra.onnx (DORRA_ONNX_FILE to override)" (whatever the file is called) and
// "download tokenizer"; "tokenizer load: {}" without a cause; the session loader's own error.
// A missing external-data file or configuration file, or a malformed configuration, is ignored.
Chained<DorraModel> dorra_load();

// Releases the session, then the tokenizer, then the temperatures.
void dorra_drop(DorraModel model);

// Applies a parsed "rl_agent_config.json" to the temperatures: "temperature" (an array whose
// first three numbers replace the kind temperatures by index) and "temperature_by_options" (an
// object whose number members replace or add entries). Other shapes and non-number entries are
// skipped. Each number becomes the nearest 32-bit float, 1.0 when that is not finite, else
// clamped to [0.5, 5.0].
void apply_dorra_config(const json::Value& config, KindTemperatures& kind_temperatures,
                        TemperatureMap& temperature_by_options);

// The qtype code of a kind text: "choice" 0, "score" 1, anything else 2.
std::int64_t dorra_qtype(std::string_view kind);

// The entry "{kind}:2" of `temperature_by_options` when there is one, else the kind temperature
// at dorra_qtype(kind).
float dorra_temperature_for(std::string_view kind, const KindTemperatures& kind_temperatures,
                            const TemperatureMap& temperature_by_options);

// `text` with every "[MASK]" (left to right, no overlap) replaced by one space, so that no text
// but the encoder itself can place a marker.
std::string replace_mask_token(std::string_view text);

// The token ids of `text` with its "[MASK]"s replaced, without special tokens; empty when the
// tokenizer refuses the text.
std::vector<std::int64_t> dorra_tokens(const DorraModel& model, std::string_view text);

// The state's token ids as the rows take them: the first kMaxRowTokens - 1 ids (no row keeps
// more) of dorra_tokens over the text of `state_text`, which is read only as far as those ids
// need; empty when the tokenizer refuses the text, wherever in the text that happens.
std::vector<std::int64_t> dorra_state_tokens(const DorraModel& model, TextSource& state_text);

// The tokens of a row's header, "{kind} question: {instructions}", and of an option, " {option}"
// (both through dorra_tokens, uncut).
std::vector<std::int64_t> dorra_header_tokens(const DorraModel& model, std::string_view kind,
                                              std::string_view instructions);
std::vector<std::int64_t> dorra_option_tokens(const DorraModel& model, std::string_view option);

// One row from texts already encoded: the header and options as above and the state by
// dorra_tokens. Lets a caller encode texts shared by many rows once. qtype is left 0.
DorraInput dorra_assemble_row(const DorraModel& model, std::span<const std::int64_t> header,
                              std::span<const std::span<const std::int64_t>> options,
                              std::span<const std::int64_t> state);

// One row for `options` in the given order; qtype is left 0 for the caller to set. Never fails:
// a text the tokenizer refuses contributes no tokens.
DorraInput dorra_encode_inputs(const DorraModel& model, std::string_view state, std::string_view kind,
                               std::string_view instructions, std::span<const std::string> options);

// One session run over all rows, padded to the longest row and to the most markers. Returns the
// first output as a 2-D array: one row per input row, column k the score of the row's k-th
// marker. Errors: ONNX Runtime's message for a tensor or the run, "dorra run gave no output",
// and the errors of extract_logits under the name "dorra logits".
Chained<Logits> dorra_run(const DorraModel& model, std::span<const DorraInput> rows);

}  // namespace hemlat::dorra
