// `zanto-ai login --sso` and `zanto-ai auth oidc check` through the built
// binary, against a real gateway and the fake identity provider. Each login
// runs under its own temporary HOME; the browser is a stand-in `xdg-open`
// that records the URL, and the test plays the browser's part.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "support/fake_idp.hpp"
#include "support/files.hpp"
#include "support/gateway.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zanto::testing {
namespace {

namespace bj = boost::json;

// Builds the gateway's auth section trusting the given issuer; prefer_id_token appears only when
// asked.
std::string oidcYaml(const std::string& issuer, bool preferIDToken) {
  return "auth:\n  enabled: true\n  oidc:\n    issuer: \"" + issuer +
         "\"\n    audience: zanto-admin\n    portal_client_id: portal\n" +
         (preferIDToken ? "    prefer_id_token: true\n" : "");
}

// One `zanto-ai` run in the background with its own HOME. Standard error goes
// to a file, so the printed authorisation URL can be read while it waits.
class CliRun {
 public:
  explicit CliRun(std::vector<std::string> args) {
    dir_.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$ZT_OPENED\"\n");
    chmod(dir_.file("bin/xdg-open").c_str(), 0755);
    ProcessOptions o;
    o.env["HOME"] = home();
    o.env["ZT_ERR"] = dir_.file("stderr");
    o.env["ZT_OPENED"] = dir_.file("opened");
    o.env["PATH"] = dir_.file("bin") + ":" + std::string(std::getenv("PATH"));
    o.timeoutSeconds = 60;
    // sh execs the binary with standard error sent to a file, where err() can read the printed URL
    // while the login is still waiting; "$0" is ZANTO_BINARY and "$@" the arguments.
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$ZT_ERR\"",
                                  ZANTO_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    // Runs on its own thread so the constructor returns while the login waits for the callback;
    // argv and options are copied into the task.
    done_ = std::async(std::launch::async, [argv, o] { return runProcess(argv, o); });
  }
  std::string home() const { return dir_.file("home"); }
  std::string err() const { return readFile(dir_.file("stderr")); }
  std::string opened() const { return readFile(dir_.file("opened")); }
  std::string credentials() const {
    return readFile(home() + "/.config/zanto/ai/credentials.json");
  }

  // The authorisation URL once it was printed; empty when the run ended first.
  std::string authURL() {
    static const std::regex line("visit:\n  (\\S+)\n");
    for (int i = 0; i < 400; ++i) {
      std::smatch m;
      std::string e = err();
      if (std::regex_search(e, m, line)) return m[1].str();
      if (done_.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) return {};
    }
    return {};
  }
  ProcessResult finish() {
    // Blocks until the run ends; standard error is then taken from the file, since the process's
    // own stream was redirected there.
    auto r = done_.get();
    r.err = err();
    return r;
  }
  // A separate, synchronous run under the same HOME, reading the credentials the login stored.
  ProcessResult whoami() const {
    ProcessOptions o;
    o.env["HOME"] = home();
    return runZanto({"whoami"}, o);
  }

 private:
  // Declared before done_, so done_ is destroyed first and its wait for the task ends before the
  // directory goes away.
  TempDir dir_;
  std::future<ProcessResult> done_;
};

// The browser: the provider's page redirects back to the loopback callback.
HttpResult browse(const std::string& authURL, const std::string& stateOverride = "") {
  // The provider answers the authorisation URL with a redirect whose Location is the CLI's
  // loopback callback.
  std::string loc = httpGet(authURL).header("Location");
  if (!stateOverride.empty())
    loc = std::regex_replace(loc, std::regex("state=[^&]*"), "state=" + stateOverride);
  return httpGet(loc);
}

class CliSSO : public ::testing::Test {
 protected:
  void start(bool preferIDToken) {
    // A gateway on sqlite configured to trust the fake provider's issuer.
    gw_ = Gateway::Start("sqlite", oidcYaml(idp_.issuer(), preferIDToken));
    ASSERT_TRUE(gw_);
  }
  std::string jwt(const std::string& user) const {
    // An RS256 token signed with the fake provider's RSA key, using the same zanto-admin value the
    // gateway config names as audience, so the gateway can verify it.
    return idp_.mint(FakeIdP::kRSAKey, "RS256", idp_.claims("zanto-admin", user, user));
  }
  FakeIdP idp_{"/realms/corp"};
  std::unique_ptr<Gateway> gw_;
};

