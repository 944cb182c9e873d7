// Request quotas under concurrency, with the real binary: requests still
// waiting on the upstream count as used, so however many clients arrive at
// once, exactly the limit gets through.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "support/proxy_fixture.hpp"

namespace zanto::testing {
namespace {

const char* kQuotaBody =
    "{\"error\":{\"code\":\"too_many_requests\",\"message\":\"monthly request quota exceeded\","
    "\"type\":\"invalid_request_error\"}}\n";

class QuotaUnderLoad : public ::testing::TestWithParam<std::string> {};

TEST_P(QuotaUnderLoad, ExactlyTheLimitIsAdmittedWhileTheUpstreamIsSlow) {
  const std::string driver = GetParam();
  if (driver == "postgres" && !std::getenv("ZANTO_TEST_PG_DSN")) GTEST_SKIP() << "no PostgreSQL";
  constexpr int kLimit = 10;
  constexpr int kClients = 48;
  ProxySetup setup;
  setup.driver = driver;
  ProxyFixture f(setup);
  ASSERT_EQ(f.gw->cli({"consumer", "quota", "set", "--id", "alice", "--max-tokens", "1000000",
                       "--max-requests", std::to_string(kLimit)})
                .status,
            0);
  f.gw->settle();
  // The upstream holds every answer until the refusals are all in.
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < kClients; ++i) {
    auto a = jsonAnswer(200, chatCompletionJSON("gpt-upstream", "hi"), "/chat/completions");
    a.headerGate = gate;
    f.upstream.enqueue(std::move(a));
  }
  std::atomic<int> ok{0}, refused{0}, other{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      auto r = f.chat(R"({"model":"m","messages":[{"role":"user","content":"hi"}]})",
                      {"X-Request-ID: load-" + std::to_string(i)});
      if (r.status == 200) {
        ++ok;
      } else if (r.status == 429 && r.body == kQuotaBody) {
        ++refused;
      } else {
        ++other;
        ADD_FAILURE() << r.status << " " << r.body << r.error;
      }
    });
  }
  auto settledRefusals = [&] { return refused + other == kClients - kLimit; };
  for (int i = 0; i < 3000 && !settledRefusals(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(refused.load(), kClients - kLimit);
  // The admitted requests may still be on their way to the upstream.
  EXPECT_TRUE(f.upstream.waitUntil([&] { return f.upstream.requestCount() >= kLimit; }));
  EXPECT_EQ(f.upstream.requestCount(), static_cast<size_t>(kLimit));
  gate->open();
  for (auto& c : clients) c.join();
  EXPECT_EQ(ok.load(), kLimit);
  EXPECT_EQ(other.load(), 0);

  auto events = f.waitEvents(kClients);
  ASSERT_EQ(events.size(), static_cast<size_t>(kClients));
  int allowed = 0, blocked = 0;
  for (const auto& e : events) {
    if (e.Verdict == "allowed") ++allowed;
    if (e.Verdict == "blocked" && e.BlockedReason == "monthly request quota exceeded") ++blocked;
  }
  EXPECT_EQ(allowed, kLimit);
  EXPECT_EQ(blocked, kClients - kLimit);
  EXPECT_EQ(f.rollup().RequestsUsed, kLimit);
  // Once everything is committed, the stored count alone refuses.
  auto late = f.chat(R"({"model":"m","messages":[{"role":"user","content":"again"}]})");
  EXPECT_EQ(late.status, 429);
  EXPECT_EQ(f.upstream.requestCount(), static_cast<size_t>(kLimit));
}

INSTANTIATE_TEST_SUITE_P(Drivers, QuotaUnderLoad, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace zanto::testing
