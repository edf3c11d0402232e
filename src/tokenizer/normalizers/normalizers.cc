// The normalizers other than the SentencePiece character map, and the factory.
#include <memory>
#include <string>
#include <vector>

#include "text/regex.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "tokenizer/json_read.h"
#include "tokenizer/normalizers/normalizer.h"
#include "tokenizer/pattern.h"

namespace hemlat::tok {
namespace {

using text::next_cp;

// The longest end (start) of `s` made of ASCII characters.
std::string ascii_tail(std::string_view s) {
  std::size_t k = s.size();
  while (k > 0 && is_ascii(s[k - 1])) --k;
  return std::string(s.substr(k));
}
std::string ascii_head(std::string_view s) {
  std::size_t k = 0;
  while (k < s.size() && is_ascii(s[k])) ++k;
  return std::string(s.substr(0, k));
}

bool has_non_blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (!text::is_whitespace(next_cp(s, i))) return true;
  }
  return false;
}

class UnicodeForm final : public Normalizer {
 public:
  explicit UnicodeForm(text::NormForm f) : form_(f) {}
  void apply(std::string& s, bool&) const override { s = text::normalize(form_, s); }

  // Every form has a boundary before an ASCII character (nothing after it composes or reorders
  // with what is before it), and ASCII characters are their own normal form.
  bool cut_ok(CutView& v) const override {
    if (v.after.empty() || !is_ascii(v.after[0])) return false;
    v.before = ascii_tail(v.before);
    v.after = ascii_head(v.after);
    v.after.pop_back();  // it may compose with what follows
    return true;
  }

 private:
  text::NormForm form_;
};

void lowercase(std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) text::append_lower(out, next_cp(s, i));
  s = std::move(out);
}

class Lowercase final : public Normalizer {
 public:
  void apply(std::string& s, bool&) const override { lowercase(s); }
  // One code point at a time.
  bool cut_ok(CutView& v) const override {
    lowercase(v.before);
    lowercase(v.after);
    return true;
  }
};

class Strip final : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  void apply(std::string& s, bool& start_kept) const override { strip(s, left_, start_kept); }
  void apply_rest(std::string& s) const override {
    bool kept = true;
    strip(s, false, kept);
  }
  // A piece loses the same blanks as its parts when the part before the cut has a non-blank
  // (left) and the cut is between a non-blank and a part with a non-blank (right).
  bool cut_ok(CutView& v) const override {
    if (left_ && !has_non_blank(v.before)) return false;
    if (right_) {
      if (v.before.empty() || text::is_whitespace(last_cp(v.before)) || !has_non_blank(v.after)) return false;
      // Blanks after the last non-blank may end the piece and be stripped.
      std::size_t end = v.after.size();
      while (end > 0) {
        std::size_t k = end - 1;
        while (k > 0 && (static_cast<unsigned char>(v.after[k]) & 0xC0) == 0x80) --k;
        std::size_t j = k;
        if (!text::is_whitespace(next_cp(v.after, j))) break;
        end = k;
      }
      v.after.resize(end);
    }
    return true;
  }

 private:
  void strip(std::string& s, bool left, bool& start_kept) const {
    std::size_t begin = 0, end = s.size();
    if (left) {
      while (begin < end) {
        std::size_t j = begin;
        if (!text::is_whitespace(next_cp(s, j))) break;
        begin = j;
      }
    }
    if (right_) {
      while (end > begin) {
        std::size_t k = end - 1;
        while (k > begin && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        std::size_t j = k;
        if (!text::is_whitespace(next_cp(s, j))) break;
        end = k;
      }
    }
    if (begin > 0 && end > begin) start_kept = false;
    s = s.substr(begin, end - begin);
  }

  bool left_, right_;
};

// Drops every code point for which `drop` holds; clears `start_kept` when the first one goes
// and something is left.
template <class Pred>
void filter_cps(std::string& s, Pred drop, bool& start_kept) {
  std::string out;
  out.reserve(s.size());
  bool first_dropped = false;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    if (!drop(next_cp(s, i))) {
      out.append(s, start, i - start);
    } else if (start == 0) {
      first_dropped = true;
    }
  }
  if (first_dropped && !out.empty()) start_kept = false;
  s = std::move(out);
}

class StripAccents final : public Normalizer {
 public:
  void apply(std::string& s, bool& start_kept) const override { filter_cps(s, text::is_mark, start_kept); }
  // One code point at a time.
  bool cut_ok(CutView& v) const override {
    bool kept = true;
    filter_cps(v.before, text::is_mark, kept);
    filter_cps(v.after, text::is_mark, kept);
    return true;
  }
};