TEST_F(CliSSO, LoginStoresTokensAndMintsAUsableKey) {
  start(false);
  const std::string access = jwt("alice");
  idp_.setTokenResponse({{"access_token", access},
                         {"id_token", "opaque-id"},
                         {"refresh_token", "rt-1"},
                         {"token_type", "Bearer"},
                         {"expires_in", 3600}});
  // The gateway URL is given with a trailing slash; the output and stored URLs show it without.
  CliRun run({"login", "--url", gw_->url() + "/", "--sso"});
  std::string url = run.authURL();
  ASSERT_FALSE(url.empty()) << run.err();
  auto page = browse(url);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Zanto AI login OK"), std::string::npos);
  auto r = run.finish();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(run.opened(), url + "\n");  // the browser was started on the printed URL

  auto creds = bj::parse(run.credentials()).as_object();
  const std::string key(creds["consumer_key"].as_string());
  ASSERT_EQ(key.rfind("zt_ai_", 0), 0u);
  // The report shows the key's first 16 characters followed by an ellipsis.
  EXPECT_EQ(r.out, "logged in to " + gw_->url() +
                       "\nmethod: sso\ncredentials: ~/.config/zanto/ai/credentials.json\n"
                       "consumer key ready (" +
                       key.substr(0, 16) +
                       "\u2026) \u2014 use with plugin install / OpenAI-compatible clients\n");
  EXPECT_EQ(creds["gateway_url"].as_string(), gw_->url());
  EXPECT_EQ(creds["v1_base_url"].as_string(), gw_->url() + "/v1");
  EXPECT_EQ(creds["method"].as_string(), "sso");
  EXPECT_EQ(creds["issuer"].as_string(), idp_.issuer());
  EXPECT_EQ(creds["client_id"].as_string(), "portal");
  EXPECT_EQ(creds["access_token"].as_string(), access);
  EXPECT_EQ(creds["id_token"].as_string(), "opaque-id");
  EXPECT_EQ(creds["refresh_token"].as_string(), "rt-1");
  EXPECT_EQ(creds["bearer"].as_string(), access);

  // The minted key alone is accepted on the OpenAI-compatible model listing.
  auto models = httpGet(gw_->url("/v1/models"), {"Authorization: Bearer " + key});
  EXPECT_EQ(models.status, 200) << models.body;
  // Signing in for a key makes nobody an administrator.
  EXPECT_EQ(httpGet(gw_->url("/admin/v1/consumers"), {"Authorization: Bearer " + access}).status,
            403);

  auto who = run.whoami();
  EXPECT_EQ(who.status, 0);
  EXPECT_NE(who.out.find("method:     sso\n"), std::string::npos) << who.out;
  // whoami masks the key as its first 12 characters, an ellipsis and its last 4.
  EXPECT_NE(
      who.out.find("consumer:   " + key.substr(0, 12) + "\u2026" + key.substr(key.size() - 4)),
      std::string::npos)
      << who.out;
}

TEST_F(CliSSO, BrowserAndKeyOptions) {
  start(false);
  // No id or refresh token in this response, only the access token.
  idp_.setTokenResponse({{"access_token", jwt("bob")}, {"token_type", "Bearer"}});

  // --no-browser: nothing is started, the URL is printed and the login waits.
  CliRun noBrowser({"login", "--url", gw_->url(), "--sso", "--no-browser", "--no-key"});
  std::string url = noBrowser.authURL();
  ASSERT_FALSE(url.empty()) << noBrowser.err();
  EXPECT_NE(noBrowser.err().find("Opening browser for SSO\u2026\nIf it does not open, visit:\n  "),
            std::string::npos);
  // Gives a wrongly started browser time to record itself before asserting that none did.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(noBrowser.opened(), "");
  EXPECT_EQ(browse(url).status, 200);
  auto r = noBrowser.finish();
  ASSERT_EQ(r.status, 0) << r.err;
  // --no-key: tokens only.
  EXPECT_EQ(r.out.find("consumer key ready"), std::string::npos) << r.out;
  auto creds = bj::parse(noBrowser.credentials()).as_object();
  EXPECT_FALSE(creds.contains("consumer_key"));
  // Without a minted key the bearer stored is the access token.
  EXPECT_EQ(creds["bearer"], creds["access_token"]);
  EXPECT_NE(
      noBrowser.whoami().out.find("consumer:   (none \u2014 SSO without minted key, or re-login)"),
      std::string::npos);
}

// A request without the login's state (any local process can find the port)
// is refused and the login waits on; the provider's own refusal ends it,
// printed with its control characters escaped.
TEST_F(CliSSO, RefusedCallbacksEndTheLoginWithNothingSaved) {
  start(false);
  idp_.failAuthorize("access_denied", "User \x1b[31mcancelled\r\nerror: fake");
  // --method IdP takes the same browser login path as --sso.
  CliRun run({"login", "--url", gw_->url(), "--method", "IdP"});
  std::string url = run.authURL();
  ASSERT_FALSE(url.empty()) << run.err();
  // A callback with another state is answered with 400 and the login keeps waiting, so the real
  // URL can still be browsed afterwards.
  auto forged = browse(url, "forged");
  EXPECT_EQ(forged.status, 400);
  EXPECT_EQ(forged.body, "state mismatch\n");
  auto page = browse(url);
  EXPECT_EQ(page.status, 400);
  EXPECT_EQ(page.body, "access_denied\n");
  auto r = run.finish();
  EXPECT_EQ(r.status, 1);
  // The provider's description is printed with its escape, carriage return and line feed
  // characters escaped, so it cannot inject terminal codes or a fake error line.
  EXPECT_TRUE(r.err.ends_with(
      "error: oauth error: access_denied (User \\x1b[31mcancelled\\r\\nerror: fake)\n"))
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(run.credentials(), "");
  // The login ended before any token exchange was attempted.
  EXPECT_EQ(idp_.tokenRequests(), 0);
}

