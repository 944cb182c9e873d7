// Admin reports over HTTP against the real binary: the usage log and summary
// over seeded and proxied traffic, a credential's usage, the gateway's
// addresses, the integration catalogue and setup scripts, and the cache.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/time.hpp"
#include "integrations/integrations.hpp"
#include "store/store.hpp"
#include "support/proxy_fixture.hpp"

namespace zanto::testing {
namespace {

namespace bj = boost::json;

constexpr int kSeeded = 1100;

std::string errorBody(const std::string& code, const std::string& message) {
  return "{\"error\":{\"code\":\"" + code + "\",\"message\":\"" + message +
         "\",\"type\":\"invalid_request_error\"}}\n";
}

struct Admin {
  const Gateway& gw;
  std::string key;
  HttpResult get(const std::string& path) const {
    return httpGet(gw.url(path), {"Authorization: Bearer " + key});
  }
  HttpResult post(const std::string& path) const {
    HttpCall c;
    c.method = "POST";
    c.url = gw.url(path);
    c.headers = {"Authorization: Bearer " + key};
    return httpDo(c);
  }
  bj::object json(const std::string& path) const {
    auto r = get(path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << path;
    auto v = bj::parse(r.body);
    return v.is_object() ? v.as_object() : bj::object{};
  }
};

std::string monthWindow() {
  return store::MonthWindowStart(now());
}

// Midnight UTC of the day before today, as stored times read.
std::string yesterdayMidnight() {
  auto day = std::chrono::floor<std::chrono::days>(now()) - std::chrono::days{1};
  return formatRFC3339Nano(Time{day});
}

class AdminReports : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgres" && !std::getenv("ZANTO_TEST_PG_DSN"))
      GTEST_SKIP() << "PostgreSQL not configured (ZANTO_TEST_PG_DSN)";
  }

