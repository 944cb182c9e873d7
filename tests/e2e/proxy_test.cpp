// Chat completions, embeddings and the model list through the real binary
// and a fake upstream, checked in the answers and in the stored usage.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <thread>

#include "support/proxy_fixture.hpp"

namespace zanto::testing {
namespace {

namespace bj = boost::json;

const std::string kChat = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";

std::string errorJSON(const std::string& code, const std::string& message) {
  return "{\"error\":{\"code\":\"" + code + "\",\"message\":\"" + message +
         "\",\"type\":\"invalid_request_error\"}}\n";
}

TEST(Proxy, ChatIsForwardedAnsweredAndAccounted) {
  ProxyFixture f(ProxySetup{.extraYaml = "cache:\n  exact: {enabled: true, default_ttl: 1h, embeddings_ttl: 1h}\n"});
  auto r = f.chat(R"({"model":"zanto/m","messages":[{"role":"user","content":"hi"}],"seed":9007199254740993,"user":"u1"})",
                  {"X-Request-ID: req-abc"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("X-Zanto-Cache"), "MISS");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(bj::parse(r.body).at("usage").at("total_tokens").as_int64(), 19);

  auto reqs = f.upstream.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path(), "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-key-1");
  EXPECT_EQ(reqs[0].header("X-Request-ID"), "req-abc");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Accept"), "*/*");
  // Model rewritten, keys sorted, the large integer unchanged.
  EXPECT_EQ(reqs[0].body,
            R"({"messages":[{"content":"hi","role":"user"}],"model":"gpt-upstream","seed":9007199254740993,"user":"u1"})");

  auto ev = f.waitEvents(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Verdict, "allowed");
  EXPECT_EQ(ev[0].Cache, "MISS");
  EXPECT_EQ(ev[0].ModelID, "m");
  EXPECT_EQ(ev[0].ProviderID, "up");
  EXPECT_EQ(ev[0].CredentialID, f.credentialIDs[0]);
  EXPECT_EQ(ev[0].PromptTokens, 12);
  EXPECT_EQ(ev[0].CompletionTokens, 7);
  EXPECT_EQ(ev[0].TotalTokens, 19);
  EXPECT_EQ(ev[0].RequestID, "req-abc");
  EXPECT_EQ(ev[0].ConsumerID, "alice");
  EXPECT_GE(ev[0].LatencyMS, 0);

  // The same request again, differing only in `user` and member order, is a hit.
  auto hit = f.chat(R"({"user":"u2","messages":[{"content":"hi","role":"user"}],"seed":9007199254740993,"model":"Model M"})");
  ASSERT_EQ(hit.status, 200);
  EXPECT_EQ(hit.header("X-Zanto-Cache"), "HIT");
  EXPECT_EQ(hit.header("X-Zanto-Tokens-Saved"), "19");
  EXPECT_EQ(hit.body, r.body);
  EXPECT_EQ(f.upstream.requestCount(), 1u);
  ev = f.eventsInOrder(2);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].Cache, "HIT");
  EXPECT_EQ(ev[1].TokensSaved, 19);
  EXPECT_EQ(ev[1].TotalTokens, 0);
  EXPECT_EQ(ev[1].CredentialID, "");
  auto ru = f.rollup();
  EXPECT_EQ(ru.RequestsUsed, 2);
  EXPECT_EQ(ru.TokensUsed, 19);
  EXPECT_EQ(ru.CacheHits, 1);
  EXPECT_EQ(ru.TokensSaved, 19);
  auto cr = f.credentialRollup(f.credentialIDs[0]);
  EXPECT_EQ(cr.RequestsUsed, 1);
  EXPECT_EQ(cr.TokensUsed, 19);
  EXPECT_EQ(f.db().CacheStats()->TotalHits, 1);

  // Another consumer does not see alice's entry.
  auto bob = f.gw->createConsumerKey("bob");
  auto miss = httpPost(f.url("/v1/chat/completions"), kChat, {"Authorization: Bearer " + bob});
  EXPECT_EQ(miss.header("X-Zanto-Cache"), "MISS");
}

TEST(Proxy, FailoverTriesCredentialsInOrder) {
  ProxyFixture f(ProxySetup{.credentials = 3});
  f.upstream.enqueue(jsonAnswer(429, R"({"error":{"message":"slow down"}})"));
  auto r = f.chat(kChat);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("X-Zanto-Cache"), "MISS");
  auto reqs = f.upstream.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-key-1");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer sk-key-2");
  auto ev = f.eventsInOrder(2);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].Verdict, "error");
  EXPECT_EQ(ev[0].CredentialID, f.credentialIDs[0]);
  EXPECT_EQ(ev[0].BlockedReason, "upstream status 429");
  EXPECT_EQ(ev[1].Verdict, "allowed");
  EXPECT_EQ(ev[1].Cache, "SKIP");
  EXPECT_EQ(ev[1].CredentialID, f.credentialIDs[1]);
  EXPECT_EQ(f.credentialRollup(f.credentialIDs[0]).Errors, 1);
  EXPECT_EQ(f.credentialRollup(f.credentialIDs[1]).RequestsUsed, 1);
}

TEST(Proxy, FailoverOutcomes) {
  struct Case {
    std::string name;
    int credentials;
    int failover;
    std::vector<ScriptedAnswer> answers;
    long status;
    std::string bodyHas;
    std::vector<std::pair<std::string, std::string>> events;  // verdict, reason
    size_t upstreamCalls;
  };
  ScriptedAnswer drop;
  drop.dropBeforeAnswer = true;
  std::vector<Case> cases = {
      {"all retryable: the last answer passes", 3, 3,
       {jsonAnswer(503, R"({"e":1})"), jsonAnswer(503, R"({"e":2})"), jsonAnswer(503, R"({"e":3})")},
       503, R"({"e":3})",
       {{"error", "upstream status 503"}, {"error", "upstream status 503"}, {"error", "upstream status 503"}},
       3},
      {"a kept answer after a transport failure", 2, 3,
       {jsonAnswer(503, R"({"kept":true})"), drop, drop},
       503, R"({"kept":true})",
       {{"error", "upstream status 503"}, {"error", "upstream request failed"}, {"error", "upstream status 503"}},
       2},
      {"a client error passes at once", 3, 3, {jsonAnswer(400, R"({"bad":1})")}, 400, R"({"bad":1})",
       {{"error", "upstream status 400"}}, 1},
      {"failover 1 never retries", 3, 1, {jsonAnswer(429, R"({"x":1})")}, 429, R"({"x":1})",
       {{"error", "upstream status 429"}}, 1},
      {"every attempt without an answer", 2, 3, {drop, drop, drop}, 502,
       "\"message\":\"upstream request failed\"",
       {{"error", "upstream request failed"}, {"error", "upstream request failed"},
        {"error", "all provider credentials failed"}},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One credential fewer than asked: the provider's default credential
    // ("up-default", priority 100) is always last.
    ProxyFixture f(ProxySetup{.credentials = c.credentials - 1, .modelFailover = c.failover});
    for (const auto& a : c.answers) f.upstream.enqueue(a);
    auto r = f.chat(kChat);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.bodyHas), std::string::npos) << r.body;
    if (c.status != 502) {
      EXPECT_EQ(r.header("X-Zanto-Cache"), "MISS");
    }
    auto ev = f.eventsInOrder(c.events.size());
    ASSERT_EQ(ev.size(), c.events.size());
    for (size_t i = 0; i < ev.size(); ++i) {
      EXPECT_EQ(ev[i].Verdict, c.events[i].first) << i;
      EXPECT_EQ(ev[i].BlockedReason.rfind(c.events[i].second, 0), 0u) << i << ": " << ev[i].BlockedReason;
    }
    // libcurl sends a request again, once, when a reused connection closes
    // before any answer; a dropped connection may therefore cost one more call.
    EXPECT_GE(f.upstream.requestCount(), c.upstreamCalls);
    EXPECT_LE(f.upstream.requestCount(), c.upstreamCalls + 1);
  }
}

TEST(Proxy, RequestsRefusedBeforeTheUpstream) {
  ProxyFixture f(ProxySetup{});
  struct Case {
    std::string body;
    long status;
    std::string answer;
  } cases[] = {
      {"not json", 400, errorJSON("bad_request", "invalid json body")},
      {"[1,2]", 400, errorJSON("bad_request", "invalid json body")},
      {"null", 400, errorJSON("bad_request", "model is required")},
      {R"({"model":42})", 400, errorJSON("bad_request", "model is required")},
      {R"({"model":""})", 400, errorJSON("bad_request", "model is required")},
      {R"({"model":"nope"})", 400, errorJSON("bad_request", "model 'nope' is not available")},
      {std::string(100000, '[') + std::string(100000, ']'), 400, errorJSON("bad_request", "invalid json body")},
  };
  for (const auto& c : cases) {
    auto r = f.chat(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 30);
    EXPECT_EQ(r.body, c.answer) << c.body.substr(0, 30);
  }
  // Over 32 MiB: refused as too large, and the client reads the answer.
  std::string huge = R"({"model":"m","messages":[{"role":"user","content":")" +
                     std::string(33 * 1024 * 1024, 'a') + "\"}]}";
  auto big = f.chat(huge);
  EXPECT_EQ(big.status, 413) << big.error;
  EXPECT_EQ(big.body, errorJSON("request_entity_too_large", "request body too large (limit 32 MiB)"));
  auto bigAnthropic = httpPost(f.url("/v1/messages"), huge, f.auth());
  EXPECT_EQ(bigAnthropic.status, 413) << bigAnthropic.error;
  EXPECT_EQ(f.upstream.requestCount(), 0u);
  auto ev = f.waitEvents(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Verdict, "blocked");
  EXPECT_EQ(ev[0].ModelID, "nope");
  EXPECT_EQ(ev[0].ProviderID, "");
  EXPECT_EQ(ev[0].BlockedReason, "model not found or disabled");

  // A quota of zero requests blocks everything, with a blocked event.
  ASSERT_EQ(f.gw->cli({"consumer", "quota", "set", "--id", "alice", "--max-tokens", "100",
                       "--max-requests", "0"}).status, 0);
  f.gw->settle();
  auto q = f.chat(kChat);
  EXPECT_EQ(q.status, 429);
  EXPECT_EQ(q.body, errorJSON("too_many_requests", "monthly request quota exceeded"));
  ev = f.eventsInOrder(2);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].BlockedReason, "monthly request quota exceeded");
  EXPECT_EQ(ev[1].ProviderID, "up");
  EXPECT_EQ(f.upstream.requestCount(), 0u);
  // The server keeps serving.
  EXPECT_EQ(httpGet(f.url("/healthz")).status, 200);
}

TEST(Proxy, EmbeddingsAndModels) {
  ProxyFixture f(ProxySetup{.extraYaml = "cache:\n  exact: {enabled: true, default_ttl: 1h, embeddings_ttl: 1h}\n"});
  auto h = f.auth();
  auto r = httpPost(f.url("/embeddings"), R"({"model":"emb","input":"hello <world>","stream":true})", h);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("X-Zanto-Cache"), "MISS");
  auto reqs = f.upstream.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path(), "/v1/embeddings");
  EXPECT_EQ(reqs[0].body, R"({"input":"hello \u003cworld\u003e","model":"text-emb","stream":true})");
  // The entry is stored with the request's usage, after the answer went out.
  f.waitEvents(1);
  auto again = httpPost(f.url("/v1/embeddings"), R"({"model":"emb","input":"hello <world>"})", h);
  EXPECT_EQ(again.header("X-Zanto-Cache"), "HIT");
  EXPECT_EQ(again.header("X-Zanto-Tokens-Saved"), "4");

  ASSERT_EQ(f.gw->cli({"model", "enable", "--id", "off", "--provider", "up", "--upstream", "x"}).status, 0);
  f.db();  // a disabled model: written directly
  auto st = f.gw->backend().open();
  ASSERT_TRUE((*st)->CreateModel(store::Model{"hidden", "up", "x", "", false, 3, now()}));
  f.gw->settle();
  auto models = httpGet(f.url("/v1/models"), h);
  ASSERT_EQ(models.status, 200);
  auto doc = bj::parse(models.body).as_object();
  EXPECT_EQ(doc.at("object").as_string(), "list");
  std::vector<std::string> ids;
  for (const auto& m : doc.at("data").as_array()) {
    ids.push_back(std::string(m.at("id").as_string()));
    EXPECT_EQ(m.at("owned_by").as_string(), "up");
    EXPECT_GT(m.at("created").as_int64(), 1700000000);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"zanto/base", "zanto/emb", "zanto/m", "zanto/off"}));
  // Fields in their declared order, the envelope's keys sorted.
  EXPECT_EQ(models.body.rfind("{\"data\":[{\"id\":\"zanto/", 0), 0u) << models.body;
  EXPECT_NE(models.body.find("\",\"object\":\"model\",\"owned_by\":\"up\",\"created\":"), std::string::npos);
  EXPECT_EQ(models.body.substr(models.body.size() - 19), "],\"object\":\"list\"}\n");
}

TEST(Proxy, ConcurrentRequestsAddUpExactly) {
  ProxyFixture f(ProxySetup{});
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        if (f.chat(kChat).status == 200) ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  auto ev = f.waitEvents(kThreads * kEach);
  EXPECT_EQ(ev.size(), static_cast<size_t>(kThreads * kEach));
  auto ru = f.rollup();
  EXPECT_EQ(ru.RequestsUsed, kThreads * kEach);
  EXPECT_EQ(ru.TokensUsed, kThreads * kEach * 19);
}

TEST(Proxy, ShutdownLetsTheInFlightRequestFinishAndAccountsIt) {
  ProxyFixture f(ProxySetup{});
  ScriptedAnswer slow = jsonAnswer(200, chatCompletionJSON("gpt-upstream", "late"));
  slow.headerDelay = std::chrono::milliseconds(1500);
  f.upstream.enqueue(slow);
  HttpResult r;
  std::thread client([&] { r = f.chat(kChat); });
  ASSERT_TRUE(f.upstream.waitUntil([&] { return f.upstream.requestCount() == 1; }));
  EXPECT_EQ(f.gw->stop(), 0);
  client.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("late"), std::string::npos);
  auto st = f.gw->backend().open();
  auto ev = (*st)->ListUsageEvents(store::UsageEventFilter{}, 10);
  ASSERT_EQ(ev->size(), 1u);
  EXPECT_EQ(ev->at(0).Verdict, "allowed");
}

}  // namespace
}  // namespace zanto::testing
