// Usage events, rollups and reports.

#include <atomic>
#include <map>
#include <thread>

#include "store_fixture.hpp"

namespace zanto::store::test {
namespace {

using UsageTest = StoreTest;

INSTANTIATE_TEST_SUITE_P(Drivers, UsageTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

UsageEvent event(Time ts, std::string consumer, std::string model, std::string verdict,
                 int64_t tokens = 0, std::string cache = "MISS") {
  UsageEvent e;
  e.TS = ts;
  e.ConsumerID = std::move(consumer);
  e.ModelID = std::move(model);
  e.ProviderID = "p";
  e.Verdict = std::move(verdict);
  e.TotalTokens = tokens;
  e.Cache = std::move(cache);
  return e;
}

std::vector<std::string> requestIDs(const std::vector<UsageEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.RequestID);
  return out;
}

TEST_P(UsageTest, RecordsEventsAsGiven) {
  Time before = now();
  UsageEvent e = event(kZeroTime, "c", "zanto/gpt-4o", "allowed", 30);
  e.ID = 999;  // numbered by the database
  e.CredentialID = "cred";
  e.PromptTokens = 10;
  e.CompletionTokens = 20;
  e.TokensSaved = 5;
  e.LatencyMS = 1234;
  e.BlockedReason = "none";
  e.RequestID = "req_1";
  ASSERT_TRUE(store_->RecordUsageEvent(e));
  ASSERT_TRUE(store_->RecordUsageEvents({}));

  auto list = store_->ListUsageEvents({}, 10);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  const UsageEvent& got = (*list)[0];
  EXPECT_NE(got.ID, 999);
  EXPECT_GE(got.TS, before);
  EXPECT_LE(got.TS, now());
  EXPECT_EQ(got.ModelID, "gpt-4o");
  EXPECT_EQ(got.CredentialID, "cred");
  EXPECT_EQ(got.PromptTokens, 10);
  EXPECT_EQ(got.CompletionTokens, 20);
  EXPECT_EQ(got.TotalTokens, 30);
  EXPECT_EQ(got.Cache, "MISS");
  EXPECT_EQ(got.TokensSaved, 5);
  EXPECT_EQ(got.LatencyMS, 1234);
  EXPECT_EQ(got.Verdict, "allowed");
  EXPECT_EQ(got.BlockedReason, "none");
  EXPECT_EQ(got.RequestID, "req_1");
}

TEST_P(UsageTest, BatchThatFailsInTheMiddleLeavesNothing) {
  ASSERT_TRUE(store_->RecordUsageEvent(event(at(2025, 1, 1), "c", "m", "allowed")));
  // A constraint the third event of the batch breaks.
  rawExec("CREATE UNIQUE INDEX test_unique_request ON usage_events(request_id)");
  std::vector<UsageEvent> batch;
  for (const char* id : {"r1", "r2", "r1", "r4"}) {
    batch.push_back(event(at(2025, 1, 2), "c", "m", "allowed"));
    batch.back().RequestID = id;
  }
  auto st = store_->RecordUsageEvents(batch);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find(pg() ? "SQLSTATE 23505" : "UNIQUE constraint failed"),
            std::string::npos)
      << st.error().message;
  EXPECT_EQ(rawCount("SELECT count(*) FROM usage_events"), 1);

  // The connection is usable afterwards and the next batch goes in whole.
  batch[2].RequestID = "r3";
  ASSERT_TRUE(store_->RecordUsageEvents(batch));
  EXPECT_EQ(rawCount("SELECT count(*) FROM usage_events"), 5);
}

TEST_P(UsageTest, RollupsAddUp) {
  ASSERT_TRUE(store_->IncrementRollup("c", "2025-03-01", 10, 1, 0, 0));
  ASSERT_TRUE(store_->IncrementRollup("c", "2025-03-01", 5, 1, 1, 5));
  ASSERT_TRUE(store_->IncrementRollup("c", "2025-04-01", -3, 0, 0, 0));
  auto r = store_->GetRollup("c", "2025-03-01");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->ConsumerID, "c");
  EXPECT_EQ(r->WindowStart, "2025-03-01");
  EXPECT_EQ(std::tuple(r->TokensUsed, r->RequestsUsed, r->CacheHits, r->TokensSaved),
            std::tuple(15, 2, 1, 5));
  EXPECT_EQ(store_->GetRollup("c", "2025-04-01")->TokensUsed, -3);

