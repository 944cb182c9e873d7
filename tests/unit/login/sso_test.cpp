// Single sign-on from the command line against a fake identity provider over
// real sockets. The browser is a stand-in installed through the platform
// hooks: it follows the authorisation URL like a browser would, or plays a
// forged redirect.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/platform.hpp"
#include "login/login.hpp"
#include "login/sso_internal.hpp"
#include "support/fake_idp.hpp"
#include "support/gateway.hpp"
#include "support/temp_home.hpp"
#include "support/test_http_server.hpp"

namespace zanto::login {
namespace {

namespace bj = boost::json;
namespace platform = zanto::platform;
using testing::FakeIdP;
using testing::HttpResult;
using testing::TempHome;

Deadline in(std::chrono::seconds s) {
  return std::chrono::steady_clock::now() + s;
}

// Every test runs under its own HOME, so credentials never touch the real one.
class SSOTest : public ::testing::Test {
 protected:
  void TearDown() override {
    platform::setHooks({});
    if (browser_.joinable()) browser_.join();
  }

  std::string credFile() const { return home_.file(".config/zanto/ai/credentials.json"); }

  // The browser: gets the URL the login opens and hands it to `act` on a
  // thread of its own (the login waits meanwhile).
  void browse(std::function<void(const std::string& url)> act) {
    if (browser_.joinable()) browser_.join();
    page_ = {};
    platform::Hooks h;
    h.run = [this, act](const std::vector<std::string>& argv, bool) -> Status {
      opened_ = argv.back();
      browser_ = std::thread([act, url = argv.back()] { act(url); });
      return ok();
    };
    platform::setHooks(h);
  }

  // Follows the provider's redirect back to the callback, optionally
  // rewriting it; the callback's answer lands in page_.
  void browseFollowing(std::function<std::string(std::string)> rewrite = nullptr) {
    browse([this, rewrite](const std::string& url) {
      HttpResult r = testing::httpGet(url);
      std::string loc = r.header("Location");
      if (rewrite) loc = rewrite(loc);
      page_.set_value(testing::httpGet(loc));
    });
  }

  SSOOptions options() const {
    SSOOptions o;
    o.Issuer = idp_.issuer();
    o.ClientID = "cli-client";
    o.GatewayURL = "http://gw.example";
    o.V1BaseURL = "http://gw.example/v1";
    return o;
  }

