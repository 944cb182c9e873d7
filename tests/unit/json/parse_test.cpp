// The parser: exact numbers, Go's tolerance for bad text inside strings, and
// bounded nesting.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "json/json.hpp"

namespace zanto::json {
namespace {

namespace bj = boost::json;

bj::value mustParse(std::string_view text, const ParseOptions& options = {}) {
  auto r = parse(text, options);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message);
  return r ? std::move(*r) : bj::value();
}

TEST(Parse, KeepsIntegersThatFitAndReadsOthersAsDoubles) {
  EXPECT_EQ(mustParse("9223372036854775807"), bj::value(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(mustParse("-9223372036854775808"), bj::value(std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(mustParse("18446744073709551615"),
            bj::value(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(mustParse("9007199254740993").as_int64(), 9007199254740993);

  const bj::value beyond = mustParse("123456789012345678901234");
  ASSERT_TRUE(beyond.is_double());
  EXPECT_EQ(beyond.get_double(), 123456789012345678901234.0);

  // A seed forwarded upstream arrives unchanged; the cache key folds it.
  const bj::value body = mustParse(R"({"seed":9007199254740993,"t":1.0})");
  EXPECT_EQ(Compact(body), R"({"seed":9007199254740993,"t":1})");
  EXPECT_EQ(Canonical(body), R"({"seed":9007199254740992,"t":1})");
}

TEST(Parse, ReadsDoublesCorrectlyRounded) {
  // Texts that a merely close conversion gets wrong in the last place.
  for (const char* text :
       {"1.3927926388013963e-143", "5.409760742964738e+124", "6.689921856898562e-217",
        "1.7161392603081718e+277", "2.2250738585072011e-308", "4.9406564584124654e-324"}) {
    const bj::value v = mustParse(text);
    ASSERT_TRUE(v.is_double()) << text;
    double want = 0;
    std::from_chars(text, text + std::strlen(text), want);
    EXPECT_EQ(v.get_double(), want) << text;
  }
  // Every double survives parse then Compact with Go's digits.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    const std::string once = Compact(bj::value(d));
    auto back = parse(once);
    ASSERT_TRUE(back.has_value()) << once;
    ASSERT_EQ(Compact(*back), once);
  }
}

TEST(Parse, NumberEdges) {
  const bj::value negZero = mustParse("-0");
  ASSERT_TRUE(negZero.is_double());
  EXPECT_TRUE(std::signbit(negZero.get_double()));
  EXPECT_EQ(Compact(negZero), "-0");

  // Too small rounds to zero, as Go's decoder reads it; too large is refused.
  EXPECT_EQ(Compact(mustParse("1e-400")), "0");
  EXPECT_EQ(Compact(mustParse("-1e-400")), "-0");
  for (const char* text : {"1e400", "-1e400", "[1.7976931348623159e308]", "{\"a\":1e99999}"}) {
    auto r = parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_NE(r.error().message.find("out of range"), std::string::npos) << r.error().message;
  }
  EXPECT_EQ(Compact(mustParse("[1E+2,1e-7,2.50]")), "[100,1e-7,2.5]");
}

TEST(Parse, TreatsBadTextInsideStringsAsGoDoes) {
  struct Case {
    std::string in;
    std::string want;  // the decoded string
  };
  const Case cases[] = {
      {"\"a\xff"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\xed\xa0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\\ud800")", R"(\ud800)"},  // an escaped backslash, not an escape
  };
  for (const auto& c : cases) {
    const bj::value v = mustParse(c.in);
    ASSERT_TRUE(v.is_string()) << c.in;
    EXPECT_EQ(std::string(v.get_string()), c.want) << c.in;
  }
  // Keys too.
  const bj::value o = mustParse("{\"k\xff\":1}");
  EXPECT_TRUE(o.as_object().contains("k\xEF\xBF\xBD"));
  // Outside strings a bad byte is still a syntax error.
  EXPECT_FALSE(parse("[1,\xff]").has_value());
  EXPECT_FALSE(parse("{\"a\xff\":}").has_value());
}

TEST(Parse, RejectsMalformedTextWithAMessage) {
  const char* bad[] = {"",          "   ",     "{",    "[1,]",     "{\"a\":1,}", "nul", "'x'",
                       "{\"a\" 1}", "[1] [2]", "{} x", "\"\x01\"", "// c\n{}",   "01"};
  for (const char* text : bad) {
    auto r = parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_FALSE(r.error().message.empty());
  }
  EXPECT_EQ(parse("").error().message, "unexpected end of JSON input");
  EXPECT_EQ(parse("{\"a\":").error().message, "unexpected end of JSON input");
  EXPECT_EQ(parse("[1,]").error().message, "invalid character ']' at offset 3");
  EXPECT_EQ(parse("\"\x01\"").error().message, "invalid character '\\x01' at offset 1");
  EXPECT_EQ(parse("{} x").error().message, "invalid character 'x' after top-level value");
}

TEST(Parse, TrailingDataOnlyWhenAllowed) {
  EXPECT_EQ(Compact(mustParse(" {\"a\":1} \n")), R"({"a":1})");
  EXPECT_FALSE(parse(R"({"a":1} {"b":2})").has_value());
  EXPECT_EQ(Compact(mustParse(R"({"a":1} {"b":2})", {.allowTrailing = true})), R"({"a":1})");
  EXPECT_EQ(Compact(mustParse(R"({"a":1}garbage)", {.allowTrailing = true})), R"({"a":1})");
}

TEST(Parse, LastDuplicateKeyWins) {
  EXPECT_EQ(Compact(mustParse(R"({"a":1,"b":0,"a":2})")), R"({"a":2,"b":0})");
}

std::string nested(std::size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(Parse, BoundsNestingDepth) {
  const std::size_t limit = kDefaultMaxDepth;
  EXPECT_TRUE(parse(nested(limit, '[', ']')).has_value());
  auto over = parse(nested(limit + 1, '[', ']'));
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().message.find("max depth"), std::string::npos);

  // Far deeper than any stack would survive if it were walked recursively.
  std::string deep;
  for (int i = 0; i < 1'000'000; ++i) deep += "{\"a\":[";
  EXPECT_FALSE(parse(deep).has_value());
  EXPECT_FALSE(parse(nested(2'000'000, '[', ']')).has_value());

  EXPECT_TRUE(parse("[[[1]]]", {.maxDepth = 3}).has_value());
  EXPECT_FALSE(parse("[[[[1]]]]", {.maxDepth = 3}).has_value());
  EXPECT_FALSE(parse(R"({"a":{"b":{"c":{}}}})", {.maxDepth = 3}).has_value());

  // A tree at the limit can be written without trouble.
  const bj::value atLimit = mustParse(nested(limit, '[', ']'));
  EXPECT_EQ(Compact(atLimit), nested(limit, '[', ']'));
}

}  // namespace
}  // namespace zanto::json
