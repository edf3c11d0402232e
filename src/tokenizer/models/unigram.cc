// Unigram: the segmentation of a word with the highest total piece score (Viterbi over the
// pieces that start at each character). Characters no piece covers score as unknown (the
// lowest piece score minus 10) and adjacent unknowns fuse into one unk token.
#include <cstdio>
#include <limits>

#include "text/utf8.h"
#include "tokenizer/json_read.h"
#include "tokenizer/models/model.h"

namespace hemlat::tok {
namespace {

// Each character that no piece covers scores below every piece. For example, with a lowest piece
// score of -12.5, an unknown character scores -22.5.
constexpr double kUnkPenalty = 10.0;

class Unigram final : public Model {
 public:
  // A piece's id is its index in pieces_. A duplicate text maps to its last index in ids_, while
  // id_to_token still answers for every index.
  Unigram(std::vector<std::pair<std::string, double>> pieces, std::optional<std::uint32_t> unk_id, bool byte_fallback)
      : pieces_(std::move(pieces)), unk_id_(unk_id), byte_fallback_(byte_fallback) {
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      ids_[pieces_[i].first] = static_cast<std::uint32_t>(i);
      min_score_ = std::min(min_score_, pieces_[i].second);
      // max_len_ is in bytes and bounds how far the candidate loop in tokenize extends.
      max_len_ = std::max(max_len_, pieces_[i].first.size());
    }
  }

  std::expected<void, ChainError> tokenize(std::string_view s, std::vector<std::uint32_t>& ids) const override {
    if (s.empty()) return {};
    struct Node {
      std::uint32_t id = 0;
      double score = 0.0;
      // starts_at of -1 marks a position not reached yet. best[0] stays at score 0 as the origin.
      std::int64_t starts_at = -1;
    };
    const std::size_t size = s.size();
    // best[e] is the highest-scoring segmentation of bytes [0, e), with its last piece starting at
    // starts_at.
    std::vector<Node> best(size + 1);
    const double unk_score = min_score_ - kUnkPenalty;
    for (std::size_t start = 0; start < size;) {
      const double here = best[start].score;
      // Clamped so that a truncated multi-byte sequence at the end does not step past the word.
      const std::size_t mblen = std::min(text::utf8_len(static_cast<unsigned char>(s[start])), size - start);
      bool has_single = false;
      // Every piece that starts here, shortest first.
      for (std::size_t end = start + mblen; end <= size && end - start <= max_len_;) {
        if (auto it = ids_.find(s.substr(start, end - start)); it != ids_.end()) {
          const double cand = pieces_[it->second].second + here;
          Node& target = best[end];
          // The first arrival, or a strictly higher score, wins. On a tie, the path reached from
          // the earlier start is kept.
          if (target.starts_at < 0 || cand > target.score) {
            target = {it->second, cand, static_cast<std::int64_t>(start)};
          }
          // Only a piece of exactly the one character at start counts as covering it.
          if (end - start == mblen) has_single = true;
        }
        if (end == size) break;
        end += text::utf8_len(static_cast<unsigned char>(s[end]));
        if (end > size) break;
      }
      // Offering an unk node over this single character keeps the next character position
      // reachable, so the backtrack below always finds a node. Without an unk_id the word fails
      // here, even when longer pieces start at this position.
      if (!has_single) {
        if (!unk_id_) return std::unexpected(ChainError("Unigram: an unknown piece but no unk_id"));
        const double cand = unk_score + here;
        Node& target = best[start + mblen];
        if (target.starts_at < 0 || cand > target.score) {
          target = {*unk_id_, cand, static_cast<std::int64_t>(start)};
        }
      }
      // Starts advance by whole characters, so positions inside a multi-byte character are never
      // used as starts.
      start += mblen;
    }
    // Walk back from the end, fusing runs of unknowns.
    std::vector<std::pair<std::size_t, std::size_t>> parts;  // byte ranges, last first
    std::optional<std::pair<std::size_t, std::size_t>> unk_run;
    for (std::size_t end = size; end > 0;) {
      const Node& node = best[end];
      const auto start = static_cast<std::size_t>(node.starts_at);
      // Nodes are compared by id, so a matched piece whose id equals unk_id also joins the run.
      if (unk_id_ && node.id == *unk_id_) {
        // Walking backwards, each new unknown moves the run's start left and keeps its end. For
        // example, unknown "x" then "y" give nodes [1,2) and [0,1), which fuse into [0,2) and
        // yield one unk id.
        unk_run = unk_run ? std::make_pair(start, unk_run->second) : std::make_pair(start, end);
      } else {
        if (unk_run) {
          parts.push_back(*unk_run);
          unk_run.reset();
        }
        parts.emplace_back(start, end);
      }
      end = start;
    }
    if (unk_run) parts.push_back(*unk_run);
    // parts was collected from the end, so reading it in reverse emits ids front to back.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      const std::string_view piece = s.substr(it->first, it->second - it->first);
      // Each part is looked up by its text again. Fused unknown runs normally miss and fall
      // through to byte fallback or unk.
      if (auto f = ids_.find(piece); f != ids_.end()) {
        ids.push_back(f->second);
        continue;
      }
      if (byte_fallback_) {
        const std::size_t mark = ids.size();
        bool all = true;
        for (unsigned char b : piece) {
          char name[8];
          // "<0xNN>" is 6 characters plus the terminator, which fits in 8.
          std::snprintf(name, sizeof name, "<0x%02X>", b);
          auto f2 = ids_.find(std::string_view(name));
          if (f2 == ids_.end()) {
            all = false;
            break;
          }
          ids.push_back(f2->second);
        }
        if (all) continue;
        // If any byte of the part has no byte piece, the byte ids already pushed for it are rolled
        // back, and one unk id replaces the whole part.
        ids.resize(mark);
      }
      if (!unk_id_) return std::unexpected(ChainError("Unigram: an unknown piece but no unk_id"));
      ids.push_back(*unk_id_);
    }
    return {};
  }

