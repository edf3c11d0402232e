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
  // Whether tokenize can fail on some word (a word it cannot represent, with no unknown token
  // to fall back to). False only where that is certain.
  virtual bool can_fail() const = 0;
};

// Builds the model a definition describes; an unknown "type" fails naming it.
Chained<std::unique_ptr<Model>> make_model(const json::Value& v);

// A text-to-id table with lookups by string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Vocab = std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>>;

// A model's {"token": id, ...} vocabulary with its reverse table. Move-only: the reverse table
// views the keys of the table, which a move keeps in place.
class TokenVocab {
 public:
  // Reads the "vocab" object of a model definition.
  static Chained<TokenVocab> from_model(const json::Value& model);

  TokenVocab(TokenVocab&&) noexcept = default;
  TokenVocab& operator=(TokenVocab&&) noexcept = default;
  TokenVocab(const TokenVocab&) = delete;
  TokenVocab& operator=(const TokenVocab&) = delete;

  std::optional<std::uint32_t> find(std::string_view token) const {
    auto it = ids_.find(token);
    return it == ids_.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
  }
  std::string_view text(std::uint32_t id) const { return id < texts_.size() ? texts_[id] : std::string_view(); }
  std::size_t size() const { return ids_.size(); }

 private:
  TokenVocab() = default;
  Vocab ids_;
  std::vector<std::string_view> texts_;  // by id; views of the keys of ids_
};

// A model whose vocabulary is a TokenVocab.
class VocabModel : public Model {
 public:
  explicit VocabModel(TokenVocab vocab) : vocab_(std::move(vocab)) {}
  std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return vocab_.find(token); }
  std::size_t vocab_size() const override { return vocab_.size(); }
  std::string_view id_to_token(std::uint32_t id) const override { return vocab_.text(id); }

 protected:
  TokenVocab vocab_;
};

// The per-model factories (bpe.cc, wordpiece.cc, unigram.cc, wordlevel.cc).
Chained<std::unique_ptr<Model>> make_bpe(const json::Value& v);
Chained<std::unique_ptr<Model>> make_wordpiece(const json::Value& v);
Chained<std::unique_ptr<Model>> make_unigram(const json::Value& v);
Chained<std::unique_ptr<Model>> make_wordlevel(const json::Value& v);

}  // namespace hemlat::tok
