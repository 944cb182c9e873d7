#pragma once
// The store's contract suite runs once per driver: SQLite always (a temp file
// per test), PostgreSQL when ZANTO_TEST_PG_DSN is set (a database per test).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/strings.hpp"
#include "store/db.hpp"
#include "store/store.hpp"
#include "support/pg_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zanto::store::test {

using namespace std::chrono_literals;

class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (pg()) {
      if (zanto::testing::pgTestDSN().empty())
        GTEST_SKIP() << "ZANTO_TEST_PG_DSN is not set (scripts/with-postgres sets it)";
      pgdb_.emplace();
    }
    auto s = openStore();
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
    store_.reset();
  }

  bool pg() const { return GetParam() == "postgres"; }
  const std::string& driver() const { return GetParam(); }
  std::string path() const { return dir_.file("data/gw.db"); }
  std::string dsn() const { return pgdb_ ? pgdb_->dsn() : std::string(); }

  Result<std::unique_ptr<Store>> openStore() const { return Open(driver(), path(), dsn()); }

  // A separate connection to the test database, for setting up and
  // inspecting rows the store does not expose.
  std::unique_ptr<db::Database> raw() const {
    auto d = pg() ? db::openPostgres(dsn()) : db::openSQLite(path());
    EXPECT_TRUE(d) << d.error().message;
    return d ? std::move(*d) : nullptr;
  }
  // Runs a script on a fresh raw connection.
  void rawExec(const std::string& sql) const {
    auto d = raw();
    auto lease = d->acquire();
    ASSERT_TRUE(lease) << lease.error().message;
    auto st = (*lease)->execScript(sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().message;
  }
  // The first column of the first row of a query, as text ("" for none).
  std::string rawScalar(const std::string& sql) const {
    auto d = raw();
    std::string out;
    auto st = d->query(rebind(driver(), sql), {}, [&](const db::Row& r) {
      if (out.empty()) out = r.str(0);
    });
    EXPECT_TRUE(st) << sql << ": " << st.error().message;
    return out;
  }
  int64_t rawCount(const std::string& sql) const {
    std::string v = rawScalar(sql);
    return v.empty() ? 0 : std::stoll(v);
  }

  // Deletes the store's database files and opens the test's database anew, so
  // a test can lay down an older schema before the first open.
  void reset() {
    if (store_) (void)store_->Close();
    store_.reset();
    if (pg()) {
      pgdb_.reset();
      pgdb_.emplace();
    } else {
      std::filesystem::remove_all(dir_.file("data"));
      std::filesystem::create_directories(dir_.file("data"));
    }
  }

  zanto::testing::TempDir dir_;
  std::optional<zanto::testing::PgTestDatabase> pgdb_;
  std::unique_ptr<Store> store_;
};

// Fixed times well apart, so text order and time order agree.
inline Time at(int year, unsigned month, unsigned day, int hour = 0, int minute = 0,
               int second = 0) {
  using namespace std::chrono;
  return Time{sys_days{std::chrono::year{year} / month / day}.time_since_epoch() + hours{hour} +
              minutes{minute} + seconds{second}};
}

}  // namespace zanto::store::test
