// Accounting batches: many requests' writes in one transaction, with the same
// effect as the single operations, and nothing of a failed batch kept.

#include "store_fixture.hpp"

namespace zanto::store::test {
namespace {

class AccountingBatchTest : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(Drivers, AccountingBatchTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

AccountingOp eventOp(const std::string& req, const std::string& model) {
  UsageEvent e;
  e.ConsumerID = "c";
  e.ModelID = model;
  e.Verdict = "allowed";
  e.Cache = "MISS";
  e.RequestID = req;
  e.TotalTokens = 5;
  return e;
}

// The kinds of rollup increments.
enum class Rollup { Consumer, Credential };
AccountingOp rollupOp(Rollup kind, const std::string& id, int64_t tokens, int64_t third,
                      const std::string& window = "2025-03-01") {
  if (kind == Rollup::Consumer) return RollupIncrement{id, window, tokens, 1, third, 0};
  return CredentialRollupIncrement{id, window, tokens, 1, third, 0};
}

TEST_P(AccountingBatchTest, AppliesEveryKindLikeTheSingleOperations) {
  auto entry = std::make_shared<CacheEntry>();
  entry->CacheKey = "k";
  entry->ConsumerID = "c";
  entry->ModelID = "m";
  entry->ResponseJSON = std::string("{\"a\":1}\0bytes", 13);
  entry->PromptTokens = 3;
  entry->ExpiresAt = now() + 1h;
  AccountingOp put = CacheEntryWrite{entry};
  AccountingOp hit = CacheHitIncrement{"k"};
  // Increments of one consumer add up per window, never across windows.
  AccountingOp nextMonth = rollupOp(Rollup::Consumer, "c", 4, 0, "2025-04-01");
  std::vector<AccountingOp> ops{
      eventOp("r1", "zanto/m"),
      rollupOp(Rollup::Consumer, "c", 10, 0),
      rollupOp(Rollup::Consumer, "c", 5, 1),
      nextMonth,
      rollupOp(Rollup::Credential, "cred", 7, 1),
      rollupOp(Rollup::Credential, "", 7, 1),  // no credential: nothing
      put,
      hit,
      hit,
      eventOp("r2", "m"),
  };
  ASSERT_TRUE(store_->ApplyAccounting(ops));
  ASSERT_TRUE(store_->ApplyAccounting({}));

  auto events = store_->ListUsageEvents(UsageEventFilter{}, 10);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  for (const auto& e : *events) EXPECT_EQ(e.ModelID, "m");
  auto r = store_->GetRollup("c", "2025-03-01");
  EXPECT_EQ(r->TokensUsed, 15);
  EXPECT_EQ(r->RequestsUsed, 2);
  EXPECT_EQ(r->CacheHits, 1);
  EXPECT_EQ(store_->GetRollup("c", "2025-04-01")->TokensUsed, 4);
  auto cr = store_->GetCredentialRollup("cred", "2025-03-01");
  EXPECT_EQ(cr->TokensUsed, 7);
  EXPECT_EQ(cr->Errors, 1);
  EXPECT_EQ(rawScalar("SELECT COUNT(*) FROM credential_rollups"), "1");
  auto stored = store_->GetCacheEntry("k", "c");
  ASSERT_TRUE(stored && stored->found);
  EXPECT_EQ(stored->entry.ResponseJSON, entry->ResponseJSON);
  EXPECT_EQ(stored->entry.HitCount, 2);
}

TEST_P(AccountingBatchTest, ManyEventsAreStoredWholeAndInOrder) {
  // More than one statement's worth of rows, and leftovers of each size.
  constexpr int kEvents = 64 + 8 + 3;
  std::vector<AccountingOp> ops;
  for (int i = 0; i < kEvents; ++i) {
    UsageEvent e =
        std::get<UsageEvent>(eventOp("r" + std::to_string(i), "m" + std::to_string(i % 3)));
    e.PromptTokens = i;
    if (i % 2) e.SessionID = "s" + std::to_string(i);
    if (i % 5 == 0) e.CostMicros = i * 100;
    ops.push_back(e);
    if (i == 40) ops.push_back(rollupOp(Rollup::Consumer, "c", 1, 0));
  }
  ASSERT_TRUE(store_->ApplyAccounting(ops));
  std::string agg = pg() ? "string_agg(%s, ',' ORDER BY id)" : "group_concat(%s, ',')";
  auto all = [&](const std::string& expr) {
    std::string sql = agg;
    sql.replace(sql.find("%s"), 2, expr);
    return rawScalar("SELECT " + sql + " FROM (SELECT * FROM usage_events ORDER BY id) e");
  };
  std::string ids, sessions, costs, models;
  for (int i = 0; i < kEvents; ++i) {
    std::string sep = i ? "," : "";
    ids += sep + "r" + std::to_string(i) + ":" + std::to_string(i);
    sessions += sep + (i % 2 ? "s" + std::to_string(i) : "-");
    costs += sep + (i % 5 == 0 ? std::to_string(i * 100) : "-");
    models += sep + "m" + std::to_string(i % 3);
  }
  EXPECT_EQ(all("request_id || ':' || prompt_tokens"), ids);
  EXPECT_EQ(all("COALESCE(session_id, '-')"), sessions);
  EXPECT_EQ(all(pg() ? "COALESCE(cost_micros::text, '-')" : "COALESCE(cost_micros, '-')"), costs);
  EXPECT_EQ(all("model_id"), models);
  EXPECT_EQ(store_->GetRollup("c", "2025-03-01")->TokensUsed, 1);
}

TEST_P(AccountingBatchTest, AFailedBatchKeepsNothing) {
  // A write that the database refuses, in the middle of the batch.
  if (pg()) {
    rawExec("ALTER TABLE usage_events ADD CONSTRAINT no_poison CHECK (request_id <> 'poison')");
  } else {
    rawExec(
        "CREATE TRIGGER no_poison BEFORE INSERT ON usage_events WHEN NEW.request_id = 'poison' "
        "BEGIN SELECT RAISE(ABORT, 'poisoned'); END;");
  }
  std::vector<AccountingOp> ops{eventOp("ok", "m"), rollupOp(Rollup::Consumer, "c", 10, 0),
                                eventOp("poison", "m")};
  EXPECT_FALSE(store_->ApplyAccounting(ops));
  EXPECT_EQ(rawScalar("SELECT COUNT(*) FROM usage_events"), "0");
  EXPECT_EQ(rawScalar("SELECT COUNT(*) FROM usage_rollups"), "0");
  // The store is usable afterwards.
  ops.pop_back();
  EXPECT_TRUE(store_->ApplyAccounting(ops));
  EXPECT_EQ(rawScalar("SELECT COUNT(*) FROM usage_events"), "1");
}

}  // namespace
}  // namespace zanto::store::test

namespace zanto::store::test {
namespace {

class ReadTogetherTest : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(Drivers, ReadTogetherTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

TEST_P(ReadTogetherTest, ReadsRunOnOneConnectionAndWritesAfterwardsStillWork) {
  ASSERT_TRUE(store_->CreateProvider(Provider{"p", "P", "openai", "", kZeroTime}));
  ASSERT_TRUE(store_->CreateModel(Model{"m", "p", "u", "", true, 3, kZeroTime}));
  std::string seen;
  bool txRefused = false;
  store_->ReadTogether([&] {
    auto m = store_->ResolveModel("m");
    auto p = store_->GetProvider("p");
    auto missing = store_->GetConsumer("nobody");
    seen = (m ? m->UpstreamModelID : "?") + (p ? p->Name : "?") + (missing ? "!" : "-");
    // A transaction cannot start inside (it would wait for the held connection).
    txRefused = !store_->RecordUsageEvents({UsageEvent{}});
    // Nested use is fine.
    store_->ReadTogether([&] { seen += store_->ListModels()->size() == 1 ? "1" : "?"; });
  });
  EXPECT_EQ(seen, "uP-1");
  EXPECT_TRUE(txRefused);
  EXPECT_TRUE(store_->RecordUsageEvents({UsageEvent{}}));
  EXPECT_EQ(store_->ListUsageEventsPage(UsageEventFilter{}, 10, 0)->total, 1);
}

}  // namespace
}  // namespace zanto::store::test
