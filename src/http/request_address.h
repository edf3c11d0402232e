// A request address as libcurl's URL parser reads it: where its user part stands, and how error
// texts show the address.
//
// libcurl reads the address of a transfer with this same parser, so the user part found here is
// the one the transfer uses: the text between "://" and the first "@" of the host part. An "@" in
// the path, the query or the fragment ("/weights@2.bin", "?email=a@b.com") is no user part's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hemlat::http {

// The pieces of a request address, as views into the text it was parsed from (which must outlive
// them).
struct RequestAddress {
  // The scheme and "://", as given.
  std::string_view before_userinfo;
  // The user name and password as given (still percent-encoded), without the "@" that ends them;
  // empty when the address has no user part or an empty one ("http://@host").
  std::string_view userinfo;
  // The host, port and path as given, up to the query or fragment.
  std::string_view rest;

  // The address as error texts show it: as given, without its user part and that part's "@",
  // and without its query and fragment (a key may stand in a query).
  std::string shown() const;
};

// Reads `url` with libcurl's URL parser. None when the parser rejects it (the transfer then fails
// before it connects), including an address holding a NUL byte.
std::optional<RequestAddress> parse_request_address(std::string_view url);

}  // namespace hemlat::http
