// The writers against bytes produced by Go's encoding/json for the same values.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "json/json.hpp"

namespace zanto::json {
namespace {

namespace bj = boost::json;

std::string compactFloat(double d) {
  return Compact(bj::value(d));
}

TEST(WriteFloat, MatchesGoFloat64Layout) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-0.5, "-0.5"},
      {3.0, "3"},
      {100.0, "100"},
      {123456789.0, "123456789"},
      {12345.6789, "12345.6789"},
      {0.30000000000000004, "0.30000000000000004"},
      {-0.0, "-0"},
      // Plain form up to 1e21 pads the shortest digits with zeros, never the
      // exact binary value.
      {1e20, "100000000000000000000"},
      {1.2345678901234567e20, "123456789012345670000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1e22, "1e+22"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      // Below 1e-6 the exponent form, with Go's single-digit negative exponent.
      {1e-6, "0.000001"},
      {2e-6, "0.000002"},
      {0.000001234, "0.000001234"},
      {2.5e-5, "0.000025"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {1.23e-18, "1.23e-18"},
      {1e-100, "1e-100"},
      {-1.5e-300, "-1.5e-300"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compactFloat(c.in), c.want) << "value " << c.want;
    // The canonical form writes doubles the same way.
    EXPECT_EQ(Canonical(bj::value(c.in)), c.want) << "value " << c.want;
  }
}

TEST(WriteFloat, NonFiniteBecomesNullAndIsReported) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    Writer w;
    w.beginArray().float64(1).float64(d).endArray();
    EXPECT_EQ(w.str(), "[1,null]");
    EXPECT_TRUE(w.hadNonFinite());
    std::string out;
    EXPECT_FALSE(appendFloat64(out, d));
    EXPECT_EQ(out, "null");
  }
  Writer fine;
  fine.float64(2.5);
  EXPECT_FALSE(fine.hadNonFinite());
}

TEST(WriteString, EscapesLikeGo) {
  struct Case {
    std::string in;
    const char* html;   // Marshal
    const char* plain;  // encoder with HTML escaping off
  };
  const Case cases[] = {
      {"plain text", R"("plain text")", R"("plain text")"},
      {"\"", R"("\"")", R"("\"")"},
      {"\\", R"("\\")", R"("\\")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")", R"("\u0008\u000c")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {R"(<a href="x">&</a>)", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")",
       R"("<a href=\"x\">&</a>")"},
      {"\u2028\u2029", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"é 😀 \ufffd", "\"é 😀 \ufffd\"", "\"é 😀 \ufffd\""},
      // Each byte that starts no valid sequence becomes one replacement.
      {"\xff", R"("\ufffd")", R"("\ufffd")"},
      {"\x80", R"("\ufffd")", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")", R"("a\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xe2\x82x", R"("\ufffd\ufffdx")", R"("\ufffd\ufffdx")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compact(bj::value(c.in)), c.html) << c.html;
    EXPECT_EQ(Canonical(bj::value(c.in)), c.plain) << c.plain;
    std::string out = "x";
    appendString(out, c.in, true);
    EXPECT_EQ(out, std::string("x") + c.html);
  }
}

TEST(WriteCompact, SortsKeysByBytesAtEveryLevel) {
  bj::object inner{{"z", bj::array{}}, {"y", bj::object{}}};
  bj::value v =
      bj::object{{"b", 1}, {"a", inner}, {"B", "x"}, {"ab", true}, {"é", nullptr}, {"<", 1}};
  EXPECT_EQ(Compact(v), R"({"\u003c":1,"B":"x","a":{"y":{},"z":[]},"ab":true,"b":1,"é":null})");
  // Arrays keep their order.
  EXPECT_EQ(Compact(bj::array{3, "b", 1, bj::array{2, 1}}), R"([3,"b",1,[2,1]])");
}

TEST(WriteCompact, KeepsIntegersExact) {
  bj::value v = bj::object{
      {"max", std::numeric_limits<std::int64_t>::max()},
      {"min", std::numeric_limits<std::int64_t>::min()},
      {"u", std::numeric_limits<std::uint64_t>::max()},
      {"seed", std::int64_t{9007199254740993}},
      {"one", 1.0},
  };
  EXPECT_EQ(Compact(v), R"({"max":9223372036854775807,"min":-9223372036854775808,"one":1,)"
                        R"("seed":9007199254740993,"u":18446744073709551615})");
}

TEST(WriteCanonical, FoldsNumbersAndLeavesHtmlAlone) {
  bj::value v = bj::object{
      {"b", bj::array{1, 2.5, bj::object{{"z", nullptr}, {"a", "<x>&"}}}},
      {"a", true},
      {"n", 1.0},
      {"i", 1},
      {"big", std::int64_t{9007199254740993}},
      {"u", std::numeric_limits<std::uint64_t>::max()},
      {"t", 1e-7},
  };
  EXPECT_EQ(Canonical(v), R"({"a":true,"b":[1,2.5,{"a":"<x>&","z":null}],"big":9007199254740992,)"
                          R"("i":1,"n":1,"t":1e-7,"u":18446744073709552000})");
  // 1, 1.0 and 1e0 are one number to a cache key.
  EXPECT_EQ(Canonical(bj::object{{"x", 1}}), Canonical(bj::object{{"x", 1.0}}));
  EXPECT_EQ(Canonical(bj::object{{"x", std::uint64_t{7}}}), Canonical(bj::object{{"x", 7.0}}));
}

