#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

#include "common/strings.hpp"
#include "common/time.hpp"

namespace zanto {
namespace {

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"Serve", R"("Serve")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl\r\a\b\f\v", R"("tab\there\nnl\r\a\b\f\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xc3\x28", R"("\xc3(")"},
      {"\xc3\xbc" "ber", "\"\xc3\xbc" "ber\""},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(TrimSpace, RemovesAsciiAndUnicodeSpace) {
  EXPECT_EQ(trimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(trimSpace("\xc2\xa0x\xe3\x80\x80"), "x");
  EXPECT_EQ(trimSpace(" \t "), "");
  EXPECT_EQ(trimSpace("\xc3\xbc"), "\xc3\xbc");
}

TEST(ParseInt64, MatchesGoStrconv) {
  struct Case {
    std::string in;
    int base;
    bool ok;
    long long want;
    std::string err;
  } cases[] = {
      {"42", 10, true, 42, ""},
      {"-5", 10, true, -5, ""},
      {"+7", 10, true, 7, ""},
      {"1e6", 10, false, 0, R"(strconv.ParseInt: parsing "1e6": invalid syntax)"},
      {"", 10, false, 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"9223372036854775807", 10, true, 9223372036854775807LL, ""},
      {"-9223372036854775808", 10, true, (-9223372036854775807LL - 1), ""},
      {"9223372036854775808", 10, false, 0,
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"0x1F", 0, true, 31, ""},
      {"0o17", 0, true, 15, ""},
      {"017", 0, true, 15, ""},
      {"0b101", 0, true, 5, ""},
      {"1_000", 0, true, 1000, ""},
      {"1__0", 0, false, 0, R"(strconv.ParseInt: parsing "1__0": invalid syntax)"},
      {"1_000", 10, false, 0, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"0x_1F", 0, true, 31, ""},
      {"0", 0, true, 0, ""},
      {"08", 0, false, 0, R"(strconv.ParseInt: parsing "08": invalid syntax)"},
      {"12a", 0, false, 0, R"(strconv.ParseInt: parsing "12a": invalid syntax)"},
  };
  for (const auto& c : cases) {
    long long v = 0;
    std::string err;
    EXPECT_EQ(parseInt64(c.in, c.base, v, &err), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.in;
    } else {
      EXPECT_EQ(err, c.err);
    }
  }
}

TEST(Hex, RoundTripAndErrors) {
  std::string out;
  EXPECT_TRUE(hexDecode("00ffAB", out));
  EXPECT_EQ(hexEncode(out), "00ffab");
  int bad = 0;
  EXPECT_FALSE(hexDecode("0g", out, &bad));
  EXPECT_EQ(bad, 'g');
  EXPECT_FALSE(hexDecode("abc", out, &bad));
  EXPECT_EQ(bad, -1);
}

TEST(StoredTime, FormatsWithMinimalFraction) {
  Time t;
  ASSERT_TRUE(parseRFC3339("2025-03-04T05:06:07.120Z", t));
  EXPECT_EQ(formatRFC3339Nano(t), "2025-03-04T05:06:07.12Z");
  ASSERT_TRUE(parseRFC3339("2025-03-04T07:06:07+02:00", t));
  EXPECT_EQ(formatRFC3339Nano(t), "2025-03-04T05:06:07Z");
  ASSERT_TRUE(parseRFC3339("2025-01-01T00:00:00.000000001Z", t));
  EXPECT_EQ(formatRFC3339Nano(t), "2025-01-01T00:00:00.000000001Z");
  EXPECT_EQ(formatRFC3339Nano(kZeroTime), "0001-01-01T00:00:00Z");
  ASSERT_TRUE(parseRFC3339("0001-01-01T00:00:00Z", t));
  EXPECT_TRUE(isZero(t));
  for (const char* bad : {"yesterday", "2025-13-01T00:00:00Z", "2025-02-30T00:00:00Z",
                          "2025-01-01T00:00:00", "2025-01-01T00:00:00.Z",
                          "2025-01-01T00:00:00.0000000001Z", "2025-01-01 00:00:00Z"}) {
    EXPECT_FALSE(parseRFC3339(bad, t)) << bad;
  }
}

TEST(StoredTime, WholeRangeOfRealTimesRoundTrips) {
  using namespace std::chrono;
  struct Case {
    Time t;
    const char* text;
  } cases[] = {
      {kMaxTime, "2262-04-11T23:47:16.854775807Z"},
      {kMinTime, "1677-09-21T00:12:43.145224193Z"},
      {Time{sys_days{year{2261} / 12 / 31}}, "2261-12-31T00:00:00Z"},
      {Time{sys_days{year{1677} / 12 / 31}}, "1677-12-31T00:00:00Z"},
      {Time{sys_days{year{1960} / 1 / 1}} + 1500ms, "1960-01-01T00:00:01.5Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRFC3339Nano(c.t), c.text);
    Time back;
    ASSERT_TRUE(parseRFC3339(c.text, back)) << c.text;
    EXPECT_EQ(back, c.t) << c.text;
  }
  EXPECT_EQ(monthStart(kMinTime), "1677-09-01");
  EXPECT_EQ(monthStart(kMaxTime), "2262-04-01");
}

TEST(StoredTime, FormatsCalendarEdgesAndFractions) {
  using namespace std::chrono;
  auto at = [](year_month_day d, seconds s, nanoseconds f = {}) {
    return Time{sys_days{d}} + s + f;
  };
  struct Case {
    Time t;
    const char* text;
  } cases[] = {
      {at(2024y / 2 / 29, 23h + 59min + 59s, 999999999ns), "2024-02-29T23:59:59.999999999Z"},
      {at(2000y / 2 / 29, 12h), "2000-02-29T12:00:00Z"},
      {at(1900y / 3 / 1, 0s), "1900-03-01T00:00:00Z"},
      {at(2100y / 2 / 28, 86399s, 100ns), "2100-02-28T23:59:59.0000001Z"},
      {at(1970y / 1 / 1, 0s), "1970-01-01T00:00:00Z"},
      {at(1970y / 1 / 1, 0s, 1ns), "1970-01-01T00:00:00.000000001Z"},
      {at(1969y / 12 / 31, 86399s, 999999999ns), "1969-12-31T23:59:59.999999999Z"},
      {at(2025y / 10 / 9, 8h + 7min + 6s, 500ms), "2025-10-09T08:07:06.5Z"},
      {at(2025y / 10 / 9, 0s, 10ms), "2025-10-09T00:00:00.01Z"},
      {at(2025y / 10 / 9, 0s, 123450us), "2025-10-09T00:00:00.12345Z"},
      {at(2025y / 10 / 9, 0s, 100000010ns), "2025-10-09T00:00:00.10000001Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRFC3339Nano(c.t), c.text);
  EXPECT_EQ(monthStart(at(2024y / 2 / 29, 0s)), "2024-02-01");
  EXPECT_EQ(monthStart(at(1969y / 12 / 31, 86399s, 999999999ns)), "1969-12-01");

  // Against the C library's calendar over instants spread across the range.
  auto reference = [](Time t) {
    int64_t ns = t.time_since_epoch().count();
    int64_t sec = ns / 1000000000, frac = ns % 1000000000;
    if (frac < 0) frac += 1000000000, sec -= 1;
    std::time_t tt = static_cast<std::time_t>(sec);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    if (frac) {
      std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
      std::string f = buf;
      while (f.back() == '0') f.pop_back();
      out += f;
    }
    return out + "Z";
  };
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    int64_t ns = static_cast<int64_t>(x);
    // Every fourth instant on a whole millisecond, so short fractions come up too.
    if (i % 4 == 0) ns -= ns % 1000000;
    Time t{nanoseconds{ns}};
    if (isZero(t)) continue;
    ASSERT_EQ(formatRFC3339Nano(t), reference(t)) << ns;
  }
}

TEST(StoredTime, TimesOutsideTheRangeAreRefused) {
  for (const char* far : {"2262-04-11T23:47:16.854775808Z", "2300-01-01T00:00:00Z",
                          "9999-12-31T23:59:59Z", "1677-09-21T00:12:43.145224192Z",
                          "1500-06-01T00:00:00Z", "0001-01-01T00:00:01Z"}) {
    Time t = now();
    std::string why;
    EXPECT_FALSE(parseRFC3339(far, t, &why)) << far;
    EXPECT_EQ(why, "parsing time \"" + std::string(far) +
                       "\": outside the range of times (1677-09-21 to 2262-04-11)");
  }
  Time t;
  std::string why;
  EXPECT_FALSE(parseRFC3339("yesterday", t, &why));
  EXPECT_EQ(why, "parsing time \"yesterday\": not an RFC 3339 time");
}

TEST(StoredTime, AddingSaturatesAtTheEnds) {
  using namespace std::chrono;
  Time n = now();
  EXPECT_EQ(addSaturating(n, hours(2190000)), kMaxTime);
  EXPECT_EQ(addSaturating(n, nanoseconds::max()), kMaxTime);
  EXPECT_EQ(addSaturating(kMaxTime, 1ns), kMaxTime);
  Time past{sys_days{year{1900} / 1 / 1}};
  EXPECT_EQ(addSaturating(past, -hours(2562047)), kMinTime);
  EXPECT_EQ(addSaturating(past, nanoseconds::min()), kMinTime);
  EXPECT_EQ(addSaturating(kMinTime, -1ns), kMinTime);
  EXPECT_EQ(addSaturating(n, 24h), n + 24h);
  EXPECT_TRUE(isZero(addSaturating(kZeroTime, 24h)));
}

TEST(StoredTime, MonthStart) {
  Time t;
  ASSERT_TRUE(parseRFC3339("2025-03-31T23:59:59Z", t));
  EXPECT_EQ(monthStart(t), "2025-03-01");
  ASSERT_TRUE(parseRFC3339("2025-12-01T00:00:00Z", t));
  EXPECT_EQ(monthStart(t), "2025-12-01");
}

}  // namespace
}  // namespace zanto
