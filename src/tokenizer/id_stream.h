// The ids of a text read from a TextSource, encoded one chunk at a time.
//
// Each chunk ends at a cut that safe_cut accepts, where the ids of the whole text are the ids
// of the text before the cut followed by those of the rest encoded as a continuation. So the
// stream holds the text and the pieces of one chunk at a time, reads only as far as the ids it
// is asked for, and gives exactly the ids (and the errors) of encoding the whole text, before
// truncation and special tokens. A text with no accepted cut is read further, to its end if
// need be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/chain_error.h"
#include "core/text_source.h"
#include "tokenizer/pipeline.h"

namespace hemlat::tok::detail {

class IdStream {
 public:
  // The least text encoded at once, in bytes; a chunk aims at 8 bytes for each id still
  // wanted, up to kMaxChunk, and grows past that only while it has no accepted cut.
  static constexpr std::size_t kMinChunk = 4096;
  static constexpr std::size_t kMaxChunk = 256 * 1024;

  // Borrows `p` and `source`, which must outlive the stream. `min_chunk` (at least 1) replaces
  // kMinChunk, so that tests can cut small texts often.
  IdStream(const Pipeline& p, TextSource& source, std::size_t min_chunk = kMinChunk);

  // Encodes on until at least `want` ids are known or the text has ended, keeping the first
  // `want` ids (and the rest of the chunk that reached them). When the model can fail on a word,
  // a failure anywhere changes the result, so the text is encoded to its end; ids past those
  // kept are then only counted. Errors: those of encoding the whole text, in the same order
  // (invalid UTF-8 anywhere first, then the model's first failure); they stick.
  std::expected<void, ChainError> fill(std::size_t want);

  // The ids kept: every id found so far, except that past `want` ones found while encoding to
  // the end are dropped.
  const std::vector<std::uint32_t>& ids() const { return ids_; }
  // How many ids the text has given so far: all of them once ended().
  std::size_t count() const { return count_; }
  bool ended() const { return ended_; }

 private:
  // Reads until the buffer holds `size` bytes or the source has ended.
  void read_to(std::size_t size);
  // The last accepted cut in the buffer, scanning only positions not scanned before.
  std::optional<std::size_t> find_cut();
  // Encodes the front of the buffer up to `end` and drops it.
  std::expected<void, ChainError> encode_front(std::size_t end);
  // After the model failed on the text before the buffer: checks that the rest of the text is
  // valid UTF-8 and gives the error the whole text gives.
  ChainError finish_after_failure(ChainError failure);
  std::expected<void, ChainError> fail(ChainError e);

  const Pipeline& p_;
  TextSource& source_;
  std::size_t min_chunk_;
  std::string buffer_;         // the text read and not yet encoded
  std::size_t scanned_ = 0;    // positions of the buffer below this have no accepted cut
  std::size_t grow_to_ = 0;    // the buffer size to reach before looking for a cut again
  bool source_done_ = false;
  bool started_ = false;       // a chunk was encoded: the buffer continues a text
  bool ended_ = false;
  std::vector<std::uint32_t> ids_;
  std::size_t count_ = 0;
  std::size_t keep_ = 0;       // the most ids fill was asked for
  std::optional<ChainError> error_;
};

}  // namespace hemlat::tok::detail
