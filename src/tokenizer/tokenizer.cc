#include "tokenizer/tokenizer.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "json/parse.h"
#include "tokenizer/id_stream.h"
#include "tokenizer/json_read.h"
#include "tokenizer/pipeline.h"
#include "tokenizer/truncation.h"

namespace hemlat::tok {

namespace {

using detail::encode_sequence;
using detail::Pipeline;

Chained<std::optional<TruncationParams>> read_truncation(const json::Value* v) {
  if (v == nullptr || v->is_null()) return std::optional<TruncationParams>();
  if (!v->is_object()) return std::unexpected(ChainError("\"truncation\" must be an object"));
  TruncationParams t;
  auto max_length = jr::get_u64(*v, "max_length", 512);
  auto stride = jr::get_u64(*v, "stride", 0);
  auto strategy = jr::get_string(*v, "strategy", "LongestFirst");
  auto direction = jr::get_string(*v, "direction", "Right");
  if (!max_length) return std::unexpected(max_length.error());
  if (!stride) return std::unexpected(stride.error());
  if (!strategy) return std::unexpected(strategy.error());
  if (!direction) return std::unexpected(direction.error());
  t.max_length = *max_length;
  t.stride = *stride;
  if (*strategy == "LongestFirst") t.strategy = TruncationStrategy::LongestFirst;
  else if (*strategy == "OnlyFirst") t.strategy = TruncationStrategy::OnlyFirst;
  else if (*strategy == "OnlySecond") t.strategy = TruncationStrategy::OnlySecond;
  else return std::unexpected(ChainError("unknown truncation strategy \"" + *strategy + "\""));
  if (*direction == "Right") t.direction = TruncationDirection::Right;
  else if (*direction == "Left") t.direction = TruncationDirection::Left;
  else return std::unexpected(ChainError("unknown truncation direction \"" + *direction + "\""));
  return std::optional<TruncationParams>(t);
}

Chained<std::optional<PaddingParams>> read_padding(const json::Value* v) {
  if (v == nullptr || v->is_null()) return std::optional<PaddingParams>();
  if (!v->is_object()) return std::unexpected(ChainError("\"padding\" must be an object"));
  PaddingParams p;
  if (const json::Value* s = v->find("strategy"); s != nullptr && !s->is_null()) {
    if (s->is_string() && s->as_string() == "BatchLongest") {
      p.strategy = PaddingStrategy::BatchLongest;
    } else if (const json::Value* f = s->find("Fixed"); f != nullptr && f->as_u64()) {
      p.strategy = PaddingStrategy::Fixed;
      p.fixed_length = *f->as_u64();
    } else {
      return std::unexpected(ChainError("unknown padding strategy"));
    }
  }
  auto direction = jr::get_string(*v, "direction", "Right");
  auto multiple = jr::get_opt_u64(*v, "pad_to_multiple_of");
  auto pad_id = jr::get_u64(*v, "pad_id", 0);
  auto pad_type_id = jr::get_u64(*v, "pad_type_id", 0);
  auto pad_token = jr::get_string(*v, "pad_token", "[PAD]");
  if (!direction) return std::unexpected(direction.error());
  if (!multiple) return std::unexpected(multiple.error());
  if (!pad_id) return std::unexpected(pad_id.error());
  if (!pad_type_id) return std::unexpected(pad_type_id.error());
  if (!pad_token) return std::unexpected(pad_token.error());
  if (*direction == "Right") p.direction = PaddingDirection::Right;
  else if (*direction == "Left") p.direction = PaddingDirection::Left;
  else return std::unexpected(ChainError("unknown padding direction \"" + *direction + "\""));
  if (*multiple) p.pad_to_multiple_of = static_cast<std::size_t>(**multiple);
  p.pad_id = static_cast<std::uint32_t>(*pad_id);
  p.pad_type_id = static_cast<std::uint32_t>(*pad_type_id);
  p.pad_token = std::move(*pad_token);
  return std::optional<PaddingParams>(std::move(p));
}

// Names the token strings of a part cut to what the truncation keeps.
void name_tokens(const Pipeline& p, Part& part) {
  part.tokens.reserve(part.ids.size());
  for (auto id : part.ids) {
    if (auto t = p.added.id_to_token(id)) {
      part.tokens.emplace_back(*t);
    } else {
      part.tokens.emplace_back(p.model->id_to_token(id));
    }
  }
}

// How many tokens of each text the truncation keeps once the post-processor's special tokens are
// counted, or nullopt when nothing is cut (no truncation, or a budget below the special tokens).
Chained<std::optional<KeptLengths>> truncation_plan(const Pipeline& p, std::size_t first,
                                                    std::optional<std::size_t> second, bool add_special_tokens) {
  if (!p.truncation) return std::optional<KeptLengths>();
  TruncationParams t = *p.truncation;
  // The length left for a single text must not be below the stride, whatever is encoded.
  const std::size_t n_single = p.post_processor ? p.post_processor->added_tokens(false) : 0;
  if (p.truncation_checked && t.max_length >= n_single && t.max_length - n_single < t.stride) {
    return std::unexpected(ChainError(
        "Truncation error: stride " + std::to_string(t.stride) + " is not smaller than the effective max length " +
        std::to_string(t.max_length - n_single) + " (max length " + std::to_string(t.max_length) + " minus " +
        std::to_string(n_single) + " special tokens)"));
  }
  const std::size_t n_added =
      add_special_tokens && p.post_processor ? p.post_processor->added_tokens(second.has_value()) : 0;
  // A budget smaller than the special tokens leaves the texts whole: the reference subtracts
  // without a floor and its length limit wraps around to "unlimited".
  if (n_added > t.max_length) return std::optional<KeptLengths>();
  t.max_length -= n_added;
  auto kept = kept_lengths(first, second, t);
  if (!kept) return std::unexpected(std::move(kept.error()));
  return std::optional<KeptLengths>(*kept);
}

void pad(Encoding& e, std::size_t target, const PaddingParams& p) {
  if (e.ids.size() >= target) return;
  const std::size_t n = target - e.ids.size();
  const bool right = p.direction == PaddingDirection::Right;
  auto fill = [&](auto& v, const auto& value) {
    v.insert(right ? v.end() : v.begin(), n, value);
  };
  fill(e.ids, p.pad_id);
  fill(e.type_ids, p.pad_type_id);
  fill(e.attention_mask, std::uint32_t{0});
  fill(e.tokens, p.pad_token);
}

void pad_all(std::vector<Encoding>& encs, const PaddingParams& p) {
  if (encs.empty()) return;
  std::size_t target = p.fixed_length;
  if (p.strategy == PaddingStrategy::BatchLongest) {
    target = 0;
    for (const auto& e : encs) target = std::max(target, e.ids.size());
  }
  if (p.pad_to_multiple_of && *p.pad_to_multiple_of > 0 && target % *p.pad_to_multiple_of > 0) {
    target += *p.pad_to_multiple_of - target % *p.pad_to_multiple_of;
  }
  for (auto& e : encs) pad(e, target, p);
}

// The encoding of the parts cut to what the truncation keeps: their token strings, the special
// tokens, then padding when it is set.
Encoding assemble(const Pipeline& p, std::vector<Part>& parts, bool add_special_tokens) {
  for (auto& part : parts) name_tokens(p, part);
  if (p.post_processor) p.post_processor->process(parts, add_special_tokens);
  Encoding e;
  for (auto& part : parts) {
    e.ids.insert(e.ids.end(), part.ids.begin(), part.ids.end());
    e.type_ids.insert(e.type_ids.end(), part.type_ids.begin(), part.type_ids.end());
    e.tokens.insert(e.tokens.end(), std::make_move_iterator(part.tokens.begin()),
                    std::make_move_iterator(part.tokens.end()));
  }
  e.attention_mask.assign(e.ids.size(), 1);
  if (p.padding) {
    std::vector<Encoding> one(1);
    one[0] = std::move(e);
    pad_all(one, *p.padding);
    e = std::move(one[0]);
  }
  return e;
}

// The encoding of one text from its ids: truncation, special tokens, padding.
Chained<Encoding> finish_single(const Pipeline& p, Part part, bool add_special_tokens) {
  auto kept = truncation_plan(p, part.ids.size(), std::nullopt, add_special_tokens);
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (*kept) keep(part, (*kept)->first, p.truncation->direction);
  std::vector<Part> parts(1);
  parts[0] = std::move(part);
  return assemble(p, parts, add_special_tokens);
}

constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

// The tokens the truncation leaves to a single text, or nullopt when it cuts nothing.
std::optional<std::size_t> single_budget(const Pipeline& p, bool add_special_tokens) {
  if (!p.truncation) return std::nullopt;
  const std::size_t n_added = add_special_tokens && p.post_processor ? p.post_processor->added_tokens(false) : 0;
  if (n_added > p.truncation->max_length) return std::nullopt;
  return p.truncation->max_length - n_added;
}

// Whether cutting a single text to `budget` can fail, which it does whenever the text is longer.
bool cut_can_fail(const TruncationParams& t, std::size_t budget) {
  return t.strategy == TruncationStrategy::OnlySecond || (budget > 0 && t.stride >= budget);
}

// The text's first min(n, want) ids, which stand in for all n of them where every n >= want
// gives the same result: the ids kept are among them and the errors are those of any such n.
Part stand_in(const detail::IdStream& stream, std::size_t want) {
  const std::size_t n = std::min({stream.count(), want, stream.ids().size()});
  Part part;
  part.ids.assign(stream.ids().begin(), stream.ids().begin() + static_cast<std::ptrdiff_t>(n));
  part.type_ids.assign(n, 0);
  return part;
}

// How many ids of a text encode_window needs to know: a text with more ids than `limit` that
// no truncation brings back is too long whatever follows; a cut from the right gives the same
// for every length past the budget; a cut from the left needs them all.
std::size_t window_want(const Pipeline& p, bool add_special_tokens, std::size_t limit) {
  const std::size_t past_limit = limit == kAll ? kAll : limit + 1;
  const auto budget = single_budget(p, add_special_tokens);
  if (!budget) return past_limit;
  if (cut_can_fail(*p.truncation, *budget)) return *budget + 1;
  if (limit < *budget) return past_limit;
  return p.truncation->direction == TruncationDirection::Right ? *budget + 1 : kAll;
}

// How many ids of a text encode_prefix needs to know for its first `keep` ids.
std::size_t prefix_want(const Pipeline& p, std::size_t keep) {
  if (p.padding && p.padding->direction == PaddingDirection::Left) return kAll;  // pads before the ids
  const auto budget = single_budget(p, false);
  if (!budget) return keep;
  if (cut_can_fail(*p.truncation, *budget)) return *budget + 1;
  if (p.truncation->direction == TruncationDirection::Left) return kAll;
  return std::min(keep, *budget + 1);
}

// How many ids of a first text make every pair cut it as it cuts the whole text (but for the
// longest-first odd token, see encode_pair): more than max_length, as long as the truncation
// cuts first texts from the right; all of them otherwise.
std::size_t first_want(const Pipeline& p) {
  if (!p.truncation) return kAll;
  const TruncationParams& t = *p.truncation;
  const std::size_t n_pair = p.post_processor ? p.post_processor->added_tokens(true) : 0;
  if (t.direction == TruncationDirection::Left || t.strategy == TruncationStrategy::OnlySecond ||
      n_pair > t.max_length) {
    return kAll;
  }
  return t.max_length + 1;
}

}  // namespace

namespace detail {
const Pipeline& pipeline_of(const Tokenizer& t) { return *t.p_; }
}  // namespace detail

struct FirstText::Rest {
  Rest(const Pipeline& p, TextSource& source) : stream(p, source) {}
  std::mutex mu;
  detail::IdStream stream;
};

FirstText::FirstText(Part part) : part_(std::move(part)), length_(part_.ids.size()) {}
FirstText::FirstText(FirstText&&) noexcept = default;
FirstText& FirstText::operator=(FirstText&&) noexcept = default;
FirstText::~FirstText() = default;

std::size_t FirstText::token_count() const {
  if (!rest_) return length_;
  std::lock_guard lock(rest_->mu);
  return length_;
}

Tokenizer::Tokenizer(std::unique_ptr<detail::Pipeline> p) : p_(std::move(p)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Chained<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(ChainError("cannot read " + path.string()));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::unexpected(ChainError("cannot read " + path.string()));
  return from_json(buf.str());
}

Chained<Tokenizer> Tokenizer::from_json(std::string_view json_text) {
  auto doc = json::parse(json_text);
  if (!doc) return std::unexpected(ChainError("invalid tokenizer definition: " + doc.error()));
  if (!doc->is_object()) return std::unexpected(ChainError("invalid tokenizer definition: not an object"));
  auto p = std::make_unique<Pipeline>();
  if (const json::Value* v = doc->find("normalizer"); v != nullptr && !v->is_null()) {
    auto n = make_normalizer(*v);
    if (!n) return std::unexpected(n.error());
    p->normalizer = std::move(*n);
  }
  if (const json::Value* v = doc->find("pre_tokenizer"); v != nullptr && !v->is_null()) {
    auto n = make_pre_tokenizer(*v);
    if (!n) return std::unexpected(n.error());
    p->pre_tokenizer = std::move(*n);
  }
  const json::Value* mv = doc->find("model");
  if (mv == nullptr) return std::unexpected(ChainError("invalid tokenizer definition: no \"model\""));
  auto model = make_model(*mv);
  if (!model) return std::unexpected(model.error());
  p->model = std::move(*model);
  if (const json::Value* v = doc->find("post_processor"); v != nullptr && !v->is_null()) {
    auto n = make_post_processor(*v);
    if (!n) return std::unexpected(n.error());
    p->post_processor = std::move(*n);
  }
  auto added = AddedVocabulary::from_json(doc->find("added_tokens"), *p->model, p->normalizer.get());
  if (!added) return std::unexpected(added.error());
  p->added = std::move(*added);
  auto trunc = read_truncation(doc->find("truncation"));
  if (!trunc) return std::unexpected(trunc.error().context("truncation"));
  p->truncation = *trunc;
  auto padding = read_padding(doc->find("padding"));
  if (!padding) return std::unexpected(padding.error().context("padding"));
  p->padding = std::move(*padding);
  // Decoders only matter for turning ids back into text, which we never do.
  return Tokenizer(std::move(p));
}

void Tokenizer::set_truncation(std::optional<TruncationParams> t) {
  p_->truncation = t;
  p_->truncation_checked = true;
}
void Tokenizer::set_padding(std::optional<PaddingParams> p) { p_->padding = std::move(p); }

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto id = p_->added.token_to_id(token)) return id;
  return p_->model->token_to_id(token);
}

