// The OpenID Connect method against the fake identity provider over real
// sockets: algorithms, forgeries, claims, key rotation, concurrent use and a
// slow provider.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <future>
#include <thread>

#include "authn/authn.hpp"
#include "common/strings.hpp"
#include "json/json.hpp"
#include "run_loop.hpp"
#include "support/fake_idp.hpp"

namespace zanto::authn {
namespace {

namespace bj = boost::json;
using zanto::testing::FakeIdP;
using zanto::testing::IdPKeyType;
using zanto::testing::MintOptions;
using zanto::testing::RunLoop;

// The audience the verifier is built with and that claims() puts into tokens; the audience cases
// compare against this exact text.
const std::string kAud = "zanto-admin";

// Puts a kid in the header other than the key that signs, which is how the forgery cases point a
// signature at the wrong key.
MintOptions kidAs(const std::string& kid) {
  MintOptions o;
  o.kid = kid;
  return o;
}
// Mints without a kid, so the verifier gets no key name to go by.
MintOptions noKid() {
  MintOptions o;
  o.omitKid = true;
  return o;
}
// Sets header members on the minted token; the cases use it to replace alg or kid.
MintOptions headerWith(bj::object h) {
  MintOptions o;
  o.header = std::move(h);
  return o;
}

// Seconds since the epoch by the system clock, the unit the exp, nbf and iat cases are written in.
long unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each test gets a fresh fake provider and a verifier built in SetUp against its issuer. Building
// makes exactly one key-set fetch, which the rotation test asserts before doing anything else.
class OIDCTest : public ::testing::Test {
 protected:
  void SetUp() override { verifier = build(idp.issuer()); }

  // The verifier's clock runs `skew` seconds ahead, to step over the refresh window.
  OIDCOptions options() {
    OIDCOptions o;
    // skew is read on every call, so a test can move the verifier's clock after building it. In
    // these tests, 11 s ahead is enough for another refresh, and each further 11 s allows one
    // more.
    o.clock = [this] { return zanto::now() + std::chrono::seconds(skew.load()); };
    o.fetch = zanto::testing::fetchThrough(fetcher);
    return o;
  }
  TokenVerifier build(const std::string& issuer, std::optional<OIDCOptions> o = std::nullopt) {
    // A failed build is recorded through EXPECT_TRUE, and a default TokenVerifier is returned in
    // place of the real one.
    auto v = oidcVerifier(config::OIDCConfig{issuer, kAud, "", {}}, o ? *o : options());
    EXPECT_TRUE(v) << v.error().message;
    return v ? *v : TokenVerifier();
  }
  // Runs one verification on the loop and waits for it.
  Result<TokenInfo> verify(const std::string& token) { return verifyWith(verifier, token); }
  // v(token) only creates the coroutine. loop.run spawns it on the loop's two threads and blocks
  // on its future, so the fetches it awaits are served while the test thread waits.
  Result<TokenInfo> verifyWith(const TokenVerifier& v, const std::string& token) {
    return loop.run(v(token));
  }

  // Claims for audience kAud, subject sub-1 and the given user; with the default user, every
  // accepted token below must report the user ID alice.
  bj::object claims(const std::string& user = "alice") const {
    return idp.claims(kAud, "sub-1", user);
  }
  // The baseline token: the provider's RSA key with RS256, which SetUp's verifier accepts.
  std::string good(const std::string& kid = FakeIdP::kRSAKey,
                   const std::string& alg = "RS256") const {
    return idp.mint(kid, alg, claims());
  }

  // Checks one refusal: the text, and that it wraps "invalid token".
  static void expectRefused(const Result<TokenInfo>& got, const std::string& cause) {
    // The message, including got->, is only evaluated when the assertion fails, which is when got
    // holds a value.
    ASSERT_FALSE(got) << "accepted as " << got->UserID;
    // 15 is the length of "invalid token: ", so only that prefix and the cause are compared. A
    // cause such as "token expired at " therefore matches whatever time follows it.
    EXPECT_EQ(got.error().message.substr(0, 15 + cause.size()), "invalid token: " + cause)
        << got.error().message;
    EXPECT_TRUE(IsInvalidToken(got.error()));
  }

