// Reading the fields of a tokenizer definition with clear messages for missing or ill-typed ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/chain_error.h"
#include "json/value.h"

namespace hemlat::tok::jr {

// The "type" text of a component object; an error when it is absent or not a text.
Chained<std::string> type_of(const json::Value& v, std::string_view family);

// Optional fields: the default when absent or null, an error when present with another type.
Chained<bool> get_bool(const json::Value& obj, std::string_view key, bool def);
Chained<std::string> get_string(const json::Value& obj, std::string_view key, std::string def);
Chained<std::optional<std::string>> get_opt_string(const json::Value& obj, std::string_view key);
Chained<std::uint64_t> get_u64(const json::Value& obj, std::string_view key, std::uint64_t def);
Chained<std::optional<std::uint64_t>> get_opt_u64(const json::Value& obj, std::string_view key);
// A required field of any type.
Chained<const json::Value*> require(const json::Value& obj, std::string_view key);

// A u32 from a number value (token ids).
Chained<std::uint32_t> to_u32(const json::Value& v, std::string_view what);

}  // namespace hemlat::tok::jr
