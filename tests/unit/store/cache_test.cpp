// Stored answers of the exact cache.

#include "store_fixture.hpp"

namespace zanto::store::test {
namespace {

using CacheTest = StoreTest;

INSTANTIATE_TEST_SUITE_P(Drivers, CacheTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

CacheEntry entry(std::string key, std::string consumer, Time expires, std::string body = "{}") {
  CacheEntry e;
  e.CacheKey = std::move(key);
  e.ConsumerID = std::move(consumer);
  e.ModelID = "gpt-4o";
  e.ResponseJSON = std::move(body);
  e.PromptTokens = 11;
  e.CompletionTokens = 22;
  e.ExpiresAt = expires;
  return e;
}

TEST_P(CacheTest, LiveEntryIsServedToItsConsumerOnly) {
  std::string body("{\"choices\":[]}\n\x00\xff", 17);
  ASSERT_TRUE(store_->PutCacheEntry(entry("k", "alice", now() + 1min, body)));
  auto hit = store_->GetCacheEntry("k", "alice");
  ASSERT_TRUE(hit) << hit.error().message;
  ASSERT_TRUE(hit->found);
  EXPECT_EQ(hit->entry.ResponseJSON, body);
  EXPECT_EQ(hit->entry.ModelID, "gpt-4o");
  EXPECT_EQ(hit->entry.PromptTokens, 11);
  EXPECT_EQ(hit->entry.CompletionTokens, 22);
  EXPECT_EQ(hit->entry.HitCount, 0);
  EXPECT_FALSE(isZero(hit->entry.CreatedAt));

  auto other = store_->GetCacheEntry("k", "bob");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->found);
  EXPECT_FALSE(store_->GetCacheEntry("missing", "alice")->found);
}

TEST_P(CacheTest, FarExpiryIsKeptAsTheLastRealTime) {
  // A TTL of 250 years: the expiry holds at the end of the range and reads
  // back as that instant, not as "no time".
  ASSERT_TRUE(store_->PutCacheEntry(entry("far", "alice", addSaturating(now(), 2190000h))));
  EXPECT_EQ(rawScalar("SELECT expires_at FROM cache_entries"), "2262-04-11T23:47:16.854775807Z");
  auto hit = store_->GetCacheEntry("far", "alice");
  ASSERT_TRUE(hit) << hit.error().message;
  ASSERT_TRUE(hit->found);
  EXPECT_EQ(hit->entry.ExpiresAt, kMaxTime);
  EXPECT_EQ(store_->CacheStats()->Entries, 1);
}

TEST_P(CacheTest, ExpiredEntriesStayButAreNotServedOrCounted) {
  ASSERT_TRUE(store_->PutCacheEntry(entry("old", "alice", now() - 1s)));
  ASSERT_TRUE(store_->PutCacheEntry(entry("never", "alice", kZeroTime)));
  ASSERT_TRUE(store_->PutCacheEntry(entry("live", "alice", now() + 1h)));
  EXPECT_FALSE(store_->GetCacheEntry("old", "alice")->found);
  EXPECT_FALSE(store_->GetCacheEntry("never", "alice")->found);
  auto stats = store_->CacheStats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Entries, 1);
  EXPECT_EQ(rawCount("SELECT count(*) FROM cache_entries"), 3);

  auto purged = store_->PurgeCache();
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, 3);
  EXPECT_EQ(*store_->PurgeCache(), 0);
  stats = store_->CacheStats();
  EXPECT_EQ(stats->Entries, 0);
  EXPECT_EQ(stats->TotalHits, 0);
}

TEST_P(CacheTest, StoringAgainReplacesTheAnswerButKeepsHistory) {
  CacheEntry first = entry("k", "alice", now() - 1s, "first");
  first.CreatedAt = at(2025, 1, 1);
  ASSERT_TRUE(store_->PutCacheEntry(first));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_->IncrementCacheHit("k"));
  ASSERT_TRUE(store_->IncrementCacheHit("no-such-key"));

  // The same key comes back alive (another consumer and model cannot take it).
  CacheEntry second = entry("k", "bob", now() + 1h, "second");
  second.ModelID = "other";
  second.PromptTokens = 1;
  second.CompletionTokens = 2;
  ASSERT_TRUE(store_->PutCacheEntry(second));
  EXPECT_EQ(rawCount("SELECT count(*) FROM cache_entries"), 1);
  auto got = store_->GetCacheEntry("k", "alice");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->found);
  EXPECT_EQ(got->entry.ResponseJSON, "second");
  EXPECT_EQ(got->entry.ModelID, "gpt-4o");
  EXPECT_EQ(got->entry.PromptTokens, 1);
  EXPECT_EQ(got->entry.CompletionTokens, 2);
  EXPECT_EQ(got->entry.HitCount, 3);
  EXPECT_EQ(got->entry.CreatedAt, at(2025, 1, 1));
  EXPECT_FALSE(store_->GetCacheEntry("k", "bob")->found);

  auto stats = store_->CacheStats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Entries, 1);
  EXPECT_EQ(stats->TotalHits, 3);
}

}  // namespace
}  // namespace zanto::store::test