  FakeIdP idp;
  // Atomic because the clock lambda runs on the loop's threads while the test body writes it.
  std::atomic<long> skew{0};
  RunLoop loop;
  upstream::Fetcher fetcher{loop.ioc};  // goes before the loop
  // Declared last so it is destroyed first, before the fetcher its fetch function refers to.
  TokenVerifier verifier;
};

TEST_F(OIDCTest, AcceptsEverySupportedAlgorithm) {
  const std::pair<const char*, const char*> cases[] = {
      {FakeIdP::kRSAKey, "RS256"},  {FakeIdP::kRSAKey, "RS384"},  {FakeIdP::kRSAKey, "RS512"},
      {FakeIdP::kRSAKey, "PS256"},  {FakeIdP::kRSAKey, "PS384"},  {FakeIdP::kRSAKey, "PS512"},
      {FakeIdP::kP256Key, "ES256"}, {FakeIdP::kP384Key, "ES384"},
  };
  // Every algorithm must pass both with its kid in the header and with none at all.
  for (const auto& [kid, alg] : cases) {
    for (bool omitKid : {false, true}) {
      SCOPED_TRACE(std::string(alg) + (omitKid ? " without kid" : ""));
      auto got = verify(idp.mint(kid, alg, claims(), omitKid ? noKid() : MintOptions()));
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->UserID, "alice");
    }
  }
  EXPECT_EQ(idp.jwksFetches(), 1) << "all keys came with the first fetch";
}

TEST_F(OIDCTest, RefusesForgedAndMalformedTokens) {
  // Unpublished keys sign tokens whose keys the verifier cannot hold, for the forgery cases.
  idp.addKey("rogue-rsa", IdPKeyType::RSA2048, /*publish=*/false);
  idp.addKey("rogue-ec", IdPKeyType::P256, /*publish=*/false);
  const std::string valid = good();
  // The first segment of a real token, reused to build the malformed ones.
  const std::string header = valid.substr(0, valid.find('.'));
  // A well-formed middle segment, so that only the part under test is wrong.
  const std::string payload = FakeIdP::base64URL(json::Compact(claims()));
  auto withHeader = [&](bj::object h) {
    return idp.mint(FakeIdP::kRSAKey, "RS256", claims(), headerWith(std::move(h)));
  };
  bj::object elevated = claims("root");

  // Causes show the order of checks. The algorithm is judged first, so "none" and any HMAC alg are
  // refused by name. A kid naming a key of the wrong type is refused before any signature check.
  // Padding with '=' counts as not base64url. Five thousand open brackets get the same cause as a
  // list.
  struct Case {
    std::string name, token, cause;
  } cases[] = {
      {"alg none", idp.mintNone(claims()), "unsupported signing algorithm \"none\""},
      {"HMAC keyed with the public key", idp.mintHS256WithPublicKey(FakeIdP::kRSAKey, claims()),
       "unsupported signing algorithm \"HS256\""},
      {"HS512", withHeader({{"alg", "HS512"}}), "unsupported signing algorithm \"HS512\""},
      {"EdDSA", withHeader({{"alg", "EdDSA"}}), "unsupported signing algorithm \"EdDSA\""},
      {"lower-case alg", withHeader({{"alg", "rs256"}}), "unsupported signing algorithm \"rs256\""},
      {"alg not text", withHeader({{"alg", nullptr}}), "malformed token: header has no \"alg\""},
      {"wrong RSA key", idp.mint("rogue-rsa", "RS256", claims(), kidAs(FakeIdP::kRSAKey)),
       "signature verification failed"},
      {"wrong EC key", idp.mint("rogue-ec", "ES256", claims(), kidAs(FakeIdP::kP256Key)),
       "signature verification failed"},
      {"wrong key without kid", idp.mint("rogue-ec", "ES256", claims(), noKid()),
       "signature verification failed"},
      {"tampered payload", FakeIdP::tamper(valid, elevated), "signature verification failed"},
      {"RSA signature swapped onto an EC kid",
       idp.mint(FakeIdP::kRSAKey, "RS256", claims(), kidAs(FakeIdP::kP256Key)),
       "signing key \"ec-p256\" does not fit algorithm RS256"},
      {"ES384 with a P-256 key",
       idp.mint(FakeIdP::kP256Key, "ES256", claims(), headerWith({{"alg", "ES384"}})),
       "signing key \"ec-p256\" does not fit algorithm ES384"},
      {"unknown kid", idp.mint("rogue-rsa", "RS256", claims()),
       "unknown signing key \"rogue-rsa\""},
      {"kid not text", withHeader({{"kid", 7}}), "malformed token: \"kid\" is not a string"},
      {"critical extension", withHeader({{"crit", bj::array{"exp"}}, {"exp", 1}}),
       "unsupported critical header parameters"},
      {"empty", "", "malformed token: expected three dot-separated parts"},
      {"two parts", header + "." + payload, "malformed token: expected three dot-separated parts"},
      {"four parts", valid + ".x", "malformed token: expected three dot-separated parts"},
      {"header not base64url", "!!." + payload + ".c2ln",
       "malformed token: header is not base64url"},
      {"padded header", header + "=." + payload + ".c2ln",
       "malformed token: header is not base64url"},
      {"header a list", FakeIdP::base64URL("[1]") + "." + payload + ".c2ln",
       "malformed token: header is not a JSON object"},
      {"header deeply nested", FakeIdP::base64URL(std::string(5000, '[')) + "." + payload + ".c2ln",
       "malformed token: header is not a JSON object"},
      {"no signature", header + "." + payload + ".", "malformed token: signature is not base64url"},
      {"too large", header + "." + std::string(70000, 'A') + ".c2ln", "token too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefused(verify(c.token), c.cause);
  }
  EXPECT_EQ(idp.jwksFetches(), 1) << "an unknown kid inside the refresh window fetches nothing";
}

// now is taken once. The leeway cases sit at least 30 s from the 60 s boundary on either side, so
// the time spent in the test cannot move a case across it.
TEST_F(OIDCTest, ChecksIssuerAudienceAndValidity) {
  const long now = unixNow();
  // Edits the default claims and signs with ES256 on the P-256 key, so only the edited claim can
  // cause a refusal.
  auto with = [&](std::function<void(bj::object&)> edit) {
    bj::object c = claims();
    edit(c);
    return idp.mint(FakeIdP::kP256Key, "ES256", c);
  };
  // Audience is an exact, case-sensitive match, and a list is accepted when it holds ours even
  // beside a number. Issuer is exact text, so a trailing slash fails, and a missing issuer shows
  // as "".
  struct Case {
    std::string name, token, cause;  // empty cause: accepted
  } cases[] = {
      {"aud list holding ours", with([](auto& c) {
         c["aud"] = bj::array{"other", kAud};
       }),
       ""},
      {"aud list with a number", with([](auto& c) {
         c["aud"] = bj::array{5, kAud};
       }),
       ""},
      {"aud list without ours", with([](auto& c) { c["aud"] = bj::array{"other"}; }),
       "audience does not include \"zanto-admin\""},
      {"aud empty list", with([](auto& c) { c["aud"] = bj::array{}; }),
       "audience does not include"},
      {"aud a number", with([](auto& c) { c["aud"] = 5; }), "audience does not include"},
      {"aud missing", with([](auto& c) { c.erase("aud"); }), "audience does not include"},
      {"aud differs in case", with([](auto& c) { c["aud"] = "Zanto-Admin"; }),
       "audience does not include"},
      {"other issuer", with([](auto& c) { c["iss"] = "https://evil.example"; }),
       "token issued by \"https://evil.example\", expected " + quote(idp.issuer())},
      {"issuer with extra slash", with([&](auto& c) { c["iss"] = idp.issuer() + "/"; }),
       "token issued by"},
      {"issuer missing", with([](auto& c) { c.erase("iss"); }), "token issued by \"\""},
      {"expired", with([&](auto& c) { c["exp"] = now - 3600; }), "token expired at "},
      {"expired beyond the leeway", with([&](auto& c) { c["exp"] = now - 90; }),
       "token expired at "},
      {"expired inside the 60 s leeway", with([&](auto& c) { c["exp"] = now - 30; }), ""},
      {"exp as a fraction", with([&](auto& c) { c["exp"] = now + 600.5; }), ""},
      {"exp missing", with([](auto& c) { c.erase("exp"); }), "token has no numeric \"exp\" claim"},
      {"exp as text", with([&](auto& c) { c["exp"] = std::to_string(now + 600); }),
       "token has no numeric \"exp\" claim"},
      {"not yet valid", with([&](auto& c) { c["nbf"] = now + 3600; }), "token not valid before "},
      {"nbf inside the leeway", with([&](auto& c) { c["nbf"] = now + 30; }), ""},
      {"nbf far in the future", with([&](auto& c) { c["nbf"] = 1e300; }),
       "token not valid before 1000000"},
      {"nbf as text", with([](auto& c) { c["nbf"] = "0"; }), "\"nbf\" claim is not a number"},
      {"nbf a year ahead", with([&](auto& c) { c["nbf"] = now + 365 * 86400; }),
       "token not valid before "},
      {"issued a year ahead", with([&](auto& c) { c["iat"] = now + 365 * 86400; }),
       "token issued in the future at "},
      {"issued an hour ahead", with([&](auto& c) { c["iat"] = now + 3600; }),
       "token issued in the future at "},
      {"issued inside the skew", with([&](auto& c) { c["iat"] = now + 120; }), ""},
      {"issued in the past", with([&](auto& c) { c["iat"] = now - 3000; }), ""},
      {"iat as text", with([](auto& c) { c["iat"] = "0"; }), "\"iat\" claim is not a number"},
  };
  // An empty cause means the token must be accepted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = verify(c.token);
    if (c.cause.empty()) {
      EXPECT_TRUE(got) << got.error().message;
    } else {
      expectRefused(got, c.cause);
    }
  }
}

TEST_F(OIDCTest, UserIsPreferredUsernameElseSubject) {
  struct Case {
    bj::value preferred, sub;  // null: claim left out
    std::string user;
  } cases[] = {
      {"alice", "sub-1", "alice"}, {"", "sub-1", "sub-1"},
      {nullptr, "sub-1", "sub-1"}, {42, "sub-1", "sub-1"},  // wrong type reads as empty
      {bj::array{"alice"}, 7, ""}, {nullptr, nullptr, ""},
  };
  // Both claims are removed and only non-null ones set back, so null means absent. An empty or
  // non-string preferred_username falls back to sub. With no string in either claim, the token
  // still verifies, with an empty user ID.
  for (const auto& c : cases) {
    bj::object cl = claims();
    cl.erase("preferred_username");
    cl.erase("sub");
    if (!c.preferred.is_null()) cl["preferred_username"] = c.preferred;
    if (!c.sub.is_null()) cl["sub"] = c.sub;
    auto got = verify(idp.mint(FakeIdP::kRSAKey, "PS256", cl));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->UserID, c.user) << json::Compact(cl);
  }
}

