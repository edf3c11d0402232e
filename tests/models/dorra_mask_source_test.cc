/*
 * Checks that a MaskSource reading a ConcatSource of StringSources yields the same text as
 * replace_mask_token applied to the joined parts. Each part list is joined into one expected
 * string, then read through fresh sources once per piece size.
 */
#include "models/dorra/mask_source.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "core/text_source.h"
#include "models/dorra/model.h"
#include "support/read_pieces.h"

namespace hemlat::dorra {
namespace {

using testing::read_in_pieces;

// The inner text comes in parts of its own, so that markers straddle the inner reads as well as
// the outer ones.
TEST(DorraMaskSource, ReplacesMarkersAsTheWholeTextDoes) {
  // Cases cover no parts, empty parts, markers split across parts, extra brackets, unfinished
  // markers, split UTF-8 sequences, and a marker starting at byte 4095 so it crosses the 4096
  // boundary.
  const std::vector<std::vector<std::string>> texts = {
      {},
      {""},
      {"a [MASK] b [MASK]"},
      {"[MASK][MASK]"},
      {"[MA", "SK]"},
      {"x[", "MASK", "]y"},
      {"[[MASK]"},
      {"[[", "MASK]]"},
      {"[MAS[MASK]K]"},
      {"[MAS", "[MA", "SK]K]"},
      {"[MASK", ""},
      {"[MASK"},
      {"no marker [mask] [MAS"},
      {"\xc3\xa9[MASK]\xe2\x82", "\xac[MASK]"},
      {std::string(4095, 'a') + "[MA", "SK]" + std::string(5000, 'b') + "[MASK]"},
  };
  const std::size_t sizes[] = {1, 3, 4, 4096, std::numeric_limits<std::size_t>::max()};
  for (const auto& parts : texts) {
    std::string whole;
    for (const std::string& p : parts) whole += p;
    SCOPED_TRACE(whole.substr(0, 80));
    for (const std::size_t want : sizes) {
      SCOPED_TRACE(want);
      // The pointers point into this vector, so it must not grow after they are taken and must
      // outlive inner and masked.
      std::vector<StringSource> strings(parts.begin(), parts.end());
      std::vector<TextSource*> pointers;
      for (StringSource& s : strings) pointers.push_back(&s);
      ConcatSource inner(pointers);
      MaskSource masked(inner);
      EXPECT_EQ(read_in_pieces(masked, want), replace_mask_token(whole));
    }
  }
}

}  // namespace
}  // namespace hemlat::dorra
