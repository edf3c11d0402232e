// The post-processors and their factory.
#include <map>
#include <string>
#include <vector>

#include "tokenizer/json_read.h"
#include "tokenizer/processors/processor.h"

namespace hemlat::tok {
namespace {

using Made = Chained<std::unique_ptr<PostProcessor>>;

// A special token's text and id, read by special_pair from a two-element [token, id] array;
// BertProcessing and RobertaProcessing each hold one for sep and one for cls.
struct SpecialToken {
  std::string text;
  std::uint32_t id;
};

// Keeps ids, type_ids and tokens the same length by inserting into all three together; a null
// pointer skips that side, and the front insertion shifts every existing element.
void wrap(Part& p, const SpecialToken* before, const SpecialToken* after, std::uint32_t before_type,
          std::uint32_t after_type) {
  if (before != nullptr) {
    p.ids.insert(p.ids.begin(), before->id);
    p.type_ids.insert(p.type_ids.begin(), before_type);
    p.tokens.insert(p.tokens.begin(), before->text);
  }
  if (after != nullptr) {
    p.ids.push_back(after->id);
    p.type_ids.push_back(after_type);
    p.tokens.push_back(after->text);
  }
}

// [CLS] A [SEP] (B [SEP]); the pair's part has type id 1.
class BertProcessing final : public PostProcessor {
 public:
  BertProcessing(SpecialToken sep, SpecialToken cls) : sep_(std::move(sep)), cls_(std::move(cls)) {}
  // These counts must match what process inserts, because the truncation budget subtracts them:
  // cls and sep around A give 2, and the sep after B makes 3.
  std::size_t added_tokens(bool is_pair) const override { return is_pair ? 3 : 2; }
  void process(std::vector<Part>& parts, bool add_special_tokens) const override {
    if (!add_special_tokens) return;
    // Example: A with ids [5, 6] becomes [cls, 5, 6, sep], and all four type ids are 0.
    wrap(parts[0], &cls_, &sep_, 0, 0);
    // B gets only a trailing sep, typed 1, so before_type is unused here; the type ids B already
    // carries are left unchanged.
    if (parts.size() > 1) wrap(parts[1], nullptr, &sep_, 0, 1);
  }

 private:
  SpecialToken sep_, cls_;
};

// <s> A </s> (</s> B </s>); every type id is 0, with or without the special tokens.
class RobertaProcessing final : public PostProcessor {
 public:
  RobertaProcessing(SpecialToken sep, SpecialToken cls) : sep_(std::move(sep)), cls_(std::move(cls)) {}
  // A gets <s> and </s>, which gives 2; B gets </s> on both sides, which adds 2 more for a pair.
  std::size_t added_tokens(bool is_pair) const override { return is_pair ? 4 : 2; }
  void process(std::vector<Part>& parts, bool add_special_tokens) const override {
    // This runs before the early return, so the second text's type ids become 0 even when no
    // special tokens are added.
    for (auto& p : parts) std::fill(p.type_ids.begin(), p.type_ids.end(), 0u);
    if (!add_special_tokens) return;
    wrap(parts[0], &cls_, &sep_, 0, 0);
    if (parts.size() > 1) wrap(parts[1], &sep_, &sep_, 0, 0);
  }

 private:
  SpecialToken sep_, cls_;
};

// Only adjusts offsets, which we do not keep.
class ByteLevelProcessing final : public PostProcessor {
 public:
  // Adds nothing and leaves the parts untouched, so inside a Sequence it contributes 0 tokens.
  std::size_t added_tokens(bool) const override { return 0; }
  void process(std::vector<Part>&, bool) const override {}
};

class TemplateProcessing final : public PostProcessor {
 public:
  // Either a reference to text A or B (is_sequence with sequence as the index) or a named special
  // token; type_id is given to every id the piece yields.
  struct Piece {
    bool is_sequence;
    int sequence;        // 0 = A, 1 = B
    std::string token;   // the special token's name
    std::uint32_t type_id;
  };
  // One name may expand to several ids; make_template rejects entries whose ids and tokens counts
  // differ.
  struct Special {
    std::vector<std::uint32_t> ids;
    std::vector<std::string> tokens;
  };

