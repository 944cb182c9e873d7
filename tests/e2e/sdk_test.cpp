// The official OpenAI and Anthropic client libraries (tests/node) against the
// real binary and the fake upstream.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/proxy_fixture.hpp"

namespace zanto::testing {
namespace {

TEST(ClientLibraries, OpenAIAndAnthropicSDKs) {
  const std::string dir = std::string(ZANTO_SOURCE_DIR) + "/tests/node";
  bool ci = std::getenv("CI") != nullptr;
  if (!std::filesystem::exists(dir + "/node_modules/openai") ||
      !std::filesystem::exists(dir + "/node_modules/@anthropic-ai/sdk")) {
    if (ci) FAIL() << "tests/node/node_modules is missing: run npm ci in tests/node";
    GTEST_SKIP() << "tests/node/node_modules is missing (npm ci in tests/node)";
  }
  ProxyFixture f;
  ProcessOptions o;
  o.cwd = dir;
  o.env["ZANTO_BASE"] = f.gw->url("");
  o.env["ZANTO_KEY"] = f.key;
  o.timeoutSeconds = 120;
  auto node = runProcess({"/usr/bin/env", "node", "sdk_check.mjs"}, o);
  EXPECT_EQ(node.status, 0) << node.out << node.err;
  // Every proxied call was accounted: four OpenAI calls, one refused model,
  // two Anthropic messages (the model list records nothing).
  auto ev = f.waitEvents(7);
  EXPECT_EQ(ev.size(), 7u);
}

}  // namespace
}  // namespace zanto::testing
