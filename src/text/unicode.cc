/*
 * Adapts ICU for the tokenizer's text services. Normalization tries a fast is-normalized check
 * first and falls back to returning the input unchanged on any ICU failure. The property tests
 * answer ASCII inline and otherwise use ICU general categories or binary properties. Grapheme ends
 * come from a per-thread character break iterator, or from code-point boundaries when none can be
 * made. valid_utf8 checks lead bytes, continuation bytes and the decoded range.
 */
#include "text/unicode.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <memory>

#include "text/utf8.h"

namespace hemlat::text {
namespace {

// A null result makes normalize return its input unchanged.
const icu::Normalizer2* normalizer_for(NormForm form) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case NormForm::NFC: n = icu::Normalizer2::getNFCInstance(status); break;
    case NormForm::NFD: n = icu::Normalizer2::getNFDInstance(status); break;
    case NormForm::NFKC: n = icu::Normalizer2::getNFKCInstance(status); break;
    case NormForm::NFKD: n = icu::Normalizer2::getNFKDInstance(status); break;
  }
  return U_SUCCESS(status) ? n : nullptr;
}

std::int8_t category(char32_t c) { return static_cast<std::int8_t>(u_charType(static_cast<UChar32>(c))); }

}  // namespace

std::string normalize(NormForm form, std::string_view s) {
  const icu::Normalizer2* n = normalizer_for(form);
  if (n == nullptr) return std::string(s);
  UErrorCode status = U_ZERO_ERROR;
  const icu::StringPiece piece(s.data(), static_cast<std::int32_t>(s.size()));
  // Text that is already normalized is returned without building a new string.
  if (n->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(s);
  status = U_ZERO_ERROR;
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  icu::StringByteSink<std::string> sink(&out);
  n->normalizeUTF8(0, piece, sink, nullptr, status);
  // If normalization fails, the input is returned unchanged rather than a partial result.
  if (U_FAILURE(status)) return std::string(s);
  return out;
}

bool is_whitespace(char32_t c) {
  // Covers space plus tab, LF, VT, FF and CR.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

bool is_numeric(char32_t c) {
  const auto t = category(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) {
  // OR-ing 0x20 folds upper case onto lower case: 'A' (0x41) becomes 0x61 'a'. '@' (0x40) becomes
  // 0x60, which is outside a-z.
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0 || is_numeric(c);
}

bool is_punctuation(char32_t c) {
  // U_MASK turns the category into one bit, so a group mask tests membership.
  const auto mask = U_MASK(category(c));
  return (mask & U_GC_P_MASK) != 0;
}

bool is_other(char32_t c) {
  const auto mask = U_MASK(category(c));
  return (mask & U_GC_C_MASK) != 0;
}

bool is_mark(char32_t c) {
  const auto mask = U_MASK(category(c));
  return (mask & U_GC_M_MASK) != 0;
}

bool is_nonspacing_mark(char32_t c) { return category(c) == U_NON_SPACING_MARK; }

bool is_word_char(char32_t c) {
  if (c < 0x80) return c == '_' || is_alphanumeric(c);
  const auto mask = U_MASK(category(c));
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0 ||
         (mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0 ||
         u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_JOIN_CONTROL) != 0;
}

void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  if (c == 0x130) {  // the one unconditional full mapping that is longer than one code point
    out.append("i\xCC\x87");
    return;
  }
  // u_tolower gives the simple one-code-point mapping.
  append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
}

std::vector<std::size_t> grapheme_ends(std::string_view s) {
  std::vector<std::size_t> ends;
  if (s.empty()) return ends;
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<std::int64_t>(s.size()), &status);
  // Closes the UText on every return path, including the fallback.
  std::unique_ptr<UText, decltype(&utext_close)> guard(ut, &utext_close);
  // The iterator is created lazily and reused per thread. A failed creation stays null, so the
  // next call tries again.
  thread_local std::unique_ptr<icu::BreakIterator> it;
  if (!it) {
    UErrorCode st = U_ZERO_ERROR;
    it.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), st));
    if (U_FAILURE(st)) it.reset();
  }
  if (U_FAILURE(status) || !it) {
    // Without a break iterator every code point is its own cluster.
    for (std::size_t i = 0; i < s.size();) {
      i += utf8_len(static_cast<unsigned char>(s[i]));
      ends.push_back(std::min(i, s.size()));
    }
    return ends;
  }
  it->setText(ut, status);
  // The first next() moves past offset 0, so 0 is never reported and the last end is s.size().
  for (std::int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next()) {
    ends.push_back(static_cast<std::size_t>(p));
  }
  it->setText(icu::UnicodeString());  // drop the reference to `ut` before it closes
  return ends;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) { ++i; continue; }
    std::size_t len = 0;
    char32_t min = 0;
    // The lead byte fixes the length. A continuation byte or a byte from F8 up as a lead is
    // rejected.
    if ((b0 >> 5) == 0x6) { len = 2; min = 0x80; }
    else if ((b0 >> 4) == 0xE) { len = 3; min = 0x800; }
    else if ((b0 >> 3) == 0x1E) { len = 4; min = 0x10000; }
    else return false;
    // Rejects a sequence cut off by the end of the text.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    }
    std::size_t j = i;
    const char32_t cp = next_cp(s, j);
    // Overlong C0 80 decodes to 0, which is below 0x80. ED A0 80 is the surrogate 0xD800. F4 90 80
    // 80 decodes to 0x110000. All three are rejected.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i = j;
  }
  return true;
}

}  // namespace hemlat::text
