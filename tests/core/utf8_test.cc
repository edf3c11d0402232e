#include <gtest/gtest.h>

#include "core/utf8.h"

namespace hemlat {
namespace {

TEST(TrimUnicodeWhitespace, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b \t\n", "a b"},
      {"\xc2\xa0\xe3\x80\x80x\xe2\x80\xa9\xc2\x85", "x"},  // NBSP, ideographic space, paragraph separator, NEL
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},                  // zero width space is no white space
      {" \t ", ""},
      {"", ""},
      // Ill-formed bytes are text: they stop the trim and are kept, and nothing is read past the end.
      {"\xe0\x89", "\xe0\x89"},        // truncated sequence whose bits would spell a tab
      {" \xc0\xa0 ", "\xc0\xa0"},      // overlong form of a space
      {"\xe3\x80 ", "\xe3\x80"},       // truncated ideographic space
      {" \x85", "\x85"},               // lone continuation byte after a space
      {"\xf0\x9f\x98\x80 ", "\xf0\x9f\x98\x80"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_unicode_whitespace(in), want) << in;
}

}  // namespace
}  // namespace hemlat
