// Pre-tokenizers: cut normalized pieces into the words the model sees.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "core/chain_error.h"
#include "json/value.h"
#include "tokenizer/carriers.h"

namespace hemlat::tok {

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Cuts (and may rewrite) every piece of `pieces` that is not final.
  virtual void pre_tokenize(PreTokenized& pieces) const = 0;
};

// Builds the pre-tokenizer a definition describes; an unknown "type" fails naming it.
Chained<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const json::Value& v);

// The byte-to-character table of the byte-level alphabet: each byte's UTF-8 text.
const std::array<std::string, 256>& byte_level_alphabet();

}  // namespace hemlat::tok
