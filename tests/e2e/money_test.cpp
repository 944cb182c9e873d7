// Money through the real binary: the cost of each request from its token
// kinds, in the usage log and the summary; prices through the admin API and
// the CLI; budgets that refuse at the right request on both client APIs,
// hold their overshoot bound under concurrency, and post their notices once.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "support/process.hpp"
#include "support/proxy_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_http_server.hpp"

namespace zanto::testing {
namespace {

namespace bj = boost::json;

const std::string kChat = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";

// 100 prompt tokens of which 80 read from the upstream's cache, 5 out.
std::string cachedAnswer() {
  return R"({"id":"c1","object":"chat.completion","created":1,"model":"gpt-upstream",)"
         R"("choices":[{"index":0,"message":{"role":"assistant","content":"ok"},)"
         R"("finish_reason":"stop"}],"usage":{"prompt_tokens":100,"completion_tokens":5,)"
         R"("total_tokens":105,"prompt_tokens_details":{"cached_tokens":80}}})";
}

class Money : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgres" && !std::getenv("ZANTO_TEST_PG_DSN"))
      GTEST_SKIP() << "PostgreSQL not configured (ZANTO_TEST_PG_DSN)";
  }
};

INSTANTIATE_TEST_SUITE_P(Drivers, Money, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

HttpResult call(const std::string& method, const std::string& url, const std::string& admin,
                const std::string& body = "") {
  HttpCall c;
  c.method = method;
  c.url = url;
  c.headers = {"Authorization: Bearer " + admin, "Content-Type: application/json"};
  c.body = body;
  c.hasBody = !body.empty();
  return httpDo(c);
}

TEST_P(Money, CostFollowsTheTokenKindsAndThePriceInForce) {
  ProxySetup setup;
  setup.driver = GetParam();
  ProxyFixture f(setup);
  const std::string admin = f.gw->createAdminKey();

  // No price for "gpt-upstream" anywhere: the cost is unknown, not zero.
  ASSERT_EQ(f.chat(kChat).status, 200);
  auto first = f.waitEvents(1);
  EXPECT_FALSE(first[0].CostMicros);

  auto put = call("PUT", f.url("/admin/v1/models/m/price"), admin,
                  R"({"input":3000000,"output":15000000,"cache_read":300000})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body,
            R"({"model_id":"m","price":{"cache_read":300000,"cache_write":null,)"
            R"("cache_write_1h":null,"input":3000000,"output":15000000},"source":"model"})"
            "\n");
  f.upstream.enqueue(jsonAnswer(200, cachedAnswer(), "/chat/completions"));
  ASSERT_EQ(f.chat(kChat).status, 200);
  ASSERT_EQ(f.chat(kChat).status, 200);  // the default answer: 12 in, 7 out
  auto events = f.waitEvents(3);
  // 20 uncached × 3 + 80 read × 0.30 + 5 × 15 = 159; 12 × 3 + 7 × 15 = 141.
  EXPECT_EQ(events[1].CostMicros, std::optional<int64_t>(159));
  EXPECT_EQ(events[1].PriceSource, "model");
  EXPECT_EQ(events[0].CostMicros, std::optional<int64_t>(141));

  auto summary = bj::parse(call("GET", f.url("/admin/v1/usage/summary"), admin).body).as_object();
  EXPECT_EQ(summary["currency"], bj::value("USD"));
  EXPECT_EQ(summary["cost_micros"], bj::value(300));
  EXPECT_EQ(summary["unpriced_requests"], bj::value(1));
  EXPECT_EQ(summary["by_model"].as_array()[0].at("cost_micros"), bj::value(300));
  auto log = bj::parse(call("GET", f.url("/admin/v1/usage?consumer_id=alice"), admin).body);
  EXPECT_EQ(log.at("events").as_array()[0].at("CostMicros"), bj::value(141));
  EXPECT_EQ(log.at("rollup").at("CostMicros"), bj::value(300));
  EXPECT_EQ(f.credentialRollup(f.credentialIDs[0]).CostMicros, 300);

  // Clearing the model's price leaves none (the table has no such model).
  auto cleared = call("DELETE", f.url("/admin/v1/models/m/price"), admin);
  EXPECT_EQ(cleared.body, R"({"model_id":"m","price":null,"source":"none"})"
                          "\n");
  auto prices = bj::parse(call("GET", f.url("/admin/v1/prices"), admin).body).as_object();
  EXPECT_EQ(prices["table"].at("source"), bj::value("built-in"));
  EXPECT_EQ(
      call("PUT", f.url("/admin/v1/models/nope/price"), admin, R"({"input":1,"output":1})").status,
      404);
  EXPECT_EQ(
      call("PUT", f.url("/admin/v1/models/m/price"), admin, R"({"input":-1,"output":1})").status,
      400);
  // The CLI sets a price in currency units; the table applies by upstream ID.
  auto cli =
      f.gw->cli({"model", "price", "set", "--id", "emb", "--input", "0.02", "--output", "0"});
  EXPECT_EQ(cli.status, 0) << cli.err;
  EXPECT_EQ(
      f.gw->cli({"model", "price", "set", "--id", "emb", "--input", "0.0000001", "--output", "0"})
          .status,
      1);
  auto list = f.gw->cli({"model", "price", "list"});
  EXPECT_NE(list.out.find("emb (text-emb): model input=0.02 output=0.00"), std::string::npos)
      << list.out;
}

TEST_P(Money, ABudgetRefusesAtTheRightRequestOnBothAPIsAndNotifiesOnce) {
  std::mutex mu;
  std::vector<std::string> posts;
  int calls = 0;
  TestHttpServer hook([&](const TestRequest& req, TestResponse& res) {
    std::lock_guard lk(mu);
    // The first delivery fails: the notice is tried again.
    if (calls++ == 0) return res.send(500, {}, "");
    posts.push_back(req.body);
    res.send(204, {}, "");
  });
  ProxySetup setup;
  setup.driver = GetParam();
  setup.extraYaml = "budgets:\n  webhook_url: " + hook.baseURL() + "/hook\n";
  ProxyFixture f(setup);
  const std::string admin = f.gw->createAdminKey();
  ASSERT_EQ(
      f.gw->cli({"model", "price", "set", "--id", "m", "--input", "3", "--output", "15"}).status,
      0);
  // 0.0003: each default answer costs 141, so the fourth request is refused.
  auto set = f.gw->cli(
      {"consumer", "budget", "set", "--id", "alice", "--amount", "0.0003", "--period", "month"});
  ASSERT_EQ(set.status, 0) << set.err;
  f.gw->settle();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(f.chat(kChat).status, 200) << i;
  auto refused = f.chat(kChat);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header("x-should-retry"), "false");
  EXPECT_FALSE(refused.hasHeader("retry-after"));
  EXPECT_EQ(refused.body,
            R"({"error":{"code":"too_many_requests","message":"monthly budget of 0.0003 )"
            R"(exhausted for consumer alice","type":"invalid_request_error"}})"
            "\n");
  auto messages =
      httpPost(f.url("/v1/messages"),
               R"({"model":"m","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})",
               {"Authorization: Bearer " + f.key, "Content-Type: application/json",
                "anthropic-version: 2023-06-01"});
  EXPECT_EQ(messages.status, 429);
  EXPECT_EQ(messages.header("x-should-retry"), "false");
  auto err = bj::parse(messages.body);
  EXPECT_EQ(err.at("type"), bj::value("error"));
  EXPECT_EQ(err.at("error").at("message"),
            bj::value("monthly budget of 0.0003 exhausted for consumer alice"));
  EXPECT_EQ(f.upstream.requestCount(), 3u);
  auto events = f.waitEvents(5);
  EXPECT_EQ(events[0].BlockedReason, "monthly budget of 0.0003 exhausted for consumer alice");

  auto got = bj::parse(call("GET", f.url("/admin/v1/consumers/alice/budget"), admin).body);
  const auto& b = got.at("budget").as_object();
  EXPECT_EQ(b.at("amount_micros"), bj::value(300));
  EXPECT_EQ(b.at("spent_micros"), bj::value(423));
  EXPECT_EQ(b.at("reserved_micros"), bj::value(0));
  EXPECT_EQ(b.at("state"), bj::value("exhausted"));

  // Soft threshold (282 of 300) and exhaustion (423), each posted once.
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard lk(mu);
      if (posts.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::unique_lock lk(mu);
  ASSERT_EQ(posts.size(), 2u);
  auto soft = bj::parse(posts[0]).as_object();
  EXPECT_EQ(soft["event"], bj::value("budget.soft_threshold"));
  EXPECT_EQ(soft["scope"], bj::value("consumer"));
  EXPECT_EQ(soft["id"], bj::value("alice"));
  EXPECT_EQ(soft["spent_micros"], bj::value(282));
  EXPECT_EQ(soft["currency"], bj::value("USD"));
  EXPECT_EQ(bj::parse(posts[1]).at("event"), bj::value("budget.exhausted"));
  EXPECT_EQ(bj::parse(posts[1]).at("spent_micros"), bj::value(423));
  lk.unlock();

  // The spend is read from the store: a gateway started on the same database
  // refuses as well.
  auto other = f.gw->twin();
  ASSERT_TRUE(other);
  auto again = httpPost(other->url("/v1/chat/completions"), kChat,
                        {"Authorization: Bearer " + f.key, "Content-Type: application/json"});
  EXPECT_EQ(again.status, 429) << again.body;
  EXPECT_EQ(again.header("x-should-retry"), "false");

  // Clearing the budget lets requests through again.
  EXPECT_EQ(call("DELETE", f.url("/admin/v1/consumers/alice/budget"), admin).status, 204);
  EXPECT_EQ(call("GET", f.url("/admin/v1/consumers/alice/budget"), admin).body,
            "{\"budget\":null}\n");
  EXPECT_EQ(call("DELETE", f.url("/admin/v1/consumers/alice/budget"), admin).status, 204);
  EXPECT_EQ(call("DELETE", f.url("/admin/v1/consumers/nobody/budget"), admin).status, 404);
  EXPECT_EQ(
      call("PUT", f.url("/admin/v1/projects/nope/budget"), admin, R"({"amount_micros":1})").status,
      404);
  auto bad = call("PUT", f.url("/admin/v1/consumers/alice/budget"), admin,
                  R"({"amount_micros":1,"period":"year"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("period must be"), std::string::npos) << bad.body;
  auto put = call("PUT", f.url("/admin/v1/consumers/alice/budget"), admin,
                  R"({"amount_micros":50000000,"period":"week"})");
  EXPECT_EQ(put.body, R"({"amount_micros":50000000,"period":"week","soft_percent":80})"
                      "\n");
  f.gw->settle();
  EXPECT_EQ(f.chat(kChat).status, 200);
}

TEST_P(Money, ConcurrentRequestsOvershootNoMoreThanTheBound) {
  ProxySetup setup;
  setup.driver = GetParam();
  ProxyFixture f(setup);
  // One micro-unit per token, in and out: costs and reservations are token counts.
  ASSERT_EQ(
      f.gw->cli({"model", "price", "set", "--id", "m", "--input", "1", "--output", "1"}).status, 0);
  constexpr int64_t kAmount = 3000;
  ASSERT_EQ(f.gw->cli({"project", "create", "--id", "team", "--name", "Team"}).status, 0);
  ASSERT_EQ(f.gw->cli({"project", "budget", "set", "--id", "team", "--amount", "0.003", "--period",
                       "day"})
                .status,
            0);
  // alice joins the project; a project budget holds her.
  store::Consumer alice = *f.db().GetConsumer("alice");
  alice.ProjectID = "team";
  ASSERT_TRUE(f.db().UpdateConsumer(alice));
  f.gw->settle();

  // Each answer costs 12 + 5000 = 5012, far beyond its reservation of
  // (body bytes / 4) + 1000 output tokens.
  constexpr int kClients = 10;
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < kClients; ++i) {
    auto a =
        jsonAnswer(200, chatCompletionJSON("gpt-upstream", "hi", 12, 5000), "/chat/completions");
    a.headerGate = gate;
    f.upstream.enqueue(std::move(a));
  }
  const int64_t reserve = static_cast<int64_t>(kChat.size()) / 4 + 1000;
  const int admitted = static_cast<int>((kAmount + reserve - 1) / reserve);
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&] {
      auto r = f.chat(kChat);
      if (r.status == 200) ++ok;
      if (r.status == 429 &&
          r.body.find("daily budget of 0.003 exhausted for project team") != std::string::npos)
        ++refused;
    });
  // Every request is decided (the admitted ones wait at the upstream) before
  // any answer settles.
  for (int i = 0; i < 1000 && (refused < kClients - admitted ||
                               f.upstream.requestCount() < static_cast<size_t>(admitted));
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  gate->open();
  for (auto& c : clients) c.join();
  EXPECT_EQ(ok.load(), admitted);
  EXPECT_EQ(refused.load(), kClients - admitted);
  // The bound: the amount, plus the last admitted request's reservation,
  // plus what each request in flight spent beyond its own reservation.
  const int64_t spent = admitted * int64_t{5012};
  const int64_t bound = kAmount + reserve + admitted * (5012 - reserve);
  EXPECT_LE(spent, bound);
  auto events = f.waitEvents(kClients);
  int64_t stored = 0;
  for (const auto& e : events) stored += e.CostMicros.value_or(0);
  EXPECT_EQ(stored, spent);
}

TEST(MoneyStart, ABadPriceFileStopsTheStartNamingTheEntry) {
  TempDir dir;
  auto prices = dir.write("prices.yaml",
                          "date: \"2026-12-15\"\nmodels:\n  gpt-x: {input: \"1.5.0\", output: "
                          "\"1\", source: https://example.test}\n");
  auto cfg = dir.write("c.yaml", "server: {port: " + std::to_string(freePort()) +
                                     "}\nstore: {driver: sqlite, path: " + dir.file("gw.db") +
                                     "}\nprices: {file: " + prices + "}\n");
  ProcessOptions o;
  o.env["ZANTO_AI_MASTER_KEY"] = kTestMasterKey;
  auto r = runZanto({"serve", "--config", cfg}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("prices file \"" + prices + "\": model \"gpt-x\": input: invalid amount"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace zanto::testing
