// Removing the user name and password of addresses from texts that become error messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hemlat::http {

// `text` with the user information of every address in it removed: for each "@" that ends the
// user part of an address, the text from the start of that address up to and including the "@"
// goes. An address starts after its "://", else after the quote or parenthesis that opens it
// (one at the start of the text or after a blank), else after the nearest blank, else at the
// start of the text; so "'http://user:pw@[bad:1'" becomes "'http://[bad:1'" and
// "'user:pw@proxy:1'" becomes "'proxy:1'", and a password holding blanks or quotes goes whole.
// An "@" after a "/" of a path in the same word (".../run/@cf/x") is kept. Used on every error
// text of the HTTP client, libcurl's own messages included, since those quote addresses as they
// were given.
std::string without_userinfo(std::string_view text);

// What an address given to a call is, for finding where its user part ends.
enum class AddressKind {
  // A proxy setting: it has no path, so its user part ends at its last "@".
  proxy,
  // A request address: its user part is the one libcurl's URL parser finds, which the transfer
  // uses (see request_address.h), so an "@" in its path or query is kept. An address the parser
  // rejects never reaches a server; its user part is taken to end at its last "@" that does not
  // directly follow a "/" (a path segment may begin with "@", as in ".../run/@cf/...").
  request,
};

// Removes from texts the user information of addresses known to have been given to a call, so
// that a password holding "/", "@" or blanks, which `without_userinfo` alone may take for a path
// or miss, never shows. The user part of a known address is the text from the end of its first
// "://" (its start when it has none) to the "@" that ends it (see AddressKind); an address
// without a user part, or with an empty one, adds nothing.
class UserinfoRedactor {
 public:
  // Adds the user part of `address`, if any, to the texts to remove.
  void add(std::string_view address, AddressKind kind);

  // `text` with every known user part that is followed by its "@" removed (that "@" too), the
  // longest first; then `without_userinfo` of the rest. With `cut` (the text may have been cut
  // short at its end, as a full message buffer is), a known address whose user part the text's
  // end cuts off loses what is left of that user part too.
  std::string redact(std::string_view text, bool cut = false) const;

 private:
  // Adds the user part `userinfo` (without its "@") of an address that begins with `before`;
  // an empty one adds nothing.
  void add_known(std::string_view before, std::string_view userinfo);

  struct Known {
    std::string before;    // the address's text before its user part: the scheme and "://"
    std::string userinfo;  // the user part, without its "@"
  };
  std::vector<Known> known_;  // longest user part first
};

}  // namespace hemlat::http
