// Byte-pair encoding: a word starts as its characters and the best-ranked adjacent pair is
// merged until no pair has a merge rule. Finished words are cached.
#include <cstdio>
#include <mutex>
#include <queue>
#include <shared_mutex>

#include "text/utf8.h"
#include "tokenizer/json_read.h"
#include "tokenizer/models/model.h"

namespace hemlat::tok {
namespace {

// Words of at most this many bytes are cached, up to kCacheCapacity words; the cache only
// saves work, a word left out is merged again.
constexpr std::size_t kCacheWordMax = 256;
constexpr std::size_t kCacheCapacity = 100000;

// One merge rule: rank is the rule's position in the merges list, lower ranks merge first, and
// new_id is the id of the joined token.
struct MergeRule {
  std::uint32_t rank;
  std::uint32_t new_id;
};

struct PairHash {
  std::size_t operator()(std::uint64_t k) const { return static_cast<std::size_t>(k * 0x9E3779B97F4A7C15ull >> 20); }
};

// The first id fills the high 32 bits and the second the low ones: (1, 2) gives 4294967298.
std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) { return (std::uint64_t{a} << 32) | b; }

class Bpe final : public VocabModel {
 public:
  struct Config {
    std::optional<std::string> unk_token;
    std::optional<std::string> continuing_subword_prefix;
    std::optional<std::string> end_of_word_suffix;
    bool fuse_unk = false;
    bool byte_fallback = false;
    bool ignore_merges = false;
  };

  Bpe(TokenVocab vocab, std::unordered_map<std::uint64_t, MergeRule, PairHash> merges, Config cfg)
      : VocabModel(std::move(vocab)), merges_(std::move(merges)), cfg_(std::move(cfg)) {}

  std::expected<void, ChainError> tokenize(std::string_view word,
                                           std::vector<std::uint32_t>& ids) const override {
    // An empty word gives no ids; ids are appended to what the caller already has.
    if (word.empty()) return {};
    // With ignore_merges a word that is itself in the vocabulary becomes its one id, without
    // merging or the cache.
    if (cfg_.ignore_merges) {
      if (auto id = vocab_.find(word)) {
        ids.push_back(*id);
        return {};
      }
    }
    {
      // With try_to_lock, when a writer holds the cache the lookup is skipped and the word is
      // merged again rather than waiting.
      std::shared_lock lock(cache_mu_, std::try_to_lock);
      if (lock.owns_lock()) {
        if (auto it = cache_.find(word); it != cache_.end()) {
          ids.insert(ids.end(), it->second.begin(), it->second.end());
          return {};
        }
      }
    }
    std::vector<std::uint32_t> merged;
    // On failure nothing has been appended to ids.
    if (auto r = merge_word(word, merged); !r) return r;
    ids.insert(ids.end(), merged.begin(), merged.end());
    // Only words under kCacheWordMax bytes are stored, and nothing is evicted: once kCacheCapacity
    // words are in, later words are not cached.
    if (word.size() < kCacheWordMax) {
      std::unique_lock lock(cache_mu_, std::try_to_lock);
      if (lock.owns_lock() && cache_.size() < kCacheCapacity) cache_.emplace(std::string(word), std::move(merged));
    }
    return {};
  }

  // A character missing from the vocabulary (and from the byte tokens) is dropped without an
  // unknown token, and becomes it when there is one: only an unknown token that the
  // vocabulary lacks makes tokenize fail.
  bool can_fail() const override { return cfg_.unk_token && !vocab_.find(*cfg_.unk_token); }

 private:
  // A symbol in a doubly linked list over vector indices; prev and next are -1 at the ends.
  struct Symbol {
    std::uint32_t id;
    std::int32_t prev, next;
    std::uint32_t len;  // 0 once merged into its left neighbour
  };

