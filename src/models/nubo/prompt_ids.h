// The ids of one nubo prompt, encoded only as far as the reply needs them.
#pragma once

#include "core/chain_error.h"
#include "core/text_source.h"
#include "models/nubo/model.h"
#include "tokenizer/tokenizer.h"

namespace hemlat::nubo {

// The graph's fixed row width; a prompt may have up to this many ids.
inline constexpr std::size_t kSequenceLength = 512;

struct PromptIds {
  // complete: the prompt's whole encoding with special tokens, at most kSequenceLength ids.
  // Otherwise the whole encoding has more ids than that, and `encoding` holds no more than a
  // window of it.
  tok::Encoding encoding;
  bool complete = false;
};

// Encodes the text of `prompt` (read to its end, or only as far as the ids past
// kSequenceLength are certain) with special tokens. Errors: those of encoding the whole text
// with model.tokenizer, whenever that would fail.
Chained<PromptIds> encode_prompt(const NuboModel& model, TextSource& prompt);

}  // namespace hemlat::nubo
