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

namespace detail {
struct Pipeline;  // the loaded components (tokenizer.cc)
}

// A text encoded on its own, before truncation and special tokens, to be the first text of many
// pairs (Tokenizer::encode_first). Only meaningful to the tokenizer that made it.
class FirstText {
 public:
  std::size_t token_count() const { return part_.ids.size(); }

 private:
  friend class Tokenizer;
  explicit FirstText(Part part) : part_(std::move(part)) {}
  Part part_;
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
  // Encodes every input (a text and an optional second text); padding, when set, applies
  // across the whole batch. Fails with the first input's error.
  Chained<std::vector<Encoding>> encode_batch(
      const std::vector<std::pair<std::string, std::optional<std::string>>>& inputs,
      bool add_special_tokens) const;

  // The id of a token text: added tokens first, then the model's vocabulary.
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;

 private:
  explicit Tokenizer(std::unique_ptr<detail::Pipeline> p);

  std::unique_ptr<detail::Pipeline> p_;
};

}  // namespace hemlat::tok
