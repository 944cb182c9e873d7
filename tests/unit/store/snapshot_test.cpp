// The whole-table reads behind the gateway's in-memory catalogue, and the
// change mark that tells it another connection changed the catalogue.

#include "store_fixture.hpp"

namespace zanto::store::test {
namespace {

using SnapshotTest = StoreTest;

INSTANTIATE_TEST_SUITE_P(Drivers, SnapshotTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

TEST_P(SnapshotTest, ChangeMarkMovesWhenAnotherConnectionChangesTheCatalogue) {
  auto other = openStore();
  ASSERT_TRUE(other) << other.error().message;
  auto first = store_->ChangeMark();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*store_->ChangeMark(), *first);

  ASSERT_TRUE((*other)->CreateConsumer(Consumer{.ID = "bob", .Name = "Bob", .Kind = "human", .Enabled = true}));
  auto second = store_->ChangeMark();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);

  // Revoking a key elsewhere moves it again.
  ASSERT_TRUE((*other)->CreateConsumerKey("bob", "k", "hash-1"));
  auto third = *store_->ChangeMark();
  ASSERT_TRUE((*other)->RevokeConsumerKey("bob", "hash-1"));
  EXPECT_NE(*store_->ChangeMark(), third);
  (void)(*other)->Close();
}

TEST_P(SnapshotTest, WholeTableReads) {
  ASSERT_TRUE(store_->CreateConsumer(Consumer{.ID = "a", .Name = "A", .Kind = "human", .Enabled = true}));
  ASSERT_TRUE(store_->CreateConsumer(Consumer{.ID = "b", .Name = "B", .Kind = "agent", .Enabled = true}));
  ASSERT_TRUE(store_->CreateConsumerKey("a", "one", "h1"));
  ASSERT_TRUE(store_->CreateConsumerKey("b", "two", "h2"));
  ASSERT_TRUE(store_->RevokeConsumerKey("b", "h2"));
  auto keys = store_->ListAllConsumerKeys();
  ASSERT_TRUE(keys) << keys.error().message;
  ASSERT_EQ(keys->size(), 2u);
  for (const auto& k : *keys) EXPECT_EQ(k.Revoked, k.ID == "h2") << k.ID;

  ASSERT_TRUE(store_->SetQuota(Quota{"a", "month", 100, std::nullopt}));
  auto quotas = store_->ListQuotas();
  ASSERT_TRUE(quotas);
  ASSERT_EQ(quotas->size(), 1u);
  EXPECT_EQ((*quotas)[0].MaxTokens, 100);
  EXPECT_FALSE((*quotas)[0].MaxRequests);

  ASSERT_TRUE(store_->IncrementRollup("a", "2026-12-01", 7, 2, 1, 3));
  ASSERT_TRUE(store_->IncrementRollup("b", "2026-11-01", 5, 1, 0, 0));
  auto rollups = store_->ListRollups("2026-12-01");
  ASSERT_TRUE(rollups);
  ASSERT_EQ(rollups->size(), 1u);
  EXPECT_EQ((*rollups)[0].ConsumerID, "a");
  EXPECT_EQ((*rollups)[0].TokensUsed, 7);
  EXPECT_EQ((*rollups)[0].RequestsUsed, 2);

  CacheEntry live{.CacheKey = "live", .ConsumerID = "a", .ModelID = "m", .ResponseJSON = "{}",
                  .ExpiresAt = now() + std::chrono::minutes(1)};
  CacheEntry gone = live;
  gone.CacheKey = "gone";
  gone.ExpiresAt = now() - std::chrono::minutes(1);
  ASSERT_TRUE(store_->PutCacheEntry(live));
  ASSERT_TRUE(store_->PutCacheEntry(gone));
  auto cacheKeys = store_->ListLiveCacheKeys(now());
  ASSERT_TRUE(cacheKeys);
  ASSERT_EQ(cacheKeys->size(), 1u);
  EXPECT_EQ((*cacheKeys)[0].first, "live");
}

// The catalogue's credentials and project links, each in one read: grouped
// by provider in failover order with their sealed keys, disabled ones left
// out; every project's links.
TEST_P(SnapshotTest, CredentialsAndProjectLinksInOneReadEach) {
  ASSERT_TRUE(store_->CreateProvider({"p2", "P2", "openai", ""}));
  ASSERT_TRUE(store_->CreateProvider({"p1", "P1", "openai", ""}));
  const Time t = now();
  struct Cred {
    ProviderCredential c;
    std::string ciphertext;
  } creds[] = {
      {{"late", "p1", "", "", true, 50, t + std::chrono::seconds(2)}, "ct-late"},
      {{"first", "p1", "", "", true, 10, t + std::chrono::seconds(3)}, "ct-first"},
      {{"early", "p1", "", "", true, 50, t + std::chrono::seconds(1)}, "ct-early"},
      {{"off", "p1", "", "", false, 1, t}, "ct-off"},
      {{"other", "p2", "", "", true, 100, t}, "ct-other"},
  };
  for (const auto& c : creds)
    ASSERT_TRUE(store_->AddProviderCredential(c.c, c.ciphertext, "nonce-" + c.c.ID, 3)) << c.c.ID;
  auto all = store_->ListEnabledCredentialsSealed();
  ASSERT_TRUE(all) << all.error().message;
  std::vector<std::string> order;
  for (const auto& c : *all) {
    order.push_back(c.info.ID);
    EXPECT_EQ(c.sealed.Ciphertext, "ct-" + c.info.ID);
    EXPECT_EQ(c.sealed.Nonce, "nonce-" + c.info.ID);
    EXPECT_EQ(c.sealed.KeyVersion, 3);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"first", "early", "late", "other"}));

  ASSERT_TRUE(store_->CreateProject({"x", "X", ""}));
  ASSERT_TRUE(store_->CreateProject({"y", "Y", ""}));
  ASSERT_TRUE(store_->AddProjectCredential("y", "other"));
  ASSERT_TRUE(store_->AddProjectCredential("x", "late"));
  ASSERT_TRUE(store_->AddProjectCredential("x", "early"));
  auto links = store_->ListAllProjectCredentials();
  ASSERT_TRUE(links) << links.error().message;
  using Link = std::pair<std::string, std::string>;
  EXPECT_EQ(*links, (std::vector<Link>{{"x", "early"}, {"x", "late"}, {"y", "other"}}));
}

// The rollup mark moves with rollups written elsewhere, not with the
// catalogue.
TEST_P(SnapshotTest, RollupMarkMovesWhenRollupsAreWrittenElsewhere) {
  auto other = openStore();
  ASSERT_TRUE(other) << other.error().message;
  auto first = store_->RollupMark();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*store_->RollupMark(), *first);
  ASSERT_TRUE((*other)->IncrementRollup("a", "2026-12-01", 1, 1, 0, 0));
  auto second = store_->RollupMark();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  if (pg()) {
    // A catalogue change leaves it where it is (SQLite has one mark for all).
    ASSERT_TRUE((*other)->CreateConsumer(Consumer{.ID = "c", .Name = "C", .Kind = "human", .Enabled = true}));
    EXPECT_EQ(*store_->RollupMark(), *second);
  }
  (void)(*other)->Close();
}

}  // namespace
}  // namespace zanto::store::test