  std::expected<void, ChainError> merge_word(std::string_view w, std::vector<std::uint32_t>& out) const {
    std::vector<Symbol> symbols;
    symbols.reserve(w.size());
    auto add = [&](std::uint32_t id, std::uint32_t len) {
      const auto n = static_cast<std::int32_t>(symbols.size());
      symbols.push_back({id, n - 1, n + 1, len});
    };
    // A pending unknown run: its id and byte length.
    bool has_unk = false;
    std::uint32_t unk_id = 0, unk_len = 0;
    std::string s;
    for (std::size_t i = 0; i < w.size();) {
      // The byte length comes from the lead byte and is clipped to what is left of the word.
      const std::size_t n = std::min(text::utf8_len(static_cast<unsigned char>(w[i])), w.size() - i);
      const bool is_first = i == 0;
      const bool is_last = i + n == w.size();
      s.clear();
      // With a prefix "##", the word "ab" looks up "a" and then "##b"; a suffix is added only to
      // the last character.
      if (!is_first && cfg_.continuing_subword_prefix) s += *cfg_.continuing_subword_prefix;
      s.append(w.substr(i, n));
      if (is_last && cfg_.end_of_word_suffix) s += *cfg_.end_of_word_suffix;
      i += n;
      if (auto id = vocab_.find(s)) {
        // A known character ends a pending unknown run, which is added before it.
        if (has_unk) {
          add(unk_id, unk_len);
          has_unk = false;
        }
        add(*id, static_cast<std::uint32_t>(n));
        continue;
      }
      if (cfg_.byte_fallback) {
        std::vector<std::uint32_t> bytes;
        bool all = true;
        // Each byte of s, prefix and suffix included, must have a "<0xNN>" token; if one is
        // missing, the character falls through to the unknown token.
        for (unsigned char b : s) {
          char name[8];
          std::snprintf(name, sizeof name, "<0x%02X>", b);
          auto id = vocab_.find(std::string_view(name));
          if (!id) {
            all = false;
            break;
          }
          bytes.push_back(*id);
        }
        if (all) {
          // The pending unknown run stays pending across byte tokens, as the reference does.
          for (auto id : bytes) add(id, 1);
          continue;
        }
      }
      // Without an unknown token the character is dropped.
      if (cfg_.unk_token) {
        auto uid = vocab_.find(*cfg_.unk_token);
        if (!uid) {
          return std::unexpected(ChainError("unk token `" + *cfg_.unk_token + "` is not in the vocabulary"));
        }
        // fuse_unk extends the pending run, so a run of unknown characters becomes one unknown
        // token; otherwise the pending run is added and a new one starts.
        if (has_unk && cfg_.fuse_unk) {
          unk_len += static_cast<std::uint32_t>(n);
        } else {
          if (has_unk) add(unk_id, unk_len);
          has_unk = true;
          unk_id = *uid;
          unk_len = static_cast<std::uint32_t>(n);
        }
      }
    }
    if (has_unk) add(unk_id, unk_len);
    // add linked the last symbol to n+1; this ends the list.
    if (!symbols.empty()) symbols.back().next = -1;
    merge_all(symbols);
    for (const auto& sym : symbols) {
      // Symbols merged into a left neighbour have length 0 and are left out.
      if (sym.len != 0) out.push_back(sym.id);
    }
    return {};
  }

  // operator< is reversed because std::priority_queue pops its largest element, so the lowest
  // rank, then the lowest position, comes out first.
  struct Candidate {
    std::uint32_t rank;
    std::int32_t pos;
    std::uint32_t new_id;
    // The queue pops the lowest rank first, then the leftmost position.
    bool operator<(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
  };

  // Null when the pair has no merge rule.
  const MergeRule* rule(std::uint32_t a, std::uint32_t b) const {
    auto it = merges_.find(pair_key(a, b));
    return it == merges_.end() ? nullptr : &it->second;
  }

  // Seeds a queue with every adjacent pair that has a rule and merges the best one at a time: the
  // left symbol takes the new id and the right one's length, the right one is unlinked, and the
  // pairs the result now forms with its neighbours are queued. With rules (a,b) rank 0 making ab
  // and (ab,c) rank 1 making abc, "a b c" first becomes "ab c" and then "abc".
  void merge_all(std::vector<Symbol>& symbols) const {
    std::vector<Candidate> heap;
    heap.reserve(symbols.size());
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      if (const MergeRule* m = rule(symbols[i].id, symbols[i + 1].id)) {
        heap.push_back({m->rank, static_cast<std::int32_t>(i), m->new_id});
      }
    }
    std::priority_queue<Candidate> queue(std::less<Candidate>(), std::move(heap));
    while (!queue.empty()) {
      const Candidate top = queue.top();
      queue.pop();
      Symbol& cur = symbols[static_cast<std::size_t>(top.pos)];
      // The left symbol was itself merged away, or it has no right neighbour any more.
      if (cur.len == 0 || cur.next == -1) continue;
      const auto next_pos = static_cast<std::size_t>(cur.next);
      const Symbol right = symbols[next_pos];
      const MergeRule* m = rule(cur.id, right.id);
      if (m == nullptr || m->new_id != top.new_id) continue;  // a stale entry
      cur.id = top.new_id;
      cur.len += right.len;
      cur.next = right.next;
      symbols[next_pos].len = 0;
      if (right.next > -1 && static_cast<std::size_t>(right.next) < symbols.size()) {
        symbols[static_cast<std::size_t>(right.next)].prev = top.pos;
      }
      if (cur.prev >= 0) {
        const Symbol& prev = symbols[static_cast<std::size_t>(cur.prev)];
        if (const MergeRule* pm = rule(prev.id, cur.id)) queue.push({pm->rank, cur.prev, pm->new_id});
      }
      if (cur.next >= 0 && static_cast<std::size_t>(cur.next) < symbols.size()) {
        const Symbol& nx = symbols[static_cast<std::size_t>(cur.next)];
        if (const MergeRule* nm = rule(cur.id, nx.id)) queue.push({nm->rank, top.pos, nm->new_id});
      }
    }
  }

