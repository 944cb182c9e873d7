// The exact cache: stream detection, eligibility, key equality rules, and the
// cache's calls on a real SQLite store.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>

#include "shaping/shaping.hpp"
#include "store/store.hpp"
#include "support/process.hpp"
#include "test_json.hpp"

namespace zanto::shaping::test {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

config::ExactCacheConfig cacheConfig(bool enabled, bool zeroOnly = false) {
  config::ExactCacheConfig c;
  c.Enabled = enabled;
  c.DefaultTTL = 1min;
  c.EmbeddingsTTL = 2min;
  c.OnlyTemperatureZero = zeroOnly;
  return c;
}

TEST(IsStreamRequest, AcceptsTrueInItsSpellings) {
  struct Case {
    const char* body;
    bool want;
  } cases[] = {
      {R"({"stream":true})", true},      {R"({"stream":"true"})", true},
      {R"({"stream":"TRUE"})", true},    {R"({"stream":"tRuE"})", true},
      {R"({"stream":"1"})", true},       {R"({})", false},
      {R"({"stream":false})", false},    {R"({"stream":1})", false},
      {R"({"stream":null})", false},     {R"({"stream":"yes"})", false},
      {R"({"stream":" true"})", false},  {R"({"stream":"0"})", false},
      {R"({"stream":["true"]})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsStreamRequest(obj(c.body)), c.want) << c.body;
}

// ---- keys -----------------------------------------------------------------

TEST(CacheKey, SameKeyForIrrelevantDifferences) {
  struct Case {
    const char* why;
    const char* a;
    const char* b;
  } cases[] = {
      {"member order and white space", R"({"a":1,"b":[1,{"x":"y","z":null}]})",
       "{ \"b\" : [ 1 , { \"z\" : null , \"x\" : \"y\" } ] ,\n\t\"a\" : 1 }"},
      {"end-user tag", R"({"messages":[{"role":"user","content":"hi"}],"user":"alice"})",
       R"({"messages":[{"role":"user","content":"hi"}],"user":"bob"})"},
      {"end-user tag absent", R"({"messages":[],"user":"alice"})", R"({"messages":[]})"},
      {"model name (it counts through the resolved model)", R"({"model":"a","n":1})",
       R"({"model":"zanto/a","n":1})"},
      {"stream flag", R"({"stream":false,"n":1})", R"({"n":1})"},
      {"1 and 1.0 and 1e0", R"({"temperature":1,"x":[1.0]})", R"({"temperature":1e0,"x":[1]})"},
      {"integers folded through double", R"({"seed":9007199254740993})",
       R"({"seed":9007199254740992})"},
      {"nested model/user/stream in a schema",
       R"({"tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object",
           "properties":{"user":{"type":"string"},"model":{},"stream":1,"q":{"type":"string"}}}}}]})",
       R"({"tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object",
           "properties":{"q":{"type":"string"}}}}}]})"},
      {"nested inside lists", R"({"a":[[{"user":"u","b":1}]]})", R"({"a":[[{"b":1}]]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChatCacheKey("c1", "m1", obj(c.a)), ChatCacheKey("c1", "m1", obj(c.b))) << c.why;
  }
}

TEST(CacheKey, DifferentKeyForRealDifferences) {
  const char* base = R"({"messages":[{"role":"user","content":"Hello"}],"temperature":0})";
  const std::string k = ChatCacheKey("c1", "m1", obj(base));
  struct Case {
    const char* why;
    std::string key;
  } cases[] = {
      {"letter case in a text",
       ChatCacheKey("c1", "m1",
                    obj(R"({"messages":[{"role":"user","content":"hello"}],"temperature":0})"))},
      {"a parameter",
       ChatCacheKey("c1", "m1",
                    obj(R"({"messages":[{"role":"user","content":"Hello"}],"temperature":0.5})"))},
      {"a member named like an ignored one but in another case",
       ChatCacheKey(
           "c1", "m1",
           obj(R"({"messages":[{"role":"user","content":"Hello"}],"temperature":0,"User":"x"})"))},
      {"another consumer", ChatCacheKey("c2", "m1", obj(base))},
      {"another resolved model", ChatCacheKey("c1", "m2", obj(base))},
      {"embeddings instead of chat", EmbeddingsCacheKey("c1", "m1", obj(base))},
      {"a string instead of a number",
       ChatCacheKey("c1", "m1",
                    obj(R"({"messages":[{"role":"user","content":"Hello"}],"temperature":"0"})"))},
  };
  for (const auto& c : cases) EXPECT_NE(k, c.key) << c.why;
}

