// Per-minute and concurrency limits with the real binary: refusals are 429s
// with Retry-After and the rate-limit headers of the client's API, successful
// answers tell what is left, and a monthly quota tells clients not to retry.

#include <gtest/gtest.h>
#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <thread>

#include "common/time.hpp"
#include "support/proxy_fixture.hpp"

namespace zanto::testing {
namespace {

const std::string kChat = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
const std::string kMessages =
    R"({"model":"m","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";

struct Call {
  std::string path;  // "/v1/chat/completions" or "/v1/messages"
  std::string body;
};
const Call kChatCall{"/v1/chat/completions", kChat};
const Call kMessagesCall{"/v1/messages", kMessages};

HttpResult send(const ProxyFixture& f, const std::string& key, const Call& c) {
  return httpPost(f.url(c.path), c.body,
                  {"Authorization: Bearer " + key, "Content-Type: application/json",
                   "anthropic-version: 2023-06-01"});
}

std::string errorMessage(const HttpResult& r) {
  std::smatch m;
  static const std::regex re(R"re("message":"([^"]*)")re");
  return std::regex_search(r.body, m, re) ? m[1].str() : "";
}

long retryAfter(const HttpResult& r) {
  std::string v = r.header("Retry-After");
  return v.empty() ? -1 : std::stol(v);
}

void run(const ProxyFixture& f, std::vector<std::string> args) {
  auto r = f.gw->cli(std::move(args));
  ASSERT_EQ(r.status, 0) << r.err;
}

TEST(RateLimitsE2E, RequestsPerMinuteRefusalCarriesEachAPIsHeaders) {
  ProxyFixture f;
  run(f, {"consumer", "quota", "set", "--id", "alice", "--rpm", "2"});
  run(f, {"consumer", "create", "--id", "bob", "--name", "Bob"});
  run(f, {"consumer", "quota", "set", "--id", "bob", "--rpm", "2"});
  std::string bob = f.gw->createConsumerKey("bob");
  f.gw->settle();

  // OpenAI paths: x-ratelimit-*, reset as a duration.
  auto first = send(f, f.key, kChatCall);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("x-ratelimit-limit-requests"), "2");
  EXPECT_EQ(first.header("x-ratelimit-remaining-requests"), "1");
  EXPECT_TRUE(
      std::regex_match(first.header("x-ratelimit-reset-requests"), std::regex(R"(\d+(\.\d+)?s)")))
      << first.header("x-ratelimit-reset-requests");
  EXPECT_FALSE(first.hasHeader("x-ratelimit-limit-tokens"));  // no token limit set
  EXPECT_EQ(send(f, f.key, kChatCall).header("x-ratelimit-remaining-requests"), "0");
  auto refused = send(f, f.key, kChatCall);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body,
            "{\"error\":{\"code\":\"too_many_requests\",\"message\":\"requests per minute limit of "
            "2 reached\",\"type\":\"invalid_request_error\"}}\n");
  // One request comes back every 30 s.
  EXPECT_GE(retryAfter(refused), 28);
  EXPECT_LE(retryAfter(refused), 30);
  EXPECT_EQ(refused.header("x-ratelimit-remaining-requests"), "0");
  EXPECT_FALSE(refused.hasHeader("x-should-retry"));
  EXPECT_EQ(f.upstream.requestCount(), 2u);

  // Messages paths: anthropic-ratelimit-*, reset as an RFC 3339 time.
  auto ok = send(f, bob, kMessagesCall);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.header("anthropic-ratelimit-requests-limit"), "2");
  EXPECT_EQ(ok.header("anthropic-ratelimit-requests-remaining"), "1");
  Time reset{};
  ASSERT_TRUE(parseRFC3339(ok.header("anthropic-ratelimit-requests-reset"), reset))
      << ok.header("anthropic-ratelimit-requests-reset");
  EXPECT_GT(reset, now());
  EXPECT_LT(reset, now() + std::chrono::seconds(62));
  EXPECT_FALSE(ok.hasHeader("x-ratelimit-limit-requests"));
  ASSERT_EQ(send(f, bob, kMessagesCall).status, 200);
  auto refusedMessages = send(f, bob, kMessagesCall);
  EXPECT_EQ(refusedMessages.status, 429);
  EXPECT_EQ(
      refusedMessages.body,
      R"({"error":{"message":"requests per minute limit of 2 reached","type":"rate_limit_error"},"type":"error"})"
      "\n");
  EXPECT_GE(retryAfter(refusedMessages), 28);
  EXPECT_EQ(refusedMessages.header("anthropic-ratelimit-requests-remaining"), "0");

