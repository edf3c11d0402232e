#include "http/request_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace hemlat::http {
namespace {

// The user part is the one libcurl's parser reads (the first "@" of the host part ends it); any
// other "@" is kept, and the address shows as given, without the user part, query and fragment.
TEST(ParseRequestAddress, FindsTheUserPartTheTransferUses) {
  const struct {
    std::string url;
    std::optional<std::string> userinfo;  // none: the parser rejects the address
    std::string shown;
  } cases[] = {
      {"http://h:1/acc/repo/resolve/main/weights@2.bin", "",
       "http://h:1/acc/repo/resolve/main/weights@2.bin"},
      {"http://h/team@org/x?email=a@b.com#f@g", "", "http://h/team@org/x"},
      {"https://uzer:pw1%40pw2@h:1/a@b/c?q=a@b", "uzer:pw1%40pw2", "https://h:1/a@b/c"},
      {"http://u@h/u@x", "u", "http://h/u@x"},
      {"http://:pw1@h", ":pw1", "http://h"},
      {"http://uzer:@h/", "uzer:", "http://h/"},
      {"http://@h/x", "", "http://h/x"},
      {"http://u:p@[::1]:8080/x", "u:p", "http://[::1]:8080/x"},
      // As given, not as the parser would write it again.
      {"HtTp://127.1/a/../b", "", "HtTp://127.1/a/../b"},
      {"http://uzer:pw1/pw2@h/x", std::nullopt, ""},
      {"http://uzer:pw1@pw2@h/x", std::nullopt, ""},
      {"http://uzer:pw 1@h/x", std::nullopt, ""},
      {"h/x", std::nullopt, ""},
      {std::string("http://h/x\0@y", 13), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto address = parse_request_address(c.url);
    ASSERT_EQ(address.has_value(), c.userinfo.has_value());
    if (!address) continue;
    EXPECT_EQ(address->userinfo, *c.userinfo);
    EXPECT_EQ(address->shown(), c.shown);
  }
}

}  // namespace
}  // namespace hemlat::http
