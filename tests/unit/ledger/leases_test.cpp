// Leases on shared allowances: what several processes hold never passes the
// limit, unused units come back, and a silent holder's lease expires.

#include "ledger/leases.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "store/db.hpp"
#include "support/temp_dir.hpp"

namespace zanto::ledger {
namespace {

struct Leases : ::testing::Test {
  void SetUp() override {
    auto s = store::Open("sqlite", dir.file("gw.db"), "");
    ASSERT_TRUE(s);
    st = std::move(*s);
  }
  std::unique_ptr<LeasePool> pool(const std::string& name) {
    return std::make_unique<LeasePool>(*st, name, [this] { return clockMS; });
  }
  // Takes one unit in memory or, failing that, with a grant.
  static bool admit(LeasePool& p, const LeaseSpec& s, int64_t units, LeaseHold& h) {
    return p.take(s, units, h) || p.grantAndTake(s, units, h) == LeasePool::Grant::Taken;
  }
  int64_t leased(const std::string& key) {
    int64_t sum = 0;
    auto rows = st->ListLeases(key, clockMS);
    EXPECT_TRUE(rows.has_value());
    if (rows)
      for (const auto& r : *rows) sum += r.Amount;
    return sum;
  }

  testing::TempDir dir;
  std::unique_ptr<store::Store> st;
  int64_t clockMS = 1'000'000;
};

LeaseSpec cap(int64_t limit) {
  LeaseSpec s;
  s.kind = LeaseSpec::Kind::InFlight;
  s.key = inFlightLeaseKey("consumer", "alice");
  s.limit = limit;
  return s;
}

TEST_F(Leases, HoldersTogetherNeverPassTheLimitAndGetBackWhatIsReleased) {
  auto a = pool("a"), b = pool("b");
  auto spec = cap(16);
  std::vector<std::unique_ptr<LeaseHold>> holds;
  int admitted = 0;
  for (int i = 0; i < 40; ++i) {
    auto h = std::make_unique<LeaseHold>();
    if (admit(i % 3 ? *a : *b, spec, 1, *h)) ++admitted;
    holds.push_back(std::move(h));
  }
  EXPECT_EQ(admitted, 16);
  EXPECT_LE(leased(spec.key), 16);
  // Ending requests frees their places for their own process at once and,
  // once a step passes without asking, for the other.
  holds.clear();
  LeaseHold h;
  EXPECT_TRUE(a->take(spec, 1, h));
  clockMS += 250;
  b->maintain();
  clockMS += 250;
  b->maintain();
  a->maintain();
  int more = 0;
  std::vector<std::unique_ptr<LeaseHold>> again;
  for (int i = 0; i < 20; ++i) {
    again.push_back(std::make_unique<LeaseHold>());
    more += admit(*a, spec, 1, *again.back());
  }
  EXPECT_EQ(more, 15);
}

TEST_F(Leases, SpentUnitsStayLeasedUntilStoredAndASilentHoldersLeaseExpires) {
  auto a = pool("a"), b = pool("b");
  LeaseSpec spec;
  spec.kind = LeaseSpec::Kind::Requests;
  spec.window = "2026-12-01T00:00:00Z";
  spec.key = requestsLeaseKey("alice", spec.window);
  spec.limit = 8;
  spec.id = "alice";
  auto spent = std::make_shared<LeaseHold>();
  ASSERT_TRUE(admit(*a, spec, 1, *spent));
  spent->settle(1, 0);
  // The request counts (its usage is not stored yet): b gets at most 7.
  std::vector<std::unique_ptr<LeaseHold>> bs;
  int got = 0;
  for (int i = 0; i < 10; ++i) {
    bs.push_back(std::make_unique<LeaseHold>());
    got += admit(*b, spec, 1, *bs.back());
  }
  EXPECT_EQ(got, 7);
  // b falls silent (it died): after the lease's lifetime a has it all.
  bs.clear();
  clockMS += LeasePool::kTTLms + 1;
  int later = 0;
  std::vector<std::unique_ptr<LeaseHold>> as;
  for (int i = 0; i < 10; ++i) {
    as.push_back(std::make_unique<LeaseHold>());
    later += admit(*a, spec, 1, *as.back());
  }
  EXPECT_EQ(later, 7);
  // Returned leases are gone at once.
  ASSERT_TRUE(a->returnAll());
  EXPECT_EQ(leased(spec.key), 0);
}

// The commit that stores a request's usage event ends its spend's lease in
// the same step, while the hold itself may live on a little longer.
TEST_F(Leases, SpendLeavesTheLeaseWhenItsEventIsCommitted) {
  auto a = pool("a");
  LeaseSpec spec = cap(8);
  spec.kind = LeaseSpec::Kind::Requests;
  auto hold = std::make_shared<LeaseHold>();
  ASSERT_TRUE(admit(*a, spec, 1, *hold));
  hold->settle(1, 0);
  store::UsageEvent e;
  e.ConsumerID = "alice";
  e.RequestID = "req_1";
  e.TS = Time{std::chrono::nanoseconds{1'700'000'000'000'000'001}};
  a->expectStored(LeasePool::eventToken(e), hold);
  store::UsageEvent other = e;
  other.RequestID = "req_2";
  a->committed({other});
  LeaseHold probe;
  ASSERT_TRUE(a->grantAndTake(spec, 1, probe) == LeasePool::Grant::Taken);
  EXPECT_GE(leased(spec.key), 2);  // still kept: its own event is not in yet
  a->committed({e});
  probe.release();
  clockMS += LeasePool::kTTLms;  // renew: the lease now keeps nothing spent
  a->maintain();
  EXPECT_LE(leased(spec.key), 1);
}

TEST_F(Leases, BudgetReservationsTakeAtMostAnEighthAndTheLastTakesWhatIsLeft) {
  auto a = pool("a");
  LeaseSpec spec;
  spec.kind = LeaseSpec::Kind::Cost;
  spec.key = budgetLeaseKey("consumer", "alice", kZeroTime);
  spec.limit = 800;
  spec.scope = "consumer";
  spec.id = "alice";
  spec.from = kZeroTime;
  // Reservations of 5,000 take 100 each (an eighth); each request costs 90.
  // The holds live on: their spend is not stored yet.
  std::vector<std::unique_ptr<LeaseHold>> holds;
  int admitted = 0;
  for (int i = 0; i < 20; ++i) {
    holds.push_back(std::make_unique<LeaseHold>());
    if (!admit(*a, spec, 5000, *holds.back())) break;
    ++admitted;
    holds.back()->settle(1, 90);
  }
  // 800 pays for eight requests of 90 (720) plus one on the 80 left.
  EXPECT_EQ(admitted, 9);
  EXPECT_LE(leased(spec.key), 800 + 90);
}

}  // namespace
}  // namespace zanto::ledger
