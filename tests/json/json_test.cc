#include <malloc.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "json/footprint.h"
#include "json/number.h"
#include "json/parse.h"
#include "json/write.h"
#include "support/allocation_peak.h"

namespace hemlat::json {
namespace {

TEST(NumberRule, Float32Examples) {
  const std::pair<float, const char*> cases[] = {
      {0.25f, "0.25"},          {1.0f / 3.0f, "0.33333334"}, {0.000001f, "0.000001"},
      {1e12f, "1000000000000.0"}, {1e13f, "1e+13"},         {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},      {2e13f, "2e+13"},            {3.4028235e38f, "3.4028235e+38"},
      {1.0f, "1.0"},            {100.0f, "100.0"},           {12.5f, "12.5"},
      {0.000123f, "0.000123"},  {0.1f, "0.1"},               {0.0f, "0.0"},
      {-0.0f, "-0.0"},          {-2.5f, "-2.5"},             {1463159.75f, "1463159.8"},
      {1463159.25f, "1463159.2"},
  };
  for (auto [v, want] : cases) EXPECT_EQ(format_f32(v), want) << v;
}

TEST(NumberRule, Float64Examples) {
  const std::pair<double, const char*> cases[] = {
      {0.000001, "1e-6"}, {0.00001, "0.00001"}, {1e300, "1e+300"}, {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},    {0.1, "0.1"},         {-0.0, "-0.0"},    {123.456, "123.456"},
  };
  for (auto [v, want] : cases) EXPECT_EQ(format_f64(v), want) << v;
}

TEST(NumberRule, NonFiniteIsNull) {
  EXPECT_TRUE(Value::from_f32(std::numeric_limits<float>::quiet_NaN()).is_null());
  EXPECT_TRUE(Value::from_f32(std::numeric_limits<float>::infinity()).is_null());
  EXPECT_TRUE(Value::from_f64(-std::numeric_limits<double>::infinity()).is_null());
}

TEST(Parse, NumbersKeepTheirText) {
  auto v = parse(R"({"z":1.50,"a":1E3,"m":123456789012345678901234567890,"n":-0})");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(write_compact(*v), R"({"a":1E3,"m":123456789012345678901234567890,"n":-0,"z":1.50})");
}

TEST(Parse, Rejects) {
  const char* bad[] = {
      "",         "   ",           "{",          "[1,]",        "{\"a\" 1}", "01",  "1.",   "-",
      "+1",       "tru",           "nul",        "[1] x",       "\"\\ud800\"", "\"\\udc00\"",
      "\"\xff\"", "{\"a\":1}}",    "1 2",        "\"abc",       "NaN",       "\"a\" x",   "true false", "null 1", "1 x", "{} {}",
      // Control characters unescaped, bad escapes, surrogate pairs broken, overlong UTF-8.
      "\"a\x01\"", "\"a\tb\"", "\"\\x\"", "\"\\u12\"", "\"\\ud800\\u0041\"", "\"\\udc00\\ud800\"", "\"\xc0\x80\"",
      "[\"\xed\xa0\x80\"]",
      // Broken structure and literals.
      "[1 2]", "{\"a\":1,}", "{,}", "[,1]", "[1,,2]", "{\"a\"}", "{\"a\":}", "{1:2}", "[}", "{]", "]", ",", "[[1]", "[1],",
      "[{\"a\":1]}", "nullx", "[nullx]", "truex", "t", "[01]", "[1.]", "1e+", ".5", "-01", "\xef\xbb\xbf{}",
      // A string member followed by a colon, then a closing brace too many.
      "{\"q\": {\"type\": \"no\": \"n\"}}}",
  };
  for (const char* b : bad) EXPECT_FALSE(parse(b)) << b;
}

TEST(Parse, TextAfterACompleteValueIsNamedAsSuch) {
  constexpr const char* kTrailing = "trailing characters after the JSON value";
  // A whole value of every kind, then more text.
  for (const char* in : {"{\"state\":1,\"q\":{}} x", "[1] x", "[1],", "{\"a\":\"}\"} x", "\"a\\\"\" x", "true false",
                         "null 1", "1 x", "{} {}", "{\"a\":1}}", " [[]]\n]"}) {
    auto r = parse(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error(), kTrailing) << in;
  }
  // A first value that is itself broken keeps the parser's own message.
  for (const char* in : {"{\"a\":x} y", "{\"a\":1", "[1 2] x", "nullx", "{\"a\":\"}\" x"}) {
    auto r = parse(in);
    ASSERT_FALSE(r) << in;
    EXPECT_NE(r.error(), kTrailing) << in;
  }
}

TEST(Parse, Accepts) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"},
      {" true ", "true"},
      {"\"\\u00e9\\ud83d\\ude00\"", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
      {"[[],{}]", "[[],{}]"},
      {"-12.5e-3", "-12.5e-3"},
      {"{\"b\":{\"d\":1,\"c\":2},\"a\":[3]}", "{\"a\":[3],\"b\":{\"c\":2,\"d\":1}}"},
  };
  for (auto [in, want] : cases) {
    auto v = parse(in);
    ASSERT_TRUE(v) << in << ": " << v.error();
    EXPECT_EQ(write_compact(*v), want);
  }
}

// The three literals are read from their own text at the root and inside arrays and objects:
// trailing white space of every kind is no part of them, anything else joined to them is.
TEST(Parse, Literals) {
  const std::pair<const char*, const char*> accepted[] = {
      {"null\n", "null"},           {"null ", "null"},           {"true   ", "true"},
      {"false\n\n", "false"},       {"\tnull\r\n", "null"},     {"false\t", "false"},
      {"[null ,true\n,false\r]", "[null,true,false]"},           {"[ true\t]", "[true]"},
      {"{\"a\":null\n,\"b\":false }", "{\"a\":null,\"b\":false}"}, {"{\"a\":true\r\n}\n", "{\"a\":true}"},
  };
  for (auto [in, want] : accepted) {
    auto v = parse(in);
    ASSERT_TRUE(v) << in << ": " << v.error();
    EXPECT_EQ(write_compact(*v), want) << in;
  }
  const char* refused[] = {
      "false0", "null(\n", "true1 ", "nulll\n", "falsee", "truex\t", "null\"\"", "nul\n", "fals ", "True",
      "[false0]", "[null(]", "[true1 ]", "[nul ]", "{\"a\":true0}", "{\"a\":null(\n}", "{\"a\":fals\n}",
  };
  for (const char* in : refused) EXPECT_FALSE(parse(in)) << in;
  // A whole literal followed by more text is named as trailing text.
  for (const char* in : {"null x", "true\n1", "false []", "null\t\"a\""}) {
    auto r = parse(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error(), "trailing characters after the JSON value") << in;
  }
}

TEST(Parse, DepthIsBounded) {
  std::string ok(128, '[');
  ok += std::string(128, ']');
  EXPECT_TRUE(parse(ok));
  std::string deep(129, '[');
  deep += std::string(129, ']');
  EXPECT_FALSE(parse(deep));
  std::string huge(100000, '[');
  huge += std::string(100000, ']');
  auto r = parse(huge);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("128"), std::string::npos);
}