  auto none = store_->GetRollup("other", "2025-03-01");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->ConsumerID, "other");
  EXPECT_EQ(none->WindowStart, "2025-03-01");
  EXPECT_EQ(none->TokensUsed + none->RequestsUsed + none->CacheHits + none->TokensSaved, 0);

  ASSERT_TRUE(store_->IncrementCredentialRollup("k", "2025-03-01", 7, 1, 1, 2));
  ASSERT_TRUE(store_->IncrementCredentialRollup("k", "2025-03-01", 3, 1, 0, 0));
  auto k = store_->GetCredentialRollup("k", "2025-03-01");
  ASSERT_TRUE(k);
  EXPECT_EQ(std::tuple(k->TokensUsed, k->RequestsUsed, k->Errors, k->TokensSaved),
            std::tuple(10, 2, 1, 2));
  ASSERT_TRUE(store_->IncrementCredentialRollup("", "2025-03-01", 7, 1, 1, 2));
  EXPECT_EQ(rawCount("SELECT count(*) FROM credential_rollups"), 1);
  auto empty = store_->GetCredentialRollup("none", "2025-03-01");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->CredentialID, "none");
  EXPECT_EQ(empty->RequestsUsed, 0);
}

TEST_P(UsageTest, ConcurrentIncrementsAddUpExactly) {
  constexpr int kThreads = 12;
  constexpr int kEach = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (!store_->IncrementRollup("c", "2025-03-01", 3, 1, i % 2, 0)) ++failures;
        if (!store_->IncrementCredentialRollup("k", "2025-03-01", 2, 1, 1, 1)) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto r = store_->GetRollup("c", "2025-03-01");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->TokensUsed, 3 * kThreads * kEach);
  EXPECT_EQ(r->RequestsUsed, kThreads * kEach);
  EXPECT_EQ(r->CacheHits, kThreads * kEach / 2);
  auto k = store_->GetCredentialRollup("k", "2025-03-01");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->TokensUsed, 2 * kThreads * kEach);
  EXPECT_EQ(k->Errors, kThreads * kEach);
}

TEST_P(UsageTest, PagesAreNormalisedAndCounted) {
  std::vector<UsageEvent> batch;
  for (int i = 0; i < 1005; ++i) {
    batch.push_back(event(at(2025, 1, 1) + std::chrono::seconds(i), "c", "m", "allowed"));
    batch.back().RequestID = std::to_string(i);
  }
  ASSERT_TRUE(store_->RecordUsageEvents(batch));

  struct Case {
    int limit, offset;
    size_t wantSize;
    const char* wantFirst;
  };
  const Case cases[] = {
      {0, 0, 100, "1004"}, {5000, 0, 1000, "1004"}, {10, -3, 10, "1004"},
      {10, 1000, 5, "4"},  {-1, 2000, 0, ""},
  };
  for (const auto& c : cases) {
    auto page = store_->ListUsageEventsPage({}, c.limit, c.offset);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->total, 1005) << c.limit << "/" << c.offset;
    ASSERT_EQ(page->events.size(), c.wantSize) << c.limit << "/" << c.offset;
    if (c.wantSize) {
      EXPECT_EQ(page->events[0].RequestID, c.wantFirst);
    }
  }
  EXPECT_EQ(store_->ListUsageEvents({}, 0)->size(), 100u);
}

