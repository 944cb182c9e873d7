// GET /metrics through the real binary: a mixed load, then a scrape read by
// an independent parser (tests/node), whose figures must match the usage log.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "support/proxy_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zanto::testing {
namespace {

namespace bj = boost::json;

// The families of a scrape as the parser read them; null when the parser is
// not installed (the test is then skipped).
std::optional<bj::array> parseScrape(const std::string& text) {
  const std::string dir = std::string(ZANTO_SOURCE_DIR) + "/tests/node";
  if (!std::filesystem::exists(dir + "/node_modules/prom2javascript")) {
    EXPECT_EQ(std::getenv("CI"), nullptr) << "tests/node/node_modules is missing: npm ci there";
    return std::nullopt;
  }
  TempDir tmp;
  std::string file = tmp.write("scrape.txt", text);
  ProcessOptions o;
  o.cwd = dir;
  auto node = runProcess({"/usr/bin/env", "node", "metrics_check.mjs", file}, o);
  EXPECT_EQ(node.status, 0) << node.err << "\n" << text;
  if (node.status != 0) return bj::array{};
  return bj::parse(node.out).as_array();
}

const bj::object* family(const bj::array& fs, std::string_view name) {
  for (const auto& f : fs)
    if (f.as_object().at("name").as_string() == name) return &f.as_object();
  return nullptr;
}

bool matches(const bj::object& sample, const std::map<std::string, std::string>& want) {
  const bj::value* labels = sample.if_contains("labels");
  for (const auto& [k, v] : want) {
    const bj::value* got = labels ? labels->as_object().if_contains(k) : nullptr;
    if (!got || got->as_string() != v) return false;
  }
  return true;
}

// The sum over the series matching `want` of a counter or gauge, or of a
// histogram's "sum" / "count".
double total(const bj::array& fs, std::string_view name,
             const std::map<std::string, std::string>& want = {}, const char* field = "value") {
  const bj::object* f = family(fs, name);
  if (!f) {
    ADD_FAILURE() << "no family " << name;
    return -1;
  }
  double sum = 0;
  for (const auto& s : f->at("samples").as_array()) {
    if (!matches(s.as_object(), want)) continue;
    const bj::value* v = s.as_object().if_contains(field);
    if (!v) {
      ADD_FAILURE() << name << " has no " << field;
      return -1;
    }
    sum += v->to_number<double>();
  }
  return sum;
}

const std::string kCacheYaml =
    "cache:\n  exact: {enabled: true, default_ttl: 1h, embeddings_ttl: 1h}\n";

const std::string kMessage =
    R"({"id":"msg_01","type":"message","role":"assistant","model":"claude-up",)"
    R"("content":[{"type":"text","text":"Hello"}],"stop_reason":"end_turn","stop_sequence":null,)"
    R"("usage":{"input_tokens":10,"cache_creation_input_tokens":200,"cache_read_input_tokens":3000,)"
    R"("output_tokens":4}})";

class MetricsStores : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgres" && !std::getenv("ZANTO_TEST_PG_DSN"))
      GTEST_SKIP() << "PostgreSQL not configured (ZANTO_TEST_PG_DSN)";
  }
};

