/*
 * Wraps Oniguruma for UTF-8 patterns. compile initialises the engine once per process and stores
 * the compiled regex_t in Impl, which frees it. It turns a compile error into a ChainError
 * carrying the engine's message. find_all searches repeatedly, each time from where the previous
 * match ended, and collects byte ranges.
 */
#include "text/regex.h"

#include <oniguruma.h>

#include <mutex>

#include "text/utf8.h"

namespace hemlat::text {
namespace {

void init_engine() {
  static std::once_flag once;
  // call_once makes concurrent first compiles initialise the engine exactly once.
  std::call_once(once, [] {
    OnigEncoding encs[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encs, 1);
  });
}

struct RegionDeleter {
  void operator()(OnigRegion* r) const { onig_region_free(r, 1); }
};

}  // namespace

struct Regex::Impl {
  regex_t* re = nullptr;
  ~Impl() {
    if (re != nullptr) onig_free(re);
  }
};

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

Chained<Regex> Regex::compile(std::string_view pattern) {
  init_engine();
  auto impl = std::make_unique<Impl>();
  OnigErrorInfo einfo{};
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int r = onig_new(&impl->re, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                         ONIG_SYNTAX_DEFAULT, &einfo);
  if (r != ONIG_NORMAL) {
    OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(buf, r, &einfo);
    // Cleared so that Impl's destructor skips onig_free for a failed compile.
    impl->re = nullptr;
    return std::unexpected(ChainError("invalid regular expression `" + std::string(pattern) +
                                      "`: " + reinterpret_cast<const char*>(buf)));
  }
  return Regex(std::move(impl));
}

void Regex::find_all(std::string_view text,
                     std::vector<std::pair<std::size_t, std::size_t>>& out) const {
  out.clear();
  // Each thread has one region, reused across calls, so concurrent searches never share match
  // state.
  thread_local std::unique_ptr<OnigRegion, RegionDeleter> region(onig_region_new());
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  std::size_t pos = 0;
  bool have_last = false;
  std::size_t last_end = 0;
  while (pos <= text.size()) {
    // The subject stays the whole text and only the start moves, so anchors and look-behind still
    // see the bytes before pos.
    const int r = onig_search(impl_->re, begin, end, begin + pos, end, region.get(), ONIG_OPTION_NONE);
    if (r < 0) break;  // no match (or a search error, which we treat alike)
    const auto s = static_cast<std::size_t>(region->beg[0]);
    const auto e = static_cast<std::size_t>(region->end[0]);
    // For "a*" on "ba", the matches are [0,0], then an empty repeat at 0 that is skipped, then
    // [1,2], then an empty [2,2] that is skipped and ends the loop.
    if (s == e && have_last && last_end == e) {
      // An empty match right after the previous match: step over one character and retry.
      pos += pos < text.size() ? utf8_len(static_cast<unsigned char>(text[pos])) : 1;
      continue;
    }
    pos = e;
    have_last = true;
    last_end = e;
    out.emplace_back(s, e);
  }
}

}  // namespace hemlat::text
