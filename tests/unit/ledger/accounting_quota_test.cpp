// Quotas against the in-memory counters: the check admits, an admission
// lasts until the request's usage is applied, and the counters follow the
// stored rollups (other processes' usage) at every refresh.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <thread>

#include "ledger/accounting.hpp"
#include "support/temp_dir.hpp"

namespace zanto::ledger {
namespace {

struct QuotaFixture {
  explicit QuotaFixture(std::optional<int64_t> maxRequests, std::optional<int64_t> maxTokens = {}) {
    auto s = store::Open("sqlite", dir.file("gw.db"), "");
    if (!s) throw std::runtime_error(s.error().message);
    st = std::move(*s);
    store::Consumer c;
    c.ID = "alice";
    c.Name = "Alice";
    c.Kind = "human";
    c.Enabled = true;
    if (auto r = st->CreateConsumer(c); !r) throw std::runtime_error(r.error().message);
    store::Quota q;
    q.ConsumerID = "alice";
    q.Window = "month";
    q.MaxRequests = maxRequests;
    q.MaxTokens = maxTokens;
    quota = q;
    cache = std::make_unique<ResponseCache>(config::ExactCacheConfig{}, *st);
    auto counters = std::make_shared<QuotaCounters>();
    QueueLimits atOnce;
    atOnce.batchDelay = std::chrono::milliseconds(0);
    queue = std::make_unique<AccountingQueue>(*st, pool, atOnce, counters);
    acct = std::make_unique<Accounting>(*st, *vault, *cache, *queue, 3, counters);
  }
  ~QuotaFixture() {
    pool.join();
    acct.reset();
    queue.reset();
  }
  RequestMeta meta() {
    RequestMeta m;
    m.start = now();
    m.requestID = "req_" + std::to_string(++seq);
    m.consumerID = "alice";
    return m;
  }
  void commit(const RequestMeta& m, int64_t tokens = 10) {
    shaping::Usage u;
    u.Total = tokens;
    acct->commitSuccess(stamped(m), model, {.usage = u});
  }
  bool settled() {
    for (int i = 0; i < 2000 && (queue->pending() != 0 || acct->inFlight("alice") != 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return queue->pending() == 0 && acct->inFlight("alice") == 0;
  }
  int64_t used() {
    return st->GetRollup("alice", store::MonthWindowStart(now()))->RequestsUsed;
  }

  QuotaVerdict check(const RequestMeta& m) { return acct->checkQuota(m, &quota); }

  store::Quota quota;
  testing::TempDir dir;
  std::unique_ptr<store::Store> st;
  std::optional<vault::Vault> vault = *vault::Vault::New(std::string(32, 'k'), 1);
  std::unique_ptr<ResponseCache> cache;
  boost::asio::thread_pool pool{1};
  std::unique_ptr<AccountingQueue> queue;
  std::unique_ptr<Accounting> acct;
  store::Model model{.ID = "m", .ProviderID = "p"};
  std::atomic<int> seq{0};
};

TEST(QuotaAdmission, RequestsInFlightCountAsUsedUntilTheirUsageIsCommitted) {
  QuotaFixture f(3);
  std::vector<RequestMeta> running;
  for (int i = 0; i < 3; ++i) {
    running.push_back(f.meta());
    EXPECT_FALSE(f.check(running.back()).blocked) << i;
  }
  EXPECT_EQ(f.acct->inFlight("alice"), 3);
  // Nothing is stored yet, and still the fourth is refused; a refused
  // request is not counted.
  auto fourth = f.meta();
  auto v = f.check(fourth);
  EXPECT_TRUE(v.blocked);
  EXPECT_EQ(v.reason, "monthly request quota exceeded");
  EXPECT_EQ(f.acct->inFlight("alice"), 3);

  // One finishes: its usage counts from the moment it is queued, in place of
  // its admission; the total stays at the limit, before and after the write
  // is stored and the counters are refreshed from the store.
  f.commit(running[0]);
  EXPECT_EQ(f.acct->inFlight("alice"), 2);
  EXPECT_TRUE(f.check(f.meta()).blocked);
  running.erase(running.begin());
  f.pool.join();  // drained
  EXPECT_EQ(f.used(), 1);
  ASSERT_TRUE(f.acct->refreshUsage());
  EXPECT_TRUE(f.check(f.meta()).blocked);

  // A request that ends without any usage frees its place.
  running.pop_back();
  EXPECT_EQ(f.acct->inFlight("alice"), 1);
  auto next = f.meta();
  EXPECT_FALSE(f.check(next).blocked);
}

TEST(QuotaAdmission, TheRequestReasonWinsAndTokenRefusalsAdmitNothing) {
  struct Case {
    std::optional<int64_t> maxRequests, maxTokens;
    int64_t tokensUsed;
    std::string reason;  // empty: admitted
  };
  const Case cases[] = {
      {0, 0, 0, "monthly request quota exceeded"},
      {5, 10, 10, "monthly token quota exceeded"},
      {5, 10, 9, ""},
      {std::nullopt, 10, 10, "monthly token quota exceeded"},
      {std::nullopt, std::nullopt, 1000, ""},
  };
  for (const auto& c : cases) {
    QuotaFixture f(c.maxRequests, c.maxTokens);
    if (c.tokensUsed) {
      ASSERT_TRUE(f.st->IncrementRollup("alice", store::MonthWindowStart(now()), c.tokensUsed, 0, 0, 0));
      ASSERT_TRUE(f.acct->refreshUsage());
    }
    auto m = f.meta();
    auto v = f.check(m);
    EXPECT_EQ(v.reason, c.reason);
    EXPECT_EQ(v.blocked, !c.reason.empty());
    EXPECT_EQ(f.acct->inFlight("alice"), c.reason.empty() && c.maxRequests ? 1 : 0);
  }
}

TEST(QuotaAdmission, ConcurrentRequestsNeverGetPastTheLimit) {
  constexpr int kLimit = 40;
  QuotaFixture f(kLimit);
  std::atomic<int> admitted{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 16; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto m = f.meta();
        if (f.check(m).blocked) continue;
        ++admitted;
        f.commit(m);
      }
    });
  }
  for (auto& c : clients) c.join();
  ASSERT_TRUE(f.settled());
  EXPECT_LE(admitted.load(), kLimit);
  EXPECT_EQ(f.used(), admitted.load());
  // Whatever was refused along the way, the limit is reached in the end.
  for (;;) {
    {
      auto m = f.meta();
      if (f.check(m).blocked) break;
      f.commit(m);
    }
    ASSERT_TRUE(f.settled());
  }
  EXPECT_EQ(f.used(), kLimit);
}

// Usage stored by another process counts once the counters are refreshed,
// and this process's own stored usage is never counted twice.
TEST(QuotaAdmission, RefreshAddsOtherProcessesUsageOnce) {
  QuotaFixture f(10);
  for (int i = 0; i < 3; ++i) {
    auto m = f.meta();
    ASSERT_FALSE(f.check(m).blocked);
    f.commit(m);
  }
  ASSERT_TRUE(f.settled());
  ASSERT_TRUE(f.acct->refreshUsage());
  EXPECT_EQ(f.acct->counters()->used("alice").second, 3);
  // Another gateway on the same database used 6 more.
  ASSERT_TRUE(f.st->IncrementRollup("alice", store::MonthWindowStart(now()), 0, 6, 0, 0));
  EXPECT_EQ(f.acct->counters()->used("alice").second, 3);
  ASSERT_TRUE(f.acct->refreshUsage());
  EXPECT_EQ(f.acct->counters()->used("alice").second, 9);
  auto last = f.meta();
  EXPECT_FALSE(f.check(last).blocked);
  EXPECT_TRUE(f.check(f.meta()).blocked);
  f.commit(last);
  ASSERT_TRUE(f.settled());
  ASSERT_TRUE(f.acct->refreshUsage());
  EXPECT_EQ(f.acct->counters()->used("alice").second, 10);
  EXPECT_EQ(f.used(), 10);
}

// The periodic refresh reads the rollups only when their mark moved: a
// write on this process's own connection (which the mark leaves alone on
// SQLite) is not read, one from another connection is.
TEST(QuotaAdmission, PeriodicRefreshReadsRollupsOnlyWhenTheirMarkMoved) {
  QuotaFixture f(100);
  ASSERT_TRUE(f.acct->refreshUsage());
  const std::string w = store::MonthWindowStart(now());
  ASSERT_TRUE(f.st->IncrementRollup("alice", w, 0, 2, 0, 0));
  ASSERT_TRUE(f.acct->refreshUsageIfMoved());
  EXPECT_EQ(f.acct->counters()->used("alice").second, 0) << "nothing moved: not read";
  auto other = store::Open("sqlite", f.dir.file("gw.db"), "");
  ASSERT_TRUE(other) << other.error().message;
  ASSERT_TRUE((*other)->IncrementRollup("alice", w, 0, 3, 0, 0));
  ASSERT_TRUE(f.acct->refreshUsageIfMoved());
  EXPECT_EQ(f.acct->counters()->used("alice").second, 5);
  (void)(*other)->Close();
}

}  // namespace
}  // namespace zanto::ledger
