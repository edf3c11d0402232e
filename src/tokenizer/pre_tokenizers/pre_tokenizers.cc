// The pre-tokenizers and their factory.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "text/unicode.h"
#include "text/utf8.h"
#include "tokenizer/json_read.h"
#include "tokenizer/pattern.h"
#include "tokenizer/pre_tokenizers/pre_tokenizer.h"

namespace hemlat::tok {
namespace {

using text::next_cp;
using Made = Chained<std::unique_ptr<PreTokenizer>>;
// The value the split_each callbacks below return; it tests true in every case, so none of these
// callbacks reports a failure.
struct Ok {
  explicit operator bool() const { return true; }
};

// The matches of a per-character predicate: each code point for which it holds is one match.
template <class Pred>
void char_matches(std::string_view s, Pred pred, std::vector<Match>& out) {
  // Cleared first, so one vector can be reused from piece to piece.
  out.clear();
  // An empty text gives one empty unmatched range, the same as Pattern::find_matches.
  if (s.empty()) {
    out.push_back({0, 0, false});
    return;
  }
  // `gap` is where the pending unmatched range starts. For "a,,b" with a comma predicate this
  // gives {0,1,gap}, {1,2,match}, {2,3,match}, {3,4,gap}: two neighbouring matches stay apart,
  // with no empty gap between them.
  std::size_t gap = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    // next_cp moves `i` past the code point, so [start, i) is exactly that character.
    if (pred(next_cp(s, i))) {
      if (gap != start) out.push_back({gap, start, false});
      out.push_back({start, i, true});
      gap = i;
    }
  }
  if (gap != s.size()) out.push_back({gap, s.size(), false});
}

template <class Pred>
void split_on_chars(PreTokenized& pieces, Pred pred, SplitBehavior behavior) {
  // One match buffer for all pieces; char_matches clears it each time.
  std::vector<Match> matches;
  split_each(pieces, [&](const Split& piece, PreTokenized& out) {
    char_matches(piece.text, pred, matches);
    split_by_matches(piece, matches, behavior, out);
    return Ok{};
  });
}

void split_on_pattern(PreTokenized& pieces, const Pattern& p, SplitBehavior behavior, bool invert) {
  std::vector<Match> matches;
  split_each(pieces, [&](const Split& piece, PreTokenized& out) {
    p.find_matches(piece.text, matches);
    // Only the flags flip: the ranges stay the same, and gaps are then split off as matches.
    if (invert) {
      for (auto& m : matches) m.is_match = !m.is_match;
    }
    split_by_matches(piece, matches, behavior, out);
    return Ok{};
  });
}

// What a split with `behavior` does at a cut, given whether the ranges (matches and the gaps
// between them) that end and start there are matches, or that one range goes across it.
CutAt cut_by_behavior(bool match_before, bool match_after, bool one_range, SplitBehavior behavior) {
  // When one range spans the cut, it becomes one piece across it unless it is a match that Removed
  // drops. Its two halves are then dropped from each part too, so the pieces on each side are
  // those of each part.
  if (one_range) return behavior == SplitBehavior::Removed && match_before ? CutAt::Boundary : CutAt::Inside;
  switch (behavior) {
    // Every range, match or gap, ends a piece, so whatever meets at the cut ends a piece there.
    case SplitBehavior::Isolated:
    case SplitBehavior::Removed:
      return CutAt::Boundary;
    case SplitBehavior::MergedWithPrevious:
      // A match is glued to the range before it, so a match just after the cut joins the gap
      // before it.
      return match_after && !match_before ? CutAt::Inside : CutAt::Boundary;
    case SplitBehavior::MergedWithNext:
      return match_before && !match_after ? CutAt::Inside : CutAt::Boundary;
    case SplitBehavior::Contiguous:
      // Equal kinds on both sides are merged into one piece across the cut.
      return match_before == match_after ? CutAt::Inside : CutAt::Boundary;
  }
  // Reached only for a value outside the enumerators.
  return CutAt::Unsafe;
}

// The same for a split on single characters that `pred` picks.
template <class Pred>
CutAt cut_on_chars(const CutView& v, Pred pred, SplitBehavior behavior) {
  // Without a character on each side nothing can be told.
  if (v.before.empty() || v.after.empty()) return CutAt::Unsafe;
  const bool x = pred(last_cp(v.before)), y = pred(first_cp(v.after));
  // Matches are single characters, so only two non-matching characters can share one range (a gap)
  // across the cut.
  return cut_by_behavior(x, y, !x && !y, behavior);
}

// The ASCII ranges are the printable characters that are neither letters, digits nor space, for
// example 0x21 '!' to 0x2F '/'. Other code points go to text::is_punctuation.
bool is_bert_punctuation(char32_t c) {
  return (c < 0x80 && ((c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) ||
                       (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E))) ||
         text::is_punctuation(c);
}

// The split pattern of GPT-2 style byte-level pre-tokenization.
constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

class ByteLevel final : public PreTokenizer {
 public:
  ByteLevel(bool add_prefix_space, std::optional<Pattern> re)
      : add_prefix_space_(add_prefix_space), re_(std::move(re)) {}

