// Gateways on one PostgreSQL database share request quotas, budgets and caps
// in flight through leases: together they never admit more than the limit,
// whatever runs where, and a killed gateway's leases return on their own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "support/proxy_fixture.hpp"

namespace zanto::testing {
namespace {

using namespace std::chrono_literals;

const char* kChat = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";

class SharedLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("ZANTO_TEST_PG_DSN")) GTEST_SKIP() << "no PostgreSQL";
    ProxySetup setup;
    setup.driver = "postgres";
    f = std::make_unique<ProxyFixture>(setup);
  }
  HttpResult chatAt(const Gateway& g) const {
    return httpPost(g.url("/v1/chat/completions"), kChat,
                    {"Authorization: Bearer " + f->key, "Content-Type: application/json"});
  }
  void quota(std::vector<std::string> flags) const {
    std::vector<std::string> args{"consumer", "quota",        "set",       "--id",
                                  "alice",    "--max-tokens", "1000000000"};
    args.insert(args.end(), flags.begin(), flags.end());
    ASSERT_EQ(f->gw->cli(args).status, 0);
  }
  // Sends n requests from `threads` threads, spread over the gateways in
  // turn; the statuses.
  std::vector<long> burst(const std::vector<const Gateway*>& gws, int n, int threads) const {
    std::vector<long> out(static_cast<size_t>(n));
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        for (int i; (i = next++) < n;)
          out[static_cast<size_t>(i)] = chatAt(*gws[static_cast<size_t>(i) % gws.size()]).status;
      });
    for (auto& t : pool) t.join();
    return out;
  }
  std::vector<store::LeaseRow> leases(const std::string& prefix) {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    auto rows = f->db().ListLeases(prefix, now);
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<store::LeaseRow>{};
  }

  std::unique_ptr<ProxyFixture> f;
};

long count(const std::vector<long>& statuses, long status) {
  return std::count(statuses.begin(), statuses.end(), status);
}

// Long requests running on one gateway are seen by the other at once: it
// admits nothing while the first holds the whole quota in flight.
TEST_F(SharedLimits, LongRequestsOnOneGatewayHoldTheQuotaOnTheOther) {
  quota({"--max-requests", "20"});
  auto other = f->gw->twin();
  f->gw->settle();
  other->settle();
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 20; ++i) {
    auto a = jsonAnswer(200, chatCompletionJSON("gpt-upstream", "ok"));
    a.headerGate = gate;
    f->upstream.enqueue(std::move(a));
  }
  std::vector<long> held(20);
  std::vector<std::thread> running;
  for (int i = 0; i < 20; ++i)
    running.emplace_back([&, i] { held[static_cast<size_t>(i)] = chatAt(*f->gw).status; });
  ASSERT_TRUE(f->upstream.waitUntil([&] { return f->upstream.requestCount() == 20; }));
  std::this_thread::sleep_for(1500ms);
  for (int i = 0; i < 20; ++i) {
    auto r = chatAt(*other);
    EXPECT_EQ(r.status, 429) << i << " " << r.body;
    EXPECT_NE(r.body.find("monthly request quota exceeded"), std::string::npos) << r.body;
    EXPECT_EQ(r.header("x-should-retry"), "false");
  }
  gate->open();
  for (auto& t : running) t.join();
  EXPECT_EQ(count(held, 200), 20);
  f->waitEvents(40);
  EXPECT_EQ(f->rollup().RequestsUsed, 20);
}

