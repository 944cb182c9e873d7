// The accounting queue when the database fails: writes wait and are retried
// while the database is unreachable, bad writes are given up at once and
// logged, memory stays bounded, and closing gives up (and logs) only what it
// cannot write in time.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <thread>

#include "ledger/accounting.hpp"
#include "support/temp_dir.hpp"

namespace zanto::ledger {
namespace {

using Op = store::AccountingOp;

Op event(const std::string& req) {
  store::UsageEvent e;
  e.ConsumerID = "c";
  e.Verdict = "allowed";
  e.RequestID = req;
  return e;
}

Op rollup(int64_t tokens) { return store::RollupIncrement{"c", "2025-01-01", tokens, 1, 0, 0}; }

// The real SQLite store behind a switch that makes the database unreachable,
// and an optional write that the database refuses.
class FlakySink final : public AccountingSink {
 public:
  explicit FlakySink(store::Store& st) : store_(st) {}
  Status apply(const std::vector<Op>& ops) override {
    ++applies;
    if (down) return fail(downText);
    for (const auto& op : ops) {
      const auto* e = std::get_if<store::UsageEvent>(&op);
      if (e && e->RequestID == "poison") return fail(badText);
    }
    return store_.ApplyAccounting(ops);
  }
  Status probe() override {
    if (down) return fail(downText);
    return ok();
  }

  std::atomic<bool> down{false};
  std::atomic<int> applies{0};
  std::string downText = "server closed the connection unexpectedly";
  std::string badText = "ERROR: duplicate key value violates unique constraint (SQLSTATE 23505)";

 private:
  store::Store& store_;
};

QueueLimits fast() {
  QueueLimits l;
  l.batchDelay = std::chrono::milliseconds(0);
  l.firstBackoff = std::chrono::milliseconds(5);
  l.maxBackoff = std::chrono::milliseconds(20);
  l.closeBound = std::chrono::milliseconds(200);
  return l;
}

bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

struct Fixture {
  Fixture() {
    auto s = store::Open("sqlite", dir.file("gw.db"), "");
    if (!s) throw std::runtime_error(s.error().message);
    st = std::move(*s);
  }
  std::vector<std::string> requestIDs() {
    auto ev = st->ListUsageEvents(store::UsageEventFilter{}, 1000);
    std::vector<std::string> out;
    for (auto it = ev->rbegin(); it != ev->rend(); ++it) out.push_back(it->RequestID);
    return out;
  }
  testing::TempDir dir;
  std::unique_ptr<store::Store> st;
};

// The drivers' codes (their tables are in the store tests) decide; the text
// of a failure plays no part.
TEST(WriteFailure, TellsADatabaseFailureFromABadWrite) {
  struct Case {
    ErrorCode code;
    WriteFailure want;
  };
  const Case cases[] = {
      {ErrorCode::Unavailable, WriteFailure::Retry}, {ErrorCode::Conflict, WriteFailure::GiveUp},
      {ErrorCode::Invalid, WriteFailure::GiveUp},    {ErrorCode::NotFound, WriteFailure::GiveUp},
      {ErrorCode::Internal, WriteFailure::Unknown},
  };
  for (const auto& c : cases) {
    // A text that reads like an outage does not make a bad write retried.
    Error e{"server closed the connection unexpectedly", c.code};
    EXPECT_EQ(classifyWriteFailure(e), c.want) << static_cast<int>(c.code);
  }
}

TEST(AccountingRetry, WritesWaitForAnUnreachableDatabaseAndGoInOnceItIsBack) {
  Fixture f;
  auto sink = std::make_unique<FlakySink>(*f.st);
  FlakySink& flaky = *sink;
  boost::asio::thread_pool pool(1);
  AccountingQueue q(std::move(sink), pool, fast());
  flaky.down = true;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 50; ++i) q.push({event("r" + std::to_string(i)), rollup(2)});
  ASSERT_TRUE(eventually([&] { return q.waiting() && flaky.applies >= 3; }));
  EXPECT_EQ(q.pending(), 100u);
  flaky.down = false;
  ASSERT_TRUE(eventually([&] { return q.pending() == 0; }));
  pool.join();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("accounting store unavailable; keeping writes to retry"), std::string::npos) << log;
  EXPECT_NE(log.find("queued writes resumed"), std::string::npos) << log;
  EXPECT_EQ(log.find("given up"), std::string::npos) << log;
  // Everything, once, in the order pushed.
  auto ids = f.requestIDs();
  ASSERT_EQ(ids.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ids[i], "r" + std::to_string(i));
  EXPECT_EQ(f.st->GetRollup("c", "2025-01-01")->RequestsUsed, 50);
  EXPECT_EQ(f.st->GetRollup("c", "2025-01-01")->TokensUsed, 100);
}

