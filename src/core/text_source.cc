/*
 * Implements the basic text sources. A string is read in place with a moving offset. A
 * concatenation drains each part until that part reports zero, then moves on. read_all reads 64
 * KiB pieces until a read appends nothing.
 */
#include "core/text_source.h"

#include <algorithm>

namespace hemlat {

std::size_t StringSource::read(std::string& out, std::size_t want) {
  const std::size_t n = std::min(std::max<std::size_t>(want, 1), text_.size() - at_);
  out.append(text_.substr(at_, n));
  at_ += n;
  return n;
}

std::size_t ConcatSource::read(std::string& out, std::size_t want) {
  std::size_t total = 0;
  while (current_ < parts_.size() && total < want) {
    const std::size_t n = parts_[current_]->read(out, want - total);
    if (n == 0) {
      ++current_;
      continue;
    }
    total += n;
  }
  return total;
}

std::string read_all(TextSource& source) {
  std::string out;
  while (source.read(out, 64 * 1024) != 0) {
  }
  return out;
}

}  // namespace hemlat
