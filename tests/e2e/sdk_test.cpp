// The official OpenAI and Anthropic client libraries (tests/node) against the
// real binary and the fake upstream.

#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "json/json.hpp"
#include "support/files.hpp"
#include "support/proxy_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zanto::testing {
namespace {

// Runs one script of tests/node against the fixture's gateway; false when the
// client libraries are not installed (the test is then skipped).
bool runNodeScript(ProxyFixture& f, const std::string& script,
                   const std::map<std::string, std::string>& env = {}) {
  const std::string dir = std::string(ZANTO_SOURCE_DIR) + "/tests/node";
  bool ci = std::getenv("CI") != nullptr;
  if (!std::filesystem::exists(dir + "/node_modules/openai") ||
      !std::filesystem::exists(dir + "/node_modules/@anthropic-ai/sdk")) {
    EXPECT_FALSE(ci) << "tests/node/node_modules is missing: run npm ci in tests/node";
    return false;
  }
  ProcessOptions o;
  o.cwd = dir;
  o.env["ZANTO_BASE"] = f.gw->url("");
  o.env["ZANTO_KEY"] = f.key;
  for (const auto& [k, v] : env) o.env[k] = v;
  o.timeoutSeconds = 120;
  auto node = runProcess({"/usr/bin/env", "node", script}, o);
  EXPECT_EQ(node.status, 0) << node.out << node.err;
  return true;
}

TEST(ClientLibraries, OpenAIAndAnthropicSDKs) {
  ProxyFixture f;
  if (!runNodeScript(f, "sdk_check.mjs")) GTEST_SKIP() << "tests/node/node_modules is missing";
  // Every proxied call was accounted: four OpenAI calls, one refused model,
  // two Anthropic messages (the model list records nothing).
  auto ev = f.waitEvents(7);
  EXPECT_EQ(ev.size(), 7u);
}

// What coding agents do: tools through the Anthropic endpoint and the
// Responses API, whole and streamed, with the tool results going back.
TEST(ClientLibraries, ToolsThroughAnthropicAndResponses) {
  ProxyFixture f;
  const std::string up = "gpt-upstream";
  const std::string said = "It is 18C in Paris.";
  const std::vector<std::string> fragments = {"{\"ci", "ty\": ", "\"Par", "is\"}"};
  // In the order agents_check.mjs asks.
  f.upstream.enqueue(
      jsonAnswer(200, toolCallJSON(up, "call_w1", "get_weather", R"({"city":"Paris"})")));
  f.upstream.enqueue(jsonAnswer(200, chatCompletionJSON(up, said)));
  f.upstream.enqueue(
      sseAnswer(toolCallStreamEvents(up, "Checking.", "call_s1", "get_weather", fragments, 21, 9)));
  f.upstream.enqueue(
      jsonAnswer(200, toolCallJSON(up, "call_r1", "get_weather", R"({"city":"Paris"})")));
  f.upstream.enqueue(jsonAnswer(200, chatCompletionJSON(up, said)));
  f.upstream.enqueue(
      sseAnswer(toolCallStreamEvents(up, "", "call_s2", "get_weather", fragments, 21, 9)));
  f.upstream.enqueue(sseAnswer(chatStreamEvents(up, {"It is 18C", " in Paris."})));
  if (!runNodeScript(f, "agents_check.mjs")) GTEST_SKIP() << "tests/node/node_modules is missing";
  auto reqs = f.upstream.requests();
  ASSERT_EQ(reqs.size(), 7u);
  // The tool results reached the upstream as tool messages answering the calls.
  for (size_t i : {size_t{1}, size_t{4}}) {
    auto body = json::parse(reqs[i].body);
    ASSERT_TRUE(body && body->is_object()) << reqs[i].body;
    const auto& msgs = body->as_object().at("messages").as_array();
    const auto& last = msgs.back().as_object();
    EXPECT_EQ(last.at("role").as_string(), "tool") << reqs[i].body;
    EXPECT_EQ(last.at("content").as_string(), "18C");
    EXPECT_EQ(last.at("tool_call_id").as_string(), i == 1 ? "call_w1" : "call_r1");
    const auto& call =
        msgs[msgs.size() - 2].as_object().at("tool_calls").as_array().at(0).as_object();
    EXPECT_EQ(call.at("function").at("name").as_string(), "get_weather");
  }
  // Seven answered requests; counting tokens and the refused key record nothing.
  auto ev = f.waitEvents(7);
  EXPECT_EQ(ev.size(), 7u);
  for (const auto& e : ev) EXPECT_EQ(e.Verdict, "allowed");
}

}  // namespace
}  // namespace zanto::testing

