// The credential failover policy, driven through scripted attempts without
// sockets.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "server/failover.hpp"

namespace zanto::server {
namespace {

namespace asio = boost::asio;

// One credential's script: "nokey" (the key cannot be decrypted), "down" (the
// call gets no answer), "cancel" (the client goes away during the call) or an
// upstream status.
struct Case {
  const char* name;
  int attempts;
  std::vector<std::string> script;
  bool blameKept;
  FailoverResult::Kind kind;
  int credential;                     // of the result
  std::vector<std::string> failures;  // "i:reason", in order
  int calls;                          // upstream calls made
};

using Kind = FailoverResult::Kind;

const Case kCases[] = {
    {"RetryableThenSuccess", 3, {"429", "200"}, false, Kind::Final, 1, {"0:upstream status 429"}, 2},
    {"AllRetryableLastPassesThrough", 3, {"503", "503", "503"}, false, Kind::Final, 2,
     {"0:upstream status 503", "1:upstream status 503"}, 3},
    {"KeptAnswerBlamesLastTried", 2, {"503", "down"}, false, Kind::Kept, 1,
     {"0:upstream status 503", "1:connection refused"}, 2},
    {"KeptAnswerBlamesItsCredential", 2, {"503", "down"}, true, Kind::Kept, 0,
     {"0:upstream status 503", "1:connection refused"}, 2},
    {"ClientErrorIsFinalAtOnce", 3, {"400", "200"}, false, Kind::Final, 0, {}, 1},
    {"SingleAttemptPassesRetryable", 1, {"503", "200"}, false, Kind::Final, 0, {}, 1},
    {"AttemptLimitLeavesTheRestUntried", 3, {"down", "down", "down", "200", "200"}, false,
     Kind::AllFailed, -1, {"0:connection refused", "1:connection refused", "2:connection refused"}, 3},
    {"UndecryptableKeysFailWithoutCalls", 2, {"nokey", "nokey"}, false, Kind::AllFailed, -1,
     {"0:cipher: message authentication failed", "1:cipher: message authentication failed"}, 0},
    {"UndecryptableKeyThenSuccess", 2, {"nokey", "200"}, false, Kind::Final, 1,
     {"0:cipher: message authentication failed"}, 1},
    {"CancelledCallStopsWithoutBlame", 3, {"cancel", "200"}, false, Kind::Cancelled, 0, {}, 1},
};

class FailoverPolicy : public ::testing::TestWithParam<Case> {};

TEST_P(FailoverPolicy, ChoosesAndRecords) {
  const Case& c = GetParam();
  asio::io_context ioc;
  asio::cancellation_signal cancel;
  std::vector<std::string> failures;
  int calls = 0;
  FailoverHooks h;
  h.attempts = c.attempts;
  h.blameKeptAnswer = c.blameKept;
  h.key = [&](int i) -> Result<std::string> {
    if (c.script.at(i) == "nokey") return fail("cipher: message authentication failed");
    return "key-" + std::to_string(i);
  };
  h.call = [&](int i, std::string key) -> asio::awaitable<Result<UpstreamAnswer>> {
    ++calls;
    EXPECT_EQ(key, "key-" + std::to_string(i));
    const std::string& s = c.script.at(i);
    if (s == "down") co_return fail("connection refused");
    if (s == "cancel") {
      cancel.emit(asio::cancellation_type::terminal);
      co_return fail("context canceled");
    }
    UpstreamAnswer a;
    a.status = std::stoi(s);
    a.body = "body-" + std::to_string(i);
    co_return a;
  };
  h.credentialFailed = [&](int i, const std::string& why) {
    failures.push_back(std::to_string(i) + ":" + why);
  };
  std::optional<FailoverResult> result;
  // Cancellation is seen as a value here, as the policy sees it.
  auto run = [](FailoverHooks hooks) -> asio::awaitable<FailoverResult> {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return co_await runFailover(std::move(hooks));
  };
  asio::co_spawn(ioc, run(std::move(h)),
                 asio::bind_cancellation_slot(cancel.slot(),
                                              [&](std::exception_ptr e, FailoverResult r) {
                                                ASSERT_FALSE(e);
                                                result = std::move(r);
                                              }));
  ioc.run();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind, c.kind);
  EXPECT_EQ(result->credential, c.credential);
  EXPECT_EQ(failures, c.failures);
  EXPECT_EQ(calls, c.calls);
  if (c.kind == Kind::Kept) {
    // The kept answer is the last retryable one, whoever is blamed for it.
    EXPECT_EQ(result->answer.status, 503);
    EXPECT_EQ(result->answer.body, "body-0");
  }
  if (c.kind == Kind::Final) {
    EXPECT_EQ(result->answer.body, "body-" + std::to_string(c.credential));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FailoverPolicy, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zanto::server