// A burst of 200 over three gateways at a quota of 50: never more than 50,
// and once the burst is over the leases left unused come back, so exactly
// 50 are admitted in the end.
TEST_F(SharedLimits, BurstOverThreeGatewaysAdmitsExactlyTheQuota) {
  quota({"--max-requests", "50"});
  auto second = f->gw->twin();
  auto third = f->gw->twin();
  for (const Gateway* g : {f->gw.get(), second.get(), third.get()}) g->settle();
  std::vector<const Gateway*> gws{f->gw.get(), second.get(), third.get()};
  auto first = burst(gws, 200, 12);
  long admitted = count(first, 200);
  EXPECT_EQ(admitted + count(first, 429), 200);
  EXPECT_LE(admitted, 50);
  // What the leases held unused during the burst is free again after a step.
  std::this_thread::sleep_for(1s);
  for (int round = 0; round < 3 && admitted < 50; ++round) {
    admitted += count(burst(gws, 60, 6), 200);
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(admitted, 50);
  f->waitEvents(static_cast<size_t>(admitted));
  EXPECT_EQ(f->rollup().RequestsUsed, 50);
}

// A budget over two gateways: requests alternate between them until it is
// used up. Everything it pays for is admitted, it is passed by at most one
// request per gateway (the last ones, admitted on what was left), and the
// refusal names the budget.
TEST_F(SharedLimits, BudgetHoldsAcrossTwoGateways) {
  // 12 prompt tokens at 3 and 7 completion tokens at 15 per million: 141
  // micro-units a request; the budget pays for ten.
  ASSERT_EQ(
      f->gw->cli({"model", "price", "set", "--id", "m", "--input", "3", "--output", "15"}).status,
      0);
  ASSERT_EQ(f->gw
                ->cli({"consumer", "budget", "set", "--id", "alice", "--amount", "0.00141",
                       "--period", "month"})
                .status,
            0);
  auto other = f->gw->twin();
  f->gw->settle();
  other->settle();
  long admitted = 0;
  HttpResult last;
  for (int i = 0; i < 30; ++i) {
    last = chatAt(i % 2 ? *other : *f->gw);
    admitted += last.status == 200;
  }
  EXPECT_GE(admitted, 10);
  EXPECT_LE(admitted, 12);
  EXPECT_EQ(last.status, 429);
  EXPECT_NE(last.body.find("monthly budget of 0.00141 exhausted for consumer alice"),
            std::string::npos)
      << last.body;
  f->waitEvents(30);
  EXPECT_EQ(f->rollup().CostMicros, 141 * admitted);
}

// A cap of four in flight over two gateways: four reach the upstream, the
// rest are refused with a wait, and all pass once the four are done.
TEST_F(SharedLimits, CapInFlightHoldsAcrossTwoGateways) {
  quota({"--max-in-flight", "4"});
  auto other = f->gw->twin();
  f->gw->settle();
  other->settle();
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 10; ++i) {
    auto a = jsonAnswer(200, chatCompletionJSON("gpt-upstream", "ok"));
    a.headerGate = gate;
    f->upstream.enqueue(std::move(a));
  }
  std::vector<HttpResult> out(10);
  std::vector<std::thread> running;
  for (int i = 0; i < 10; ++i)
    running.emplace_back([&, i] { out[static_cast<size_t>(i)] = chatAt(i % 2 ? *other : *f->gw); });
  // The refused ones come back while the admitted wait at the gate.
  ASSERT_TRUE(f->upstream.waitUntil([&] { return f->upstream.requestCount() >= 4; }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(f->upstream.requestCount(), 4u);
  gate->open();
  for (auto& t : running) t.join();
  int ok = 0;
  for (const auto& r : out) {
    if (r.status == 200) {
      ++ok;
      continue;
    }
    EXPECT_EQ(r.status, 429) << r.body;
    EXPECT_NE(r.body.find("concurrent request limit of 4 reached"), std::string::npos) << r.body;
    EXPECT_EQ(r.header("Retry-After"), "1");
  }
  EXPECT_EQ(ok, 4);
  // Nothing stays taken: ten in a row pass, four at a time at most.
  std::this_thread::sleep_for(600ms);
  auto after = burst({f->gw.get(), other.get()}, 10, 2);
  EXPECT_EQ(count(after, 200), 10);
}

// A gateway killed mid-burst leaves its leases behind; they expire on their
// own and the survivor can then use what they held.
TEST_F(SharedLimits, KilledGatewaysLeasesExpire) {
  quota({"--max-requests", "40"});
  auto victim = f->gw->twin();
  f->gw->settle();
  victim->settle();
  std::string pidPart = "/" + std::to_string(victim->pid()) + "/";
  std::atomic<bool> stop{false};
  std::thread load([&] {
    while (!stop) (void)chatAt(*victim);
  });
  // Wait for the victim to hold a lease, then kill it mid-burst.
  bool leased = false;
  for (int i = 0; i < 200 && !leased; ++i) {
    for (const auto& l : leases("requests/alice/"))
      leased = leased || l.Instance.find(pidPart) != std::string::npos;
    if (!leased) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(leased);
  victim->kill();
  stop = true;
  load.join();
  auto victims = [&] {
    int n = 0;
    for (const auto& l : leases("requests/alice/"))
      n += l.Instance.find(pidPart) != std::string::npos;
    return n;
  };
  auto killedAt = std::chrono::steady_clock::now();
  while (victims() > 0 && std::chrono::steady_clock::now() - killedAt < 8s)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(victims(), 0);
  EXPECT_LE(std::chrono::steady_clock::now() - killedAt, 6s);
  // The survivor admits what is left and no more.
  auto used = f->rollup().RequestsUsed;
  ASSERT_LE(used, 40);
  long admitted = 0;
  for (int i = 0; i < 60; ++i) admitted += chatAt(*f->gw).status == 200;
  EXPECT_EQ(used + admitted, 40);
}

// A stopping gateway returns its leases at once.
TEST_F(SharedLimits, StoppingGatewayReturnsItsLeases) {
  quota({"--max-requests", "40"});
  auto other = f->gw->twin();
  other->settle();
  ASSERT_EQ(chatAt(*other).status, 200);
  std::string pidPart = "/" + std::to_string(other->pid()) + "/";
  bool held = false;
  for (const auto& l : leases("requests/alice/"))
    held = held || l.Instance.find(pidPart) != std::string::npos;
  EXPECT_TRUE(held);
  EXPECT_EQ(other->stop(), 0);
  for (const auto& l : leases("requests/alice/"))
    EXPECT_EQ(l.Instance.find(pidPart), std::string::npos) << l.Instance;
}

}  // namespace
}  // namespace zanto::testing
