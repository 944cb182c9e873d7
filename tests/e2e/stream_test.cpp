// Streaming chat relayed as it arrives, and the Anthropic Messages
// endpoint, through the real binary and a fake upstream.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support/proxy_fixture.hpp"

namespace zanto::testing {
namespace {

namespace bj = boost::json;

const std::string kStreamChat =
    R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";

std::string chunkJSON(const std::string& content) {
  return R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":")" +
         content + R"("}}]})";
}

TEST(Stream, EachEventReachesTheClientBeforeTheNextIsSent) {
  ProxyFixture f;
  auto gate = std::make_shared<Gate>();
  f.upstream.enqueue(sseAnswer({SSEEvent(sseData(chunkJSON("first"))),
                                SSEEvent(sseData(chunkJSON("second")), {}, gate),
                                SSEEvent(sseData(R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":3,"total_tokens":8}})")),
                                SSEEvent("data: [DONE]\n\n")}));
  RawClient c(f.gw->port(), rawPost("/v1/chat/completions", kStreamChat,
                                    {"Authorization: Bearer " + f.key, "X-Request-ID: s-1"}));
  // The first event arrives while the upstream is still holding the second.
  ASSERT_TRUE(c.readUntil("first")) << c.received();
  EXPECT_EQ(c.received().find("second"), std::string::npos);
  gate->open();
  c.readToEnd();
  const auto& got = c.received();
  EXPECT_NE(got.find("second"), std::string::npos);
  EXPECT_NE(got.find("data: [DONE]"), std::string::npos);
  EXPECT_NE(got.find("\r\nX-Zanto-Cache: BYPASS\r\n"), std::string::npos) << got.substr(0, 600);
  EXPECT_NE(got.find("\r\nContent-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(got.find("\r\nCache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_NE(got.find("\r\nX-Accel-Buffering: no\r\n"), std::string::npos);

  // The upstream was asked for usage.
  auto body = bj::parse(f.upstream.requests().at(0).body).as_object();
  EXPECT_TRUE(body.at("stream_options").at("include_usage").as_bool());

  auto ev = f.waitEvents(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Verdict, "allowed");
  EXPECT_EQ(ev[0].Cache, "BYPASS");
  EXPECT_EQ(ev[0].TotalTokens, 8);
  EXPECT_EQ(ev[0].RequestID, "s-1");
  EXPECT_EQ(f.rollup().TokensUsed, 8);
}

TEST(Stream, FailoverBeforeTheFirstByteAndErrorAnswers) {
  ProxyFixture f(ProxySetup{.credentials = 2});
  f.upstream.enqueue(jsonAnswer(429, R"({"error":{"message":"busy"}})"));
  auto r = f.chat(kStreamChat);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("X-Zanto-Cache"), "BYPASS");
  EXPECT_NE(r.body.find("the fake upstream."), std::string::npos);
  auto ev = f.eventsInOrder(2);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].BlockedReason, "upstream status 429");
  EXPECT_EQ(ev[1].Verdict, "allowed");
  EXPECT_EQ(ev[1].TotalTokens, 19);

  // A final 400 passes with its headers and BYPASS.
  ScriptedAnswer bad = jsonAnswer(400, R"({"error":"bad"})");
  bad.headers.push_back({"X-Upstream", "yes"});
  f.upstream.enqueue(bad);
  auto e = f.chat(kStreamChat);
  EXPECT_EQ(e.status, 400);
  EXPECT_EQ(e.body, R"({"error":"bad"})");
  EXPECT_EQ(e.header("X-Zanto-Cache"), "BYPASS");
  EXPECT_EQ(e.header("X-Upstream"), "yes");
}

TEST(Stream, BrokenByTheUpstreamIsAccountedAsPartial) {
  ProxyFixture f;
  ScriptedAnswer a = sseAnswer({SSEEvent(sseData(chunkJSON("partial")))});
  a.dropAfterEvents = true;
  f.upstream.enqueue(a);
  auto r = f.chat(kStreamChat);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("partial"), std::string::npos);
  auto ev = f.waitEvents(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Verdict, "error");
  EXPECT_EQ(ev[0].Cache, "BYPASS");
  EXPECT_FALSE(ev[0].BlockedReason.empty());
  EXPECT_EQ(f.rollup().RequestsUsed, 0);  // no usage seen: no rollup
  EXPECT_EQ(httpGet(f.url("/healthz")).status, 200);
}

