#include "tokenizer/pipeline.h"

#include "text/utf8.h"
#include "tokenizer/cut_view.h"

namespace hemlat::tok::detail {

std::expected<void, ChainError> check_utf8(std::string_view text) {
  if (!text::valid_utf8(text)) return std::unexpected(ChainError("the input text is not valid UTF-8"));
  return {};
}

Chained<Part> encode_sequence(const Pipeline& p, std::string_view text, std::uint32_t type_id, bool continues) {
  if (auto valid = check_utf8(text); !valid) return std::unexpected(std::move(valid.error()));
  PreTokenized pieces;
  p.added.extract_and_normalize(text, p.normalizer.get(), pieces, continues);
  if (p.pre_tokenizer) p.pre_tokenizer->pre_tokenize(pieces);
  Part part;
  for (const auto& piece : pieces) {
    if (piece.final()) {
      part.ids.push_back(static_cast<std::uint32_t>(piece.added_id));
    } else if (auto r = p.model->tokenize(piece.text, part.ids); !r) {
      return std::unexpected(r.error());
    }
  }
  part.type_ids.assign(part.ids.size(), type_id);
  return part;
}

bool safe_cut(const Pipeline& p, std::string_view text, std::size_t at) {
  // Only cuts between two ASCII characters are considered: every stage can then tell what it
  // does there from a few characters.
  if (!is_ascii(text[at - 1]) || !is_ascii(text[at])) return false;
  std::string_view before = text.substr(at - kCutSide, kCutSide);
  std::string_view after = text.substr(at, kCutSide);
  // The window may start or end inside a character: keep whole characters only.
  while (!before.empty() && (static_cast<unsigned char>(before.front()) & 0xC0) == 0x80) before.remove_prefix(1);
  for (std::size_t i = 0; i < after.size();) {
    const std::size_t n = text::utf8_len(static_cast<unsigned char>(after[i]));
    if (i + n > after.size()) {
      after = after.substr(0, i);
      break;
    }
    i += n;
  }
  CutView v{std::string(before), std::string(after)};
  if (!text::valid_utf8(v.before) || !text::valid_utf8(v.after)) return false;
  if (!p.added.raw_cut_ok(v)) return false;
  if (p.normalizer && !p.normalizer->cut_ok(v)) return false;
  if (!p.added.normalized_cut_ok(v)) return false;
  // Without a pre-tokenizer the whole piece is one word for the model.
  return p.pre_tokenizer && p.pre_tokenizer->cut(v) == CutAt::Boundary;
}

}  // namespace hemlat::tok::detail
