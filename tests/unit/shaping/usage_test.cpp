// Token usage from whole answers and from captured event streams.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "shaping/shaping.hpp"
#include "test_json.hpp"

namespace zanto::shaping {
// Readable failures.
void PrintTo(const Usage& u, std::ostream* os) {
  auto opt = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "-"; };
  *os << "{" << u.Prompt << ", " << u.Completion << ", " << u.Total << ", read " << opt(u.CacheRead)
      << ", write " << opt(u.CacheWrite) << " (1h " << opt(u.CacheWrite1h) << ")}";
}
}  // namespace zanto::shaping

namespace zanto::shaping::test {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Num, ReadsEveryNumberKind) {
  const std::pair<const char*, double> cases[] = {
      {"5", 5},     {"-7", -7},    {"18446744073709551615", 18446744073709551615.0},
      {"1.5", 1.5}, {R"("5")", 0}, {"true", 0},
      {"null", 0},  {"[1]", 0},    {R"({"a":1})", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(num(val(text)), want) << text;
}

TEST(ParseUsageFromResponse, Bodies) {
  struct Case {
    const char* body;
    Usage want;
  } cases[] = {
      {R"({"id":"x","usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})",
       {10, 5, 15}},
      {R"({"usage":{"prompt_tokens":10.9,"completion_tokens":-2.7,"total_tokens":1e2}})",
       {10, -2, 100}},
      {R"({"usage":{"prompt_tokens":4}})", {4, 0, 0}},
      {R"({"usage":{"prompt_tokens":"4","completion_tokens":true,"total_tokens":null}})",
       {0, 0, 0}},
      {R"({"usage":{"prompt_tokens":1e30,"completion_tokens":-1e30,"total_tokens":9223372036854775807}})",
       {kMax, kMin, kMax}},
      {R"({"usage":null})", {}},
      {R"({"usage":[1,2]})", {}},
      {R"({"data":{"usage":{"prompt_tokens":1}}})", {}},
      {R"([{"usage":{"prompt_tokens":1}}])", {}},
      {R"({"usage":{"prompt_tokens":1}} trailing)", {}},
      {R"({"usage":{"prompt_tokens":1})", {}},
      {"", {}},
      // Spellings the quick check must not pass over.
      {R"({"\u0075sage":{"prompt_tokens":2}})", {2, 0, 0}},
      {"{\"usage\" \t:\r\n {\"total_tokens\":3}}", {0, 0, 3}},
      {R"({"usage":null,"usage":{"prompt_tokens":6}})", {6, 0, 0}},
      // ... and ones it may skip: the pattern only inside a string.
      {R"({"content":"usage\": {\"prompt_tokens\":5}"})", {}},
      {R"({"my_usage":{"prompt_tokens":5}})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseUsageFromResponse(c.body), c.want) << c.body;
}

Usage cached(int64_t p, int64_t c, std::optional<int64_t> read, std::optional<int64_t> write,
             std::optional<int64_t> write1h = std::nullopt) {
  Usage u{p, c, p + c};
  u.CacheRead = read;
  u.CacheWrite = write;
  u.CacheWrite1h = write1h;
  return u;
}

// Prompt counts every input token, cached or not; the cache fields say how
// many of them the cache read or wrote, unset when the answer did not say.
TEST(ParseUsageFromResponse, PromptCacheTokens) {
  struct Case {
    const char* body;
    Usage want;
  } cases[] = {
      {R"({"usage":{"prompt_tokens":100,"completion_tokens":5,"total_tokens":105,)"
       R"("prompt_tokens_details":{"cached_tokens":80}}})",
       cached(100, 5, 80, std::nullopt)},
      // DeepSeek's own names for the cache split.
      {R"({"usage":{"prompt_tokens":100,"completion_tokens":5,"total_tokens":105,)"
       R"("prompt_cache_hit_tokens":64,"prompt_cache_miss_tokens":36}})",
       cached(100, 5, 64, std::nullopt)},
      {R"({"type":"message","usage":{"input_tokens":10,"output_tokens":4,)"
       R"("cache_creation_input_tokens":200,"cache_read_input_tokens":3000,)"
       R"("cache_creation":{"ephemeral_5m_input_tokens":150,"ephemeral_1h_input_tokens":50}}})",
       cached(3210, 4, 3000, 200, 50)},
      {R"({"type":"message","usage":{"input_tokens":7,"output_tokens":2}})",
       cached(7, 2, std::nullopt, std::nullopt)},
      {R"({"type":"message","usage":{"input_tokens":7,"output_tokens":2,)"
       R"("cache_creation_input_tokens":0,"cache_read_input_tokens":0}})",
       cached(7, 2, 0, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseUsageFromResponse(c.body), c.want) << c.body;
}

// message_start brings the input side, each message_delta the totals so far.
TEST(ParseUsageFromSSE, MessagesEventStream) {
  const std::string stream =
      "event: message_start\n"
      R"(data: {"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":12,)"
      R"("cache_creation_input_tokens":0,"cache_read_input_tokens":900,"output_tokens":1}}})"
      "\n\nevent: content_block_delta\n"
      R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi"}})"
      "\n\nevent: message_delta\n"
      R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":15}})"
      "\n\nevent: message_stop\n"
      R"(data: {"type":"message_stop"})"
      "\n\n";
  EXPECT_EQ(ParseUsageFromSSE(stream), cached(912, 15, 900, 0));
  SSEUsageScanner bytes;
  for (char c : stream) bytes.feed(std::string_view(&c, 1));
  EXPECT_EQ(bytes.finish(), cached(912, 15, 900, 0));
}

TEST(ParseUsageFromSSE, Streams) {
  const std::string chunk =
      R"({"id":"c","choices":[{"index":0,"delta":{"content":"hi"}}],"usage":null})";
  const std::string usage =
      R"({"id":"c","choices":[],"usage":{"prompt_tokens":11,"completion_tokens":7,"total_tokens":18}})";
  struct Case {
    const char* name;
    std::string stream;
    Usage want;
  } cases[] = {
      {"usage chunk then DONE",
       "data: " + chunk + "\n\ndata: " + chunk + "\n\ndata: " + usage + "\n\ndata: [DONE]\n\n",
       {11, 7, 18}},
      {"no usage chunk", "data: " + chunk + "\n\ndata: [DONE]\n\n", {}},
      {"empty", "", {}},
      {"the last usage wins",
       R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})"
       "\n\ndata: " +
           usage + "\n\n",
       {11, 7, 18}},
      {"an all-zero usage does not replace",
       "data: " + usage + "\n\n" +
           R"(data: {"usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})" + "\n\n",
       {11, 7, 18}},
      {"one non-zero number replaces all three",
       "data: " + usage + "\n\n" + R"(data: {"usage":{"total_tokens":5}})" + "\n\n",
       {0, 0, 5}},
      {"CRLF, blanks around and no blank after the colon",
       "event: chunk\r\n  data:" + usage + "  \r\n\r\n",
       {11, 7, 18}},
      {"no final line feed", "data: " + usage, {11, 7, 18}},
      {"comments, other fields and broken JSON ignored",
       ": ping\nid: 4\nretry: 10\ndata: {not json\ndata: " + usage +
           "\ndata: {\"usage\":{\"prompt_tokens\":\ndata: [DONE]\n",
       {11, 7, 18}},
      {"only lines that begin with data:",
       "xdata: " + usage + "\nevent: data: " + usage + "\n",
       {}},
      {"DONE in the middle does not end the reading",
       "data: [DONE]\ndata: " + usage + "\n",
       {11, 7, 18}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseUsageFromSSE(c.stream), c.want) << c.name;
}

}  // namespace
}  // namespace zanto::shaping::test

