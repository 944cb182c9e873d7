// Peers that stop answering: an upstream that stops taking a request body and
// a database host that never answers end in bounded time with a clear error,
// never in a hang.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <thread>

#include "support/body_sink.hpp"
#include "support/gateway.hpp"
#include "support/pg_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/silent_listener.hpp"
#include "support/tcp_relay.hpp"
#include "support/temp_dir.hpp"

namespace zanto::testing {
namespace {

TEST(Deadlines, AStalledUploadFailsOverLikeAnUnreachableUpstream) {
  std::atomic<bool> stallEvery{false};
  // The first credential's upstream never takes the body.
  BodySink sink([&](const std::string& head) {
    const bool stall = stallEvery || head.find("Bearer sk-key-1\r\n") != std::string::npos;
    return BodyPace{.never = stall};
  });
  auto gw = Gateway::Start("sqlite", "proxy:\n  upstream_idle_timeout: 1s\n");
  ASSERT_TRUE(gw);
  auto r = gw->cli({"provider", "add", "--name", "Up", "--kind", "openai_compatible", "--base-url",
                    sink.baseURL(), "--api-key", "sk-default", "--model", "base"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (int i = 1; i <= 2; ++i) {
    r = gw->cli({"provider", "credential", "add", "--provider", "up", "--api-key",
                 "sk-key-" + std::to_string(i), "--label", "k" + std::to_string(i), "--priority",
                 std::to_string(i * 10)});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  r = gw->cli({"model", "enable", "--id", "m", "--provider", "up", "--upstream", "gpt-upstream"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> headers = {
      "Authorization: Bearer " + gw->createConsumerKey("alice"), "Content-Type: application/json"};
  gw->settle();

  // Far more than the socket buffers between the gateway and the upstream hold.
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":")" +
                           std::string(12 << 20, 'x') + R"("}]})";
  HttpCall call{.method = "POST",
                .url = gw->url("/v1/chat/completions"),
                .headers = headers,
                .body = body,
                .hasBody = true,
                .timeoutMs = 60000};
  auto ok = httpDo(call);
  ASSERT_TRUE(ok.error.empty()) << ok.error;
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_NE(ok.body.find("took it all"), std::string::npos) << ok.body;
  EXPECT_EQ(sink.stalled(), 1);
  EXPECT_EQ(sink.answered(), 1);

  // Every credential stalls: the gateway's own error, as for an upstream it
  // cannot reach.
  stallEvery = true;
  auto failed = httpDo(call);
  ASSERT_TRUE(failed.error.empty()) << failed.error;
  EXPECT_EQ(failed.status, 502);
  EXPECT_NE(failed.body.find("upstream request failed"), std::string::npos) << failed.body;
  EXPECT_EQ(gw->stop(), 0);
}

TEST(Deadlines, ServeGivesUpOnADatabaseThatNeverAnswers) {
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  TempDir dir;
  const std::string cfg =
      dir.write("c.yaml", "server: {port: " + std::to_string(freePort()) +
                              "}\nstore: {driver: postgres, dsn: \"host=127.0.0.1 port=" +
                              std::to_string(silent.port()) +
                              " user=gw dbname=gw sslmode=disable gssencmode=disable\"}\n");
  ProcessOptions o;
  o.env["ZANTO_AI_MASTER_KEY"] = kTestMasterKey;
  o.unsetEnv = {"PGCONNECT_TIMEOUT"};
  // A guard against a hang; the open gives up after its connect timeout.
  o.timeoutSeconds = 60;
  auto r = runZanto({"serve", "--config", cfg}, o);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  EXPECT_NE(r.err.find("timeout expired"), std::string::npos) << r.err;
}

// The test server's connection string in keyword form, its port replaced by
// `port` on the loopback address; 0 in `serverPort` when it does not parse.
std::string throughPort(const std::string& dsn, int port, int& serverPort) {
  serverPort = 0;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), nullptr);
  if (!opts) return "";
  std::string out = "host=127.0.0.1 port=" + std::to_string(port);
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val || !*o->val) continue;
    const std::string k = o->keyword;
    if (k == "port") serverPort = std::atoi(o->val);
    if (k == "port" || k == "host" || k == "hostaddr") continue;
    std::string v;
    for (const char* c = o->val; *c; ++c) {
      if (*c == '\\' || *c == '\'') v += '\\';
      v += *c;
    }
    out += " " + k + "='" + v + "'";
  }
  PQconninfoFree(opts);
  return out;
}

TEST(Deadlines, ShutdownIsNotHeldByADatabaseThatStopsAnswering) {
  if (pgTestDSN().empty()) GTEST_SKIP() << "ZANTO_TEST_PG_DSN is not set";
  int serverPort = 0;
  throughPort(pgTestDSN(), 0, serverPort);
  ASSERT_NE(serverPort, 0) << pgTestDSN();
  TcpRelay relay(serverPort);
  std::unique_ptr<Gateway> gw;
  {
    // The gateway's database is reached through the relay.
    int ignored = 0;
    ScopedEnv viaRelay("ZANTO_TEST_PG_DSN", throughPort(pgTestDSN(), relay.port(), ignored));
    gw = Gateway::Start("postgres");
  }
  ASSERT_TRUE(gw);
  // Its pooled connections are cut and new ones go unanswered, while the
  // catalogue refresh keeps asking.
  relay.goSilent();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // A guard against a hang: the open connection attempt gives up after its
  // connect timeout, well before.
  EXPECT_EQ(gw->stop(60), 0) << gw->stderrText();
  relay.resume();  // the test database can be dropped again
}

}  // namespace
}  // namespace zanto::testing
