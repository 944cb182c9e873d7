// `zanto-ai login --key`, `whoami` and `logout` through the built binary
// against a real gateway, always under a temporary HOME.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/cli_home.hpp"
#include "support/gateway.hpp"

namespace zanto::testing {
namespace {

class CliLogin : public CliHomeTest {
 protected:
  static void SetUpTestSuite() { gw_ = Gateway::Start("sqlite").release(); }
  static void TearDownTestSuite() {
    delete gw_;
    gw_ = nullptr;
  }

  std::string credFile() const { return home_.path() + "/.config/zanto/ai/credentials.json"; }

  static Gateway* gw_;
};

Gateway* CliLogin::gw_ = nullptr;

TEST_F(CliLogin, KeyLoginWhoamiLogout) {
  const std::string key = gw_->createConsumerKey("dev-login");
  ASSERT_EQ(key.size(), 70u);
  auto r = run({"login", "--url", " " + gw_->url() + "/// ", "--key", key, "--sso"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "logged in to " + gw_->url() +
                       "\n"
                       "method: consumer_key\n"
                       "credentials: ~/.config/zanto/ai/credentials.json\n"
                       "consumer key ready (" +
                       key.substr(0, 16) +
                       "\u2026) \u2014 use with plugin install / OpenAI-compatible clients\n");

  const std::string file = read(credFile());
  EXPECT_NE(file.find("\"method\": \"consumer_key\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"bearer\": \"" + key + "\""), std::string::npos);
  EXPECT_NE(file.find("\"consumer_key\": \"" + key + "\""), std::string::npos);
  EXPECT_NE(file.find("\"expires_at\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_EQ(file.find("_token"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(credFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  r = run({"whoami", "extra", "--ignored"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "gateway:    " + gw_->url() + "\nv1:         " + gw_->url() +
                       "/v1\n"
                       "method:     consumer_key\n"
                       "consumer:   " +
                       key.substr(0, 12) + "\u2026" + key.substr(66) + "\n");
  EXPECT_EQ(r.out.find(key), std::string::npos);  // never the whole key

  for (int i = 0; i < 2; ++i) {
    r = run({"logout"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "logged out (credentials cleared)\n");
  }
  r = run({"whoami"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: not logged in (open " + credFile() + ": ")) << r.err;
}

TEST_F(CliLogin, RefusedKeysSaveNothing) {
  const std::string unknown = "zt_ai_" + std::string(64, 'f');
  const std::string url = gw_->url();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"login", "--url", url, "--key", unknown},
       "error: invalid consumer key (gateway returned 401)\n"},
      {{"login", "--url", url, "--key", "zt_admin_" + std::string(64, 'a')},
       "error: refusing zt_admin_\u2026 key \u2014 that is for portal/admin only; use a consumer "
       "key zt_ai_\u2026 (create one under Consumers, or via SSO login)\n"},
      {{"login", "--url", url, "--key", "ZT_AI_abc"},
       "error: expected a consumer key starting with zt_ai_ (got a different prefix)\n"},
      {{"login", "--url", url, "--sso"},
       "error: this gateway has no OIDC SSO configured \u2014 use: zanto-ai login --url " + url +
           " --key zt_ai_\u2026\n"},
      {{"login", "--url", url, "--method", "password"},
       "error: unknown login method \"password\" (use sso or key)\n"},
      {{"login", "--url", "HTTP://localhost:8088"},
       "error: --url must start with http:// or https://\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[4 % c.args.size()];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(credFile()));
}

TEST_F(CliLogin, UsageAndFlagErrors) {
  auto r = run({"login", "--url", "  "});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "usage: zanto-ai login --url http://localhost:8088 [--sso|--key zt_ai_...]\n");
  r = run({"login", "--bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("bogus"), std::string::npos) << r.err;
  r = run({"login", "-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("SSO only: store IdP tokens without minting zt_ai_"), std::string::npos)
      << r.err;
}

TEST_F(CliLogin, InteractiveKeyWhenTheGatewayHasNoSSO) {
  const std::string key = gw_->createConsumerKey("dev-prompt");
  auto r = runWithInput("  " + key + "  \n", {"login", "--url", gw_->url()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "Gateway has no SSO \u2014 logging in with a consumer API key (zt_ai_\u2026).\n"
            "(Admin keys zt_admin_\u2026 are for the portal/API only, not this login.)\n"
            "Consumer API key (zt_ai_\u2026): ");
  EXPECT_TRUE(r.out.starts_with("logged in to " + gw_->url() + "\nmethod: consumer_key\n"));

  // End of input before a line feed is a read error; the earlier login stays.
  r = runWithInput(key, {"login", "--url", gw_->url(), "--method", "key"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("Consumer API key (zt_ai_\u2026): error: reading api key: EOF\n"))
      << r.err;
  EXPECT_TRUE(std::filesystem::exists(credFile()));
}

TEST_F(CliLogin, WhoamiShowsAnSSOLogin) {
  std::filesystem::create_directories(home_.path() + "/.config/zanto/ai");
  std::ofstream(credFile()) << R"({
  "gateway_url": "https://gw.example.com",
  "method": "sso",
  "issuer": "https://idp.example.com",
  "client_id": "zanto-cli",
  "access_token": "secret-access",
  "bearer": "secret-access",
  "expires_at": "2025-03-14T10:15:02.987+01:00",
  "consumer_key": "zt_ai_short",
  "updated_at": "2025-03-14T08:15:02Z"
}
)";
  auto r = run({"whoami"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "gateway:    https://gw.example.com\n"
            "method:     sso\n"
            "issuer:     https://idp.example.com\n"
            "client_id:  zanto-cli\n"
            "expires:    2025-03-14T09:15:02Z\n"
            "consumer:   zt_ai_short\n");

  std::ofstream(credFile(), std::ios::trunc) << R"({"method":" ","bearer":"x"})";
  r = run({"whoami"});
  EXPECT_EQ(r.out,
            "method:     unknown\n"
            "consumer:   (none \u2014 SSO without minted key, or re-login)\n");

  std::ofstream(credFile(), std::ios::trunc) << "{not json";
  r = run({"whoami"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("error: not logged in (")) << r.err;
}

}  // namespace
}  // namespace zanto::testing
