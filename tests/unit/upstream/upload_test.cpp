// Request bodies too large to leave with the headers: an upstream that stops
// taking them must not hold the call forever, and one that takes them slowly
// must not be cut off.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "support/body_sink.hpp"
#include "upstream/client.hpp"

namespace zanto::upstream {
namespace {

namespace asio = boost::asio;
using testing::BodyPace;
using testing::BodySink;
using namespace std::chrono_literals;

// Far more than the socket buffers of both ends hold.
const std::string kBigBody = std::string(16 << 20, 'x');
// Guards against a hang; the calls under test end long before.
constexpr auto kHangGuard = 60s;

class Upload : public ::testing::Test {
 protected:
  Upload() : work_(asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  ~Upload() override {
    client_.reset();
    work_.reset();
    thread_.join();
  }

  template <class T>
  std::optional<T> run(asio::awaitable<T> aw) {
    auto f = asio::co_spawn(ioc_, std::move(aw), asio::use_future);
    if (f.wait_for(kHangGuard) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

  Client& client() {
    if (!client_) {
      ClientOptions o;
      o.bodyIdleTimeout = 500ms;
      client_ = std::make_unique<Client>(ioc_, o);
    }
    return *client_;
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::unique_ptr<Client> client_;
};

TEST_F(Upload, AnUpstreamThatStopsTakingTheBodyEndsTheCall) {
  BodySink sink([](const std::string&) { return BodyPace{.never = true}; });
  const Target t{"p", "openai_compatible", sink.baseURL()};
  const std::string want = "upstream request failed: Post \"" + sink.baseURL() +
                           "/chat/completions\": timeout sending request body";

  auto f = run(client().Forward(t, "k", "/chat/completions", kBigBody, ""));
  ASSERT_TRUE(f) << "the call hung";
  ASSERT_FALSE(*f);
  EXPECT_EQ(f->error().message, want);

  auto s = run(client().Stream(t, "k", "/chat/completions", kBigBody, ""));
  ASSERT_TRUE(s) << "the call hung";
  ASSERT_FALSE(*s);
  EXPECT_EQ(s->error().message, want);
  EXPECT_EQ(sink.stalled(), 2);
}

TEST_F(Upload, AnUpstreamTakingTheBodySlowlyIsNotCutOff) {
  // Each pause is below the limit, the whole upload well above it.
  BodySink sink([](const std::string&) { return BodyPace{.chunk = 1 << 20, .pause = 150ms}; });
  const Target t{"p", "openai_compatible", sink.baseURL()};
  auto f = run(client().Forward(t, "k", "/chat/completions", kBigBody, ""));
  ASSERT_TRUE(f) << "the call hung";
  ASSERT_TRUE(*f) << f->error().message;
  EXPECT_EQ((*f)->status, 200);
  EXPECT_EQ(sink.answered(), 1);
}

}  // namespace
}  // namespace zanto::upstream
