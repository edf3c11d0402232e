// The SentencePiece character map: a double-array trie from UTF-8 sequences to offsets into a
// blob of NUL-terminated replacement texts. Text is mapped one grapheme cluster at a time: a
// short cluster (under 6 bytes) whose bytes start with a key is replaced whole by that key's
// replacement (the shortest key that prefixes it); otherwise each code point is looked up on
// its own and kept as it is when no key prefixes it. This follows the reference library's
// behaviour, which the published models were checked against.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "text/unicode.h"
#include "text/utf8.h"
#include "tokenizer/normalizers/normalizer.h"

namespace hemlat::tok {
namespace {

Chained<std::string> base64_decode(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const int v = val(c);
    if (v < 0) return std::unexpected(ChainError("precompiled_charsmap is not valid base64"));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

class Precompiled final : public Normalizer {
 public:
  Precompiled(std::vector<std::uint32_t> trie, std::string normalized)
      : trie_(std::move(trie)), normalized_(std::move(normalized)) {}

  // A dropped opening cluster leaves the start where it was: the reference lines the first
  // surviving character up with the first original one.
  void apply(std::string& s, bool&) const override {
    if (trie_.empty()) return;
    std::string out;
    out.reserve(s.size());
    bool modified = false;
    std::size_t start = 0;
    for (std::size_t end : text::grapheme_ends(s)) {
      const std::string_view g(s.data() + start, end - start);
      start = end;
      if (g.size() < 6) {
        if (auto rep = transform(g)) {
          out += *rep;
          modified = true;
          continue;
        }
      }
      for (std::size_t i = 0; i < g.size();) {
        const std::size_t n = std::min(text::utf8_len(static_cast<unsigned char>(g[i])), g.size() - i);
        const std::string_view cp = g.substr(i, n);
        i += n;
        if (auto rep = transform(cp)) {
          out += *rep;
          modified = true;
        } else {
          out += cp;
        }
      }
    }
    if (modified) s = std::move(out);
  }

  // Grapheme clusters always break between two ASCII characters other than CR LF, so the
  // clusters on each side of such a cut are those of each part. Around it, the first character
  // of `before` may belong to a cluster that began earlier and the last one of `after` to a
  // cluster that goes on: both are dropped, with the other half of a CR LF they belong to.
  bool cut_ok(CutView& v) const override {
    if (trie_.empty()) return true;
    if (v.before.empty() || v.after.empty()) return false;
    const char b = v.before.back(), a = v.after.front();
    if (!is_ascii(b) || !is_ascii(a) || (b == '\r' && a == '\n')) return false;
    std::size_t from = v.before.size();
    while (from > 0 && is_ascii(v.before[from - 1])) --from;
    from += v.before.compare(from, 2, "\r\n") == 0 ? 2 : 1;
    std::string before = v.before.substr(std::min(from, v.before.size()));
    std::size_t to = 0;
    while (to < v.after.size() && is_ascii(v.after[to])) ++to;
    to = to >= 2 && v.after.compare(to - 2, 2, "\r\n") == 0 ? to - 2 : to - 1;
    std::string after = v.after.substr(0, to);
    normalize(before);
    normalize(after);
    v = CutView{std::move(before), std::move(after)};
    return true;
  }

 private:
  // The replacement of the shortest key that prefixes `chunk`, if any.
  std::optional<std::string_view> transform(std::string_view chunk) const {
    const std::size_t n = trie_.size();
    std::size_t pos = 0;
    std::uint32_t unit = trie_[0];
    pos ^= offset(unit);
    for (char ch : chunk) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == 0) break;
      pos ^= c;
      if (pos >= n) return std::nullopt;
      unit = trie_[pos];
      if (label(unit) != c) return std::nullopt;
      pos ^= offset(unit);
      if (has_leaf(unit)) {
        if (pos >= n) return std::nullopt;
        const std::size_t at = value(trie_[pos]);
        if (at > normalized_.size()) return std::nullopt;
        std::size_t stop = normalized_.find('\0', at);
        if (stop == std::string::npos) stop = normalized_.size();
        return std::string_view(normalized_).substr(at, stop - at);
      }
    }
    return std::nullopt;
  }

  static bool has_leaf(std::uint32_t unit) { return ((unit >> 8) & 1u) == 1u; }
  static std::size_t value(std::uint32_t unit) { return unit & ((1u << 31) - 1); }
  static std::uint32_t label(std::uint32_t unit) { return unit & ((1u << 31) | 0xFFu); }
  static std::size_t offset(std::uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }

  std::vector<std::uint32_t> trie_;
  std::string normalized_;
};

}  // namespace

Chained<std::unique_ptr<Normalizer>> make_precompiled(const std::string& base64_blob) {
  auto blob = base64_decode(base64_blob);
  if (!blob) return std::unexpected(blob.error());
  if (blob->empty()) return std::make_unique<Precompiled>(std::vector<std::uint32_t>{}, "");
  const auto* b = reinterpret_cast<const unsigned char*>(blob->data());
  auto u32_at = [&](std::size_t i) {
    return static_cast<std::uint32_t>(b[i]) | (static_cast<std::uint32_t>(b[i + 1]) << 8) |
           (static_cast<std::uint32_t>(b[i + 2]) << 16) | (static_cast<std::uint32_t>(b[i + 3]) << 24);
  };
  if (blob->size() < 4) return std::unexpected(ChainError("precompiled_charsmap is truncated"));
  const std::size_t trie_size = u32_at(0);
  if (trie_size / 4 * 4 + 4 > blob->size() || trie_size < 4) {
    return std::unexpected(ChainError("precompiled_charsmap is truncated"));
  }
  std::vector<std::uint32_t> trie(trie_size / 4);
  for (std::size_t i = 0; i < trie.size(); ++i) trie[i] = u32_at(4 + 4 * i);
  std::string normalized = blob->substr(std::min(blob->size(), 4 + trie_size));
  if (!text::valid_utf8(normalized)) {
    return std::unexpected(ChainError("precompiled_charsmap holds invalid UTF-8"));
  }
  return std::make_unique<Precompiled>(std::move(trie), std::move(normalized));
}

}  // namespace hemlat::tok
