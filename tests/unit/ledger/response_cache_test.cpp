// The response cache: eligibility, misses decided without the store, small
// entries held within a byte bound, the store's view taking over, lookups
// that share entries instead of copying them, and its calls on a real SQLite
// store.

#include "ledger/response_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/object.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "support/temp_dir.hpp"

namespace zanto::ledger {
namespace {

using namespace std::chrono_literals;

config::ExactCacheConfig cacheConfig(bool enabled, bool zeroOnly = false) {
  config::ExactCacheConfig c;
  c.Enabled = enabled;
  c.DefaultTTL = 1min;
  c.EmbeddingsTTL = 2min;
  c.OnlyTemperatureZero = zeroOnly;
  return c;
}

boost::json::object obj(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? std::move(v->as_object()) : boost::json::object();
}

ResponseCache::Entry entry(const std::string& key, const std::string& consumer, size_t bytes,
                           Time expires) {
  auto e = std::make_shared<store::CacheEntry>();
  e->CacheKey = key;
  e->ConsumerID = consumer;
  e->ModelID = "m";
  e->ResponseJSON = std::string(bytes, 'x');
  e->PromptTokens = 3;
  e->CompletionTokens = 4;
  e->ExpiresAt = expires;
  return e;
}

class ResponseCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Open("sqlite", dir_.file("gw.db"), "");
    ASSERT_TRUE(st) << st.error().message;
    store_ = std::move(*st);
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
  }

  static store::CacheEntry stored(const std::string& key, const std::string& body,
                                  std::chrono::nanoseconds ttl) {
    store::CacheEntry e;
    e.CacheKey = key;
    e.ConsumerID = "c1";
    e.ModelID = "m1";
    e.ResponseJSON = body;
    e.PromptTokens = 3;
    e.CompletionTokens = 4;
    e.CreatedAt = now();
    e.ExpiresAt = now() + ttl;
    return e;
  }
  static ResponseCache::Answer answer(const std::string& key, const std::string& body) {
    ResponseCache::Answer a;
    a.key = key;
    a.consumerID = "c1";
    a.modelID = "m1";
    a.body = body;
    a.promptTokens = 3;
    a.completionTokens = 4;
    a.at = now();
    return a;
  }

  testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
};

struct EligibilityCase {
  const char* body;
  bool off;       // cache disabled
  bool anyTemp;   // enabled, every temperature
  bool zeroOnly;  // enabled, only temperature zero
};

TEST_F(ResponseCacheTest, ChatEligibility) {
  const EligibilityCase cases[] = {
      {R"({})", false, true, false},
      {R"({"temperature":0})", false, true, true},
      {R"({"temperature":0.0})", false, true, true},
      {R"({"temperature":-0.0})", false, true, true},
      {R"({"temperature":0.2})", false, true, false},
      {R"({"temperature":"0"})", false, true, false},
      {R"({"temperature":null})", false, true, false},
      {R"({"temperature":false})", false, true, false},
      {R"({"temperature":0,"stream":true})", false, false, false},
      {R"({"temperature":0,"stream":"True"})", false, false, false},
      {R"({"temperature":0,"stream":false})", false, true, true},
  };
  ResponseCache off(cacheConfig(false), *store_);
  ResponseCache any(cacheConfig(true), *store_);
  ResponseCache zero(cacheConfig(true, true), *store_);
  for (const auto& c : cases) {
    const auto body = obj(c.body);
    EXPECT_EQ(off.chatEligible(body), c.off) << c.body;
    EXPECT_EQ(any.chatEligible(body), c.anyTemp) << c.body;
    EXPECT_EQ(zero.chatEligible(body), c.zeroOnly) << c.body;
  }
  EXPECT_FALSE(off.embeddingsEligible());
  EXPECT_TRUE(any.embeddingsEligible());
  EXPECT_TRUE(zero.embeddingsEligible());
  EXPECT_EQ(zero.chatTTL(), 1min);
  EXPECT_EQ(zero.embeddingsTTL(), 2min);
}

TEST_F(ResponseCacheTest, HoldsLiveEntriesOfTheirOwnConsumerWithinItsBound) {
  Time t = now();
  ResponseCache idx(cacheConfig(true), *store_, 3 * 1024);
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
  idx.hold(entry("big", "alice", ResponseCache::kMaxHeldEntry + 1, t + std::chrono::minutes(1)));
  EXPECT_FALSE(idx.held("big", "alice", t));
}

