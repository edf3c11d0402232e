// Post-processors: add the special tokens around the encoded text(s) and set the type ids.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/chain_error.h"
#include "json/value.h"
#include "tokenizer/part.h"

namespace hemlat::tok {

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // How many tokens process adds to a single text or to a pair.
  virtual std::size_t added_tokens(bool is_pair) const = 0;
  // Rewrites the one or two parts (a single text or a pair) in place; the caller then
  // concatenates them.
  virtual void process(std::vector<Part>& parts, bool add_special_tokens) const = 0;
};

// Builds the post-processor a definition describes; an unknown "type" fails naming it.
Chained<std::unique_ptr<PostProcessor>> make_post_processor(const json::Value& v);

}  // namespace hemlat::tok
