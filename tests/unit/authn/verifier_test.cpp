// The admin-key method, the order of the combined verifier and BuildVerifier's
// own errors. The OpenID Connect method has its own file.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <set>

#include "authn/authn.hpp"
#include "common/strings.hpp"
#include "run_loop.hpp"
#include "keys/keys.hpp"
#include "support/fake_idp.hpp"

namespace zanto::authn {
namespace {

namespace asio = boost::asio;
using zanto::testing::FakeIdP;
using zanto::testing::RunLoop;

template <class T>
asio::awaitable<T> ready(T value) {
  co_return value;
}

// A store stand-in: known hashes answer a user, "broken" hashes fail.
struct FakeStore {
  std::map<std::string, std::string> users;  // hash -> user
  std::set<std::string> broken;              // hashes whose lookup fails
  std::vector<std::string> asked;

  Result<std::pair<std::string, bool>> answer(const std::string& hash) {
    asked.push_back(hash);
    if (broken.count(hash)) return fail("database is locked");
    auto it = users.find(hash);
    if (it == users.end()) return std::pair<std::string, bool>{"", false};
    return std::pair<std::string, bool>{it->second, true};
  }
  APIKeyLookup lookup() {
    return [this](std::string hash) { return ready(answer(hash)); };
  }
};

const std::string kAdminKey = "zt_admin_" + std::string(64, 'a');

TEST(APIKeyVerifier, AnswersFromTheLookupByHash) {
  FakeStore store;
  store.users[keys::HashKey(kAdminKey)] = "admin";
  store.broken.insert(keys::HashKey("zt_admin_broken"));
  RunLoop loop;
  auto verifier = apiKeyVerifier(store.lookup());
  auto verify = [&](const std::string& token) { return loop.run(verifier(token)); };

  struct Case {
    std::string token, user, err;
    bool invalidToken;
  } cases[] = {
      {kAdminKey, "admin", "", false},
      // The hash is case-sensitive: another letter case is another key.
      {"ZT_ADMIN_" + std::string(64, 'A'), "", "invalid token: unrecognized api key", true},
      {"eyJhbGciOiJSUzI1NiJ9.e30.c2ln", "", "invalid token: unrecognized api key", true},
      {"zt_admin_broken", "", "looking up api key: database is locked", false},
  };
  for (const auto& c : cases) {
    store.asked.clear();
    auto got = verify(c.token);
    ASSERT_EQ(store.asked.size(), 1u);
    EXPECT_EQ(store.asked[0], keys::HashKey(c.token)) << "the lookup sees only the hash";
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->UserID, c.user);
    } else {
      ASSERT_FALSE(got) << c.token;
      EXPECT_EQ(got.error().message, c.err);
      EXPECT_EQ(IsInvalidToken(got.error()), c.invalidToken) << c.err;
    }
  }
}

TEST(Combine, FirstSuccessWinsElseLastError) {
  RunLoop loop;
  std::vector<std::string> calls;
  auto method = [&](std::string name, std::optional<std::string> user) -> TokenVerifier {
    return [&calls, name, user](std::string) {
      calls.push_back(name);
      Result<TokenInfo> r =
          user ? Result<TokenInfo>(TokenInfo{*user}) : fail("invalid token: " + name + " says no");
      return ready(std::move(r));
    };
  };
  struct Case {
    std::vector<TokenVerifier> methods;
    std::vector<std::string> calls;
    std::string user, err;
  } cases[] = {
      {{method("a", "alice"), method("b", "bob")}, {"a"}, "alice", ""},
      {{method("a", std::nullopt), method("b", "bob")}, {"a", "b"}, "bob", ""},
      {{method("a", std::nullopt), method("b", std::nullopt)},
       {"a", "b"},
       "",
       "invalid token: b says no"},
      {{method("a", std::nullopt)}, {"a"}, "", "invalid token: a says no"},
  };
  for (auto& c : cases) {
    calls.clear();
    auto got = loop.run(combine(std::move(c.methods))("token"));
    EXPECT_EQ(calls, c.calls);
    if (c.err.empty()) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->UserID, c.user);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.err);
    }
  }
}

// A method that could not check the token (its store was away) outweighs a
// later method's rejection: the caller hears of the outage, not of a bad key.
TEST(Combine, AnOutageIsReportedOverARejection) {
  RunLoop loop;
  auto away = [](std::string) {
    return ready(
        Result<TokenInfo>(fail("looking up api key: no connection", ErrorCode::Unavailable)));
  };
  auto rejects = [](std::string) { return ready(Result<TokenInfo>(fail("invalid token: no"))); };
  auto accepts = [](std::string) { return ready(Result<TokenInfo>(TokenInfo{"sso-user"})); };

  auto got = loop.run(combine({away, rejects})("token"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, ErrorCode::Unavailable);
  EXPECT_EQ(got.error().message, "looking up api key: no connection");

  auto signedIn = loop.run(combine({away, accepts})("token"));
  ASSERT_TRUE(signedIn);
  EXPECT_EQ(signedIn->UserID, "sso-user");
}

TEST(BuildVerifier, DisabledOrWithoutMethods) {
  RunLoop loop;
  FakeStore store;
  auto off =
      BuildVerifier(false, config::OIDCConfig{"http://127.0.0.1:1", "aud", "", {}}, store.lookup());
  ASSERT_TRUE(off) << "a disabled verifier contacts nothing";
  EXPECT_FALSE(off->has_value());

  auto none = BuildVerifier(true, std::nullopt, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "auth.enabled is true but no verification method is available (no auth.oidc configured "
            "and no admin store to check API keys against)");

  store.users[keys::HashKey(kAdminKey)] = "admin";
  auto keysOnly = BuildVerifier(true, std::nullopt, store.lookup());
  ASSERT_TRUE(keysOnly && keysOnly->has_value());
  auto ok = loop.run((**keysOnly)(kAdminKey));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->UserID, "admin");
  auto jwt = loop.run((**keysOnly)("eyJhbGciOiJSUzI1NiJ9.e30.c2ln"));
  ASSERT_FALSE(jwt);
  EXPECT_EQ(jwt.error().message, "invalid token: unrecognized api key");
}