  TempHome home_;
  FakeIdP idp_{"/realms/t"};
  std::thread browser_;
  std::string opened_;
  std::promise<HttpResult> page_;
};

TEST(SSOSecrets, PKCEAndStateHaveTheirLengthsAndTheChallengeIsS256) {
  auto p = pkce();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->verifier.size(), 43u);
  EXPECT_EQ(p->challenge.size(), 43u);
  EXPECT_TRUE(std::regex_match(p->verifier, std::regex("[A-Za-z0-9_-]{43}")));
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(p->verifier.data(), p->verifier.size(), d, &n, EVP_sha256(), nullptr);
  EXPECT_EQ(p->challenge, FakeIdP::base64URL(std::string_view(reinterpret_cast<char*>(d), n)));
  EXPECT_NE(pkce()->verifier, p->verifier);
  EXPECT_EQ(randomURLString(16)->size(), 22u);
}

TEST(SSOQuery, FirstValueDecodedAndBadPairsSkipped) {
  struct Case {
    std::string query, key, want;
  } cases[] = {
      {"state=a&state=b", "state", "a"},
      {"error_description=User%20cancelled+now", "error_description", "User cancelled now"},
      {"code=%zz&code=good", "code", "good"},
      {"code=x%", "code", ""},
      {"&&state=&code=1", "state", ""},
      {"state", "state", ""},
      {"codes=1", "code", ""},
      {"st%61te=z", "state", "z"},
  };
  for (const auto& c : cases) EXPECT_EQ(queryValue(c.query, c.key), c.want) << c.query;
  EXPECT_EQ(formEscape("openid profile&x=/é"), "openid+profile%26x%3D%2F%C3%A9");
}

TEST_F(SSOTest, LoginStoresTokensFromTheCodeExchange) {
  idp_.setTokenResponse({{"access_token", "at-1"},
                         {"id_token", "idt-1"},
                         {"refresh_token", "rt-1"},
                         {"token_type", "Bearer"},
                         {"expires_in", 3600}});
  browseFollowing();
  auto o = options();
  o.Issuer += "/";  // fetched without the slash
  auto r = loginWith(o, in(std::chrono::seconds(30)), {std::chrono::seconds(20)});
  ASSERT_TRUE(r) << r.error().message;
  auto page = page_.get_future().get();
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(
      page.body,
      "<html><body><h3>Zanto AI login OK</h3><p>You can close this window.</p></body></html>");
  EXPECT_EQ(idp_.lastTokenRefusal(), "");
  EXPECT_EQ(r->ConsumerKey, "");
  EXPECT_EQ(r->Creds.Bearer, "at-1");

  // The authorisation URL: the endpoint, then the parameters in ascending order.
  auto ar = idp_.lastAuthorize();
  ASSERT_TRUE(ar);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      opened_, m,
      std::regex("(.*)/authorize\\?client_id=cli-client&code_challenge=([A-Za-z0-9_-]{43})&"
                 "code_challenge_method=S256&redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A(\\d+)%"
                 "2Fcallback&response_type=code&scope=openid\\+profile\\+email&state=([A-Za-z0-9_-]"
                 "{22})")))
      << opened_;
  EXPECT_EQ(m[1].str(), idp_.issuer());

  auto loaded = Load();
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->Method, "sso");
  EXPECT_EQ(loaded->GatewayURL, "http://gw.example");
  EXPECT_EQ(loaded->V1BaseURL, "http://gw.example/v1");
  EXPECT_EQ(loaded->Issuer, idp_.issuer() + "/");
  EXPECT_EQ(loaded->ClientID, "cli-client");
  EXPECT_EQ(loaded->AccessToken, "at-1");
  EXPECT_EQ(loaded->IDToken, "idt-1");
  EXPECT_EQ(loaded->RefreshToken, "rt-1");
  EXPECT_EQ(loaded->Bearer, "at-1");
  EXPECT_EQ(loaded->ConsumerKey, "");
  auto left = loaded->ExpiresAt - now();
  EXPECT_GT(left, std::chrono::minutes(59));
  EXPECT_LE(left, std::chrono::minutes(60));

  // The loopback port is free again once the login returned.
  auto again = testing::httpGet(ar->redirectURI + "?state=" + ar->state + "&code=late");
  EXPECT_FALSE(again.error.empty()) << again.status;
}