  // Embeddings and Responses are OpenAI paths too.
  run(f, {"consumer", "create", "--id", "carol", "--name", "Carol"});
  run(f, {"consumer", "quota", "set", "--id", "carol", "--rpm", "5"});
  std::string carol = f.gw->createConsumerKey("carol");
  f.gw->settle();
  for (const Call& c : {Call{"/v1/embeddings", R"({"model":"m","input":"hi"})"},
                        Call{"/v1/responses", R"({"model":"m","input":"hi"})"}}) {
    SCOPED_TRACE(c.path);
    auto r = send(f, carol, c);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("x-ratelimit-limit-requests"), "5");
    EXPECT_FALSE(r.hasHeader("anthropic-ratelimit-requests-limit"));
  }

  // Refusals are in the usage log with their reason.
  auto events = f.waitEvents(8);
  int refusedEvents = 0;
  for (const auto& e : events)
    if (e.Verdict == "blocked" && e.BlockedReason == "requests per minute limit of 2 reached")
      ++refusedEvents;
  EXPECT_EQ(refusedEvents, 2);
}

TEST(RateLimitsE2E, StreamsAndPassThroughCarryTheGatewaysOwnLimits) {
  // The upstream speaks the Messages API and sends its own rate-limit headers
  // (those of the gateway's key): a limited consumer sees the gateway's.
  ProxyFixture f({.kind = "anthropic_messages"});
  run(f, {"consumer", "quota", "set", "--id", "alice", "--rpm", "5", "--tpm", "900"});
  f.gw->settle();
  const std::string message =
      R"({"id":"msg_01","type":"message","role":"assistant","model":"gpt-upstream",)"
      R"("content":[{"type":"text","text":"Hello"}],"stop_reason":"end_turn",)"
      R"("stop_sequence":null,"usage":{"input_tokens":10,"output_tokens":4}})";
  ScriptedAnswer a = jsonAnswer(200, message);
  a.headers.push_back({"anthropic-ratelimit-requests-limit", "4000"});
  a.headers.push_back({"anthropic-ratelimit-requests-remaining", "3999"});
  a.headers.push_back({"anthropic-ratelimit-input-tokens-limit", "400000"});
  f.upstream.enqueue(a);
  auto r = httpPost(
      f.url("/v1/messages"), kMessages,
      {"x-api-key: " + f.key, "anthropic-version: 2023-06-01", "Content-Type: application/json"});
  ASSERT_EQ(r.status, 200) << r.body;
  int limits = 0;
  for (const auto& [name, value] : r.headers)
    if (strcasecmp(name.c_str(), "anthropic-ratelimit-requests-limit") == 0) ++limits;
  EXPECT_EQ(limits, 1);
  EXPECT_EQ(r.header("anthropic-ratelimit-requests-limit"), "5");
  EXPECT_EQ(r.header("anthropic-ratelimit-requests-remaining"), "4");
  EXPECT_EQ(r.header("anthropic-ratelimit-tokens-limit"), "900");
  // What the gateway does not limit still comes from the upstream.
  EXPECT_EQ(r.header("anthropic-ratelimit-input-tokens-limit"), "400000");

  // A stream has the headers before its first byte.
  ProxyFixture g;
  run(g, {"consumer", "quota", "set", "--id", "alice", "--rpm", "5", "--tpm", "900"});
  g.gw->settle();
  const std::string stream =
      R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  ASSERT_EQ(send(g, g.key, {"/v1/chat/completions", stream}).status, 200);
  g.waitEvents(1);
  auto s = send(g, g.key, {"/v1/chat/completions", stream});
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(s.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(s.header("x-ratelimit-remaining-requests"), "3");
  EXPECT_EQ(s.header("x-ratelimit-limit-tokens"), "900");
  // The first stream's 19 tokens are spent (a little has come back since).
  long left = std::stol(s.header("x-ratelimit-remaining-tokens"));
  EXPECT_GE(left, 881);
  EXPECT_LT(left, 900);
}

TEST(RateLimitsE2E, TokensPerMinuteRefusesOnceALargeAnswerSpentTheMinute) {
  ProxyFixture f;
  run(f, {"consumer", "quota", "set", "--id", "alice", "--tpm", "1000"});
  f.gw->settle();
  // Admitted with the whole minute left; its answer spends 3000 tokens.
  f.upstream.enqueue(jsonAnswer(200, chatCompletionJSON("gpt-upstream", "long", 1000, 2000)));
  auto big = send(f, f.key, kChatCall);
  ASSERT_EQ(big.status, 200) << big.body;
  EXPECT_EQ(big.header("x-ratelimit-limit-tokens"), "1000");
  EXPECT_EQ(big.header("x-ratelimit-remaining-tokens"), "1000");
  f.waitEvents(1);
  auto refused = send(f, f.key, kChatCall);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(errorMessage(refused), "tokens per minute limit of 1000 reached");
  // 2000 tokens below zero at 1000 a minute: two minutes.
  EXPECT_GE(retryAfter(refused), 115);
  EXPECT_LE(retryAfter(refused), 121);
  EXPECT_EQ(refused.header("x-ratelimit-remaining-tokens"), "0");
  EXPECT_TRUE(std::regex_match(refused.header("x-ratelimit-reset-tokens"),
                               std::regex(R"(2m\d+(\.\d+)?s|3m0s)")))
      << refused.header("x-ratelimit-reset-tokens");
  EXPECT_EQ(f.upstream.requestCount(), 1u);
}

TEST(RateLimitsE2E, ConcurrencyCapAdmitsNAndReleasesOnEveryEnd) {
  constexpr int kCap = 3, kClients = 8;
  ProxyFixture f;
  run(f, {"consumer", "quota", "set", "--id", "alice", "--max-in-flight", std::to_string(kCap)});
  f.gw->settle();
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < kCap; ++i) {
    auto a = jsonAnswer(200, chatCompletionJSON("gpt-upstream", "slow"));
    a.headerGate = gate;
    f.upstream.enqueue(std::move(a));
  }
  std::atomic<int> ok{0}, refused{0}, other{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      auto r = send(f, f.key, kChatCall);
      if (r.status == 200) {
        ++ok;
      } else if (r.status == 429 &&
                 errorMessage(r) ==
                     "concurrent request limit of " + std::to_string(kCap) + " reached" &&
                 retryAfter(r) == 1) {
        ++refused;
      } else {
        ++other;
        ADD_FAILURE() << r.status << " " << r.body << r.error;
      }
    });
  }
  for (int i = 0; i < 3000 && refused + other < kClients - kCap; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(refused.load(), kClients - kCap);
  EXPECT_TRUE(f.upstream.waitUntil([&] { return f.upstream.requestCount() >= kCap; }));
  gate->open();
  for (auto& c : clients) c.join();
  EXPECT_EQ(ok.load(), kCap);
  EXPECT_EQ(f.upstream.requestCount(), static_cast<size_t>(kCap));

  // Places come back on errors and on clients that leave, too.
  f.upstream.enqueue(jsonAnswer(400, R"({"error":{"message":"bad"}})"));
  EXPECT_EQ(send(f, f.key, kChatCall).status, 400);
  auto held = std::make_shared<Gate>();
  auto slow = jsonAnswer(200, chatCompletionJSON("gpt-upstream", "never read"));
  slow.headerGate = held;
  f.upstream.enqueue(std::move(slow));
  {
    RawClient leaving(f.gw->port(), rawPost("/v1/chat/completions", kChat, f.auth()));
    EXPECT_TRUE(f.upstream.waitUntil([&] { return f.upstream.requestCount() >= kCap + 2u; }));
  }
  held->open();
  // Every place is free again: kCap held at once are all admitted.
  auto again = std::make_shared<Gate>();
  for (int i = 0; i < kCap; ++i) {
    auto a = jsonAnswer(200, chatCompletionJSON("gpt-upstream", "again"));
    a.headerGate = again;
    f.upstream.enqueue(std::move(a));
  }
  size_t before = f.upstream.requestCount();
  std::vector<std::thread> second;
  std::atomic<int> secondOK{0};
  for (int i = 0; i < kCap; ++i)
    second.emplace_back([&] {
      // The leaving client's request may take a moment to end.
      for (int attempt = 0; attempt < 50; ++attempt) {
        auto r = send(f, f.key, kChatCall);
        if (r.status == 200) {
          ++secondOK;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  EXPECT_TRUE(f.upstream.waitUntil([&] { return f.upstream.requestCount() >= before + kCap; }));
  again->open();
  for (auto& t : second) t.join();
  EXPECT_EQ(secondOK.load(), kCap);
}

class ProjectLimits : public ::testing::TestWithParam<std::string> {};

TEST_P(ProjectLimits, ApplyToAllTheProjectsConsumersAndAreManagedByTheAdminAPI) {
  if (GetParam() == "postgres" && !std::getenv("ZANTO_TEST_PG_DSN"))
    GTEST_SKIP() << "no PostgreSQL";
  ProxyFixture f(ProxySetup{.driver = GetParam()});
  std::string admin = f.gw->createAdminKey();
  auto adminCall = [&](std::string method, std::string path, std::string body = "") {
    HttpCall c;
    c.method = std::move(method);
    c.url = f.url(path);
    c.headers = {"Authorization: Bearer " + admin, "Content-Type: application/json"};
    c.body = std::move(body);
    c.hasBody = !c.body.empty();
    return httpDo(c);
  };
  run(f, {"project", "create", "--id", "team", "--name", "Team"});
  run(f, {"consumer", "create", "--id", "bob", "--name", "Bob", "--project", "team"});
  run(f, {"consumer", "create", "--id", "carol", "--name", "Carol", "--project", "team"});
  std::string bob = f.gw->createConsumerKey("bob");
  std::string carol = f.gw->createConsumerKey("carol");

  struct AdminCase {
    std::string method, path, body;
    long status;
    std::string answer;
  } cases[] = {
      {"GET", "/admin/v1/projects/team/limits", "", 200, "{\"limits\":null}\n"},
      {"PUT", "/admin/v1/projects/team/limits", R"({"requests_per_minute":-1})", 400,
       "requests_per_minute must be 0 or more"},
      {"PUT", "/admin/v1/projects/team/limits", R"({"max_in_flight":"2"})", 400,
       "invalid json body"},
      {"PUT", "/admin/v1/projects/nope/limits", R"({"requests_per_minute":2})", 404,
       "project \\\"nope\\\" does not exist"},
      {"GET", "/admin/v1/projects/nope/limits", "", 404, "does not exist"},
      {"PUT", "/admin/v1/consumers/alice/quota", R"({"tokens_per_minute":-5})", 400,
       "tokens_per_minute must be 0 or more"},
      {"PUT", "/admin/v1/consumers/alice/quota",
       R"({"max_tokens":100000,"requests_per_minute":50,"tokens_per_minute":null,"max_in_flight":4})",
       200,
       "{\"consumer_id\":\"alice\",\"window\":\"month\",\"max_tokens\":100000,"
       "\"requests_per_minute\":50,\"max_in_flight\":4}\n"},
      {"GET", "/admin/v1/consumers/alice/quota", "", 200,
       "{\"quota\":{\"consumer_id\":\"alice\",\"window\":\"month\",\"max_tokens\":100000,"
       "\"requests_per_minute\":50,\"max_in_flight\":4}}\n"},
      {"PUT", "/admin/v1/projects/team/limits", R"({"requests_per_minute":3})", 200,
       "{\"project_id\":\"team\",\"requests_per_minute\":3}\n"},
      {"GET", "/admin/v1/projects/team/limits", "", 200,
       "{\"limits\":{\"project_id\":\"team\",\"requests_per_minute\":3}}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto r = adminCall(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.answer);
    } else {
      EXPECT_NE(r.body.find(c.answer), std::string::npos) << r.body;
    }
  }
  f.gw->settle();

  // Three a minute for bob and carol together; alice is not in the project.
  EXPECT_EQ(send(f, bob, kChatCall).status, 200);
  EXPECT_EQ(send(f, carol, kChatCall).status, 200);
  auto third = send(f, bob, kChatCall);
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(third.header("x-ratelimit-remaining-requests"), "0");
  auto refused = send(f, carol, kChatCall);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(errorMessage(refused), "requests per minute limit of 3 reached for project team");
  EXPECT_GE(retryAfter(refused), 1);
  EXPECT_EQ(send(f, f.key, kChatCall).status, 200);

  // Cleared (twice: nothing left to clear is fine), the project limits nothing.
  EXPECT_EQ(adminCall("DELETE", "/admin/v1/projects/team/limits").status, 204);
  EXPECT_EQ(adminCall("DELETE", "/admin/v1/projects/team/limits").status, 204);
  EXPECT_EQ(adminCall("DELETE", "/admin/v1/projects/nope/limits").status, 404);
  f.gw->settle();
  EXPECT_EQ(send(f, carol, kChatCall).status, 200);

  // The CLI sets and clears the same limits.
  run(f, {"project", "limits", "set", "--id", "team", "--max-in-flight", "0"});
  f.gw->settle();
  auto zero = send(f, bob, kChatCall);
  EXPECT_EQ(zero.status, 429);
  EXPECT_EQ(errorMessage(zero), "concurrent request limit of 0 reached for project team");
  EXPECT_EQ(zero.header("x-should-retry"), "false");  // waiting cannot help
  run(f, {"project", "limits", "clear", "--id", "team"});
  f.gw->settle();
  EXPECT_EQ(send(f, bob, kChatCall).status, 200);
  auto bad = f.gw->cli({"project", "limits", "set", "--id", "team", "--rpm", "-3"});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("invalid --rpm"), std::string::npos) << bad.err;
}

INSTANTIATE_TEST_SUITE_P(Drivers, ProjectLimits, ::testing::Values("sqlite", "postgres"));

TEST(RateLimitsE2E, MonthlyQuotaRefusalTellsClientsNotToRetry) {
  ProxyFixture f;
  run(f,
      {"consumer", "quota", "set", "--id", "alice", "--max-tokens", "1000", "--max-requests", "0"});
  f.gw->settle();
  for (const auto& c : {kChatCall, kMessagesCall}) {
    SCOPED_TRACE(c.path);
    auto r = send(f, f.key, c);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(errorMessage(r), "monthly request quota exceeded");
    EXPECT_EQ(r.header("x-should-retry"), "false");
    EXPECT_FALSE(r.hasHeader("Retry-After"));
  }
}

}  // namespace
}  // namespace zanto::testing
