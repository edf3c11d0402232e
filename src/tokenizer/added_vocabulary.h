// Tokens added on top of the model's vocabulary. They are found in the text before the model
// sees it: tokens marked as not normalized (all special tokens in practice) are matched on the
// raw text, the others on each normalized piece. A matched token becomes a final piece.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/chain_error.h"
#include "json/value.h"
#include "tokenizer/carriers.h"
#include "tokenizer/cut_view.h"
#include "tokenizer/models/model.h"
#include "tokenizer/normalizers/normalizer.h"

namespace hemlat::tok {

struct AddedToken {
  std::string content;
  std::uint32_t id = 0;
  bool single_word = false, lstrip = false, rstrip = false, normalized = true, special = false;
};

class AddedVocabulary {
 public:
  // Reads the definition's "added_tokens" list (`v` may be null). Ids are given as the reference
  // gives them, whatever the definition says: the model's id for a text it knows, else the next
  // id after the vocabulary and the tokens added before.
  static Chained<AddedVocabulary> from_json(const json::Value* v, const Model& model,
                                            const Normalizer* normalizer);

  // Cuts `text` around raw-matched tokens, normalizes the other pieces with `normalizer`, then
  // cuts those around normalized-matched tokens. Empty pieces are dropped. With `continues`,
  // `text` is the rest of a text cut where raw_cut_ok held: nothing in it is at the origin, and
  // its opening piece is normalized as the rest of a piece (Normalizer::apply_rest).
  void extract_and_normalize(std::string_view text, const Normalizer* normalizer, PreTokenized& out,
                             bool continues = false) const;

  // Whether the tokens matched on the raw text (normalized: on each normalized piece) are the
  // same in a text as in its parts before and after a cut with `v` around it: no token can
  // touch or straddle the cut, and no stripped blank run of a token can reach across it.
  bool raw_cut_ok(const CutView& v) const { return raw_.cut_ok(v); }
  bool normalized_cut_ok(const CutView& v) const { return normalized_.cut_ok(v); }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string_view> id_to_token(std::uint32_t id) const;

 private:
  // Leftmost-longest matching over a set of patterns.
  struct Matcher {
    std::vector<std::pair<std::string, std::size_t>> patterns;  // text, index into tokens_
    std::array<std::vector<std::uint32_t>, 256> by_first{};     // pattern indices by first byte
    // What a cut must avoid: the first and last bytes of the patterns, the byte pairs inside
    // them, and whether any of the tokens takes blanks beside it (lstrip, rstrip).
    std::bitset<256> first_bytes, last_bytes;
    std::vector<bool> inner_pairs = std::vector<bool>(256 * 256);
    bool strips = false;
    void add(std::string text, std::size_t token, bool strip);
    bool empty() const { return patterns.empty(); }
    bool cut_ok(const CutView& v) const;
  };

  // Appends the pieces of `text` (a piece starting at the input's origin when `at_origin`) to
  // `out`: tokens as final pieces, the gaps between them as plain pieces.
  void split(const Matcher& m, std::string_view text, bool at_origin, PreTokenized& out) const;

  std::vector<AddedToken> tokens_;
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> by_text_;
  std::unordered_map<std::uint32_t, std::size_t> by_id_;
  Matcher raw_, normalized_;
};

}  // namespace hemlat::tok