namespace zanto::testing {
namespace {

// Answers of a Messages API provider, as its own API writes them.
const std::string kMessage =
    R"({"id":"msg_01","type":"message","role":"assistant","model":"gpt-upstream",)"
    R"("content":[{"type":"thinking","thinking":"2 and 2 make 4.","signature":"EqQBCkgIARABGAIiQL+/=="},)"
    R"({"type":"text","text":"4"}],"stop_reason":"end_turn","stop_sequence":null,)"
    R"("usage":{"input_tokens":10,"cache_creation_input_tokens":200,"cache_read_input_tokens":3000,)"
    R"("cache_creation":{"ephemeral_5m_input_tokens":150,"ephemeral_1h_input_tokens":50},)"
    R"("output_tokens":41,"service_tier":"standard"}})";
const std::string kInvalid =
    R"({"type":"error","error":{"type":"invalid_request_error","message":"messages.0.content.0: thinking blocks cannot be modified"},"request_id":"req_011"})";
const std::string kOverloaded =
    R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";

// The data of each event; ping events are not handed to the library's users.
const std::vector<std::pair<std::string, std::string>> kStream = {
    {"message_start",
     R"({"type":"message_start","message":{"id":"msg_02","type":"message","role":"assistant",)"
     R"("model":"gpt-upstream","content":[],"stop_reason":null,"stop_sequence":null,)"
     R"("usage":{"input_tokens":7,"cache_creation_input_tokens":0,"cache_read_input_tokens":3200,)"
     R"("output_tokens":1}}})"},
    {"content_block_start",
     R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})"},
    {"content_block_delta",
     R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Simple sum."}})"},
    {"content_block_delta",
     R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"ErUBCkYIBBgC"}})"},
    {"content_block_stop", R"({"type":"content_block_stop","index":0})"},
    {"ping", R"({"type": "ping"})"},
    {"content_block_start",
     R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})"},
    {"content_block_delta",
     R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"It is "}})"},
    {"content_block_delta",
     R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"4."}})"},
    {"content_block_stop", R"({"type":"content_block_stop","index":1})"},
    {"message_delta",
     R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
     R"("usage":{"input_tokens":7,"cache_creation_input_tokens":0,"cache_read_input_tokens":3200,"output_tokens":23}})"},
    {"message_stop", R"({"type":"message_stop"})"}};

struct SentRequest {
  std::string path, body;
  HeaderList anthropic;
};

// The SENT_LOG lines the scripts write: what the library sent.
std::vector<SentRequest> readSent(const std::string& path) {
  std::vector<SentRequest> out;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) {
    auto v = json::parse(line);
    if (!v || !v->is_object()) continue;
    const auto& o = v->as_object();
    SentRequest r{std::string(o.at("path").as_string()), std::string(o.at("body").as_string()), {}};
    for (const auto& h : o.at("anthropic").as_array())
      r.anthropic.emplace_back(h.as_array().at(0).as_string(), h.as_array().at(1).as_string());
    out.push_back(std::move(r));
  }
  return out;
}

HeaderList betaAndVersion(const HeaderList& headers) {
  HeaderList out;
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), "anthropic-beta") == 0 ||
        strcasecmp(k.c_str(), "anthropic-version") == 0)
      out.emplace_back(k.size() == 14 ? "anthropic-beta" : "anthropic-version", v);
  // Lines of one name keep their order; between names order means nothing.
  std::ranges::stable_sort(out, {}, &std::pair<std::string, std::string>::first);
  return out;
}