TEST_F(OIDCTest, KeyRotationThroughTheRateLimitedRefresh) {
  // So far, only the fetch made in SetUp.
  ASSERT_EQ(idp.jwksFetches(), 1);
  // rsa-2 is published and rsa-1 withdrawn only at the provider; the verifier still holds the set
  // fetched at build time.
  idp.addKey("rsa-2", IdPKeyType::RSA2048);
  idp.publish(FakeIdP::kRSAKey, false);
  const std::string oldKey = good(FakeIdP::kRSAKey), newKey = good("rsa-2");

  EXPECT_TRUE(verify(oldKey)) << "the cached set still holds the old key";
  expectRefused(verify(newKey), "unknown signing key \"rsa-2\"");
  EXPECT_EQ(idp.jwksFetches(), 1) << "inside the window nothing is fetched";

  // With the clock 11 s ahead, the unknown rsa-2 triggers a second fetch. Its set replaces the
  // cached one, so rsa-1 becomes unknown.
  skew = 11;
  EXPECT_TRUE(verify(newKey));
  EXPECT_EQ(idp.jwksFetches(), 2);
  expectRefused(verify(oldKey), "unknown signing key \"rsa-1\"");  // withdrawn with that fetch
  // A known key needs no fetch, even with the window open.
  EXPECT_TRUE(verify(newKey));
  EXPECT_EQ(idp.jwksFetches(), 2);

  // A refresh that fails keeps the keys in hand and still counts for the window.
  skew = 22;
  // While the provider serves a body that is not JSON, the refresh fails, and the token is refused
  // with the fetch error rather than as an unknown key.
  idp.setJWKSBody("not json");
  expectRefused(verify(good(FakeIdP::kRSAKey)), "fetching signing keys from " + idp.jwksURL());
  EXPECT_EQ(idp.jwksFetches(), 3);
  // rsa-2 from the last good set still verifies.
  EXPECT_TRUE(verify(newKey));
  idp.setJWKSBody(std::nullopt);
  // rsa-1 is published again, but the failed attempt at 22 s closes the window, so no fetch
  // happens until the clock reaches 33.
  idp.publish(FakeIdP::kRSAKey, true);
  expectRefused(verify(oldKey), "unknown signing key \"rsa-1\"");
  EXPECT_EQ(idp.jwksFetches(), 3);
  skew = 33;
  EXPECT_TRUE(verify(oldKey));
  EXPECT_EQ(idp.jwksFetches(), 4);
}

