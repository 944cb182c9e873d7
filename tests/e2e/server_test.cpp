// The gateway server through the real binary over real sockets: public
// endpoints, CORS, authentication answers, the portal files, hostile paths and
// requests, and the serve command's life cycle.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <regex>
#include <thread>

#include "support/gateway.hpp"

namespace zanto::testing {
namespace {

const std::string kMissingKey =
    "{\"error\":{\"code\":\"unauthorized\",\"message\":\"missing api key (Authorization: Bearer "
    "zt_ai_...)\",\"type\":\"invalid_request_error\"}}\n";
const std::string kInvalidKey =
    "{\"error\":{\"code\":\"unauthorized\",\"message\":\"invalid consumer key\",\"type\":\"invalid_"
    "request_error\"}}\n";
const std::string kInvalidBearer =
    "{\"error\":{\"code\":\"unauthorized\",\"message\":\"invalid bearer token\",\"type\":\"invalid_"
    "request_error\"}}\n";

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gw_ = Gateway::Start("sqlite").release();
    consumerKey_ = gw_->createConsumerKey("alice");
    adminKey_ = gw_->createAdminKey();
  }
  static void TearDownTestSuite() {
    delete gw_;
    gw_ = nullptr;
  }
  static Gateway* gw_;
  static std::string consumerKey_;
  static std::string adminKey_;
};
Gateway* ServerTest::gw_ = nullptr;
std::string ServerTest::consumerKey_;
std::string ServerTest::adminKey_;

