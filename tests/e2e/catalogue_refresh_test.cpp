// The gateway answers from memory; what another process changes in the
// store (the CLI, a second gateway, an operator's own connection) reaches it
// within one second, on both stores. Quotas hold exactly on one process and,
// on SQLite, across two within what the other admitted since the last
// refresh (PostgreSQL leases them: see shared_limits_test).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "keys/keys.hpp"
#include "support/proxy_fixture.hpp"

namespace zanto::testing {
namespace {

using Clock = std::chrono::steady_clock;

const char* kChat = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";

class CatalogueRefresh : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgres" && !std::getenv("ZANTO_TEST_PG_DSN"))
      GTEST_SKIP() << "no PostgreSQL";
  }
};

// Polls until `seen` holds; the time it took, or nullopt after the bound.
std::optional<Clock::duration> within(Clock::duration bound, const std::function<bool()>& seen) {
  auto start = Clock::now();
  while (Clock::now() - start <= bound) {
    if (seen()) return Clock::now() - start;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

TEST_P(CatalogueRefresh, ChangesMadeElsewhereAreRefusedWithinOneSecond) {
  ProxySetup setup;
  setup.driver = GetParam();
  ProxyFixture f(setup);
  for (int i = 0; i < 4; ++i)
    f.upstream.enqueue(jsonAnswer(200, chatCompletionJSON("gpt-upstream", "ok")));
  auto models = [&](const std::string& key) {
    return httpGet(f.url("/v1/models"), {"Authorization: Bearer " + key}).status;
  };
  ASSERT_EQ(models(f.key), 200);

  // A key revoked through another connection.
  ASSERT_TRUE(f.db().RevokeConsumerKey("alice", keys::HashKey(f.key)));
  EXPECT_TRUE(within(std::chrono::seconds(1), [&] { return models(f.key) == 401; }))
      << "revoked key still accepted after one second";

  // A consumer disabled elsewhere: its other keys stop working too.
  std::string bob = f.gw->createConsumerKey("bob");
  ASSERT_EQ(models(bob), 200);
  auto c = f.db().GetConsumer("bob");
  ASSERT_TRUE(c);
  c->Enabled = false;
  ASSERT_TRUE(f.db().UpdateConsumer(*c));
  EXPECT_TRUE(within(std::chrono::seconds(1), [&] { return models(bob) == 401; }))
      << "disabled consumer still accepted after one second";

  // A quota set with the CLI refuses the next request within one second.
  std::string carol = f.gw->createConsumerKey("carol");
  auto chat = [&] {
    return httpPost(f.url("/v1/chat/completions"), kChat,
                    {"Authorization: Bearer " + carol, "Content-Type: application/json"});
  };
  ASSERT_EQ(chat().status, 200);
  ASSERT_EQ(f.gw->cli({"consumer", "quota", "set", "--id", "carol", "--max-tokens", "1000000000",
                       "--max-requests", "1"}).status,
            0);
  EXPECT_TRUE(within(std::chrono::seconds(1), [&] { return chat().status == 429; }))
      << "quota set with the CLI not enforced after one second";

  // A model disabled elsewhere is no longer served.
  ASSERT_TRUE(f.db().SetModelEnabled("m", false));
  std::string dave = f.gw->createConsumerKey("dave");
  EXPECT_TRUE(within(std::chrono::seconds(1), [&] {
    return httpPost(f.url("/v1/chat/completions"), kChat,
                    {"Authorization: Bearer " + dave, "Content-Type: application/json"})
               .status == 400;
  }));
}

// Through this gateway's own admin API a change applies before the answer.
TEST_P(CatalogueRefresh, AdminChangesApplyAtOnce) {
  ProxySetup setup;
  setup.driver = GetParam();
  ProxyFixture f(setup);
  std::string admin = f.gw->createAdminKey();
  std::vector<std::string> auth = {"Authorization: Bearer " + admin,
                                   "Content-Type: application/json"};
  auto created = httpPost(f.url("/admin/v1/consumers/alice/keys"), R"({"label":"x"})", auth);
  ASSERT_EQ(created.status, 201) << created.body;
  auto pos = created.body.find("zt_ai_");
  ASSERT_NE(pos, std::string::npos);
  std::string key = created.body.substr(pos, 70);
  EXPECT_EQ(httpGet(f.url("/v1/models"), {"Authorization: Bearer " + key}).status, 200);
  auto revoked = httpDo(HttpCall{.method = "DELETE",
                                 .url = f.url("/admin/v1/consumers/alice/keys/" + keys::HashKey(key)),
                                 .headers = auth});
  ASSERT_EQ(revoked.status, 204) << revoked.body;
  EXPECT_EQ(httpGet(f.url("/v1/models"), {"Authorization: Bearer " + key}).status, 401);
}

// Two gateways on one database: each enforces the limit exactly on its own
// admissions, and sees the other's usage within one refresh.
TEST_P(CatalogueRefresh, QuotaAcrossTwoGatewaysOvershootsAtMostOneRefresh) {
  ProxySetup setup;
  setup.driver = GetParam();
  ProxyFixture f(setup);
  ASSERT_EQ(f.gw->cli({"consumer", "quota", "set", "--id", "alice", "--max-tokens", "1000000000",
                       "--max-requests", "6"}).status, 0);
  auto other = f.gw->twin();
  f.gw->settle();
  for (int i = 0; i < 12; ++i)
    f.upstream.enqueue(jsonAnswer(200, chatCompletionJSON("gpt-upstream", "ok")));
  auto chatAt = [&](const Gateway& g) {
    return httpPost(g.url("/v1/chat/completions"), kChat,
                    {"Authorization: Bearer " + f.key, "Content-Type: application/json"})
        .status;
  };
  // The second gateway uses four of six; once that is stored and refreshed,
  // the first admits exactly the two left.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(chatAt(*other), 200) << i;
  ASSERT_EQ(f.waitEvents(4).size(), 4u);
  f.gw->settle();
  EXPECT_EQ(chatAt(*f.gw), 200);
  EXPECT_EQ(chatAt(*f.gw), 200);
  EXPECT_EQ(chatAt(*f.gw), 429);
  // Without waiting, the second may still admit what the first used since
  // its last refresh (at most two here) on SQLite; on PostgreSQL the quota
  // is leased and it refuses at once. After a refresh both refuse.
  int overshoot = 0;
  for (int i = 0; i < 4; ++i) overshoot += chatAt(*other) == 200;
  EXPECT_LE(overshoot, GetParam() == "postgres" ? 0 : 2);
  f.waitEvents(6 + overshoot);
  other->settle();
  EXPECT_EQ(chatAt(*other), 429);
  EXPECT_EQ(f.rollup().RequestsUsed, 6 + overshoot);
}

INSTANTIATE_TEST_SUITE_P(Stores, CatalogueRefresh, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace zanto::testing