TEST(CacheKey, IsSha256OfTheCanonicalPayload) {
  // Computed independently from the text
  // {"body":{"messages":[{"content":"a<b&c>","role":"user"}],"n":1,"t":1e-7,"x":1e+21},
  //  "consumer_id":"c1","kind":"chat","model_id":"m1"} and a line feed.
  const auto body = obj(
      R"({"model":"gpt","user":"u","stream":false,"x":1e21,"t":0.0000001,"n":1.0,
          "messages":[{"role":"user","content":"a<b&c>"}]})");
  const std::string want = "06245fa8978f93f1f7ca5f7c5a328656c5ba7d4c7f262b34bf9caf197d309579";
  EXPECT_EQ(ChatCacheKey("c1", "m1", body), want);
  EXPECT_TRUE(std::regex_match(EmbeddingsCacheKey("c1", "m1", body), std::regex("[0-9a-f]{64}")));
}

// The key is written straight into the digest; it must match the tree path
// (canonicalBody, then json::Canonical) byte for byte on awkward content.
TEST(CacheKey, StreamedFormMatchesHashPayload) {
  std::string big = R"({"messages":[)";
  for (int i = 0; i < 3000; ++i) {
    if (i) big += ",";
    big += R"({"role":"user","content":"part )" + std::to_string(i) + R"( <&> \u00e9 \u2028"})";
  }
  big += "]}";
  const std::string bodies[] = {
      R"({})",
      R"({"a":{},"b":[],"c":[{}],"d":null,"e":true,"f":false})",
      R"({"html":"<script>&amp;</script>","ctl":"\u0001\n\t\"\\","sep":"\u2028\u2029"})",
      "{\"bad\":\"\xff\xfe ok\"}",
      R"({"n":[0,-0.0,1.5,1e-7,0.000001,1e20,1e21,-3,18446744073709551615,-9223372036854775808]})",
      R"({"z":1,"a":2,"\u00e9":3,"A":4,"model":{"model":1},"nested":{"stream":{"x":1},"k":[{"user":1}]}})",
      big,
  };
  for (const auto& text : bodies) {
    const auto body = obj(text);
    for (const char* kind : {"chat", "embeddings"}) {
      bj::object payload;
      payload["kind"] = kind;
      payload["consumer_id"] = "cons<1>";
      payload["model_id"] = "m&1";
      payload["body"] = canonicalBody(body);
      const std::string want = hashPayload(payload);
      const std::string got = std::string(kind) == "chat"
                                  ? ChatCacheKey("cons<1>", "m&1", body)
                                  : EmbeddingsCacheKey("cons<1>", "m&1", body);
      EXPECT_EQ(got, want) << kind << " " << text.substr(0, 80);
    }
  }
}

TEST(CanonicalBody, DropsIgnoredMembersAtEveryDepth) {
  const auto body = obj(
      R"({"model":"x","user":"u","stream":true,"keep":1,
          "a":{"model":1,"b":[{"user":2,"c":3},[{"stream":4}]],"Model":5}})");
  EXPECT_EQ(compact(bj::value(canonicalBody(body))),
            compactJSON(R"({"keep":1,"a":{"b":[{"c":3},[{}]],"Model":5}})"));
  // Scalars stay as they are.
  EXPECT_EQ(compact(normalizeValue(val("1.5"))), "1.5");
  EXPECT_EQ(compact(normalizeValue(val(R"(["user"])"))), R"(["user"])");
}

// ---- eligibility -------------------------------------------------------------------

struct EligibilityCase {
  const char* body;
  bool off;       // cache disabled
  bool anyTemp;   // enabled, every temperature
  bool zeroOnly;  // enabled, only temperature zero
};

