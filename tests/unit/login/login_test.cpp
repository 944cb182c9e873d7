// Gateway discovery, the consumer-key login and the credentials file, against
// a scripted gateway on loopback and a temporary HOME.

#include "login/login.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "common/strings.hpp"
#include "login/decode.hpp"
#include "login/key_login.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "support/test_http_server.hpp"

namespace zanto::login {
namespace {

using testing::fileMode;
using testing::readFile;
using testing::TempHome;
using testing::TestHttpServer;
using testing::TestRequest;
using testing::TestResponse;

const std::string kKey = "zt_ai_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

Deadline soon(int seconds = 20) {
  return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

// A gateway stand-in: /auth/config answers `config`, /v1/models (or the
// discovery's v1 base) answers `models` and records what it was sent.
struct FakeGateway {
  std::mutex mu;
  int configStatus = 200;
  std::string config = R"({"enabled":true,"login_methods":["key"]})";
  int modelsStatus = 200;
  std::string modelsBody = R"({"object":"list","data":[]})";
  std::vector<std::string> paths;
  std::string lastAuthorization;
  TestHttpServer server{[this](const TestRequest& req, TestResponse& res) {
    std::lock_guard lock(mu);
    paths.push_back(req.path());
    if (req.path() == "/auth/config") {
      res.send(configStatus, {{"Content-Type", "application/json"}}, config);
    } else if (req.path().ends_with("/models")) {
      lastAuthorization = req.header("Authorization");
      res.send(modelsStatus, {{"Content-Type", "application/json"}}, modelsBody);
    } else {
      res.send(404, {}, "not found");
    }
  }};
  std::string url() const { return server.baseURL(); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return paths;
  }
};

// Every test runs under its own HOME.
class KeyLoginTest : public ::testing::Test {
 protected:
  std::string dir() const { return home_.path() + "/.config/zanto/ai"; }
  std::string file() const { return dir() + "/credentials.json"; }

  TempHome home_;
};

TEST(KeyLoginURL, NormalizeGatewayURL) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {" http://localhost:8088/// ", "http://localhost:8088", ""},
      {"https://gw.example.com/base/", "https://gw.example.com/base", ""},
      {"\thttp://x\n", "http://x", ""},
      {"", "", "--url is required (e.g. http://localhost:8088)"},
      {" /// ", "", "--url is required (e.g. http://localhost:8088)"},
      {"localhost:8088", "", "--url must start with http:// or https://"},
      {"HTTP://localhost:8088", "", "--url must start with http:// or https://"},
      {"ftp://x", "", "--url must start with http:// or https://"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeGatewayURL(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message, c.err);
    }
  }
}

TEST(KeyLoginDiscovery, ReadsTheDocumentAndFillsDefaults) {
  FakeGateway gw;
  gw.config = R"({"enabled":true,"login_methods":["sso","key"],"extra":{"x":1},)"
              R"("OIDC":{"issuer":"https://idp","client_id":"cli","prefer_id_token":true}})";
  auto d = FetchGatewayDiscovery(" " + gw.url() + "/// ", soon());
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(gw.seen(), std::vector<std::string>{"/auth/config"});
  EXPECT_TRUE(d->Enabled);
  EXPECT_EQ(d->LoginMethods, (std::vector<std::string>{"sso", "key"}));
  EXPECT_EQ(d->PublicBaseURL, gw.url());
  EXPECT_EQ(d->V1BaseURL, gw.url() + "/v1");
  ASSERT_TRUE(d->OIDC);  // keys match whatever their case
  EXPECT_EQ(d->OIDC->Issuer, "https://idp");
  EXPECT_TRUE(d->OIDC->PreferIDToken);
  EXPECT_TRUE(d->HasOIDC());

  struct Case {
    std::string body;
    bool hasOIDC;
  } cases[] = {
      {R"({"oidc":null})", false},
      {R"({"oidc":{"issuer":"https://idp","client_id":""}})", false},
      {R"({"oidc":{"issuer":"","client_id":"x"}})", false},
      {R"({"v1_base_url":"http://elsewhere/v1","oidc":{"issuer":"i","client_id":"c"}})", true},
  };
  for (const auto& c : cases) {
    gw.config = c.body;
    auto got = FetchGatewayDiscovery(gw.url(), soon());
    ASSERT_TRUE(got) << c.body;
    EXPECT_EQ(got->HasOIDC(), c.hasOIDC) << c.body;
  }
  EXPECT_EQ(FetchGatewayDiscovery(gw.url(), soon())->V1BaseURL, "http://elsewhere/v1");
}

TEST(KeyLoginDiscovery, FailuresCarryTheGatewaysWords) {
  FakeGateway gw;
  gw.configStatus = 503;
  gw.config = "  down for maintenance\n";
  auto d = FetchGatewayDiscovery(gw.url(), soon());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "GET " + gw.url() + "/auth/config: HTTP 503: down for maintenance");

  gw.configStatus = 200;
  for (const std::string body : {"<html>", "", R"({"enabled":"yes"})", R"({"oidc":[1]})", "[]"}) {
    gw.config = body;
    d = FetchGatewayDiscovery(gw.url(), soon());
    ASSERT_FALSE(d) << body;
    EXPECT_TRUE(d.error().message.starts_with("parsing /auth/config: ")) << d.error().message;
  }

  d = FetchGatewayDiscovery("http://127.0.0.1:1", soon());
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message.starts_with("reaching gateway at http://127.0.0.1:1: "))
      << d.error().message;
  EXPECT_EQ(FetchGatewayDiscovery("gw.example.com", soon()).error().message,
            "--url must start with http:// or https://");
}

TEST(KeyLoginDiscovery, DeadlineEndsAStalledCall) {
  std::atomic<bool> release{false};
  TestHttpServer stalled([&](const TestRequest&, TestResponse& res) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    res.send(200, {}, "{}");
  });
  auto d = FetchGatewayDiscovery(stalled.baseURL(),
                                 std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  release = true;
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "reaching gateway at " + stalled.baseURL() + ": Get \"" +
                                   stalled.baseURL() + "/auth/config\": context deadline exceeded");
}