TEST_P(UsageTest, SameTimeListsNewestInsertFirst) {
  std::vector<UsageEvent> batch;
  for (const char* id : {"a", "b", "c"}) {
    batch.push_back(event(at(2025, 1, 1), "c", "m", "allowed"));
    batch.back().RequestID = id;
  }
  ASSERT_TRUE(store_->RecordUsageEvents(batch));
  EXPECT_EQ(requestIDs(*store_->ListUsageEvents({}, 10)),
            (std::vector<std::string>{"c", "b", "a"}));
}

TEST_P(UsageTest, FiltersSelectEvents) {
  auto e1 = event(at(2025, 1, 1, 10), "alice", "gpt-4o", "allowed", 10, "HIT");
  e1.RequestID = "req-abc-1";
  e1.CredentialID = "k1";
  auto e2 = event(at(2025, 1, 2, 10), "bob", "claude", "blocked");
  e2.BlockedReason = "quota ABC reached";
  e2.SessionID = "sess-1";
  auto e3 = event(at(2025, 1, 3, 10), "carol_x", "zanto-ai/gpt-4o", "error");
  e3.CredentialID = "k2";
  ASSERT_TRUE(store_->RecordUsageEvents({e1, e2, e3}));

  auto filter = [](auto set) {
    UsageEventFilter f;
    set(f);
    return f;
  };
  struct Case {
    const char* name;
    UsageEventFilter f;
    std::vector<std::string> want;  // consumers, newest first
  };
  const std::vector<Case> cases = {
      {"none", {}, {"carol_x", "bob", "alice"}},
      {"consumer", filter([](auto& f) { f.ConsumerID = "bob"; }), {"bob"}},
      {"credential", filter([](auto& f) { f.CredentialID = "k2"; }), {"carol_x"}},
      {"public model id",
       filter([](auto& f) { f.ModelID = "zanto/gpt-4o"; }),
       {"carol_x", "alice"}},
      {"verdict case matters", filter([](auto& f) { f.Verdict = "Allowed"; }), {}},
      {"verdict", filter([](auto& f) { f.Verdict = "allowed"; }), {"alice"}},
      {"cache", filter([](auto& f) { f.Cache = "HIT"; }), {"alice"}},
      {"session", filter([](auto& f) { f.SessionID = "sess-1"; }), {"bob"}},
      {"session is exact", filter([](auto& f) { f.SessionID = "sess"; }), {}},
      {"from", filter([](auto& f) { f.From = at(2025, 1, 2, 10); }), {"carol_x", "bob"}},
      {"to", filter([](auto& f) { f.To = at(2025, 1, 2, 9); }), {"alice"}},
      {"from = to", filter([](auto& f) { f.From = f.To = at(2025, 1, 2, 10); }), {"bob"}},
      {"query request id",
       filter([](auto& f) { f.Query = "  abc "; }),
       // SQLite's LIKE ignores ASCII case, PostgreSQL's does not.
       {}},
      {"query %", filter([](auto& f) { f.Query = "%"; }), {"carol_x", "bob", "alice"}},
      {"query _ is a wildcard", filter([](auto& f) { f.Query = "carol_"; }), {"carol_x"}},
      {"query credential", filter([](auto& f) { f.Query = "k2"; }), {"carol_x"}},
      {"quote in value", filter([](auto& f) { f.ConsumerID = "x' OR '1'='1"; }), {}},
      {"quote in query", filter([](auto& f) { f.Query = "') OR 1=1 --"; }), {}},
      {"combined",
       filter([](auto& f) {
         f.ModelID = "gpt-4o";
         f.From = at(2025, 1, 1, 10);
         f.To = at(2025, 1, 1, 10);
         f.Query = "abc";
       }),
       {"alice"}},
  };
  for (auto c : cases) {
    if (std::string(c.name) == "query request id")
      c.want = pg() ? std::vector<std::string>{"alice"} : std::vector<std::string>{"bob", "alice"};
    auto page = store_->ListUsageEventsPage(c.f, 100, 0);
    ASSERT_TRUE(page) << c.name << ": " << page.error().message;
    std::vector<std::string> got;
    for (const auto& e : page->events) got.push_back(e.ConsumerID);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(page->total, static_cast<int64_t>(c.want.size())) << c.name;
  }
}