TEST(Stream, BrokenByTheClientStopsTheUpstreamAndIsAccounted) {
  ProxyFixture f;
  std::vector<SSEEvent> events{SSEEvent(sseData(R"({"choices":[],"usage":{"prompt_tokens":2,"completion_tokens":1,"total_tokens":3}})"))};
  for (int i = 0; i < 2000; ++i)
    events.emplace_back(sseData(chunkJSON("tick" + std::to_string(i))), std::chrono::milliseconds(5));
  f.upstream.enqueue(sseAnswer(events));
  {
    RawClient c(f.gw->port(), rawPost("/v1/chat/completions", kStreamChat, {"Authorization: Bearer " + f.key}));
    ASSERT_TRUE(c.readUntil("tick3"));
  }  // the client goes away mid-stream
  EXPECT_TRUE(f.upstream.waitUntil([&] { return f.upstream.streamsBroken() == 1; }));
  auto ev = f.waitEvents(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Verdict, "error");
  EXPECT_EQ(ev[0].Cache, "BYPASS");
  EXPECT_EQ(ev[0].TotalTokens, 3);
  EXPECT_EQ(f.rollup().TokensUsed, 3);
}

TEST(Anthropic, MessagesTranslatedBothWays) {
  ProxyFixture f;
  auto h = f.auth();
  h.push_back("anthropic-version: 2023-06-01");
  std::string req = R"({"model":"m","max_tokens":100,"system":[{"type":"text","text":"Be brief."},{"type":"text","text":"Be kind <3"}],
    "messages":[{"role":"user","content":[{"type":"text","text":"Hello"},{"type":"image","source":{}},{"type":"text","text":" there"}]}],
    "stream":"true","tools":[{"name":"x"}]})";
  auto r = httpPost(f.url("/v1/messages"), req, h);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(r.hasHeader("X-Zanto-Cache"));
  EXPECT_EQ(r.body, R"({"content":[{"text":"Hello from the fake upstream.","type":"text"}],"id":"chatcmpl-fake","model":"m","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"input_tokens":12,"output_tokens":7}})");
  auto sent = f.upstream.requests().at(0).body;
  EXPECT_EQ(sent, R"({"max_tokens":100,"messages":[{"content":"Be brief.\nBe kind \u003c3","role":"system"},{"content":"Hello there","role":"user"}],"model":"gpt-upstream","tools":[{"function":{"name":"x","parameters":{"type":"object"}},"type":"function"}]})");
  auto ev = f.waitEvents(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Cache, "SKIP");
  EXPECT_EQ(ev[0].TotalTokens, 19);
}

TEST(Anthropic, StreamTranslatedToAnthropicEvents) {
  ProxyFixture f;
  ScriptedAnswer a = sseAnswer({SSEEvent(sseData(chunkJSON("Hel"))), SSEEvent(sseData(chunkJSON("lo & bye"))),
                                SSEEvent(sseData(R"({"choices":[],"usage":{"prompt_tokens":4,"completion_tokens":2,"total_tokens":6}})")),
                                SSEEvent("data: [DONE]\n\n")});
  f.upstream.enqueue(a);
  auto r = httpPost(f.url("/v1/messages"),
                    R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})",
                    {"x-api-key: " + f.key, "X-Request-ID: abc"});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.body,
            "event: message_start\ndata: {\"message\":{\"content\":[],\"id\":\"msg_abc\",\"model\":\"m\",\"role\":\"assistant\",\"stop_reason\":null,\"stop_sequence\":null,\"type\":\"message\",\"usage\":{\"input_tokens\":5,\"output_tokens\":0}},\"type\":\"message_start\"}\n\n"
            "event: content_block_start\ndata: {\"content_block\":{\"text\":\"\",\"type\":\"text\"},\"index\":0,\"type\":\"content_block_start\"}\n\n"
            "event: content_block_delta\ndata: {\"delta\":{\"text\":\"Hel\",\"type\":\"text_delta\"},\"index\":0,\"type\":\"content_block_delta\"}\n\n"
            "event: content_block_delta\ndata: {\"delta\":{\"text\":\"lo \\u0026 bye\",\"type\":\"text_delta\"},\"index\":0,\"type\":\"content_block_delta\"}\n\n"
            "event: content_block_stop\ndata: {\"index\":0,\"type\":\"content_block_stop\"}\n\n"
            "event: message_delta\ndata: {\"delta\":{\"stop_reason\":\"end_turn\",\"stop_sequence\":null},\"type\":\"message_delta\",\"usage\":{\"input_tokens\":4,\"output_tokens\":2}}\n\n"
            "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
  auto ev = f.waitEvents(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Verdict, "allowed");
  EXPECT_EQ(ev[0].Cache, "BYPASS");
  EXPECT_EQ(ev[0].TotalTokens, 6);

}

}  // namespace
}  // namespace zanto::testing

