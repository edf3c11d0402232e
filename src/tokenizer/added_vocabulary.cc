/*
 * Turns the "added_tokens" list into numbered tokens and cuts input text around them. from_json
 * fills tokens_, by_text_ and by_id_, and only once every entry is read adds each token to raw_ or
 * normalized_, so a repeated text is matched with its last flags. extract_and_normalize runs split
 * with raw_ over the input, normalizes each gap that is not a token, and runs split with
 * normalized_ over each result. Each Matcher also keeps the byte tables that cut_ok reads.
 */
#include "tokenizer/added_vocabulary.h"

#include "text/unicode.h"
#include "text/utf8.h"
#include "tokenizer/json_read.h"

namespace hemlat::tok {
namespace {

// Steps back over continuation bytes (10xxxxxx) to the lead byte of the last code point: for "ab"
// followed by the two bytes C3 A9, k moves from 3 to 2 and that character is tested. An empty text
// gives false.
bool ends_with_word(std::string_view s) {
  if (s.empty()) return false;
  std::size_t k = s.size() - 1;
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  return text::is_word_char(text::next_cp(s, k));
}

bool starts_with_word(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = 0;
  return text::is_word_char(text::next_cp(s, i));
}

}  // namespace

void AddedVocabulary::Matcher::add(std::string text, std::size_t token, bool strip) {
  if (text.empty()) return;
  // The index pushed is the size before the emplace below, so it names the pattern about to be
  // appended.
  by_first[static_cast<unsigned char>(text[0])].push_back(static_cast<std::uint32_t>(patterns.size()));
  first_bytes.set(static_cast<unsigned char>(text.front()));
  last_bytes.set(static_cast<unsigned char>(text.back()));
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    // Each adjacent byte pair x, y marks entry x*256+y: "ab" marks 97*256+98 = 24930.
    inner_pairs[static_cast<unsigned char>(text[i]) * 256u + static_cast<unsigned char>(text[i + 1])] = true;
  }
  strips = strips || strip;
  patterns.emplace_back(std::move(text), token);
}

bool AddedVocabulary::Matcher::cut_ok(const CutView& v) const {
  if (empty()) return true;
  // With nothing known on one side the cut cannot be shown to change nothing, so it is refused.
  if (v.before.empty() || v.after.empty()) return false;
  const auto b = static_cast<unsigned char>(v.before.back());
  const auto a = static_cast<unsigned char>(v.after.front());
  // A match that ends at, starts at or straddles the cut holds one of these bytes there.
  if (last_bytes.test(b) || first_bytes.test(a) || inner_pairs[b * 256u + a]) return false;
  // A blank run taken by a stripping token crosses the cut only through blanks on both sides.
  return !strips || !(text::is_whitespace(last_cp(v.before)) && text::is_whitespace(first_cp(v.after)));
}

Chained<AddedVocabulary> AddedVocabulary::from_json(const json::Value* v, const Model& model,
                                                    const Normalizer* normalizer) {
  AddedVocabulary av;
  if (v == nullptr || v->is_null()) return av;
  if (!v->is_array()) return std::unexpected(ChainError("\"added_tokens\" must be a list"));
  std::optional<std::uint32_t> max_id;  // the highest id given to an added token so far
  for (const auto& item : v->as_array()) {
    if (!item.is_object()) return std::unexpected(ChainError("an added token must be an object"));
    AddedToken t;
    auto content = jr::get_opt_string(item, "content");
    if (!content || !*content) return std::unexpected(ChainError("an added token needs a \"content\" text"));
    t.content = **content;
    auto sw = jr::get_bool(item, "single_word", false);
    auto ls = jr::get_bool(item, "lstrip", false);
    auto rs = jr::get_bool(item, "rstrip", false);
    auto sp = jr::get_bool(item, "special", false);
    if (!sw || !ls || !rs || !sp) return std::unexpected(ChainError("added token \"" + t.content + "\" has an ill-typed flag"));
    // Read after "special" because its default is the opposite of it: special tokens default to
    // being matched on the raw text.
    auto norm = jr::get_bool(item, "normalized", !*sp);
    if (!norm) return std::unexpected(norm.error());
    t.single_word = *sw;
    t.lstrip = *ls;
    t.rstrip = *rs;
    t.special = *sp;
    t.normalized = *norm;
    if (auto known = av.by_text_.find(t.content); known != av.by_text_.end()) {
      // A repeated text keeps its id; the later entry's flags win.
      t.id = known->second;
      // by_id_ gives the position in tokens_, so the entry is replaced in place and both maps stay
      // valid.
      av.tokens_[av.by_id_.at(t.id)] = std::move(t);
      continue;
    }
    // The definition's id must be there, but the id given follows the reference's rule.
    const json::Value* idv = item.find("id");
    if (idv == nullptr) return std::unexpected(ChainError("added token \"" + t.content + "\" has no id"));
    // Only checked to be a number that fits in 32 bits; its value is not used.
    if (auto id = jr::to_u32(*idv, "an added token's \"id\""); !id) return std::unexpected(id.error());
    const std::size_t vocab_size = model.vocab_size();
    if (auto mid = model.token_to_id(t.content)) {
      t.id = *mid;
    } else if (!max_id) {
      t.id = static_cast<std::uint32_t>(vocab_size);
    } else {
      // For a vocabulary of 100: a first unknown text gets 100 and the next 101; if the first
      // added text was known to the model as 5, max_id is 5, below 100, so the next unknown text
      // still gets 100.
      t.id = *max_id >= vocab_size || vocab_size == 0 ? *max_id + 1 : static_cast<std::uint32_t>(vocab_size);
    }
    max_id = max_id ? std::max(*max_id, t.id) : t.id;
    av.by_text_.emplace(t.content, t.id);
    av.by_id_.emplace(t.id, av.tokens_.size());
    av.tokens_.push_back(std::move(t));
  }
  for (std::size_t i = 0; i < av.tokens_.size(); ++i) {
    const AddedToken& t = av.tokens_[i];
    if (t.normalized) {
      std::string pattern = t.content;
      // Patterns of normalized tokens go through the same normalizer as the text they will be
      // matched against; with no normalizer the content is used unchanged.
      if (normalizer != nullptr) normalizer->normalize(pattern);
      av.normalized_.add(std::move(pattern), i, t.lstrip || t.rstrip);
    } else {
      av.raw_.add(t.content, i, t.lstrip || t.rstrip);
    }
  }
  return av;
}