TEST_P(UsageTest, SummaryTotalsSeriesAndBreakdowns) {
  auto ok = event(at(2025, 3, 4, 5, 10), "alice", "gpt-4o", "allowed", 100, "HIT");
  ok.TokensSaved = 100;
  ok.LatencyMS = 10;
  auto hit = event(at(2025, 3, 4, 5, 20), "alice", "gpt-4o", "allowed", 50, "hit");
  hit.LatencyMS = 20;
  auto blocked = event(at(2025, 3, 4, 6), "bob", "claude", "blocked");
  auto failed = event(at(2025, 3, 5, 1), "bob", "claude", "error", 7);
  failed.LatencyMS = 30;
  ASSERT_TRUE(store_->RecordUsageEvents({ok, hit, blocked, failed}));
  // Rows written by older versions with prefixed model IDs.
  rawExec(
      "INSERT INTO usage_events (ts, consumer_id, model_id, provider_id, verdict) VALUES "
      "('2025-03-05T02:00:00Z', 'carol', 'Zanto/gpt-4o', 'p', 'allowed'),"
      "('2025-03-05T03:00:00Z', 'carol', 'zanto-ai/zanto/claude', 'p', 'allowed')");

  auto s = store_->SummarizeUsage({}, "HOUR");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->Requests, 6);
  EXPECT_EQ(s->Tokens, 157);
  EXPECT_EQ(s->CacheHits, 2);
  EXPECT_EQ(s->TokensSaved, 100);
  EXPECT_EQ(s->Allowed, 4);
  EXPECT_EQ(s->Blocked, 1);
  EXPECT_EQ(s->Errors, 1);
  EXPECT_DOUBLE_EQ(s->AvgLatencyMS, 10.0);

  std::vector<std::string> buckets;
  for (const auto& b : s->Series) buckets.push_back(b.Bucket);
  EXPECT_EQ(buckets, (std::vector<std::string>{"2025-03-04T05", "2025-03-04T06", "2025-03-05T01",
                                               "2025-03-05T02", "2025-03-05T03"}));
  EXPECT_EQ(s->Series[0].Requests, 2);
  EXPECT_EQ(s->Series[0].Tokens, 150);
  EXPECT_EQ(s->Series[0].CacheHits, 2);

  // The normalisation rewrote the stored IDs, so both fold onto bare names.
  std::map<std::string, int64_t> byModel;
  for (const auto& m : s->ByModel) byModel[m.Name] = m.Requests;
  EXPECT_EQ(byModel, (std::map<std::string, int64_t>{{"claude", 3}, {"gpt-4o", 3}}));
  EXPECT_EQ(rawCount("SELECT count(*) FROM usage_events WHERE model_id = 'claude'"), 3);
  ASSERT_EQ(s->ByVerdict.size(), 3u);
  EXPECT_EQ(s->ByVerdict[0].Name, "allowed");
  // 'hit' and 'HIT' are separate rows here though both count as hits above.
  EXPECT_EQ(s->ByCache.size(), 3u);

  for (const char* day : {"day", "week", ""}) {
    auto d = store_->SummarizeUsage({}, day);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->Series.size(), 2u) << day;
    EXPECT_EQ(d->Series[0].Bucket, "2025-03-04");
    // Blocked and failed requests count together per bucket.
    EXPECT_EQ(d->Series[0].Errors, 1);
    EXPECT_EQ(d->Series[1].Errors, 1);
  }
  UsageEventFilter bob;
  bob.ConsumerID = "bob";
  auto b = store_->SummarizeUsage(bob, "day");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Blocked, 1);
  EXPECT_EQ(b->Errors, 1);
  EXPECT_EQ(b->Series.size(), 2u);
}