  // A character no piece covers fails without an unk id, even with byte fallback.
  bool can_fail() const override { return !unk_id_; }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
    if (auto it = ids_.find(token); it != ids_.end()) return it->second;
    return std::nullopt;
  }
  std::size_t vocab_size() const override { return pieces_.size(); }
  std::string_view id_to_token(std::uint32_t id) const override {
    return id < pieces_.size() ? std::string_view(pieces_[id].first) : std::string_view();
  }

 private:
  std::vector<std::pair<std::string, double>> pieces_;
  Vocab ids_;
  std::optional<std::uint32_t> unk_id_;
  bool byte_fallback_;
  // Starts at infinity so the first piece sets it.
  double min_score_ = std::numeric_limits<double>::infinity();
  std::size_t max_len_ = 0;
};

}  // namespace

// "vocab" must be a list of [string, number]. unk_id is optional but must index into that list,
// and byte_fallback defaults to false.
Chained<std::unique_ptr<Model>> make_unigram(const json::Value& v) {
  auto voc = jr::require(v, "vocab");
  if (!voc) return std::unexpected(voc.error());
  if (!(*voc)->is_array()) return std::unexpected(ChainError("\"vocab\" must be a list of [piece, score]"));
  std::vector<std::pair<std::string, double>> pieces;
  pieces.reserve((*voc)->as_array().size());
  for (const auto& item : (*voc)->as_array()) {
    const json::Array* pair = item.if_array();
    if (pair == nullptr || pair->size() != 2 || !(*pair)[0].is_string() || !(*pair)[1].as_f64()) {
      return std::unexpected(ChainError("\"vocab\" must be a list of [piece, score]"));
    }
    pieces.emplace_back((*pair)[0].as_string(), *(*pair)[1].as_f64());
  }
  auto unk = jr::get_opt_u64(v, "unk_id");
  auto bf = jr::get_bool(v, "byte_fallback", false);
  // Both fields are read before either is checked, so an unk_id error is reported ahead of a
  // byte_fallback error.
  if (!unk) return std::unexpected(unk.error());
  if (!bf) return std::unexpected(bf.error());
  std::optional<std::uint32_t> unk_id;
  if (*unk) {
    if (**unk >= pieces.size()) return std::unexpected(ChainError("\"unk_id\" is outside the vocabulary"));
    unk_id = static_cast<std::uint32_t>(**unk);
  }
  return std::make_unique<Unigram>(std::move(pieces), unk_id, *bf);
}

}  // namespace hemlat::tok
