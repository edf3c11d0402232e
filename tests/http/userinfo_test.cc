#include "http/userinfo.h"

#include <gtest/gtest.h>

namespace hemlat::http {
namespace {

TEST(WithoutUserinfo, RemovesTheUserPartOfEveryAddressAndNothingElse) {
  const std::pair<const char*, const char*> cases[] = {
      {"Unsupported proxy syntax in 'http://user:pw@[bad:1'", "Unsupported proxy syntax in 'http://[bad:1'"},
      {"Unsupported proxy syntax in 'user:pw@[::1'", "Unsupported proxy syntax in '[::1'"},
      {"in 'http://us@er:p@w@h:1' and \"x:y@g\"", "in 'http://h:1' and \"g\""},
      {"in 'http://user:p w'x@h'", "in 'http://h'"},
      {"in 'u:p w@h'", "in 'h'"},
      {"Could not resolve proxy: user@h", "Could not resolve proxy: h"},
      {"HTTPS://U:P@H/a (ftp://x@y)", "HTTPS://H/a (ftp://y)"},
      // An "@" in a path is no user part.
      {"for url (http://h:1/run/@cf/vendor/name)", "for url (http://h:1/run/@cf/vendor/name)"},
      {"GET /a/@b then c:d@e", "GET /a/@b then e"},
      {"no address here", "no address here"},
      {"@", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(without_userinfo(in), want) << in;
}

}  // namespace
}  // namespace hemlat::http
