// Admin routes with OpenID Connect sign-in against a fake identity provider.

#include <gtest/gtest.h>

#include "support/fake_idp.hpp"
#include "support/gateway.hpp"

namespace zanto::testing {
namespace {

std::string oidcYaml(const std::string& issuer, const std::string& clientID = "portal") {
  return "auth:\n  enabled: true\n  oidc:\n    issuer: \"" + issuer +
         "\"\n    audience: zanto-admin\n    portal_client_id: \"" + clientID + "\"\n";
}

TEST(ServerOIDC, AdminRoutesAcceptIssuerTokensAndRefuseForgeries) {
  FakeIdP idp("/realms/test");
  auto gw = Gateway::Start("sqlite", oidcYaml(idp.issuer()));
  ASSERT_TRUE(gw);
  auto adminKey = gw->createAdminKey();

  auto good = idp.claims("zanto-admin", "user-1", "alice");
  auto expired = idp.claims("zanto-admin", "user-1", "alice", -3600);
  auto otherAud = idp.claims("someone-else", "user-1");
  auto otherIss = good;
  otherIss["iss"] = "https://evil.example.com";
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