  TemplateProcessing(std::vector<Piece> single, std::vector<Piece> pair, std::map<std::string, Special> specials)
      : single_(std::move(single)), pair_(std::move(pair)), specials_(std::move(specials)) {}

  // at() finds every name, because make_template refuses templates that name an unknown special.
  // Example: "[CLS] $A [SEP]" with one id per special gives 2.
  std::size_t added_tokens(bool is_pair) const override {
    std::size_t n = 0;
    for (const auto& p : is_pair ? pair_ : single_) {
      if (!p.is_sequence) n += specials_.at(p.token).ids.size();
    }
    return n;
  }

  void process(std::vector<Part>& parts, bool add_special_tokens) const override {
    // The template is chosen by how many parts arrive, not by any is_pair flag.
    const auto& tmpl = parts.size() > 1 ? pair_ : single_;
    std::vector<Part> out;
    out.reserve(tmpl.size());
    for (const auto& piece : tmpl) {
      if (piece.is_sequence) {
        // A sequence piece whose index has no part, such as $B in a single-text call, yields
        // nothing.
        if (static_cast<std::size_t>(piece.sequence) >= parts.size()) continue;
        // The part is copied rather than moved, so a template may use the same text twice, each
        // copy with its own type id.
        Part p = parts[static_cast<std::size_t>(piece.sequence)];
        std::fill(p.type_ids.begin(), p.type_ids.end(), piece.type_id);
        out.push_back(std::move(p));
      } else if (add_special_tokens) {
        const Special& s = specials_.at(piece.token);
        out.push_back(Part{s.ids, std::vector<std::uint32_t>(s.ids.size(), piece.type_id), s.tokens});
      }
    }
    // The output follows template order and may hold a different number of parts than the input;
    // the caller concatenates them.
    parts = std::move(out);
  }

 private:
  std::vector<Piece> single_, pair_;
  std::map<std::string, Special> specials_;
};

// Runs each child in order on the same vector, so each child sees what the previous one produced;
// added_tokens is the sum over the children.
class SequenceProcessing final : public PostProcessor {
 public:
  explicit SequenceProcessing(std::vector<std::unique_ptr<PostProcessor>> parts) : parts_(std::move(parts)) {}
  std::size_t added_tokens(bool is_pair) const override {
    std::size_t n = 0;
    for (const auto& p : parts_) n += p->added_tokens(is_pair);
    return n;
  }
  void process(std::vector<Part>& parts, bool add_special_tokens) const override {
    for (const auto& p : parts_) p->process(parts, add_special_tokens);
  }

