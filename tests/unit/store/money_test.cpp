// Model prices, budgets, and the cost carried by events, rollups and reports.

#include "store_fixture.hpp"

namespace zanto::store::test {
namespace {

using MoneyStoreTest = StoreTest;

INSTANTIATE_TEST_SUITE_P(Drivers, MoneyStoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

UsageEvent costed(Time ts, std::string consumer, std::string model, std::optional<int64_t> cost,
                  std::string verdict = "allowed", std::string session = "") {
  UsageEvent e;
  e.TS = ts;
  e.ConsumerID = std::move(consumer);
  e.ModelID = std::move(model);
  e.ProviderID = "p";
  e.Verdict = std::move(verdict);
  e.TotalTokens = 10;
  e.CostMicros = cost;
  e.PriceSource = cost ? "table" : "";
  e.SessionID = std::move(session);
  return e;
}

TEST_P(MoneyStoreTest, ModelPricesAreSetReplacedListedAndCleared) {
  ASSERT_TRUE(store_->CreateProvider({"p", "P", "openai", ""}));
  ASSERT_TRUE(store_->CreateModel({"m", "p", "gpt-4o", "", true, 3}));
  Price p{2'500'000, 10'000'000, 1'250'000, std::nullopt, std::nullopt};
  ASSERT_TRUE(store_->SetModelPrice("m", p));
  p.Output = 11'000'000;
  p.CacheWrite1h = 5;
  ASSERT_TRUE(store_->SetModelPrice("m", p));
  auto list = store_->ListModelPrices();
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ModelID, "m");
  EXPECT_EQ((*list)[0].Price, p);
  // A price needs its model; deleting the model takes the price along.
  EXPECT_FALSE(store_->SetModelPrice("nope", p));
  ASSERT_TRUE(store_->DeleteModelPrice("m"));
  auto again = store_->DeleteModelPrice("m");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, ErrorCode::NotFound);
  ASSERT_TRUE(store_->SetModelPrice("m", p));
  ASSERT_TRUE(store_->DeleteModel("m"));
  EXPECT_TRUE(store_->ListModelPrices()->empty());
}

TEST_P(MoneyStoreTest, BudgetsAreKeptPerScopeAndID) {
  Budget b{"consumer", "alice", 50'000'000, "month", 80};
  ASSERT_TRUE(store_->SetBudget(b));
  ASSERT_TRUE(store_->SetBudget({"project", "alice", 1, "day", 100}));
  b.Period = "week";
  ASSERT_TRUE(store_->SetBudget(b));
  auto got = store_->GetBudget("consumer", "alice");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Period, "week");
  EXPECT_EQ((*got)->AmountMicros, 50'000'000);
  EXPECT_EQ((*got)->SoftPercent, 80);
  EXPECT_EQ(store_->ListBudgets()->size(), 2u);
  ASSERT_TRUE(store_->DeleteBudget("consumer", "alice"));
  EXPECT_FALSE(*store_->GetBudget("consumer", "alice"));
  EXPECT_EQ(store_->DeleteBudget("consumer", "alice").error().code, ErrorCode::NotFound);
}

TEST_P(MoneyStoreTest, SpendSinceSumsKnownCostsOfAConsumerOrItsProject) {
  ASSERT_TRUE(store_->CreateProject({"proj", "Proj", ""}));
  ASSERT_TRUE(store_->CreateConsumer({"a", "A", "agent", "proj", true}));
  ASSERT_TRUE(store_->CreateConsumer({"b", "B", "agent", "proj", true}));
  ASSERT_TRUE(store_->CreateConsumer({"c", "C", "agent", "", true}));
  ASSERT_TRUE(store_->RecordUsageEvents({
      costed(at(2026, 11, 30, 23), "a", "m", 1000),  // the month before
      costed(at(2026, 12, 1), "a", "m", 200),
      costed(at(2026, 12, 2), "a", "m", std::nullopt),  // unpriced
      costed(at(2026, 12, 3), "b", "m", 30),
      costed(at(2026, 12, 3), "c", "m", 4),
  }));
  EXPECT_EQ(*store_->SpendSince("consumer", "a", at(2026, 12, 1)), 200);
  EXPECT_EQ(*store_->SpendSince("project", "proj", at(2026, 12, 1)), 230);
  EXPECT_EQ(*store_->SpendSince("project", "none", at(2026, 12, 1)), 0);
}