TEST_F(OIDCTest, RefusedAlgorithmsNeverReachTheKeys) {
  skew = 60;  // a refresh would be allowed
  MintOptions unknownKid = kidAs("not-published");
  // With a refresh allowed, the fetch count staying at 1 after the first two tokens shows that an
  // unsupported alg is refused before the unknown kid is looked up.
  expectRefused(verify(idp.mintNone(claims())), "unsupported signing algorithm \"none\"");
  expectRefused(verify(idp.mint(FakeIdP::kRSAKey, "RS256", claims(),
                                [] {
                                  MintOptions o = kidAs("not-published");
                                  // The header claims HS256 while the kid names no published key.
                                  o.header = {{"alg", "HS256"}};
                                  return o;
                                }())),
                "unsupported signing algorithm \"HS256\"");
  EXPECT_EQ(idp.jwksFetches(), 1);
  expectRefused(verify(idp.mint(FakeIdP::kRSAKey, "RS256", claims(), unknownKid)),
                "unknown signing key \"not-published\"");
  EXPECT_EQ(idp.jwksFetches(), 2) << "the same token with a real algorithm does fetch";
}

// A JWK published with an alg member pins its algorithm: the same RSA key passes with RS256 and is
// refused with PS256.
TEST_F(OIDCTest, JWKAlgorithmMustMatchTheToken) {
  idp.addKey("rs256-only", IdPKeyType::RSA2048, true, "RS256");
  // Built again so its first fetch includes rs256-only, which was added after SetUp.
  auto v = build(idp.issuer());
  EXPECT_TRUE(verifyWith(v, idp.mint("rs256-only", "RS256", claims())));
  expectRefused(verifyWith(v, idp.mint("rs256-only", "PS256", claims())),
                "signing key \"rs256-only\" does not fit algorithm PS256");
}