void AddedVocabulary::split(const Matcher& m, std::string_view text, bool at_origin, PreTokenized& out) const {
  auto plain = [&](std::size_t from, std::size_t to) {
    if (to <= from) return;
    Split s;
    s.text.assign(text.substr(from, to - from));
    s.at_origin = at_origin && from == 0;
    out.push_back(std::move(s));
  };
  std::size_t emitted = 0;  // end of what has been emitted so far
  std::size_t pos = 0;      // where the next search starts
  while (pos < text.size()) {
    // Leftmost start, then the longest pattern there.
    std::size_t start = text.size(), best = 0, best_len = 0;
    // Example: patterns "<a>" and "<a>b" over "x<a>b": 'x' has no candidates, at 1 both match and
    // the longer wins, giving start 1 and length 4.
    for (std::size_t i = pos; i < text.size(); ++i) {
      const auto& cands = m.by_first[static_cast<unsigned char>(text[i])];
      if (cands.empty()) continue;
      for (auto c : cands) {
        const std::string& p = m.patterns[c].first;
        if (p.size() > best_len && text.compare(i, p.size(), p) == 0) {
          best = c;
          best_len = p.size();
        }
      }
      if (best_len > 0) {
        start = i;
        break;
      }
    }
    if (best_len == 0) break;
    std::size_t stop = start + best_len;
    // pos moves past the match even when single_word rejects it below, so a rejected match is
    // skipped whole and its bytes stay in the next plain piece.
    pos = stop;
    const AddedToken& tok = tokens_[m.patterns[best].second];
    if (tok.single_word) {
      const bool start_ok = start == 0 || !ends_with_word(text.substr(0, start));
      const bool stop_ok = stop == text.size() || !starts_with_word(text.substr(stop));
      if (!start_ok || !stop_ok) continue;
    }
    if (tok.lstrip) {
      std::size_t s = start;
      while (s > 0) {
        std::size_t k = s - 1;
        while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
        std::size_t j = k;
        if (!text::is_whitespace(text::next_cp(text, j))) break;
        s = k;
      }
      // The stripped run never reaches back into what an earlier token already took.
      start = std::max(s, emitted);
    }
    if (tok.rstrip) {
      while (stop < text.size()) {
        std::size_t j = stop;
        if (!text::is_whitespace(text::next_cp(text, j))) break;
        stop = j;
      }
    }
    plain(emitted, start);
    Split s;
    s.text.assign(text.substr(start, stop - start));
    s.at_origin = at_origin && start == 0;
    s.added_id = tok.id;
    out.push_back(std::move(s));
    // Stripped blanks are part of the token's piece, so the next gap starts after them.
    emitted = stop;
  }
  plain(emitted, text.size());
}

void AddedVocabulary::extract_and_normalize(std::string_view text, const Normalizer* normalizer,
                                            PreTokenized& out, bool continues) const {
  out.clear();
  PreTokenized raw;
  if (raw_.empty()) {
    // With no raw-matched tokens the whole text is one plain piece, at the origin unless it
    // continues an earlier text.
    raw.push_back(Split{std::string(text), !continues, -1});
  } else {
    split(raw_, text, !continues, raw);
  }
  for (std::size_t i = 0; i < raw.size(); ++i) {
    Split& piece = raw[i];
    if (piece.final()) {
      out.push_back(std::move(piece));
      continue;
    }
    if (normalizer != nullptr) {
      // The first piece, when it is not a token, starts at the text's start.
      if (continues && i == 0) {
        normalizer->apply_rest(piece.text);
      } else {
        bool start_kept = true;
        normalizer->apply(piece.text, start_kept);
        // The flag survives only if apply leaves start_kept true.
        piece.at_origin = piece.at_origin && start_kept;
      }
    }
    if (piece.text.empty()) continue;
    if (normalized_.empty()) {
      out.push_back(std::move(piece));
    } else {
      split(normalized_, piece.text, piece.at_origin, out);
    }
  }
}

std::optional<std::uint32_t> AddedVocabulary::token_to_id(std::string_view token) const {
  if (auto it = by_text_.find(token); it != by_text_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string_view> AddedVocabulary::id_to_token(std::uint32_t id) const {
  // The view points into tokens_, so it is valid only while this vocabulary lives unchanged.
  if (auto it = by_id_.find(id); it != by_id_.end()) return std::string_view(tokens_[it->second].content);
  return std::nullopt;
}

}  // namespace hemlat::tok