TEST_P(MoneyStoreTest, CostIsRecordedRolledUpAndReported) {
  RollupIncrement r{"a", "2026-12-01", 10, 1, 0, 0, 1500};
  CredentialRollupIncrement k{"k1", "2026-12-01", 10, 1, 0, 0, 1500};
  auto e1 = costed(at(2026, 12, 2), "a", "gpt-4o", 1500, "allowed", "s1");
  e1.CredentialID = "k1";
  ASSERT_TRUE(store_->ApplyAccounting({r, k, e1, r, k}));
  ASSERT_TRUE(store_->RecordUsageEvents({
      costed(at(2026, 12, 2, 1), "a", "gpt-4o", 0, "allowed", "s1"),  // a cache hit
      costed(at(2026, 12, 2, 2), "b", "local", std::nullopt),         // unpriced
      costed(at(2026, 12, 2, 3), "b", "local", std::nullopt, "blocked"),
      [] {
        auto failed = costed(at(2026, 12, 2, 4), "b", "local", std::nullopt, "error");
        failed.TotalTokens = 0;  // an attempt that failed before any answer
        return failed;
      }(),
  }));
  EXPECT_EQ(store_->GetRollup("a", "2026-12-01")->CostMicros, 3000);
  EXPECT_EQ(store_->GetCredentialRollup("k1", "2026-12-01")->CostMicros, 3000);
  auto rollups = store_->ListRollups("2026-12-01");
  ASSERT_TRUE(rollups && rollups->size() == 1u);
  EXPECT_EQ((*rollups)[0].CostMicros, 3000);

  auto events = store_->ListUsageEvents({}, 10);
  ASSERT_TRUE(events) << events.error().message;
  ASSERT_EQ(events->size(), 5u);
  EXPECT_EQ(events->back().CostMicros, std::optional<int64_t>(1500));
  EXPECT_EQ(events->back().PriceSource, "table");
  EXPECT_FALSE((*events)[1].CostMicros);
  EXPECT_EQ((*events)[1].PriceSource, "");

  auto s = store_->SummarizeUsage({}, "day");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->CostMicros, 1500);
  EXPECT_EQ(s->UnpricedRequests, 1);  // the refusal and the failed attempt spent nothing
  ASSERT_FALSE(s->ByModel.empty());
  for (const auto& m : s->ByModel) EXPECT_EQ(m.CostMicros, m.Name == "gpt-4o" ? 1500 : 0);
  for (const auto& c : s->ByConsumer) EXPECT_EQ(c.CostMicros, c.Name == "a" ? 1500 : 0);
  auto sessions = store_->ListUsageSessions({}, 10);
  ASSERT_TRUE(sessions && sessions->size() == 1u);
  EXPECT_EQ((*sessions)[0].CostMicros, 1500);
}

TEST_P(MoneyStoreTest, MigratesTheSchemaBeforeCost) {
  reset();
  const std::string counter = pg() ? "BIGINT" : "INTEGER";
  const std::string serial = pg() ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT";
  // The usage tables as the release before prices kept them.
  rawExec("CREATE TABLE usage_events (id " + serial +
          ", ts TEXT NOT NULL, consumer_id TEXT NOT NULL, model_id TEXT NOT NULL, provider_id "
          "TEXT NOT NULL, credential_id TEXT NOT NULL DEFAULT '', prompt_tokens " +
          counter + " NOT NULL DEFAULT 0, completion_tokens " + counter +
          " NOT NULL DEFAULT 0, total_tokens " + counter +
          " NOT NULL DEFAULT 0, cache TEXT NOT NULL DEFAULT 'MISS', tokens_saved " + counter +
          " NOT NULL DEFAULT 0, latency_ms " + counter +
          " NOT NULL DEFAULT 0, verdict TEXT NOT NULL, blocked_reason TEXT NOT NULL DEFAULT '', "
          "request_id TEXT NOT NULL DEFAULT '', cache_read_tokens " +
          counter + ", cache_write_tokens " + counter + ", cache_write_1h_tokens " + counter +
          ", session_id TEXT);"
          "CREATE TABLE usage_rollups (consumer_id TEXT NOT NULL, window_start TEXT NOT NULL, "
          "tokens_used " +
          counter + " NOT NULL DEFAULT 0, requests_used " + counter +
          " NOT NULL DEFAULT 0, cache_hits " + counter + " NOT NULL DEFAULT 0, tokens_saved " +
          counter +
          " NOT NULL DEFAULT 0, PRIMARY KEY (consumer_id, window_start));"
          "INSERT INTO usage_events (ts, consumer_id, model_id, provider_id, verdict) VALUES "
          "('2026-12-01T00:00:00Z', 'a', 'm', 'p', 'allowed');"
          "INSERT INTO usage_rollups VALUES ('a', '2026-12-01', 10, 1, 0, 0);");
  auto opened = openStore();
  ASSERT_TRUE(opened) << opened.error().message;
  store_ = std::move(*opened);
  auto events = store_->ListUsageEvents({}, 10);
  ASSERT_TRUE(events && events->size() == 1u);
  EXPECT_FALSE((*events)[0].CostMicros);  // never known
  EXPECT_EQ(store_->GetRollup("a", "2026-12-01")->CostMicros, 0);
  ASSERT_TRUE(store_->ApplyAccounting({RollupIncrement{"a", "2026-12-01", 1, 1, 0, 0, 7}}));
  auto r = store_->GetRollup("a", "2026-12-01");
  EXPECT_EQ(r->TokensUsed, 11);
  EXPECT_EQ(r->CostMicros, 7);
  EXPECT_TRUE(store_->SetBudget({"consumer", "a", 1, "day", 80}));
}

}  // namespace
}  // namespace zanto::store::test
