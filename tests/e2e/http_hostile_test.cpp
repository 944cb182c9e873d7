// The real binary against hostile clients over real sockets: fields too large
// to store, header injection through the path, redirects off the origin,
// request smuggling, 100-continue without a valid key, over-long targets, and
// the listen host.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/gateway.hpp"

namespace zanto::testing {
namespace {

bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// A connection that sends in steps, for exchanges with an interim answer.
class Socket {
 public:
  explicit Socket(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  ~Socket() { ::close(fd_); }
  void send(const std::string& s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Reads until `needle` arrived (true), or the peer closed or went quiet.
  bool readUntil(const std::string& needle, int quietMs = 5000) {
    while (data_.find(needle) == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, quietMs) <= 0) return false;
      char buf[8192];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  const std::string& received() const { return data_; }

 private:
  int fd_;
  std::string data_;
};

class HttpHostileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gw_ = Gateway::Start("sqlite").release();
    consumerKey_ = gw_->createConsumerKey("alice");
  }
  static void TearDownTestSuite() {
    delete gw_;
    gw_ = nullptr;
  }
  static std::string get(const std::string& target, const std::string& extra = "") {
    return rawExchange(gw_->port(),
                       "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n");
  }
  static Gateway* gw_;
  static std::string consumerKey_;
};
Gateway* HttpHostileTest::gw_ = nullptr;
std::string HttpHostileTest::consumerKey_;

TEST_F(HttpHostileTest, FieldsTooLargeToStoreAre431AndTheProcessLives) {
  std::string big(70000, 'a');
  for (std::string field : {"X-Big: " + big, "Authorization: Bearer " + big}) {
    auto r = get("/healthz", field + "\r\n");
    EXPECT_TRUE(startsWith(r, "HTTP/1.1 431 Request Header Fields Too Large\r\n")) << r.substr(0, 80);
  }
  // With a valid key, or the body (and its trailer) would not be read.
  auto trailer = rawExchange(gw_->port(),
                             "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                             "chunked\r\nAuthorization: Bearer " + consumerKey_ +
                                 "\r\n\r\n2\r\n{}\r\n0\r\nX-T: " + big + "\r\n\r\n");
  EXPECT_TRUE(startsWith(trailer, "HTTP/1.1 431 ")) << trailer.substr(0, 80);
  EXPECT_EQ(httpGet(gw_->url("/healthz")).status, 200);
}

TEST_F(HttpHostileTest, RedirectsNeverLeaveTheOrigin) {
  auto backslash = get("/x/../%5Cevil.example/");
  EXPECT_TRUE(startsWith(backslash, "HTTP/1.1 301 Moved Permanently\r\n")) << backslash;
  EXPECT_NE(backslash.find("\r\nLocation: /%5Cevil.example/\r\n"), std::string::npos) << backslash;
}

TEST_F(HttpHostileTest, PathsCannotInjectHeadersAndLongOnesAre414) {
  auto injected = get("//%0D%0ASet-Cookie:%20pwn=1");
  EXPECT_TRUE(startsWith(injected, "HTTP/1.1 400 Bad Request\r\n")) << injected;
  EXPECT_EQ(injected.find("Set-Cookie"), std::string::npos) << injected;

  // A path too long to be echoed in a Location field.
  auto longPath = get("//" + std::string(20000, 'a'));
  EXPECT_TRUE(startsWith(longPath, "HTTP/1.1 414 Request URI Too Long\r\n")) << longPath.substr(0, 80);
  auto noHost = rawExchange(gw_->port(), "GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(startsWith(noHost, "HTTP/1.1 400 Bad Request\r\n")) << noHost;
}

TEST_F(HttpHostileTest, ASmuggledRequestBehindAnUnframedBodyIsNeverServed) {
  auto r = rawExchange(gw_->port(),
                       "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"
                       "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(startsWith(r, "HTTP/1.1 400 Bad Request\r\n")) << r;
  EXPECT_EQ(r.find("status"), std::string::npos) << r;
}

TEST_F(HttpHostileTest, AKeyIsCheckedBeforeTheBodyIsAskedFor) {
  const std::string head =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 2\r\nExpect: 100-continue\r\n";
  struct Case {
    std::string auth;
    std::string message;
  } refused[] = {
      {"", "missing api key (Authorization: Bearer zt_ai_...)"},
      {"Authorization: Bearer zt_ai_" + std::string(64, '0') + "\r\n", "invalid consumer key"},
  };
  for (const auto& c : refused) {
    Socket s(gw_->port());
    s.send(head + c.auth + "\r\n");
    ASSERT_TRUE(s.readUntil("\"type\":\"invalid_request_error\"}}\n")) << s.received();
    EXPECT_TRUE(startsWith(s.received(), "HTTP/1.1 401 Unauthorized\r\n")) << s.received();
    EXPECT_NE(s.received().find("{\"error\":{\"code\":\"unauthorized\",\"message\":\"" + c.message),
              std::string::npos)
        << s.received();
    EXPECT_EQ(s.received().find("100 Continue"), std::string::npos);
  }
  Socket s(gw_->port());
  s.send(head + "Authorization: Bearer " + consumerKey_ + "\r\n\r\n");
  ASSERT_TRUE(s.readUntil("HTTP/1.1 100 Continue\r\n\r\n")) << s.received();
  s.send("{}");
  EXPECT_TRUE(s.readUntil("model is required")) << s.received();
}

TEST(ServeCommand, ListensOnTheConfiguredHost) {
  auto gw = Gateway::Start("sqlite");
  ASSERT_TRUE(gw);
  TempDir dir;
  ProcessOptions o;
  o.env["ZANTO_AI_MASTER_KEY"] = kTestMasterKey;
  struct Case {
    std::string host, error;
  } cases[] = {
      {"127.0.0.1", "server error: listen tcp 127.0.0.1:" + std::to_string(gw->port()) +
                        ": bind: address already in use\n"},
      {"::1", "server error: listen tcp [::1]:" + std::to_string(gw->port()) +
                  ": bind: address already in use\n"},
  };
  for (const auto& c : cases) {
    auto cfg = dir.write("c.yaml", "server: {host: \"" + c.host + "\", port: " + std::to_string(gw->port()) +
                                       "}\nstore: {driver: sqlite, path: " + dir.file("gw.db") + "}\n");
    auto r = runZanto({"serve", "--config", cfg}, o);
    EXPECT_EQ(r.status, 1) << c.host;
    EXPECT_EQ(r.err, c.error) << c.host;
  }
}

}  // namespace
}  // namespace zanto::testing