TEST(WriteIndented, FollowsGoMarshalIndent) {
  bj::value m = bj::object{
      {"b", bj::array{1, 2.5, bj::object{}, bj::array{}, bj::object{{"k", "<&>"}}}},
      {"a", bj::object{}},
      {"c", bj::array{}},
  };
  EXPECT_EQ(Indented(m, "  "),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    {},\n"
            "    [],\n"
            "    {\n"
            "      \"k\": \"\\u003c\\u0026\\u003e\"\n"
            "    }\n"
            "  ],\n"
            "  \"c\": []\n"
            "}");

  bj::value list = bj::array{bj::object{{"id", "x"}, {"n", 1.0}, {"l", bj::array{"a"}}}, "s"};
  EXPECT_EQ(Indented(list, "\t"),
            "[\n"
            "\t{\n"
            "\t\t\"id\": \"x\",\n"
            "\t\t\"l\": [\n"
            "\t\t\t\"a\"\n"
            "\t\t],\n"
            "\t\t\"n\": 1\n"
            "\t},\n"
            "\t\"s\"\n"
            "]");

  EXPECT_EQ(Indented(bj::object{}, "  "), "{}");
  EXPECT_EQ(Indented(bj::array{}, "\t"), "[]");
  EXPECT_EQ(Indented(bj::value(1.0), "  "), "1");
  EXPECT_EQ(Indented(bj::object{{"k", "<&>"}}, "  ", false), "{\n  \"k\": \"<&>\"\n}");
}

TEST(WriteIndented, FoldsIntegersOnlyWhenAsked) {
  bj::value v = bj::object{{"id", std::int64_t{9007199254740993}}};
  EXPECT_EQ(Indented(v, "  "), "{\n  \"id\": 9007199254740993\n}");
  EXPECT_EQ(Write(v, {.indent = "  ", .numbersAsDouble = true}),
            "{\n  \"id\": 9007199254740992\n}");
}

TEST(Writer, WritesRecordsInDeclaredOrderAndTreesSorted) {
  Writer w;
  w.beginObject()
      .key("zeta")
      .string("a<b")
      .key("alpha")
      .int64(-3)
      .key("count")
      .uint64(18446744073709551615u)
      .key("ratio")
      .float64(0.25)
      .key("ok")
      .boolean(false)
      .key("none")
      .null()
      .key("meta")
      .value(bj::object{{"y", 1}, {"x", bj::array{bj::object{{"d", 1}, {"c", 2}}}}})
      .key("list")
      .beginArray()
      .string("p")
      .beginObject()
      .endObject()
      .beginArray()
      .endArray()
      .endArray()
      .endObject();
  EXPECT_EQ(w.str(), R"({"zeta":"a\u003cb","alpha":-3,"count":18446744073709551615,"ratio":0.25,)"
                     R"("ok":false,"none":null,"meta":{"x":[{"c":2,"d":1}],"y":1},)"
                     R"("list":["p",{},[]]})");
}

TEST(Writer, IndentsRecordsAndEmbeddedTrees) {
  Writer w({.indent = "  "});
  w.beginObject()
      .key("gateway")
      .string("http://x/v1")
      .key("extra")
      .value(bj::object{{"b", bj::array{1}}, {"a", bj::object{}}})
      .key("empty")
      .beginArray()
      .endArray()
      .endObject();
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"gateway\": \"http://x/v1\",\n"
            "  \"extra\": {\n"
            "    \"a\": {},\n"
            "    \"b\": [\n"
            "      1\n"
            "    ]\n"
            "  },\n"
            "  \"empty\": []\n"
            "}");
}

TEST(Writer, TakeLeavesAFreshWriter) {
  Writer w;
  w.beginArray().int64(1).float64(std::nan("")).endArray();
  EXPECT_EQ(w.take(), "[1,null]");
  EXPECT_FALSE(w.hadNonFinite());
  w.beginObject().key("a").int64(2).endObject();
  EXPECT_EQ(w.str(), R"({"a":2})");
}

TEST(Writer, SortsManyKeysAcrossNestedObjects) {
  // Deeper objects share the sorting space with their parents; the parent's
  // order must survive them.
  bj::object o;
  for (int i = 0; i < 40; ++i) {
    bj::object child;
    for (int j = 0; j < 40; ++j) child[std::to_string(39 - j)] = j;
    o[std::to_string(39 - i)] = std::move(child);
  }
  const std::string out = Compact(o);
  auto parsed = parse(out);
  ASSERT_TRUE(parsed.has_value());
  std::string prev;
  for (const auto& kv : parsed->as_object()) {
    const std::string k(kv.key());
    EXPECT_LT(prev, k);
    prev = k;
    std::string prevInner;
    for (const auto& in : kv.value().as_object()) {
      const std::string ik(in.key());
      EXPECT_LT(prevInner, ik);
      prevInner = ik;
    }
  }
  EXPECT_EQ(parsed->as_object().size(), 40u);
}

}  // namespace
}  // namespace zanto::json
