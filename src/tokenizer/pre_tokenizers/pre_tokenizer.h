// Pre-tokenizers: cut normalized pieces into the words the model sees.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "core/chain_error.h"
#include "json/value.h"
#include "tokenizer/carriers.h"
#include "tokenizer/cut_view.h"

namespace hemlat::tok {

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Cuts (and may rewrite) every piece of `pieces` that is not final.
  virtual void pre_tokenize(PreTokenized& pieces) const = 0;

  // What cutting a piece (not at the input's origin) with `v` around the cut does to the pieces
  // this gives, in every text: Boundary when they are the pieces of the part before the cut
  // followed by those of the part after it; Inside when they are the same except that one
  // piece goes across the cut and is the two parts' pieces joined; Unsafe otherwise or when it
  // cannot be shown. On Inside, `v` becomes the text around the cut in the output.
  virtual CutAt cut(CutView& v) const = 0;
};

// Builds the pre-tokenizer a definition describes; an unknown "type" fails naming it.
Chained<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const json::Value& v);

// The byte-to-character table of the byte-level alphabet: each byte's UTF-8 text.
const std::array<std::string, 256>& byte_level_alphabet();

}  // namespace hemlat::tok
