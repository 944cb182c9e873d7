// Money arithmetic, the price book and the budget ledger.

#include "ledger/money.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "ledger/budgets.hpp"
#include "ledger/prices.hpp"
#include "support/temp_dir.hpp"

namespace zanto::ledger {
namespace {

TEST(Money, ParsesDecimalTextExactly) {
  struct Case {
    const char* text;
    int64_t micros;
  } cases[] = {{"0", 0},
               {"50", 50'000'000},
               {"50.00", 50'000'000},
               {"3.75", 3'750'000},
               {"0.0375", 37'500},
               {"0.000001", 1},
               {".5", 500'000},
               {"9223372036854.775807", INT64_MAX}};
  for (const auto& c : cases) {
    auto v = parseMoney(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message;
    EXPECT_EQ(*v, c.micros) << c.text;
  }
}

TEST(Money, RefusesWhatIsNotAnExactAmount) {
  for (const char* bad : {"", "-1", "1.0000001", "1e3", "1,5", "abc", "1.", ".", "+1", " 1",
                          "9223372036854.775808", "99999999999999999999"}) {
    auto v = parseMoney(bad);
    EXPECT_FALSE(v) << "accepted " << bad;
    if (!v) {
      EXPECT_EQ(v.error().code, ErrorCode::Invalid);
    }
  }
  EXPECT_NE(parseMoney("1.1234567").error().message.find("more than 6 decimals"),
            std::string::npos);
}

TEST(Money, FormatsWithAtLeastTwoDecimals) {
  EXPECT_EQ(formatMoney(50'000'000), "50.00");
  EXPECT_EQ(formatMoney(37'500), "0.0375");
  EXPECT_EQ(formatMoney(1), "0.000001");
  EXPECT_EQ(formatMoney(1'230'000), "1.23");
  EXPECT_EQ(formatMoney(0), "0.00");
  EXPECT_EQ(formatMoney(INT64_MIN), "-9223372036854.775808");
}

store::Price sonnet() {
  // 3.00 in, 15.00 out, 0.30 read, 3.75 write, 6.00 one-hour write.
  return {3'000'000, 15'000'000, 300'000, 3'750'000, 6'000'000};
}

shaping::Usage usage(int64_t prompt, int64_t completion, std::optional<int64_t> read = {},
                     std::optional<int64_t> write = {}, std::optional<int64_t> write1h = {}) {
  shaping::Usage u;
  u.Prompt = prompt;
  u.Completion = completion;
  u.CacheRead = read;
  u.CacheWrite = write;
  u.CacheWrite1h = write1h;
  return u;
}

TEST(Money, CostsEachTokenKindAtItsOwnPrice) {
  struct Case {
    const char* name;
    store::Price price;
    shaping::Usage u;
    std::optional<int64_t> cost;
  } cases[] = {
      // 1000 × 3 + 500 × 15 = 10 500 micro-units × 10^6 / 10^6.
      {"plain", sonnet(), usage(1000, 500), 10'500},
      // 10 000 prompt of which 8 000 read: 2000×3 + 8000×0.3 + 100×15 = 6000+2400+1500.
      {"cache reads", sonnet(), usage(10'000, 100, 8000), 9'900},
      // 5-minute writes at 3.75, 1-hour writes at 6.00: 1000 uncached + 2000 5m + 1000 1h.
      {"one-hour writes", sonnet(), usage(4000, 0, 0, 3000, 1000), 3000 + 7500 + 6000},
      // Unset cache prices: reads and writes at input, 1h writes at the write price.
      {"fallbacks", store::Price{2'000'000, 8'000'000, std::nullopt, 2'500'000, std::nullopt},
       usage(4000, 0, 1000, 2000, 1000), 2000 + 2000 + 2500 + 2500},
      // Half a micro-unit rounds up, less rounds down.
      {"half up", store::Price{500'000, 0}, usage(1, 0), 1},
      {"below half", store::Price{499'999, 0}, usage(1, 0), 0},
      // More cached than prompted (a peer's fault): nothing negative is billed.
      {"clamped", sonnet(), usage(10, 0, 50), 15},
      {"overflow", store::Price{INT64_MAX, INT64_MAX}, usage(INT64_MAX, INT64_MAX), std::nullopt},
      {"wide but fits", store::Price{1'000'000, 0}, usage(INT64_MAX / 2, 0), INT64_MAX / 2},
  };
  for (const auto& c : cases) EXPECT_EQ(costMicros(c.price, c.u), c.cost) << c.name;
}

TEST(Prices, TheShippedTableParsesAndIsDated) {
  const auto& t = builtInPriceTable();
  EXPECT_EQ(t.source, "built-in");
  EXPECT_EQ(t.date.size(), 10u);
  ASSERT_TRUE(t.models.count("claude-sonnet-4-5-20250929"));
  EXPECT_EQ(t.models.at("claude-sonnet-4-5-20250929"), sonnet());
  ASSERT_TRUE(t.models.count("gpt-4o-mini"));
  EXPECT_EQ(t.models.at("gpt-4o-mini").CacheRead, std::optional<int64_t>(75'000));
  EXPECT_FALSE(t.models.at("gpt-4o-mini").CacheWrite);
}

TEST(Prices, ModelPriceWinsThenTableThenUnknown) {
  PriceBook book;
  store::Model m{"sonnet", "p", "claude-sonnet-4-5-20250929"};
  EXPECT_EQ(book.quote(m.ID, m.UpstreamModelID).source, "table");
  book.setModelPrices({{"sonnet", store::Price{1, 2}}});
  auto q = book.quote(m.ID, m.UpstreamModelID);
  EXPECT_EQ(q.source, "model");
  EXPECT_EQ(q.price, (store::Price{1, 2}));
  auto none = book.quote("mine", "my-local-model");
  EXPECT_EQ(none.source, "");
  EXPECT_FALSE(none.price);
}

TEST(Prices, AFileReplacesTheTableAndABadEntryIsNamed) {
  zanto::testing::TempDir dir;
  std::string path = dir.file("prices.yaml");
  std::ofstream(path) << "date: \"2026-01-02\"\nmodels:\n  local-llm: {input: \"0.10\", output: "
                         "\"0.20\", source: https://example.test/prices}\n";
  auto t = loadPriceTable(path);
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->source, path);
  EXPECT_EQ(t->models.size(), 1u);
  EXPECT_EQ(t->models.at("local-llm"), (store::Price{100'000, 200'000}));

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"date: \"2026-01-02\"\nmodels:\n  m1: {input: \"1.0000001\", output: \"1\", source: "
       "https://x}\n",
       "model \"m1\": input: invalid amount \"1.0000001\": more than 6 decimals"},
      {"date: \"2026-01-02\"\nmodels:\n  m2: {output: \"1\", source: https://x}\n",
       "model \"m2\": input and output are required"},
      {"date: \"2026-01-02\"\nmodels:\n  m3: {input: \"1\", output: \"1\", source: nowhere}\n",
       "model \"m3\": source \"nowhere\""},
      {"models: {}\n", "date must be YYYY-MM-DD"},
      {"date: \"2026-01-02\"\nmodels:\n  m4: {input: \"-1\", output: \"1\", source: https://x}\n",
       "model \"m4\": input: invalid amount \"-1\": must not be negative"},
  };
  for (const auto& c : cases) {
    std::ofstream(path) << c.text;
    auto bad = loadPriceTable(path);
    ASSERT_FALSE(bad) << c.text;
    EXPECT_NE(bad.error().message.find(c.error), std::string::npos) << bad.error().message;
    EXPECT_EQ(bad.error().message.rfind("prices file \"" + path + "\"", 0), 0u);
  }
  EXPECT_FALSE(loadPriceTable(dir.file("missing.yaml")));
}

Time utc(int y, unsigned m, unsigned d, int h = 0) {
  using namespace std::chrono;
  return Time{sys_days{year{y} / m / d}.time_since_epoch() + hours{h}};
}

TEST(Budgets, PeriodsAreCalendarPeriodsInUTC) {
  // 2026-12-17 is a Thursday.
  EXPECT_EQ(periodStart("day", utc(2026, 12, 17, 23)), utc(2026, 12, 17));
  EXPECT_EQ(periodStart("week", utc(2026, 12, 17, 5)), utc(2026, 12, 14));
  EXPECT_EQ(periodStart("week", utc(2026, 12, 14)), utc(2026, 12, 14));
  EXPECT_EQ(periodStart("week", utc(2026, 12, 20, 23)), utc(2026, 12, 14));  // Sunday
  EXPECT_EQ(periodStart("month", utc(2026, 12, 31, 23)), utc(2026, 12, 1));
}

store::Budget budget(int64_t amount, std::string scope = "consumer", std::string id = "alice") {
  return {std::move(scope), std::move(id), amount, "month", 80};
}

TEST(Budgets, RefusesOnlyWhenSpendPlusReservationsReachTheAmount) {
  auto ledger = std::make_shared<BudgetLedger>();
  auto b = budget(1000);
  Time t = utc(2026, 12, 15);
  auto h1 = std::make_unique<BudgetHold>();
  auto h2 = std::make_unique<BudgetHold>();
  BudgetHold h3;
  EXPECT_FALSE(ledger->admit("alice", "", &b, nullptr, 600, t, h1.get()).blocked);
  EXPECT_FALSE(ledger->admit("alice", "", &b, nullptr, 300, t, h2.get()).blocked);
  // 900 reserved: one more is admitted, and then 1200 are held.
  EXPECT_FALSE(ledger->admit("alice", "", &b, nullptr, 300, t, &h3).blocked);
  BudgetHold h4;
  auto v = ledger->admit("alice", "", &b, nullptr, 1, t, &h4);
  ASSERT_TRUE(v.blocked);
  EXPECT_EQ(v.reason, "monthly budget of 0.001 exhausted for consumer alice");
  EXPECT_EQ(ledger->state(b, t).reservedMicros, 1200);
  // A request that ends without a cost gives its reservation back.
  h1.reset();
  EXPECT_EQ(ledger->state(b, t).reservedMicros, 600);
  // Settling swaps the reservation for the real cost.
  ledger->settle(h2.get(), 50, t);
  auto s = ledger->state(b, t);
  EXPECT_EQ(s.spentMicros, 50);
  EXPECT_EQ(s.reservedMicros, 300);
  EXPECT_FALSE(ledger->admit("alice", "", &b, nullptr, 1, t, &h4).blocked);
  // A new period starts from nothing.
  ledger->settle(&h3, 2000, t);
  EXPECT_EQ(ledger->state(b, t).state, "exhausted");
  BudgetHold h5;
  EXPECT_TRUE(ledger->admit("alice", "", &b, nullptr, 0, t, &h5).blocked);
  EXPECT_FALSE(ledger->admit("alice", "", &b, nullptr, 0, utc(2027, 1, 1), &h5).blocked);
}

TEST(Budgets, AProjectBudgetHoldsEveryConsumerOfIt) {
  auto ledger = std::make_shared<BudgetLedger>();
  auto p = budget(100, "project", "p");
  p.Period = "day";
  Time t = utc(2026, 12, 15);
  BudgetHold a, b;
  EXPECT_FALSE(ledger->admit("alice", "p", nullptr, &p, 0, t, &a).blocked);
  ledger->settle(&a, 100, t);
  auto v = ledger->admit("bob", "p", nullptr, &p, 0, t, &b);
  ASSERT_TRUE(v.blocked);
  EXPECT_EQ(v.reason, "daily budget of 0.0001 exhausted for project p");
}

TEST(Budgets, RebaseCountsStoredSpendOnceAndNotifiesOncePerPeriod) {
  auto ledger = std::make_shared<BudgetLedger>();
  std::vector<BudgetNotice> told;
  ledger->setNotify([&](const BudgetNotice& n) { told.push_back(n); });
  auto b = budget(1000);
  Time t = utc(2026, 12, 15);
  int64_t stored = 100;  // what other gateways spent
  auto spend = [&](const store::Budget&, Time) -> Result<int64_t> { return stored; };
  ASSERT_TRUE(ledger->rebase({b}, t, spend));
  EXPECT_EQ(ledger->state(b, t).spentMicros, 100);
  BudgetHold h;
  ASSERT_FALSE(ledger->admit("alice", "", &b, nullptr, 10, t, &h).blocked);
  ledger->settle(&h, 700, t);  // 800: the soft threshold
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].event, "budget.soft_threshold");
  EXPECT_EQ(told[0].spentMicros, 800);
  // The event is stored: the next read holds it, counted once.
  store::UsageEvent e;
  e.ConsumerID = "alice";
  e.TS = t;
  e.CostMicros = 700;
  ledger->committed({e});
  stored = 800;
  ASSERT_TRUE(ledger->rebase({b}, t, spend));
  EXPECT_EQ(ledger->state(b, t).spentMicros, 800);
  for (int i = 0; i < 2; ++i) {
    BudgetHold more;
    ASSERT_FALSE(ledger->admit("alice", "", &b, nullptr, 0, t, &more).blocked);
    ledger->settle(&more, 150, t);
  }
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1].event, "budget.exhausted");
  EXPECT_EQ(told[1].periodStart, utc(2026, 12, 1));
}

TEST(Budgets, ValidatesItsFields) {
  auto ok = budget(1);
  EXPECT_TRUE(validateBudget(ok));
  auto b = ok;
  b.AmountMicros = 0;
  EXPECT_FALSE(validateBudget(b));
  b = ok;
  b.Period = "year";
  EXPECT_FALSE(validateBudget(b));
  b = ok;
  b.SoftPercent = 101;
  EXPECT_FALSE(validateBudget(b));
}

}  // namespace
}  // namespace zanto::ledger
