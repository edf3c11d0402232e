// Removing the user name and password of addresses from texts that become error messages.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace hemlat::http