TEST_F(SSOTest, CallbackRefusalsEndTheLoginAndSaveNothing) {
  struct Case {
    std::string name;
    std::function<std::string(std::string)> rewrite;
    std::string authError, authDescription;
    std::string wantError, wantBody;
  } cases[] = {
      {"provider error", nullptr, "access_denied", "User cancelled",
       "oauth error: access_denied (User cancelled)", "access_denied\n"},
      // What the provider says reaches the terminal with its control
      // characters escaped.
      {"provider error with control characters", nullptr, "denied\x1b]0;x\x07",
       "\x1b[31mred\r\nfake prompt\xc2\x9b",
       "oauth error: denied\\x1b]0;x\\x07 (\\x1b[31mred\\r\\nfake prompt\\u009b)",
       "denied\x1b]0;x\x07\n"},
      {"missing code",
       [](std::string loc) { return std::regex_replace(loc, std::regex("code=[^&]*&"), ""); }, "",
       "", "missing code", "missing code\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    idp_.failAuthorize(c.authError, c.authDescription);
    browseFollowing(c.rewrite);
    auto r = loginWith(options(), in(std::chrono::seconds(30)), {std::chrono::seconds(20)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.wantError);
    auto page = page_.get_future().get();
    EXPECT_EQ(page.status, 400);
    EXPECT_EQ(page.body, c.wantBody);
    browser_.join();
    EXPECT_FALSE(std::ifstream(credFile()).good());
  }
  EXPECT_EQ(idp_.tokenRequests(), 0);
}

// Any local process may find the loopback port: requests without the
// login's state are refused and the login waits on for the real redirect.
TEST_F(SSOTest, CallbacksWithoutTheStateAreRefusedAndTheLoginGoesOn) {
  std::vector<HttpResult> forged;
  browse([&](const std::string& url) {
    auto loc = testing::httpGet(url).header("Location");
    forged.push_back(
        testing::httpGet(std::regex_replace(loc, std::regex("state=[^&]*"), "state=wrong")));
    forged.push_back(testing::httpGet(std::regex_replace(loc, std::regex("&state=[^&]*"), "")));
    forged.push_back(
        testing::httpGet(std::regex_replace(loc, std::regex("\\?.*"), "?error=access_denied")));
    page_.set_value(testing::httpGet(loc));
  });
  auto r = loginWith(options(), in(std::chrono::seconds(30)), {std::chrono::seconds(20)});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(page_.get_future().get().status, 200);
  browser_.join();
  ASSERT_EQ(forged.size(), 3u);
  for (const auto& f : forged) {
    EXPECT_EQ(f.status, 400);
    EXPECT_EQ(f.body, "state mismatch\n");
  }
  EXPECT_EQ(idp_.tokenRequests(), 1);

  // Only forged requests: the login ends at its time limit, nothing saved.
  ASSERT_EQ(0, std::remove(credFile().c_str()));
  browse([&](const std::string& url) {
    auto loc = testing::httpGet(url).header("Location");
    page_.set_value(
        testing::httpGet(std::regex_replace(loc, std::regex("state=[^&]*"), "state=x")));
  });
  r = loginWith(options(), in(std::chrono::seconds(30)), {std::chrono::milliseconds(1500)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "login timed out waiting for browser callback");
  EXPECT_EQ(page_.get_future().get().status, 400);
  EXPECT_FALSE(std::ifstream(credFile()).good());
}

TEST(SSOTerminal, ControlCharactersAreEscaped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text, \"quotes\" and \\ stay", "plain text, \"quotes\" and \\ stay"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"\x1b[2J\x07\x7f", "\\x1b[2J\\x07\\x7f"},
      {"csi \xc2\x9b and nel \xc2\x85", "csi \\u009b and nel \\u0085"},
      {"Zo\xc3\xab \xe2\x9c\x93", "Zo\xc3\xab \xe2\x9c\x93"},
      {"bad \xff byte", "bad \\xff byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(terminalSafe(c.in), c.out) << c.in;
}

TEST_F(SSOTest, OnlyTheFirstCallbackCounts) {
  browse([this](const std::string& url) {
    auto loc = testing::httpGet(url).header("Location");
    auto bad = std::regex_replace(loc, std::regex("state=[^&]*"), "state=wrong");
    page_.set_value(testing::httpGet(loc));
    testing::httpGet(bad);  // too late to change the outcome
  });
  auto r = loginWith(options(), in(std::chrono::seconds(30)), {std::chrono::seconds(20)});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(page_.get_future().get().status, 200);
}

TEST_F(SSOTest, WaitingEndsAtTheTimerOrTheDeadline) {
  auto o = options();
  o.OpenBrowser = false;
  ::testing::internal::CaptureStderr();
  auto timedOut = loginWith(o, in(std::chrono::seconds(30)), {std::chrono::milliseconds(200)});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().message, "login timed out waiting for browser callback");
  // The URL is printed even when no browser is started.
  EXPECT_EQ(err.rfind("Opening browser for SSO\u2026\nIf it does not open, visit:\n  " +
                          idp_.issuer() + "/authorize?client_id=cli-client&",
                      0),
            0u)
      << err;
  EXPECT_TRUE(opened_.empty());

  auto late = loginWith(o, std::chrono::steady_clock::now() + std::chrono::milliseconds(300),
                        {std::chrono::seconds(20)});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, kDeadlineExceeded);
}

TEST_F(SSOTest, BearerChoiceFollowsPreferIDToken) {
  auto o = options();
  o.PreferIDToken = true;
  idp_.setTokenResponse(
      {{"access_token", "at-2"}, {"id_token", "idt-2"}, {"token_type", "Bearer"}});
  browseFollowing();
  auto r = loginWith(o, in(std::chrono::seconds(30)), {std::chrono::seconds(20)});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Creds.Bearer, "idt-2");
  EXPECT_TRUE(isZero(Load()->ExpiresAt));  // no expires_in: no expiry
  browser_.join();
  ASSERT_EQ(0, std::remove(credFile().c_str()));

  // Without an ID token the login fails and nothing is saved.
  idp_.setTokenResponse({{"access_token", "at-3"}, {"id_token", 7}, {"token_type", "Bearer"}});
  browseFollowing();
  r = loginWith(o, in(std::chrono::seconds(30)), {std::chrono::seconds(20)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "IdP did not return an id_token (required for this provider)");
  EXPECT_FALSE(std::ifstream(credFile()).good());
}

TEST_F(SSOTest, FailuresBeforeAndAfterTheBrowser) {
  auto o = options();
  o.ClientID = "";
  EXPECT_EQ(loginWith(o, in(std::chrono::seconds(5)), {}).error().message,
            "OIDC issuer and portal_client_id are required (configure auth.oidc in the AI config)");

  idp_.setDiscoveryStatus(503);
  EXPECT_EQ(loginWith(options(), in(std::chrono::seconds(5)), {}).error().message,
            "discovery HTTP 503 for " + idp_.issuer() + "/.well-known/openid-configuration");
  idp_.setDiscoveryStatus(200);
  idp_.setDiscoveryMember("token_endpoint", "");
  EXPECT_EQ(loginWith(options(), in(std::chrono::seconds(5)), {}).error().message,
            "discovery document missing endpoints");
  idp_.setDiscoveryMember("token_endpoint", bj::value(idp_.issuer() + "/token"));

  // A token endpoint that refuses the code, with control characters in
  // its answer: they reach the terminal escaped.
  idp_.route("/realms/t/token", [](const testing::TestRequest&, testing::TestResponse& res) {
    res.send(400, {{"Content-Type", "application/json"}},
             "{\"error\":\"invalid_grant\"}\r\n\x1b[2Jfake\n");
  });
  browseFollowing();
  auto r = loginWith(options(), in(std::chrono::seconds(30)), {std::chrono::seconds(20)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "token exchange: oauth2: cannot fetch token: HTTP 400: "
            "{\"error\":\"invalid_grant\"}\\r\\n\\x1b[2Jfake");
  EXPECT_FALSE(std::ifstream(credFile()).good());
}

TEST(SSOIssueKey, MintAnswers) {
  std::atomic<int> status{201};
  std::string body;
  std::mutex mu;
  std::string seenAuth, seenMethod, seenPath, seenBody = "unset";
  testing::TestHttpServer gw([&](const testing::TestRequest& req, testing::TestResponse& res) {
    std::lock_guard lk(mu);
    seenAuth = req.header("Authorization");
    seenMethod = req.method;
    seenPath = req.target;
    seenBody = req.body;
    res.send(status, {{"Content-Type", "application/json"}}, body);
  });
  struct Case {
    int status;
    std::string body, want;
    bool ok;
  } cases[] = {
      {201, "{\"consumer_id\":\"u\",\"key\":\"zt_ai_abc\",\"label\":\"l\"}", "zt_ai_abc", true},
      {201, "{\"key\":\"\"}", "empty key in response", false},
      {200, "{}", "empty key in response", false},
      {403, "  {\"error\":\"no\"}\n", "HTTP 403: {\"error\":\"no\"}", false},
      {500, "", "HTTP 500: ", false},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lk(mu);
      status = c.status;
      body = c.body;
    }
    auto k = IssueConsumerKey(gw.baseURL(), "tok", in(std::chrono::seconds(10)));
    EXPECT_EQ(k ? *k : k.error().message, c.want) << c.body;
    EXPECT_EQ(k.has_value(), c.ok);
  }
  {
    std::lock_guard lk(mu);
    body = "not json";
    status = 201;
  }
  EXPECT_FALSE(IssueConsumerKey(gw.baseURL(), "tok", in(std::chrono::seconds(10))));
  std::lock_guard lk(mu);
  EXPECT_EQ(seenAuth, "Bearer tok");
  EXPECT_EQ(seenMethod, "POST");
  EXPECT_EQ(seenPath, "/admin/v1/me/keys");
  EXPECT_EQ(seenBody, "");
}

TEST(SSOCheck, ProviderIsPickedFromTheIssuer) {
  struct Case {
    std::string path, provider;
    size_t notes;
  } cases[] = {
      {"/ACCOUNTS.GOOGLE.COM", "google_workspace", 3},
      {"/login.microsoftonline.com/t1/v2.0", "microsoft_entra_id", 4},
      {"/sts.windows.net/t1", "microsoft_entra_id", 4},
      {"/realms/acme", "oidc", 1},
  };
  for (const auto& c : cases) {
    FakeIdP idp(c.path);
    auto doc = CheckOIDCDiscovery(idp.issuer() + "/", in(std::chrono::seconds(10)));
    ASSERT_TRUE(doc) << doc.error().message;
    auto v = bj::parse(*doc).as_object();
    EXPECT_EQ(v["provider"].as_string(), c.provider);
    EXPECT_EQ(v["notes"].as_array().size(), c.notes);
    EXPECT_EQ(v["issuer"].as_string(), idp.issuer() + "/");
    EXPECT_EQ(idp.discoveryFetches(), 1);
  }
}

}  // namespace
}  // namespace zanto::login