TEST(AccountingRetry, ABadWriteIsGivenUpAtOnceAndLoggedWithItsContent) {
  struct Case {
    std::string name;
    std::string badText;  // what the database says about the bad write
  };
  const Case cases[] = {
      {"constraint", "ERROR: duplicate key value violates unique constraint (SQLSTATE 23505)"},
      // An unknown text while the database still answers: the write is at fault.
      {"unknown text", "poisoned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto sink = std::make_unique<FlakySink>(*f.st);
    sink->badText = c.badText;
    boost::asio::thread_pool pool(1);
    ::testing::internal::CaptureStderr();
    const uint64_t givenUpBefore = AccountingQueue::givenUp();
    {
      AccountingQueue q(std::move(sink), pool, fast());
      auto bad = event("poison");
      std::get<store::UsageEvent>(bad).ModelID = "gpt-x";
      std::get<store::UsageEvent>(bad).TotalTokens = 42;
      q.push({event("a"), bad, event("b")});
      pool.join();
      EXPECT_EQ(q.pending(), 0u);
      EXPECT_FALSE(q.waiting());
    }
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(AccountingQueue::givenUp() - givenUpBefore, 1u);  // what the metrics show
    EXPECT_EQ(f.requestIDs(), (std::vector<std::string>{"a", "b"}));
    EXPECT_NE(log.find("accounting write given up"), std::string::npos) << log;
    for (const char* field : {"write=usage_event", "request_id=poison", "model_id=gpt-x", "total_tokens=42"})
      EXPECT_NE(log.find(field), std::string::npos) << field << "\n" << log;
  }
}

TEST(AccountingRetry, AnUnknownFailureOfAnUnreachableDatabaseWaits) {
  Fixture f;
  auto sink = std::make_unique<FlakySink>(*f.st);
  FlakySink& flaky = *sink;
  flaky.downText = "something the driver never said before";
  boost::asio::thread_pool pool(1);
  AccountingQueue q(std::move(sink), pool, fast());
  flaky.down = true;
  q.push({event("a")});
  ASSERT_TRUE(eventually([&] { return q.waiting(); }));
  flaky.down = false;
  ASSERT_TRUE(eventually([&] { return q.pending() == 0; }));
  EXPECT_EQ(f.requestIDs(), (std::vector<std::string>{"a"}));
  pool.join();
}

TEST(AccountingRetry, MemoryStaysBoundedAndTheOverflowIsLogged) {
  Fixture f;
  auto sink = std::make_unique<FlakySink>(*f.st);
  FlakySink& flaky = *sink;
  QueueLimits l = fast();
  l.highWaterBytes = 20 * sizeof(Op);
  l.maxBytes = 40 * sizeof(Op);
  boost::asio::thread_pool pool(1);
  AccountingQueue q(std::move(sink), pool, l);
  flaky.down = true;
  ::testing::internal::CaptureStderr();
  const uint64_t givenUpBefore = AccountingQueue::givenUp();
  for (int i = 0; i < 60; ++i) q.push({event("r" + std::to_string(i))});
  size_t kept = q.pending();
  EXPECT_EQ(AccountingQueue::givenUp() - givenUpBefore, 60 - kept);
  EXPECT_GT(kept, 20u);
  EXPECT_LT(kept, 40u);
  flaky.down = false;
  ASSERT_TRUE(eventually([&] { return q.pending() == 0; }));
  std::string log = ::testing::internal::GetCapturedStderr();
  // Said once when it crossed the mark, not once per write.
  auto first = log.find("accounting writes waiting");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("accounting writes waiting", first + 1), std::string::npos) << log;
  // Every write refused for lack of room is named.
  EXPECT_NE(log.find("reason=\"accounting queue full\""), std::string::npos) << log;
  EXPECT_NE(log.find("request_id=r59"), std::string::npos) << log;
  EXPECT_EQ(f.requestIDs().size(), kept);
  pool.join();
}

TEST(AccountingRetry, ClosingWritesWhatItCanAndLogsWhatItGivesUp) {
  for (bool comesBack : {false, true}) {
    SCOPED_TRACE(comesBack ? "database comes back while closing" : "database stays away");
    Fixture f;
    auto sink = std::make_unique<FlakySink>(*f.st);
    FlakySink& flaky = *sink;
    QueueLimits l = fast();
    l.closeBound = std::chrono::milliseconds(comesBack ? 5000 : 100);
    boost::asio::thread_pool pool(2);
    auto q = std::make_unique<AccountingQueue>(std::move(sink), pool, l);
    flaky.down = true;
    q->push({event("a"), rollup(5)});
    q->push({event("b")});
    ASSERT_TRUE(eventually([&] { return q->waiting(); }));
    // What shutdown does: join the store pool (it must not wait for the
    // database), then close the queue.
    pool.join();
    std::thread back;
    if (comesBack) {
      back = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        flaky.down = false;
      });
    }
    ::testing::internal::CaptureStderr();
    q.reset();
    std::string log = ::testing::internal::GetCapturedStderr();
    if (back.joinable()) back.join();
    if (comesBack) {
      EXPECT_EQ(f.requestIDs(), (std::vector<std::string>{"a", "b"}));
      EXPECT_EQ(log.find("given up"), std::string::npos) << log;
    } else {
      EXPECT_TRUE(f.requestIDs().empty());
      EXPECT_NE(log.find("accounting store unreachable at shutdown"), std::string::npos) << log;
      EXPECT_NE(log.find("request_id=a"), std::string::npos) << log;
      EXPECT_NE(log.find("request_id=b"), std::string::npos) << log;
      EXPECT_NE(log.find("write=usage_rollup consumer_id=c window_start=2025-01-01 tokens=5"),
                std::string::npos)
          << log;
    }
  }
}

TEST(AccountingRetry, AHoldIsReleasedOnlyOnceItsWritesAreIn) {
  Fixture f;
  auto sink = std::make_unique<FlakySink>(*f.st);
  FlakySink& flaky = *sink;
  boost::asio::thread_pool pool(1);
  AccountingQueue q(std::move(sink), pool, fast());
  flaky.down = true;
  auto hold = std::make_shared<int>(1);
  std::weak_ptr<int> watch = hold;
  q.push({event("a"), rollup(1)}, std::move(hold));
  ASSERT_TRUE(eventually([&] { return q.waiting(); }));
  EXPECT_FALSE(watch.expired());
  flaky.down = false;
  ASSERT_TRUE(eventually([&] { return watch.expired(); }));
  // By the time the hold is gone, the writes are readable.
  EXPECT_EQ(f.requestIDs(), (std::vector<std::string>{"a"}));
  pool.join();
}

}  // namespace
}  // namespace zanto::ledger
