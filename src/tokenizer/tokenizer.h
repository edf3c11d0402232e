// A tokenizer built from a `tokenizer.json` definition.
//
// The definition is decomposed as the format is: added vocabulary, normalizer, pre-tokenizer,
// model, post-processor, truncation and padding. Encoding gives the same ids, type ids and
// attention mask as the reference tokenizers library does for the same definition and input.
//
// Thread safety: a loaded Tokenizer is immutable apart from set_truncation / set_padding; the
// encode functions are const and may run on several threads at once (the model's word cache
// is internally synchronised). Calling a setter while another thread encodes is a data race.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/chain_error.h"
#include "core/text_source.h"
#include "tokenizer/part.h"

namespace hemlat::tok {

// The result of encoding one text or one pair.
struct Encoding {
  std::vector<std::uint32_t> ids, type_ids, attention_mask;
  std::vector<std::string> tokens;  // the token strings, for diagnostics
};

enum class TruncationStrategy { LongestFirst, OnlyFirst, OnlySecond };
enum class TruncationDirection { Right, Left };

struct TruncationParams {
  std::size_t max_length = 512;
  TruncationStrategy strategy = TruncationStrategy::LongestFirst;
  TruncationDirection direction = TruncationDirection::Right;
  std::size_t stride = 0;
};

enum class PaddingStrategy { BatchLongest, Fixed };
enum class PaddingDirection { Right, Left };

struct PaddingParams {
  // BatchLongest pads to the longest encoding of a batch, Fixed to `fixed_length`.
  PaddingStrategy strategy = PaddingStrategy::BatchLongest;
  std::size_t fixed_length = 0;
  PaddingDirection direction = PaddingDirection::Right;
  std::optional<std::size_t> pad_to_multiple_of;
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;
  std::string pad_token = "[PAD]";
};

class Tokenizer;

namespace detail {
struct Pipeline;  // the loaded components (pipeline.h)
// The components of `t`, for the tests of encoding in chunks.
const Pipeline& pipeline_of(const Tokenizer& t);
}  // namespace detail

// A text encoded on its own, before truncation and special tokens, to be the first text of many
// pairs (Tokenizer::encode_first). Only meaningful to the tokenizer that made it, under the
// truncation it had then.
class FirstText {
 public:
  FirstText(FirstText&&) noexcept;
  FirstText& operator=(FirstText&&) noexcept;
  ~FirstText();

  // The number of tokens of the text. For a text read from a source under a truncation that
  // keeps at most max_length tokens of a first text, any number above max_length when the
  // text has more tokens than that.
  std::size_t token_count() const;

 private:
  friend class Tokenizer;
  struct Rest;  // the unread rest of a text read from a source
  explicit FirstText(Part part);

  // The ids of the text (the first ones, when it is read from a source), and how many tokens
  // it has: exactly, or at least that many while rest_ is set. Guarded by rest_'s mutex.
  mutable Part part_;
  mutable std::size_t length_ = 0;
  std::unique_ptr<Rest> rest_;
};

// The encoding of a text as far as a window of ids (Tokenizer::encode_window).
struct Window {
  Encoding encoding;  // the encoding of the whole text when complete; empty otherwise
  bool complete = false;  // the whole text's encoding has at most the window's ids
};

class Tokenizer {
 public:
  // Loads a definition. Errors: unreadable file, malformed JSON, a missing or ill-typed field,
  // or a component "type" this library does not know (the message names the type).
  static Chained<Tokenizer> from_file(const std::filesystem::path& path);
  static Chained<Tokenizer> from_json(std::string_view json_text);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  Tokenizer(const Tokenizer&) = delete;  // the loaded tables are large; move instead
  Tokenizer& operator=(const Tokenizer&) = delete;
  ~Tokenizer();

  // The definition's own "truncation"/"padding" sections are read at load; these replace them
  // (nullopt = off).
  void set_truncation(std::optional<TruncationParams> t);
  void set_padding(std::optional<PaddingParams> p);

  // Encodes one text. Errors: text that is not valid UTF-8, a truncation that cannot be applied
  // (see encode_pair), a model that cannot represent a piece (an unknown piece without an unk
  // token).
  Chained<Encoding> encode(std::string_view text, bool add_special_tokens) const;
  // Encodes a pair. Truncation errors: `OnlySecond` on a single text, a side too short to
  // absorb the cut, a stride not below the length left for one text once the post-processor's
  // special tokens are counted. A max_length below the number of special tokens leaves the texts
  // uncut, as the reference does.
  Chained<Encoding> encode_pair(std::string_view first, std::string_view second,
                                bool add_special_tokens) const;
  // Encodes the first text of pairs once, for encode_pair(const FirstText&, ...). Errors: those
  // of encoding the text itself (invalid UTF-8, a piece the model cannot represent).
  Chained<FirstText> encode_first(std::string_view first) const;
  // The same encoding as encode_pair(text of `first`, second, add_special_tokens): every sequence
  // is encoded on its own before the pair is truncated, so the first text's encoding is reused
  // and only the tokens the truncation keeps of it are copied. Errors: those of encode_pair
  // other than the first text's own.
  Chained<Encoding> encode_pair(const FirstText& first, std::string_view second, bool add_special_tokens) const;

  // The encodings of a text read from `source`, which read it only as far as what they give
  // depends on it. Each gives what the function of the same name gives on read_all(source) (the
  // same ids, tokens and errors, with the same messages), and holds the text and its pieces only
  // a chunk at a time. Where the model can fail on a word (no unknown token, no byte fallback),
  // a failure anywhere would change the result, so they read and encode the text to its end,
  // keeping only the ids they need. The source is read front to back and left part-read.

  // As encode_first(read_all(source)). Under a truncation that keeps at most max_length tokens
  // of a first text from the right (LongestFirst, OnlyFirst), the text is read only until it
  // has more than max_length tokens: how much of it a pair keeps no longer depends on its
  // length, except that a longest-first cut gives the odd token of the budget to the longer
  // text, so a pair with a second text longer than the budget reads the first on until it is
  // known to be longer than the second. Such a FirstText borrows `source`, which must outlive
  // it and be read by nothing else meanwhile; pairing it from several threads at once is safe.
  // Otherwise (no truncation, cuts from the left, OnlySecond) the whole text is encoded.
  Chained<FirstText> encode_first(TextSource& source) const;

  // The first min(keep, n) ids of encode(read_all(source), false), which has n ids (with the
  // definition's own truncation and padding). Errors: those of that encoding.
  Chained<std::vector<std::uint32_t>> encode_prefix(TextSource& source, std::size_t keep) const;

  // Whether encode(read_all(source), add_special_tokens) has at most `limit` ids, and that
  // encoding when it has. Errors: those of that encoding, also when it would be too long.
  Chained<Window> encode_window(TextSource& source, bool add_special_tokens, std::size_t limit) const;
  // Encodes every input (a text and an optional second text); padding, when set, applies
  // across the whole batch. Fails with the first input's error.
  Chained<std::vector<Encoding>> encode_batch(
      const std::vector<std::pair<std::string, std::optional<std::string>>>& inputs,
      bool add_special_tokens) const;

  // The id of a token text: added tokens first, then the model's vocabulary.
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;

 private:
  friend const detail::Pipeline& detail::pipeline_of(const Tokenizer& t);
  explicit Tokenizer(std::unique_ptr<detail::Pipeline> p);

  std::unique_ptr<detail::Pipeline> p_;
};

}  // namespace hemlat::tok
