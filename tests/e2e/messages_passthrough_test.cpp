// A provider that speaks Anthropic's Messages API: /v1/messages passes
// through byte for byte (only the model replaced), headers and answers
// included, through the real binary and a fake upstream.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "support/proxy_fixture.hpp"

namespace zanto::testing {
namespace {

// A body as Claude Code writes one: key order, number spellings, cache
// marks, a thinking block with its signature and fields the gateway does not
// know must all reach the upstream unchanged.
const std::string kBody =
    R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hi",)"
    R"("cache_control":{"type":"ephemeral"}}]},{"role":"assistant","content":[{"type":"thinking",)"
    R"("thinking":"","signature":"sig+/=="},{"type":"text","text":"ok"}]}],)"
    "\n  \"temperature\": 1.0, \"max_tokens\":32000,\"context_management\":{\"edits\":[]},"
    R"("system":[{"type":"text","text":"You are\u2026","cache_control":{"type":"ephemeral","ttl":"1h"}}],)"
    R"("metadata":{"user_id":"u"},"stream":false})";

std::string expectedUpstreamBody(const std::string& body) {
  std::string out = body;
  out.replace(out.find(R"("model":"m")"), 11, R"("model":"gpt-upstream")");
  return out;
}

const std::string kMessage =
    R"({"id":"msg_01","type":"message","role":"assistant","model":"gpt-upstream",)"
    R"("content":[{"type":"thinking","thinking":"hm","signature":"EqQBCk=="},{"type":"text","text":"Hello"}],)"
    R"("stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":10,)"
    R"("cache_creation_input_tokens":200,"cache_read_input_tokens":3000,"output_tokens":4,)"
    R"("cache_creation":{"ephemeral_5m_input_tokens":150,"ephemeral_1h_input_tokens":50}}})";

const std::string kAnthropicOverloaded =
    R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";

std::vector<std::string> messagesHeaders(const ProxyFixture& f) {
  return {"x-api-key: " + f.key, "anthropic-version: 2023-06-01",
          "anthropic-beta: claude-code-20250219,context-management-2025-06-27",
          "anthropic-beta: interleaved-thinking-2025-05-14", "Content-Type: application/json"};
}

std::vector<std::string> allValues(const TestRequest& r, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) out.push_back(v);
  return out;
}

TEST(MessagesPassThrough, WholeAnswerByteForByte) {
  ProxyFixture f({.kind = "anthropic_messages"});
  ScriptedAnswer a = jsonAnswer(200, kMessage);
  a.headers.push_back({"request-id", "req_up_1"});
  a.headers.push_back({"anthropic-ratelimit-requests-remaining", "49"});
  f.upstream.enqueue(a);
  auto r = httpPost(f.url("/v1/messages?beta=true"), kBody, messagesHeaders(f));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, kMessage);
  EXPECT_EQ(r.header("request-id"), "req_up_1");
  EXPECT_EQ(r.header("anthropic-ratelimit-requests-remaining"), "49");
  EXPECT_EQ(r.header("Content-Type"), "application/json");

  auto reqs = f.upstream.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/messages?beta=true");
  EXPECT_EQ(reqs[0].body, expectedUpstreamBody(kBody));
  // The provider's key replaces the consumer's; betas and version as sent.
  EXPECT_EQ(reqs[0].header("x-api-key"), "sk-key-1");
  EXPECT_EQ(reqs[0].header("Authorization"), "");
  EXPECT_EQ(allValues(reqs[0], "anthropic-version"), std::vector<std::string>{"2023-06-01"});
  EXPECT_EQ(allValues(reqs[0], "anthropic-beta"),
            (std::vector<std::string>{"claude-code-20250219,context-management-2025-06-27",
                                      "interleaved-thinking-2025-05-14"}));

  // Every input token counts, cached or not; the cache's share is recorded.
  auto ev = f.waitEvents(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Verdict, "allowed");
  EXPECT_EQ(ev[0].PromptTokens, 3210);
  EXPECT_EQ(ev[0].CompletionTokens, 4);
  EXPECT_EQ(ev[0].TotalTokens, 3214);
  EXPECT_EQ(ev[0].CacheReadTokens, 3000);
  EXPECT_EQ(ev[0].CacheWriteTokens, 200);
  EXPECT_EQ(ev[0].CacheWrite1hTokens, 50);
}

