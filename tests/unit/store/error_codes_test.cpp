// Every failure leaves the drivers with the code that decides what happens
// next (the HTTP status, a retry), whatever its text says.

#include <thread>

#include "store_fixture.hpp"
#include "support/gateway.hpp"

namespace zanto::store::test {
namespace {

class ErrorCodeTest : public StoreTest {};

INSTANTIATE_TEST_SUITE_P(Drivers, ErrorCodeTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// Gives each code a readable name so a failed EXPECT_EQ prints names instead of enum values; any
// value outside the enum prints "?".
const char* name(ErrorCode c) {
  switch (c) {
    case ErrorCode::Internal:
      return "Internal";
    case ErrorCode::NotFound:
      return "NotFound";
    case ErrorCode::Conflict:
      return "Conflict";
    case ErrorCode::Invalid:
      return "Invalid";
    case ErrorCode::Unavailable:
      return "Unavailable";
  }
  return "?";
}

TEST_P(ErrorCodeTest, StoreFailuresCarryTheirCode) {
  // Zero creation times make the store stamp these rows with its own clock.
  ASSERT_TRUE(store_->CreateProvider({"p", "P", "openai", "", kZeroTime}));
  ASSERT_TRUE(store_->CreateConsumer({"c", "C", "human", "", true, kZeroTime}));
  struct Case {
    const char* what;
    std::function<Status()> run;
    ErrorCode want;
  };
  // Converts a Result of any type to a Status, keeping only its error, so lookups fit the same
  // case table as plain writes.
  auto status = [](auto r) -> Status {
    if (r) return ok();
    return std::unexpected(r.error());
  };
  // A duplicate and a foreign-key failure both map to Conflict, missing rows to NotFound, and a
  // rejected consumer kind to Invalid.
  const Case cases[] = {
      {"duplicate provider",
       [&] {
         return store_->CreateProvider({"p", "Again", "openai", "", kZeroTime});
       },
       ErrorCode::Conflict},
      {"link to a missing project (foreign key)",
       [&] { return store_->AddProjectCredential("ghost", "ghost-cred"); }, ErrorCode::Conflict},
      {"missing provider", [&] { return status(store_->GetProvider("ghost")); },
       ErrorCode::NotFound},
      {"missing consumer", [&] { return status(store_->GetConsumer("ghost")); },
       ErrorCode::NotFound},
      {"delete of a missing model", [&] { return store_->DeleteModel("ghost"); },
       ErrorCode::NotFound},
      {"revoke of a missing key", [&] { return store_->RevokeConsumerKey("c", "nope"); },
       ErrorCode::NotFound},
      {"bad consumer kind",
       [&] {
         return store_->UpdateConsumer({"c", "C", "robot", "", true, kZeroTime});
       },
       ErrorCode::Invalid},
  };
  for (const auto& c : cases) {
    auto st = c.run();
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(name(st.error().code), std::string(name(c.want)))
        << c.what << ": " << st.error().message;
  }
}

// Statements the database itself refuses, on a raw connection.
TEST_P(ErrorCodeTest, DriverErrorsMapToCodes) {
  // The raw table gives each statement below a different constraint to break: primary key, NOT
  // NULL, CHECK and column type.
  rawExec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL, n INTEGER CHECK (n > 0))");
  rawExec("INSERT INTO t (id, name, n) VALUES (1, 'a', 1)");
  struct Case {
    const char* sql;
    ErrorCode want;
  };
  // A duplicate key maps to Conflict. NULL, CHECK and type violations map to Invalid, while an
  // unknown column is an Internal error.
  std::vector<Case> cases = {
      {"INSERT INTO t (id, name, n) VALUES (1, 'b', 1)", ErrorCode::Conflict},
      {"INSERT INTO t (id, name, n) VALUES (2, NULL, 1)", ErrorCode::Invalid},
      {"INSERT INTO t (id, name, n) VALUES (3, 'c', 0)", ErrorCode::Invalid},
      {"INSERT INTO t (id, name, n) VALUES ('x', 'd', 1)", ErrorCode::Invalid},
      {"SELECT nope FROM t", ErrorCode::Internal},
  };
  // Only PostgreSQL fails on division by zero; SQLite returns NULL instead.
  if (pg()) cases.push_back({"SELECT 1 / 0", ErrorCode::Invalid});
  auto d = raw();
  for (const auto& c : cases) {
    auto n = d->exec(c.sql, {});
    ASSERT_FALSE(n) << c.sql;
    EXPECT_EQ(name(n.error().code), std::string(name(c.want)))
        << c.sql << ": " << n.error().message;
  }
}

TEST_P(ErrorCodeTest, AClosedStoreIsUnavailable) {
  // Any call after Close must report Unavailable, which maps to HTTP 503 and counts as worth
  // retrying.
  ASSERT_TRUE(store_->Close());
  auto got = store_->GetProvider("p");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, ErrorCode::Unavailable) << got.error().message;
  EXPECT_EQ(httpStatus(got.error()), 503u);
  EXPECT_TRUE(worthRetrying(got.error()));
}

TEST(ErrorCodeOpen, AnSQLiteFileThatCannotBeOpenedIsUnavailable) {
  zanto::testing::TempDir dir;
  // The parent directories do not exist, so opening fails, and that failure is classed as
  // Unavailable.
  auto d = db::openSQLite(dir.file("missing/dir/gw.db"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code, ErrorCode::Unavailable) << d.error().message;
}

class PgUnreachableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (zanto::testing::pgTestDSN().empty())
      GTEST_SKIP() << "ZANTO_TEST_PG_DSN is not set (scripts/with-postgres sets it)";
  }
};

TEST_F(PgUnreachableTest, NoServerIsUnavailable) {
  // Opening succeeds with nothing listening, so the failure surfaces only when a connection is
  // acquired.
  int port = zanto::testing::freePort();  // nothing listens there
  auto d = db::openPostgres("host=127.0.0.1 port=" + std::to_string(port) +
                            " dbname=x user=x connect_timeout=5");
  ASSERT_TRUE(d) << d.error().message;
  auto lease = (*d)->acquire();
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().code, ErrorCode::Unavailable) << lease.error().message;
}

TEST_F(PgUnreachableTest, ATerminatedSessionIsUnavailable) {
  zanto::testing::PgTestDatabase pgdb;
  auto d = db::openPostgres(pgdb.dsn());
  ASSERT_TRUE(d);
  auto lease = (*d)->acquire();
  ASSERT_TRUE(lease) << lease.error().message;
  int64_t pid = 0;
  // Records the server process behind this lease so a second connection can terminate exactly that
  // session.
  ASSERT_TRUE(
      (*lease)->query("SELECT pg_backend_pid()", {}, [&](const db::Row& r) { pid = r.int64(0); }));
  auto admin = db::openPostgres(zanto::testing::pgTestDSN());
  ASSERT_TRUE(admin);
  ASSERT_TRUE(
      (*admin)->query("SELECT pg_terminate_backend($1::int)", {pid}, [](const db::Row&) {}));
  // Either the FATAL notice or the lost socket: an outage in both cases.
  Status st = ok();
  // Termination takes effect asynchronously, so the query is retried up to 100 times, 20 ms apart,
  // until it fails.
  for (int i = 0; i < 100 && st; ++i) {
    st = (*lease)->query("SELECT 1", {}, [](const db::Row&) {});
    if (st) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, ErrorCode::Unavailable) << st.error().message;
  EXPECT_EQ(httpStatus(st.error()), 503u);
}

}  // namespace
}  // namespace zanto::store::test
