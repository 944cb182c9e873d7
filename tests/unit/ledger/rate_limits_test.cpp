// Per-minute buckets and in-flight counts against a clock the test moves.

#include "ledger/rate_limits.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ledger/quota_counters.hpp"

namespace zanto::ledger {
namespace {

using std::chrono::milliseconds;

struct Limiter {
  int64_t ms = 1'000'000;
  RateLimiter limiter{[this] { return milliseconds(ms); }};
  // Leases of admitted requests, kept until the test settles or drops them.
  std::vector<std::unique_ptr<RateLease>> leases;

  RateVerdict admit(const store::RateLimits& c, const store::RateLimits* project = nullptr) {
    auto lease = std::make_unique<RateLease>();
    auto v = limiter.admit("alice", &c, project ? "p" : "", project, *lease);
    if (!v.blocked) leases.push_back(std::move(lease));
    return v;
  }
};

store::RateLimits rpm(int64_t n) {
  return {n, std::nullopt, std::nullopt};
}
store::RateLimits tpm(int64_t n) {
  return {std::nullopt, n, std::nullopt};
}
store::RateLimits inFlight(int64_t n) {
  return {std::nullopt, std::nullopt, n};
}

TEST(RateLimits, RequestsPerMinuteRefillContinuously) {
  // limit, requests made at t=0, ms later, whether the next one is admitted,
  // its Retry-After when refused.
  struct Case {
    int64_t limit, burst, later;
    bool admitted;
    int64_t retryAfter;
  } cases[] = {
      {3, 3, 0, false, 20},      // one request back every 20 s
      {3, 3, 19'999, false, 1},  // 1 ms short: still refused, at least 1 s
      {3, 3, 20'000, true, 0},   // exactly one back
      {60, 60, 999, false, 1},  {60, 60, 1'000, true, 0}, {3, 2, 0, true, 0},
      {1, 1, 60'000, true, 0},  {1, 1, 59'001, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.limit << "/" << c.burst << "/" << c.later);
    Limiter l;
    for (int64_t i = 0; i < c.burst; ++i) {
      ASSERT_FALSE(l.admit(rpm(c.limit)).blocked);
      l.leases.back()->settle(0);
    }
    l.ms += c.later;
    auto v = l.admit(rpm(c.limit));
    EXPECT_EQ(!v.blocked, c.admitted);
    if (!c.admitted) {
      EXPECT_EQ(v.reason, "requests per minute limit of " + std::to_string(c.limit) + " reached");
      EXPECT_EQ(v.retryAfter, c.retryAfter);
    }
  }
}

TEST(RateLimits, HeadersStateCountsDownAndResetsWhenFull) {
  Limiter l;
  auto v = l.admit(rpm(10));
  ASSERT_TRUE(v.requests);
  EXPECT_EQ(v.requests->limit, 10);
  EXPECT_EQ(v.requests->remaining, 9);
  EXPECT_EQ(v.requests->reset, milliseconds(6000));  // one request's refill
  EXPECT_FALSE(v.tokens);
  l.ms += 3000;
  v = l.admit(rpm(10));
  EXPECT_EQ(v.requests->remaining, 8);  // 9.5 - 1, rounded down
  EXPECT_EQ(v.requests->reset, milliseconds(9000));
}

TEST(RateLimits, TokensCountWhenAppliedAndRefuseOnlyOnceReached) {
  Limiter l;
  // A request is admitted with the whole minute left, however large it will be.
  ASSERT_FALSE(l.admit(tpm(1000)).blocked);
  // Its answer comes late and is large: the bucket goes below zero.
  l.ms += 5000;
  l.leases.back()->settle(2500);
  auto v = l.admit(tpm(1000));
  ASSERT_TRUE(v.blocked);
  EXPECT_EQ(v.reason, "tokens per minute limit of 1000 reached");
  // 1500 tokens of debt at 1000 a minute: 90 s until one is back.
  EXPECT_EQ(v.retryAfter, 91);
  EXPECT_EQ(v.tokens->remaining, 0);
  l.ms += 90'000;
  EXPECT_TRUE(l.admit(tpm(1000)).blocked);
  l.ms += 1;
  EXPECT_FALSE(l.admit(tpm(1000)).blocked);
  // Under the limit a small usage leaves the rest for the next request.
  Limiter m;
  ASSERT_FALSE(m.admit(tpm(1000)).blocked);
  m.leases.back()->settle(999);
  auto w = m.admit(tpm(1000));
  EXPECT_FALSE(w.blocked);
  EXPECT_EQ(w.tokens->remaining, 1);
}

TEST(RateLimits, InFlightReleasedOnEveryPath) {
  Limiter l;
  ASSERT_FALSE(l.admit(inFlight(2)).blocked);
  ASSERT_FALSE(l.admit(inFlight(2)).blocked);
  auto refused = l.admit(inFlight(2));
  ASSERT_TRUE(refused.blocked);
  EXPECT_EQ(refused.reason, "concurrent request limit of 2 reached");
  EXPECT_EQ(refused.retryAfter, 1);
  EXPECT_EQ(l.limiter.inFlight("consumer:alice"), 2);
  // Usage applied.
  l.leases[0]->settle(10);
  EXPECT_EQ(l.limiter.inFlight("consumer:alice"), 1);
  // Settled twice, then released: counted once.
  l.leases[0]->settle(10);
  l.leases[0]->release();
  EXPECT_EQ(l.limiter.inFlight("consumer:alice"), 1);
  // The request ended without usage (client gone, error, shutdown): the
  // lease is destroyed.
  l.leases.pop_back();
  EXPECT_EQ(l.limiter.inFlight("consumer:alice"), 0);
  EXPECT_FALSE(l.admit(inFlight(2)).blocked);
}

TEST(RateLimits, ProjectLimitIsSharedAndRefusalTakesNothing) {
  Limiter l;
  auto project = rpm(2);
  // Two consumers of one project share its bucket.
  RateLease a, b, c;
  EXPECT_FALSE(l.limiter.admit("alice", nullptr, "p", &project, a).blocked);
  EXPECT_FALSE(l.limiter.admit("bob", nullptr, "p", &project, b).blocked);
  auto v = l.limiter.admit("carol", nullptr, "p", &project, c);
  ASSERT_TRUE(v.blocked);
  EXPECT_EQ(v.reason, "requests per minute limit of 2 reached for project p");
  EXPECT_FALSE(c.held());
  // A consumer under its own limit but refused by the project's keeps its
  // own allowance: nothing was taken from it.
  auto own = rpm(1);
  EXPECT_TRUE(l.limiter.admit("dave", &own, "p", &project, c).blocked);
  // Refused by both: the reason is the consumer's, the wait the longer one.
  auto three = rpm(3), slowProject = rpm(1);
  RateLease kept[4], refusedBoth;
  ASSERT_FALSE(l.limiter.admit("frank", nullptr, "q", &slowProject, kept[0]).blocked);
  for (int i = 1; i < 4; ++i)
    ASSERT_FALSE(l.limiter.admit("erin", &three, "", nullptr, kept[i]).blocked);
  auto both = l.limiter.admit("erin", &three, "q", &slowProject, refusedBoth);
  ASSERT_TRUE(both.blocked);
  EXPECT_EQ(both.reason, "requests per minute limit of 3 reached");
  EXPECT_EQ(both.retryAfter, 60);
  auto noProject = l.limiter.admit("dave", &own, "", nullptr, c);
  EXPECT_FALSE(noProject.blocked);
  EXPECT_EQ(noProject.requests->remaining, 0);
}

TEST(RateLimits, ZeroLimitRefusesForGoodAndLimitChangesApply) {
  Limiter l;
  auto v = l.admit(rpm(0));
  ASSERT_TRUE(v.blocked);
  EXPECT_EQ(v.reason, "requests per minute limit of 0 reached");
  EXPECT_FALSE(v.retryAfter);  // waiting will not help
  // Raising a limit applies at once; lowering it caps what is left.
  Limiter m;
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(m.admit(rpm(5)).blocked);
  EXPECT_TRUE(m.admit(rpm(5)).blocked);
  auto lowered = m.admit(rpm(2));
  EXPECT_TRUE(lowered.blocked);
  EXPECT_EQ(lowered.requests->limit, 2);
  m.ms += 30'000;
  EXPECT_FALSE(m.admit(rpm(2)).blocked);
  // Huge limits and usages do not overflow.
  Limiter h;
  auto huge = tpm(INT64_MAX);
  ASSERT_FALSE(h.admit(huge).blocked);
  h.leases.back()->settle(INT64_MAX);
  h.ms += INT64_MAX / 4;
  EXPECT_FALSE(h.admit(huge).blocked);
}

TEST(RateLimits, MonthlyRefusalIsFinalAndRateRefusalGivesBackTheQuotaPlace) {
  auto counters = std::make_shared<QuotaCounters>();
  store::Quota q{"alice", "month", std::nullopt, 1, inFlight(0)};
  Admission a;
  auto v = counters->admit("alice", &q, "2026-12-01", {}, a);
  ASSERT_TRUE(v.blocked);
  EXPECT_EQ(v.reason, "concurrent request limit of 0 reached");
  EXPECT_TRUE(v.final);
  // The refused request holds no place under the monthly request quota.
  EXPECT_EQ(counters->inFlight("alice"), 0);
  q.Rate = {};
  Admission b;
  EXPECT_FALSE(counters->admit("alice", &q, "2026-12-01", {}, b).blocked);
  Admission c;
  auto monthly = counters->admit("alice", &q, "2026-12-01", {}, c);
  EXPECT_TRUE(monthly.blocked);
  EXPECT_TRUE(monthly.final);
  EXPECT_FALSE(monthly.retryAfter);
  EXPECT_EQ(monthly.reason, "monthly request quota exceeded");
}

TEST(RateLimits, ResetDurationsReadLikeOpenAIs) {
  struct Case {
    int64_t ms;
    const char* text;
  } cases[] = {{0, "0s"},       {17, "17ms"},     {1000, "1s"},          {1500, "1.5s"},
               {12'000, "12s"}, {60'000, "1m0s"}, {390'250, "6m30.25s"}, {3'600'000, "1h0m0s"}};
  for (const auto& c : cases) EXPECT_EQ(formatResetDuration(milliseconds(c.ms)), c.text);
}

}  // namespace
}  // namespace zanto::ledger