TEST(MessagesPassThrough, StreamRelayedUnchangedWithItsUsage) {
  ProxyFixture f({.kind = "anthropic_messages"});
  const std::vector<std::string> events = {
      "event: message_start\ndata: "
      R"({"type":"message_start","message":{"id":"msg_2","type":"message","role":"assistant",)"
      R"("content":[],"model":"gpt-upstream","usage":{"input_tokens":5,)"
      R"("cache_creation_input_tokens":0,"cache_read_input_tokens":700,"output_tokens":1}}})"
      "\n\n",
      "event: content_block_start\ndata: "
      R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})"
      "\n\n",
      "event: content_block_delta\ndata: "
      R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"EqQB"}})"
      "\n\n",
      "event: ping\ndata: {\"type\": \"ping\"}\n\n",
      "event: message_delta\ndata: "
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":9}})"
      "\n\n",
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"};
  std::vector<SSEEvent> sse;
  std::string whole;
  for (const auto& e : events) {
    sse.emplace_back(e);
    whole += e;
  }
  f.upstream.enqueue(sseAnswer(sse));
  std::string body = kBody;
  body.replace(body.find(R"("stream":false)"), 14, R"("stream":true)");
  auto r = httpPost(f.url("/v1/messages"), body, messagesHeaders(f));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, whole);
  EXPECT_EQ(f.upstream.requests().at(0).body, expectedUpstreamBody(body));
  auto ev = f.waitEvents(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].PromptTokens, 705);
  EXPECT_EQ(ev[0].CompletionTokens, 9);
  EXPECT_EQ(ev[0].CacheReadTokens, 700);
  EXPECT_EQ(ev[0].CacheWriteTokens, 0);
}

// Clients of chat completions and Responses reach the same model: their
// requests are put into the Messages API and the answers back into theirs.
TEST(MessagesProvider, ChatAndResponsesClientsAreTranslated) {
  ProxyFixture f({.kind = "anthropic_messages"});
  f.upstream.enqueue(jsonAnswer(200, kMessage));
  auto r = f.chat(R"({"model":"m","messages":[{"role":"system","content":"Be brief."},)"
                  R"({"role":"user","content":"hi"}],"max_tokens":50})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto answer = json::parse(r.body);
  ASSERT_TRUE(answer && answer->is_object()) << r.body;
  const auto& o = answer->as_object();
  EXPECT_EQ(o.at("choices").at(0).at("message").at("content").as_string(), "Hello");
  EXPECT_EQ(o.at("choices").at(0).at("finish_reason").as_string(), "stop");
  EXPECT_EQ(o.at("usage").at("prompt_tokens").to_number<int64_t>(), 3210);
  EXPECT_EQ(o.at("usage").at("prompt_tokens_details").at("cached_tokens").to_number<int64_t>(),
            3000);
  auto reqs = f.upstream.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/messages");
  auto sent = json::parse(reqs[0].body);
  ASSERT_TRUE(sent && sent->is_object()) << reqs[0].body;
  EXPECT_EQ(sent->at("model").as_string(), "gpt-upstream");
  EXPECT_EQ(sent->at("max_tokens").to_number<int64_t>(), 50);
  EXPECT_EQ(sent->at("system").at(0).at("text").as_string(), "Be brief.");
  EXPECT_EQ(reqs[0].header("anthropic-version"), "2023-06-01");

  // A Responses stream over a Messages stream, its usage recorded.
  f.upstream.enqueue(sseAnswer(
      {SSEEvent(
           "event: message_start\ndata: "
           R"({"type":"message_start","message":{"id":"msg_3","type":"message","role":"assistant",)"
           R"("content":[],"model":"gpt-upstream","usage":{"input_tokens":3,"cache_read_input_tokens":40,"output_tokens":1}}})"
           "\n\n"),
       SSEEvent(
           "event: content_block_start\ndata: "
           R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
           "\n\n"),
       SSEEvent(
           "event: content_block_delta\ndata: "
           R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi there"}})"
           "\n\n"),
       SSEEvent(
           "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"),
       SSEEvent(
           "event: message_delta\ndata: "
           R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":6}})"
           "\n\n"),
       SSEEvent("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n")}));
  auto rs = httpPost(f.url("/v1/responses"), R"({"model":"m","input":"hi","stream":true})",
                     {"Authorization: Bearer " + f.key, "Content-Type: application/json"});
  ASSERT_EQ(rs.status, 200) << rs.body;
  EXPECT_NE(rs.body.find("response.completed"), std::string::npos) << rs.body;
  EXPECT_NE(rs.body.find("Hi there"), std::string::npos) << rs.body;
  auto ev = f.eventsInOrder(2);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].PromptTokens, 43);
  EXPECT_EQ(ev[1].CompletionTokens, 6);
  EXPECT_EQ(ev[1].CacheReadTokens, 40);
}

