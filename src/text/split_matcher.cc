#include "text/split_matcher.h"

#include <oniguruma.h>

#include <array>
#include <cstdint>
#include <mutex>

#include "text/utf8.h"

namespace hemlat::text {
namespace {

constexpr std::string_view kQwenPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr std::string_view kCl100kPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

enum Cls : std::uint8_t { kOther = 0, kLetter = 1, kNumber = 2, kSpace = 3 };

// The engine's own answer for \p{L}, \p{N} and \s, from one-character patterns compiled with
// the same syntax as the definitions' patterns.
class Classes {
 public:
  Classes() {
    OnigEncoding encs[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encs, 1);
    const char* pats[3] = {R"(\A\p{L})", R"(\A\p{N})", R"(\A\s)"};
    for (int k = 0; k < 3; ++k) {
      OnigErrorInfo einfo{};
      const auto* p = reinterpret_cast<const OnigUChar*>(pats[k]);
      if (onig_new(&re_[k], p, p + std::char_traits<char>::length(pats[k]), ONIG_OPTION_NONE,
                   ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &einfo) != ONIG_NORMAL) {
        re_[k] = nullptr;
      }
    }
    for (char32_t c = 0; c < kTable; ++c) table_[c] = compute(c);
  }
  ~Classes() {
    for (auto* r : re_) {
      if (r != nullptr) onig_free(r);
    }
  }
  Classes(const Classes&) = delete;
  Classes& operator=(const Classes&) = delete;

  Cls of(char32_t c) const { return c < kTable ? static_cast<Cls>(table_[c]) : compute(c); }

 private:
  static constexpr char32_t kTable = 0x10000;

  Cls compute(char32_t c) const {
    if (c >= 0xD800 && c <= 0xDFFF) return kOther;
    std::string s;
    append_utf8(s, c);
    const auto* b = reinterpret_cast<const OnigUChar*>(s.data());
    const Cls order[3] = {kLetter, kNumber, kSpace};
    for (int k = 0; k < 3; ++k) {
      if (re_[k] != nullptr && onig_match(re_[k], b, b + s.size(), b, nullptr, ONIG_OPTION_NONE) > 0) return order[k];
    }
    return kOther;
  }

  std::array<regex_t*, 3> re_{};
  std::array<std::uint8_t, kTable> table_{};
};

const Classes& classes() {
  static const Classes c;
  return c;
}

}  // namespace

std::optional<SplitMatcher> SplitMatcher::for_pattern(std::string_view pattern) {
  if (pattern == kQwenPattern) return SplitMatcher(1);
  if (pattern == kCl100kPattern) return SplitMatcher(3);
  return std::nullopt;
}

bool SplitMatcher::splits_between(std::string_view before, std::string_view after) {
  // No alternative goes on from a non-blank into a blank, except for the line breaks after
  // other characters, and none looks behind the point. The only look-ahead, (?!\S), follows a
  // blank run, which cannot reach the point from before it.
  if (before.empty() || after.empty()) return false;
  auto printable = [](char c) { return c >= 0x21 && c <= 0x7E; };
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); };
  auto line_break = [](char c) { return c == '\r' || c == '\n'; };
  const char b = before.back(), a = after.front();
  if (printable(b)) return a == ' ' || a == '\t' || (line_break(a) && alnum(b));
  if (!line_break(b) || (a != ' ' && a != '\t')) return false;
  // Line breaks after a character other than a letter, a digit or a blank belong to that
  // character's match, which takes all of them and stops at the blank; \s*[\r\n]+ never
  // starts inside them, as the match before covers them.
  std::size_t k = before.size();
  while (k > 0 && line_break(before[k - 1])) --k;
  return k > 0 && printable(before[k - 1]) && !alnum(before[k - 1]);
}

void SplitMatcher::find_all(std::string_view s, std::vector<std::pair<std::size_t, std::size_t>>& out) const {
  out.clear();
  const Classes& cls = classes();
  const std::size_t n = s.size();
  // The class of the character at `i` and the position after it.
  auto at = [&](std::size_t i, std::size_t& next) {
    const char32_t c = next_cp(s, next = i);
    return cls.of(c);
  };
  auto run_end = [&](std::size_t i, Cls k) {
    while (i < n) {
      std::size_t j;
      if (at(i, j) != k) break;
      i = j;
    }
    return i;
  };
  auto is_crlf = [&](std::size_t i) { return i < n && (s[i] == '\r' || s[i] == '\n'); };
  auto lower = [&](std::size_t i) { return i < n ? static_cast<char>(s[i] | 0x20) : '\0'; };

  std::size_t i = 0;
  while (i < n) {
    std::size_t i1;
    const Cls c0 = at(i, i1);
    const char b0 = s[i];
    std::size_t end = 0;
    // 1. Contractions, case-insensitive ('s also matches the long s, U+017F).
    if (b0 == '\'' && i1 < n) {
      const char l1 = lower(i1);
      if (l1 == 's' || l1 == 't' || l1 == 'm' || l1 == 'd') {
        end = i1 + 1;
      } else if (s.compare(i1, 2, "\xC5\xBF") == 0) {
        end = i1 + 2;
      } else if ((l1 == 'r' || l1 == 'v') && lower(i1 + 1) == 'e') {
        end = i1 + 2;
      } else if (l1 == 'l' && lower(i1 + 1) == 'l') {
        end = i1 + 2;
      }
    }
    // 2. Letters, optionally after one character that is no line break, letter or digit.
    if (end == 0) {
      if (c0 == kLetter) {
        end = run_end(i1, kLetter);
      } else if (c0 != kNumber && b0 != '\r' && b0 != '\n' && i1 < n) {
        std::size_t i2;
        if (at(i1, i2) == kLetter) end = run_end(i2, kLetter);
      }
    }
    // 3. Digits, up to max_digits_.
    if (end == 0 && c0 == kNumber) {
      end = i1;
      for (std::size_t k = 1; k < max_digits_ && end < n; ++k) {
        std::size_t j;
        if (at(end, j) != kNumber) break;
        end = j;
      }
    }
    // 4. Other characters, optionally after one blank, then any line breaks.
    if (end == 0) {
      std::size_t from = 0;
      if (c0 == kOther) {
        from = i1;
      } else if (b0 == ' ' && i1 < n) {
        std::size_t i2;
        if (at(i1, i2) == kOther) from = i2;
      }
      if (from != 0) {
        end = run_end(from, kOther);
        while (is_crlf(end)) ++end;
      }
    }
    // 5-7. White space: up to its last line break; else all of it when it ends the text, all
    // but its last character when more than one; else the one character.
    if (end == 0) {
      const std::size_t j = run_end(i1, kSpace);
      std::size_t last_break = n;
      for (std::size_t k = i; k < j; ++k) {
        if (s[k] == '\r' || s[k] == '\n') last_break = k;
      }
      if (last_break != n) {
        end = last_break + 1;
      } else if (j == n) {
        end = j;
      } else {
        std::size_t last = j - 1;
        while (last > i && (static_cast<unsigned char>(s[last]) & 0xC0) == 0x80) --last;
        end = last > i ? last : j;
      }
    }
    out.emplace_back(i, end);
    i = end;
  }
}

}  // namespace hemlat::text
