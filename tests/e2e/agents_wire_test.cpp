// The wire formats coding agents speak, through the real binary: the
// Responses API with the exact cache and accounting, Anthropic token
// counting, errors in Anthropic's shape, and a tool call cut mid-stream.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "json/json.hpp"
#include "support/proxy_fixture.hpp"

namespace zanto::testing {
namespace {

namespace bj = boost::json;

const std::string kCacheYaml = "cache:\n  exact: {enabled: true, default_ttl: 1h, embeddings_ttl: 1h}\n";

bj::object parsed(const std::string& body) {
  auto v = json::parse(body);
  EXPECT_TRUE(v && v->is_object()) << body;
  return v && v->is_object() ? v->as_object() : bj::object{};
}

TEST(ResponsesAPI, CachedAndAccountedLikeChat) {
  ProxyFixture f(ProxySetup{.extraYaml = kCacheYaml});
  const std::string req =
      R"({"model":"m","temperature":0,"instructions":"Be brief.","input":"hi","store":false,"reasoning":{"effort":"low"}})";
  auto first = httpPost(f.url("/v1/responses"), req, f.auth());
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("X-Zanto-Cache"), "MISS");
  auto o = parsed(first.body);
  EXPECT_EQ(o["object"].as_string(), "response");
  EXPECT_EQ(o["output"].at(0).at("content").at(0).at("text").as_string(), "Hello from the fake upstream.");
  EXPECT_EQ(o["usage"].at("total_tokens").as_int64(), 19);
  // The upstream got a chat completion without the members it would refuse.
  EXPECT_EQ(f.upstream.requests().at(0).path(), "/v1/chat/completions");
  EXPECT_EQ(f.upstream.requests().at(0).body,
            R"({"messages":[{"content":"Be brief.","role":"system"},{"content":"hi","role":"user"}],"model":"gpt-upstream","temperature":0})");
  // The same request again (also without /v1) is a hit with the same answer;
  // the same conversation on the chat path is not.
  f.waitEvents(1);
  auto again = httpPost(f.url("/responses"), req, f.auth());
  EXPECT_EQ(again.header("X-Zanto-Cache"), "HIT");
  EXPECT_EQ(again.body, first.body);
  // The hit is accounted after its answer is written; its event comes first.
  f.waitEvents(2);
  auto chat = f.chat(R"({"model":"m","temperature":0,"messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"hi"}]})");
  EXPECT_EQ(chat.header("X-Zanto-Cache"), "MISS");
  auto ev = f.eventsInOrder(3);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].Cache, "MISS");
  EXPECT_EQ(ev[0].TotalTokens, 19);
  EXPECT_EQ(ev[1].Cache, "HIT");
  EXPECT_EQ(f.upstream.requestCount(), 2u);
}

TEST(ResponsesAPI, StreamAccountedAndRefusals) {
  ProxyFixture f;
  auto s = httpPost(f.url("/v1/responses"), R"({"model":"m","input":"hi","stream":true})", f.auth());
  ASSERT_EQ(s.status, 200);
  EXPECT_EQ(s.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(s.body.rfind("event: response.created\n", 0), 0u) << s.body.substr(0, 200);
  EXPECT_NE(s.body.find("event: response.completed\n"), std::string::npos);
  auto ev = f.waitEvents(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Cache, "BYPASS");
  EXPECT_EQ(ev[0].TotalTokens, 19);
  // A reply to a stored response cannot be honoured: said, not guessed.
  auto prev = httpPost(f.url("/v1/responses"), R"({"model":"m","input":"more","previous_response_id":"resp_1"})", f.auth());
  EXPECT_EQ(prev.status, 400);
  EXPECT_NE(prev.body.find("previous_response_id is not supported"), std::string::npos) << prev.body;
  EXPECT_EQ(httpPost(f.url("/v1/responses"), R"({"input":"x"})", f.auth()).status, 400);
  EXPECT_EQ(httpPost(f.url("/v1/responses"), "[1]", f.auth()).status, 400);
  auto unknown = httpPost(f.url("/v1/responses"), R"({"model":"nope","input":"x"})", f.auth());
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body,
            "{\"error\":{\"code\":\"bad_request\",\"message\":\"model 'nope' is not available\",\"type\":\"invalid_request_error\"}}\n");
  EXPECT_EQ(f.upstream.requestCount(), 1u);
}

