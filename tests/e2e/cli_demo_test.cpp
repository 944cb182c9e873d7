// demo seed fills a store with deterministic synthetic traffic.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "store/store.hpp"
#include "support/cli_backend.hpp"

namespace zanto::testing {
namespace {

class DemoSeed : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    backend_ = CliBackend::Make(GetParam(), dir_);
    if (!backend_) GTEST_SKIP() << "PostgreSQL not configured (ZANTO_TEST_PG_DSN)";
  }

  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {"demo", "seed", "--config", backend_->configPath});
    return runZanto(args);
  }

  std::unique_ptr<store::Store> open() {
    auto s = backend_->open();
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    return s ? std::move(*s) : nullptr;
  }

  void addModel(const std::string& provider, const std::string& model, bool enabled) {
    auto st = open();
    ASSERT_TRUE(st);
    if (!st->GetProvider(provider)) {
      ASSERT_TRUE(st->CreateProvider(store::Provider{provider, provider, "openai", "", kZeroTime}));
    }
    ASSERT_TRUE(st->CreateModel(store::Model{model, provider, model, "", enabled, 3, kZeroTime}));
  }

  TempDir dir_;
  std::unique_ptr<CliBackend> backend_;
};

TEST_P(DemoSeed, NeedsModels) {
  auto r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: no models configured \u2014 add a provider/model first, then re-run demo seed\n");
  addModel("p", "off", false);
  r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: no enabled models\n");
  // The demo consumers were created before the models were checked.
  auto st = open();
  EXPECT_EQ(st->ListConsumers()->size(), 6u);
  EXPECT_EQ(st->GetConsumer("continue-vscode")->Name, "Continue (VS Code)");
  EXPECT_EQ(st->GetConsumer("ci-bot")->Kind, "system");
}

TEST_P(DemoSeed, DefaultRunPrintsProgressAndFillsRollups) {
  addModel("p", "m1", true);
  auto r = run({});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want = "seeding 10000 usage events across 14 days\u2026\n";
  for (int n = 500; n <= 10000; n += 500) want += "  \u2026" + std::to_string(n) + "/10000\n";
  want += "done: inserted 10000 events for 6 consumers / 1 models\n";
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");

  auto st = open();
  store::UsageEventFilter all;
  auto page = st->ListUsageEventsPage(all, 1, 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 10000);
  auto sum = st->SummarizeUsage(all, "day");
  ASSERT_TRUE(sum);
  // Every event lands in exactly one consumer rollup of its month.
  int64_t tokens = 0, requests = 0, hits = 0, saved = 0;
  // Events reach back 14 days, so they fall in this month or the one before.
  std::set<std::string> windows{store::MonthWindowStart(now()),
                                store::MonthWindowStart(now() - std::chrono::hours(24 * 14))};
  auto consumers = st->ListConsumers();
  ASSERT_TRUE(consumers);
  for (const auto& c : *consumers) {
    for (const auto& w : windows) {
      auto ru = st->GetRollup(c.ID, w);
      ASSERT_TRUE(ru);
      tokens += ru->TokensUsed;
      requests += ru->RequestsUsed;
      hits += ru->CacheHits;
      saved += ru->TokensSaved;
    }
  }
  EXPECT_EQ(requests, 10000);
  EXPECT_EQ(tokens, sum->Tokens);
  EXPECT_EQ(hits, sum->CacheHits);
  EXPECT_EQ(saved, sum->TokensSaved);
}

TEST_P(DemoSeed, EventsFollowTheCycles) {
  addModel("p", "m1", true);
  auto r = run({"--events", "7", "--days", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "seeding 7 usage events across 1 days\u2026\n"
            "done: inserted 7 events for 6 consumers / 1 models\n");

  auto st = open();
  auto events = st->ListUsageEvents(store::UsageEventFilter{}, 100);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 7u);
  std::map<std::string, store::UsageEvent> byReq;
  for (const auto& e : *events) byReq[e.RequestID] = e;
  std::string yesterday = formatRFC3339Nano(now() - std::chrono::hours(24)).substr(0, 10);
  for (const auto& [id, e] : byReq) {
    EXPECT_EQ(formatRFC3339Nano(e.TS).substr(0, 10), yesterday) << id;
    EXPECT_EQ(e.ModelID, "m1");
    EXPECT_EQ(e.ProviderID, "p");
    EXPECT_EQ(e.CredentialID, "p-default");  // the provider has no credentials
  }
  for (const char* id : {"req_seed_1", "req_seed_2", "req_seed_3"}) {
    EXPECT_EQ(byReq[id].Verdict, "allowed");
    EXPECT_EQ(byReq[id].Cache, "MISS");
  }
  const auto& hit = byReq["req_seed_4"];  // j = 3
  EXPECT_EQ(hit.Cache, "HIT");
  EXPECT_EQ(hit.TotalTokens, 0);
  EXPECT_EQ(hit.PromptTokens, 0);
  EXPECT_EQ(hit.TokensSaved, 56);
  EXPECT_EQ(hit.LatencyMS, 8);
  EXPECT_EQ(formatRFC3339Nano(hit.TS).substr(11), "12:21:39Z");
  const auto& blocked = byReq["req_seed_7"];  // j = 6
  EXPECT_EQ(blocked.Verdict, "blocked");
  EXPECT_EQ(blocked.Cache, "SKIP");
  EXPECT_EQ(blocked.PromptTokens, 23);
  EXPECT_EQ(blocked.CompletionTokens, 0);
  EXPECT_EQ(blocked.BlockedReason, "quota exceeded");
  EXPECT_EQ(blocked.LatencyMS, 86);
  // Six consumers: events 0 and 6 go to the same one, 0 and 1 to different ones.
  EXPECT_EQ(byReq["req_seed_1"].ConsumerID, byReq["req_seed_7"].ConsumerID);
  EXPECT_NE(byReq["req_seed_1"].ConsumerID, byReq["req_seed_2"].ConsumerID);
}

TEST_P(DemoSeed, RollupsKeepConsumerIDsWithBars) {
  addModel("p", "m1", true);
  {
    auto st = open();
    ASSERT_TRUE(st->CreateConsumer(store::Consumer{"a|b", "A|B", "agent", "", true, kZeroTime}));
  }
  ASSERT_EQ(run({"--events", "7", "--days", "1"}).status, 0);
  auto st = open();
  auto events = st->ListUsageEvents(store::UsageEventFilter{.ConsumerID = "a|b"}, 100);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);  // seven consumers, seven events
  std::string window = store::MonthWindowStart(events->front().TS);
  auto ru = st->GetRollup("a|b", window);
  ASSERT_TRUE(ru);
  EXPECT_EQ(ru->RequestsUsed, 1);
  EXPECT_EQ(ru->TokensUsed, events->front().TotalTokens);
  EXPECT_EQ(st->GetRollup("a", "b|" + window)->RequestsUsed, 0);
}

TEST_P(DemoSeed, ChargesTheFirstCredential) {
  addModel("p", "m1", true);
  {
    auto st = open();
    store::ProviderCredential c;
    c.ID = "p-main";
    c.ProviderID = "p";
    ASSERT_TRUE(st->AddProviderCredential(c, "ct", std::string(12, 'n'), 1));
  }
  ASSERT_EQ(run({"--events", "2"}).status, 0);
  auto events = open()->ListUsageEvents(store::UsageEventFilter{}, 10);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ(events->at(0).CredentialID, "p-main");
}

INSTANTIATE_TEST_SUITE_P(Drivers, DemoSeed, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace zanto::testing