TEST(Write, StringEscaping) {
  std::string out;
  write_string(std::string("q\"b\\\b\t\n\f\r\x01\x1f/\x7f\xc3\xa9", 15), out);
  EXPECT_EQ(out, "\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f/\x7f\xc3\xa9\"");
}

TEST(Write, Indented) {
  auto v = parse(R"({"b":[1,{"y":null,"x":"s"}],"a":{},"c":[]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write_indented(*v),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"x\": \"s\",\n      \"y\": null\n    }\n  ],\n  \"c\": []\n}");
  EXPECT_EQ(write_indented(Value(Number{"1.50"})), "1.50");
}

TEST(Value, NumberReadings) {
  EXPECT_EQ(Value(Number{"1e39"}).as_f64(), 1e39);
  EXPECT_FALSE(Value(Number{"1e400"}).as_f64());
  EXPECT_EQ(Value(Number{"1e-400"}).as_f64(), 0.0);
  EXPECT_EQ(Value(Number{"18446744073709551615"}).as_u64(), 18446744073709551615ull);
  for (const char* t : {"12.0", "1e3", "-1", "18446744073709551616"}) EXPECT_FALSE(Value(Number{t}).as_u64()) << t;
  EXPECT_FALSE(Value("1").as_f64());
}

TEST(Value, Float32ReadingRoundsOnceFromTheText) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kMax = std::numeric_limits<float>::max();
  const std::pair<const char*, float> cases[] = {
      {"0.1", 0.1f},
      {"1.00000005960464477539062500000000001", 1.00000012f},  // via 64 bits: the midpoint, then 1
      {"1.000000059604644775390625", 1.0f},                    // the midpoint itself goes to even
      {"3.4028235677973366e38", kMax},
      {"340282356779733661637539395458142568448", kInf},  // the midpoint above the largest float
      {"1e39", kInf},
      {"-1e400", -kInf},
      {"1e-400", 0.0f},
      {"1.401298464324817e-45", 0x1p-149f},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Value(Number{text}).as_f32(), want) << text;
  EXPECT_TRUE(std::signbit(*Value(Number{"-1e-50"}).as_f32()));
  EXPECT_FALSE(Value("1").as_f32());
}