  // A gateway with one provider and model and kSeeded demo events over three
  // days.
  std::unique_ptr<Gateway> seeded() {
    auto gw = Gateway::Start(GetParam());
    EXPECT_TRUE(gw);
    if (!gw) return nullptr;
    auto r =
        gw->cli({"provider", "add", "--name", "Up", "--kind", "openai_compatible", "--base-url",
                 "http://127.0.0.1:9/v1", "--api-key", "sk-x", "--model", "base"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = gw->cli({"demo", "seed", "--events", std::to_string(kSeeded), "--days", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    return gw;
  }
};

// Every seeded event, read through the API in two pages.
std::vector<bj::object> allEvents(const Admin& a) {
  std::vector<bj::object> out;
  for (int offset : {0, 1000}) {
    auto page = a.json("/admin/v1/usage?limit=1000&offset=" + std::to_string(offset));
    for (auto& e : page["events"].as_array()) out.push_back(e.as_object());
  }
  return out;
}

std::string text(const bj::value& v) {
  return v.is_string() ? std::string(v.get_string()) : bj::serialize(v);
}
std::string str(const bj::object& o, const char* k) {
  return text(o.at(k));
}

TEST_P(AdminReports, UsageLogPagesNewestFirstWithLenientNumbers) {
  auto gw = seeded();
  ASSERT_TRUE(gw);
  Admin a{*gw, gw->createAdminKey()};

  auto first = a.get("/admin/v1/usage");
  ASSERT_EQ(first.status, 200) << first.body;
  // Wrapper keys in alphabetical order, no rollup without a consumer or
  // credential.
  EXPECT_TRUE(std::regex_search(first.body, std::regex(R"(^\{"events":\[\{"ID":)")));
  EXPECT_NE(first.body.find("],\"limit\":50,\"offset\":0,\"rollup\":null,\"total\":1100}\n"),
            std::string::npos);

  auto all = allEvents(a);
  ASSERT_EQ(all.size(), static_cast<size_t>(kSeeded));
  for (size_t i = 1; i < all.size(); ++i) {
    auto prev = str(all[i - 1], "TS"), cur = str(all[i], "TS");
    ASSERT_TRUE(prev > cur ||
                (prev == cur && all[i - 1]["ID"].as_int64() > all[i]["ID"].as_int64()))
        << i;
  }

  struct Case {
    std::string query;
    size_t events;
    int64_t limit, offset;
  } cases[] = {
      {"", 50, 50, 0},
      {"limit=abc", 50, 50, 0},
      {"limit=0", 50, 50, 0},
      {"limit=-2", 50, 50, 0},
      {"limit=", 50, 50, 0},
      {"limit=99999999999999999999", 50, 50, 0},
      {"limit=%2B7", 7, 7, 0},
      {"limit=+7", 50, 50, 0},  // "+" is a blank in a query
      {"limit=3&limit=9", 3, 3, 0},
      {"limit=5000", 1000, 5000, 0},
      {"limit=5&offset=-1", 5, 5, 0},
      {"limit=5&offset=abc", 5, 5, 0},
      {"limit=5&offset=1098", 2, 5, 1098},
      {"offset=5000", 0, 50, 5000},
      {"limit=4&offset=%zz&offset=2", 4, 4, 2},  // a broken pair is skipped
  };
  for (const auto& c : cases) {
    auto page = a.json("/admin/v1/usage?" + c.query);
    auto& events = page["events"].as_array();
    EXPECT_EQ(events.size(), c.events) << c.query;
    EXPECT_EQ(page["limit"].as_int64(), c.limit) << c.query;
    EXPECT_EQ(page["offset"].as_int64(), c.offset) << c.query;
    EXPECT_EQ(page["total"].as_int64(), kSeeded) << c.query;
    // The page is the slice of the full listing at its offset.
    for (size_t i = 0; i < events.size(); ++i)
      EXPECT_EQ(events[i].at("ID"), all[c.offset + i]["ID"]) << c.query << " #" << i;
  }

  // An empty page is an empty list.
  auto none = a.get("/admin/v1/usage?consumer_id=nobody");
  EXPECT_EQ(none.body,
            "{\"events\":[],\"limit\":50,\"offset\":0,\"rollup\":{\"ConsumerID\":\"nobody\","
            "\"WindowStart\":\"" +
                monthWindow() +
                "\",\"TokensUsed\":0,\"RequestsUsed\":0,\"CacheHits\":0,"
                "\"TokensSaved\":0,\"CostMicros\":0},\"total\":0}\n");

  // The fourth seeded event, in full and in its key order: an allowed HIT.
  auto hit = a.get("/admin/v1/usage?limit=200&q=req_seed_4");
  EXPECT_TRUE(std::regex_search(
      hit.body,
      std::regex(R"(\{"ID":[0-9]+,"TS":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z",)"
                 R"("ConsumerID":"[a-z-]+","ModelID":"base","ProviderID":"up",)"
                 R"("CredentialID":"up-default","PromptTokens":0,"CompletionTokens":0,)"
                 R"("TotalTokens":0,"Cache":"HIT","TokensSaved":56,"LatencyMS":8,)"
                 R"("Verdict":"allowed","BlockedReason":"","RequestID":"req_seed_4",)"
                 R"("CacheReadTokens":null,"CacheWriteTokens":null,"CacheWrite1hTokens":null,)"
                 R"("SessionID":null,"CostMicros":null,"PriceSource":null\})")))
      << hit.body.substr(0, 600);
}

TEST_P(AdminReports, UsageFiltersSelectWhatTheyName) {
  auto gw = seeded();
  ASSERT_TRUE(gw);
  Admin a{*gw, gw->createAdminKey()};
  auto all = allEvents(a);
  ASSERT_EQ(all.size(), static_cast<size_t>(kSeeded));

  const std::string midnight = yesterdayMidnight();  // e.g. 2025-03-04T00:00:00Z
  const std::string day = midnight.substr(0, 10);
  const std::string mid = str(all[kSeeded / 2], "TS");
  auto tsAtLeast = [](std::string bound) {
    return [bound](const bj::object& e) { return str(e, "TS") >= bound; };
  };
  auto any = [](const bj::object&) { return true; };
  auto field = [](const char* k, std::string v) {
    return [k, v](const bj::object& e) { return str(e, k) == v; };
  };

  struct Case {
    std::string query;
    std::function<bool(const bj::object&)> match;
  } cases[] = {
      {"consumer_id=ci-bot", field("ConsumerID", "ci-bot")},
      {"credential_id=up-default", any},
      {"credential_id=up-other", [](const bj::object&) { return false; }},
      {"model_id=base", any},
      {"model_id=zanto/base", any},
      {"model_id=zanto-ai/base", any},
      {"model_id=other", [](const bj::object&) { return false; }},
      {"verdict=blocked", field("Verdict", "blocked")},
      {"verdict=Blocked", [](const bj::object&) { return false; }},
      {"cache=HIT", field("Cache", "HIT")},
      {"verdict=allowed&cache=MISS&consumer_id=opencode",
       [](const bj::object& e) {
         return str(e, "Verdict") == "allowed" && str(e, "Cache") == "MISS" &&
                str(e, "ConsumerID") == "opencode";
       }},
      {"q=seed_7",
       [](const bj::object& e) { return str(e, "RequestID").find("seed_7") != std::string::npos; }},
      {"q=+quota+", field("BlockedReason", "quota exceeded")},  // trimmed
      {"q=%25", any},
      {"from=" + mid, tsAtLeast(mid)},
      {"to=" + mid, [mid](const bj::object& e) { return str(e, "TS") <= mid; }},
      {"from=" + mid + "&to=" + mid, field("TS", mid)},
      {"from=" + midnight, tsAtLeast(midnight)},
      // The same instant written in another zone, percent-encoded.
      {"from=" + day + "T02:00:00%2B02:00", tsAtLeast(midnight)},
      {"from=" + day + "T00:00:00.000000000Z", tsAtLeast(midnight)},
      // Unreadable bounds set none.
      {"from=" + day + "T02:00:00+02:00", any},
      {"from=" + day, any},
      {"from=yesterday&to=2025-13-01T00:00:00Z", any},
      // Readable bounds beyond the instants the gateway holds still bound.
      {"to=1500-01-01T00:00:00Z", [](const bj::object&) { return false; }},
      {"from=9999-12-31T23:59:59Z", [](const bj::object&) { return false; }},
      {"from=1500-01-01T00:00:00Z&to=9999-12-31T23:59:59Z", any},
  };
  for (const auto& c : cases) {
    int64_t want = 0;
    for (const auto& e : all) want += c.match(e) ? 1 : 0;
    auto page = a.json("/admin/v1/usage?limit=1000&" + c.query);
    EXPECT_EQ(page["total"].as_int64(), want) << c.query;
    auto& events = page["events"].as_array();
    EXPECT_EQ(static_cast<int64_t>(events.size()), std::min<int64_t>(want, 1000)) << c.query;
    for (const auto& e : events) {
      if (!c.match(e.as_object())) {
        ADD_FAILURE() << c.query << " listed " << bj::serialize(e);
        break;
      }
    }
  }
}

TEST_P(AdminReports, UsageRollupFollowsConsumerThenCredential) {
  auto gw = seeded();
  ASSERT_TRUE(gw);
  Admin a{*gw, gw->createAdminKey()};
  // Seeding adds to consumer rollups of the months its events fall in.
  auto st = gw->backend().open();
  ASSERT_TRUE(st);
  auto want = (*st)->GetRollup("ci-bot", monthWindow());
  ASSERT_TRUE(want);

  auto r = a.get("/admin/v1/usage?consumer_id=ci-bot&limit=1");
  EXPECT_NE(r.body.find(",\"rollup\":{\"ConsumerID\":\"ci-bot\",\"WindowStart\":\"" +
                        monthWindow() + "\",\"TokensUsed\":" + std::to_string(want->TokensUsed) +
                        ",\"RequestsUsed\":" + std::to_string(want->RequestsUsed) +
                        ",\"CacheHits\":" + std::to_string(want->CacheHits) +
                        ",\"TokensSaved\":" + std::to_string(want->TokensSaved) +
                        ",\"CostMicros\":0},\"total\":"),
            std::string::npos)
      << r.body.substr(r.body.size() - 300);
  // Whatever the time bounds, the rollup is this month's.
  auto bounded = a.json("/admin/v1/usage?consumer_id=ci-bot&to=2000-01-01T00:00:00Z");
  EXPECT_EQ(bounded["total"].as_int64(), 0);
  EXPECT_EQ(bounded["rollup"].at("RequestsUsed").as_int64(), want->RequestsUsed);

  // A credential replaces the consumer's rollup (seeding writes none for it).
  for (const std::string q :
       {"credential_id=up-default&consumer_id=ci-bot", "credential_id=up-default"}) {
    auto c = a.get("/admin/v1/usage?limit=1&" + q);
    EXPECT_NE(c.body.find(",\"rollup\":{\"credential_id\":\"up-default\",\"window_start\":\"" +
                          monthWindow() +
                          "\",\"tokens_used\":0,\"requests_used\":0,\"errors\":0,"
                          "\"tokens_saved\":0,\"cost_micros\":0},\"total\":"),
              std::string::npos)
        << q << ": " << c.body.substr(c.body.size() - 300);
  }
}

TEST_P(AdminReports, SummaryCountsBucketsAndBreakdowns) {
  auto gw = seeded();
  ASSERT_TRUE(gw);
  Admin a{*gw, gw->createAdminKey()};

  // The seeder's cycles: verdict by j mod 8 (6 blocked, 7 error), HIT by
  // j mod 7 in {3, 4} for allowed events only.
  int64_t blocked = 0, errors = 0, hits = 0;
  for (int j = 0; j < kSeeded; ++j) {
    blocked += j % 8 == 6;
    errors += j % 8 == 7;
    hits += j % 8 < 6 && (j % 7 == 3 || j % 7 == 4);
  }

  auto raw = a.get("/admin/v1/usage/summary");
  ASSERT_EQ(raw.status, 200) << raw.body;
  EXPECT_TRUE(std::regex_search(
      raw.body,
      std::regex(
          "^\\{\"requests\":1100,\"tokens\":[0-9]+,\"cache_hits\":" + std::to_string(hits) +
          ",\"tokens_saved\":[0-9]+,\"allowed\":" + std::to_string(kSeeded - blocked - errors) +
          ",\"blocked\":" + std::to_string(blocked) + ",\"errors\":" + std::to_string(errors) +
          ",\"avg_latency_ms\":[0-9.]+,\"cache_read_tokens\":0,\"cache_write_tokens\":0,"
          "\"currency\":\"USD\",\"cost_micros\":0,\"unpriced_requests\":[0-9]+,"
          "\"series\":\\[\\{\"bucket\":\"[0-9-]{10}\",\"requests\":[0-"
          "9]+,"
          "\"tokens\":[0-9]+,\"cache_hits\":[0-9]+,\"errors\":[0-9]+\\}.*\\],\"by_model\":\\[\\{"
          "\"cost_micros\":0,\"name\":\"base\",\"requests\":1100,\"tokens\":[0-9]+\\}\\],\"by_consumer\":\\[.*\\],"
          "\"by_verdict\":\\[\\{\"name\":\"allowed\",.*\\],\"by_cache\":\\[.*\\]\\}\n$")))
      << raw.body;

  struct Case {
    std::string query;
    size_t bucketLength, buckets;
  } cases[] = {
      {"", 10, 3},
      {"bucket=", 10, 3},
      {"bucket=day", 10, 3},
      {"bucket=week", 10, 3},
      {"bucket=HOUR", 13, 3 * 16},
      {"bucket=hour", 13, 3 * 16},
  };
  for (const auto& c : cases) {
    auto s = a.json("/admin/v1/usage/summary?" + c.query);
    auto& series = s["series"].as_array();
    EXPECT_EQ(series.size(), c.buckets) << c.query;
    int64_t requests = 0, bucketErrors = 0;
    std::string prev;
    for (const auto& b : series) {
      auto name = std::string(b.at("bucket").as_string());
      EXPECT_EQ(name.size(), c.bucketLength) << c.query << " " << name;
      EXPECT_LT(prev, name) << c.query;
      prev = name;
      requests += b.at("requests").as_int64();
      bucketErrors += b.at("errors").as_int64();
    }
    EXPECT_EQ(requests, kSeeded) << c.query;
    // A bucket's errors count blocked and failed requests together.
    EXPECT_EQ(bucketErrors, blocked + errors) << c.query;
  }

  // The filter applies to every part.
  auto failed = a.json("/admin/v1/usage/summary?verdict=error&model_id=zanto/base");
  EXPECT_EQ(failed["requests"].as_int64(), errors);
  EXPECT_EQ(failed["allowed"].as_int64(), 0);
  EXPECT_EQ(bj::serialize(failed["by_verdict"]),
            "[{\"name\":\"error\",\"requests\":" + std::to_string(errors) +
                ",\"tokens\":" + std::to_string(failed["tokens"].as_int64()) + "}]");

  auto empty = a.get("/admin/v1/usage/summary?consumer_id=nobody&bucket=hour");
  EXPECT_EQ(empty.body,
            "{\"requests\":0,\"tokens\":0,\"cache_hits\":0,\"tokens_saved\":0,\"allowed\":0,"
            "\"blocked\":0,\"errors\":0,\"avg_latency_ms\":0,\"cache_read_tokens\":0,"
            "\"cache_write_tokens\":0,\"currency\":\"USD\",\"cost_micros\":0,"
            "\"unpriced_requests\":0,\"series\":null,\"by_model\":null,"
            "\"by_consumer\":null,\"by_verdict\":null,\"by_cache\":null}\n");
}

const std::string kChatA = R"({"model":"m","messages":[{"role":"user","content":"a"}]})";
const std::string kChatB = R"({"model":"zanto/m","messages":[{"role":"user","content":"b"}]})";

TEST_P(AdminReports, ProxiedTrafficShowsInUsageRollupsAndCredentialUsage) {
  ProxySetup setup;
  setup.driver = GetParam();
  setup.extraYaml = "cache:\n  exact: {enabled: true, default_ttl: 1h, embeddings_ttl: 1h}\n";
  ProxyFixture f(setup);
  Admin a{*f.gw, f.gw->createAdminKey()};
  const std::string cred = f.credentialIDs.at(0);

  ASSERT_EQ(f.chat(kChatA).status, 200);
  // The answer is stored with its accounting, after the client has it.
  ASSERT_EQ(f.waitEvents(1).size(), 1u);
  auto again = f.chat(kChatA);
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.header("x-zanto-cache"), "HIT");
  // A hit is accounted after its answer is written: wait for it, so that the
  // next request's event is stored after it.
  ASSERT_EQ(f.waitEvents(2).size(), 2u);
  ASSERT_EQ(f.chat(kChatB).status, 200);
  ASSERT_EQ(f.waitEvents(3).size(), 3u);
  // Rollups are written with the events; wait until they are in as well.
  for (int i = 0; i < 200 && f.rollup().RequestsUsed < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  auto mine = a.json("/admin/v1/usage?consumer_id=alice");
  EXPECT_EQ(mine["total"].as_int64(), 3);
  auto want = f.rollup();
  EXPECT_EQ(want.RequestsUsed, 3);
  EXPECT_EQ(mine["rollup"], bj::value(bj::object{{"CacheHits", 1},
                                                 {"ConsumerID", "alice"},
                                                 {"CostMicros", 0},
                                                 {"RequestsUsed", 3},
                                                 {"TokensSaved", want.TokensSaved},
                                                 {"TokensUsed", want.TokensUsed},
                                                 {"WindowStart", monthWindow()}}));
  auto& events = mine["events"].as_array();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(text(events[0].at("ModelID")), "m");  // stored without the public prefix
  EXPECT_EQ(text(events[1].at("Cache")), "HIT");

  auto byModel = a.json("/admin/v1/usage?model_id=zanto/m");
  EXPECT_EQ(byModel["total"].as_int64(), 3);

  // The credential's own view agrees with the filtered log.
  auto credRollup = f.credentialRollup(cred);
  EXPECT_EQ(credRollup.RequestsUsed, 2);
  auto credLog = a.json("/admin/v1/usage?credential_id=" + cred + "&consumer_id=alice");
  auto usage = a.get("/admin/v1/credentials/" + cred + "/usage");
  ASSERT_EQ(usage.status, 200);
  auto u = bj::parse(usage.body).as_object();
  EXPECT_EQ(u["events"].as_array().size(), static_cast<size_t>(credLog["total"].as_int64()));
  EXPECT_EQ(u["events"], credLog["events"]);
  EXPECT_EQ(u["rollup"], credLog["rollup"]);
  EXPECT_NE(usage.body.find(",\"rollup\":{\"credential_id\":\"" + cred + "\",\"window_start\":\"" +
                            monthWindow() +
                            "\",\"tokens_used\":" + std::to_string(credRollup.TokensUsed) +
                            ",\"requests_used\":2,"
                            "\"errors\":0,\"tokens_saved\":0,\"cost_micros\":0}}\n"),
            std::string::npos)
      << usage.body;
  for (const auto& [query, n] : std::vector<std::pair<std::string, size_t>>{
           {"limit=1", 1}, {"limit=0", 2}, {"limit=abc", 2}, {"limit=-1", 2}, {"limit=5000", 2}}) {
    auto page = a.json("/admin/v1/credentials/" + cred + "/usage?" + query);
    EXPECT_EQ(page["events"].as_array().size(), n) << query;
  }
  // An unknown credential is not looked up: no events, zero counters.
  EXPECT_EQ(a.get("/admin/v1/credentials/nope/usage").body,
            "{\"events\":null,\"rollup\":{\"credential_id\":\"nope\",\"window_start\":\"" +
                monthWindow() +
                "\",\"tokens_used\":0,\"requests_used\":0,\"errors\":0,\"tokens_saved\":0,"
                "\"cost_micros\":0}}\n");

  auto summary = a.json("/admin/v1/usage/summary?consumer_id=alice");
  EXPECT_EQ(summary["requests"].as_int64(), 3);
  EXPECT_EQ(summary["cache_hits"].as_int64(), 1);
}

TEST_P(AdminReports, CachePurgeEmptiesTheCacheAndTheNextRequestMisses) {
  ProxySetup setup;
  setup.driver = GetParam();
  setup.extraYaml = "cache:\n  exact: {enabled: true, default_ttl: 1h, embeddings_ttl: 1h}\n";
  ProxyFixture f(setup);
  Admin a{*f.gw, f.gw->createAdminKey()};

  EXPECT_EQ(a.get("/admin/v1/cache/stats").body, "{\"entries\":0,\"total_hits\":0}\n");
  ASSERT_EQ(f.chat(kChatA).status, 200);
  ASSERT_EQ(f.chat(kChatB).status, 200);
  // Cache entries are stored after the answers; wait for them.
  std::string stats;
  for (int i = 0; i < 200; ++i) {
    stats = a.get("/admin/v1/cache/stats").body;
    if (stats == "{\"entries\":2,\"total_hits\":0}\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(stats, "{\"entries\":2,\"total_hits\":0}\n");
  EXPECT_EQ(f.chat(kChatA).header("x-zanto-cache"), "HIT");
  for (int i = 0; i < 200; ++i) {
    stats = a.get("/admin/v1/cache/stats").body;
    if (stats == "{\"entries\":2,\"total_hits\":1}\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(stats, "{\"entries\":2,\"total_hits\":1}\n");
  const auto upstreamCalls = f.upstream.requestCount();

  auto purge = a.post("/admin/v1/cache/purge");
  EXPECT_EQ(purge.status, 200);
  EXPECT_EQ(purge.header("Content-Type"), "application/json");
  EXPECT_EQ(purge.body, "{\"purged\":2}\n");
  EXPECT_EQ(a.post("/admin/v1/cache/purge").body, "{\"purged\":0}\n");
  EXPECT_EQ(a.get("/admin/v1/cache/stats").body, "{\"entries\":0,\"total_hits\":0}\n");

  auto after = f.chat(kChatA);
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.header("x-zanto-cache"), "MISS");
  EXPECT_EQ(f.upstream.requestCount(), upstreamCalls + 1);

  // The purge takes no body and has no other method.
  EXPECT_EQ(a.get("/admin/v1/cache/purge").status, 405);
}

INSTANTIATE_TEST_SUITE_P(Drivers, AdminReports, ::testing::Values("sqlite", "postgres"));

// ---- routes that read no store ----------------------------------------------------

TEST(AdminReportsInfo, GatewayAddressesAndPluginCatalogue) {
  auto gw = Gateway::Start("sqlite");
  ASSERT_TRUE(gw);
  Admin a{*gw, gw->createAdminKey()};
  const std::string base = "http://127.0.0.1:" + std::to_string(gw->port());

  auto info = a.get("/admin/v1/gateway");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body, "{\"port\":" + std::to_string(gw->port()) + ",\"public_base_url\":\"" +
                           base + "\",\"v1_base_url\":\"" + base + "/v1\"}\n");

  auto plugins = a.get("/admin/v1/plugins");
  ASSERT_EQ(plugins.status, 200);
  EXPECT_EQ(plugins.header("Content-Type"), "application/json");
  std::string entries;
  for (const auto& p : integrations::Catalog())
    entries += (entries.empty() ? "" : ",") + integrations::InfoJSON(p);
  EXPECT_EQ(plugins.body,
            "{\"cli\":{\"bin\":\"zanto-ai\",\"docs_url\":\"https://zanto.ai/docs/cli\","
            "\"list\":\"zanto-ai plugin list\",\"steps\":[\"Download the zanto-ai CLI for your OS "
            "from your release channel (GitHub Releases or your internal package mirror).\","
            "\"Place the binary on your PATH as zanto-ai and make it executable.\",\"Verify with: "
            "zanto-ai version\",\"Return here, pick an integration, and use Get script. The script "
            "asks for your consumer key when you run it.\"],\"verify\":\"zanto-ai version\"},"
            "\"install_bin\":\"zanto-ai\",\"plugins\":[" +
                entries + "],\"public_base_url\":\"" + base + "\",\"v1_base_url\":\"" + base +
                "/v1\"}\n");
  auto parsed = bj::parse(plugins.body).as_object();
  EXPECT_EQ(parsed["plugins"].as_array().size(), 17u);
  EXPECT_EQ(text(parsed["plugins"].as_array()[0].at("id")), integrations::Catalog()[0].ID);
}

TEST(AdminReportsInfo, SetupScriptForEveryIntegration) {
  auto gw = Gateway::Start("sqlite");
  ASSERT_TRUE(gw);
  Admin a{*gw, gw->createAdminKey()};
  const std::string v1 = "http://127.0.0.1:" + std::to_string(gw->port()) + "/v1";

  for (const auto& p : integrations::Catalog()) {
    auto r = a.get("/admin/v1/plugins/" + p.ID + "/script?model=%20gpt-4o%20&name=+Team+GW+");
    ASSERT_EQ(r.status, 200) << p.ID << ": " << r.body;
    integrations::InstallOptions opts;
    opts.BaseURL = v1;
    opts.GatewayModel = "gpt-4o";
    opts.DisplayName = "Team GW";
    auto script = integrations::Script(p.ID, opts);
    ASSERT_TRUE(script) << p.ID;
    bj::object want{{"command", integrations::InstallCommand(p.ID, opts)},
                    {"filename", "zanto-setup-" + p.ID + ".sh"},
                    {"id", p.ID},
                    {"run", "bash zanto-setup-" + p.ID + ".sh"},
                    {"script", *script},
                    {"uninstall", "zanto-ai plugin uninstall " + p.ID}};
    EXPECT_EQ(bj::parse(r.body), bj::value(want)) << p.ID;
    // Keys in alphabetical order; the script points at this gateway.
    EXPECT_EQ(r.body.rfind("{\"command\":\"zanto-ai plugin install " + p.ID + " --base '" + v1 +
                               "' --model 'gpt-4o' --name 'Team GW'\",\"filename\":",
                           0),
              0u)
        << p.ID << ": " << r.body.substr(0, 200);
    EXPECT_NE(script->find("BASE='" + v1 + "'"), std::string::npos) << p.ID;
  }

  // Without a name the integration's default name is used and not passed on.
  auto plain = bj::parse(a.get("/admin/v1/plugins/cursor/script?model=gpt-4o").body).as_object();
  EXPECT_EQ(text(plain["command"]),
            "zanto-ai plugin install cursor --base '" + v1 + "' --model 'gpt-4o'");
  EXPECT_EQ(text(plain["filename"]), "zanto-setup-cursor.sh");
  EXPECT_EQ(text(plain["run"]), "bash zanto-setup-cursor.sh");
  EXPECT_EQ(text(plain["uninstall"]), "zanto-ai plugin uninstall cursor");

  struct Case {
    std::string path, message;
  } cases[] = {
      {"/admin/v1/plugins/cursor/script", "query param model is required"},
      {"/admin/v1/plugins/cursor/script?model=", "query param model is required"},
      {"/admin/v1/plugins/cursor/script?model=%20%09", "query param model is required"},
      {"/admin/v1/plugins/cursor/script?name=x&model", "query param model is required"},
      {"/admin/v1/plugins/nope/script?model=gpt-4o", "unknown plugin \\\"nope\\\""},
      {"/admin/v1/plugins/Cursor/script?model=gpt-4o", "unknown plugin \\\"Cursor\\\""},
      // Decoded path values reach the message quoted, never raw.
      {"/admin/v1/plugins/a%22b%5C/script?model=gpt-4o",
       "unknown plugin \\\"a\\\\\\\"b\\\\\\\\\\\""},
  };
  for (const auto& c : cases) {
    auto r = a.get(c.path);
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(r.body, errorBody("bad_request", c.message)) << c.path;
  }
}

TEST(AdminReportsInfo, RoutesNeedAnAdministrator) {
  auto gw = Gateway::Start("sqlite");
  ASSERT_TRUE(gw);
  auto consumerKey = gw->createConsumerKey("bob");
  for (const std::string path :
       {"/admin/v1/usage", "/admin/v1/usage/summary", "/admin/v1/usage/sessions",
        "/admin/v1/credentials/x/usage", "/admin/v1/gateway", "/admin/v1/plugins",
        "/admin/v1/plugins/cursor/script?model=m", "/admin/v1/cache/stats"}) {
    EXPECT_EQ(httpGet(gw->url(path)).body, errorBody("unauthorized", "missing bearer token"))
        << path;
    EXPECT_EQ(httpGet(gw->url(path), {"Authorization: Bearer " + consumerKey}).status, 401) << path;
  }
  auto purge = httpPost(gw->url("/admin/v1/cache/purge"), "");
  EXPECT_EQ(purge.status, 401);
}

}  // namespace
}  // namespace zanto::testing
