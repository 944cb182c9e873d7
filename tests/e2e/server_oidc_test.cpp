// Admin routes with OpenID Connect sign-in against a fake identity provider.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include "support/fake_idp.hpp"
#include "support/gateway.hpp"

namespace zanto::testing {
namespace {

std::string oidcYaml(const std::string& issuer, const std::string& clientID = "portal",
                     const std::string& more = "") {
  return "auth:\n  enabled: true\n  oidc:\n    issuer: \"" + issuer +
         "\"\n    audience: zanto-admin\n    portal_client_id: \"" + clientID + "\"\n" + more;
}

std::string errBody(const std::string& code, const std::string& message) {
  return "{\"error\":{\"code\":\"" + code + "\",\"message\":\"" + message +
         "\",\"type\":\"invalid_request_error\"}}\n";
}

long unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(ServerOIDC, AdminRoutesAcceptIssuerTokensAndRefuseForgeries) {
  FakeIdP idp("/realms/test");
  auto gw = Gateway::Start("sqlite",
                           oidcYaml(idp.issuer(), "portal", "    admins: {subjects: [user-1]}\n"));
  ASSERT_TRUE(gw);
  auto adminKey = gw->createAdminKey();

  auto good = idp.claims("zanto-admin", "user-1", "alice");
  auto expired = idp.claims("zanto-admin", "user-1", "alice", -3600);
  auto otherAud = idp.claims("someone-else", "user-1");
  auto otherIss = good;
  otherIss["iss"] = "https://evil.example.com";
  auto issuedAhead = good, validAhead = good;
  issuedAhead["iat"] = unixNow() + 365 * 86400;
  validAhead["nbf"] = unixNow() + 365 * 86400;
  struct Case {
    std::string name, token;
    long status;
  } cases[] = {
      {"admin key", adminKey, 200},
      {"RS256", idp.mint(FakeIdP::kRSAKey, "RS256", good), 200},
      {"PS256", idp.mint(FakeIdP::kRSAKey, "PS256", good), 200},
      {"ES256", idp.mint(FakeIdP::kP256Key, "ES256", good), 200},
      {"ES384", idp.mint(FakeIdP::kP384Key, "ES384", good), 200},
      {"alg none", idp.mintNone(good), 401},
      {"HS256 with the public key", idp.mintHS256WithPublicKey(FakeIdP::kRSAKey, good), 401},
      {"tampered", FakeIdP::tamper(idp.mint(FakeIdP::kRSAKey, "RS256", good), otherAud), 401},
      {"expired", idp.mint(FakeIdP::kRSAKey, "RS256", expired), 401},
      {"wrong audience", idp.mint(FakeIdP::kRSAKey, "RS256", otherAud), 401},
      {"wrong issuer", idp.mint(FakeIdP::kRSAKey, "RS256", otherIss), 401},
      {"issued a year ahead", idp.mint(FakeIdP::kRSAKey, "RS256", issuedAhead), 401},
      {"valid from a year ahead", idp.mint(FakeIdP::kRSAKey, "RS256", validAhead), 401},
      {"consumer key", gw->createConsumerKey("bob"), 401},
  };
  for (const auto& c : cases) {
    auto r = httpGet(gw->url("/admin/v1/providers"), {"Authorization: Bearer " + c.token});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 401) {
      EXPECT_EQ(r.body,
                "{\"error\":{\"code\":\"unauthorized\",\"message\":\"invalid bearer token\",\"type\":"
                "\"invalid_request_error\"}}\n")
          << c.name;
    }
  }

