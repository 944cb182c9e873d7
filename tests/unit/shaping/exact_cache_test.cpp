// The exact cache's keys: stream detection and key equality rules.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>

#include "shaping/shaping.hpp"
#include "support/process.hpp"
#include "test_json.hpp"

namespace zanto::shaping::test {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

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

}  // namespace
}  // namespace zanto::shaping::test