// 429, 529 and 5xx go to the next credential; the final answer, an error
// included, reaches the client in the upstream's own words.
TEST(MessagesPassThrough, FailoverAndUpstreamErrorsUnchanged) {
  ProxyFixture f({.credentials = 2, .modelFailover = 2, .kind = "anthropic_messages"});
  const std::string invalid =
      R"({"type":"error","error":{"type":"invalid_request_error","message":"messages.1: thinking blocks must carry their signature"}})";
  f.upstream.enqueue(jsonAnswer(529, kAnthropicOverloaded));
  f.upstream.enqueue(jsonAnswer(200, kMessage));
  f.upstream.enqueue(jsonAnswer(400, invalid));
  f.upstream.enqueue(jsonAnswer(529, kAnthropicOverloaded));
  f.upstream.enqueue(jsonAnswer(529, kAnthropicOverloaded));

  auto ok = httpPost(f.url("/v1/messages"), kBody, messagesHeaders(f));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, kMessage);
  auto refused = httpPost(f.url("/v1/messages"), kBody, messagesHeaders(f));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, invalid);
  auto overloaded = httpPost(f.url("/v1/messages"), kBody, messagesHeaders(f));
  EXPECT_EQ(overloaded.status, 529);
  EXPECT_EQ(overloaded.body, kAnthropicOverloaded);

  auto reqs = f.upstream.requests();
  ASSERT_EQ(reqs.size(), 5u);
  const std::vector<std::string> keys = {"sk-key-1", "sk-key-2", "sk-key-1", "sk-key-1",
                                         "sk-key-2"};
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].header("x-api-key"), keys[i]) << i;
    EXPECT_EQ(reqs[i].body, expectedUpstreamBody(kBody)) << i;
  }
}

// count_tokens asks the provider (exact) and records no usage; without the
// client's version header the upstream still gets one.
TEST(MessagesPassThrough, CountTokensGoesUpstream) {
  ProxyFixture f({.kind = "anthropic_messages"});
  f.upstream.enqueue(jsonAnswer(200, R"({"input_tokens":1234})"));
  const std::string body = R"({"messages":[{"role":"user","content":"hi"}],"model":"m"})";
  auto r = httpPost(f.url("/v1/messages/count_tokens?beta=true"), body,
                    {"Authorization: Bearer " + f.key, "Content-Type: application/json"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"input_tokens":1234})");
  auto reqs = f.upstream.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/messages/count_tokens?beta=true");
  EXPECT_EQ(reqs[0].body,
            R"({"messages":[{"role":"user","content":"hi"}],"model":"gpt-upstream"})");
  EXPECT_EQ(reqs[0].header("anthropic-version"), "2023-06-01");
  // The message after it is the first event: counting recorded nothing.
  f.upstream.enqueue(jsonAnswer(200, kMessage));
  EXPECT_EQ(httpPost(f.url("/v1/messages"), kBody, messagesHeaders(f)).status, 200);
  auto ev = f.waitEvents(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].TotalTokens, 3214);
}

// A bearer-key Messages endpoint (a cloud's own) gets the key as a bearer
// token, under the base it was given.
TEST(MessagesPassThrough, BearerKeyKind) {
  ProxyFixture f({.kind = "anthropic_compatible"});
  f.upstream.enqueue(jsonAnswer(200, kMessage));
  auto r = httpPost(f.url("/v1/messages"), kBody, messagesHeaders(f));
  ASSERT_EQ(r.status, 200) << r.body;
  auto reqs = f.upstream.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-key-1");
  EXPECT_EQ(reqs[0].header("x-api-key"), "");
}

}  // namespace
}  // namespace zanto::testing
