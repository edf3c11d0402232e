/*
 * Builds a tokenizer model from its JSON definition. TokenVocab::from_model turns a {"token": id}
 * object into a lookup table plus an id-indexed reverse table of views into that table's keys.
 * make_model takes the model type from "type" or, when that is absent, guesses it from which
 * fields are present, calls the matching factory, and prefixes any factory error with the type
 * name.
 */
#include "tokenizer/models/model.h"

#include "tokenizer/json_read.h"

namespace hemlat::tok {

// Ids need not be contiguous: gaps in texts_ stay empty views, so text() returns an empty view for
// them. A missing or non-object "vocab", or any id that to_u32 rejects, fails the whole read.
Chained<TokenVocab> TokenVocab::from_model(const json::Value& model) {
  auto v = jr::require(model, "vocab");
  if (!v) return std::unexpected(v.error());
  const json::Value& obj = **v;
  if (!obj.is_object()) return std::unexpected(ChainError("\"vocab\" must be an object"));
  TokenVocab out;
  out.ids_.reserve(obj.as_object().size());
  out.texts_.reserve(obj.as_object().size());
  for (const auto& [token, idv] : obj.as_object()) {
    auto id = jr::to_u32(idv, "a vocabulary entry");
    if (!id) return std::unexpected(id.error());
    // The reverse table views the key stored in the map, not the loop's key. An unordered_map
    // keeps its nodes in place when it rehashes, so the view stays valid.
    auto it = out.ids_.try_emplace(token, *id).first;  // object keys are unique
    if (*id >= out.texts_.size()) {
      // Caps how far texts_ can grow. For example, a 100-entry vocab accepts ids up to 16*100+1024
      // = 2624, and anything larger fails instead of allocating.
      if (*id > 16 * obj.as_object().size() + 1024) {
        return std::unexpected(ChainError("vocabulary id " + std::to_string(*id) + " is out of range"));
      }
      out.texts_.resize(*id + 1);
    }
    // When two tokens share an id, the one met later in the object's iteration order owns the
    // reverse entry.
    out.texts_[*id] = it->first;
  }
  return out;
}

Chained<std::unique_ptr<Model>> make_model(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(ChainError("\"model\" must be an object"));
  std::string t;
  if (const json::Value* type = v.find("type"); type != nullptr && type->is_string()) {
    t = type->as_string();
  } else {
    // Older definitions leave the model's type out; its fields tell which it is.
    if (v.find("merges") != nullptr) t = "BPE";
    else if (v.find("continuing_subword_prefix") != nullptr) t = "WordPiece";
    else if (const json::Value* voc = v.find("vocab"); voc != nullptr && voc->is_array()) t = "Unigram";
    else t = "WordLevel";
  }
  // A placeholder so the branches can assign r. Each branch either assigns it or returns.
  Chained<std::unique_ptr<Model>> r = std::unexpected(ChainError(""));
  if (t == "BPE") r = make_bpe(v);
  else if (t == "WordPiece") r = make_wordpiece(v);
  else if (t == "Unigram") r = make_unigram(v);
  else if (t == "WordLevel") r = make_wordlevel(v);
  else return std::unexpected(ChainError("unsupported model type \"" + t + "\""));
  if (!r) return std::unexpected(r.error().context("model " + t));
  return r;
}

}  // namespace hemlat::tok