 private:
  std::vector<std::unique_ptr<PostProcessor>> parts_;
};

Chained<SpecialToken> special_pair(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  const json::Array* a = f != nullptr ? f->if_array() : nullptr;
  if (a == nullptr || a->size() != 2 || !(*a)[0].is_string()) {
    return std::unexpected(ChainError("field \"" + std::string(key) + "\" must be [token, id]"));
  }
  // Errors from converting the id pass through unchanged, and they name the key.
  auto id = jr::to_u32((*a)[1], key);
  if (!id) return std::unexpected(id.error());
  return SpecialToken{(*a)[0].as_string(), *id};
}

// A template piece in its object form ({"Sequence": {"id": "A", "type_id": 0}} or
// {"SpecialToken": {"id": "[CLS]", "type_id": 0}}) or its text form ("$A:0", "[CLS]:0").
Chained<TemplateProcessing::Piece> template_piece(const json::Value& v) {
  using Piece = TemplateProcessing::Piece;
  if (const std::string* s = v.if_string()) {
    std::string name = *s;
    std::uint32_t type_id = 0;
    // The text after the last colon becomes the type id only when it is non-empty and all digits.
    // Example: "[CLS]:1" gives name "[CLS]" and type 1, while "a:b" keeps its colon as part of the
    // name.
    if (auto colon = name.rfind(':'); colon != std::string::npos && colon + 1 < name.size() &&
                                      name.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
      type_id = static_cast<std::uint32_t>(std::stoul(name.substr(colon + 1)));
      name.resize(colon);
    }
    if (name.starts_with('$')) {
      const std::string rest = name.substr(1);
      // "$", "$A" and "$a" all mean text A.
      if (rest.empty() || rest == "A" || rest == "a") return Piece{true, 0, "", type_id};
      if (rest == "B" || rest == "b") return Piece{true, 1, "", type_id};
      // "$" followed by digits means text A, with those digits as its type id; any colon suffix is
      // ignored. Example: "$1" is A with type id 1.
      if (rest.find_first_not_of("0123456789") == std::string::npos) {
        return Piece{true, 0, "", static_cast<std::uint32_t>(std::stoul(rest))};
      }
      return std::unexpected(ChainError("bad template piece \"" + *s + "\""));
    }
    // Any other word is taken as a special token's name; whether that name exists is checked only
    // in make_template.
    return Piece{false, 0, name, type_id};
  }
  if (const json::Value* seq = v.find("Sequence")) {
    auto id = jr::get_string(*seq, "id", "A");
    // type_id defaults to 0 and is narrowed to 32 bits by the cast below.
    auto type_id = jr::get_u64(*seq, "type_id", 0);
    if (!id) return std::unexpected(id.error());
    if (!type_id) return std::unexpected(type_id.error());
    if (*id != "A" && *id != "B") return std::unexpected(ChainError("bad template sequence \"" + *id + "\""));
    return Piece{true, *id == "B" ? 1 : 0, "", static_cast<std::uint32_t>(*type_id)};
  }
  if (const json::Value* sp = v.find("SpecialToken")) {
    auto id = jr::get_opt_string(*sp, "id");
    auto type_id = jr::get_u64(*sp, "type_id", 0);
    // Both an absent id and an id that cannot be read give this one message.
    if (!id || !*id) return std::unexpected(ChainError("a template special token needs an \"id\""));
    if (!type_id) return std::unexpected(type_id.error());
    return Piece{false, 0, **id, static_cast<std::uint32_t>(*type_id)};
  }
  return std::unexpected(ChainError("bad template piece"));
}

Chained<std::vector<TemplateProcessing::Piece>> template_of(const json::Value& v, std::string_view key) {
  std::vector<TemplateProcessing::Piece> out;
  const json::Value* t = v.find(key);
  if (t == nullptr) return std::unexpected(ChainError("missing field \"" + std::string(key) + "\""));
  if (const std::string* s = t->if_string()) {
    // The text form: pieces separated by blanks.
    std::size_t i = 0;
    // Splits only on spaces, so leading, trailing and repeated spaces make no pieces. Example: "
    // [CLS] $A  [SEP]" gives three pieces, and an empty string gives an empty template.
    while (i < s->size()) {
      while (i < s->size() && (*s)[i] == ' ') ++i;
      std::size_t j = i;
      while (j < s->size() && (*s)[j] != ' ') ++j;
      if (j > i) {
        auto p = template_piece(json::Value(s->substr(i, j - i)));
        if (!p) return std::unexpected(p.error());
        out.push_back(std::move(*p));
      }
      i = j;
    }
    return out;
  }
  if (!t->is_array()) return std::unexpected(ChainError("field \"" + std::string(key) + "\" must be a template"));
  for (const auto& item : t->as_array()) {
    auto p = template_piece(item);
    if (!p) return std::unexpected(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

Made make_template(const json::Value& v) {
  // Both "single" and "pair" are required; the first one that fails is the error returned.
  auto single = template_of(v, "single");
  if (!single) return std::unexpected(single.error());
  auto pair = template_of(v, "pair");
  if (!pair) return std::unexpected(pair.error());
  std::map<std::string, TemplateProcessing::Special> specials;
  // If "special_tokens" is absent or not an object, the map stays empty, and any template that
  // names a special fails in the check below.
  if (const json::Value* st = v.find("special_tokens"); st != nullptr && st->is_object()) {
    for (const auto& [name, tok] : st->as_object()) {
      TemplateProcessing::Special s;
      const json::Value* ids = tok.find("ids");
      const json::Value* tokens = tok.find("tokens");
      if (ids == nullptr || !ids->is_array() || tokens == nullptr || !tokens->is_array() ||
          ids->as_array().size() != tokens->as_array().size()) {
        return std::unexpected(ChainError("special token \"" + name + "\" needs matching \"ids\" and \"tokens\""));
      }
      for (const auto& idv : ids->as_array()) {
        auto id = jr::to_u32(idv, "a special token id");
        if (!id) return std::unexpected(id.error());
        s.ids.push_back(*id);
      }
      // A token entry that is not a string becomes an empty string instead of an error.
      for (const auto& t : tokens->as_array()) s.tokens.push_back(t.is_string() ? t.as_string() : std::string());
      specials.emplace(name, std::move(s));
    }
  }
  // This check is what makes the at() lookups in added_tokens and process find every name.
  for (const auto* tmpl : {&*single, &*pair}) {
    for (const auto& p : *tmpl) {
      if (!p.is_sequence && !specials.contains(p.token)) {
        return std::unexpected(ChainError("missing special token \"" + p.token + "\" in the template"));
      }
    }
  }
  return std::make_unique<TemplateProcessing>(std::move(*single), std::move(*pair), std::move(specials));
}

Made make_one(const json::Value& v, const std::string& t) {
  if (t == "BertProcessing" || t == "RobertaProcessing") {
    // Both types read the same fields; sep is read first, so its error is the one reported when
    // both are bad.
    auto sep = special_pair(v, "sep");
    if (!sep) return std::unexpected(sep.error());
    auto cls = special_pair(v, "cls");
    if (!cls) return std::unexpected(cls.error());
    if (t == "BertProcessing") return std::make_unique<BertProcessing>(std::move(*sep), std::move(*cls));
    return std::make_unique<RobertaProcessing>(std::move(*sep), std::move(*cls));
  }
  if (t == "ByteLevel") return std::make_unique<ByteLevelProcessing>();
  if (t == "TemplateProcessing") return make_template(v);
  if (t == "Sequence") {
    const json::Value* list = v.find("processors");
    if (list == nullptr || !list->is_array()) return std::unexpected(ChainError("needs a \"processors\" list"));
    std::vector<std::unique_ptr<PostProcessor>> parts;
    for (const auto& item : list->as_array()) {
      // Recurses through the public factory, so nested sequences work and each child's error
      // already carries its own context.
      auto p = make_post_processor(item);
      if (!p) return p;
      parts.push_back(std::move(*p));
    }
    return std::make_unique<SequenceProcessing>(std::move(parts));
  }
  return std::unexpected(ChainError("unsupported post-processor type \"" + t + "\""));
}

}  // namespace

// Reads "type" through jr::type_of, builds the processor with make_one, then adds the type as
// context to any failure. Example: a BertProcessing with a bad "sep" fails with the field message
// under context "post-processor BertProcessing".
Made make_post_processor(const json::Value& v) {
  auto type = jr::type_of(v, "post-processor");
  if (!type) return std::unexpected(type.error());
  auto r = make_one(v, *type);
  // The unsupported-type error is returned without added context, since its message already names
  // the type.
  if (!r && !r.error().message().starts_with("unsupported post-processor type")) {
    return std::unexpected(r.error().context("post-processor " + *type));
  }
  return r;
}

}  // namespace hemlat::tok
