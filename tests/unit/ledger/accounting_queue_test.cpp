// The group-commit queue of accounting writes.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <thread>

#include "ledger/accounting.hpp"
#include "store/db.hpp"
#include "support/temp_dir.hpp"

namespace zanto::ledger {
namespace {

// Joining the pool drains what was pushed only when nothing waits for a batch.
const QueueLimits kAtOnce{.batchDelay = std::chrono::milliseconds(0)};

store::AccountingOp event(const std::string& req) {
  store::UsageEvent e;
  e.ConsumerID = "c";
  e.Verdict = "allowed";
  e.RequestID = req;
  return e;
}

TEST(AccountingQueue, CommitsEverythingPushedFromManyThreadsInOrder) {
  testing::TempDir dir;
  auto st = store::Open("sqlite", dir.file("gw.db"), "");
  ASSERT_TRUE(st);
  boost::asio::thread_pool pool(1);
  AccountingQueue q(**st, pool, kAtOnce);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        std::vector<store::AccountingOp> ops{event("t" + std::to_string(t) + "-" + std::to_string(i))};
        ops.push_back(store::RollupIncrement{"c", "2025-01-01", 2, 1, 0, 0});
        q.push(std::move(ops));
      }
    });
  }
  for (auto& t : threads) t.join();
  pool.join();  // what shutdown does: the queue is drained
  EXPECT_EQ(q.pending(), 0u);
  auto page = (*st)->ListUsageEventsPage(store::UsageEventFilter{}, 1, 0);
  EXPECT_EQ(page->total, 2000);
  auto r = (*st)->GetRollup("c", "2025-01-01");
  EXPECT_EQ(r->RequestsUsed, 2000);
  EXPECT_EQ(r->TokensUsed, 4000);
}

TEST(AccountingQueue, ALoneWriteIsCommittedAfterTheBatchDelay) {
  testing::TempDir dir;
  auto st = store::Open("sqlite", dir.file("gw.db"), "");
  ASSERT_TRUE(st);
  boost::asio::thread_pool pool(1);
  QueueLimits l;
  l.batchDelay = std::chrono::milliseconds(50);
  AccountingQueue q(**st, pool, l);
  store::AccountingOp op = store::RollupIncrement{"alice", "2026-12-01", 0, 1, 0, 0};
  q.push({op});
  EXPECT_EQ(q.pending(), 1u);
  for (int i = 0; i < 400 && q.pending() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(q.pending(), 0u);
  EXPECT_EQ((*st)->GetRollup("alice", "2026-12-01")->RequestsUsed, 1);
  pool.join();
}

TEST(AccountingQueue, AFailingWriteLosesOnlyItself) {
  testing::TempDir dir;
  auto st = store::Open("sqlite", dir.file("gw.db"), "");
  ASSERT_TRUE(st);
  {
    auto raw = store::db::openSQLite(dir.file("gw.db"));
    auto lease = (*raw)->acquire();
    ASSERT_TRUE((*lease)->execScript(
        "CREATE TRIGGER no_poison BEFORE INSERT ON usage_events WHEN NEW.request_id = 'poison' "
        "BEGIN SELECT RAISE(ABORT, 'poisoned'); END;"));
  }
  boost::asio::thread_pool pool(1);
  AccountingQueue q(**st, pool, kAtOnce);
  q.push({event("a"), event("poison"), event("b")});
  pool.join();
  auto events = (*st)->ListUsageEvents(store::UsageEventFilter{}, 10);
  ASSERT_EQ(events->size(), 2u);
}

}  // namespace
}  // namespace zanto::ledger
