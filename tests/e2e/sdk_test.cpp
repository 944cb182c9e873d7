// The official OpenAI and Anthropic client libraries (tests/node) against the
// real binary and the fake upstream.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>

#include "json/json.hpp"
#include "support/proxy_fixture.hpp"

namespace zanto::testing {
namespace {

// Runs one script of tests/node against the fixture's gateway; false when the
// client libraries are not installed (the test is then skipped).
bool runNodeScript(ProxyFixture& f, const std::string& script) {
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
  f.upstream.enqueue(jsonAnswer(200, toolCallJSON(up, "call_w1", "get_weather", R"({"city":"Paris"})")));
  f.upstream.enqueue(jsonAnswer(200, chatCompletionJSON(up, said)));
  f.upstream.enqueue(sseAnswer(toolCallStreamEvents(up, "Checking.", "call_s1", "get_weather", fragments, 21, 9)));
  f.upstream.enqueue(jsonAnswer(200, toolCallJSON(up, "call_r1", "get_weather", R"({"city":"Paris"})")));
  f.upstream.enqueue(jsonAnswer(200, chatCompletionJSON(up, said)));
  f.upstream.enqueue(sseAnswer(toolCallStreamEvents(up, "", "call_s2", "get_weather", fragments, 21, 9)));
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
    const auto& call = msgs[msgs.size() - 2].as_object().at("tool_calls").as_array().at(0).as_object();
    EXPECT_EQ(call.at("function").at("name").as_string(), "get_weather");
  }
  // Seven answered requests; counting tokens and the refused key record nothing.
  auto ev = f.waitEvents(7);
  EXPECT_EQ(ev.size(), 7u);
  for (const auto& e : ev) EXPECT_EQ(e.Verdict, "allowed");
}

}  // namespace
}  // namespace zanto::testing