  auto cfg = httpGet(gw->url("/auth/config"));
  EXPECT_EQ(cfg.body, "{\"enabled\":true,\"login_methods\":[\"oidc\",\"consumer_key\"],\"oidc\":{\"issuer\":\"" +
                          idp.issuer() + "\",\"client_id\":\"portal\"},\"public_base_url\":\"http://127.0.0.1:" +
                          std::to_string(gw->port()) + "\",\"v1_base_url\":\"http://127.0.0.1:" +
                          std::to_string(gw->port()) + "/v1\"}\n");
}

// The portal's sign-in code fetches the discovery document and the token
// endpoint from the browser: the policy lets exactly those origins through.
TEST(ServerOIDC, PortalPolicyAllowsTheIdentityProviderOrigins) {
  FakeIdP idp("/realms/test");
  idp.setDiscoveryMember("token_endpoint", "https://Tokens.Example.com:8443/oauth/token?x=1");
  auto gw = Gateway::Start("sqlite", oidcYaml(idp.issuer()));
  ASSERT_TRUE(gw);
  auto issuerOrigin = idp.issuer().substr(0, idp.issuer().find('/', std::string("http://").size()));
  EXPECT_EQ(httpGet(gw->url("/portal/")).header("Content-Security-Policy"),
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src "
            "'self' " +
                issuerOrigin +
                " https://tokens.example.com:8443; base-uri 'none'; "
                "form-action 'none'; frame-ancestors 'none'");

  // Without a portal client the portal offers no single sign-on, so no
  // identity provider is reachable from it.
  FakeIdP other;
  auto noPortal = Gateway::Start("sqlite", "auth:\n  enabled: true\n  oidc:\n    issuer: \"" +
                                               other.issuer() + "\"\n    audience: zanto-admin\n");
  ASSERT_TRUE(noPortal);
  EXPECT_NE(httpGet(noPortal->url("/portal/"))
                .header("Content-Security-Policy")
                .find("connect-src 'self';"),
            std::string::npos);
}

// Administrators by email, subject or group; everyone else is a signed-in
// user who may only learn who they are and mint their own key.
TEST(ServerOIDC, RolesDecideWhatSignedInUsersReach) {
  FakeIdP idp;
  auto gw = Gateway::Start(
      "sqlite", oidcYaml(idp.issuer(), "portal",
                         "    groups_claim: roles\n    admins:\n      emails: [Ops@Example.com]\n"
                         "      subjects: [root-sub]\n      groups: [gateway-admins]\n"));
  ASSERT_TRUE(gw);
  auto token = [&](const std::string& sub, const std::string& user,
                   const std::function<void(boost::json::object&)>& more = {}) {
    auto c = idp.claims("zanto-admin", sub, user);
    if (more) more(c);
    return idp.mint(FakeIdP::kRSAKey, "RS256", c);
  };
  const std::string byEmail = token("s-ops", "ops", [](auto& c) {
    c["email"] = "ops@EXAMPLE.com";
    c["email_verified"] = true;
  });
  const std::string unverified = token("s-eve", "eve", [](auto& c) {
    c["email"] = "ops@example.com";
    c["email_verified"] = false;
  });
  const std::string bySubject = token("root-sub", "root");
  const std::string byGroup = token("s-g", "gina", [](auto& c) {
    c["roles"] = boost::json::array{"staff", "gateway-admins"};
  });
  const std::string wrongClaim =
      token("s-w", "walt", [](auto& c) { c["groups"] = boost::json::array{"gateway-admins"}; });
  const std::string user =
      token("s-jane", "jane", [](auto& c) { c["email"] = "jane@example.com"; });

  auto get = [&](const std::string& path, const std::string& t) {
    return httpGet(gw->url(path), {"Authorization: Bearer " + t});
  };
  for (const auto& [name, t] : std::vector<std::pair<std::string, std::string>>{
           {"email", byEmail}, {"subject", bySubject}, {"group", byGroup}}) {
    EXPECT_EQ(get("/admin/v1/providers", t).status, 200) << name;
  }
  const std::string refused = errBody("forbidden", "administrator rights required");
  for (const auto& [name, t] :
       std::vector<std::pair<std::string, std::string>>{{"unverified email", unverified},
                                                        {"groups under another claim", wrongClaim},
                                                        {"plain user", user}}) {
    auto r = get("/admin/v1/consumers", t);
    EXPECT_EQ(r.status, 403) << name;
    EXPECT_EQ(r.body, refused) << name;
  }
  // Every other route, whatever the method, and even one that does not exist.
  HttpCall del;
  del.method = "DELETE";
  del.url = gw->url("/admin/v1/consumers/ops");
  del.headers = {"Authorization: Bearer " + user};
  EXPECT_EQ(httpDo(del).body, refused);
  EXPECT_EQ(httpPost(gw->url("/admin/v1/consumers/oidc-jane/keys"), "{}",
                     {"Authorization: Bearer " + user})
                .status,
            403);
  EXPECT_EQ(get("/admin/v1/nothing-here", user).status, 403);

  // Who am I: for a user, an administrator and an admin key.
  EXPECT_EQ(get("/admin/v1/me", user).body,
            "{\"admin\":false,\"email\":\"jane@example.com\",\"issuer\":\"" + idp.issuer() +
                "\",\"kind\":\"oidc\",\"name\":\"jane\",\"subject\":\"s-jane\"}\n");
  EXPECT_EQ(get("/admin/v1/me", bySubject).body,
            "{\"admin\":true,\"issuer\":\"" + idp.issuer() +
                "\",\"kind\":\"oidc\",\"name\":\"root\",\"subject\":\"root-sub\"}\n");
  EXPECT_EQ(get("/admin/v1/me", gw->createAdminKey()).body,
            "{\"admin\":true,\"kind\":\"admin_key\",\"name\":\"admin\"}\n");
  // The user still gets a personal key.
  auto minted = httpPost(gw->url("/admin/v1/me/keys"), "", {"Authorization: Bearer " + user});
  EXPECT_EQ(minted.status, 201) << minted.body;
  EXPECT_EQ(minted.body.rfind("{\"consumer_id\":\"oidc-jane\",\"key\":\"zt_ai_", 0), 0u)
      << minted.body;
}

// No admins block: no single-sign-on user is an administrator (the log says
// so once); admin keys are. all_users gives every signed-in user the rights.
TEST(ServerOIDC, WithoutAdminsOnlyAdminKeysAdminister) {
  FakeIdP idp;
  auto t = idp.mint(FakeIdP::kRSAKey, "RS256", idp.claims("zanto-admin", "u-1", "una"));
  {
    auto gw = Gateway::Start("sqlite", oidcYaml(idp.issuer()));
    ASSERT_TRUE(gw);
    EXPECT_EQ(httpGet(gw->url("/admin/v1/providers"), {"Authorization: Bearer " + t}).status, 403);
    EXPECT_EQ(
        httpGet(gw->url("/admin/v1/providers"), {"Authorization: Bearer " + gw->createAdminKey()})
            .status,
        200);
    const std::string log = gw->stderrText();
    const std::string note = "single sign-on users have no administrator rights";
    auto at = log.find(note);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(note, at + 1), std::string::npos) << log;
  }
  auto gw =
      Gateway::Start("sqlite", oidcYaml(idp.issuer(), "portal", "    admins: {all_users: true}\n"));
  ASSERT_TRUE(gw);
  EXPECT_EQ(httpGet(gw->url("/admin/v1/providers"), {"Authorization: Bearer " + t}).status, 200);
  EXPECT_EQ(gw->stderrText().find("no administrator rights"), std::string::npos);
}

