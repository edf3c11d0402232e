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

// Known addresses go wherever they stand, even where the pattern rule alone would keep them or
// where a full message buffer cut them off.
TEST(UserinfoRedactor, RemovesTheUserPartsOfKnownAddresses) {
  UserinfoRedactor redactor;
  redactor.add("http://user:pa/ss@proxy:8080", AddressKind::proxy);
  redactor.add("us@er:p@w/@host:1", AddressKind::proxy);
  redactor.add("https://:pw/1@h/run/@cf/x", AddressKind::request);
  redactor.add("https://h/run/@cf/x", AddressKind::request);  // no user part
  // The parser's user part: the "@" of a file name or a query is kept.
  redactor.add("http://h/weights@2.bin?to=a@b", AddressKind::request);
  redactor.add("http://uzer:pw1@h/x@y", AddressKind::request);
  redactor.add("http://ss@h", AddressKind::proxy);            // shorter than, and inside, user:pa/ss
  redactor.add("http://@h", AddressKind::proxy);              // an empty user part: nothing to add
  const struct {
    const char* text;
    bool cut;
    const char* want;
  } cases[] = {
      {"Unsupported proxy syntax in 'http://user:pa/ss@proxy:8080'", false,
       "Unsupported proxy syntax in 'http://proxy:8080'"},
      {"in 'us@er:p@w/@host:1' and 'user:pa/ss@x'", false, "in 'host:1' and 'x'"},
      {"for url (https://:pw/1@h/run/@cf/x)", false, "for url (https://h/run/@cf/x)"},
      {"for url (https://h/run/@cf/x)", false, "for url (https://h/run/@cf/x)"},
      {"for url (http://h/weights@2.bin)", false, "for url (http://h/weights@2.bin)"},
      {"for url (http://h/weights@2.bin?to=a@b)", false, "for url (http://h/weights@2.bin?to=a@b)"},
      {"for url (http://uzer:pw1@h/x@y)", false, "for url (http://h/x@y)"},
      // Without its "@" a known user part is no address's.
      {"user:pa/ss is not followed", false, "user:pa/ss is not followed"},
      // Cut inside the user part: what is left of it goes, but only at the cut end.
      {"syntax in 'http://user:pa/", true, "syntax in 'http://"},
      {"syntax in 'http://user:pa/", false, "syntax in 'http://user:pa/"},
      {"syntax in 'us@er:p", true, "syntax in '"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactor.redact(c.text, c.cut), c.want) << c.text;
}

}  // namespace
}  // namespace hemlat::http
