// The loaded components of a tokenizer and the encoding of one text through them, shared by the
// whole-text front end (tokenizer.cc) and the encoding of a text read in pieces (id_stream.cc).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/chain_error.h"
#include "tokenizer/added_vocabulary.h"
#include "tokenizer/models/model.h"
#include "tokenizer/normalizers/normalizer.h"
#include "tokenizer/part.h"
#include "tokenizer/pre_tokenizers/pre_tokenizer.h"
#include "tokenizer/processors/processor.h"
#include "tokenizer/tokenizer.h"

namespace hemlat::tok::detail {

struct Pipeline {
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  std::unique_ptr<PostProcessor> post_processor;
  AddedVocabulary added;
  std::optional<TruncationParams> truncation;
  // Set through set_truncation, which (as the reference's setter) refuses a stride that is not
  // below the length left for one text; the definition's own section is taken as it is.
  bool truncation_checked = false;
  std::optional<PaddingParams> padding;
};

// Fails with encode()'s message when `text` is not valid UTF-8.
std::expected<void, ChainError> check_utf8(std::string_view text);

// One text encoded on its own: added tokens, normalizer, pre-tokenizer and model, every type id
// `type_id`; its token strings are not named yet. With `continues`, the text is the rest of a
// text whose beginning was encoded separately up to a cut that safe_cut accepted: it has no
// start-of-text effects. Errors: invalid UTF-8, a piece the model cannot represent.
Chained<Part> encode_sequence(const Pipeline& p, std::string_view text, std::uint32_t type_id,
                              bool continues = false);

// How many bytes of text on each side of a cut safe_cut looks at.
inline constexpr std::size_t kCutSide = 8;

// Whether `text` may be encoded as text[0:at] followed by text[at:] encoded as a continuation,
// for every text that holds text[at - kCutSide : at + kCutSide] around the cut, whatever comes
// before or after it. Conservative: false whenever a stage cannot show it. Needs
// kCutSide <= at and at + kCutSide <= text.size().
bool safe_cut(const Pipeline& p, std::string_view text, std::size_t at);

}  // namespace hemlat::tok::detail
