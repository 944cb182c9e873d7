// A cache purge against the cache writes still queued: no answer given before
// the purge is held or stored after it, on either store.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <optional>
#include <thread>

#include "ledger/accounting.hpp"
#include "store/db.hpp"
#include "support/pg_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zanto::server {
namespace {

using namespace ledger;

class CachePurge : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgres") {
      if (testing::pgTestDSN().empty()) GTEST_SKIP() << "ZANTO_TEST_PG_DSN is not set";
      pg_.emplace();
    }
    auto s = store::Open(GetParam(), dir_.file("gw.db"), pg_ ? pg_->dsn() : "");
    ASSERT_TRUE(s) << s.error().message;
    st_ = std::move(*s);
    config::ExactCacheConfig cfg;
    cfg.Enabled = true;
    cfg.DefaultTTL = std::chrono::hours(1);
    cfg.EmbeddingsTTL = std::chrono::hours(1);
    cache_ = std::make_shared<ResponseCache>(cfg, *st_);
    auto counters = std::make_shared<QuotaCounters>();
    // Nothing is committed before close(): every write stays queued.
    QueueLimits held;
    held.batchDelay = std::chrono::hours(1);
    queue_ = std::make_unique<AccountingQueue>(*st_, pool_, held, counters, cache_);
    acct_ = std::make_unique<Accounting>(*st_, *vault_, *cache_, *queue_, 3, counters);
  }
  void TearDown() override {
    if (queue_) queue_->close();
    pool_.join();
    acct_.reset();
    queue_.reset();
    if (st_) (void)st_->Close();
  }

  RequestMeta answered() {
    RequestMeta m;
    m.start = now();
    m.requestID = "req_" + std::to_string(++seq_);
    m.consumerID = "alice";
    // Distinct times on either side of a purge.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return stamped(m);
  }
  void commit(const RequestMeta& m, const std::string& key) {
    shaping::Usage u;
    u.Prompt = 3;
    u.Completion = 4;
    acct_->commitSuccess(
        m, model_, {.usage = u, .cached = Success::Cached{key, R"({"answer":")" + key + "\"}"}});
  }
  bool stored(const std::string& key) {
    auto got = st_->GetCacheEntry(key, "alice");
    EXPECT_TRUE(got) << got.error().message;
    return got && got->found;
  }

  testing::TempDir dir_;
  std::optional<testing::PgTestDatabase> pg_;
  std::unique_ptr<store::Store> st_;
  std::optional<vault::Vault> vault_ = *vault::Vault::New(std::string(32, 'k'), 1);
  std::shared_ptr<ResponseCache> cache_;
  boost::asio::thread_pool pool_{1};
  std::unique_ptr<AccountingQueue> queue_;
  std::unique_ptr<Accounting> acct_;
  store::Model model_{.ID = "m", .ProviderID = "p"};
  int seq_ = 0;
};

TEST_P(CachePurge, LeavesNoAnswerGivenBeforeItBehind) {
  auto queuedBefore = answered();
  commit(queuedBefore, "k1");
  ASSERT_TRUE(cache_->held("k1", "alice", now()));
  // Answered before the purge, its writes queued only after it.
  auto answeredBefore = answered();

  auto purged = cache_->purge();
  ASSERT_TRUE(purged) << purged.error().message;
  EXPECT_FALSE(cache_->held("k1", "alice", now()));
  EXPECT_FALSE(cache_->mayHold("k1", now()));

  commit(answeredBefore, "k2");
  EXPECT_FALSE(cache_->mayHold("k2", now()));
  auto after = answered();
  commit(after, "k3");
  EXPECT_TRUE(cache_->held("k3", "alice", now()));

  queue_->close();
  EXPECT_FALSE(stored("k1"));
  EXPECT_FALSE(stored("k2"));
  EXPECT_TRUE(stored("k3"));
  // Only the cache writes were dropped: every request is in the usage log.
  auto page = st_->ListUsageEventsPage(store::UsageEventFilter{}, 10, 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 3);
  auto again = cache_->purge();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 1);
}

INSTANTIATE_TEST_SUITE_P(Drivers, CachePurge, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace zanto::server