INSTANTIATE_TEST_SUITE_P(Drivers, MetricsStores, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

TEST_P(MetricsStores, ScrapeAfterMixedLoadMatchesTheUsageLog) {
  int metricsPort = freePort();
  ProxyFixture f({.driver = GetParam(),
                  .credentials = 2,
                  .extraYaml = kCacheYaml + "metrics:\n  listen: 127.0.0.1:" +
                               std::to_string(metricsPort) + "\n  consumer_labels: true\n"});
  // A second provider speaking the Messages API, for a pass-through request.
  auto r =
      f.gw->cli({"provider", "add", "--name", "Ant", "--kind", "anthropic_messages", "--base-url",
                 f.upstream.url(), "--api-key", "sk-ant", "--model", "claude-base"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = f.gw->cli(
      {"model", "enable", "--id", "claude", "--provider", "ant", "--upstream", "claude-up"});
  ASSERT_EQ(r.status, 0) << r.err;
  f.gw->settle();
  const std::string admin = f.gw->createAdminKey();

  size_t withOverhead = 0;
  auto count = [&](const HttpResult& res) {
    if (res.hasHeader("x-zanto-overhead-ms")) ++withOverhead;
  };
  const std::string whole = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  auto res = f.chat(whole);  // MISS
  ASSERT_EQ(res.status, 200) << res.body;
  count(res);
  // The answer is kept for the cache once its usage is recorded, which may
  // come just after the client has it.
  f.waitEvents(1);
  res = f.chat(whole);  // HIT
  ASSERT_EQ(res.header("X-Zanto-Cache"), "HIT");
  count(res);
  res = f.chat(R"({"model":"m","stream":true,"messages":[{"role":"user","content":"s"}]})");
  ASSERT_EQ(res.status, 200) << res.body;
  count(res);
  res = f.chat(R"({"model":"nope","messages":[{"role":"user","content":"x"}]})");  // blocked
  ASSERT_EQ(res.status, 400) << res.body;
  count(res);
  // A final client error from the first credential, then a 503 that fails
  // over to the second: the first credential ends up failing.
  f.upstream.enqueue(jsonAnswer(400, R"({"error":{"message":"bad"}})"));
  res = f.chat(R"({"model":"m","messages":[{"role":"user","content":"e"}]})");
  ASSERT_EQ(res.status, 400) << res.body;
  count(res);
  f.upstream.enqueue(jsonAnswer(503, R"({"error":{"message":"busy"}})"));
  res = f.chat(R"({"model":"m","messages":[{"role":"user","content":"f"}]})");
  ASSERT_EQ(res.status, 200) << res.body;
  count(res);
  f.upstream.enqueue(jsonAnswer(200, kMessage, "/v1/messages"));
  res = httpPost(
      f.url("/v1/messages"),
      R"({"model":"claude","max_tokens":5,"messages":[{"role":"user","content":"p"}]})",
      {"x-api-key: " + f.key, "anthropic-version: 2023-06-01", "Content-Type: application/json"});
  ASSERT_EQ(res.status, 200) << res.body;
  count(res);

  // 7 requests and the failed attempt before the failover.
  auto events = f.waitEvents(8);
  ASSERT_EQ(events.size(), 8u);

  // Without a credential the main address refuses; the scraper's answers.
  EXPECT_EQ(httpGet(f.url("/metrics")).status, 401);
  EXPECT_EQ(httpGet(f.url("/metrics"), f.auth()).status, 401);
  auto open = httpGet("http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics");
  ASSERT_EQ(open.status, 200) << open.body;
  EXPECT_EQ(open.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(
      httpGet("http://127.0.0.1:" + std::to_string(metricsPort) + "/admin/v1/consumers").status,
      404);
  auto scrape = httpGet(f.url("/metrics"), {"Authorization: Bearer " + admin});
  ASSERT_EQ(scrape.status, 200) << scrape.body;
  auto parsed = parseScrape(scrape.body);
  if (!parsed) GTEST_SKIP() << "tests/node/node_modules is missing";
  const bj::array& fs = *parsed;
  ASSERT_FALSE(fs.empty());

  // Requests by verdict and cache state, and tokens by kind, as logged.
  std::map<std::pair<std::string, std::string>, double> logged;
  int64_t input = 0, output = 0, cacheRead = 0, cacheWrite = 0;
  for (const auto& e : events) {
    input += e.PromptTokens;
    output += e.CompletionTokens;
    cacheRead += e.CacheReadTokens.value_or(0);
    cacheWrite += e.CacheWriteTokens.value_or(0);
    if (e.BlockedReason == "upstream status 503") continue;  // an attempt, not a request
    logged[{e.Verdict, e.Cache}] += 1;
  }
  double requests = 0;
  for (const auto& [k, n] : logged) {
    EXPECT_EQ(total(fs, "zanto_requests_total", {{"verdict", k.first}, {"cache", k.second}}), n)
        << k.first << " " << k.second;
    requests += n;
  }
  EXPECT_EQ(total(fs, "zanto_requests_total"), requests);
  EXPECT_EQ(total(fs, "zanto_requests_total", {{"verdict", "blocked"}}), 1);
  EXPECT_EQ(total(fs, "zanto_requests_total", {{"cache", "HIT"}}), 1);
  EXPECT_EQ(total(fs, "zanto_requests_total",
                  {{"route", "/v1/messages"},
                   {"gen_ai_request_model", "claude"},
                   {"gen_ai_provider_name", "ant"},
                   {"consumer", "alice"}}),
            1);
  // A model the catalogue does not know is not a label value.
  EXPECT_EQ(total(fs, "zanto_requests_total", {{"gen_ai_request_model", "nope"}}), 0);
  const char* tokens = "gen_ai_client_token_usage";
  EXPECT_EQ(total(fs, tokens, {{"gen_ai_token_type", "input"}}, "sum"), input);
  EXPECT_EQ(total(fs, tokens, {{"gen_ai_token_type", "output"}}, "sum"), output);
  EXPECT_EQ(total(fs, tokens, {{"gen_ai_token_type", "cache_read"}}, "sum"), cacheRead);
  EXPECT_EQ(total(fs, tokens, {{"gen_ai_token_type", "cache_write"}}, "sum"), cacheWrite);
  EXPECT_EQ(cacheRead, 3000);
  EXPECT_EQ(cacheWrite, 200);

  const std::string& first = f.credentialIDs[0];
  EXPECT_EQ(total(fs, "zanto_failovers_total"), 1);
  EXPECT_EQ(total(fs, "zanto_failovers_total", {{"credential", first}, {"status", "503"}}), 1);
  EXPECT_EQ(total(fs, "zanto_upstream_errors_total", {{"credential", first}, {"status", "400"}}),
            1);
  EXPECT_EQ(total(fs, "zanto_upstream_errors_total"), 2);
  EXPECT_EQ(total(fs, "zanto_credentials_failing"), 1);

  // Upstream answers: MISS, stream, 400, failover, pass-through; one stream.
  EXPECT_EQ(total(fs, "gen_ai_server_request_duration_seconds", {}, "count"), 5);
  EXPECT_EQ(total(fs, "gen_ai_server_time_to_first_token_seconds", {}, "count"), 1);
  EXPECT_EQ(total(fs, "zanto_overhead_seconds", {}, "count"), static_cast<double>(withOverhead));
  EXPECT_GE(withOverhead, 6u);
  EXPECT_EQ(total(fs, "zanto_open_streams"), 0);
  EXPECT_GE(total(fs, "zanto_open_connections"), 1);  // the scrape's own
  EXPECT_EQ(total(fs, "zanto_accounting_writes_given_up_total"), 0);
  EXPECT_GE(total(fs, "zanto_accounting_queue_depth"), 0);
  // Both listeners stop on SIGTERM.
  EXPECT_EQ(f.gw->stop(), 0) << f.gw->stderrText();
}

TEST(Metrics, MainAddressNeedsAnAdminCredentialAndConsumersAreNotLabelled) {
  ProxyFixture f;
  ASSERT_EQ(f.chat(R"({"model":"m","messages":[{"role":"user","content":"hi"}]})").status, 200);
  f.waitEvents(1);
  struct Case {
    std::vector<std::string> headers;
    long status;
  } cases[] = {{{}, 401},
               {{"Authorization: Bearer zt_admin_wrong"}, 401},
               {{"Authorization: Bearer " + f.key}, 401},
               {{"Authorization: Bearer " + f.gw->createAdminKey()}, 200}};
  for (const auto& c : cases) {
    auto res = httpGet(f.url("/metrics"), c.headers);
    EXPECT_EQ(res.status, c.status) << (c.headers.empty() ? "" : c.headers[0]) << res.body;
    if (res.status != 200) continue;
    EXPECT_NE(res.body.find("zanto_requests_total{route=\"/v1/chat/completions\","
                            "gen_ai_request_model=\"m\",gen_ai_provider_name=\"up\","
                            "verdict=\"allowed\",cache=\"SKIP\"} 1\n"),
              std::string::npos)
        << res.body;
    EXPECT_EQ(res.body.find("consumer="), std::string::npos);
  }
}

// A stream counts from its head until its end, and a client that leaves
// mid-stream ends it too.
TEST(Metrics, OpenStreamsCountHeldStreamsUntilTheyEnd) {
  ProxyFixture f;
  const std::vector<std::string> admin = {"Authorization: Bearer " + f.gw->createAdminKey()};
  auto streams = [&] {
    auto body = httpGet(f.url("/metrics"), admin).body;
    std::smatch m;
    std::regex_search(body, m, std::regex("\nzanto_open_streams ([0-9]+)\n"));
    return m.empty() ? -1 : std::stoi(m[1]);
  };
  auto waitFor = [&](int want) {
    for (int i = 0; i < 500 && streams() != want; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return streams();
  };
  const std::string chat =
      R"({"model":"m","stream":true,"messages":[{"role":"user","content":"s"}]})";
  std::vector<std::shared_ptr<Gate>> gates;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 2; ++i) {
    gates.push_back(std::make_shared<Gate>());
    auto events = chatStreamEvents("gpt-upstream", {"first", "second"});
    events[2].gate = gates.back();  // held after the first piece
    f.upstream.enqueue(sseAnswer(events));
    clients.push_back(std::make_unique<RawClient>(
        f.gw->port(), rawPost("/v1/chat/completions", chat, {"Authorization: Bearer " + f.key})));
    ASSERT_TRUE(clients.back()->readUntil("first")) << clients.back()->received();
  }
  EXPECT_EQ(streams(), 2);
  clients[0]->close();
  EXPECT_EQ(waitFor(1), 1);
  gates[1]->open();
  clients[1]->readToEnd();
  EXPECT_EQ(waitFor(0), 0);
  gates[0]->open();
}

}  // namespace
}  // namespace zanto::testing
