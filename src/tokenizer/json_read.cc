/*
 * Typed readers for the fields of a definition: each looks the key up, gives the default when it
 * is absent or null, and otherwise returns an error naming the field and the type it needs.
 */
#include "tokenizer/json_read.h"

#include <limits>

namespace hemlat::tok::jr {
namespace {

// Gives messages such as: field "x" must be a boolean.
ChainError bad(std::string_view key, std::string_view want) {
  return ChainError("field \"" + std::string(key) + "\" must be " + std::string(want));
}

}  // namespace

Chained<std::string> type_of(const json::Value& v, std::string_view family) {
  if (!v.is_object()) return std::unexpected(ChainError(std::string(family) + " must be an object"));
  const json::Value* t = v.find("type");
  // A "type" that is present but not a text gets the same message as an absent one.
  if (t == nullptr || !t->is_string()) {
    return std::unexpected(ChainError(std::string(family) + " has no \"type\""));
  }
  return t->as_string();
}

Chained<const json::Value*> require(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  // Only an absent key is an error here; a null value is returned like any other.
  if (v == nullptr) return std::unexpected(ChainError("missing field \"" + std::string(key) + "\""));
  return v;
}

Chained<bool> get_bool(const json::Value& obj, std::string_view key, bool def) {
  const json::Value* v = obj.find(key);
  if (v == nullptr || v->is_null()) return def;
  if (!v->is_bool()) return std::unexpected(bad(key, "a boolean"));
  return v->as_bool();
}

Chained<std::string> get_string(const json::Value& obj, std::string_view key, std::string def) {
  const json::Value* v = obj.find(key);
  if (v == nullptr || v->is_null()) return def;
  if (!v->is_string()) return std::unexpected(bad(key, "a string"));
  return v->as_string();
}

Chained<std::optional<std::string>> get_opt_string(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  // Absent and null both give an empty optional, which a caller can tell apart from an empty text.
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(bad(key, "a string"));
  return std::optional<std::string>(v->as_string());
}

Chained<std::uint64_t> get_u64(const json::Value& obj, std::string_view key, std::uint64_t def) {
  const json::Value* v = obj.find(key);
  if (v == nullptr || v->is_null()) return def;
  auto u = v->as_u64();
  // Whatever as_u64 rejects gives the error.
  if (!u) return std::unexpected(bad(key, "a non-negative integer"));
  return *u;
}

Chained<std::optional<std::uint64_t>> get_opt_u64(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>();
  auto u = v->as_u64();
  if (!u) return std::unexpected(bad(key, "a non-negative integer"));
  return std::optional<std::uint64_t>(*u);
}

Chained<std::uint32_t> to_u32(const json::Value& v, std::string_view what) {
  auto u = v.as_u64();
  // Values above 4294967295, the largest 32-bit id, are rejected along with whatever as_u64
  // rejects.
  if (!u || *u > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ChainError(std::string(what) + " must be a token id"));
  }
  return static_cast<std::uint32_t>(*u);
}

}  // namespace hemlat::tok::jr
