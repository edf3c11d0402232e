// Regular expressions of tokenizer definitions: Oniguruma, UTF-8, default (Ruby) syntax.
// This header includes no Oniguruma header (its `UChar` clashes with ICU's).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/chain_error.h"

namespace hemlat::text {

class Regex {
 public:
  // Compiles `pattern`. Error: the engine's message for an invalid pattern.
  static Chained<Regex> compile(std::string_view pattern);

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex();

  // Every non-overlapping match of the whole of `text`, left to right, as byte ranges
  // [start, end). An empty match right where the previous match ended is skipped (the search
  // moves on by one character). Safe to call from several threads at once.
  void find_all(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out) const;

 private:
  struct Impl;
  explicit Regex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hemlat::text
