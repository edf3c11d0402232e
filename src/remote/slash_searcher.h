// A search for the "/" separators of a text that can run from either end.
//
// The Cloudflare provider takes the last piece of a model id with it (the text after the last
// "/"); a repository id's separators can be walked from the front the same way.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace hemlat {

// Reports the positions of "/" in `text`, each once: `next` walks from the front, `next_back`
// from the back, and the two ends meet in the middle. The searcher borrows `text`, which must
// outlive it.
class SlashSearcher {
 public:
  explicit SlashSearcher(std::string_view text) : text_(text), back_(text.size()) {}

  // The position of the next "/" from the front, or none when no unreported one is left.
  std::optional<std::size_t> next() {
    const std::size_t pos = text_.substr(0, back_).find('/', front_);
    if (pos == std::string_view::npos) {
      front_ = back_;
      return std::nullopt;
    }
    front_ = pos + 1;
    return pos;
  }

  // The position of the next "/" from the back, or none when no unreported one is left.
  std::optional<std::size_t> next_back() {
    if (front_ >= back_) return std::nullopt;
    const std::size_t pos = text_.substr(front_, back_ - front_).rfind('/');
    if (pos == std::string_view::npos) {
      back_ = front_;
      return std::nullopt;
    }
    back_ = front_ + pos;
    return back_;
  }

 private:
  std::string_view text_;
  std::size_t front_ = 0;  // where the search from the front goes on
  std::size_t back_;       // one past where the search from the back goes on
};

inline SlashSearcher slash_searcher(std::string_view text) { return SlashSearcher(text); }

}  // namespace hemlat