// The verifier is configured with an issuer that has a path and a trailing slash, discovery
// advertises the same text, and the token's iss matches it exactly. Acceptance shows that nothing
// strips the slash.
TEST(OIDCIssuer, PathAndTrailingSlashAreKeptForComparison) {
  FakeIdP idp("/realms/test");
  RunLoop loop;
  upstream::Fetcher fetcher(loop.ioc);
  const std::string issuer = idp.issuer() + "/";
  idp.setDiscoveryMember("issuer", issuer.c_str());
  OIDCOptions o;
  o.fetch = zanto::testing::fetchThrough(fetcher);
  auto v = oidcVerifier(config::OIDCConfig{issuer, kAud, "", {}}, o);
  ASSERT_TRUE(v) << v.error().message;
  // Building fetches discovery once.
  EXPECT_EQ(idp.discoveryFetches(), 1);
  bj::object c = idp.claims(kAud, "sub-1");
  c["iss"] = issuer;
  auto got = loop.run((*v)(idp.mint(FakeIdP::kP384Key, "ES384", c)));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->UserID, "sub-1");
}

// The window is opened before any thread starts. Eight threads cycle through seven tokens from
// different offsets, so several threads meet the unknown rsa-new key at once, and one refresh must
// serve them all.
TEST_F(OIDCTest, ConcurrentVerificationSharesOneRefresh) {
  skew = 11;
  idp.addKey("rsa-new", IdPKeyType::RSA2048);
  const std::vector<std::pair<std::string, bool>> tokens = {
      {good(FakeIdP::kRSAKey, "RS256"), true},
      {good(FakeIdP::kP256Key, "ES256"), true},
      {good(FakeIdP::kRSAKey, "PS384"), true},
      {good(FakeIdP::kP384Key, "ES384"), true},
      {good("rsa-new", "RS512"), true},
      {FakeIdP::tamper(good(FakeIdP::kP256Key, "ES256"), claims("root")), false},
      {idp.mintNone(claims()), false},
  };
  constexpr int kThreads = 8, kRounds = 40;
  std::atomic<int> wrong{0}, accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // (t + i) % 7 staggers the threads: in round 0, thread 3 takes the ES384 token and thread
        // 4 the token signed with rsa-new.
        const auto& [token, ok] = tokens[(t + i) % tokens.size()];
        auto got = verify(token);
        // Wrong means a good token refused, a bad one accepted, or an accepted token for any user
        // but alice.
        if (got.has_value() != ok || (got && got->UserID != "alice")) wrong++;
        if (got) accepted++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(accepted, 0);
  EXPECT_EQ(idp.jwksFetches(), 2) << "one refresh served every thread";
}