TEST(ExactCache, ChatEligibility) {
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
  testing::TempDir dir;
  auto st = store::Open("sqlite", dir.file("gw.db"), "");
  ASSERT_TRUE(st) << st.error().message;
  ExactCache off(cacheConfig(false), **st);
  ExactCache any(cacheConfig(true), **st);
  ExactCache zero(cacheConfig(true, true), **st);
  for (const auto& c : cases) {
    const auto body = obj(c.body);
    EXPECT_EQ(off.ChatEligible(body), c.off) << c.body;
    EXPECT_EQ(any.ChatEligible(body), c.anyTemp) << c.body;
    EXPECT_EQ(zero.ChatEligible(body), c.zeroOnly) << c.body;
  }
  EXPECT_FALSE(off.EmbeddingsEligible());
  EXPECT_TRUE(any.EmbeddingsEligible());
  EXPECT_TRUE(zero.EmbeddingsEligible());
  EXPECT_EQ(zero.ChatTTL(), 1min);
  EXPECT_EQ(zero.EmbeddingsTTL(), 2min);
  (void)(*st)->Close();
}

// ---- the store calls -----------------------------------------------------------------

class ExactCacheStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Open("sqlite", dir_.file("gw.db"), "");
    ASSERT_TRUE(st) << st.error().message;
    store_ = std::move(*st);
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
  }

  static store::CacheEntry entry(const std::string& key, const std::string& body,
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

  testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  const config::ExactCacheConfig on_ = cacheConfig(true);
};

TEST_F(ExactCacheStore, DisabledCacheLeavesTheStoreAlone) {
  ASSERT_TRUE(store_->PutCacheEntry(entry("k1", "stored", 1min)));
  ExactCache off(cacheConfig(false), *store_);

  auto got = off.Get("k1", "c1");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_FALSE(got->found);
  EXPECT_TRUE(got->entry.CacheKey.empty());

  ASSERT_TRUE(off.Put(entry("k2", "new", 1min)));
  auto direct = store_->GetCacheEntry("k2", "c1");
  ASSERT_TRUE(direct);
  EXPECT_FALSE(direct->found);
  auto stats = store_->CacheStats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Entries, 1);
}

TEST_F(ExactCacheStore, EntriesArePerConsumer) {
  ExactCache cache(on_, *store_);
  ASSERT_TRUE(cache.Put(entry("k1", R"({"id":"x"})", 1min)));
  auto mine = cache.Get("k1", "c1");
  ASSERT_TRUE(mine);
  ASSERT_TRUE(mine->found);
  EXPECT_EQ(mine->entry.ResponseJSON, R"({"id":"x"})");
  EXPECT_EQ(mine->entry.PromptTokens + mine->entry.CompletionTokens, 7);
  auto theirs = cache.Get("k1", "c2");
  ASSERT_TRUE(theirs);
  EXPECT_FALSE(theirs->found);
}

TEST_F(ExactCacheStore, ExpiredEntryIsReplacedAndKeepsItsHitCount) {
  ExactCache cache(on_, *store_);
  const auto first = entry("k1", "old answer", 1min);
  ASSERT_TRUE(cache.Put(first));
  ASSERT_TRUE(cache.RecordHit("k1"));
  ASSERT_TRUE(cache.RecordHit("k1"));

  // Its lifetime has passed: not served any more.
  ASSERT_TRUE(cache.Put(entry("k1", "old answer", -1s)));
  auto miss = cache.Get("k1", "c1");
  ASSERT_TRUE(miss);
  EXPECT_FALSE(miss->found);

  // The request went upstream again; the new answer revives the row.
  auto second = entry("k1", "new answer", cache.ChatTTL());
  second.PromptTokens = 10;
  ASSERT_TRUE(cache.Put(second));
  auto hit = cache.Get("k1", "c1");
  ASSERT_TRUE(hit);
  ASSERT_TRUE(hit->found);
  EXPECT_EQ(hit->entry.ResponseJSON, "new answer");
  EXPECT_EQ(hit->entry.PromptTokens, 10);
  EXPECT_EQ(hit->entry.HitCount, 2);
  EXPECT_EQ(formatRFC3339Nano(hit->entry.CreatedAt), formatRFC3339Nano(first.CreatedAt));
}

TEST_F(ExactCacheStore, EmptyKeyIsNeverStoredOrServed) {
  ExactCache cache(on_, *store_);
  ASSERT_TRUE(cache.Put(entry("", "x", 1min)));
  auto stats = store_->CacheStats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Entries, 0);
  auto got = cache.Get("", "c1");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->found);
}

}  // namespace
}  // namespace zanto::shaping::test
