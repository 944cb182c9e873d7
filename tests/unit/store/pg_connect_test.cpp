// Bounds on PostgreSQL connections: a host that never answers fails the
// open instead of holding it, and the operator's own settings win over ours.

#include <future>
#include <map>
#include <memory>
#include <thread>

#include "store/pg_params.hpp"
#include "store_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/silent_listener.hpp"

namespace zanto::store::test {
namespace {

using zanto::testing::PgTestDatabase;
using zanto::testing::ScopedEnv;
using zanto::testing::SilentListener;

std::map<std::string, std::string> added(const std::string& dsn) {
  auto p = db::pgConnectParams(dsn);
  EXPECT_TRUE(p) << dsn << ": " << (p ? "" : p.error().message);
  std::map<std::string, std::string> out;
  if (!p) return out;
  EXPECT_EQ(p->keywords.front(), "dbname");
  EXPECT_EQ(p->values.front(), dsn);
  for (std::size_t i = 1; i < p->keywords.size(); ++i) out[p->keywords[i]] = p->values[i];
  return out;
}

TEST(PgConnectParams, AddsOnlyTheBoundsTheOperatorLeftOpen) {
  ScopedEnv timeoutEnv("PGCONNECT_TIMEOUT");
  ScopedEnv optionsEnv("PGOPTIONS");
  timeoutEnv.unset();
  optionsEnv.unset();
  const std::map<std::string, std::string> all = {
      {"connect_timeout", "10"},
      {"keepalives", "1"},
      {"keepalives_idle", "30"},
      {"keepalives_interval", "10"},
      {"keepalives_count", "3"},
      {"tcp_user_timeout", "60000"},
      {"options", "-c statement_timeout=60000"},
  };
  EXPECT_EQ(added(""), all);
  EXPECT_EQ(added("host=db.test dbname=gw"), all);

  struct Case {
    std::string dsn;
    std::vector<std::string> kept;  // not added: the DSN has them
    std::string options;            // what "options" is sent as; empty: not added
  };
  const std::vector<Case> cases = {
      {"host=db.test connect_timeout=3 keepalives_idle=5",
       {"connect_timeout", "keepalives_idle"},
       "-c statement_timeout=60000"},
      {"postgresql://u@db.test/gw?keepalives=0&tcp_user_timeout=0",
       {"keepalives", "tcp_user_timeout"},
       "-c statement_timeout=60000"},
      // Other switches of the operator's are kept beside ours.
      {"host=db.test options='-c search_path=gw'",
       {},
       "-c search_path=gw -c statement_timeout=60000"},
      {"postgresql://db.test/gw?options=-c%20statement_timeout%3D0", {}, ""},
      {"host=db.test options='--statement-timeout=5s'", {}, ""},
  };
  for (const auto& c : cases) {
    auto want = all;
    for (const auto& k : c.kept) want.erase(k);
    if (c.options.empty())
      want.erase("options");
    else
      want["options"] = c.options;
    EXPECT_EQ(added(c.dsn), want) << c.dsn;
  }

  // libpq's environment counts as the operator's too.
  timeoutEnv.set("4");
  optionsEnv.set("-c work_mem=8MB");
  auto fromEnv = all;
  fromEnv.erase("connect_timeout");
  fromEnv["options"] = "-c work_mem=8MB -c statement_timeout=60000";
  EXPECT_EQ(added("host=db.test"), fromEnv);

  auto bad = db::pgConnectParams("host");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("missing \"=\""), std::string::npos) << bad.error().message;
}

TEST(PgConnect, AHostThatNeverAnswersFailsTheOpen) {
  ScopedEnv timeoutEnv("PGCONNECT_TIMEOUT");
  timeoutEnv.unset();
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  const std::string dsn = "host=127.0.0.1 port=" + std::to_string(silent.port()) +
                          " user=gw dbname=gw sslmode=disable gssencmode=disable";
  // Detached, so that a hung open fails the test instead of holding it.
  auto done = std::make_shared<std::promise<Result<std::unique_ptr<Store>>>>();
  auto opened = done->get_future();
  std::thread([done, dsn] { done->set_value(Open("postgres", "", dsn)); }).detach();
  // Guards against a hang only; the open gives up after its connect timeout.
  ASSERT_EQ(opened.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "opening the store hung";
  auto s = opened.get();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("timeout expired"), std::string::npos) << s.error().message;
}

TEST(PgConnect, StatementsHaveATimeLimitUnlessTheOperatorSetsOne) {
  if (zanto::testing::pgTestDSN().empty())
    GTEST_SKIP() << "ZANTO_TEST_PG_DSN is not set (scripts/with-postgres sets it)";
  ScopedEnv optionsEnv("PGOPTIONS");
  optionsEnv.unset();
  PgTestDatabase pg;
  auto setting = [](const std::string& dsn, const std::string& name) {
    auto d = db::openPostgres(dsn);
    EXPECT_TRUE(d) << d.error().message;
    std::string v;
    if (!d) return v;
    auto st =
        (*d)->query("SELECT current_setting($1)", {name}, [&](const db::Row& r) { v = r.text(0); });
    EXPECT_TRUE(st) << st.error().message;
    return v;
  };
  EXPECT_EQ(setting(pg.dsn(), "statement_timeout"), "1min");
  EXPECT_EQ(setting(pg.dsn() + " options='-c statement_timeout=5s'", "statement_timeout"), "5s");
  const std::string withPath = pg.dsn() + " options='-c search_path=gw,public'";
  EXPECT_EQ(setting(withPath, "statement_timeout"), "1min");
  EXPECT_EQ(setting(withPath, "search_path"), "gw,public");
}

}  // namespace
}  // namespace zanto::store::test