// Polls until cond holds or about ten seconds passed.
bool eventually(const std::function<bool()>& cond) {
  // Up to 1000 sleeps of 10 ms; the final call decides, so a condition that turns true during the
  // last sleep still counts.
  for (int i = 0; i < 1000 && !cond(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

TEST_F(OIDCTest, TokensWaitingForKeysShareOneSlowFetch) {
  OIDCOptions o = options();
  // With no interval, every unknown kid may refresh at once, so one fetch for six tokens can only
  // come from sharing the fetch in flight.
  o.refreshInterval = std::chrono::seconds(0);  // only sharing keeps the fetches down
  auto v = build(idp.issuer(), o);
  const int fetched = idp.jwksFetches();
  idp.addKey("rsa-late", IdPKeyType::RSA2048);
  // The provider holds back the key-set answer, which keeps the fetch in flight.
  idp.holdJWKS(std::chrono::seconds(30));  // until released below

  std::vector<std::future<Result<TokenInfo>>> waiting;
  // start does not wait, so all six verifications end up pending on the same held fetch.
  for (int i = 0; i < 6; ++i) waiting.push_back(loop.start(v(good("rsa-late"))));
  // Waits until the fetch reaches the provider before checking that no second one follows.
  ASSERT_TRUE(eventually([&] { return idp.jwksFetches() == fetched + 1; }));
  // Give every token time to reach the fetch in flight; more fetches would
  // show up as requests at the provider.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(idp.jwksFetches(), fetched + 1);

  // Tokens signed with keys in hand do not wait for the fetch.
  EXPECT_TRUE(verifyWith(v, good(FakeIdP::kP256Key, "ES256")));
  expectRefused(verifyWith(v, idp.mintNone(claims())), "unsupported signing algorithm");
  EXPECT_EQ(idp.jwksAnswered(), fetched) << "the slow fetch is still held";

  // Releasing the answer lets all six pending verifications finish from the one fetch.
  idp.releaseJWKS();
  for (auto& f : waiting) {
    auto got = f.get();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->UserID, "alice");
  }
  EXPECT_EQ(idp.jwksFetches(), fetched + 1);
}

TEST_F(OIDCTest, TokenStopsWaitingAtItsDeadlineAndTheFetchStillLands) {
  OIDCOptions o = options();
  o.keyWait = std::chrono::milliseconds(200);
  auto v = build(idp.issuer(), o);
  const int fetched = idp.jwksFetches();
  // Opens the refresh window so the unknown kid starts a fetch, which the provider then holds.
  skew = 11;
  idp.addKey("rsa-late", IdPKeyType::RSA2048);
  idp.holdJWKS(std::chrono::seconds(30));  // until released below

  // The token waits its 200 ms for the held fetch and is refused; the fetch itself stays in
  // flight.
  expectRefused(verifyWith(v, good("rsa-late")), "timed out after 200ms waiting for signing keys");
  EXPECT_EQ(idp.jwksAnswered(), fetched);
  // Another token inside the refresh window joins the running fetch rather
  // than starting one, and gives up the same way.
  expectRefused(verifyWith(v, good("rsa-late")), "timed out after 200ms");
  EXPECT_EQ(idp.jwksFetches(), fetched + 1);

  idp.releaseJWKS();
  // Waits for the provider to answer. The verifier keeps that set even though no token is waiting
  // for it.
  ASSERT_TRUE(eventually([&] { return idp.jwksAnswered() == fetched + 1; }));
  // The fetch the refused tokens started brought the key for later ones.
  bool accepted = eventually([&] { return verifyWith(v, good("rsa-late")).has_value(); });
  EXPECT_TRUE(accepted);
  // No fetch beyond the one the timed-out tokens started.
  EXPECT_EQ(idp.jwksFetches(), fetched + 1);
}

TEST_F(OIDCTest, FetchThatTimesOutRefusesTheToken) {
  // A 300 ms total timeout against a 3 s hold makes the fetch fail first. The refusal then carries
  // the fetcher's error text after the verifier's prefix.
  upstream::Fetcher quick(loop.ioc, {.totalTimeout = std::chrono::milliseconds(300)});
  OIDCOptions o = options();
  o.fetch = zanto::testing::fetchThrough(quick);
  auto v = build(idp.issuer(), o);
  const int fetched = idp.jwksFetches();
  skew = 11;
  idp.addKey("rsa-late", IdPKeyType::RSA2048);
  idp.holdJWKS(std::chrono::seconds(3));
  auto got = verifyWith(v, good("rsa-late"));
  expectRefused(got, "fetching signing keys: GET " + idp.jwksURL() + ": timed out after 300ms");
  idp.releaseJWKS();
  // The provider recovers: once the window has passed, the next token fetches again.
  skew = 22;
  EXPECT_TRUE(verifyWith(v, good("rsa-late")));
  // Two new fetches: the one that timed out, and the one after the window reopened at 22 s.
  EXPECT_EQ(idp.jwksFetches(), fetched + 2);
}

}  // namespace
}  // namespace zanto::authn