TEST_F(ResponseCacheTest, TheStoresViewReplacesAllButRecentOwnEntries) {
  Time t = now();
  ResponseCache idx(cacheConfig(true), *store_);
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

TEST_F(ResponseCacheTest, DisabledCacheLeavesTheStoreAlone) {
  ASSERT_TRUE(store_->PutCacheEntry(stored("k1", "stored", 1min)));
  ResponseCache off(cacheConfig(false), *store_);
  EXPECT_FALSE(off.probe("k1", "c1", now()).askStore);
  EXPECT_FALSE(off.fetch("k1", "c1"));
  EXPECT_FALSE(off.keep(answer("k2", "new")));
  auto stats = store_->CacheStats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Entries, 1);
}

TEST_F(ResponseCacheTest, EntriesArePerConsumer) {
  ResponseCache cache(cacheConfig(true), *store_);
  ASSERT_TRUE(store_->PutCacheEntry(stored("k1", R"({"id":"x"})", 1min)));
  auto mine = cache.fetch("k1", "c1");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->ResponseJSON, R"({"id":"x"})");
  EXPECT_EQ(mine->PromptTokens + mine->CompletionTokens, 7);
  EXPECT_FALSE(cache.fetch("k1", "c2"));
}

TEST_F(ResponseCacheTest, ExpiredEntryIsReplacedAndKeepsItsHitCount) {
  ResponseCache cache(cacheConfig(true), *store_);
  const auto first = stored("k1", "old answer", 1min);
  ASSERT_TRUE(store_->PutCacheEntry(first));
  ASSERT_TRUE(store_->IncrementCacheHit("k1"));
  ASSERT_TRUE(store_->IncrementCacheHit("k1"));

  // Its lifetime has passed: not served any more.
  ASSERT_TRUE(store_->PutCacheEntry(stored("k1", "old answer", -1s)));
  EXPECT_FALSE(cache.fetch("k1", "c1"));

  // The request went upstream again; the new answer revives the row.
  auto second = answer("k1", "new answer");
  second.promptTokens = 10;
  auto kept = cache.keep(second);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->ExpiresAt, addSaturating(second.at, cache.chatTTL()));
  ASSERT_TRUE(store_->PutCacheEntry(*kept));
  auto hit = cache.fetch("k1", "c1");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->ResponseJSON, "new answer");
  EXPECT_EQ(hit->PromptTokens, 10);
  EXPECT_EQ(hit->HitCount, 2);
  EXPECT_EQ(formatRFC3339Nano(hit->CreatedAt), formatRFC3339Nano(first.CreatedAt));
}

TEST_F(ResponseCacheTest, EmptyKeyIsNeverStoredOrServed) {
  ResponseCache cache(cacheConfig(true), *store_);
  EXPECT_FALSE(cache.keep(answer("", "x")));
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(cache.probe("", "c1", now()).askStore);
  EXPECT_FALSE(cache.fetch("", "c1"));
}

// A kept answer is found in memory without the store; readers on many
// threads keep the entry they were given while a newer answer replaces it.
TEST_F(ResponseCacheTest, ReadersKeepTheirEntryWhileItIsReplaced) {
  ResponseCache cache(cacheConfig(true), *store_);
  ASSERT_TRUE(cache.keep(answer("k", "v0")));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, hits{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto p = cache.probe("k", "c1", now());
        if (!p.entry) continue;
        ++hits;
        const std::string body = p.entry->ResponseJSON;
        // Each entry is whole: its body is one of the versions, unchanged
        // however many replacements happen meanwhile.
        std::this_thread::yield();
        if (p.entry->ResponseJSON != body || body.size() < 2 || body[0] != 'v') ++torn;
      }
    });
  }
  // Replaced until the readers have seen many of the versions.
  int n = 0;
  while (n < 2000 || hits < 1000) {
    if (!cache.keep(answer("k", "v" + std::to_string(++n)))) {
      ADD_FAILURE() << "answer " << n << " not kept";
      break;
    }
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
  auto last = cache.probe("k", "c1", now());
  ASSERT_TRUE(last.entry);
  EXPECT_EQ(last.entry->ResponseJSON, "v" + std::to_string(n));
  EXPECT_FALSE(last.askStore);
}

}  // namespace
}  // namespace zanto::ledger
