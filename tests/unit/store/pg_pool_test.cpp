// The PostgreSQL connection pool, seen from the server's side.

#include <atomic>
#include <thread>

#include "store_fixture.hpp"

namespace zanto::store::test {
namespace {

using zanto::testing::PgTestDatabase;

class PgPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (zanto::testing::pgTestDSN().empty())
      GTEST_SKIP() << "ZANTO_TEST_PG_DSN is not set (scripts/with-postgres sets it)";
    db_.emplace();
    auto admin = db::openPostgres(zanto::testing::pgTestDSN());
    ASSERT_TRUE(admin) << admin.error().message;
    admin_ = std::move(*admin);
  }

  // Server processes attached to the test database (the admin connection is
  // on another database).
  int64_t backends() {
    int64_t n = -1;
    auto st = admin_->query("SELECT count(*) FROM pg_stat_activity WHERE datname = $1",
                            {db_->name()}, [&](const db::Row& r) { n = r.int64(0); });
    EXPECT_TRUE(st) << st.error().message;
    return n;
  }
  // Disconnections finish asynchronously on the server.
  bool waitForBackends(int64_t want) {
    for (int i = 0; i < 200; ++i) {
      if (backends() == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void terminateAll() {
    auto st =
        admin_->query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1",
                      {db_->name()}, [](const db::Row&) {});
    ASSERT_TRUE(st) << st.error().message;
    ASSERT_TRUE(waitForBackends(0));
  }

  std::optional<PgTestDatabase> db_;
  std::unique_ptr<db::Database> admin_;
};

TEST_F(PgPoolTest, AtMostTenOpenAndFiveKeptIdle) {
  auto d = db::openPostgres(db_->dsn());
  ASSERT_TRUE(d);
  std::vector<db::Lease> leases;
  for (int i = 0; i < 10; ++i) {
    auto l = (*d)->acquire();
    ASSERT_TRUE(l) << l.error().message;
    leases.push_back(std::move(*l));
  }
  EXPECT_TRUE(waitForBackends(10));

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto l = (*d)->acquire();
    EXPECT_TRUE(l);
    got = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(got.load()) << "an eleventh connection was lent";
  EXPECT_EQ(backends(), 10);
  leases.pop_back();
  waiter.join();
  EXPECT_TRUE(got.load());

  leases.clear();
  EXPECT_TRUE(waitForBackends(5)) << backends();
  (*d)->close();
  EXPECT_TRUE(waitForBackends(0)) << backends();
}

TEST_F(PgPoolTest, BrokenConnectionsAreDroppedNotReused) {
  auto opened = Open("postgres", "", db_->dsn());
  ASSERT_TRUE(opened) << opened.error().message;
  auto& s = *opened;
  ASSERT_TRUE(s->CreateProvider({"p", "P", "openai", ""}));

  // Idle connections killed by the server (a restart, an administrator).
  terminateAll();
  auto created = s->CreateProvider({"q", "Q", "openai", ""});
  ASSERT_TRUE(created) << created.error().message;
  auto list = s->ListProviders();
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(list->size(), 2u);

  // A connection that breaks while lent fails its statement and is then
  // closed instead of pooled.
  auto d = db::openPostgres(db_->dsn());
  ASSERT_TRUE(d);
  {
    auto lease = (*d)->acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->query("SELECT 1", {}, [](const db::Row&) {}));
    terminateAll();
    auto st = (*lease)->query("SELECT 1", {}, [](const db::Row&) {});
    EXPECT_FALSE(st);
    EXPECT_TRUE((*lease)->broken());
  }
  auto lease = (*d)->acquire();
  ASSERT_TRUE(lease) << lease.error().message;
  int64_t one = 0;
  ASSERT_TRUE((*lease)->query("SELECT 1", {}, [&](const db::Row& r) { one = r.int64(0); }));
  EXPECT_EQ(one, 1);
  (void)s->Close();
}

TEST_F(PgPoolTest, TransactionGuardRollsBackAndFreesTheConnection) {
  auto d = db::openPostgres(db_->dsn());
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->exec("CREATE TABLE t (v BIGINT PRIMARY KEY)", {}));
  {
    auto tx = (*d)->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->conn().exec("INSERT INTO t VALUES ($1)", {int64_t{1}}));
    // A failed statement aborts the transaction; the guard cleans up.
    EXPECT_FALSE(tx->conn().exec("INSERT INTO t VALUES ($1)", {int64_t{1}}));
  }
  int64_t n = -1;
  ASSERT_TRUE((*d)->query("SELECT count(*) FROM t", {}, [&](const db::Row& r) { n = r.int64(0); }));
  EXPECT_EQ(n, 0);
  {
    auto tx = (*d)->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->conn().exec("INSERT INTO t VALUES ($1)", {int64_t{2}}));
    ASSERT_TRUE(tx->commit());
  }
  ASSERT_TRUE((*d)->query("SELECT count(*) FROM t", {}, [&](const db::Row& r) { n = r.int64(0); }));
  EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace zanto::store::test
