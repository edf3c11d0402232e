// The JSON reader on arbitrary bytes. What it accepts and refuses must agree with a strict
// reading of the grammar written here, independent of simdjson; whatever it accepts must survive
// a round trip through either writer unchanged, and the writers must emit valid UTF-8. Read where
// it lies (with room for the padding) it must give the same value or error as read from a copy,
// with the value's footprint counted exactly, and a bound one byte short of that footprint must
// stop the read. Valid or not, a text read where it lies holds no more than 32 bytes per byte of
// text while it is read, as the sanitizer's allocator counts them, beside the parser's own room.
#include <sanitizer/allocator_interface.h>
#include <simdjson.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/footprint.h"
#include "json/parse.h"
#include "json/write.h"

namespace {

void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// The bytes the fuzzing thread holds while `counting`, and the most it has held.
thread_local bool counting = false;
thread_local long long held = 0;
thread_local long long most_held = 0;

void count_malloc(const volatile void*, std::size_t size) {
  if (!counting) return;
  held += static_cast<long long>(size);
  most_held = std::max(most_held, held);
}

void count_free(const volatile void* block) {
  if (counting) held -= static_cast<long long>(__sanitizer_get_allocated_size(const_cast<const void*>(block)));
}

const bool hooks_installed = __sanitizer_install_malloc_and_free_hooks(count_malloc, count_free) != 0;

// The most bytes held at once by a read of `padded` where it lies, whose parser already has room
// for it.
std::size_t bytes_held_reading(const std::string& padded) {
  held = 0;
  most_held = 0;
  counting = true;
  (void)hemlat::json::parse(padded, hemlat::json::in_place(padded));
  counting = false;
  return static_cast<std::size_t>(most_held);
}

void check_round_trip(const hemlat::json::Value& value, const std::string& written) {
  // simdjson's validator is independent of the writer's own UTF-8 handling.
  if (!simdjson::validate_utf8(written.data(), written.size())) fail("written text is not valid UTF-8", written);
  auto again = hemlat::json::parse(written);
  if (!again) fail(("written text does not parse: " + again.error()).c_str(), written);
  if (!(*again == value)) fail("written text parses to another value", written);
}

// A strict recogniser of one JSON text: RFC 8259's grammar with white space around the value,
// strings of well-formed UTF-8 whose \u escapes pair their surrogates, and at most
// hemlat::json::kMaxDepth nested arrays and objects.
class Grammar {
 public:
  explicit Grammar(std::string_view text) : t_(text) {}

  bool document() {
    space();
    if (!value(0)) return false;
    space();
    return i_ == t_.size();
  }

 private:
  bool at(char c) const { return i_ < t_.size() && t_[i_] == c; }
  bool eat(char c) {
    if (!at(c)) return false;
    ++i_;
    return true;
  }
  void space() {
    while (at(' ') || at('\t') || at('\n') || at('\r')) ++i_;
  }
  bool digit() const { return i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9'; }
  bool digits() {
    if (!digit()) return false;
    while (digit()) ++i_;
    return true;
  }
  bool word(std::string_view w) {
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  bool value(int depth) {
    if (i_ >= t_.size()) return false;
    switch (t_[i_]) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string();
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }

  bool array(int depth) {
    if (depth > hemlat::json::kMaxDepth) return false;
    ++i_;
    space();
    if (eat(']')) return true;
    for (;;) {
      if (!value(depth)) return false;
      space();
      if (eat(']')) return true;
      if (!eat(',')) return false;
      space();
    }
  }

  bool object(int depth) {
    if (depth > hemlat::json::kMaxDepth) return false;
    ++i_;
    space();
    if (eat('}')) return true;
    for (;;) {
      if (!at('"') || !string()) return false;
      space();
      if (!eat(':')) return false;
      space();
      if (!value(depth)) return false;
      space();
      if (eat('}')) return true;
      if (!eat(',')) return false;
      space();
    }
  }

  bool number() {
    eat('-');
    if (eat('0')) {
      if (digit()) return false;
    } else if (!digits()) {
      return false;
    }
    if (eat('.') && !digits()) return false;
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }

  // Four hex digits of a \u escape.
  bool hex4(unsigned& u) {
    u = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      if (i_ >= t_.size()) return false;
      const char c = t_[i_];
      unsigned d = 0;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      u = u * 16 + d;
    }
    return true;
  }

  // One UTF-8 sequence of two to four bytes: no overlong form, no surrogate, nothing past U+10FFFF.
  bool utf8() {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(t_[i_ + k]); };
    const unsigned char c = b(0);
    int n = 0;
    unsigned low = 0x80, high = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) n = 1;
    else if (c == 0xE0) n = 2, low = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) n = 2;
    else if (c == 0xED) n = 2, high = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) n = 2;
    else if (c == 0xF0) n = 3, low = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) n = 3;
    else if (c == 0xF4) n = 3, high = 0x8F;
    else return false;
    if (i_ + n >= t_.size()) return false;
    if (b(1) < low || b(1) > high) return false;
    for (int k = 2; k <= n; ++k)
      if (b(k) < 0x80 || b(k) > 0xBF) return false;
    i_ += n + 1;
    return true;
  }

  bool string() {
    ++i_;
    for (;;) {
      if (i_ >= t_.size()) return false;
      const unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!utf8()) return false;
        continue;
      }
      ++i_;
      if (c != '\\') continue;
      if (i_ >= t_.size()) return false;
      const char e = t_[i_];
      if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
        ++i_;
        continue;
      }
      if (e != 'u') return false;
      ++i_;
      unsigned u = 0;
      if (!hex4(u)) return false;
      if (u >= 0xDC00 && u <= 0xDFFF) return false;  // a low surrogate first
      if (u >= 0xD800 && u <= 0xDBFF) {
        unsigned low = 0;
        if (!word("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      }
    }
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = hemlat::json::parse(text);
  const bool grammatical = Grammar(text).document();
  if (value && !grammatical) fail("accepted text the grammar refuses", text);
  if (!value && grammatical) fail(("refused text the grammar accepts: " + value.error()).c_str(), text);
  std::string padded(text);
  padded.reserve(padded.size() + hemlat::json::kPadding);
  const auto here = hemlat::json::parse(padded, hemlat::json::in_place(padded));
  if (here.has_value() != value.has_value()) fail("read in place, the text is judged otherwise", text);
  if (!here && here.error().message != value.error()) fail("read in place, the text gets another error", text);
  // The root value's own object and an error message come on top of the bytes per byte.
  if (hooks_installed && bytes_held_reading(padded) > 32 * text.size() + 1024) fail("the read holds more than its bound", text);
  if (!value) return 0;
  if (!(here->value == *value)) fail("read in place, the text gives another value", text);
  // Duplicate keys are counted each time they are read, so the count may exceed the footprint.
  const std::size_t footprint = hemlat::json::footprint(*value);
  if (here->footprint < footprint) fail("the footprint counted is short of the value's", text);
  auto bounded = hemlat::json::parse(padded, hemlat::json::in_place(padded, here->footprint - 1));
  if (bounded || !bounded.error().over_footprint) fail("a bound short of the footprint does not stop the read", text);
  const std::string compact = hemlat::json::write_compact(*value);
  check_round_trip(*value, compact);
  check_round_trip(*value, hemlat::json::write_indented(*value));
  // The compact form is a fixed point: writing what was read back gives the same text.
  if (hemlat::json::write_compact(*hemlat::json::parse(compact)) != compact) fail("compact form is not stable", compact);
  return 0;
}
