// Normalizers: turn a piece of text into its normalized form before it is cut into words.
#pragma once

#include <memory>
#include <string>

#include "core/chain_error.h"
#include "json/value.h"
#include "tokenizer/cut_view.h"

namespace hemlat::tok {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  // Rewrites `s` (valid UTF-8) in place. Clears `start_kept` when the text's first character was
  // dropped, so that the result no longer starts where the input did (the "first" prepend scheme
  // of the Metaspace pre-tokenizer asks whether a piece starts at the very beginning).
  virtual void apply(std::string& s, bool& start_kept) const = 0;

  void normalize(std::string& s) const {
    bool kept = true;
    apply(s, kept);
  }

  // Normalizes `s`, the rest of a piece whose beginning was normalized on its own up to a cut
  // that cut_ok accepted: as apply, without the effects at a piece's start (Prepend's text, a
  // left Strip).
  virtual void apply_rest(std::string& s) const { normalize(s); }

  // Whether a piece normalizes to its part before a cut normalized (apply) followed by its part
  // after the cut normalized as a rest (apply_rest), for every piece with `v` around the cut.
  // False when that cannot be shown. On true, `v` holds the normalized text around the cut,
  // possibly shorter at its far ends.
  virtual bool cut_ok(CutView& v) const = 0;
};

// Builds the normalizer a definition describes; `v` is the "normalizer" object. An unknown
// "type" fails with a message naming it.
Chained<std::unique_ptr<Normalizer>> make_normalizer(const json::Value& v);

// The SentencePiece character map normalizer, from its base64 blob (precompiled.cc).
Chained<std::unique_ptr<Normalizer>> make_precompiled(const std::string& base64_blob);

}  // namespace hemlat::tok
