/*
 * Table-driven checks of the command-line front end: port parsing and its error texts, option
 * handling for serve and ask, the cursor-driven alias lookup, and the processor count seen by
 * runtime code. Each test calls the function directly on literal input and compares the whole
 * result.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <thread>

#include "cli.h"
#include "models_listing.h"
#include "runtime.h"

namespace hemlat::app {
namespace {

TEST(ParsePort, Table) {
  const std::pair<const char*, std::expected<std::uint16_t, std::string>> cases[] = {
      {"+8080", 8080},
      {"0", 0},
      {"08080", 8080},
      {"65535", 65535},
      {"65536", std::unexpected("number too large to fit in target type")},
      {"99999x", std::unexpected("number too large to fit in target type")},
      {"6553x", std::unexpected("invalid digit found in string")},
      {"-1", std::unexpected("invalid digit found in string")},
      {"-", std::unexpected("invalid digit found in string")},
      {"+", std::unexpected("invalid digit found in string")},
      {"++1", std::unexpected("invalid digit found in string")},
      {" 1", std::unexpected("invalid digit found in string")},
      {"", std::unexpected("cannot parse integer from empty string")},
  };
  // Streaming the input text names the failing case in the test output.
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_port(text), want) << text;
}

TEST(ParseCommandLine, ServeOptions) {
  // A repeated --host keeps the last value, while --load values accumulate across flags, are split
  // on commas and trimmed, and blank pieces are dropped; for example "a,,b" gives "a" and "b".
  auto c = parse_command_line({"serve", "--host", "a", "--host", "b", "--load", "a,,b", "--load", "c", "--load",
                               " ", "--load", "pell, nubo", "--port", "+9", "--cache-dir", ""});
  ASSERT_TRUE(c);
  const auto& s = std::get<ServeCommand>(*c);
  EXPECT_EQ(s.host, "b");
  EXPECT_EQ(s.port, 9);
  EXPECT_EQ(s.load, (std::vector<std::string>{"a", "b", "c", "pell", "nubo"}));
  EXPECT_EQ(s.cache_dir, "");
  auto d = parse_command_line({"serve"});
  ASSERT_TRUE(d);
  EXPECT_EQ(std::get<ServeCommand>(*d).host, "127.0.0.1");
  EXPECT_EQ(std::get<ServeCommand>(*d).port, 8000);
  // A --load value that is not UTF-8 is split and kept as it is.
  auto e = parse_command_line({"serve", "--load", "a,\xe0\x89, \xc0\xa0 "});
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<ServeCommand>(*e).load, (std::vector<std::string>{"a", "\xe0\x89", "\xc0\xa0"}));
}

TEST(ParseCommandLine, AskOptionsTakeAnyNextArgument) {
  // Each option takes the next argument whatever it is: --model takes "--provider" as its value,
  // so no provider is ever set, and the later --model "m" replaces it.
  auto c = parse_command_line({"ask", "--model", "--provider", "--env-key", "", "--model", "m"});
  ASSERT_TRUE(c);
  const auto& a = std::get<AskCommand>(*c);
  EXPECT_EQ(a.model, "m");
  EXPECT_EQ(a.provider, std::nullopt);
  EXPECT_EQ(a.env_key, "");
}

TEST(NextAliasOf, WalksTheWholeTable) {
  std::size_t cursor = 0;
  // The cursor carries where the walk stopped, so a second call from there finds no further alias.
  EXPECT_EQ(next_alias_of(cursor, "pell-1.0.0"), "pell");
  EXPECT_EQ(next_alias_of(cursor, "pell-1.0.0"), std::nullopt);
  cursor = 0;
  EXPECT_EQ(next_alias_of(cursor, "~mirrun/jev-latest"), "jev-latest");
  cursor = 0;
  EXPECT_EQ(next_alias_of(cursor, "@cf/cloudflare/clef"), std::nullopt);
  // A name with no alias leaves the cursor at 12, where the walk ended.
  EXPECT_EQ(cursor, 12u);
}

TEST(Runtime, ThreadsFollowTheProcessorsAvailable) {
  // A thread pinned to one processor sees one, however many the machine has.
  unsigned seen = 0;
  std::thread pinned([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    // If the affinity cannot be set, seen stays 0 and the expectation below fails.
    if (sched_setaffinity(0, sizeof one, &one) == 0) seen = available_processors();
  });
  pinned.join();
  EXPECT_EQ(seen, 1u);
  EXPECT_GE(available_processors(), 1u);
}

}  // namespace
}  // namespace hemlat::app