TEST(KeyLoginValidate, GatewayAnswers) {
  FakeGateway gw;
  EXPECT_TRUE(validateConsumerKey(gw.url() + "/v1/", kKey, soon()));
  EXPECT_EQ(gw.seen().back(), "/v1/models");
  EXPECT_EQ(gw.lastAuthorization, "Bearer " + kKey);

  gw.modelsStatus = 401;
  EXPECT_EQ(validateConsumerKey(gw.url() + "/v1", kKey, soon()).error().message,
            "invalid consumer key (gateway returned 401)");

  gw.modelsStatus = 403;
  gw.modelsBody = "\n " + std::string(3000, 'x');
  auto st = validateConsumerKey(gw.url() + "/v1", kKey, soon());
  ASSERT_FALSE(st);
  // The excerpt is the first 2048 bytes, trimmed afterwards.
  EXPECT_EQ(st.error().message, "validating key: HTTP 403: " + std::string(2046, 'x'));

  gw.modelsStatus = 302;  // a redirect without a Location is an answer of its own
  gw.modelsBody = "moved";
  EXPECT_EQ(validateConsumerKey(gw.url() + "/v1", kKey, soon()).error().message,
            "validating key: HTTP 302: moved");

  st = validateConsumerKey("http://127.0.0.1:1/v1", kKey, soon());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("validating key against gateway: "));
  // A key that would add header lines never reaches the wire.
  st = validateConsumerKey(gw.url() + "/v1", "zt_ai_x\r\nX-Injected: 1", soon());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("validating key against gateway: "));
}

