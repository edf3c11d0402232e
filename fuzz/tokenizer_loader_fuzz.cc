// The tokenizer definition loader on arbitrary bytes. A definition it accepts must encode a few
// fixed texts, alone and as a pair, without crashing and with consistent lengths.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tokenizer/tokenizer.h"

namespace {

void check(const hemlat::tok::Encoding& e) {
  if (e.type_ids.size() != e.ids.size() || e.attention_mask.size() != e.ids.size() || e.tokens.size() != e.ids.size()) {
    std::fprintf(stderr, "ids, type ids, mask and tokens differ in length\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto tokenizer = hemlat::tok::Tokenizer::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!tokenizer) return 0;
  for (std::string_view text : {"", "Hello, world! 42", " caf\xC3\xA9  \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x99\x82\n"}) {
    for (bool special : {false, true}) {
      if (auto e = tokenizer->encode(text, special)) check(*e);
      if (auto e = tokenizer->encode_pair(text, "second text", special)) check(*e);
    }
  }
  return 0;
}