  void pre_tokenize(PreTokenized& pieces) const override {
    // The splitting pass runs only when it changes something. The byte mapping below runs either
    // way.
    if (add_prefix_space_ || re_) {
      std::vector<Match> matches;
      split_each(pieces, [&](const Split& piece, PreTokenized& out) {
        Split p = piece;
        // The blank goes before every piece that does not already start with one, at the origin or
        // not.
        if (add_prefix_space_ && !p.text.starts_with(' ')) p.text.insert(0, 1, ' ');
        if (re_) {
          re_->find_matches(p.text, matches);
          // Isolated makes every match and every gap its own piece.
          split_by_matches(p, matches, SplitBehavior::Isolated, out);
        } else {
          out.push_back(std::move(p));
        }
        return Ok{};
      });
    }
    // The mapping runs after splitting, so the pattern sees the raw text. Each byte becomes one
    // table character, so a multi-byte character becomes several characters.
    const auto& alphabet = byte_level_alphabet();
    std::string mapped;
    for (auto& piece : pieces) {
      if (piece.final()) continue;
      mapped.clear();
      for (char c : piece.text) mapped += alphabet[static_cast<unsigned char>(c)];
      piece.text.swap(mapped);
    }
  }

  // The blank put before a piece must not land inside a piece that goes on across the cut,
  // and the split pattern must have a boundary there: after a printable ASCII character and
  // before an ASCII blank no alternative goes across, and none looks behind.
  CutAt cut(CutView& v) const override {
    if (v.before.empty() || v.after.empty()) return CutAt::Unsafe;
    // The continuation's first piece would get a blank the whole text does not have there, unless
    // it already starts with one.
    if (add_prefix_space_ && v.after[0] != ' ') return CutAt::Unsafe;
    if (re_) {
      const auto b = static_cast<unsigned char>(v.before.back());
      const char a = v.after[0];
      const bool blank = a == ' ' || a == '\t' || a == '\n' || a == '\r';
      // For example, "word" then " next" has b 'd' and a ' ', which gives Boundary. "ab|cd" gives
      // Unsafe.
      return b >= 0x21 && b <= 0x7E && blank ? CutAt::Boundary : CutAt::Unsafe;
    }
    // With no pattern, the piece is not split, so the cut lies inside one piece. As Inside
    // requires, `v` is rewritten to the mapped text on both sides.
    const auto& alphabet = byte_level_alphabet();
    for (std::string* side : {&v.before, &v.after}) {
      std::string mapped;
      for (char c : *side) mapped += alphabet[static_cast<unsigned char>(c)];
      side->swap(mapped);
    }
    return CutAt::Inside;
  }

 private:
  bool add_prefix_space_;
  std::optional<Pattern> re_;
};

class SplitPre final : public PreTokenizer {
 public:
  SplitPre(Pattern p, SplitBehavior b, bool invert) : p_(std::move(p)), b_(b), invert_(invert) {}
  void pre_tokenize(PreTokenized& pieces) const override { split_on_pattern(pieces, p_, b_, invert_); }
  CutAt cut(CutView& v) const override {
    const auto at = p_.at_cut(v);
    if (!at) return CutAt::Unsafe;
    // `!=` applies the inversion to each flag: a match seen with invert_ set counts as a gap.
    return cut_by_behavior(at->match_before != invert_, at->match_after != invert_, at->one_range, b_);
  }