TEST_F(KeyLoginTest, KeyShapeIsCheckedBeforeAnyCall) {
  FakeGateway gw;
  struct Case {
    std::string key, err;
  } cases[] = {
      {"  ", "consumer API key is required"},
      {"zt_admin_abc",
       "refusing zt_admin_\u2026 key \u2014 that is for portal/admin only; use a consumer key "
       "zt_ai_\u2026 (create one under Consumers, or via SSO login)"},
      {"ZT_AI_abc", "expected a consumer key starting with zt_ai_ (got a different prefix)"},
      {"sk-abc", "expected a consumer key starting with zt_ai_ (got a different prefix)"},
  };
  for (const auto& c : cases) {
    auto r = LoginWithConsumerKey(gw.url(), "", c.key, soon());
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().message, c.err);
  }
  EXPECT_TRUE(gw.seen().empty());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(KeyLoginTest, KeyLoginWritesTheCredentialsFile) {
  FakeGateway gw;
  auto r = LoginWithConsumerKey(gw.url() + "/", "", "  " + kKey + "\n", soon());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->ConsumerKey, kKey);
  EXPECT_EQ(gw.seen(), std::vector<std::string>{"/v1/models"});

  const std::string text = readFile(file());
  const std::string updated = decode::formatTime(r->Creds.UpdatedAt, 0);
  EXPECT_EQ(text,
            "{\n"
            "  \"gateway_url\": \"" +
                gw.url() +
                "\",\n"
                "  \"v1_base_url\": \"" +
                gw.url() +
                "/v1\",\n"
                "  \"method\": \"consumer_key\",\n"
                "  \"bearer\": \"" +
                kKey +
                "\",\n"
                "  \"expires_at\": \"0001-01-01T00:00:00Z\",\n"
                "  \"consumer_key\": \"" +
                kKey +
                "\",\n"
                "  \"updated_at\": \"" +
                updated +
                "\"\n"
                "}\n");
  EXPECT_TRUE(updated.ends_with("Z"));
  EXPECT_EQ(fileMode(file()), 0600u);
  EXPECT_EQ(fileMode(dir()), 0700u);
  EXPECT_EQ(fileMode(home_.path() + "/.config"), 0700u);

  // A refused key leaves the earlier login in place.
  gw.modelsStatus = 401;
  EXPECT_FALSE(LoginWithConsumerKey(gw.url(), "", kKey + "0", soon()));
  EXPECT_EQ(readFile(file()), text);
}

TEST_F(KeyLoginTest, LoginFromURLPicksTheMethod) {
  FakeGateway gw;
  // The key wins over any method word; a discovery without v1_base_url
  // validates at <url>/v1.
  auto r = LoginFromURL(gw.url(), "sso", kKey, false, true, soon());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Creds.Method, "consumer_key");
  EXPECT_EQ(r->Creds.V1BaseURL, gw.url() + "/v1");

  gw.config = R"({"v1_base_url":")" + gw.url() + R"(/api/v1","oidc":{"issuer":"https://idp"}})";
  r = LoginFromURL(gw.url(), "", kKey, false, true, soon());
  ASSERT_TRUE(r);
  EXPECT_EQ(gw.seen().back(), "/api/v1/models");
  EXPECT_EQ(Load()->V1BaseURL, gw.url() + "/api/v1");

  for (const std::string word : {"sso", " IdP ", "OIDC"}) {
    r = LoginFromURL(gw.url() + "/", word, "", false, true, soon());
    ASSERT_FALSE(r) << word;
    EXPECT_EQ(r.error().message,
              "this gateway has no OIDC SSO configured \u2014 use: zanto-ai login --url " +
                  gw.url() + " --key zt_ai_\u2026");
  }
  r = LoginFromURL(gw.url(), "Password", "", false, true, soon());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unknown login method \"password\" (use sso or key)");

  gw.configStatus = 500;
  EXPECT_FALSE(LoginFromURL(gw.url(), "key", kKey, false, true, soon()));
  EXPECT_EQ(gw.seen().back(), "/auth/config");  // nothing validated after a failed discovery
}