TEST_P(UsageTest, SummaryOfNothingIsZero) {
  UsageEventFilter f;
  f.ConsumerID = "nobody";
  auto s = store_->SummarizeUsage(f, "day");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(
      s->Requests + s->Tokens + s->CacheHits + s->TokensSaved + s->Allowed + s->Blocked + s->Errors,
      0);
  EXPECT_EQ(s->AvgLatencyMS, 0);
  EXPECT_TRUE(s->Series.empty());
  EXPECT_TRUE(s->ByModel.empty() && s->ByConsumer.empty() && s->ByVerdict.empty() &&
              s->ByCache.empty());
}

TEST_P(UsageTest, BreakdownsKeepTheTopTwenty) {
  std::vector<UsageEvent> batch;
  for (int i = 0; i < 25; ++i)
    for (int j = 0; j <= i; ++j)
      batch.push_back(event(at(2025, 1, 1), "c" + std::to_string(i), "m", "allowed", 1));
  ASSERT_TRUE(store_->RecordUsageEvents(batch));
  auto s = store_->SummarizeUsage({}, "day");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->ByConsumer.size(), 20u);
  EXPECT_EQ(s->ByConsumer[0].Name, "c24");
  EXPECT_EQ(s->ByConsumer[0].Requests, 25);
  EXPECT_EQ(s->ByConsumer[0].Tokens, 25);
  EXPECT_EQ(s->ByConsumer[19].Name, "c5");
}

