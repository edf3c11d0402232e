// A text source that gives at most a fixed number of bytes a read, however many are asked for
// (a read may end inside a character), counting the bytes it gives; readers must cope with it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/text_source.h"

namespace hemlat::testing {

class TrickleSource final : public TextSource {
 public:
  TrickleSource(std::string_view text, std::size_t step) : text_(text), step_(step) {}
  std::size_t read(std::string& out, std::size_t) override {
    const std::size_t n = std::min(step_, text_.size() - at_);
    out.append(text_.substr(at_, n));
    at_ += n;
    return n;
  }
  std::size_t given() const { return at_; }

 private:
  std::string_view text_;
  std::size_t step_, at_ = 0;
};

}  // namespace hemlat::testing
