/*
 * Tests how Error variants and ChainError render as display text, debug text and multi-line
 * reports. It also checks how HTTP status codes map to reason phrases, and which errors expose a
 * chain of causes.
 */
#include <gtest/gtest.h>

#include "core/error.h"

namespace hemlat {
namespace {

TEST(ErrorDisplay, EveryVariant) {
  // Remote errors add the status's reason phrase, falling back to "<unknown status code>" for 499.
  // An external error joins its chain with ": ".
  const std::pair<Error, const char*> cases[] = {
      {Error::missing_auth("OPENROUTER_API_KEY"), "OPENROUTER_API_KEY is not set"},
      {Error::unknown_model(""), "no backend for model \"\""},
      {Error::remote("Cloudflare", 429, ""), "Cloudflare responded 429 Too Many Requests: "},
      {Error::remote("OpenRouter", 499, "x"), "OpenRouter responded 499 <unknown status code>: x"},
      {Error::missing_answers(), "response has no \"answers\" object"},
      {Error::missing_answer("q"), "answer missing for question \"q\""},
      {Error::wire("oops"), "malformed wire payload: oops"},
      {Error::external(ChainError("top", {"mid", "root"})), "top: mid: root"},
      {Error::serialization(ChainError("bad")), "serialize state: bad"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(e.display(), want);
}

TEST(HttpReasonPhrase, CurrentRegistryNames) {
  // 306 and 418 get no phrase, while 413 and 422 use the newer names "Content Too Large" and
  // "Unprocessable Content".
  const std::pair<std::uint16_t, std::string_view> cases[] = {
      {100, "Continue"},
      {103, "Early Hints"},
      {203, "Non-Authoritative Information"},
      {226, "IM Used"},
      {306, "<unknown status code>"},
      {413, "Content Too Large"},
      {418, "<unknown status code>"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {425, "Too Early"},
      {451, "Unavailable For Legal Reasons"},
      {511, "Network Authentication Required"},
      {599, "<unknown status code>"},
  };
  for (const auto& [status, want] : cases) EXPECT_EQ(http_reason_phrase(status), want) << status;
}

TEST(ErrorSource, OnlyExternalAndSerialization) {
  // Each source() step moves one link down the chain built from the message and its causes, and
  // the last link has no source.
  auto ext = Error::external(ChainError("top", {"mid", "root"}));
  ASSERT_TRUE(ext.source());
  EXPECT_EQ(ext.source()->message(), "top");
  EXPECT_EQ(ext.source()->source().message(), "mid");
  EXPECT_EQ(ext.source()->source().source().message(), "root");
  EXPECT_FALSE(ext.source()->source().source().has_source());
  EXPECT_FALSE(Error::missing_answers().source());
  EXPECT_FALSE(Error::wire("x").source());
  EXPECT_TRUE(Error::serialization(ChainError("x")).source());
}

TEST(ErrorDebug, Forms) {
  EXPECT_EQ(Error::missing_answers().debug(), "MissingAnswers");
  EXPECT_EQ(Error::unknown_model("m").debug(), "UnknownModel { model: \"m\" }");
  EXPECT_EQ(Error::remote("Cloudflare", 429, "slow").debug(),
            "Remote { provider: \"Cloudflare\", status: 429, message: \"slow\" }");
  EXPECT_EQ(Error::external(ChainError("a")).debug(), "External(ChainError { message: \"a\", causes: [] })");
}

TEST(ChainErrorReport, Shapes) {
  // A single cause is indented four spaces with no number. Several causes are numbered from 0, and
  // the later lines of a multi-line cause line up under the text after the number. context() makes
  // the new text the message and the old message its first cause.
  EXPECT_EQ(ChainError("plain").report(), "Error: plain\n");
  EXPECT_EQ(ChainError("invalid --port", {"number too large to fit in target type"}).report(),
            "Error: invalid --port\n\nCaused by:\n    number too large to fit in target type\n");
  EXPECT_EQ(ChainError("a", {"b", "c\nd"}).report(), "Error: a\n\nCaused by:\n    0: b\n    1: c\n       d\n");
  EXPECT_EQ(ChainError("a", {"b\nc"}).report(), "Error: a\n\nCaused by:\n    b\n    c\n");
  EXPECT_EQ(ChainError("inner").context("outer").report(), "Error: outer\n\nCaused by:\n    inner\n");
}

}  // namespace
}  // namespace hemlat
