// What a request's usage events carry: the prompt cache's reads and writes
// of a success, and the client's session on every event of the request.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/thread_pool.hpp>

#include "ledger/accounting.hpp"
#include "support/temp_dir.hpp"

namespace zanto::ledger {
namespace {

struct Fixture {
  Fixture() {
    auto s = store::Open("sqlite", dir.file("gw.db"), "");
    if (!s) throw std::runtime_error(s.error().message);
    st = std::move(*s);
    cache = std::make_unique<ResponseCache>(config::ExactCacheConfig{}, *st);
    QueueLimits atOnce;
    atOnce.batchDelay = std::chrono::milliseconds(0);
    queue = std::make_unique<AccountingQueue>(*st, pool, atOnce);
    acct = std::make_unique<Accounting>(*st, *vault, *cache, *queue, 3);
  }
  ~Fixture() {
    pool.join();
    acct.reset();
    queue.reset();
  }
  // Every event in the order written, once the queue has written them.
  std::vector<store::UsageEvent> events() {
    pool.join();
    auto list = st->ListUsageEvents({}, 100);
    if (!list) throw std::runtime_error(list.error().message);
    std::sort(list->begin(), list->end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
    return *list;
  }

  testing::TempDir dir;
  std::unique_ptr<store::Store> st;
  std::optional<vault::Vault> vault = *vault::Vault::New(std::string(32, 'k'), 1);
  std::unique_ptr<ResponseCache> cache;
  boost::asio::thread_pool pool{1};
  std::unique_ptr<AccountingQueue> queue;
  std::unique_ptr<Accounting> acct;
  store::Model model{.ID = "m", .ProviderID = "p"};
};

TEST(AccountingUsage, EveryEventOfARequestCarriesItsSessionAndSuccessesTheirCacheTokens) {
  Fixture f;
  RequestMeta r;
  r.start = now();
  r.requestID = "req_1";
  r.consumerID = "alice";
  r.sessionID = "7f3e-session";

  shaping::Usage cached;
  cached.Prompt = 1000;  // every input token, cache reads and writes included
  cached.Completion = 50;
  cached.CacheRead = 800;
  cached.CacheWrite = 150;
  cached.CacheWrite1h = 100;
  shaping::Usage partial;
  partial.Prompt = 20;
  partial.Completion = 3;
  partial.CacheRead = 0;

  f.acct->recordCredentialFailure(stamped(r), "k1", f.model, "upstream 529");
  f.acct->commitSuccess(stamped(r), f.model, {.credentialID = "k2", .usage = cached});
  f.acct->commitStreamPartial(stamped(r), "k2", f.model, partial, "stream cut");
  f.acct->auditBlocked(stamped(r), "m", "p", "quota");
  f.acct->auditError(stamped(r), "m", "p", "", "no credential");
  f.acct->recordCacheHit(stamped(r), f.model, "key", 40);
  RequestMeta anonymous = r;
  anonymous.sessionID.clear();
  f.acct->commitSuccess(stamped(anonymous), f.model, {.usage = partial});

  auto events = f.events();
  ASSERT_EQ(events.size(), 7u);
  for (size_t i = 0; i + 1 < events.size(); ++i)
    EXPECT_EQ(events[i].SessionID, "7f3e-session") << i;
  EXPECT_EQ(events.back().SessionID, "");

  const auto& ok = events[1];
  EXPECT_EQ(ok.PromptTokens, 1000);
  EXPECT_EQ(ok.TotalTokens, 1050);
  EXPECT_EQ(ok.CacheReadTokens, std::optional<int64_t>(800));
  EXPECT_EQ(ok.CacheWriteTokens, std::optional<int64_t>(150));
  EXPECT_EQ(ok.CacheWrite1hTokens, std::optional<int64_t>(100));
  // A cut stream keeps what it read; what the upstream never said stays unknown.
  EXPECT_EQ(events[2].CacheReadTokens, std::optional<int64_t>(0));
  EXPECT_FALSE(events[2].CacheWriteTokens);
  // Events without an answer know nothing of the cache.
  for (size_t i : {0u, 3u, 4u, 5u}) EXPECT_FALSE(events[i].CacheReadTokens) << i;

  // Quotas count every input token, cached or not, plus the output.
  auto rollup = f.st->GetRollup("alice", store::MonthWindowStart(now()));
  ASSERT_TRUE(rollup);
  EXPECT_EQ(rollup->TokensUsed, 1050 + 23 + 23);
}

TEST(AccountingUsage, EveryEndingIsCostedByItsTokenKinds) {
  Fixture f;
  // claude-haiku-4-5 in the built-in table: 1.00 in, 5.00 out, 0.10 read,
  // 1.25 five-minute write, 2.00 one-hour write.
  f.model.UpstreamModelID = "claude-haiku-4-5";
  RequestMeta r;
  r.start = now();
  r.consumerID = "alice";
  shaping::Usage u;
  u.Prompt = 10'000;
  u.Completion = 1'000;
  u.CacheRead = 6'000;
  u.CacheWrite = 3'000;
  u.CacheWrite1h = 1'000;
  f.acct->commitSuccess(stamped(r), f.model, {.credentialID = "k", .usage = u});
  f.acct->commitStreamPartial(stamped(r), "k", f.model, u, "stream cut");
  f.acct->recordCacheHit(stamped(r), f.model, "key", 40);
  f.acct->recordCredentialFailure(stamped(r), "k", f.model, "upstream 500");
  store::Model unpriced{.ID = "local", .ProviderID = "p", .UpstreamModelID = "my-llm"};
  f.acct->commitSuccess(stamped(r), unpriced, {.usage = u});

  // 1000 × 1 + 6000 × 0.10 + 2000 × 1.25 + 1000 × 2 + 1000 × 5 = 11 100.
  auto events = f.events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].CostMicros, std::optional<int64_t>(11'100));
  EXPECT_EQ(events[0].PriceSource, "table");
  EXPECT_EQ(events[1].CostMicros, std::optional<int64_t>(11'100));  // a cut stream too
  EXPECT_EQ(events[2].CostMicros, std::optional<int64_t>(0));       // the cache's answer
  EXPECT_EQ(events[2].PriceSource, "table");
  EXPECT_FALSE(events[3].CostMicros);  // a failed attempt
  EXPECT_FALSE(events[4].CostMicros);  // no price: unknown, not zero
  EXPECT_EQ(events[4].PriceSource, "");
  EXPECT_EQ(f.st->GetRollup("alice", store::MonthWindowStart(now()))->CostMicros, 22'200);
  EXPECT_EQ(f.st->GetCredentialRollup("k", store::MonthWindowStart(now()))->CostMicros, 22'200);
}

TEST(AccountingUsage, SessionHeaderIsKeptOnlyWhenPrintableAndShort) {
  struct Case {
    std::string header, want;
  };
  const Case cases[] = {
      {"3b1f6a2c-0d4e-4c1a-9f7e-2b8d5e6a7c90", "3b1f6a2c-0d4e-4c1a-9f7e-2b8d5e6a7c90"},
      {"  padded\t", "padded"},
      {"with inner space", "with inner space"},
      {"", ""},
      {"   ", ""},
      {std::string(128, 'a'), std::string(128, 'a')},
      {std::string(129, 'a'), ""},
      {"bad\x01"
       "control",
       ""},
      {"tab\tinside", ""},
      {"del\x7f", ""},
      {"caf\xc3\xa9", ""},  // not ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(sessionIDOf(c.header), c.want) << c.header;
}

}  // namespace
}  // namespace zanto::ledger