TEST_F(KeyLoginTest, SSOWordsGoToTheGatewaysIssuer) {
  std::atomic<int> discoveries{0};
  TestHttpServer idp([&](const TestRequest& req, TestResponse& res) {
    if (req.path() == "/.well-known/openid-configuration") ++discoveries;
    res.send(404, {}, "no");
  });
  FakeGateway gw;
  gw.config = R"({"oidc":{"issuer":")" + idp.baseURL() + R"(/","client_id":"cli"}})";
  for (const std::string word : {"sso", "IdP", " oidc "}) {
    auto r = LoginFromURL(gw.url(), word, "", false, true, soon());
    ASSERT_FALSE(r) << word;
    EXPECT_EQ(r.error().message,
              "discovery HTTP 404 for " + idp.baseURL() + "/.well-known/openid-configuration");
  }
  EXPECT_EQ(discoveries, 3);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST(KeyLoginPrompt, MethodChoice) {
  GatewayDiscovery withSSO;
  withSSO.OIDC = OIDCSettings{"https://idp", "cli", false};
  struct Case {
    std::string input, want;
  } cases[] = {
      {"\n", "sso"}, {"1\n", "sso"}, {" 2 \n", "key"}, {"KEY\n", "key"},
      {"", "sso"},   {"2", "key"},   {"3\n", "sso"},   {"keys\n", "sso"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream err;
    EXPECT_EQ(chooseMethodInteractive(withSSO, in, err), c.want) << quote(c.input);
    EXPECT_EQ(err.str(),
              "Gateway login methods:\n  1) SSO (redirect to IdP)\n"
              "  2) Consumer API key (zt_ai_\u2026)\nChoose [1/2] (default 1): ");
  }

  GatewayDiscovery without;
  without.OIDC = OIDCSettings{"https://idp", "", true};
  std::istringstream in("1\n");
  std::ostringstream err;
  EXPECT_EQ(chooseMethodInteractive(without, in, err), "key");
  EXPECT_EQ(err.str(),
            "Gateway has no SSO \u2014 logging in with a consumer API key (zt_ai_\u2026).\n"
            "(Admin keys zt_admin_\u2026 are for the portal/API only, not this login.)\n");
  EXPECT_EQ(in.tellg(), 0);  // nothing read
}

TEST(KeyLoginPrompt, ConsumerKeyPrompt) {
  std::istringstream in("  " + kKey + " \nrest\n");
  std::ostringstream err;
  auto k = promptConsumerKey(in, err);
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, kKey);
  EXPECT_EQ(err.str(), "Consumer API key (zt_ai_\u2026): ");

  std::istringstream blank("\n");
  EXPECT_EQ(*promptConsumerKey(blank, err), "");
  for (const std::string input : {"", "zt_ai_no_line_feed"}) {
    std::istringstream eof(input);
    auto r = promptConsumerKey(eof, err);
    ASSERT_FALSE(r) << input;
    EXPECT_TRUE(r.error().message.starts_with("reading api key: ")) << r.error().message;
  }
}

TEST_F(KeyLoginTest, CredentialsRoundTripAndClear) {
  // Loading before any login fails, and still creates the directory.
  auto missing = Load();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find(file()), std::string::npos) << missing.error().message;
  EXPECT_EQ(fileMode(dir()), 0700u);

  Credentials c;
  c.GatewayURL = "https://gw";
  c.Method = "sso";
  c.Issuer = "https://idp/<t>&";
  c.AccessToken = "at";
  c.IDToken = "it";
  c.RefreshToken = "rt";
  c.Bearer = "it";
  ASSERT_TRUE(parseRFC3339("2025-03-14T09:15:02.120Z", c.ExpiresAt));
  c.ExpiresAtOffsetSeconds = 3600;  // expiry set in a +01:00 zone keeps it
  ASSERT_TRUE(Save(c));
  const std::string text = readFile(file());
  EXPECT_NE(text.find("\"expires_at\": \"2025-03-14T10:15:02.12+01:00\""), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"issuer\": \"https://idp/\\u003ct\\u003e\\u0026\""), std::string::npos);
  EXPECT_EQ(text.find("consumer_key"), std::string::npos);

  auto back = Load();
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->Issuer, c.Issuer);
  EXPECT_EQ(back->RefreshToken, "rt");
  EXPECT_EQ(back->ExpiresAt, c.ExpiresAt);
  EXPECT_EQ(back->ExpiresAtOffsetSeconds, 3600);
  EXPECT_EQ(back->UpdatedAt, c.UpdatedAt);

  // A save replaces a file that was left readable by others.
  ::chmod(file().c_str(), 0644);
  ASSERT_TRUE(Save(c));
  EXPECT_EQ(fileMode(file()), 0600u);

  ASSERT_TRUE(Clear());
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_TRUE(Clear());  // twice is fine
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir()), {}), 0);
}

TEST_F(KeyLoginTest, DamagedCredentialsFileIsAnError) {
  std::filesystem::create_directories(dir());
  for (const std::string body :
       {"{", "[]", R"({"expires_at":"yesterday"})", R"({"bearer":5})", R"({"updated_at":1})"}) {
    std::ofstream(file(), std::ios::trunc) << body;
    EXPECT_FALSE(Load()) << body;
  }
  std::ofstream(file(), std::ios::trunc) << R"({"method":"sso","unknown":[1],"expires_at":null})";
  auto c = Load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Method, "sso");
  EXPECT_TRUE(isZero(c->ExpiresAt));
}

TEST_F(KeyLoginTest, HomeThatIsAFileFailsCleanly) {
  std::ofstream(home_.path() + "/.config") << "not a directory";
  auto p = credPath();
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().message.find("Not a directory"), std::string::npos) << p.error().message;
  Credentials c;
  EXPECT_FALSE(Save(c));
  EXPECT_FALSE(Clear());
}

}  // namespace
}  // namespace zanto::login