// Texts of the shapes that take the most memory per byte once parsed, each about `size` bytes.
std::vector<std::pair<std::string, std::string>> dense_shapes(std::size_t size) {
  const auto repeat = [size](std::string open, std::string item, std::string close) {
    std::string text = open + item;
    while (text.size() < size) text += "," + item;
    return text + close;
  };
  std::string keys = "{";
  for (std::size_t i = 0; keys.size() < size; ++i) {
    if (i > 0) keys.push_back(',');
    keys.push_back('"');
    keys.append(std::to_string(i)).append("\":0");
  }
  return {
      {"numbers", repeat("[", "0", "]")},
      {"one-number arrays", repeat("[", "[0]", "]")},
      {"nested one-number arrays", repeat("[", "[[[[0]]]]", "]")},
      {"empty arrays", repeat("[", "[]", "]")},
      {"empty objects", repeat("[", "{}", "]")},
      {"empty strings", repeat("[", "\"\"", "]")},
      {"long strings", repeat("[", std::string(1, '"').append(40, 's').append(1, '"'), "]")},
      {"members", keys + "}"},
      {"one-member objects", repeat("[", "{\"\":[]}", "]")},
  };
}

// Whether every array in `v` holds exactly as many elements as it has room for.
bool exact_arrays(const Value& v) {
  if (const Array* a = v.if_array()) {
    if (a->capacity() != a->size()) return false;
    for (const Value& e : *a)
      if (!exact_arrays(e)) return false;
  }
  if (const Object* o = v.if_object()) {
    for (const auto& [k, e] : *o)
      if (!exact_arrays(e)) return false;
  }
  return true;
}

// The parse counts the footprint of what it builds as it goes: the count is the value's
// footprint, a bound one byte short of it stops the parse and keeps nothing, and arrays are
// built at their exact size. The footprint is what the heap really gives the value.
TEST(Parse, CountsTheFootprintOfWhatItBuilds) {
  auto shapes = dense_shapes(64 * 1024);
  shapes.emplace_back("a decision", R"({"state": {"message": "where is it", "n": [1, 2.5]}, "questions": {"q": )"
                                    R"({"type": "choice", "criteria": {"refund": null, "track": "wants to know"}}}})");
  for (const auto& [name, text] : shapes) {
    SCOPED_TRACE(name);
#if !defined(__SANITIZE_ADDRESS__)
    // The thread keeps its parser's working memory for texts this small: it is taken once here.
    ASSERT_TRUE(parse(text));
    const std::size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
#endif
    auto parsed = parse(text, ParseOptions{});
    ASSERT_TRUE(parsed) << parsed.error().message;
#if !defined(__SANITIZE_ADDRESS__)
    const std::size_t taken = mallinfo2().uordblks + mallinfo2().hblkhd - before;
    EXPECT_LE(taken, parsed->footprint + 4096);
#endif
    EXPECT_EQ(parsed->footprint, footprint(parsed->value));
    EXPECT_TRUE(exact_arrays(parsed->value));
    // The gateway's share of memory for a parse counts on at most 32 bytes per byte of text.
    EXPECT_LE(parsed->footprint, 32 * text.size());

    auto exact = parse(text, ParseOptions{.max_footprint = parsed->footprint});
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->value, parsed->value);
    auto over = parse(text, ParseOptions{.max_footprint = parsed->footprint - 1});
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().over_footprint);
    EXPECT_EQ(over.error().message, "");
  }
}

