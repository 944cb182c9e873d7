#include "common/query.hpp"

#include <gtest/gtest.h>

#include "common/strings.hpp"

namespace zanto {
namespace {

TEST(PercentDecode, EscapesPlusAndBrokenEscapes) {
  struct Case {
    std::string in;
    bool plusAsSpace;
    bool ok;
    std::string want;
  } cases[] = {
      {"a%20b", false, true, "a b"},
      {"%2f%2F", false, true, "//"},
      {"%C3%A9", false, true, "\xc3\xa9"},
      {"%00x", false, true, std::string("\0x", 2)},
      {"a+b", false, true, "a+b"},  // paths keep "+"
      {"a+b%2B", true, true, "a b+"},
      {"", true, true, ""},
      {"%", false, false, ""},
      {"x%4", false, false, ""},
      {"%4g", true, false, ""},
      {"%%41", true, false, ""},
      {"ok%zz", false, false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(percentDecode(c.in, out, c.plusAsSpace), c.ok) << quote(c.in);
    if (c.ok) EXPECT_EQ(out, c.want) << quote(c.in);
  }
}

TEST(ParseQuery, PairsInOrderWithBrokenOnesSkipped) {
  const QueryPairs want = {{"a", "1"}, {"b", ""}, {"c d", "x y"}, {"a", "2"}, {"", "v"}};
  EXPECT_EQ(parseQuery("a=1&&b&c+d=x%20y&bad=%zz&%zz=1&semi=1;2&a=2&=v"), want);
  EXPECT_TRUE(parseQuery("").empty());
  EXPECT_EQ(queryValue("k=first&k=second", "k"), "first");
  EXPECT_EQ(queryValue("k=%zz&k=ok", "k"), "ok");
  EXPECT_EQ(queryValue("other=1", "k"), "");
}

}  // namespace
}  // namespace zanto
