/*
 * Lower-cases UTF-8 text: pure ASCII is mapped byte by byte, and anything else goes through ICU
 * with the root locale, so the result never depends on the process locale.
 */
#include "core/lowercase.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace hemlat {

std::string to_lower_unicode(std::string_view text) {
  // ASCII needs no Unicode tables.
  bool ascii = true;
  // One byte at or above 0x80 is enough to send the whole text down the ICU path.
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace hemlat