TEST(BuildVerifier, OIDCDiscoveryFailuresStopTheBuild) {
  FakeIdP idp;
  RunLoop loop;
  upstream::Fetcher fetcher(loop.ioc);
  OIDCOptions withFetch;
  withFetch.fetch = zanto::testing::fetchThrough(fetcher);
  const std::string iss = idp.issuer();
  struct Case {
    std::string name;
    std::string issuer;
    std::function<void()> setup;
    std::string cause;  // expected start of the cause after the common prefix
  } cases[] = {
      {"not http", "ftp://idp.example", [] {},
       "GET \"ftp://idp.example/.well-known/openid-configuration\": only http"},
      {"discovery status", iss, [&] { idp.setDiscoveryStatus(500); },
       "GET " + iss + "/.well-known/openid-configuration: HTTP 500: \"discovery unavailable\""},
      {"issuer mismatch", iss,
       [&] {
         idp.setDiscoveryStatus(200);
         idp.setDiscoveryMember("issuer", "https://other.example");
       },
       "issuer did not match the issuer returned by provider, expected " + quote(iss) +
           " got \"https://other.example\""},
      {"trailing slash is part of the issuer", iss + "/",
       [&] { idp.setDiscoveryMember("issuer", iss.c_str()); },
       "issuer did not match the issuer returned by provider, expected " + quote(iss + "/")},
      {"no jwks_uri", iss,
       [&] {
         idp.setDiscoveryMember("issuer", iss.c_str());
         idp.setDiscoveryMember("jwks_uri", "");
       },
       "discovery document has no \"jwks_uri\""},
      {"jwks_uri not text", iss, [&] { idp.setDiscoveryMember("jwks_uri", 5); },
       "discovery document has no \"jwks_uri\""},
      {"jwks not a key set", iss,
       [&] {
         idp.setDiscoveryMember("jwks_uri", idp.jwksURL().c_str());
         idp.setJWKSBody("{\"keys\":5}");
       },
       "fetching signing keys from " + idp.jwksURL() + ": decoding JWKS: no \"keys\" list"},
      {"jwks too large", iss, [&] { idp.setJWKSBody(std::string(2 << 20, ' ')); },
       "fetching signing keys: GET " + idp.jwksURL() + ": response body exceeds 1048576 bytes"},
      {"provider down", iss, [&] { idp.stop(); },
       "GET " + iss + "/.well-known/openid-configuration: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    FakeStore store;
    auto got = BuildVerifier(true, config::OIDCConfig{c.issuer, "zanto", "", {}}, store.lookup(),
                             withFetch);
    ASSERT_FALSE(got);
    const std::string prefix =
        "building OIDC verifier: discovering OIDC provider at " + quote(c.issuer) + ": ";
    EXPECT_EQ(got.error().message.substr(0, prefix.size() + c.cause.size()), prefix + c.cause)
        << got.error().message;
  }
}

TEST(BuildVerifier, OIDCNeedsAKeySetFetcher) {
  FakeIdP idp;
  FakeStore store;
  auto got = BuildVerifier(true, config::OIDCConfig{idp.issuer(), "zanto", "", {}}, store.lookup());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "building OIDC verifier: OIDC verifier needs a key-set fetcher");
  EXPECT_EQ(idp.discoveryFetches(), 0);
}

// In the gateway the admin key is asked first, then the identity provider.
TEST(BuildVerifier, AdminKeyFirstThenOIDC) {
  FakeIdP idp;
  RunLoop loop;
  upstream::Fetcher fetcher(loop.ioc);
  OIDCOptions withFetch;
  withFetch.fetch = zanto::testing::fetchThrough(fetcher);
  FakeStore store;
  store.users[keys::HashKey(kAdminKey)] = "admin";
  auto built = BuildVerifier(true, config::OIDCConfig{idp.issuer(), "zanto", "", {}},
                             store.lookup(), withFetch);
  ASSERT_TRUE(built) << built.error().message;
  auto& verify = **built;

  const std::string good = idp.mint(FakeIdP::kRSAKey, "RS256", idp.claims("zanto", "u1", "alice"));
  const std::string bad = idp.mint(FakeIdP::kRSAKey, "RS256", idp.claims("someone-else", "u1"));
  struct Case {
    std::string name, token;
    bool storeBroken;
    std::string user, err;
  } cases[] = {
      {"admin key", kAdminKey, false, "admin", ""},
      {"id token after a miss", good, false, "alice", ""},
      {"id token after a store error", good, true, "alice", ""},
      {"both refuse: the last error counts", bad, true, "",
       "invalid token: audience does not include \"zanto\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.asked.clear();
    store.broken.clear();
    if (c.storeBroken) store.broken.insert(keys::HashKey(c.token));
    auto got = loop.run(verify(c.token));
    EXPECT_EQ(store.asked.size(), 1u);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->UserID, c.user);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.err);
    }
  }
}

}  // namespace
}  // namespace zanto::authn
