#include "models/nubo/prompt_ids.h"

namespace hemlat::nubo {

// The one place nubo encodes a prompt. For now it reads the whole prompt and encodes it; the
// tokenizer's windowed encoding, which stops once the ids past the window are certain, takes
// its place without changing any reply.
Chained<PromptIds> encode_prompt(const NuboModel& model, TextSource& prompt) {
  auto e = model.tokenizer.encode(read_all(prompt), true);
  if (!e) return std::unexpected(std::move(e.error()));
  const bool complete = e->ids.size() <= kSequenceLength;
  return PromptIds{std::move(*e), complete};
}

}  // namespace hemlat::nubo
