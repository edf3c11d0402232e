// A text with every "[MASK]" replaced by one space, produced as it is read.
#pragma once

#include <cstddef>
#include <string>

#include "core/text_source.h"

namespace hemlat::dorra {

// The text of `inner` as replace_mask_token (model.h) gives it: every "[MASK]", left to right
// and without overlap, becomes one space. A marker split across the inner source's reads is
// still found: up to five bytes that could begin one are held back until the next read decides
// them. The inner source is borrowed and must outlive this one.
class MaskSource final : public TextSource {
 public:
  explicit MaskSource(TextSource& inner) : inner_(inner) {}
  std::size_t read(std::string& out, std::size_t want) override;

 private:
  TextSource& inner_;
  std::string held_;  // read from the inner source, not yet written
  bool inner_ended_ = false;
};

}  // namespace hemlat::dorra