// Cache counts and the session go in by both write paths and come back
// as written; unknown counts and no session come back unset.
TEST_P(UsageTest, CacheTokensAndSessionRoundTrip) {
  auto full = event(at(2025, 2, 1), "c", "m", "allowed", 110);
  full.RequestID = "full";
  full.PromptTokens = 100;
  full.CacheReadTokens = 0;               // known to be none: not the same as unknown
  full.CacheWriteTokens = 5'000'000'000;  // past 32 bits
  full.CacheWrite1hTokens = 7;
  full.SessionID = "0b5c-session";
  auto bare = event(at(2025, 2, 2), "c", "m", "allowed", 10);
  bare.RequestID = "bare";
  auto viaBatch = full;
  viaBatch.TS = at(2025, 2, 3);
  viaBatch.RequestID = "batch";
  ASSERT_TRUE(store_->RecordUsageEvents({full, bare}));
  ASSERT_TRUE(store_->ApplyAccounting({viaBatch}));

  auto list = store_->ListUsageEvents({}, 10);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(requestIDs(*list), (std::vector<std::string>{"batch", "bare", "full"}));
  for (const UsageEvent* got : {&(*list)[0], &(*list)[2]}) {
    SCOPED_TRACE(got->RequestID);
    EXPECT_EQ(got->CacheReadTokens, std::optional<int64_t>(0));
    EXPECT_EQ(got->CacheWriteTokens, std::optional<int64_t>(5'000'000'000));
    EXPECT_EQ(got->CacheWrite1hTokens, std::optional<int64_t>(7));
    EXPECT_EQ(got->SessionID, "0b5c-session");
  }
  const UsageEvent& b = (*list)[1];
  EXPECT_FALSE(b.CacheReadTokens || b.CacheWriteTokens || b.CacheWrite1hTokens);
  EXPECT_EQ(b.SessionID, "");
  EXPECT_EQ(rawCount("SELECT count(*) FROM usage_events WHERE session_id IS NULL AND "
                     "cache_read_tokens IS NULL"),
            1);

  // The summary sums what is known.
  auto s = store_->SummarizeUsage({}, "day");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->CacheReadTokens, 0);
  EXPECT_EQ(s->CacheWriteTokens, 10'000'000'000);
  EXPECT_EQ(s->Tokens, 230);
  UsageEventFilter none;
  none.SessionID = "nobody";
  auto empty = store_->SummarizeUsage(none, "day");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->CacheReadTokens + empty->CacheWriteTokens, 0);
}

TEST_P(UsageTest, SessionsAreGroupedPerConsumerMostTokensFirst) {
  auto ev = [](Time ts, std::string consumer, std::string session, int64_t total,
               std::optional<int64_t> read = {}) {
    auto e = event(ts, std::move(consumer), "m", "allowed", total);
    e.SessionID = std::move(session);
    e.PromptTokens = total - 1;
    e.CompletionTokens = 1;
    e.CacheReadTokens = read;
    e.CacheWriteTokens = read ? std::optional<int64_t>(2) : std::nullopt;
    return e;
  };
  ASSERT_TRUE(store_->RecordUsageEvents({
      ev(at(2025, 5, 1, 9), "alice", "s1", 100, 40),
      ev(at(2025, 5, 1, 11), "alice", "s1", 50),
      ev(at(2025, 5, 1, 10), "alice", "s2", 400, 300),
      // The same session ID under another consumer is another session.
      ev(at(2025, 5, 2), "bob", "s1", 10),
      // No session: left out.
      ev(at(2025, 5, 3), "bob", "", 9000),
  }));

  auto all = store_->ListUsageSessions({}, 0);
  ASSERT_TRUE(all) << all.error().message;
  std::vector<std::string> order;
  for (const auto& s : *all) order.push_back(s.ConsumerID + "/" + s.SessionID);
  EXPECT_EQ(order, (std::vector<std::string>{"alice/s2", "alice/s1", "bob/s1"}));
  const UsageSession& s1 = (*all)[1];
  EXPECT_EQ(s1.Requests, 2);
  EXPECT_EQ(s1.PromptTokens, 148);
  EXPECT_EQ(s1.CompletionTokens, 2);
  EXPECT_EQ(s1.TotalTokens, 150);
  EXPECT_EQ(s1.CacheReadTokens, 40);
  EXPECT_EQ(s1.CacheWriteTokens, 2);
  EXPECT_EQ(s1.FirstTS, at(2025, 5, 1, 9));
  EXPECT_EQ(s1.LastTS, at(2025, 5, 1, 11));
  EXPECT_EQ((*all)[2].CacheReadTokens, 0);  // none known

  struct Case {
    const char* name;
    UsageEventFilter f;
    int limit;
    std::vector<std::string> want;
  };
  UsageEventFilter bob, session, late;
  bob.ConsumerID = "bob";
  session.SessionID = "s1";
  late.From = at(2025, 5, 1, 10);
  const Case cases[] = {
      {"limit", {}, 1, {"alice/s2"}},
      {"limit past the cap", {}, 5000, {"alice/s2", "alice/s1", "bob/s1"}},
      {"consumer", bob, 20, {"bob/s1"}},
      {"session", session, 20, {"alice/s1", "bob/s1"}},
      // Only the matching events count: s1 keeps its 11:00 event.
      {"time", late, 20, {"alice/s2", "alice/s1", "bob/s1"}},
  };
  for (const auto& c : cases) {
    auto got = store_->ListUsageSessions(c.f, c.limit);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    std::vector<std::string> names;
    for (const auto& s : *got) names.push_back(s.ConsumerID + "/" + s.SessionID);
    EXPECT_EQ(names, c.want) << c.name;
  }
  auto lateS1 = store_->ListUsageSessions(late, 20);
  ASSERT_TRUE(lateS1);
  EXPECT_EQ((*lateS1)[1].TotalTokens, 50);
  EXPECT_EQ((*lateS1)[1].FirstTS, at(2025, 5, 1, 11));
}

}  // namespace
}  // namespace zanto::store::test