TEST_F(ServerTest, PublicEndpoints) {
  auto h = httpGet(gw_->url("/healthz"));
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(h.header("Content-Type"), "application/json");

  HttpCall head;
  head.method = "HEAD";
  head.url = gw_->url("/healthz");
  auto hh = httpDo(head);
  EXPECT_EQ(hh.status, 200);
  EXPECT_EQ(hh.body, "");

  auto a = httpGet(gw_->url("/auth/config"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"enabled\":true,\"login_methods\":[\"consumer_key\"],\"oidc\":null,"
                    "\"public_base_url\":\"http://127.0.0.1:" +
                        std::to_string(gw_->port()) + "\",\"v1_base_url\":\"http://127.0.0.1:" +
                        std::to_string(gw_->port()) + "/v1\"}\n");
}

TEST_F(ServerTest, CorsOnEveryAnswerAndPreflightsBeforeAuth) {
  HttpCall pre;
  pre.method = "OPTIONS";
  pre.url = gw_->url("/v1/chat/completions");
  pre.headers = {"Origin: https://app.example.com"};
  auto r = httpDo(pre);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "https://app.example.com");
  EXPECT_EQ(r.header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(r.header("Vary"), "Origin");
  EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(r.header("Access-Control-Allow-Headers"),
            "Authorization, Content-Type, OpenAI-Organization, OpenAI-Project, api-key, x-api-key, "
            "x-request-id, anthropic-version");
  EXPECT_EQ(r.header("Access-Control-Expose-Headers"), "x-zanto-cache, x-zanto-tokens-saved");
  EXPECT_EQ(r.header("Access-Control-Max-Age"), "86400");

  pre.url = gw_->url("/admin/v1/anything");
  pre.headers = {};
  r = httpDo(pre);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(r.hasHeader("Access-Control-Allow-Credentials"));
  EXPECT_FALSE(r.hasHeader("Vary"));

  auto unauth = httpGet(gw_->url("/nowhere"), {"Origin: http://x"});
  EXPECT_EQ(unauth.status, 401);
  EXPECT_EQ(unauth.header("Access-Control-Allow-Origin"), "http://x");
}

TEST_F(ServerTest, ClientRoutesNeedAValidConsumerKey) {
  const std::string bearer = "Authorization: Bearer " + consumerKey_;
  struct Case {
    std::string method, path;
    std::vector<std::string> headers;
    long status;
    std::string body;
  } cases[] = {
      {"POST", "/healthz", {}, 401, kMissingKey},
      {"GET", "/nowhere", {}, 401, kMissingKey},
      {"GET", "/nowhere", {"Authorization: Bearer zt_ai_" + std::string(64, '0')}, 401, kInvalidKey},
      // The scheme name is case-insensitive.
      {"GET", "/nowhere", {"Authorization: bearer " + consumerKey_}, 404, "404 page not found\n"},
      {"GET", "/nowhere", {"Authorization: Bearer " + adminKey_}, 401, kInvalidKey},
      {"GET", "/nowhere", {bearer}, 404, "404 page not found\n"},
      {"GET", "/nowhere", {"api-key: " + consumerKey_}, 404, "404 page not found\n"},
      {"GET", "/nowhere", {"x-api-key: " + consumerKey_}, 404, "404 page not found\n"},
      // A gateway key wins over an upstream-style key presented beside it.
      {"GET", "/nowhere", {"Authorization: Bearer sk-upstream", "x-api-key: " + consumerKey_}, 404,
       "404 page not found\n"},
      {"POST", "/healthz", {bearer}, 404, "404 page not found\n"},
      {"GET", "/v1/chat/completions", {bearer}, 405, "Method Not Allowed\n"},
      {"DELETE", "/v1/models", {bearer}, 405, "Method Not Allowed\n"},
  };
  for (const auto& c : cases) {
    HttpCall call;
    call.method = c.method;
    call.url = gw_->url(c.path);
    call.headers = c.headers;
    auto r = httpDo(call);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
  }
  auto allow = httpGet(gw_->url("/v1/chat/completions"), {bearer});
  EXPECT_EQ(allow.header("Allow"), "POST");
  HttpCall del;
  del.method = "DELETE";
  del.url = gw_->url("/v1/models");
  del.headers = {bearer};
  EXPECT_EQ(httpDo(del).header("Allow"), "GET, HEAD");
}

TEST_F(ServerTest, AdminRoutesNeedAnAdminToken) {
  struct Case {
    std::vector<std::string> headers;
    long status;
    std::string body;
  } cases[] = {
      {{}, 401,
       "{\"error\":{\"code\":\"unauthorized\",\"message\":\"missing bearer token\",\"type\":\"invalid_"
       "request_error\"}}\n"},
      {{"Authorization: Bearer " + consumerKey_}, 401, kInvalidBearer},
      {{"Authorization: Bearer eyJhbGciOiJub25lIn0.eyJzdWIiOiJ4In0."}, 401, kInvalidBearer},
      {{"Authorization: Bearer " + adminKey_}, 200, "{\"providers\":null}\n"},
      {{"x-api-key: " + adminKey_}, 200, "{\"providers\":null}\n"},
  };
  for (const auto& c : cases) {
    auto r = httpGet(gw_->url("/admin/v1/providers"), c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(ServerTest, PortalFiles) {
  auto r = httpGet(gw_->url("/portal"));
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("Location"), "/portal/");
  EXPECT_EQ(r.body, "<a href=\"/portal/\">Moved Permanently</a>.\n\n");

  auto index = httpGet(gw_->url("/portal/"));
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(index.body.find("<title>Zanto AI</title>"), std::string::npos);
  EXPECT_NE(index.body.find("/portal/assets/"), std::string::npos);
  // Every asset the page references is served with its type.
  std::regex ref("/portal/(assets/[A-Za-z0-9._-]+)");
  int seen = 0;
  for (std::sregex_iterator it(index.body.begin(), index.body.end(), ref), end; it != end; ++it) {
    auto a = httpGet(gw_->url("/portal/" + (*it)[1].str()));
    EXPECT_EQ(a.status, 200) << (*it)[1];
    EXPECT_NE(a.header("Content-Type"), "application/octet-stream") << (*it)[1];
    ++seen;
  }
  EXPECT_GE(seen, 2);

  EXPECT_EQ(httpGet(gw_->url("/portal/index.html")).header("Location"), "./");
  EXPECT_EQ(httpGet(gw_->url("/portal/assets")).header("Location"), "assets/");
  auto listing = httpGet(gw_->url("/portal/assets/"));
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("<pre>\n<a href="), std::string::npos);
  auto missing = httpGet(gw_->url("/portal/dashboard/usage"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
}

// The portal may not be framed, sniffed or leak its address, and runs only
// its own scripts; without single sign-on it calls nothing but this origin.
TEST_F(ServerTest, PortalAnswersCarryTheBrowserSecurityHeaders) {
  const std::string policy =
      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src "
      "'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  auto index = httpGet(gw_->url("/portal/"));
  std::smatch icon;
  ASSERT_TRUE(std::regex_search(
      index.body, icon,
      std::regex("<link rel=\"icon\"[^>]*href=\"/portal/(assets/logo[^\"]*\\.svg)\"")))
      << index.body;
  const std::string paths[] = {"/portal/", "/portal/" + icon[1].str(), "/portal/assets/",
                               "/portal/no-such-file"};
  for (const auto& path : paths) {
    auto r = httpGet(gw_->url(path));
    EXPECT_EQ(r.header("Content-Security-Policy"), policy) << path;
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << path;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer") << path;
  }
  EXPECT_EQ(httpGet(gw_->url("/portal/" + icon[1].str())).header("Content-Type"), "image/svg+xml");
  // Inline script would be refused by the policy: the page has none.
  EXPECT_EQ(std::regex_search(index.body, std::regex("<script(?![^>]*\\bsrc=)")), false)
      << index.body;
}

TEST_F(ServerTest, HostilePathsAreRedirectedToTheirCanonicalForm) {
  struct Case {
    std::string target;
    std::string location;
  } cases[] = {
      {"//admin/v1/providers", "/admin/v1/providers"},
      {"/portal/../admin/v1/providers", "/admin/v1/providers"},
      {"/portal/%2e%2e/admin/v1/providers?x=1", "/admin/v1/providers?x=1"},
      {"/v1/./models", "/v1/models"},
      {"/portal/assets/../../../etc/passwd", "/etc/passwd"},
  };
  for (const auto& c : cases) {
    auto resp = rawExchange(gw_->port(), "GET " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(resp.rfind("HTTP/1.1 301 Moved Permanently\r\n", 0), 0u) << c.target << resp;
    EXPECT_NE(resp.find("\r\nLocation: " + c.location + "\r\n"), std::string::npos) << c.target << resp;
  }
  auto badEscape = rawExchange(gw_->port(), "GET /v1/%zz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(badEscape.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << badEscape;
}

TEST_F(ServerTest, MalformedRequestsGetAnAnswerAndTheServerKeepsServing) {
  auto garbage = rawExchange(gw_->port(), "NOT HTTP AT ALL\r\n\r\n");
  EXPECT_EQ(garbage.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << garbage;
  auto binary = rawExchange(gw_->port(), std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
  EXPECT_EQ(binary.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << binary;
  std::string huge = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n";
  auto big = rawExchange(gw_->port(), huge);
  EXPECT_EQ(big.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << big.substr(0, 100);
  auto badLength = rawExchange(gw_->port(), "POST /v1/embeddings HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n");
  EXPECT_EQ(badLength.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << badLength;
  // Two requests on one connection, pipelined.
  auto two = rawExchange(gw_->port(),
                         "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz HTTP/1.1\r\nHost: "
                         "x\r\nConnection: close\r\n\r\n");
  size_t first = two.find("{\"status\":\"ok\"}");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(two.find("{\"status\":\"ok\"}", first + 1), std::string::npos);
  EXPECT_EQ(httpGet(gw_->url("/healthz")).status, 200);
}

TEST_F(ServerTest, SlowHeadersAreCutOff) {
  // A client that never finishes its headers is disconnected after the
  // header limit (10 s), not held forever.
  auto start = std::chrono::steady_clock::now();
  auto out = rawExchange(gw_->port(), "GET /healthz HTTP/1.1\r\nHost: x\r\n", 30000);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out, "");
  EXPECT_LT(waited, std::chrono::seconds(25));
  EXPECT_EQ(httpGet(gw_->url("/healthz")).status, 200);
}

TEST(ServeCommand, LifecycleAndErrors) {
  auto gw = Gateway::Start("sqlite");
  ASSERT_TRUE(gw);
  EXPECT_EQ(gw->stop(), 0);
  auto log = gw->stderrText();
  EXPECT_TRUE(std::regex_search(
      log, std::regex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} INFO zanto-ai listening addr=:" +
                      std::to_string(gw->port()) + "\n$")))
      << log;

  auto flags = runZanto({"serve", "--port", "9"});
  EXPECT_EQ(flags.status, 2);
  EXPECT_EQ(flags.err.rfind("flag provided but not defined: -port\nUsage of serve:\n", 0), 0u);

  TempDir dir;
  ProcessOptions noKey;
  noKey.unsetEnv = {"ZANTO_AI_MASTER_KEY"};
  auto cfg = dir.write("c.yaml", "server: {port: 1}\nstore: {driver: sqlite, path: " +
                                     dir.file("gw.db") + "}\n");
  auto r = runZanto({"serve", "--config", cfg, "extra", "words"}, noKey);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: ZANTO_AI_MASTER_KEY is required to encrypt or decrypt provider secrets\n");
}

TEST(ServeCommand, PortInUse) {
  auto gw = Gateway::Start("sqlite");
  ASSERT_TRUE(gw);
  TempDir dir;
  auto cfg = dir.write("c.yaml", "server: {port: " + std::to_string(gw->port()) +
                                     "}\nstore: {driver: sqlite, path: " + dir.file("gw.db") + "}\n");
  ProcessOptions o;
  o.env["ZANTO_AI_MASTER_KEY"] = kTestMasterKey;
  auto r = runZanto({"serve", "--config", cfg}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "server error: listen tcp :" + std::to_string(gw->port()) +
                       ": bind: address already in use\n");
}

TEST(ServeCommand, SecondSignalDuringShutdownIsAbsorbed) {
  auto gw = Gateway::Start("sqlite");
  ASSERT_TRUE(gw);
  ::kill(gw->pid(), SIGINT);
  ::kill(gw->pid(), SIGINT);
  EXPECT_EQ(gw->stop(), 0);
}

}  // namespace
}  // namespace zanto::testing
