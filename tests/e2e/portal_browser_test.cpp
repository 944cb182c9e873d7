// The admin portal in a real browser: tests/browser/portal.mjs drives Debian's
// Chromium (headless, through playwright-core) against the real binary, a
// fake upstream and a fake identity provider.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/fake_idp.hpp"
#include "support/proxy_fixture.hpp"

namespace zanto::testing {
namespace {

const std::string kBrowserDir = std::string(ZANTO_SOURCE_DIR) + "/tests/browser";
const std::string kChromium = "/usr/bin/chromium";

// False when the driver or the browser is missing: skipped locally, a
// failure in CI.
bool browserReady() {
  const bool ci = std::getenv("CI") != nullptr;
  const bool driver = std::filesystem::exists(kBrowserDir + "/node_modules/playwright-core");
  const bool browser = std::filesystem::exists(kChromium);
  EXPECT_FALSE(ci && !driver)
      << "tests/browser/node_modules is missing: run npm ci in tests/browser";
  EXPECT_FALSE(ci && !browser) << kChromium << " is missing: run scripts/bootstrap";
  return driver && browser;
}

// Until the portal is built into the program, /portal/ serves a placeholder
// page with nothing to drive.
bool portalBuilt(const Gateway& gw) {
  return httpGet(gw.url("/portal/")).body.find("<title>Zanto AI</title>") != std::string::npos;
}

// Screenshots are kept as test artefacts next to the binary under test.
std::string screenshotDir() {
  if (const char* d = std::getenv("ZANTO_PORTAL_SCREENSHOTS"); d && *d) return d;
  return (std::filesystem::path(ZANTO_BINARY).parent_path() / "portal-screenshots").string();
}

void runPortal(const std::string& suite, std::map<std::string, std::string> env) {
  ProcessOptions o;
  o.cwd = kBrowserDir;
  o.env = std::move(env);
  o.env["PORTAL_SUITE"] = suite;
  o.env["ZANTO_SCREENSHOTS"] = screenshotDir();
  o.env["CHROMIUM"] = kChromium;
  o.timeoutSeconds = 300;
  auto r = runProcess({"/usr/bin/env", "node", "portal.mjs"}, o);
  EXPECT_EQ(r.status, 0) << "portal.mjs " << suite << ":\n" << r.out << r.err;
}

// What the dashboard must show for `demo seed --events n`: every event falls
// inside the last 14 days when spread over 13.
struct SeedTotals {
  long requests = 0, allowed = 0, tokens = 0, hits = 0;
};
SeedTotals seedTotals(int n) {
  SeedTotals t;
  for (long j = 0; j < n; ++j) {
    const bool allowed = j % 8 < 6;
    const bool hit = allowed && (j % 7 == 3 || j % 7 == 4);
    t.requests++;
    if (allowed) t.allowed++;
    if (hit) t.hits++;
    if (hit) continue;
    t.tokens += allowed ? (j % 180 + 40) + (j % 220 + 10) : (j % 180 + 40) / 2;
  }
  return t;
}

// A chat completion whose usage says how many of the prompt tokens the
// upstream's prompt cache served.
std::string cachedChatJSON(int prompt, int completion, int cached) {
  return R"({"id":"chatcmpl-portal","object":"chat.completion","created":1,"model":"gpt-upstream",)"
         R"("choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],)"
         R"("usage":{"prompt_tokens":)" +
         std::to_string(prompt) + R"(,"completion_tokens":)" + std::to_string(completion) +
         R"(,"total_tokens":)" + std::to_string(prompt + completion) +
         R"(,"prompt_tokens_details":{"cached_tokens":)" + std::to_string(cached) + "}}}";
}

TEST(PortalBrowser, AdminKeyScreensDriveTheAdminAPI) {
  ProxyFixture f(ProxySetup{
      .extraYaml = "cache:\n  exact: {enabled: true, default_ttl: 1h, embeddings_ttl: 1h}\n"});
  if (!browserReady()) GTEST_SKIP() << "playwright-core or chromium is missing";
  if (!portalBuilt(*f.gw)) GTEST_SKIP() << "the binary embeds the placeholder page, not the portal";
  const int events = 120;
  auto seed = f.gw->cli({"demo", "seed", "--events", std::to_string(events), "--days", "13"});
  ASSERT_EQ(seed.status, 0) << seed.err;
  const auto totals = seedTotals(events);

  // In the order the portal asks: the first key check is refused, the rest
  // see the default model list; the playground's first answer is cached and
  // its stream pauses before the last piece, so partial text must show.
  f.upstream.enqueue(jsonAnswer(
      401, R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})",
      "/models"));
  f.upstream.enqueue(jsonAnswer(200, chatCompletionJSON("gpt-upstream", "Hello from the portal."),
                                "/chat/completions"));
  auto stream = chatStreamEvents("gpt-upstream", {"Streamed ", "hello ", "world."});
  stream[3].delay = std::chrono::milliseconds(3000);
  f.upstream.enqueue(sseAnswer(std::move(stream), "/chat/completions"));
  // Then the three requests of the reports' session step, in its order: two
  // in one session, one in another; the last one read nothing from the cache.
  const int reads[] = {800, 1000, 0};
  const int completion = 50;
  std::string cacheReads, prompts;
  for (int i = 0; i < 3; ++i) {
    const int prompt = 1000 + 200 * i;
    f.upstream.enqueue(
        jsonAnswer(200, cachedChatJSON(prompt, completion, reads[i]), "/chat/completions"));
    cacheReads += (i ? "," : "") + std::to_string(reads[i]);
    prompts += (i ? "," : "") + std::to_string(prompt);
  }

  runPortal("admin", {{"ZANTO_PORTAL", f.gw->url("/portal/")},
                      {"ZANTO_BASE", f.gw->url("")},
                      {"ZANTO_ADMIN_KEY", f.gw->createAdminKey()},
                      {"ZANTO_CONSUMER_KEY", f.key},
                      {"ZANTO_UPSTREAM", f.upstream.baseURL()},
                      {"ZANTO_SEED_REQUESTS", std::to_string(totals.requests)},
                      {"ZANTO_SEED_ALLOWED", std::to_string(totals.allowed)},
                      {"ZANTO_SEED_TOKENS", std::to_string(totals.tokens)},
                      {"ZANTO_SEED_HITS", std::to_string(totals.hits)},
                      {"ZANTO_SESSION_CACHE_READS", cacheReads},
                      {"ZANTO_SESSION_PROMPTS", prompts},
                      {"ZANTO_SESSION_COMPLETION", std::to_string(completion)}});

  // The key checks reached the upstream with the keys typed into the dialog.
  std::vector<std::string> modelKeys;
  for (const auto& r : f.upstream.requests())
    if (r.method == "GET" && r.path().ends_with("/models"))
      modelKeys.push_back(r.header("Authorization"));
  ASSERT_GE(modelKeys.size(), 2u);
  EXPECT_EQ(modelKeys[0], "Bearer sk-portal-bad");
  EXPECT_EQ(modelKeys[1], "Bearer sk-portal-good");

  // The Messages API provider's key check went to {base}/v1/models with the
  // key as x-api-key, not as a bearer token.
  bool anthropicCheck = false;
  for (const auto& r : f.upstream.requests())
    if (r.method == "GET" && r.path() == "/v1/models" && r.header("x-api-key") == "sk-ant-portal")
      anthropicCheck = r.header("Authorization").empty() && !r.header("anthropic-version").empty();
  EXPECT_TRUE(anthropicCheck)
      << "no key check with x-api-key and anthropic-version reached the upstream";
}

