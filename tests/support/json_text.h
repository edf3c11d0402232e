// JSON values written as text in tests.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "json/parse.h"

namespace hemlat::testing {

// The value of `text`; a parse failure fails the test and gives null.
inline json::Value json_of(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << (v ? "" : v.error()) << " in " << text;
  return v ? std::move(*v) : json::Value();
}

}  // namespace hemlat::testing
