#include "json/footprint.h"

#include <algorithm>
#include <map>
#include <string>

namespace hemlat::json {
namespace {

// The capacity a std::string keeps inline, without a heap block.
const std::size_t kInlineChars = std::string().capacity();

// What the value owns on the heap, without its own object.
std::size_t heap_of(const Value& value) {
  switch (value.kind()) {
    case Kind::Number:
      return string_heap(value.number_text().size());
    case Kind::String:
      return string_heap(value.as_string().size());
    case Kind::Array: {
      const Array& elements = value.as_array();
      std::size_t total = heap_block(elements.capacity() * sizeof(Value));
      for (const Value& element : elements) total += heap_of(element);
      return total;
    }
    case Kind::Object: {
      std::size_t total = 0;
      for (const auto& [key, member] : value.as_object()) total += member_node() + string_heap(key.size()) + heap_of(member);
      return total;
    }
    default:
      return 0;
  }
}

}  // namespace

std::size_t heap_block(std::size_t bytes) {
  if (bytes == 0) return 0;
  return std::max<std::size_t>(32, (bytes + 8 + 15) & ~std::size_t{15});
}

std::size_t string_heap(std::size_t length) { return length <= kInlineChars ? 0 : heap_block(length + 1); }

std::size_t member_node() {
  // A red-black tree node: colour and three links, then the key and the value.
  return heap_block(4 * sizeof(void*) + sizeof(std::string) + sizeof(Value));
}

std::size_t array_heap(std::size_t count) { return heap_block(count * sizeof(Value)); }

std::size_t footprint(const Value& value) { return sizeof(Value) + heap_of(value); }

}  // namespace hemlat::json
