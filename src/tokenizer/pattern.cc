#include "tokenizer/pattern.h"

#include "text/utf8.h"

namespace hemlat::tok {
namespace {

// Whether `body` is one character class: a character that is no operator, a class escape
// (\s, \d, \w and their negations), \p{..}, \P{..}, or a bracket expression without nested
// brackets.
bool is_one_class(std::string_view body) {
  if (body.size() == 1) return std::string_view("\\^$.|?*+()[]{}").find(body[0]) == std::string_view::npos;
  if (body.size() == 2 && body[0] == '\\') return std::string_view("sSdDwW").find(body[1]) != std::string_view::npos;
  if ((body.starts_with("\\p{") || body.starts_with("\\P{")) && body.ends_with('}')) {
    return body.find('}', 3) == body.size() - 1;
  }
  if (body.size() < 3 || body.front() != '[' || body.back() != ']') return false;
  for (std::size_t i = 1; i + 1 < body.size(); ++i) {
    if (body[i] == '\\') {
      ++i;  // an escaped character
    } else if (body[i] == '[' || body[i] == ']') {
      return false;
    }
  }
  // An escape as the last character would have escaped the closing bracket.
  std::size_t slashes = 0;
  for (std::size_t i = body.size() - 1; i > 0 && body[i - 1] == '\\'; --i) ++slashes;
  return slashes % 2 == 0;
}

// For `re` made of one character class and `+` or `{n,}`: the class and n. Its matches are the
// maximal runs of the class of at least n characters.
std::optional<std::pair<std::string_view, std::size_t>> run_of_class(std::string_view re) {
  std::string_view body;
  std::size_t least = 1;
  if (re.ends_with('+')) {
    body = re.substr(0, re.size() - 1);
  } else if (re.ends_with(",}")) {
    const std::size_t open = re.rfind('{');
    if (open == std::string_view::npos || open + 3 > re.size()) return std::nullopt;
    const std::string_view digits = re.substr(open + 1, re.size() - open - 3);
    if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    least = std::stoul(std::string(digits));
    body = re.substr(0, open);
  } else {
    return std::nullopt;
  }
  if (least == 0 || !is_one_class(body)) return std::nullopt;
  return std::pair{body, least};
}

}  // namespace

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
  if (auto run = run_of_class(re)) {
    auto cls = text::Regex::compile(run->first);
    if (cls) {
      p.run_class_ = std::make_shared<const text::Regex>(std::move(*cls));
      p.run_least_ = run->second;
    }
  }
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

namespace hemlat::tok {

std::optional<bool> Pattern::run_class_has(char32_t c) const {
  if (!run_class_) return std::nullopt;
  std::string one;
  text::append_utf8(one, c);
  std::vector<std::pair<std::size_t, std::size_t>> found;
  run_class_->find_all(one, found);
  return !found.empty();
}

std::optional<Pattern::AtCut> Pattern::at_cut(const CutView& v) const {
  if (v.before.empty() || v.after.empty()) return std::nullopt;
  const char32_t b = last_cp(v.before), a = first_cp(v.after);
  if (!regex_) {
    std::string bs, as;
    text::append_utf8(bs, b);
    text::append_utf8(as, a);
    if (literal_ == bs || literal_ == as) return AtCut{literal_ == bs, literal_ == as, false};
    // Characters that are not in the literal are in no match, and no match goes across them.
    if (literal_.find(bs) == std::string::npos && literal_.find(as) == std::string::npos) {
      return AtCut{false, false, true};
    }
    return std::nullopt;
  }
  if (fast_) {
    if (fast_->splits_between(v.before, v.after)) return AtCut{true, true, false};
    return std::nullopt;
  }
  if (run_class_) {
    const bool x = *run_class_has(b), y = *run_class_has(a);
    // Characters outside the class are in gaps. Inside it, a run shorter than the least is a
    // gap too, which only the whole run tells.
    if (run_least_ > 1 && (x || y)) return std::nullopt;
    return AtCut{x, y, x == y};
  }
  return std::nullopt;
}

}  // namespace hemlat::tok
