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

class UnicodeForm final : public Normalizer {
 public:
  explicit UnicodeForm(text::NormForm f) : form_(f) {}
  void apply(std::string& s, bool&) const override { s = text::normalize(form_, s); }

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
};

class Strip final : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  void apply(std::string& s, bool& start_kept) const override {
    std::size_t begin = 0, end = s.size();
    if (left_) {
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

 private:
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

 private:
  bool clean_, chinese_, strip_accents_, lowercase_;
};

class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> parts) : parts_(std::move(parts)) {}
  void apply(std::string& s, bool& start_kept) const override {
    for (const auto& p : parts_) p->apply(s, start_kept);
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