// Texts whose error a parse meets only after reading much of them, about 60 KB each: counting
// the elements of an array fails at an error inside it, and the text is then checked without
// being built, so that an invalid text is held to the bound as a valid one is. The message is
// the parser's own, where it stops reading; a bounded parse stops at the bound or gives it too.
TEST(Parse, InvalidTextsStayWithinTheBound) {
  constexpr std::size_t kSize = 60000;
  constexpr std::size_t kBound = 64 * 1024;
  // [row,row,…,end: as many rows as fit in kSize.
  const auto rows = [](std::string_view row, std::string_view end, std::string_view open = "[") {
    std::string text;
    text.reserve(kSize + kPadding);
    text.append(open);
    while (text.size() + row.size() + 1 + end.size() <= kSize) {
      text.append(row);
      text.push_back(',');
    }
    text.append(end);
    return text;
  };
  const std::string numbers = "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]";
  constexpr const char* kEndedEarly = "JSON document ended early in the middle of an object or array.";
  constexpr const char* kStructure =
      "The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc.";
  const struct {
    const char* name;
    std::string text;
    const char* message;
  } cases[] = {
      {"rows, then a comma too many", rows(numbers, "0,]"), kStructure},
      {"rows, then two numbers unseparated", rows(numbers, "0 0]"), kStructure},
      {"rows in an object, then a comma too many", rows(numbers, R"(0,],"questions":{}})", R"({"state":[)"), kStructure},
      {"rows of numbers that never close", rows(numbers, "0"), kEndedEarly},
      {"a last row with a comma too many", rows(numbers, "[0,]]"), kStructure},
      {"a bad literal in the last row", rows(numbers, "[tru]]"), "invalid literal"},
      {"a bracket too many", rows(numbers, "0]]"), "trailing characters after the JSON value"},
      {"a state, then a bad literal", rows("[0]", R"(0],"questions":{"q":tru}})", R"({"state":[)"), "invalid literal"},
      {"objects, then two numbers unseparated", rows(R"({"a":[0]})", "[0 0]]}", R"({"state":[)"), kStructure},
      {"strings, then a lone surrogate", rows(R"("aaaaaaaaaaaaaaaaaaaa")", R"(["\ud800",]])"),
       "Problem while parsing a string"},
  };
  for (const auto& [name, fixture, message] : cases) {
    SCOPED_TRACE(name);
    std::string text = fixture;
    text.reserve(text.size() + kPadding);
    // The thread keeps its parser's working memory for texts this small: it is taken here.
    auto whole = parse(text, in_place(text));
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().message, message);
    EXPECT_FALSE(whole.error().over_footprint);

    std::size_t held = 0;
    {
      hemlat::testing::AllocationPeak peak;
      whole = parse(text, in_place(text));
      held = peak.peak();
    }
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().message, message);
    // What a valid text of its size could take (see CountsTheFootprintOfWhatItBuilds).
    EXPECT_LE(held, 32 * text.size());

    {
      hemlat::testing::AllocationPeak peak;
      const auto bounded = parse(text, in_place(text, kBound));
      held = peak.peak();
      ASSERT_FALSE(bounded);
      if (!bounded.error().over_footprint) {
        EXPECT_EQ(bounded.error().message, message);
      }
    }
    EXPECT_LE(held, kBound + 1024);
  }
}

// A text with room for the parser's padding is read where it lies, with the same result and the
// same errors as a copy of it; less room makes a copy.
TEST(Parse, InPlaceReadsTheSameAsACopy) {
  const char* texts[] = {R"({"a": ["x", "y\n", 1.50], "b": {"c": null}})", "[1,,2]", "\"a\x01\"", "[\"\\ud800\"]",
                         "{\"a\":1}}", "  [ [ ] ]  "};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::string padded(text);
    padded.reserve(padded.size() + kPadding);
    const auto copy = parse(text);
    const auto here = parse(padded, in_place(padded));
    const auto short_room = parse(padded, ParseOptions{.capacity = padded.size() + kPadding - 1});
    ASSERT_EQ(copy.has_value(), here.has_value());
    ASSERT_EQ(copy.has_value(), short_room.has_value());
    if (copy) {
      EXPECT_EQ(here->value, *copy);
      EXPECT_EQ(short_room->value, *copy);
    } else {
      EXPECT_EQ(here.error().message, copy.error());
      EXPECT_EQ(short_room.error().message, copy.error());
    }
  }
}

}  // namespace
}  // namespace hemlat::json
