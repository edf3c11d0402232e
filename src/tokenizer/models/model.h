// Models: turn one word (a pre-tokenized piece) into token ids.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/chain_error.h"
#include "json/value.h"

namespace hemlat::tok {

class Model {
 public:
  virtual ~Model() = default;
  // Appends the ids of `word` to `ids`. Safe to call from several threads at once.
  virtual std::expected<void, ChainError> tokenize(std::string_view word,
                                                   std::vector<std::uint32_t>& ids) const = 0;
  virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
  // The number of entries in the vocabulary.
  virtual std::size_t vocab_size() const = 0;
  // The text of a token id; empty when the id is unknown.
  virtual std::string_view id_to_token(std::uint32_t id) const = 0;
};

// Builds the model a definition describes; an unknown "type" fails naming it.
Chained<std::unique_ptr<Model>> make_model(const json::Value& v);

// A text-to-id table with lookups by string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Vocab = std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>>;

// Reads a {"token": id, ...} object into `vocab` and the reverse table `by_id`, whose views
// point at the keys of `vocab` (they stay valid while `vocab` lives, moves included).
std::expected<void, ChainError> read_vocab(const json::Value& obj, Vocab& vocab,
                                           std::vector<std::string_view>& by_id);

// The per-model factories (bpe.cc, wordpiece.cc, unigram.cc, wordlevel.cc).
Chained<std::unique_ptr<Model>> make_bpe(const json::Value& v);
Chained<std::unique_ptr<Model>> make_wordpiece(const json::Value& v);
Chained<std::unique_ptr<Model>> make_unigram(const json::Value& v);
Chained<std::unique_ptr<Model>> make_wordlevel(const json::Value& v);

}  // namespace hemlat::tok
