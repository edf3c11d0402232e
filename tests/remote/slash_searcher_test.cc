/*
 * Tests SlashSearcher, which yields the positions of '/' in a text: next() searches from the front
 * and next_back() from the back. The cases expect each slash to be found once in total across both
 * directions, and both calls return nothing once the two ends have met. walk turns a string of
 * steps into the list of positions found, and the cases cover empty text, a lone slash and a
 * trailing slash.
 */
#include "remote/slash_searcher.h"

#include <gtest/gtest.h>

#include <string>

namespace hemlat {
namespace {

// Runs `steps` ('f' = next, 'b' = next_back) over `text` and lists what each step found
// ("-" for none).
std::string walk(std::string_view text, std::string_view steps) {
  SlashSearcher s = slash_searcher(text);
  std::string out;
  for (char step : steps) {
    const std::optional<std::size_t> pos = step == 'f' ? s.next() : s.next_back();
    out += pos ? std::to_string(*pos) : "-";
    out += ' ';
  }
  return out;
}

TEST(SlashSearcher, FindsEachSeparatorOnceFromEitherEnd) {
  struct Case {
    const char* text;
    const char* steps;
    const char* want;
  };
  const Case cases[] = {
      {"@cf/vendor/name", "fff", "3 10 - "},
      {"@cf/vendor/name", "bbb", "10 3 - "},
      {"@cf/vendor/name", "bfb", "10 3 - "},
      {"@cf/vendor/name", "fbf", "3 10 - "},
      {"a/b/c/d", "fbfb", "1 5 3 - "},
      {"name", "fb", "- - "},
      {"", "bf", "- - "},
      {"/", "bf", "0 - "},
      {"/", "fb", "0 - "},
      {"//", "bbf", "1 0 - "},
      {"vendor/", "b", "6 "},
  };
  for (const Case& c : cases) EXPECT_EQ(walk(c.text, c.steps), c.want) << c.text << " " << c.steps;
}

}  // namespace
}  // namespace hemlat
