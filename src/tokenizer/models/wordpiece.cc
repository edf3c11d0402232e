// WordPiece: greedy longest-match-first from the left; pieces after the first carry the
// continuing-subword prefix; a word with any unmatched rest becomes the unk token whole.
#include "text/utf8.h"
#include "tokenizer/json_read.h"
#include "tokenizer/models/model.h"

namespace hemlat::tok {
namespace {

class WordPiece final : public VocabModel {
 public:
  WordPiece(TokenVocab vocab, std::string unk, std::string prefix, std::size_t max_chars)
      : VocabModel(std::move(vocab)), unk_(std::move(unk)), prefix_(std::move(prefix)), max_chars_(max_chars) {}

  std::expected<void, ChainError> tokenize(std::string_view word,
                                           std::vector<std::uint32_t>& ids) const override {
    std::size_t chars = 0;
    // Counts characters by their lead bytes. For example, "héllo" is 6 bytes but 5 characters.
    for (std::size_t i = 0; i < word.size(); i += text::utf8_len(static_cast<unsigned char>(word[i]))) ++chars;
    // A word longer than max_chars_ becomes one unk without any matching being tried.
    if (chars > max_chars_) return push_unk(ids);
    const std::size_t mark = ids.size();
    std::string candidate;
    std::size_t start = 0;
    while (start < word.size()) {
      std::size_t end = word.size();
      bool found = false;
      // Shrinks end one code point at a time from the word's end until a candidate is found, so
      // the longest match wins.
      while (start < end) {
        candidate.clear();
        // Pieces after the first are looked up with the prefix. For example, "playing" with "play"
        // and "##ing" in the vocab gives two ids.
        if (start > 0) candidate += prefix_;
        candidate.append(word.substr(start, end - start));
        if (auto id = vocab_.find(candidate)) {
          ids.push_back(*id);
          found = true;
          break;
        }
        // Step back over the last code point.
        std::size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(word[k]) & 0xC0) == 0x80) --k;
        end = k;
      }
      if (!found) {
        // Drops the ids this word already pushed, so an unmatched rest turns the whole word into a
        // single unk.
        ids.resize(mark);
        return push_unk(ids);
      }
      // The next piece starts right where the match ended.
      start = end;
    }
    return {};
  }

  bool can_fail() const override { return !vocab_.find(unk_); }

 private:
  std::expected<void, ChainError> push_unk(std::vector<std::uint32_t>& ids) const {
    auto id = vocab_.find(unk_);
    if (!id) return std::unexpected(ChainError("WordPiece: missing unk token `" + unk_ + "`"));
    ids.push_back(*id);
    return {};
  }

  std::string unk_, prefix_;
  std::size_t max_chars_;
};

}  // namespace

Chained<std::unique_ptr<Model>> make_wordpiece(const json::Value& v) {
  auto vocab = TokenVocab::from_model(v);
  if (!vocab) return std::unexpected(vocab.error());
  auto unk = jr::get_string(v, "unk_token", "[UNK]");
  auto prefix = jr::get_string(v, "continuing_subword_prefix", "##");
  // All three fields are read with their defaults ("[UNK]", "##", 100) before any error is
  // checked, and errors are reported in this order.
  auto max_chars = jr::get_u64(v, "max_input_chars_per_word", 100);
  if (!unk) return std::unexpected(unk.error());
  if (!prefix) return std::unexpected(prefix.error());
  if (!max_chars) return std::unexpected(max_chars.error());
  return std::make_unique<WordPiece>(std::move(*vocab), std::move(*unk), std::move(*prefix),
                                     static_cast<std::size_t>(*max_chars));
}

}  // namespace hemlat::tok