TEST(ServerOIDC, AuthDisabledRefusesTokensButKeepsAdminKeys) {
  FakeIdP idp;
  auto gw = Gateway::Start("sqlite",
                           "auth:\n  enabled: false\n  oidc:\n    issuer: \"" + idp.issuer() +
                               "\"\n    audience: zanto-admin\n    portal_client_id: p\n");
  ASSERT_TRUE(gw);
  auto token = idp.mint(FakeIdP::kRSAKey, "RS256", idp.claims("zanto-admin", "u"));
  EXPECT_EQ(httpGet(gw->url("/admin/v1/x"), {"Authorization: Bearer " + token}).status, 401);
  EXPECT_EQ(httpGet(gw->url("/admin/v1/x"), {"Authorization: Bearer " + gw->createAdminKey()}).status, 404);
  EXPECT_EQ(idp.discoveryFetches(), 0);
}

TEST(ServerOIDC, UnreachableIssuerStopsTheStart) {
  TempDir dir;
  int port = freePort();
  auto cfg = dir.write("c.yaml", "server: {port: " + std::to_string(freePort()) +
                                     "}\nstore: {driver: sqlite, path: " + dir.file("gw.db") + "}\n" +
                                     oidcYaml("http://127.0.0.1:" + std::to_string(port)));
  ProcessOptions o;
  o.env["ZANTO_AI_MASTER_KEY"] = kTestMasterKey;
  auto r = runZanto({"serve", "--config", cfg}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("server error: building OIDC verifier: discovering OIDC provider at \"http://127.0.0.1:" +
                            std::to_string(port) + "\": ",
                        0),
            0u)
      << r.err;
}

}  // namespace
}  // namespace zanto::testing
