#include "models/dorra/mask_source.h"

#include <algorithm>
#include <string_view>

namespace hemlat::dorra {
namespace {
constexpr std::string_view kMarker = "[MASK]";
}  // namespace

std::size_t MaskSource::read(std::string& out, std::size_t want) {
  const std::size_t start = out.size();
  while (out.size() - start < want && !(inner_ended_ && held_.empty())) {
    if (!inner_ended_ && inner_.read(held_, want) == 0) inner_ended_ = true;
    std::size_t from = 0;
    for (std::size_t at; (at = held_.find(kMarker, from)) != std::string::npos; from = at + kMarker.size()) {
      out.append(held_, from, at - from);
      out.push_back(' ');
    }
    // A marker that starts in the last five bytes would end past them: keep those bytes until
    // the next read shows whether one does. Any earlier start was found above.
    const std::size_t keep = inner_ended_ ? 0 : std::min(held_.size() - from, kMarker.size() - 1);
    out.append(held_, from, held_.size() - from - keep);
    held_.erase(0, held_.size() - keep);
  }
  return out.size() - start;
}

}  // namespace hemlat::dorra