class Replace final : public Normalizer {
 public:
  Replace(Pattern p, std::string content) : pattern_(std::move(p)), content_(std::move(content)) {}
  void apply(std::string& s, bool& start_kept) const override {
    std::vector<Match> matches;
    pattern_.find_matches(s, matches);
    std::string out;
    out.reserve(s.size());
    for (const auto& m : matches) {
      if (m.is_match && m.start == 0 && m.end > 0) {
        // A replaced opening keeps the start only when one character gives way to a non-empty
        // text (the new text then lines up with that character).
        std::size_t one = 0;
        next_cp(s, one);
        if (content_.empty() || m.end > one) start_kept = false;
      }
      if (m.is_match) {
        out += content_;
      } else {
        out.append(s, m.start, m.end - m.start);
      }
    }
    s = std::move(out);
  }

  // A literal none of whose bytes is near the cut cannot match there. A run of one character
  // class is replaced whole wherever it starts or ends, so the text around the cut can be
  // replaced on its own, as long as no run goes across the cut; with a least length above one,
  // the runs at the far ends may be longer than they look there and are dropped.
  bool cut_ok(CutView& v) const override {
    if (v.before.empty() || v.after.empty()) return false;
    if (const std::string* literal = pattern_.literal_text()) {
      return literal->find_first_of(v.before) == std::string::npos &&
             literal->find_first_of(v.after) == std::string::npos;
    }
    const auto in_before = pattern_.run_class_has(last_cp(v.before));
    const auto in_after = pattern_.run_class_has(first_cp(v.after));
    if (!in_before || !in_after || (*in_before && *in_after)) return false;
    if (pattern_.run_least() > 1) {
      std::size_t from = 0;
      while (from < v.before.size()) {
        std::size_t j = from;
        if (!*pattern_.run_class_has(next_cp(v.before, j))) break;
        from = j;
      }
      v.before.erase(0, from);
      std::size_t to = v.after.size();
      while (to > 0) {
        std::size_t k = to - 1;
        while (k > 0 && (static_cast<unsigned char>(v.after[k]) & 0xC0) == 0x80) --k;
        std::size_t j = k;
        if (!*pattern_.run_class_has(next_cp(v.after, j))) break;
        to = k;
      }
      v.after.resize(to);
    }
    bool kept = true;
    apply(v.before, kept);
    apply(v.after, kept);
    return true;
  }

 private:
  Pattern pattern_;
  std::string content_;
};

class Prepend final : public Normalizer {
 public:
  explicit Prepend(std::string p) : prefix_(std::move(p)) {}
  void apply(std::string& s, bool&) const override {
    if (!s.empty()) s.insert(0, prefix_);
  }
  void apply_rest(std::string&) const override {}
  bool cut_ok(CutView&) const override { return true; }

 private:
  std::string prefix_;
};

bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

class BertNormalizer final : public Normalizer {
 public:
  BertNormalizer(bool clean, bool chinese, bool strip_accents, bool lowercase)
      : clean_(clean), chinese_(chinese), strip_accents_(strip_accents), lowercase_(lowercase) {}

  void apply(std::string& s, bool& start_kept) const override {
    if (clean_ || chinese_) {
      std::string out;
      out.reserve(s.size());
      bool dropped_first = false;
      for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        const char32_t c = next_cp(s, i);
        if (clean_) {
          const bool control = c != '\t' && c != '\n' && c != '\r' && text::is_other(c);
          if (c == 0 || c == 0xFFFD || control) {
            if (start == 0) dropped_first = true;
            continue;
          }
          if (c == '\t' || c == '\n' || c == '\r' || text::is_whitespace(c)) {
            out.push_back(' ');
            continue;
          }
        }
        if (chinese_ && is_chinese_char(c)) {
          out.push_back(' ');
          out.append(s, start, i - start);
          out.push_back(' ');
          continue;
        }
        out.append(s, start, i - start);
      }
      if (dropped_first && !out.empty()) start_kept = false;
      s = std::move(out);
    }
    if (strip_accents_) {
      s = text::normalize(text::NormForm::NFD, s);
      filter_cps(s, text::is_nonspacing_mark, start_kept);
    }
    if (lowercase_) lowercase(s);
  }

  // Each step maps an ASCII character on its own (the accent stripping's NFD has a boundary
  // before it).
  bool cut_ok(CutView& v) const override {
    if (v.after.empty() || !is_ascii(v.after[0])) return false;
    v.before = ascii_tail(v.before);
    v.after = ascii_head(v.after);
    normalize(v.before);
    normalize(v.after);
    return true;
  }

 private:
  bool clean_, chinese_, strip_accents_, lowercase_;
};