// @anthropic-ai/sdk on a Messages provider: whole and streamed messages with
// thinking and cache usage, token counting and upstream errors reach the
// library exactly, and the upstream gets what the library sent, bytes and
// betas, with only the model replaced.
TEST(ClientLibraries, AnthropicSDKThroughMessagesProvider) {
  // One try per request: the library, not the gateway, retries the 529.
  ProxyFixture f({.modelFailover = 1, .kind = "anthropic_messages"});
  TempDir tmp;
  ScriptedAnswer whole = jsonAnswer(200, kMessage);
  whole.headers.push_back({"request-id", "req_upstream_whole"});
  f.upstream.enqueue(whole);
  std::vector<SSEEvent> events;
  std::string streamData = "[";
  for (const auto& [name, data] : kStream) {
    events.emplace_back("event: " + name + "\ndata: " + data + "\n\n");
    if (name == "ping") continue;
    streamData += (streamData.size() > 1 ? "," : "") + data;
  }
  f.upstream.enqueue(sseAnswer(events));
  f.upstream.enqueue(jsonAnswer(200, R"({"input_tokens":1234})"));
  f.upstream.enqueue(jsonAnswer(400, kInvalid));
  f.upstream.enqueue(jsonAnswer(529, kOverloaded));
  f.upstream.enqueue(jsonAnswer(529, kOverloaded));
  f.upstream.enqueue(jsonAnswer(200, kMessage));

  const std::map<std::string, std::string> env = {
      {"SENT_LOG", tmp.file("sent.jsonl")},
      {"EXPECT_WHOLE", kMessage},
      {"EXPECT_STREAM_EVENTS", streamData + "]"},
      {"EXPECT_STREAM_CONTENT",
       R"([{"type":"thinking","thinking":"Simple sum.","signature":"ErUBCkYIBBgC"},)"
       R"({"type":"text","text":"It is 4."}])"},
      {"EXPECT_STREAM_USAGE",
       R"({"input_tokens":7,"cache_creation_input_tokens":0,"cache_read_input_tokens":3200,"output_tokens":23})"},
      {"EXPECT_COUNT", R"({"input_tokens":1234})"},
      {"EXPECT_ERROR_400", kInvalid},
      {"EXPECT_ERROR_529", kOverloaded}};
  if (!runNodeScript(f, "messages_check.mjs", env))
    GTEST_SKIP() << "tests/node/node_modules is missing";

  auto sent = readSent(tmp.file("sent.jsonl"));
  auto reqs = f.upstream.requests();
  ASSERT_EQ(reqs.size(), sent.size());
  ASSERT_EQ(reqs.size(), 7u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    std::string want = sent[i].body;
    auto at = want.find(R"("model":"m")");
    ASSERT_NE(at, std::string::npos) << want;
    want.replace(at, 11, R"("model":"gpt-upstream")");
    EXPECT_EQ(reqs[i].target, sent[i].path) << i;
    EXPECT_EQ(reqs[i].body, want) << i;
    EXPECT_EQ(betaAndVersion(reqs[i].headers), betaAndVersion(sent[i].anthropic)) << i;
  }
  EXPECT_EQ(reqs[2].path(), "/v1/messages/count_tokens");

  // Three answered messages, each counting every input token; the two
  // errors and the overloaded try are recorded as such, counting nothing.
  auto ev = f.eventsInOrder(6);
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(ev[0].PromptTokens, 3210);
  EXPECT_EQ(ev[0].CompletionTokens, 41);
  EXPECT_EQ(ev[1].PromptTokens, 3207);
  EXPECT_EQ(ev[1].CompletionTokens, 23);
  for (size_t i : {size_t{2}, size_t{3}, size_t{4}}) EXPECT_NE(ev[i].Verdict, "allowed") << i;
  EXPECT_EQ(ev[5].Verdict, "allowed");
}

std::vector<SSEEvent> sseOf(const std::vector<std::pair<std::string, std::string>>& events) {
  std::vector<SSEEvent> out;
  for (const auto& [name, data] : events)
    out.emplace_back("event: " + name + "\ndata: " + data + "\n\n");
  return out;
}

