// What a Value takes in memory: its own object and every heap block it owns, each heap block
// counted as the allocator takes it (a header and rounding). The parser counts the same as it
// builds, so that a caller can bound what a parse may take before it has taken it.
#pragma once

#include <cstddef>

#include "json/value.h"

namespace hemlat::json {

// The bytes the allocator takes for a request of `bytes` (0 for 0): a block header and rounding
// to 16 bytes, at least 32.
std::size_t heap_block(std::size_t bytes);

// The heap bytes a string of `length` characters owns: none while it is stored inline.
std::size_t string_heap(std::size_t length);

// The heap bytes an object member owns apart from its key's and value's own heap: the map node
// that holds the key and the value.
std::size_t member_node();

// The heap bytes an array of `count` elements owns apart from its elements' own heap: the
// element buffer, sized exactly.
std::size_t array_heap(std::size_t count);

// sizeof(Value) plus every heap byte the value owns, as above. Recursion follows the value's
// nesting, which the parser bounds (kMaxDepth); meant for parsed values.
std::size_t footprint(const Value& value);

}  // namespace hemlat::json
