// The store's plain functions: no database involved.

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "store_fixture.hpp"

namespace zanto::store::test {
namespace {

struct IdCase {
  const char* in;
  const char* want;
};

TEST(ValidateFields, IDsMustBeAddressableAndTextsBounded) {
  // The ID rule allows slashes and "../x"; only the whole values "." and ".." are rejected,
  // together with empty, over-long, invalid or control-character input.
  const std::string idRule =
      " must be 1 to 128 bytes of UTF-8 without control characters, and not \".\" or \"..\"";
  struct Case {
    std::string value;
    FieldRule rule;
    std::string error;  // empty: accepted
  } cases[] = {
      {"meta/llama-3", FieldRule::ID, ""},
      {"../x", FieldRule::ID, ""},
      {"caf\xC3\xA9 team", FieldRule::ID, ""},
      {std::string(128, 'a'), FieldRule::ID, ""},
      {std::string(129, 'a'), FieldRule::ID, "f" + idRule},
      {"", FieldRule::ID, "f" + idRule},
      {"", FieldRule::OptionalID, ""},
      {".", FieldRule::OptionalID, "f" + idRule},
      {"..", FieldRule::ID, "f" + idRule},
      {"...", FieldRule::ID, ""},
      {std::string("a\0b", 3), FieldRule::ID, "f" + idRule},
      {"a\tb", FieldRule::ID, "f" + idRule},
      {"a\x7f", FieldRule::ID, "f" + idRule},
      {"a\xC2\x85", FieldRule::ID, "f" + idRule},  // C1 control
      {"a\xff", FieldRule::ID, "f" + idRule},
      {"", FieldRule::Name, ""},
      {"two\nlines\tand tabs", FieldRule::Name, ""},
      {std::string(256, 'n'), FieldRule::Name, ""},
      {std::string(257, 'n'), FieldRule::Name, "f must be at most 256 bytes of UTF-8 without NUL"},
      {std::string("a\0", 2), FieldRule::Name, "f must be at most 256 bytes of UTF-8 without NUL"},
      {"\xff", FieldRule::Name, "f must be at most 256 bytes of UTF-8 without NUL"},
      {std::string(4096, 'd'), FieldRule::Description, ""},
      {std::string(4097, 'd'), FieldRule::Description,
       "f must be at most 4096 bytes of UTF-8 without NUL"},
  };
  for (const auto& c : cases) {
    // Each entry is a field name, its value and a rule. The error message starts with the field
    // name, here "f".
    auto st = ValidateFields({{"f", c.value, c.rule}});
    EXPECT_EQ(st ? std::string() : st.error().message, c.error) << quote(c.value);
  }
  // The first field that fails is the one named.
  auto st = ValidateFields({{"id", "ok", FieldRule::ID},
                            {"name", std::string(300, 'x'), FieldRule::Name},
                            {"other", ".", FieldRule::ID}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message.rfind("name must", 0), 0u);
}

TEST(PublicModelID, Forms) {
  // The public form trims spaces, including those after a slash, and drops a slash-separated
  // prefix in any case. It then adds the lowercase prefix. A dash form without a slash is kept
  // whole and prefixed again, and empty or blank input stays empty.
  const IdCase cases[] = {
      {"gpt-4o", "zanto/gpt-4o"},
      {"ZANTO/gpt-4o", "zanto/gpt-4o"},
      {"zanto-ai/ gpt", "zanto/gpt"},
      {"zanto-gpt", "zanto/zanto-gpt"},
      {"", ""},
      {"   ", ""},
      {"  gpt-4o\t", "zanto/gpt-4o"},
      {"zanto-ai", "zanto/zanto-ai"},
      {"Zanto-AI/x", "zanto/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(PublicModelID(c.in), c.want) << quote(c.in);
}

TEST(StripModelPrefix, Forms) {
  // Unlike the public form, stripping also removes the dash form, except when the whole remainder
  // is the longer prefix word or starts with it. UsageModelID gives the same result in every case.
  const IdCase cases[] = {
      {"zanto/gpt", "gpt"},
      {"Zanto-AI/gpt", "gpt"},
      {"zanto-gpt", "gpt"},
      {"zanto-ai-mini", "zanto-ai-mini"},
      {"zanto-ai", "zanto-ai"},
      {"zanto/", ""},
      {" zanto/ gpt ", "gpt"},
      {"gpt-4o", "gpt-4o"},
      {"", ""},
      {"ZANTO-x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripModelPrefix(c.in), c.want) << quote(c.in);
    EXPECT_EQ(UsageModelID(c.in), c.want) << quote(c.in);
  }
}

TEST(Last4OfKey, KeepsLastFourCharacters) {
  // Keys of four characters or fewer are returned whole.
  EXPECT_EQ(Last4OfKey("sk-abcdef1234"), "1234");
  EXPECT_EQ(Last4OfKey("abcd"), "abcd");
  EXPECT_EQ(Last4OfKey("ab"), "ab");
  EXPECT_EQ(Last4OfKey(""), "");
  // Cut between characters, never inside one.
  EXPECT_EQ(Last4OfKey("sk-\xc3\xa9t\xc3\xa9\xe2\x82\xac"), "\xc3\xa9t\xc3\xa9\xe2\x82\xac");
  EXPECT_EQ(Last4OfKey("key-\xf0\x9f\x94\x91\xf0\x9f\x94\x91"), "y-\xf0\x9f\x94\x91\xf0\x9f\x94\x91");
  EXPECT_EQ(Last4OfKey("\xc3\xa9\xc3\xa9"), "\xc3\xa9\xc3\xa9");
  // Bytes that are not UTF-8 cannot reach a text column as they are.
  EXPECT_EQ(Last4OfKey("abc\xff"), "abc\xef\xbf\xbd");
  EXPECT_EQ(Last4OfKey("sk-12\xe2\x82"), "12\xef\xbf\xbd\xef\xbf\xbd");
  // The default credential ID is the provider ID plus "-default", matching the "p-default"
  // credential used in the catalogue tests.
  EXPECT_EQ(defaultCredentialID("openai"), "openai-default");
}

TEST(ValidateConsumerKind, OnlyTheThreeExactKinds) {
  for (const char* ok : {"human", "system", "agent"}) EXPECT_TRUE(ValidateConsumerKind(ok)) << ok;
  // Matching is exact, so an empty kind, a different letter case or a trailing space all fail.
  for (const char* bad : {"", "robot", "Human", "agent "}) {
    auto st = ValidateConsumerKind(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message,
              "consumer kind " + quote(bad) + " is invalid (use human, system, or agent)");
  }
}

TEST(MonthWindowStart, FirstDayOfTheMonth) {
  // The result is the date text of the month's first day. The last second of a month and a leap
  // day both map to day one.
  EXPECT_EQ(MonthWindowStart(at(2025, 3, 31, 23, 59, 59)), "2025-03-01");
  EXPECT_EQ(MonthWindowStart(at(2025, 12, 1)), "2025-12-01");
  EXPECT_EQ(MonthWindowStart(at(2024, 2, 29, 12)), "2024-02-01");
}

// Only the exact driver name "postgres" rewrites placeholders, numbering each "?" from 1 in order.
// The eleven-placeholder case shows numbering past 9.
TEST(Rebind, NumbersPlaceholdersForPostgresOnly) {
  EXPECT_EQ(rebind("postgres", "a = ? AND b = ?"), "a = $1 AND b = $2");
  EXPECT_EQ(rebind("sqlite", "a = ? AND b = ?"), "a = ? AND b = ?");
  EXPECT_EQ(rebind("postgres", "x IN (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
            "x IN ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)");
  EXPECT_EQ(rebind("postgres", "SELECT 1"), "SELECT 1");
  EXPECT_EQ(rebind("Postgres", "?"), "?");
}

TEST(ParseTime, StoredFormsAndGarbage) {
  EXPECT_EQ(parseTime("2025-01-01T00:00:00Z"), at(2025, 1, 1));
  EXPECT_EQ(parseTime("2025-03-04T05:06:07.12Z"), at(2025, 3, 4, 5, 6, 7) + 120ms);
  EXPECT_EQ(parseTime("2025-03-04T05:06:07.123456789Z"),
            at(2025, 3, 4, 5, 6, 7) + std::chrono::nanoseconds(123456789));
  // An offset is converted to UTC: 07:06:07 at +02:00 equals 05:06:07Z.
  EXPECT_EQ(parseTime("2025-03-04T07:06:07+02:00"), at(2025, 3, 4, 5, 6, 7));
  // Unparseable text, a date without a time, and an out-of-range month all yield kZeroTime instead
  // of an error.
  for (const char* bad : {"yesterday", "", "2025-01-01", "2025-13-01T00:00:00Z"})
    EXPECT_EQ(parseTime(bad), kZeroTime) << bad;
}

TEST(NowUTC, StoredFormRoundTrips) {
  Time before = now();
  std::string s = nowUTC();
  Time after = now();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back(), 'Z');
  EXPECT_EQ(s.find('+'), std::string::npos);
  // No trailing zeros in the fraction.
  if (s.find('.') != std::string::npos) {
    // The character before 'Z' is the last fraction digit, so it must not be '0'.
    EXPECT_NE(s[s.size() - 2], '0') << s;
  }
  Time t = parseTime(s);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  // Parsing the text lands between the two clock readings, and formatting it again reproduces the
  // same text exactly.
  EXPECT_EQ(formatRFC3339Nano(t), s);
}

}  // namespace
}  // namespace zanto::store::test