TEST(PortalBrowser, SingleSignOnWithPKCE) {
  FakeIdP idp("/realms/test");
  auto gw =
      Gateway::Start("sqlite", "auth:\n  enabled: true\n  oidc:\n    issuer: \"" + idp.issuer() +
                                   "\"\n    audience: zanto-admin\n    portal_client_id: "
                                   "portal\n    admins:\n      subjects: [user-1]\n");
  ASSERT_TRUE(gw);
  if (!browserReady()) GTEST_SKIP() << "playwright-core or chromium is missing";
  if (!portalBuilt(*gw)) GTEST_SKIP() << "the binary embeds the placeholder page, not the portal";
  // The portal fetches the provider's metadata and exchanges the code from
  // the gateway's origin.
  idp.allowOrigin(gw->url(""));
  const std::string access =
      idp.mint(FakeIdP::kRSAKey, "RS256", idp.claims("zanto-admin", "user-1", "alice"));
  idp.setTokenResponse({{"access_token", access}, {"token_type", "Bearer"}, {"expires_in", 3600}});

  runPortal("sso", {{"ZANTO_PORTAL", gw->url("/portal/")},
                    {"ZANTO_BASE", gw->url("")},
                    {"ZANTO_SSO_TOKEN", access}});

  auto ar = idp.lastAuthorize();
  ASSERT_TRUE(ar) << "the identity provider was never asked to authorise";
  EXPECT_EQ(ar->clientID, "portal");
  EXPECT_EQ(ar->redirectURI, gw->url("/portal/"));
  EXPECT_EQ(ar->responseType, "code");
  EXPECT_EQ(ar->scope, "openid");
  EXPECT_EQ(ar->challengeMethod, "S256");
  EXPECT_EQ(ar->challenge.size(), 43u);
  EXPECT_EQ(ar->state.size(), 22u);
  // One exchange, accepted: the mismatched return never reached the provider.
  EXPECT_EQ(idp.tokenRequests(), 1);
  EXPECT_EQ(idp.lastTokenRefusal(), "");
}

// A signed-in user who is not an administrator sees one page, not failing
// screens, and the admin API refuses them everything but who they are.
TEST(PortalBrowser, SingleSignOnUserWithoutAdminRights) {
  FakeIdP idp("/realms/test");
  auto gw =
      Gateway::Start("sqlite", "auth:\n  enabled: true\n  oidc:\n    issuer: \"" + idp.issuer() +
                                   "\"\n    audience: zanto-admin\n    portal_client_id: "
                                   "portal\n    admins:\n      subjects: [someone-else]\n");
  ASSERT_TRUE(gw);
  if (!browserReady()) GTEST_SKIP() << "playwright-core or chromium is missing";
  if (!portalBuilt(*gw)) GTEST_SKIP() << "the binary embeds the placeholder page, not the portal";
  idp.allowOrigin(gw->url(""));
  auto claims = idp.claims("zanto-admin", "user-2", "bob");
  claims["email"] = "bob@example.com";
  const std::string access = idp.mint(FakeIdP::kRSAKey, "RS256", claims);
  idp.setTokenResponse({{"access_token", access}, {"token_type", "Bearer"}, {"expires_in", 3600}});
  EXPECT_EQ(httpGet(gw->url("/admin/v1/providers"), {"Authorization: Bearer " + access}).status,
            403);

  runPortal("sso-user", {{"ZANTO_PORTAL", gw->url("/portal/")},
                         {"ZANTO_BASE", gw->url("")},
                         {"ZANTO_SSO_TOKEN", access}});
  EXPECT_EQ(idp.tokenRequests(), 1);
}

}  // namespace
}  // namespace zanto::testing