namespace zanto::shaping {
namespace {

TEST(SSEUsageScanner, PiecesGiveTheSameResultAsTheWholeStream) {
  const std::string stream =
      ": comment\r\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"
      "data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4,\"total_tokens\":7}}\r\n\n"
      "data: {\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":0,\"total_tokens\":0}}\n\n"
      "data: [DONE]\n\n"
      "data: {\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":1}}";  // last line, no line feed
  const Usage whole = ParseUsageFromSSE(stream);
  EXPECT_EQ(whole, (Usage{5, 1, 0}));
  for (size_t size : {1u, 2u, 3u, 7u, 16u, 64u}) {
    SSEUsageScanner s;
    for (size_t i = 0; i < stream.size(); i += size)
      s.feed(std::string_view(stream).substr(i, size));
    EXPECT_EQ(s.finish(), whole) << size;
  }
  SSEUsageScanner empty;
  EXPECT_EQ(empty.finish(), (Usage{}));
}

TEST(SSEUsageScanner, LinesOverTheLimitAreSkippedNotHeld) {
  const std::string usage =
      "data: {\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":3,\"total_tokens\":5}}\n";
  // A line longer than the limit, fed in pieces, holding a usage object that
  // is never read; then a normal usage line.
  const std::string huge = "data: {\"usage\":{\"total_tokens\":99},\"pad\":\"" +
                           std::string(SSEUsageScanner::kMaxLine, 'x') + "\"}\n";
  SSEUsageScanner s;
  for (size_t i = 0; i < huge.size(); i += 64 * 1024)
    s.feed(std::string_view(huge).substr(i, 64 * 1024));
  s.feed(usage);
  EXPECT_EQ(s.finish(), (Usage{2, 3, 5}));
  // The same without a final line feed: skipped at the end too.
  SSEUsageScanner t;
  t.feed(usage);
  t.feed(std::string_view(huge).substr(0, huge.size() - 1));
  EXPECT_EQ(t.finish(), (Usage{2, 3, 5}));
}

}  // namespace
}  // namespace zanto::shaping
