// WordLevel: each word is one token, or the unk token when the vocabulary lacks it.
#include "tokenizer/json_read.h"
#include "tokenizer/models/model.h"

namespace hemlat::tok {
namespace {

// Maps a whole word to exactly one id.
class WordLevel final : public VocabModel {
 public:
  WordLevel(TokenVocab vocab, std::string unk) : VocabModel(std::move(vocab)), unk_(std::move(unk)) {}

  std::expected<void, ChainError> tokenize(std::string_view word,
                                           std::vector<std::uint32_t>& ids) const override {
    if (auto id = vocab_.find(word)) {
      ids.push_back(*id);
      return {};
    }
    // The unk token is looked up on every miss rather than when the model is built. A vocab
    // without it fails only on out-of-vocabulary words, which is exactly the case can_fail
    // reports.
    if (auto id = vocab_.find(unk_)) {
      ids.push_back(*id);
      return {};
    }
    return std::unexpected(ChainError("WordLevel: missing unk token `" + unk_ + "`"));
  }
  bool can_fail() const override { return !vocab_.find(unk_); }

 private:
  std::string unk_;
};

}  // namespace

Chained<std::unique_ptr<Model>> make_wordlevel(const json::Value& v) {
  auto vocab = TokenVocab::from_model(v);
  if (!vocab) return std::unexpected(vocab.error());
  // Defaults to "<unk>". The token being absent from the vocab is not an error when the model is
  // built.
  auto unk = jr::get_string(v, "unk_token", "<unk>");
  if (!unk) return std::unexpected(unk.error());
  return std::make_unique<WordLevel>(std::move(*vocab), std::move(*unk));
}

}  // namespace hemlat::tok
