#include "http/userinfo.h"

#include <algorithm>
#include <optional>

#include "http/request_address.h"

namespace hemlat::http {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Characters that enclose an address in a message: it starts after them.
bool is_opening(char c) {
  switch (c) {
    case '\'':
    case '"':
    case '`':
    case '(':
    case '<':
      return true;
    default:
      return false;
  }
}

// True when the character at `i` opens a quoted address: a quote or parenthesis at the start of
// the text or after a blank or another opening character. A quote inside a word (a password
// holding one) opens nothing.
bool opens_address(std::string_view text, std::size_t i) {
  return is_opening(text[i]) && (i == 0 || is_blank(text[i - 1]) || is_opening(text[i - 1]));
}

// Where the address whose user part ends with the "@" at `at` starts; none when that "@" is
// not in a user part (it follows a "/" of a path in the same word).
std::optional<std::size_t> userinfo_start(std::string_view text, std::size_t at) {
  std::optional<std::size_t> after_blank;
  for (std::size_t i = at; i > 0; --i) {
    const char c = text[i - 1];
    if (c == '/') {
      // "://" ends the scheme and claims everything up to the "@", blanks in a password too.
      // Any other "/" is a path's, unless a blank came between.
      if (i >= 3 && text[i - 2] == '/' && text[i - 3] == ':') return i;
      return after_blank;
    }
    if (opens_address(text, i - 1)) return i;
    if (is_blank(c) && !after_blank) after_blank = i;
  }
  return after_blank.value_or(0);
}

}  // namespace

std::string without_userinfo(std::string_view text) {
  std::string out(text);
  std::size_t from = 0;
  while (from < out.size()) {
    const std::size_t at = out.find('@', from);
    if (at == std::string::npos) break;
    if (const auto start = userinfo_start(out, at)) {
      out.erase(*start, at + 1 - *start);
      from = *start;
    } else {
      from = at + 1;
    }
  }
  return out;
}

void UserinfoRedactor::add(std::string_view address, AddressKind kind) {
  if (kind == AddressKind::request) {
    if (const auto parsed = parse_request_address(address)) {
      add_known(parsed->before_userinfo, parsed->userinfo);
      return;
    }
  }
  std::size_t at = address.rfind('@');
  if (kind == AddressKind::request) {
    while (at != std::string_view::npos && at > 0 && address[at - 1] == '/') {
      at = at == 1 ? std::string_view::npos : address.rfind('@', at - 2);
    }
  }
  if (at == std::string_view::npos) return;
  const std::size_t scheme_end = address.substr(0, at).find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  add_known(address.substr(0, start), address.substr(start, at - start));
}

void UserinfoRedactor::add_known(std::string_view before, std::string_view userinfo) {
  if (userinfo.empty()) return;
  Known known{std::string(before), std::string(userinfo)};
  const auto place = std::find_if(known_.begin(), known_.end(), [&](const Known& k) {
    return k.userinfo.size() < known.userinfo.size();
  });
  known_.insert(place, std::move(known));
}

std::string UserinfoRedactor::redact(std::string_view text, bool cut) const {
  std::string out(text);
  for (const Known& k : known_) {
    const std::string needle = k.userinfo + "@";
    for (std::size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at)) {
      out.erase(at, needle.size());
    }
    if (!cut) continue;
    // The longest start of "before + user part" that ends the text and reaches into the user part.
    for (std::size_t n = k.userinfo.size(); n > 0; --n) {
      const std::string_view part = std::string_view(k.userinfo).substr(0, n);
      if (out.ends_with(part) && std::string_view(out).substr(0, out.size() - n).ends_with(k.before)) {
        out.erase(out.size() - n);
        break;
      }
    }
  }
  return without_userinfo(out);
}

}  // namespace hemlat::http