 private:
  Pattern p_;
  SplitBehavior b_;
  bool invert_;
};

// Keeps the runs of word characters and the runs of other non-blank characters, dropping the
// blanks: the pattern \w+|[^\w\s]+ with the Unicode classes of the reference's regex engine
// (word = Alphabetic, marks, decimal digits, connector punctuation, join controls).
class Whitespace final : public PreTokenizer {
 public:
  void pre_tokenize(PreTokenized& pieces) const override {
    split_each(pieces, [&](const Split& piece, PreTokenized& out) {
      const std::string& s = piece.text;
      enum class Kind { Blank, Word, Other };
      // Classifies the code point at `i` and moves `i` past it. Word characters are tested first,
      // so a character that is both a word character and a blank counts as a word character.
      auto kind_at = [&](std::size_t& i) {
        const char32_t c = next_cp(s, i);
        if (text::is_word_char(c)) return Kind::Word;
        return text::is_whitespace(c) ? Kind::Blank : Kind::Other;
      };
      std::size_t i = 0;
      while (i < s.size()) {
        const std::size_t start = i;
        const Kind k = kind_at(i);
        // A blank has already been consumed by kind_at, so skipping it drops it.
        if (k == Kind::Blank) continue;
        std::size_t end = i;
        while (end < s.size()) {
          // The look-ahead uses a copy of the index, so the first character of another kind is
          // left for the next round.
          std::size_t j = end;
          if (kind_at(j) != k) break;
          end = j;
        }
        Split w;
        w.text.assign(s, start, end - start);
        // Only a word that starts at byte 0 of a piece at the origin keeps at_origin.
        w.at_origin = piece.at_origin && start == 0;
        out.push_back(std::move(w));
        i = end;
      }
      return Ok{};
    });
  }

  // Runs of one kind are kept whole and blanks dropped: only a cut inside a run of words or of
  // other characters stays inside a piece.
  CutAt cut(CutView& v) const override {
    if (v.before.empty() || v.after.empty()) return CutAt::Unsafe;
    const char32_t b = last_cp(v.before), a = first_cp(v.after);
    // Blanks are dropped, so a blank on either side ends pieces at the cut.
    if (text::is_whitespace(b) || text::is_whitespace(a)) return CutAt::Boundary;
    // Word next to word, or other next to other, is one run across the cut. Mixed kinds are
    // separate runs.
    return text::is_word_char(b) == text::is_word_char(a) ? CutAt::Inside : CutAt::Boundary;
  }
};

class WhitespaceSplit final : public PreTokenizer {
 public:
  void pre_tokenize(PreTokenized& pieces) const override {
    split_on_chars(pieces, text::is_whitespace, SplitBehavior::Removed);
  }
  CutAt cut(CutView& v) const override { return cut_on_chars(v, text::is_whitespace, SplitBehavior::Removed); }
};

class BertPre final : public PreTokenizer {
 public:
  void pre_tokenize(PreTokenized& pieces) const override {
    // The order matters: blanks are removed first, then punctuation is isolated inside the
    // remaining words.
    split_on_chars(pieces, text::is_whitespace, SplitBehavior::Removed);
    split_on_chars(pieces, is_bert_punctuation, SplitBehavior::Isolated);
  }
  CutAt cut(CutView& v) const override {
    const CutAt blanks = cut_on_chars(v, text::is_whitespace, SplitBehavior::Removed);
    // Only when the blank split leaves one piece across the cut can the punctuation split still
    // decide. Boundary or Unsafe from the first split stands.
    return blanks != CutAt::Inside ? blanks : cut_on_chars(v, is_bert_punctuation, SplitBehavior::Isolated);
  }
};

class Punctuation final : public PreTokenizer {
 public:
  explicit Punctuation(SplitBehavior b) : b_(b) {}
  void pre_tokenize(PreTokenized& pieces) const override { split_on_chars(pieces, is_bert_punctuation, b_); }
  CutAt cut(CutView& v) const override { return cut_on_chars(v, is_bert_punctuation, b_); }