namespace zanto::testing {
namespace {

TEST(Anthropic, UnreadableUpstreamAnswers) {
  ProxyFixture f;
  f.upstream.enqueue(jsonAnswer(200, "this is not json"));
  auto r = httpPost(f.url("/v1/messages"), R"({"model":"m","messages":[]})", f.auth());
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body,
            "{\"error\":{\"message\":\"failed to translate upstream response\",\"type\":\"api_error\"},"
            "\"type\":\"error\"}\n");
  // A stream line longer than 2 MiB cuts the stream: it ends with an error event.
  ScriptedAnswer huge = sseAnswer({SSEEvent(sseData(chunkJSON("ok"))),
                                   SSEEvent("data: " + std::string(3 * 1024 * 1024, 'x') + "\n\n"),
                                   SSEEvent(sseData(chunkJSON("never")))});
  f.upstream.enqueue(huge);
  auto s = httpPost(f.url("/v1/messages"), R"({"model":"m","stream":true,"messages":[]})", f.auth());
  EXPECT_EQ(s.status, 200);
  EXPECT_NE(s.body.find("\"text\":\"ok\""), std::string::npos);
  EXPECT_EQ(s.body.find("never"), std::string::npos);
  EXPECT_EQ(s.body.find("event: message_stop"), std::string::npos);
  EXPECT_NE(s.body.find("event: error\n"), std::string::npos);
  // The OpenAI endpoint passes a non-JSON success through and counts it with zero tokens.
  f.upstream.enqueue(jsonAnswer(200, "plain text"));
  auto o = f.chat(R"({"model":"m","messages":[]})");
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.body, "plain text");
  // The untranslatable answer and the cut stream are errors; only the plain
  // answer counts against the quota.
  auto ev = f.eventsInOrder(3);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].BlockedReason, "failed to translate upstream response");
  EXPECT_EQ(ev[1].Verdict, "error");
  EXPECT_EQ(ev[2].Verdict, "allowed");
  EXPECT_EQ(f.rollup().RequestsUsed, 1);
}

}  // namespace
}  // namespace zanto::testing

namespace zanto::testing {
namespace {

TEST(Stream, ShutdownCutsAStreamAfterTheGracePeriodAndAccountsIt) {
  ProxyFixture f;
  std::vector<SSEEvent> events{SSEEvent(sseData(R"({"choices":[],"usage":{"prompt_tokens":2,"completion_tokens":2,"total_tokens":4}})"))};
  for (int i = 0; i < 600; ++i)
    events.emplace_back(sseData(chunkJSON("slow" + std::to_string(i))), std::chrono::milliseconds(100));
  f.upstream.enqueue(sseAnswer(events));
  RawClient c(f.gw->port(), rawPost("/v1/chat/completions", kStreamChat, {"Authorization: Bearer " + f.key}));
  ASSERT_TRUE(c.readUntil("slow1"));
  EXPECT_EQ(f.gw->stop(30), 0);
  auto st = f.gw->backend().open();
  ASSERT_TRUE(st);
  auto ev = (*st)->ListUsageEvents(store::UsageEventFilter{}, 10);
  ASSERT_EQ(ev->size(), 1u);
  EXPECT_EQ(ev->at(0).Verdict, "error");
  EXPECT_EQ(ev->at(0).Cache, "BYPASS");
  EXPECT_EQ(ev->at(0).TotalTokens, 4);
}

}  // namespace
}  // namespace zanto::testing
