// The ids of one nubo prompt, encoded only as far as the reply needs them.
#pragma once

#include "core/chain_error.h"
#include "core/text_source.h"
#include "models/nubo/model.h"
#include "tokenizer/tokenizer.h"

namespace hemlat::nubo {

// The graph's fixed row width; a prompt may have up to this many ids.
inline constexpr std::size_t kSequenceLength = 512;

// complete: the prompt's whole encoding with special tokens, at most kSequenceLength ids.
// Otherwise the whole encoding has more ids than that, and `encoding` holds none of it.
using PromptIds = tok::Window;

// Encodes the text of `prompt` with special tokens, reading it only as far as the ids past
// kSequenceLength are certain (to its end where the tokenizer could fail later in the text).
// Errors: those of encoding the whole text with model.tokenizer, whenever that would fail.
inline Chained<PromptIds> encode_prompt(const NuboModel& model, TextSource& prompt) {
  return model.tokenizer.encode_window(prompt, true, kSequenceLength);
}

}  // namespace hemlat::nubo