class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> parts) : parts_(std::move(parts)) {}
  void apply(std::string& s, bool& start_kept) const override {
    for (const auto& p : parts_) p->apply(s, start_kept);
  }
  void apply_rest(std::string& s) const override {
    for (const auto& p : parts_) p->apply_rest(s);
  }
  bool cut_ok(CutView& v) const override {
    for (const auto& p : parts_) {
      if (!p->cut_ok(v)) return false;
    }
    return true;
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> parts_;
};

using Made = Chained<std::unique_ptr<Normalizer>>;

Made make_bert(const json::Value& v) {
  auto clean = jr::get_bool(v, "clean_text", true);
  auto chinese = jr::get_bool(v, "handle_chinese_chars", true);
  auto lower = jr::get_bool(v, "lowercase", true);
  if (!clean) return std::unexpected(clean.error());
  if (!chinese) return std::unexpected(chinese.error());
  if (!lower) return std::unexpected(lower.error());
  // strip_accents left unset follows lowercase.
  auto strip = jr::get_bool(v, "strip_accents", *lower);
  if (!strip) return std::unexpected(strip.error());
  return std::make_unique<BertNormalizer>(*clean, *chinese, *strip, *lower);
}

}  // namespace

Made make_normalizer(const json::Value& v) {
  auto type = jr::type_of(v, "normalizer");
  if (!type) return std::unexpected(type.error());
  const std::string& t = *type;
  if (t == "NFC") return std::make_unique<UnicodeForm>(text::NormForm::NFC);
  if (t == "NFD") return std::make_unique<UnicodeForm>(text::NormForm::NFD);
  if (t == "NFKC") return std::make_unique<UnicodeForm>(text::NormForm::NFKC);
  if (t == "NFKD") return std::make_unique<UnicodeForm>(text::NormForm::NFKD);
  if (t == "Lowercase") return std::make_unique<Lowercase>();
  if (t == "StripAccents") return std::make_unique<StripAccents>();
  if (t == "Strip") {
    auto l = jr::get_bool(v, "strip_left", true);
    auto r = jr::get_bool(v, "strip_right", true);
    if (!l) return std::unexpected(l.error());
    if (!r) return std::unexpected(r.error());
    return std::make_unique<Strip>(*l, *r);
  }
  if (t == "Replace") {
    auto pat = jr::require(v, "pattern");
    if (!pat) return std::unexpected(pat.error().context("normalizer Replace"));
    auto p = Pattern::from_json(**pat);
    if (!p) return std::unexpected(p.error().context("normalizer Replace"));
    auto content = jr::get_string(v, "content", "");
    if (!content) return std::unexpected(content.error().context("normalizer Replace"));
    return std::make_unique<Replace>(std::move(*p), std::move(*content));
  }
  if (t == "Prepend") {
    auto p = jr::get_string(v, "prepend", "");
    if (!p) return std::unexpected(p.error().context("normalizer Prepend"));
    return std::make_unique<Prepend>(std::move(*p));
  }
  if (t == "BertNormalizer") {
    auto r = make_bert(v);
    if (!r) return std::unexpected(r.error().context("normalizer BertNormalizer"));
    return r;
  }
  if (t == "Precompiled") {
    auto blob = jr::get_string(v, "precompiled_charsmap", "");
    if (!blob) return std::unexpected(blob.error().context("normalizer Precompiled"));
    return make_precompiled(*blob);
  }
  if (t == "Sequence") {
    auto list = jr::require(v, "normalizers");
    if (!list || !(*list)->is_array()) {
      return std::unexpected(ChainError("normalizer Sequence needs a \"normalizers\" list"));
    }
    std::vector<std::unique_ptr<Normalizer>> parts;
    for (const auto& item : (*list)->as_array()) {
      auto n = make_normalizer(item);
      if (!n) return n;
      parts.push_back(std::move(*n));
    }
    return std::make_unique<SequenceNormalizer>(std::move(parts));
  }
  return std::unexpected(ChainError("unsupported normalizer type \"" + t + "\""));
}

}  // namespace hemlat::tok
