// Reading a TextSource in pieces of one size, checking the read contract on the way.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "core/text_source.h"

namespace hemlat::testing {

// The whole text of `source`, read `want` bytes at a time. Fails the test when a read reports
// another count than it appended, gives fewer than `want` bytes and then more, or gives anything
// after it has reported the end.
inline std::string read_in_pieces(TextSource& source, std::size_t want) {
  std::string text;
  bool short_read = false;
  for (;;) {
    const std::size_t before = text.size();
    const std::size_t n = source.read(text, want);
    EXPECT_EQ(n, text.size() - before) << "a read of " << want << " at " << before;
    if (n == 0) break;
    EXPECT_FALSE(short_read) << "bytes after a short read of " << want << " at " << before;
    short_read = n < want;
  }
  std::string after;
  EXPECT_EQ(source.read(after, want), 0u) << "a read after the end";
  return text;
}

}  // namespace hemlat::testing