// The openai library on a model whose provider speaks the Messages API: its
// chat completions are translated there and back — text, streaming with
// usage (cache reads as cached_tokens), tool calls and tool results, errors.
TEST(ClientLibraries, OpenAISDKThroughMessagesProvider) {
  ProxyFixture f({.modelFailover = 1, .kind = "anthropic_messages"});
  const std::string toolUse =
      R"({"id":"msg_03","type":"message","role":"assistant","model":"gpt-upstream","content":[)"
      R"({"type":"tool_use","id":"toolu_01","name":"get_weather","input":{"city":"Paris"}}],)"
      R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":30,"output_tokens":12}})";
  const std::string said =
      R"({"id":"msg_04","type":"message","role":"assistant","model":"gpt-upstream","content":[)"
      R"({"type":"text","text":"It is 18C in Paris."}],"stop_reason":"end_turn","stop_sequence":null,)"
      R"("usage":{"input_tokens":50,"output_tokens":9}})";
  f.upstream.enqueue(jsonAnswer(200, kMessage));
  f.upstream.enqueue(sseAnswer(sseOf(kStream)));
  f.upstream.enqueue(jsonAnswer(200, toolUse));
  f.upstream.enqueue(sseAnswer(sseOf(
      {{"message_start",
        R"({"type":"message_start","message":{"id":"msg_05","type":"message","role":"assistant",)"
        R"("model":"gpt-upstream","content":[],"stop_reason":null,"stop_sequence":null,)"
        R"("usage":{"input_tokens":30,"output_tokens":1}}})"},
       {"content_block_start",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"},
       {"content_block_delta",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Checking."}})"},
       {"content_block_stop", R"({"type":"content_block_stop","index":0})"},
       {"content_block_start",
        R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_02",)"
        R"("name":"get_weather","input":{}}})"},
       {"content_block_delta",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"ci"}})"},
       {"content_block_delta",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"ty\": \"Paris\"}"}})"},
       {"content_block_stop", R"({"type":"content_block_stop","index":1})"},
       {"message_delta",
        R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":15}})"},
       {"message_stop", R"({"type":"message_stop"})"}})));
  f.upstream.enqueue(jsonAnswer(200, said));
  f.upstream.enqueue(jsonAnswer(
      400,
      R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 210000 tokens > 200000 maximum"}})"));
  if (!runNodeScript(f, "openai_messages_check.mjs"))
    GTEST_SKIP() << "tests/node/node_modules is missing";

  auto reqs = f.upstream.requests();
  ASSERT_EQ(reqs.size(), 6u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.path(), "/v1/messages") << r.body;
    EXPECT_EQ(r.header("x-api-key"), "sk-key-1");
    EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
  }
  auto first = json::parse(reqs[0].body);
  ASSERT_TRUE(first && first->is_object()) << reqs[0].body;
  const auto& o = first->as_object();
  EXPECT_EQ(o.at("model").as_string(), "gpt-upstream");
  EXPECT_TRUE(o.contains("max_tokens"));
  // The system message becomes the system prompt; the user's turn stays one.
  EXPECT_NE(boost::json::serialize(o.at("system")).find("You are terse."), std::string::npos)
      << reqs[0].body;
  EXPECT_EQ(o.at("messages").as_array().size(), 1u) << reqs[0].body;
  auto stream = json::parse(reqs[1].body);
  ASSERT_TRUE(stream && stream->is_object());
  EXPECT_EQ(stream->as_object().at("stream"), boost::json::value(true));

  // Tools in the Messages API's shape; the tool result answers its call.
  auto tools = json::parse(reqs[2].body);
  ASSERT_TRUE(tools && tools->is_object());
  const auto& tool = tools->as_object().at("tools").as_array().at(0).as_object();
  EXPECT_EQ(tool.at("name").as_string(), "get_weather");
  EXPECT_TRUE(tool.contains("input_schema")) << reqs[2].body;
  auto back = json::parse(reqs[4].body);
  ASSERT_TRUE(back && back->is_object());
  const auto& msgs = back->as_object().at("messages").as_array();
  ASSERT_GE(msgs.size(), 3u) << reqs[4].body;
  const auto& call = msgs[msgs.size() - 2].as_object();
  EXPECT_EQ(call.at("role").as_string(), "assistant");
  EXPECT_EQ(call.at("content").as_array().at(0).at("type").as_string(), "tool_use");
  EXPECT_EQ(call.at("content").as_array().at(0).at("id").as_string(), "toolu_01");
  const auto& result = msgs.back().as_object();
  EXPECT_EQ(result.at("role").as_string(), "user");
  const auto& block = result.at("content").as_array().at(0).as_object();
  EXPECT_EQ(block.at("type").as_string(), "tool_result");
  EXPECT_EQ(block.at("tool_use_id").as_string(), "toolu_01");
  EXPECT_NE(boost::json::serialize(block.at("content")).find("18C"), std::string::npos)
      << reqs[4].body;

  // Usage as the Messages provider counted it: every input token.
  auto ev = f.eventsInOrder(6);
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(ev[0].PromptTokens, 3210);
  EXPECT_EQ(ev[1].PromptTokens, 3207);
  EXPECT_EQ(ev[1].CompletionTokens, 23);
}

}  // namespace
}  // namespace zanto::testing