  std::unordered_map<std::uint64_t, MergeRule, PairHash> merges_;
  Config cfg_;
  // mutable so the const tokenize can fill the cache; readers take a shared lock, writers a unique
  // one.
  mutable std::shared_mutex cache_mu_;
  mutable std::unordered_map<std::string, std::vector<std::uint32_t>, TextHash, std::equal_to<>>
      cache_;  // guarded by cache_mu_
};

}  // namespace

// Builds the model from its definition: reads the vocabulary and the six options, reporting the
// first ill-typed option in the order below, then the merge list.
Chained<std::unique_ptr<Model>> make_bpe(const json::Value& v) {
  auto vocab = TokenVocab::from_model(v);
  if (!vocab) return std::unexpected(vocab.error());

  Bpe::Config cfg;
  auto unk = jr::get_opt_string(v, "unk_token");
  auto csp = jr::get_opt_string(v, "continuing_subword_prefix");
  auto ews = jr::get_opt_string(v, "end_of_word_suffix");
  auto fuse = jr::get_bool(v, "fuse_unk", false);
  auto bf = jr::get_bool(v, "byte_fallback", false);
  auto im = jr::get_bool(v, "ignore_merges", false);
  if (!unk) return std::unexpected(unk.error());
  if (!csp) return std::unexpected(csp.error());
  if (!ews) return std::unexpected(ews.error());
  if (!fuse) return std::unexpected(fuse.error());
  if (!bf) return std::unexpected(bf.error());
  if (!im) return std::unexpected(im.error());
  cfg.unk_token = *unk;
  cfg.continuing_subword_prefix = *csp;
  cfg.end_of_word_suffix = *ews;
  cfg.fuse_unk = *fuse;
  cfg.byte_fallback = *bf;
  cfg.ignore_merges = *im;

  std::unordered_map<std::uint64_t, MergeRule, PairHash> merges;
  const json::Value* mv = v.find("merges");
  const std::size_t prefix_len = cfg.continuing_subword_prefix ? cfg.continuing_subword_prefix->size() : 0;
  // An absent or null list gives no rules, so every word stays as its characters.
  if (mv != nullptr && !mv->is_null()) {
    if (!mv->is_array()) return std::unexpected(ChainError("\"merges\" must be a list"));
    merges.reserve(mv->as_array().size());
    std::uint32_t rank = 0;
    std::string joined;
    for (const auto& item : mv->as_array()) {
      std::string_view a, b;
      // A merge is either "a b" with exactly one space or a list of two texts; the numbers in
      // messages count from 1.
      if (const std::string* line = item.if_string()) {
        const auto sp = line->find(' ');
        if (sp == std::string::npos || line->find(' ', sp + 1) != std::string::npos) {
          return std::unexpected(ChainError("merge " + std::to_string(rank + 1) + " is not two tokens"));
        }
        a = std::string_view(*line).substr(0, sp);
        b = std::string_view(*line).substr(sp + 1);
      } else if (const json::Array* pair = item.if_array(); pair != nullptr && pair->size() == 2 &&
                                                             (*pair)[0].is_string() && (*pair)[1].is_string()) {
        a = (*pair)[0].as_string();
        b = (*pair)[1].as_string();
      } else {
        return std::unexpected(ChainError("merge " + std::to_string(rank + 1) + " is not two tokens"));
      }
      auto ia = vocab->find(a);
      auto ib = vocab->find(b);
      if (!ia || !ib) {
        return std::unexpected(ChainError("merge " + std::to_string(rank + 1) + " uses a token outside the vocabulary"));
      }
      joined.assign(a);
      // The joined token drops the continuing prefix's length from the front of b: with "##", "un"
      // and "##able" make "unable", which must be in the vocabulary.
      joined.append(b.substr(std::min(prefix_len, b.size())));
      auto in = vocab->find(joined);
      if (!in) {
        return std::unexpected(ChainError("merge " + std::to_string(rank + 1) + " makes `" + joined +
                                          "`, which is not in the vocabulary"));
      }
      // A pair listed twice keeps the later rank and result.
      merges[pair_key(*ia, *ib)] = MergeRule{rank, *in};
      ++rank;
    }
  }
  return std::make_unique<Bpe>(std::move(*vocab), std::move(merges), std::move(cfg));
}

}  // namespace hemlat::tok
