#include "tokenizer/tokenizer.h"

#include <fstream>
#include <sstream>

#include "json/parse.h"
#include "text/utf8.h"
#include "tokenizer/added_vocabulary.h"
#include "tokenizer/json_read.h"
#include "tokenizer/models/model.h"
#include "tokenizer/normalizers/normalizer.h"
#include "tokenizer/pre_tokenizers/pre_tokenizer.h"
#include "tokenizer/processors/processor.h"
#include "tokenizer/truncation.h"

namespace hemlat::tok {

namespace detail {
struct Pipeline {
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  std::unique_ptr<PostProcessor> post_processor;
  AddedVocabulary added;
  std::optional<TruncationParams> truncation;
  // Set through set_truncation, which (as the reference's setter) refuses a stride that is not
  // below the length left for one text; the definition's own section is taken as it is.
  bool truncation_checked = false;
  std::optional<PaddingParams> padding;
};
}  // namespace detail

namespace {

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

// One text encoded on its own: added tokens, normalizer, pre-tokenizer and model, every type id
// `type_id`; its token strings are not named yet. Errors: invalid UTF-8, a piece the model cannot
// represent.
Chained<Part> encode_sequence(const Pipeline& p, std::string_view text, std::uint32_t type_id) {
  if (!text::valid_utf8(text)) return std::unexpected(ChainError("the input text is not valid UTF-8"));
  PreTokenized pieces;
  p.added.extract_and_normalize(text, p.normalizer.get(), pieces);
  if (p.pre_tokenizer) p.pre_tokenizer->pre_tokenize(pieces);
  Part part;
  for (const auto& piece : pieces) {
    if (piece.final()) {
      part.ids.push_back(static_cast<std::uint32_t>(piece.added_id));
    } else if (auto r = p.model->tokenize(piece.text, part.ids); !r) {
      return std::unexpected(r.error());
    }
  }
  part.type_ids.assign(part.ids.size(), type_id);
  return part;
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

}  // namespace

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
  auto kept = truncation_plan(*p_, part->ids.size(), std::nullopt, add_special_tokens);
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (*kept) keep(*part, (*kept)->first, p_->truncation->direction);
  std::vector<Part> parts(1);
  parts[0] = std::move(*part);
  return assemble(*p_, parts, add_special_tokens);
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
  const Part& a = first.part_;
  auto kept = truncation_plan(*p_, a.ids.size(), b->ids.size(), add_special_tokens);
  if (!kept) return std::unexpected(std::move(kept.error()));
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
