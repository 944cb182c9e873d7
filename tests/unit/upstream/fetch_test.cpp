// Plain GETs through the asynchronous fetcher against a scripted server:
// redirects, statuses, the body limit, the overall deadline.

#include "upstream/fetch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "support/test_http_server.hpp"

namespace zanto::upstream {
namespace {

namespace asio = boost::asio;
using zanto::testing::TestHttpServer;
using zanto::testing::TestRequest;
using zanto::testing::TestResponse;

class FetchTest : public ::testing::Test {
 protected:
  FetchTest()
      : work_(asio::make_work_guard(ioc_)),
        server_([this](const TestRequest& req, TestResponse& res) { answer(req, res); }) {
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~FetchTest() override {
    fetcher_.reset();
    work_.reset();
    ioc_.stop();
    thread_.join();
  }

  void answer(const TestRequest& req, TestResponse& res) {
    const std::string p = req.path();
    if (p == "/keys") return res.send(200, {}, "{\"keys\":[]}");
    if (p == "/moved") return res.send(302, {{"Location", "/keys"}}, "");
    if (p == "/moved/twice") return res.send(301, {{"Location", "../moved"}}, "");
    if (p == "/loop") return res.send(307, {{"Location", "/loop"}}, "");
    if (p == "/to-ftp") return res.send(302, {{"Location", "ftp://example.com/keys"}}, "");
    if (p == "/broken") return res.send(503, {}, "  down for maintenance \n");
    if (p == "/big") return res.send(200, {}, std::string(101, 'x'));
    if (p == "/slow") {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return res.send(200, {}, "late");
    }
    res.send(404, {}, "");
  }

  Result<std::string> get(const std::string& url, std::size_t maxBody = 100) {
    return asio::co_spawn(ioc_, fetcher_->Get(url, maxBody), asio::use_future).get();
  }
  std::string base() const { return server_.baseURL(); }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  TestHttpServer server_;
  std::unique_ptr<Fetcher> fetcher_ =
      std::make_unique<Fetcher>(ioc_, FetchOptions{.totalTimeout = std::chrono::milliseconds(500)});
  std::thread thread_;
};

TEST_F(FetchTest, AnswersAndErrors) {
  struct Case {
    std::string url, body, err;  // err empty: success with body
  } cases[] = {
      {base() + "/keys", "{\"keys\":[]}", ""},
      {base() + "/moved", "{\"keys\":[]}", ""},
      {base() + "/moved/twice", "{\"keys\":[]}", ""},
      {base() + "/loop", "", "GET " + base() + "/loop: stopped after 10 redirects"},
      {base() + "/to-ftp", "",
       "GET " + base() + "/to-ftp: redirect to \"ftp://example.com/keys\": only http and https"},
      {base() + "/broken", "", "GET " + base() + "/broken: HTTP 503: \"down for maintenance\""},
      {base() + "/missing", "", "GET " + base() + "/missing: HTTP 404"},
      {base() + "/big", "", "GET " + base() + "/big: response body exceeds 100 bytes"},
      {base() + "/slow", "", "GET " + base() + "/slow: timed out after 500ms"},
      {"file:///etc/passwd", "",
       "GET \"file:///etc/passwd\": only http and https URLs are supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = get(c.url);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.body);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message.substr(0, c.err.size()), c.err) << got.error().message;
    }
  }
}

TEST_F(FetchTest, OperationOutlivingTheFetcherFailsCleanly) {
  auto pending = asio::co_spawn(ioc_, fetcher_->Get(base() + "/slow", 100), asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  fetcher_.reset();
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "GET " + base() + "/slow: upstream client closed");
}

}  // namespace
}  // namespace zanto::upstream
