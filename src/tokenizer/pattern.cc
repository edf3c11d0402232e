#include "tokenizer/pattern.h"

namespace hemlat::tok {

Pattern Pattern::literal(std::string s) {
  Pattern p;
  p.literal_ = std::move(s);
  return p;
}

Chained<Pattern> Pattern::regex(std::string_view re) {
  auto r = text::Regex::compile(re);
  if (!r) return std::unexpected(r.error());
  Pattern p;
  p.regex_ = std::make_shared<const text::Regex>(std::move(*r));
  p.fast_ = text::SplitMatcher::for_pattern(re);
  return p;
}

Chained<Pattern> Pattern::from_json(const json::Value& v) {
  if (const json::Value* s = v.find("String"); s != nullptr && s->is_string()) {
    return literal(s->as_string());
  }
  if (const json::Value* r = v.find("Regex"); r != nullptr && r->is_string()) {
    return regex(r->as_string());
  }
  return std::unexpected(ChainError("a pattern must be {\"String\": ...} or {\"Regex\": ...}"));
}

void Pattern::find_matches(std::string_view text, std::vector<Match>& out) const {
  thread_local std::vector<std::pair<std::size_t, std::size_t>> found;
  found.clear();
  if (fast_) {
    fast_->find_all(text, found);
  } else if (regex_) {
    if (!text.empty()) regex_->find_all(text, found);
  } else if (!literal_.empty()) {
    for (std::size_t pos = text.find(literal_); pos != std::string_view::npos;
         pos = text.find(literal_, pos + literal_.size())) {
      found.emplace_back(pos, pos + literal_.size());
    }
  }
  fill_gaps(text, found, out);
}

}  // namespace hemlat::tok
