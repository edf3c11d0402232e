// WordLevel: each word is one token, or the unk token when the vocabulary lacks it.
#include "tokenizer/json_read.h"
#include "tokenizer/models/model.h"

namespace hemlat::tok {
namespace {

class WordLevel final : public Model {
 public:
  WordLevel(Vocab vocab, std::vector<std::string_view> by_id, std::string unk)
      : vocab_(std::move(vocab)), by_id_(std::move(by_id)), unk_(std::move(unk)) {}

  std::expected<void, ChainError> tokenize(std::string_view word,
                                           std::vector<std::uint32_t>& ids) const override {
    if (auto it = vocab_.find(word); it != vocab_.end()) {
      ids.push_back(it->second);
      return {};
    }
    if (auto it = vocab_.find(unk_); it != vocab_.end()) {
      ids.push_back(it->second);
      return {};
    }
    return std::unexpected(ChainError("WordLevel: missing unk token `" + unk_ + "`"));
  }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
    if (auto it = vocab_.find(token); it != vocab_.end()) return it->second;
    return std::nullopt;
  }
  std::size_t vocab_size() const override { return vocab_.size(); }
  std::string_view id_to_token(std::uint32_t id) const override {
    return id < by_id_.size() ? by_id_[id] : std::string_view();
  }

 private:
  Vocab vocab_;
  std::vector<std::string_view> by_id_;
  std::string unk_;
};

}  // namespace

Chained<std::unique_ptr<Model>> make_wordlevel(const json::Value& v) {
  Vocab vocab;
  std::vector<std::string_view> by_id;
  auto voc = jr::require(v, "vocab");
  if (!voc) return std::unexpected(voc.error());
  if (auto r = read_vocab(**voc, vocab, by_id); !r) return std::unexpected(r.error());
  auto unk = jr::get_string(v, "unk_token", "<unk>");
  if (!unk) return std::unexpected(unk.error());
  return std::make_unique<WordLevel>(std::move(vocab), std::move(by_id), std::move(*unk));
}

}  // namespace hemlat::tok
