// The admin API while its database is away: every store failure that is an
// outage answers 503, never a "not found", a clash, or a rejected key.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "store/db.hpp"
#include "support/fake_idp.hpp"
#include "support/gateway.hpp"
#include "support/pg_fixture.hpp"

namespace zanto::testing {
namespace {

std::string oidcAdminYaml(const std::string& issuer) {
  return "auth:\n  enabled: true\n  oidc:\n    issuer: \"" + issuer +
         "\"\n    audience: zanto-admin\n    portal_client_id: portal\n"
         "    admins: {subjects: [ops-1]}\n";
}

HttpResult call(const Gateway& gw, const std::string& method, const std::string& path,
                const std::string& token, std::optional<std::string> body = std::nullopt) {
  HttpCall c;
  c.method = method;
  c.url = gw.url(path);
  c.headers = {"Authorization: Bearer " + token};
  if (body) {
    c.body = *body;
    c.hasBody = true;
    c.headers.push_back("Content-Type: application/json");
  }
  return httpDo(c);
}

// Runs one statement on its own connection to `dsn`.
void pgRun(const std::string& dsn, const std::string& sql) {
  auto d = store::db::openPostgres(dsn);
  ASSERT_TRUE(d) << d.error().message;
  auto lease = (*d)->acquire();
  ASSERT_TRUE(lease) << lease.error().message;
  auto st = (*lease)->execScript(sql);
  ASSERT_TRUE(st) << sql << ": " << st.error().message;
}

std::string pgDatabaseName(const std::string& dsn) {
  auto d = store::db::openPostgres(dsn);
  EXPECT_TRUE(d) << d.error().message;
  std::string name;
  auto st = (*d)->query("SELECT current_database()", {},
                        [&](const store::db::Row& r) { name = r.str(0); });
  EXPECT_TRUE(st) << st.error().message;
  return name;
}

// With the gateway's database refusing every connection, the admin API says
// the store is unavailable: for an admin key it cannot check, and for each
// read and delete a signed-in administrator asks for.
TEST(StoreOutage, PostgresGoneAnswers503OnTheAdminAPI) {
  if (pgTestDSN().empty()) GTEST_SKIP() << "ZANTO_TEST_PG_DSN is not set";
  FakeIdP idp;
  auto gw = Gateway::Start("postgres", oidcAdminYaml(idp.issuer()));
  ASSERT_TRUE(gw);
  std::string adminKey = gw->createAdminKey();
  std::string sso = idp.mint(FakeIdP::kRSAKey, "RS256", idp.claims("zanto-admin", "ops-1", "ops"));
  ASSERT_EQ(call(*gw, "POST", "/admin/v1/consumers", adminKey, R"({"id":"c","name":"C"})").status,
            201);
  ASSERT_EQ(call(*gw, "GET", "/admin/v1/providers", adminKey).status, 200);
  ASSERT_EQ(call(*gw, "GET", "/admin/v1/providers", sso).status, 200);

  std::string db = pgDatabaseName(gw->backend().dsn);
  ASSERT_FALSE(db.empty());
  pgRun(pgTestDSN(), "ALTER DATABASE \"" + db + "\" WITH ALLOW_CONNECTIONS false");
  pgRun(pgTestDSN(),
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + db + "'");

  auto byKey = call(*gw, "GET", "/admin/v1/providers", adminKey);
  EXPECT_EQ(byKey.status, 503) << byKey.body;
  EXPECT_NE(byKey.body.find("\"message\":\"store unavailable\""), std::string::npos) << byKey.body;
  // A key that does not exist cannot be told apart while the store is away.
  EXPECT_EQ(call(*gw, "GET", "/admin/v1/providers", "zt_admin_" + std::string(64, '0')).status,
            503);

  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"DELETE", "/admin/v1/providers/ghost", std::nullopt},
      {"GET", "/admin/v1/providers/ghost/upstream-models", std::nullopt},
      {"POST", "/admin/v1/providers/ghost/credentials", R"({"api_key":"sk-x"})"},
      {"POST", "/admin/v1/models", R"({"id":"m","provider_id":"ghost","upstream_model_id":"u"})"},
      {"POST", "/admin/v1/projects", R"({"id":"p","name":"P"})"},
      {"GET", "/admin/v1/consumers/c/quota", std::nullopt},
      {"GET", "/admin/v1/consumers/c/keys", std::nullopt},
      {"DELETE", "/admin/v1/consumers/c", std::nullopt},
      {"DELETE", "/admin/v1/consumers/c/keys/abc", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = call(*gw, c.method, c.path, sso, c.body);
    EXPECT_EQ(r.status, 503) << c.method << " " << c.path << ": " << r.body;
  }

  // Back again: the same requests get their usual answers.
  pgRun(pgTestDSN(), "ALTER DATABASE \"" + db + "\" WITH ALLOW_CONNECTIONS true");
  EXPECT_EQ(call(*gw, "GET", "/admin/v1/providers", adminKey).status, 200);
  EXPECT_EQ(call(*gw, "GET", "/admin/v1/providers", "zt_admin_" + std::string(64, '0')).status,
            401);
  EXPECT_EQ(call(*gw, "DELETE", "/admin/v1/providers/ghost", adminKey).status, 404);
  EXPECT_EQ(call(*gw, "GET", "/admin/v1/consumers/c/quota", adminKey).status, 200);
}

// Another process holding the SQLite write lock past the busy timeout: the
// delete answers 503 rather than "does not exist", and goes through once the
// lock is released.
TEST(StoreOutage, SQLiteLockedAnswers503) {
  auto gw = Gateway::Start("sqlite");
  ASSERT_TRUE(gw);
  std::string adminKey = gw->createAdminKey();
  ASSERT_EQ(call(*gw, "POST", "/admin/v1/consumers", adminKey, R"({"id":"c","name":"C"})").status,
            201);
  {
    auto other = store::db::openSQLite(gw->backend().path);
    ASSERT_TRUE(other) << other.error().message;
    auto tx = (*other)->begin();
    ASSERT_TRUE(tx) << tx.error().message;
    auto held = tx->conn().exec("UPDATE consumers SET name = name", {});
    ASSERT_TRUE(held) << held.error().message;
    auto r = call(*gw, "DELETE", "/admin/v1/consumers/c", adminKey);
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_NE(r.body.find("database is locked"), std::string::npos) << r.body;
  }
  EXPECT_EQ(call(*gw, "DELETE", "/admin/v1/consumers/c", adminKey).status, 204);
}

}  // namespace
}  // namespace zanto::testing
