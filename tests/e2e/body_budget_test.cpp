// Request bodies against the real binary over real sockets: credentials are
// checked on the headers before any body byte is read, and what bodies being
// read may hold is bounded per caller and in all.

#include <gtest/gtest.h>

#include <thread>

#include "support/gateway.hpp"

namespace zanto::testing {
namespace {

bool startsWith(const std::string& s, const std::string& p) {
  return s.rfind(p, 0) == 0;
}

// Headers of a POST announcing a body that is never sent.
std::string announce(const std::string& path, const std::string& auth, size_t length,
                     const std::string& extra = "") {
  std::string h = "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
                  "Content-Length: " + std::to_string(length) + "\r\n" + extra;
  if (!auth.empty()) h += "Authorization: Bearer " + auth + "\r\n";
  return h + "\r\n";
}

TEST(BodyChecks, CredentialsAreCheckedBeforeAnyBodyByte) {
  auto gw = Gateway::Start("sqlite");
  std::string consumer = gw->createConsumerKey("alice");
  std::string admin = gw->createAdminKey();
  const std::string expect = "Expect: 100-continue\r\n";
  const std::string openAI = "{\"error\":{\"code\":\"unauthorized\",\"message\":\"";
  const std::string anthropic = "{\"error\":{\"message\":\"";
  struct Case {
    std::string path, auth, extra, shape, message;
  } cases[] = {
      {"/v1/chat/completions", "", "", openAI, "missing api key (Authorization: Bearer zt_ai_...)"},
      {"/v1/responses", admin, "", openAI, "invalid consumer key"},
      {"/v1/messages", "zt_ai_" + std::string(64, '0'), "", anthropic, "invalid consumer key"},
      {"/healthz", "", "Origin: https://app.example\r\n", openAI, "missing api key"},
      {"/admin/v1/providers", "", "", openAI, "missing bearer token"},
      {"/admin/v1/providers", consumer, expect, openAI, "invalid bearer token"},
      {"/admin/v1/consumers", "not-a-token", "", openAI, "invalid bearer token"},
  };
  for (const auto& c : cases) {
    // 32 MiB announced, none sent: the answer must come from the headers.
    RawClient client(gw->port(), announce(c.path, c.auth, 32 << 20, c.extra));
    ASSERT_TRUE(client.readUntil(c.message, 5000)) << c.path << " " << client.received();
    const auto& r = client.received();
    EXPECT_TRUE(startsWith(r, "HTTP/1.1 401 Unauthorized\r\n")) << r;
    EXPECT_NE(r.find(c.shape + c.message), std::string::npos) << r;
    EXPECT_EQ(r.find("100 Continue"), std::string::npos) << r;
    if (!c.extra.empty() && c.extra != expect)
      EXPECT_NE(r.find("Access-Control-Allow-Origin: https://app.example\r\n"), std::string::npos)
          << r;
  }
  // A valid admin credential is asked for its body, and the check is not
  // run again for it.
  RawClient ok(gw->port(), announce("/admin/v1/providers", admin, 2, expect));
  ASSERT_TRUE(ok.readUntil("HTTP/1.1 100 Continue\r\n\r\n")) << ok.received();
  RawClient next(gw->port(), announce("/admin/v1/consumers", admin, 34, "Connection: close\r\n") +
                                 R"({"id":"bob","name":"Bob"})" + std::string(9, ' '));
  next.readToEnd();
  EXPECT_TRUE(startsWith(next.received(), "HTTP/1.1 201 Created\r\n")) << next.received();
}

TEST(BodyChecks, BodiesBeingReadAreBoundedPerCallerAndInAll) {
  auto gw = Gateway::Start("sqlite");
  std::vector<std::string> keys;
  for (int i = 1; i <= 5; ++i) keys.push_back(gw->createConsumerKey("c" + std::to_string(i)));
  std::string admin = gw->createAdminKey();
  const std::string expect = "Expect: 100-continue\r\n";
  const size_t big = 32 << 20;
  std::vector<std::unique_ptr<RawClient>> holders;
  auto hold = [&](const std::string& key) {
    holders.push_back(std::make_unique<RawClient>(
        gw->port(), announce("/v1/chat/completions", key, big, expect)));
    return holders.back()->readUntil("HTTP/1.1 100 Continue\r\n\r\n", 5000);
  };
  auto refused = [&](const std::string& path, const std::string& key, const std::string& message) {
    RawClient c(gw->port(), announce(path, key, big, expect));
    EXPECT_TRUE(c.readUntil(message, 5000)) << path << " " << c.received();
    EXPECT_TRUE(startsWith(c.received(), "HTTP/1.1 503 Service Unavailable\r\n")) << c.received();
    EXPECT_NE(c.received().find("Retry-After: 1\r\n"), std::string::npos) << c.received();
    EXPECT_EQ(c.received().find("100 Continue"), std::string::npos);
    return c.received();
  };
  // One caller's bodies hold at most 64 MiB.
  ASSERT_TRUE(hold(keys[0]));
  ASSERT_TRUE(hold(keys[0]));
  auto r =
      refused("/v1/chat/completions", keys[0], "too many request bodies of this caller in flight");
  EXPECT_NE(r.find("\"code\":\"service_unavailable\""), std::string::npos) << r;
  // All bodies together hold at most 256 MiB.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(hold(keys[i]));
    ASSERT_TRUE(hold(keys[i]));
  }
  r = refused("/v1/messages", keys[4], "the gateway is reading too many request bodies");
  EXPECT_NE(r.find("\"type\":\"error\"}"), std::string::npos) << r;
  refused("/admin/v1/providers", admin, "the gateway is reading too many request bodies");
  // A client that leaves gives its share back.
  holders.front()->close();
  bool admitted = false;
  for (int i = 0; i < 50 && !admitted; ++i) {
    RawClient c(gw->port(), announce("/v1/chat/completions", keys[4], big, expect));
    admitted = c.readUntil("HTTP/1.1 100 Continue\r\n\r\n", 5000);
    if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(admitted);
}

}  // namespace
}  // namespace zanto::testing