TEST(AnthropicEndpoint, CountTokensAndErrorShapes) {
  ProxyFixture f;
  auto h = f.auth();
  auto count = httpPost(f.url("/v1/messages/count_tokens?beta=true"),
                        R"({"model":"m","system":"12345678","messages":[{"role":"user","content":"12345678"}]})", h);
  ASSERT_EQ(count.status, 200) << count.body;
  EXPECT_EQ(count.body, "{\"input_tokens\":8}\n");
  struct Case {
    std::string path, body;
    std::vector<std::string> headers;
    int status;
    const char* answer;
  } cases[] = {
      {"/v1/messages/count_tokens", R"({"messages":[]})", h, 400,
       R"({"error":{"message":"model is required","type":"invalid_request_error"},"type":"error"})"},
      {"/v1/messages", "not json", h, 400,
       R"({"error":{"message":"invalid json body","type":"invalid_request_error"},"type":"error"})"},
      {"/v1/messages", R"({"model":"m","messages":[]})", {"x-api-key: zt_ai_" + std::string(64, '0')}, 401,
       R"({"error":{"message":"invalid consumer key","type":"authentication_error"},"type":"error"})"},
      {"/messages/count_tokens", "{}", {}, 401,
       R"x({"error":{"message":"missing api key (Authorization: Bearer zt_ai_...)","type":"authentication_error"},"type":"error"})x"},
      {"/v1/messages", R"({"model":"nope","messages":[]})", h, 400,
       R"({"error":{"message":"model 'nope' is not available","type":"invalid_request_error"},"type":"error"})"},
  };
  for (const auto& c : cases) {
    auto r = httpPost(f.url(c.path), c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r.body, std::string(c.answer) + "\n") << c.path << " " << c.body;
  }
  // Counting is not a request: nothing went upstream and only the refused
  // model was recorded.
  EXPECT_EQ(f.upstream.requestCount(), 0u);
  auto ev = f.waitEvents(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Verdict, "blocked");
  // A quota refusal reads as a rate limit.
  ASSERT_EQ(f.gw->cli({"consumer", "quota", "set", "--id", "alice", "--max-tokens", "1000", "--max-requests", "1"}).status, 0);
  f.gw->settle();
  EXPECT_EQ(httpPost(f.url("/v1/messages"), R"({"model":"m","messages":[]})", h).status, 200);
  auto limited = httpPost(f.url("/v1/messages"), R"({"model":"m","messages":[]})", h);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body,
            R"({"error":{"message":"monthly request quota exceeded","type":"rate_limit_error"},"type":"error"})"
            "\n");
}

TEST(AnthropicEndpoint, StreamCutMidToolCallIsClosedAndAccounted) {
  ProxyFixture f;
  auto events = toolCallStreamEvents("gpt-upstream", "", "call_1", "Bash", {"{\"comm", "and\": \"ls"});
  events.erase(events.begin() + 4, events.end());  // the role chunk, the call's start and two fragments; no end
  ScriptedAnswer cut = sseAnswer(events);
  cut.dropAfterEvents = true;
  f.upstream.enqueue(cut);
  auto r = httpPost(f.url("/v1/messages"),
                    R"({"model":"m","stream":true,"tools":[{"name":"Bash","input_schema":{"type":"object"}}],"messages":[{"role":"user","content":"ls"}]})",
                    f.auth());
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"partial_json\":\"{\\\"comm\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("event: error\n"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("event: message_stop"), std::string::npos);
  // The tools reached the upstream.
  auto sent = parsed(f.upstream.requests().at(0).body);
  EXPECT_EQ(sent["tools"].at(0).at("function").at("name").as_string(), "Bash");
  auto ev = f.waitEvents(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Verdict, "error");
}

}  // namespace
}  // namespace zanto::testing