TEST_F(CliSSO, MintingRefusedLeavesTheLoginSaved) {
  start(false);
  // An opaque access token: the gateway cannot verify it, so minting fails.
  CliRun run({"login", "--url", gw_->url(), "--sso"});
  std::string url = run.authURL();
  ASSERT_FALSE(url.empty()) << run.err();
  browse(url);
  auto r = run.finish();
  EXPECT_EQ(r.status, 1);
  // Exit status 1 even though the tokens were stored; whoami below still reports the SSO login
  // with no consumer key.
  EXPECT_NE(r.err.find("error: login saved, but issuing consumer key failed: HTTP 401: "),
            std::string::npos)
      << r.err;
  auto who = run.whoami();
  EXPECT_EQ(who.status, 0) << who.err;
  EXPECT_NE(who.out.find("method:     sso\n"), std::string::npos);
  EXPECT_NE(who.out.find("issuer:     " + idp_.issuer() + "\n"), std::string::npos);
  EXPECT_NE(who.out.find("consumer:   (none \u2014 SSO without minted key, or re-login)"),
            std::string::npos)
      << who.out;
}

TEST_F(CliSSO, PreferIDTokenMintsWithTheIDToken) {
  start(true);
  const std::string id = jwt("carol");
  // The access token is opaque and the ID token a verifiable JWT; with prefer_id_token the ID
  // token becomes the bearer used to mint.
  idp_.setTokenResponse(
      {{"access_token", "opaque-access"}, {"id_token", id}, {"token_type", "Bearer"}});
  CliRun run({"login", "--url", gw_->url(), "--sso"});
  std::string url = run.authURL();
  ASSERT_FALSE(url.empty()) << run.err();
  browse(url);
  auto r = run.finish();
  ASSERT_EQ(r.status, 0) << r.err;
  auto creds = bj::parse(run.credentials()).as_object();
  EXPECT_EQ(creds["bearer"].as_string(), id);
  EXPECT_EQ(creds["access_token"].as_string(), "opaque-access");
  auto key = std::string(creds["consumer_key"].as_string());
  EXPECT_EQ(httpGet(gw_->url("/v1/models"), {"Authorization: Bearer " + key}).status, 200);
}

TEST(CliAuthCheck, PrintsTheDocumentAndItsErrors) {
  FakeIdP idp("/realms/acme");
  // The issuer is given with a trailing slash, which the issuer field echoes while the endpoints
  // lack it; the JSON keys come out in alphabetical order.
  auto r = runZanto({"auth", "oidc", "check", "--issuer", idp.issuer() + "/"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"authorization_endpoint\": \"" + idp.issuer() +
                       "/authorize\",\n  \"issuer\": \"" + idp.issuer() +
                       "/\",\n  \"notes\": [\n    \"Generic OIDC discovery succeeded.\"\n  ],\n"
                       "  \"ok\": true,\n  \"provider\": \"oidc\",\n  \"token_endpoint\": \"" +
                       idp.issuer() + "/token\"\n}\n");

  FakeIdP entra("/login.microsoftonline.com/t1/v2.0");
  r = runZanto({"auth", "oidc", "check", "--issuer=" + entra.issuer()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"Use tenant-specific issuer: https://login.microsoftonline.com/"
                       "\\u003ctenant-id\\u003e/v2.0\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"provider\": \"microsoft_entra_id\""), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"auth", "oidc"}, 1, "usage: zanto-ai auth oidc check --issuer <url>\n"},
      {{"auth"}, 1, "usage: zanto-ai auth oidc check --issuer <url>\n"},
      {{"auth", "oidc", "check"}, 1, "error: --issuer is required\n"},
      {{"auth", "oidc", "check", "--issuer", "http://127.0.0.1:" + std::to_string(freePort())},
       1,
       ""},
  };
  for (const auto& c : cases) {
    auto res = runZanto(c.args);
    EXPECT_EQ(res.status, c.status) << c.args.size();
    if (!c.err.empty()) EXPECT_EQ(res.err, c.err);
    EXPECT_EQ(res.out, "");
  }
  // A discovery answer of 404 is reported with the full well-known URL that was requested.
  idp.setDiscoveryStatus(404);
  r = runZanto({"auth", "oidc", "check", "--issuer", idp.issuer()});
  EXPECT_EQ(r.err, "error: discovery HTTP 404 for " + idp.issuer() +
                       "/.well-known/openid-configuration\n");
}

}  // namespace
}  // namespace zanto::testing
