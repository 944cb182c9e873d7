// Cost per client session through the real binary: the session header and
// the upstream's cached prompt tokens land on the usage events, the usage log
// filters by session, the summary sums the cache tokens, and the sessions
// report ranks the sessions.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

#include "support/proxy_fixture.hpp"

namespace zanto::testing {
namespace {

namespace bj = boost::json;

const std::string kChat = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
const std::string kSession = "3b1f6a2c-0d4e-4c1a-9f7e-2b8d5e6a7c90";

// A chat answer whose prompt was mostly read from the upstream's cache.
std::string cachedAnswer() {
  return R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"gpt-upstream",)"
         R"("choices":[{"index":0,"message":{"role":"assistant","content":"ok"},)"
         R"("finish_reason":"stop"}],"usage":{"prompt_tokens":100,"completion_tokens":5,)"
         R"("total_tokens":105,"prompt_tokens_details":{"cached_tokens":80}}})";
}

class UsageSessions : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgres" && !std::getenv("ZANTO_TEST_PG_DSN"))
      GTEST_SKIP() << "PostgreSQL not configured (ZANTO_TEST_PG_DSN)";
  }
};

INSTANTIATE_TEST_SUITE_P(Drivers, UsageSessions, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

TEST_P(UsageSessions, SessionAndCachedTokensShowInTheLogSummaryAndSessionsReport) {
  ProxySetup setup;
  setup.driver = GetParam();
  ProxyFixture f(setup);
  const std::string admin = f.gw->createAdminKey();
  auto get = [&](const std::string& path) {
    auto r = httpGet(f.url(path), {"Authorization: Bearer " + admin});
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return r;
  };
  auto json = [&](const std::string& path) { return bj::parse(get(path).body).as_object(); };

  f.upstream.enqueue(jsonAnswer(200, cachedAnswer(), "/chat/completions"));
  const std::string header = "x-claude-code-session-id: ";
  ASSERT_EQ(f.chat(kChat, {header + " " + kSession + " "}).status, 200);
  ASSERT_EQ(f.chat(kChat, {header + kSession}).status, 200);               // no cache reported
  ASSERT_EQ(f.chat(kChat).status, 200);                                    // no session
  ASSERT_EQ(f.chat(kChat, {header + std::string(129, 's')}).status, 200);  // too long: none
  // A Messages client's session, through the translated path.
  auto messages =
      httpPost(f.url("/v1/messages"),
               R"({"model":"m","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})",
               {"Authorization: Bearer " + f.key, "Content-Type: application/json",
                "anthropic-version: 2023-06-01", header + "other-session"});
  ASSERT_EQ(messages.status, 200) << messages.body;
  ASSERT_EQ(f.waitEvents(5).size(), 5u);

  auto mine = json("/admin/v1/usage?session_id=" + kSession);
  EXPECT_EQ(mine["total"].as_int64(), 2);
  auto& events = mine["events"].as_array();
  ASSERT_EQ(events.size(), 2u);
  // Told apart by content: two events close in time may list either way.
  bool firstCached = events[0].at("CacheReadTokens").is_int64();
  const auto& cached = events[firstCached ? 0 : 1].as_object();
  const auto& plain = events[firstCached ? 1 : 0].as_object();
  EXPECT_EQ(cached.at("SessionID"), bj::value(kSession));
  EXPECT_EQ(cached.at("PromptTokens"), bj::value(100));
  EXPECT_EQ(cached.at("TotalTokens"), bj::value(105));
  EXPECT_EQ(cached.at("CacheReadTokens"), bj::value(80));
  EXPECT_TRUE(cached.at("CacheWriteTokens").is_null());
  EXPECT_TRUE(cached.at("CacheWrite1hTokens").is_null());
  EXPECT_EQ(plain.at("SessionID"), bj::value(kSession));
  EXPECT_TRUE(plain.at("CacheReadTokens").is_null());

  // Events without a valid session say so with null.
  auto all = json("/admin/v1/usage");
  ASSERT_EQ(all["total"].as_int64(), 5);
  int without = 0;
  for (const auto& e : all["events"].as_array()) without += e.at("SessionID").is_null();
  EXPECT_EQ(without, 2);
  EXPECT_EQ(json("/admin/v1/usage?session_id=" + kSession.substr(0, 8))["total"].as_int64(), 0);

  auto summary = json("/admin/v1/usage/summary");
  EXPECT_EQ(summary["cache_read_tokens"].as_int64(), 80);
  EXPECT_EQ(summary["cache_write_tokens"].as_int64(), 0);
  auto sessionSummary = json("/admin/v1/usage/summary?session_id=" + kSession);
  EXPECT_EQ(sessionSummary["requests"].as_int64(), 2);
  EXPECT_EQ(sessionSummary["tokens"].as_int64(), 105 + kFakePromptTokens + kFakeCompletionTokens);

  // Quotas count every input token, cached or not.
  for (int i = 0; i < 200 && f.rollup().RequestsUsed < 5; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(f.rollup().TokensUsed, summary["tokens"].as_int64());

  auto report = get("/admin/v1/usage/sessions");
  const std::string first =
      "{\"sessions\":[{\"session_id\":\"" + kSession +
      "\",\"consumer_id\":\"alice\",\"requests\":2,\"prompt_tokens\":" +
      std::to_string(100 + kFakePromptTokens) +
      ",\"completion_tokens\":" + std::to_string(5 + kFakeCompletionTokens) +
      ",\"total_tokens\":" + std::to_string(105 + kFakePromptTokens + kFakeCompletionTokens) +
      ",\"cache_read_tokens\":80,\"cache_write_tokens\":0,\"first_ts\":\"";
  EXPECT_EQ(report.body.substr(0, first.size()), first) << report.body;
  auto sessions = bj::parse(report.body).at("sessions").as_array();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[1].at("session_id"), bj::value("other-session"));
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)");
  for (const char* k : {"first_ts", "last_ts"})
    EXPECT_TRUE(std::regex_match(std::string(sessions[0].at(k).as_string()), rfc3339)) << k;
  EXPECT_LE(sessions[0].at("first_ts").as_string(), sessions[0].at("last_ts").as_string());

  struct Case {
    std::string query;
    size_t want;
  };
  const Case cases[] = {
      {"limit=1", 1},    {"limit=abc", 2},       {"limit=0", 2},
      {"limit=5000", 2}, {"consumer_id=bob", 0}, {"session_id=other-session", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json("/admin/v1/usage/sessions?" + c.query)["sessions"].as_array().size(), c.want)
        << c.query;
  EXPECT_EQ(get("/admin/v1/usage/sessions?consumer_id=bob").body, "{\"sessions\":[]}\n");
}

}  // namespace
}  // namespace zanto::testing
