// Usage accounting across a PostgreSQL outage, with the real binary and a
// PostgreSQL server of the test's own that it stops and starts again: answers
// given while the database is away are accounted once it is back, and a
// shutdown that cannot reach it logs what it gives up.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "support/scoped_env.hpp"
#include "support/proxy_fixture.hpp"

namespace zanto::testing {
namespace {

const std::string kPgBin = "/usr/lib/postgresql/15/bin/";

// A throw-away PostgreSQL server in a temp dir, on a fixed port across
// restarts. As root it runs as the "postgres" user.
class OwnPostgres {
 public:
  OwnPostgres() : port_(freePort()) {
    data_ = dir_.file("data");
    if (::geteuid() == 0) {
      asUser_ = {"/usr/sbin/runuser", "-u", "postgres", "--"};
      runProcess({"/usr/bin/chown", "-R", "postgres:postgres", dir_.path()});
    }
    if (!run({kPgBin + "initdb", "-D", data_, "-U", "postgres", "-A", "trust", "-E", "UTF8",
              "--no-locale", "--no-sync"})) {
      throw std::runtime_error("initdb failed, see " + dir_.file("ctl.log"));
    }
  }
  ~OwnPostgres() { run({kPgBin + "pg_ctl", "-D", data_, "-m", "immediate", "-w", "stop"}); }

  bool start() {
    std::string opts = "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) + " -k " +
                       dir_.path() + " -c fsync=off";
    return run({kPgBin + "pg_ctl", "-D", data_, "-l", dir_.file("server.log"), "-o", opts, "-w",
                "-t", "30", "start"});
  }
  // Fast: open sessions are cut, as in a crash or failover of the server.
  bool stop() { return run({kPgBin + "pg_ctl", "-D", data_, "-m", "fast", "-w", "stop"}); }
  std::string dsn() const {
    return "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/postgres?sslmode=disable";
  }

 private:
  // Through the shell, with no pipe of ours: the server inherits pg_ctl's
  // descriptors and would keep a pipe open for as long as it runs.
  bool run(const std::vector<std::string>& argv) {
    std::string cmd;
    for (const auto& a : asUser_) cmd += "'" + a + "' ";
    for (const auto& a : argv) cmd += "'" + a + "' ";
    cmd += "</dev/null >>'" + dir_.file("ctl.log") + "' 2>&1";
    return std::system(cmd.c_str()) == 0;
  }

  TempDir dir_;
  int port_;
  std::string data_;
  std::vector<std::string> asUser_;
};

bool waitFor(const std::function<bool()>& pred, int seconds = 20) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(AccountingBlink, AnswersGivenWhilePostgresIsAwayAreAccountedOnceItIsBack) {
  if (!std::filesystem::exists(kPgBin + "initdb")) GTEST_SKIP() << "no PostgreSQL 15";
  OwnPostgres pg;
  ASSERT_TRUE(pg.start());
  std::unique_ptr<ProxyFixture> fx;
  {
    ScopedEnv env("ZANTO_TEST_PG_DSN", pg.dsn());
    ProxySetup setup;
    setup.driver = "postgres";
    fx = std::make_unique<ProxyFixture>(setup);
  }
  ProxyFixture& f = *fx;
  constexpr int kRequests = 20;
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < kRequests; ++i) {
    auto a = jsonAnswer(200, chatCompletionJSON("gpt-upstream", "hi"), "/chat/completions");
    a.headerGate = gate;
    f.upstream.enqueue(std::move(a));
  }
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&, i] {
      auto r = f.chat(R"({"model":"m","messages":[{"role":"user","content":"hi"}]})",
                      {"X-Request-ID: blink-" + std::to_string(i)});
      EXPECT_EQ(r.status, 200) << r.body << r.error;
      ++answered;
    });
  }
  // Every request has passed its store reads and waits on the upstream; the
  // database goes away before any answer is accounted.
  ASSERT_TRUE(waitFor([&] { return f.upstream.requestCount() == kRequests; }));
  ASSERT_TRUE(pg.stop());
  gate->open();
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered.load(), kRequests);
  ASSERT_TRUE(waitFor([&] { return has(f.gw->stderrText(), "accounting store unavailable"); }))
      << f.gw->stderrText();

  ASSERT_TRUE(pg.start());
  auto events = f.waitEvents(kRequests, 30);
  ASSERT_EQ(events.size(), static_cast<size_t>(kRequests));
  std::set<std::string> ids;
  for (const auto& e : events) {
    EXPECT_EQ(e.Verdict, "allowed");
    EXPECT_EQ(e.TotalTokens, kFakePromptTokens + kFakeCompletionTokens);
    ids.insert(e.RequestID);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kRequests));
  auto roll = f.rollup();
  EXPECT_EQ(roll.RequestsUsed, kRequests);
  EXPECT_EQ(roll.TokensUsed, kRequests * (kFakePromptTokens + kFakeCompletionTokens));
  ASSERT_TRUE(waitFor([&] { return has(f.gw->stderrText(), "queued writes resumed"); }));
  EXPECT_FALSE(has(f.gw->stderrText(), "given up")) << f.gw->stderrText();

  // A shutdown while the database is away ends within its bound and names
  // every write it could not make.
  ASSERT_EQ(f.chat(R"({"model":"m","messages":[]})", {"X-Request-ID: last-one"}).status, 200);
  // The answer above is accounted before the database goes; this one is not.
  ASSERT_TRUE(waitFor([&] { return f.waitEvents(kRequests + 1, 1).size() == kRequests + 1; }));
  auto gate2 = std::make_shared<Gate>();
  auto a = jsonAnswer(200, chatCompletionJSON("gpt-upstream", "late"), "/chat/completions");
  a.headerGate = gate2;
  f.upstream.enqueue(std::move(a));
  std::thread late([&] {
    auto r = f.chat(R"({"model":"m","messages":[]})", {"X-Request-ID: cut-off"});
    EXPECT_EQ(r.status, 200);
  });
  ASSERT_TRUE(waitFor([&] { return f.upstream.requestCount() == kRequests + 2; }));
  ASSERT_TRUE(pg.stop());
  gate2->open();
  late.join();
  EXPECT_EQ(f.gw->stop(30), 0);
  std::string log = f.gw->stderrText();
  EXPECT_TRUE(has(log, "accounting store unreachable at shutdown")) << log;
  EXPECT_TRUE(has(log, "accounting write given up")) << log;
  EXPECT_TRUE(has(log, "request_id=cut-off")) << log;
  EXPECT_FALSE(has(log, "request_id=last-one")) << log;

  // The database is dropped at the end; it needs its server.
  ASSERT_TRUE(pg.start());
  fx.reset();
}

}  // namespace
}  // namespace zanto::testing