Chained<Encoding> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  auto part = encode_sequence(*p_, text, 0);
  if (!part) return std::unexpected(std::move(part.error()));
  return finish_single(*p_, std::move(*part), add_special_tokens);
}

Chained<Encoding> Tokenizer::encode_pair(std::string_view first, std::string_view second,
                                         bool add_special_tokens) const {
  auto a = encode_sequence(*p_, first, 0);
  if (!a) return std::unexpected(std::move(a.error()));
  auto b = encode_sequence(*p_, second, 1);
  if (!b) return std::unexpected(std::move(b.error()));
  auto kept = truncation_plan(*p_, a->ids.size(), b->ids.size(), add_special_tokens);
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (*kept) {
    keep(*a, (*kept)->first, p_->truncation->direction);
    keep(*b, (*kept)->second, p_->truncation->direction);
  }
  std::vector<Part> parts(2);
  parts[0] = std::move(*a);
  parts[1] = std::move(*b);
  return assemble(*p_, parts, add_special_tokens);
}

Chained<FirstText> Tokenizer::encode_first(std::string_view first) const {
  auto part = encode_sequence(*p_, first, 0);
  if (!part) return std::unexpected(std::move(part.error()));
  return FirstText(std::move(*part));
}

Chained<Encoding> Tokenizer::encode_pair(const FirstText& first, std::string_view second,
                                         bool add_special_tokens) const {
  auto b = encode_sequence(*p_, second, 1);
  if (!b) return std::unexpected(std::move(b.error()));
  std::unique_lock<std::mutex> lock;
  if (first.rest_) {
    lock = std::unique_lock(first.rest_->mu);
    detail::IdStream& stream = first.rest_->stream;
    // Past the budget only the longest-first comparison of the two lengths still depends on
    // the first text's length; a truncation set since encode_first may need all of it.
    const std::size_t want = first_want(*p_);
    std::size_t more = 0;
    if (want == kAll) {
      more = kAll;
    } else if (p_->truncation->strategy == TruncationStrategy::LongestFirst && first.length_ <= b->ids.size()) {
      more = b->ids.size() + 1;
    }
    if (more > first.length_ && !stream.ended()) {
      if (auto r = stream.fill(more); !r) return std::unexpected(std::move(r.error()));
      first.part_ = stand_in(stream, kAll);
      first.length_ = stream.ended() ? stream.count() : first.part_.ids.size();
    }
  }
  const Part& a = first.part_;
  auto kept = truncation_plan(*p_, first.length_, b->ids.size(), add_special_tokens);
  if (!kept) return std::unexpected(std::move(kept.error()));
  // The ids of a text read to its end past what encode_first kept are gone.
  if (first.length_ > a.ids.size() && (!*kept || (*kept)->first > a.ids.size() ||
                                       p_->truncation->direction == TruncationDirection::Left)) {
    return std::unexpected(ChainError("the first text was encoded under another truncation"));
  }
  std::vector<Part> parts(2);
  if (*kept) {
    parts[0] = kept_copy(a, (*kept)->first, p_->truncation->direction);
    keep(*b, (*kept)->second, p_->truncation->direction);
  } else {
    parts[0] = a;
  }
  parts[1] = std::move(*b);
  return assemble(*p_, parts, add_special_tokens);
}

