// The in-memory cache index: misses decided without the store, small
// entries held within a byte bound, and the store's view taking over.

#include <gtest/gtest.h>

#include "ledger/cache_index.hpp"

namespace zanto::ledger {
namespace {

store::CacheEntry entry(const std::string& key, const std::string& consumer, size_t bytes,
                        Time expires) {
  store::CacheEntry e;
  e.CacheKey = key;
  e.ConsumerID = consumer;
  e.ModelID = "m";
  e.ResponseJSON = std::string(bytes, 'x');
  e.PromptTokens = 3;
  e.CompletionTokens = 4;
  e.ExpiresAt = expires;
  return e;
}

TEST(CacheIndex, HoldsLiveEntriesOfTheirOwnConsumerWithinItsBound) {
  Time t = now();
  CacheIndex idx(3 * 1024);
  EXPECT_FALSE(idx.mayHold("a", t));
  idx.add("a", t + std::chrono::minutes(1));
  idx.hold(entry("a", "alice", 1000, t + std::chrono::minutes(1)));
  EXPECT_TRUE(idx.mayHold("a", t));
  ASSERT_TRUE(idx.held("a", "alice", t));
  EXPECT_EQ(idx.held("a", "alice", t)->PromptTokens, 3);
  EXPECT_FALSE(idx.held("a", "bob", t)) << "another consumer's entry";
  EXPECT_FALSE(idx.held("a", "alice", t + std::chrono::minutes(2))) << "expired";
  EXPECT_FALSE(idx.mayHold("a", t + std::chrono::minutes(2)));

  // Least recently used out when the bound is reached; oversized never held.
  idx.hold(entry("b", "alice", 1000, t + std::chrono::minutes(1)));
  idx.hold(entry("c", "alice", 1000, t + std::chrono::minutes(1)));
  ASSERT_TRUE(idx.held("b", "alice", t));  // b is now the most recent
  idx.hold(entry("d", "alice", 1000, t + std::chrono::minutes(1)));
  EXPECT_FALSE(idx.held("c", "alice", t));
  EXPECT_TRUE(idx.held("b", "alice", t));
  EXPECT_TRUE(idx.held("d", "alice", t));
  EXPECT_LE(idx.heldBytes(), 3u * 1024);
  idx.hold(entry("big", "alice", CacheIndex::kMaxHeldEntry + 1, t + std::chrono::minutes(1)));
  EXPECT_FALSE(idx.held("big", "alice", t));
}

TEST(CacheIndex, TheStoresViewReplacesAllButRecentOwnEntries) {
  Time t = now();
  CacheIndex idx;
  idx.add("own", t + std::chrono::minutes(1));  // queued, not yet stored
  idx.add("purged", t + std::chrono::minutes(1));
  idx.hold(entry("purged", "alice", 10, t + std::chrono::minutes(1)));
  // Much later the store has neither "purged" nor "own", but "elsewhere".
  idx.replace({{"elsewhere", t + std::chrono::minutes(1)}}, t + std::chrono::seconds(30));
  EXPECT_FALSE(idx.mayHold("purged", t));
  EXPECT_FALSE(idx.held("purged", "alice", t));
  EXPECT_TRUE(idx.mayHold("elsewhere", t));
  // Right after being added, an entry whose write may still be queued stays.
  idx.add("fresh", t + std::chrono::minutes(1));
  idx.replace({}, now());
  EXPECT_TRUE(idx.mayHold("fresh", t));
  idx.clear();
  EXPECT_FALSE(idx.mayHold("fresh", t));
  EXPECT_EQ(idx.size(), 0u);
}

}  // namespace
}  // namespace zanto::ledger
