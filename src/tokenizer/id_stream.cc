#include "tokenizer/id_stream.h"

#include <algorithm>
#include <limits>

namespace hemlat::tok::detail {

IdStream::IdStream(const Pipeline& p, TextSource& source, std::size_t min_chunk)
    : p_(p), source_(source), min_chunk_(std::max<std::size_t>(min_chunk, 1)) {}

std::expected<void, ChainError> IdStream::fill(std::size_t want) {
  if (error_) return std::unexpected(*error_);
  keep_ = std::max(keep_, want);
  const bool to_the_end = p_.model->can_fail();
  while (!ended_ && (to_the_end || count_ < want)) {
    const std::size_t missing = count_ < want ? want - count_ : std::numeric_limits<std::size_t>::max();
    const std::size_t aim = std::max(min_chunk_, std::min(missing, kMaxChunk / 8) * 8);
    read_to(std::max(aim, grow_to_));
    if (source_done_) {
      if (auto r = encode_front(buffer_.size()); !r) return r;
      ended_ = true;
      break;
    }
    if (auto cut = find_cut()) {
      if (auto r = encode_front(*cut); !r) return r;
    } else {
      grow_to_ = buffer_.size() * 2;
    }
  }
  return {};
}

void IdStream::read_to(std::size_t size) {
  while (!source_done_ && buffer_.size() < size) {
    if (source_.read(buffer_, size - buffer_.size()) == 0) source_done_ = true;
  }
}

std::optional<std::size_t> IdStream::find_cut() {
  if (buffer_.size() < 2 * kCutSide) return std::nullopt;
  const std::size_t top = buffer_.size() - kCutSide;
  const std::size_t bottom = std::max(scanned_, kCutSide);
  for (std::size_t at = top + 1; at-- > bottom;) {
    if (safe_cut(p_, buffer_, at)) return at;
  }
  scanned_ = top + 1;
  return std::nullopt;
}

std::expected<void, ChainError> IdStream::encode_front(std::size_t end) {
  const std::string_view chunk = std::string_view(buffer_).substr(0, end);
  if (auto valid = check_utf8(chunk); !valid) return fail(std::move(valid.error()));
  auto part = encode_sequence(p_, chunk, 0, started_);
  if (!part) {
    buffer_.erase(0, end);
    return fail(finish_after_failure(std::move(part.error())));
  }
  started_ = true;
  // Ids are kept while every id so far is kept and more are wanted, so they stay contiguous.
  if (ids_.size() == count_ && count_ < keep_) ids_.insert(ids_.end(), part->ids.begin(), part->ids.end());
  count_ += part->ids.size();
  buffer_.erase(0, end);
  scanned_ = 0;
  grow_to_ = 0;
  return {};
}

ChainError IdStream::finish_after_failure(ChainError failure) {
  // The whole text would fail on invalid UTF-8 anywhere before the model ran: check the rest,
  // a chunk at a time, each ending before the start of a character.
  while (true) {
    read_to(buffer_.size() + kMaxChunk);
    std::size_t end = buffer_.size();
    if (!source_done_) {
      while (end > 0 && (static_cast<unsigned char>(buffer_[end - 1]) & 0xC0) == 0x80) --end;
      if (end > 0) --end;  // the last character may be incomplete
      // More than three continuation bytes in a row are invalid whatever follows.
      if (buffer_.size() - end > 4) end = buffer_.size();
    }
    if (auto valid = check_utf8(std::string_view(buffer_).substr(0, end)); !valid) return std::move(valid.error());
    buffer_.erase(0, end);
    if (source_done_) return failure;
  }
}

std::expected<void, ChainError> IdStream::fail(ChainError e) {
  error_ = std::move(e);
  ended_ = true;
  buffer_.clear();
  buffer_.shrink_to_fit();
  return std::unexpected(*error_);
}

}  // namespace hemlat::tok::detail