 private:
  SplitBehavior b_;
};

class Digits final : public PreTokenizer {
 public:
  explicit Digits(bool individual) : individual_(individual) {}
  void pre_tokenize(PreTokenized& pieces) const override {
    // Contiguous keeps a run of digits as one piece. Isolated gives each digit its own piece.
    split_on_chars(pieces, text::is_numeric,
                   individual_ ? SplitBehavior::Isolated : SplitBehavior::Contiguous);
  }
  CutAt cut(CutView& v) const override {
    return cut_on_chars(v, text::is_numeric, individual_ ? SplitBehavior::Isolated : SplitBehavior::Contiguous);
  }

 private:
  bool individual_;
};

class CharDelimiterSplit final : public PreTokenizer {
 public:
  explicit CharDelimiterSplit(char32_t d) : d_(d) {}
  void pre_tokenize(PreTokenized& pieces) const override {
    split_on_chars(pieces, [this](char32_t c) { return c == d_; }, SplitBehavior::Removed);
  }
  CutAt cut(CutView& v) const override {
    return cut_on_chars(v, [this](char32_t c) { return c == d_; }, SplitBehavior::Removed);
  }

 private:
  char32_t d_;
};

enum class PrependScheme { Always, First, Never };

class Metaspace final : public PreTokenizer {
 public:
  Metaspace(char32_t replacement, PrependScheme scheme, bool split)
      : replacement_(replacement), scheme_(scheme), split_(split) {
    // The UTF-8 text of the replacement, built once and used for both replacing and prepending.
    text::append_utf8(rep_, replacement);
  }

  void pre_tokenize(PreTokenized& pieces) const override {
    std::vector<Match> matches;
    split_each(pieces, [&](const Split& piece, PreTokenized& out) {
      Split p;
      p.at_origin = piece.at_origin;
      p.text.reserve(piece.text.size() + 8);
      // Only the ASCII space byte is replaced. Other blanks stay as they are.
      for (char c : piece.text) {
        if (c == ' ') {
          p.text += rep_;
        } else {
          p.text.push_back(c);
        }
      }
      // The check runs after the replacement, so a piece that began with a space already starts
      // with rep_ and gets nothing more. Empty pieces get nothing either.
      const bool starts = p.text.starts_with(rep_);
      if (!p.text.empty() && !starts &&
          (scheme_ == PrependScheme::Always || (scheme_ == PrependScheme::First && p.at_origin))) {
        p.text.insert(0, rep_);
      }
      if (split_) {
        char_matches(p.text, [this](char32_t c) { return c == replacement_; }, matches);
        // Each replacement character starts the next piece, for example "▁a▁b" gives "▁a" and
        // "▁b".
        split_by_matches(p, matches, SplitBehavior::MergedWithNext, out);
      } else {
        out.push_back(std::move(p));
      }
      return Ok{};
    });
  }

  // The replacement put before a piece (always) must not land inside a piece that goes on
  // across the cut: the part after the cut must start with a blank or the replacement.
  CutAt cut(CutView& v) const override {
    if (v.before.empty() || v.after.empty()) return CutAt::Unsafe;
    // A raw space and an already placed replacement both count, because both become rep_ after
    // replacement.
    const bool x = v.before.ends_with(' ') || v.before.ends_with(rep_);
    const bool y = v.after.starts_with(' ') || v.after.starts_with(rep_);
    // With Always, a continuation piece is only left as the whole text has it if it already starts
    // with a blank or the replacement. With First or Never, a piece not at the origin gets
    // nothing.
    if (scheme_ == PrependScheme::Always && !y) return CutAt::Unsafe;
    // As Inside requires, both sides are rewritten to the text this stage outputs.
    for (std::string* side : {&v.before, &v.after}) {
      std::string replaced;
      for (char c : *side) {
        if (c == ' ') {
          replaced += rep_;
        } else {
          replaced.push_back(c);
        }
      }
      side->swap(replaced);
    }
    // Without split, the piece is never cut, so it goes on across the cut.
    return split_ ? cut_by_behavior(x, y, !x && !y, SplitBehavior::MergedWithNext) : CutAt::Inside;
  }