namespace zanto::login {
namespace {

TEST(SSOCallbackServer, HostileRequestsGetAnAnswerOrAreDroppedAndServingGoesOn) {
  auto s = CallbackServer::listen();
  ASSERT_TRUE(s) << s.error().message;
  (*s)->start([](const std::string& path, const std::string& query) {
    return CallbackReply{200, "text/plain", path + "|" + query};
  });
  const int port = (*s)->port();
  struct Case {
    std::string name, request, wantPrefix, wantBody;
  } cases[] = {
      {"garbage", "HELLO\r\n\r\n", "HTTP/1.1 400 ", "bad request\n"},
      {"query and fragment", "GET /callback?a=1#frag HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 ",
       "/callback|a=1"},
      {"head too large", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n", "", ""},
      {"no end of head", "GET /callback HTTP/1.1\r\n", "", ""},
  };
  for (const auto& c : cases) {
    std::string got = testing::rawExchange(port, c.request, 500);
    if (c.wantPrefix.empty()) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      EXPECT_EQ(got.rfind(c.wantPrefix, 0), 0u) << c.name << ": " << got;
      EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.wantBody)) << c.name << ": " << got;
      EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << c.name;
    }
  }
  auto r = testing::httpGet("http://127.0.0.1:" + std::to_string(port) + "/callback?x=y");
  EXPECT_EQ(r.body, "/callback|x=y");
  // A connection that never sends a request does not hold the shutdown.
  testing::RawClient idle(port, "");
  (*s)->shutdown(std::chrono::seconds(2));
  EXPECT_FALSE(testing::httpGet("http://127.0.0.1:" + std::to_string(port) + "/").error.empty());
}

}  // namespace
}  // namespace zanto::login