Chained<FirstText> Tokenizer::encode_first(TextSource& source) const {
  auto rest = std::make_unique<FirstText::Rest>(*p_, source);
  const std::size_t want = first_want(*p_);
  if (auto r = rest->stream.fill(want); !r) return std::unexpected(std::move(r.error()));
  FirstText first(stand_in(rest->stream, kAll));
  first.length_ = rest->stream.count();
  // A text read to its end no longer needs its source.
  if (!rest->stream.ended()) first.rest_ = std::move(rest);
  return first;
}

Chained<std::vector<std::uint32_t>> Tokenizer::encode_prefix(TextSource& source, std::size_t keep) const {
  detail::IdStream stream(*p_, source);
  const std::size_t want = prefix_want(*p_, keep);
  if (auto r = stream.fill(want); !r) return std::unexpected(std::move(r.error()));
  auto e = finish_single(*p_, stand_in(stream, want), false);
  if (!e) return std::unexpected(std::move(e.error()));
  e->ids.resize(std::min(keep, e->ids.size()));
  return std::move(e->ids);
}

Chained<Window> Tokenizer::encode_window(TextSource& source, bool add_special_tokens, std::size_t limit) const {
  detail::IdStream stream(*p_, source);
  const std::size_t want = window_want(*p_, add_special_tokens, limit);
  if (auto r = stream.fill(want); !r) return std::unexpected(std::move(r.error()));
  auto e = finish_single(*p_, stand_in(stream, want), add_special_tokens);
  if (!e) return std::unexpected(std::move(e.error()));
  Window w;
  w.complete = e->ids.size() <= limit;
  if (w.complete) w.encoding = std::move(*e);
  return w;
}

Chained<std::vector<Encoding>> Tokenizer::encode_batch(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& inputs,
    bool add_special_tokens) const {
  std::vector<Encoding> out;
  out.reserve(inputs.size());
  for (const auto& [a, b] : inputs) {
    auto e = b ? encode_pair(a, *b, add_special_tokens) : encode(a, add_special_tokens);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  if (p_->padding) pad_all(out, *p_->padding);
  return out;
}

}  // namespace hemlat::tok