 private:
  char32_t replacement_;
  std::string rep_;
  PrependScheme scheme_;
  bool split_;
};

class SequencePre final : public PreTokenizer {
 public:
  explicit SequencePre(std::vector<std::unique_ptr<PreTokenizer>> parts) : parts_(std::move(parts)) {}
  void pre_tokenize(PreTokenized& pieces) const override {
    for (const auto& p : parts_) p->pre_tokenize(pieces);
  }
  // Once a stage ends a piece at the cut, the later ones work on each side's pieces apart.
  CutAt cut(CutView& v) const override {
    // Each stage that answers Inside has rewritten `v`, so the next stage sees the text the way
    // the earlier stages output it.
    for (const auto& p : parts_) {
      const CutAt at = p->cut(v);
      if (at != CutAt::Inside) return at;
    }
    return CutAt::Inside;
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> parts_;
};

Chained<SplitBehavior> behavior_of(const json::Value& v, SplitBehavior def) {
  auto s = jr::get_opt_string(v, "behavior");
  if (!s) return std::unexpected(s.error());
  // An absent "behavior" takes the caller's default: Removed for Split, Isolated for Punctuation.
  if (!*s) return def;
  const std::string& b = **s;
  if (b == "Removed") return SplitBehavior::Removed;
  if (b == "Isolated") return SplitBehavior::Isolated;
  if (b == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
  if (b == "MergedWithNext") return SplitBehavior::MergedWithNext;
  if (b == "Contiguous") return SplitBehavior::Contiguous;
  return std::unexpected(ChainError("unknown split behavior \"" + b + "\""));
}

// Accepts exactly one code point: both "" and "ab" fail with the same message.
Chained<char32_t> single_char(const std::string& s, std::string_view what) {
  std::size_t i = 0;
  if (s.empty()) return std::unexpected(ChainError(std::string(what) + " must be one character"));
  const char32_t c = next_cp(s, i);
  if (i != s.size()) return std::unexpected(ChainError(std::string(what) + " must be one character"));
  return c;
}

Made make_metaspace(const json::Value& v) {
  auto rep = jr::get_string(v, "replacement", "\xE2\x96\x81");
  if (!rep) return std::unexpected(rep.error());
  auto c = single_char(*rep, "replacement");
  if (!c) return std::unexpected(c.error());
  auto split = jr::get_bool(v, "split", true);
  if (!split) return std::unexpected(split.error());
  // An explicit prepend_scheme wins. Otherwise add_prefix_space picks Always or Never, and with
  // neither key given the scheme is Always.
  PrependScheme scheme = PrependScheme::Always;
  auto ps = jr::get_opt_string(v, "prepend_scheme");
  if (!ps) return std::unexpected(ps.error());
  if (*ps) {
    if (**ps == "always") scheme = PrependScheme::Always;
    else if (**ps == "first") scheme = PrependScheme::First;
    else if (**ps == "never") scheme = PrependScheme::Never;
    else return std::unexpected(ChainError("unknown prepend_scheme \"" + **ps + "\""));
  } else {
    // Older definitions say add_prefix_space instead.
    auto aps = jr::get_bool(v, "add_prefix_space", true);
    if (!aps) return std::unexpected(aps.error());
    scheme = *aps ? PrependScheme::Always : PrependScheme::Never;
  }
  return std::make_unique<Metaspace>(*c, scheme, *split);
}

Made make_one(const json::Value& v, const std::string& t) {
  if (t == "ByteLevel") {
    // Both flags are read before either one is checked, so when both are bad, the add_prefix_space
    // error is the one reported.
    auto aps = jr::get_bool(v, "add_prefix_space", true);
    auto use_regex = jr::get_bool(v, "use_regex", true);
    if (!aps) return std::unexpected(aps.error());
    if (!use_regex) return std::unexpected(use_regex.error());
    std::optional<Pattern> re;
    // With use_regex false, pieces are not split and only the byte mapping is applied.
    if (*use_regex) {
      auto p = Pattern::regex(kByteLevelPattern);
      if (!p) return std::unexpected(p.error());
      re = std::move(*p);
    }
    return std::make_unique<ByteLevel>(*aps, std::move(re));
  }
  if (t == "Split") {
    auto pat = jr::require(v, "pattern");
    if (!pat) return std::unexpected(pat.error());
    auto p = Pattern::from_json(**pat);
    if (!p) return std::unexpected(p.error());
    auto b = behavior_of(v, SplitBehavior::Removed);
    if (!b) return std::unexpected(b.error());
    auto inv = jr::get_bool(v, "invert", false);
    if (!inv) return std::unexpected(inv.error());
    return std::make_unique<SplitPre>(std::move(*p), *b, *inv);
  }
  if (t == "Whitespace") return std::make_unique<Whitespace>();
  if (t == "WhitespaceSplit") return std::make_unique<WhitespaceSplit>();
  if (t == "BertPreTokenizer") return std::make_unique<BertPre>();
  if (t == "Punctuation") {
    auto b = behavior_of(v, SplitBehavior::Isolated);
    if (!b) return std::unexpected(b.error());
    return std::make_unique<Punctuation>(*b);
  }
  if (t == "Digits") {
    auto ind = jr::get_bool(v, "individual_digits", false);
    if (!ind) return std::unexpected(ind.error());
    return std::make_unique<Digits>(*ind);
  }
  if (t == "CharDelimiterSplit") {
    auto d = jr::get_string(v, "delimiter", "");
    if (!d) return std::unexpected(d.error());
    auto c = single_char(*d, "delimiter");
    if (!c) return std::unexpected(c.error());
    return std::make_unique<CharDelimiterSplit>(*c);
  }
  if (t == "Metaspace") return make_metaspace(v);
  if (t == "Sequence") {
    auto list = jr::require(v, "pretokenizers");
    // A missing key and a value that is not a list give the same message. The error from require
    // is not kept.
    if (!list || !(*list)->is_array()) {
      return std::unexpected(ChainError("needs a \"pretokenizers\" list"));
    }
    std::vector<std::unique_ptr<PreTokenizer>> parts;
    for (const auto& item : (*list)->as_array()) {
      auto p = make_pre_tokenizer(item);
      // A nested failure already carries its own context from make_pre_tokenizer and is passed up
      // as it is.
      if (!p) return p;
      parts.push_back(std::move(*p));
    }
    return std::make_unique<SequencePre>(std::move(parts));
  }
  return std::unexpected(ChainError("unsupported pre-tokenizer type \"" + t + "\""));
}

}  // namespace

const std::array<std::string, 256>& byte_level_alphabet() {
  // Built once, on the first call, as a function-local static.
  static const std::array<std::string, 256> table = [] {
    // Printable bytes stand for themselves; the others are moved to code points from U+0100 up,
    // in byte order, so every byte has a visible character.
    std::array<std::string, 256> t;
    char32_t next = 256;
    for (unsigned b = 0; b < 256; ++b) {
      // Every byte that is not kept gets the next code point from 256 up, in byte order: byte 0x00
      // gets U+0100, and space (0x20), the 33rd byte not kept, gets U+0120.
      const bool keep = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
      text::append_utf8(t[b], keep ? static_cast<char32_t>(b) : next++);
    }
    return t;
  }();
  return table;
}

Made make_pre_tokenizer(const json::Value& v) {
  auto type = jr::type_of(v, "pre-tokenizer");
  if (!type) return std::unexpected(type.error());
  auto r = make_one(v, *type);
  // Unsupported-type errors pass through without context, so their message still starts with that
  // text. This holds even when they come from a nested Sequence item. Every other error is tagged
  // with the pre-tokenizer's type.
  if (!r && !r.error().message().starts_with("unsupported pre-tokenizer type")) {
    return std::unexpected(r.error().context("pre-tokenizer " + *type));
  }
  return r;
}

}  // namespace hemlat::tok
