// Admin routes for the read-only views and the cache: the usage log, its
// summary and top sessions, a credential's usage, the gateway's addresses,
// the integration catalogue with its setup scripts, and the cache's
// statistics and purge.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admin/admin.hpp"
#include "common/query.hpp"
#include "common/strings.hpp"
#include "common/time.hpp"
#include "dialects/respond.hpp"
#include "integrations/integrations.hpp"
#include "json/json.hpp"
#include "ledger/response_cache.hpp"
#include "store/on_store.hpp"

namespace zanto::admin {
namespace {

namespace asio = boost::asio;

// ---- query strings ------------------------------------------------------------

// The decoded parameters in their order (parseQuery's rules).
class Query {
 public:
  explicit Query(std::string_view raw) : pairs_(parseQuery(raw)) {}
  // The first value of the parameter; empty when absent.
  std::string get(std::string_view name) const {
    for (const auto& [k, v] : pairs_)
      if (k == name) return v;
    return {};
  }

 private:
  QueryPairs pairs_;
};

// A decimal integer with an optional sign; anything else (or out of range)
// gives the fallback, as does a value below the floor.
long long paging(const Query& q, std::string_view name, long long fallback, long long floor) {
  long long v = 0;
  if (!parseInt64(q.get(name), 10, v, nullptr) || v < floor) return fallback;
  return v;
}

// The store pages with an int; past 1000 it caps anyway, and no table holds
// INT_MAX rows to skip.
int storeInt(long long v) {
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// An RFC 3339 bound; anything unreadable sets none. A well-formed time
// outside the instants we can hold is kept at the nearest end, so a bound far
// in the past or future still selects as it reads.
Time timeBound(const std::string& text) {
  if (text.empty()) return kZeroTime;
  Time t;
  std::string why;
  if (parseRFC3339(text, t, &why)) return t;
  if (why.find("outside the range") == std::string::npos) return kZeroTime;
  return text.compare(0, 4, "1970") < 0 ? kMinTime : kMaxTime;
}

store::UsageEventFilter parseUsageFilter(const Query& q) {
  store::UsageEventFilter f;
  f.ConsumerID = q.get("consumer_id");
  f.CredentialID = q.get("credential_id");
  f.ModelID = q.get("model_id");
  f.Verdict = q.get("verdict");
  f.Cache = q.get("cache");
  f.Query = q.get("q");
  f.From = timeBound(q.get("from"));
  f.To = timeBound(q.get("to"));
  f.SessionID = q.get("session_id");
  return f;
}

// ---- JSON forms -----------------------------------------------------------------

// A count the upstream may not have reported: null when it did not.
void optionalInt(json::Writer& w, const std::optional<int64_t>& v) {
  if (v)
    w.int64(*v);
  else
    w.null();
}

void writeEvent(json::Writer& w, const store::UsageEvent& e) {
  w.beginObject()
      .key("ID")
      .int64(e.ID)
      .key("TS")
      .string(formatRFC3339Nano(e.TS))
      .key("ConsumerID")
      .string(e.ConsumerID)
      .key("ModelID")
      .string(e.ModelID)
      .key("ProviderID")
      .string(e.ProviderID)
      .key("CredentialID")
      .string(e.CredentialID)
      .key("PromptTokens")
      .int64(e.PromptTokens)
      .key("CompletionTokens")
      .int64(e.CompletionTokens)
      .key("TotalTokens")
      .int64(e.TotalTokens)
      .key("Cache")
      .string(e.Cache)
      .key("TokensSaved")
      .int64(e.TokensSaved)
      .key("LatencyMS")
      .int64(e.LatencyMS)
      .key("Verdict")
      .string(e.Verdict)
      .key("BlockedReason")
      .string(e.BlockedReason)
      .key("RequestID")
      .string(e.RequestID)
      .key("CacheReadTokens");
  optionalInt(w, e.CacheReadTokens);
  w.key("CacheWriteTokens");
  optionalInt(w, e.CacheWriteTokens);
  w.key("CacheWrite1hTokens");
  optionalInt(w, e.CacheWrite1hTokens);
  w.key("SessionID");
  if (e.SessionID.empty())
    w.null();
  else
    w.string(e.SessionID);
  w.key("CostMicros");
  optionalInt(w, e.CostMicros);
  w.key("PriceSource");
  if (e.PriceSource.empty())
    w.null();
  else
    w.string(e.PriceSource);
  w.endObject();
}

// Events as a list; with nullWhenEmpty an empty list is null.
void writeEvents(json::Writer& w, const std::vector<store::UsageEvent>& events,
                 bool nullWhenEmpty) {
  if (events.empty() && nullWhenEmpty) {
    w.null();
    return;
  }
  w.beginArray();
  for (const auto& e : events) writeEvent(w, e);
  w.endArray();
}

void writeRollup(json::Writer& w, const store::UsageRollup& r) {
  w.beginObject()
      .key("ConsumerID")
      .string(r.ConsumerID)
      .key("WindowStart")
      .string(r.WindowStart)
      .key("TokensUsed")
      .int64(r.TokensUsed)
      .key("RequestsUsed")
      .int64(r.RequestsUsed)
      .key("CacheHits")
      .int64(r.CacheHits)
      .key("TokensSaved")
      .int64(r.TokensSaved)
      .key("CostMicros")
      .int64(r.CostMicros)
      .endObject();
}

void writeCredentialRollup(json::Writer& w, const store::CredentialRollup& r) {
  w.beginObject()
      .key("credential_id")
      .string(r.CredentialID)
      .key("window_start")
      .string(r.WindowStart)
      .key("tokens_used")
      .int64(r.TokensUsed)
      .key("requests_used")
      .int64(r.RequestsUsed)
      .key("errors")
      .int64(r.Errors)
      .key("tokens_saved")
      .int64(r.TokensSaved)
      .key("cost_micros")
      .int64(r.CostMicros)
      .endObject();
}

// With cost, each entry gains "cost_micros" (by model and by consumer).
void writeMetrics(json::Writer& w, const std::vector<store::NamedMetric>& list, bool cost = false) {
  if (list.empty()) {
    w.null();
    return;
  }
  w.beginArray();
  for (const auto& m : list) {
    w.beginObject();
    if (cost) w.key("cost_micros").int64(m.CostMicros);
    w.key("name").string(m.Name).key("requests").int64(m.Requests);
    w.key("tokens").int64(m.Tokens).endObject();
  }
  w.endArray();
}

void writeSummary(json::Writer& w, const store::UsageSummary& s, const std::string& currency) {
  w.beginObject()
      .key("requests")
      .int64(s.Requests)
      .key("tokens")
      .int64(s.Tokens)
      .key("cache_hits")
      .int64(s.CacheHits)
      .key("tokens_saved")
      .int64(s.TokensSaved)
      .key("allowed")
      .int64(s.Allowed)
      .key("blocked")
      .int64(s.Blocked)
      .key("errors")
      .int64(s.Errors)
      .key("avg_latency_ms")
      .float64(s.AvgLatencyMS)
      .key("cache_read_tokens")
      .int64(s.CacheReadTokens)
      .key("cache_write_tokens")
      .int64(s.CacheWriteTokens)
      .key("currency")
      .string(currency)
      .key("cost_micros")
      .int64(s.CostMicros)
      .key("unpriced_requests")
      .int64(s.UnpricedRequests)
      .key("series");
  if (s.Series.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& b : s.Series)
      w.beginObject()
          .key("bucket")
          .string(b.Bucket)
          .key("requests")
          .int64(b.Requests)
          .key("tokens")
          .int64(b.Tokens)
          .key("cache_hits")
          .int64(b.CacheHits)
          .key("errors")
          .int64(b.Errors)
          .endObject();
    w.endArray();
  }
  w.key("by_model");
  writeMetrics(w, s.ByModel, true);
  w.key("by_consumer");
  writeMetrics(w, s.ByConsumer, true);
  w.key("by_verdict");
  writeMetrics(w, s.ByVerdict);
  w.key("by_cache");
  writeMetrics(w, s.ByCache);
  w.endObject();
}

void writeSessions(json::Writer& w, const std::vector<store::UsageSession>& list) {
  w.beginObject().key("sessions").beginArray();
  for (const auto& s : list)
    w.beginObject()
        .key("session_id")
        .string(s.SessionID)
        .key("consumer_id")
        .string(s.ConsumerID)
        .key("requests")
        .int64(s.Requests)
        .key("prompt_tokens")
        .int64(s.PromptTokens)
        .key("completion_tokens")
        .int64(s.CompletionTokens)
        .key("total_tokens")
        .int64(s.TotalTokens)
        .key("cache_read_tokens")
        .int64(s.CacheReadTokens)
        .key("cache_write_tokens")
        .int64(s.CacheWriteTokens)
        .key("first_ts")
        .string(formatRFC3339Nano(s.FirstTS))
        .key("last_ts")
        .string(formatRFC3339Nano(s.LastTS))
        .key("cost_micros")
        .int64(s.CostMicros)
        .endObject();
  w.endArray().endObject();
}

std::string jsonString(std::string_view s) {
  std::string out;
  json::appendString(out, s);
  return out;
}

// ---- handlers -------------------------------------------------------------------

asio::awaitable<void> handleAdminUsage(http::Exchange& ex, AdminDeps d) {
  Query q(ex.rawQuery());
  auto filter = parseUsageFilter(q);
  long long limit = paging(q, "limit", 50, 1);
  long long offset = paging(q, "offset", 0, 0);

  struct Out {
    Result<store::UsageEventPage> page = store::UsageEventPage{};
    std::optional<store::UsageRollup> rollup;
    std::optional<store::CredentialRollup> credRollup;
  };
  auto read = [&] {
    Out out;
    auto reads = [&] {
      out.page = d.store.ListUsageEventsPage(filter, storeInt(limit), storeInt(offset));
      if (!out.page) return;
      // The current month's totals, whatever the time bounds say; a failed
      // read shows zeros.
      std::string window = store::MonthWindowStart(now());
      if (!filter.CredentialID.empty()) {
        auto r = d.store.GetCredentialRollup(filter.CredentialID, window);
        out.credRollup = r ? *r : store::CredentialRollup{filter.CredentialID, window};
      } else if (!filter.ConsumerID.empty()) {
        auto r = d.store.GetRollup(filter.ConsumerID, window);
        out.rollup = r ? *r : store::UsageRollup{filter.ConsumerID, window};
      }
    };
    d.store.ReadTogether(reads);
    return out;
  };
  Out out = co_await onStore(d.storePool, read);
  if (!out.page) {
    co_await writeJSONError(ex, httpStatus(out.page.error(), 500), out.page.error().message);
    co_return;
  }

  json::Writer w;
  w.beginObject().key("events");
  writeEvents(w, out.page->events, false);
  w.key("limit").int64(limit).key("offset").int64(offset).key("rollup");
  if (out.credRollup) {
    writeCredentialRollup(w, *out.credRollup);
  } else if (out.rollup) {
    writeRollup(w, *out.rollup);
  } else {
    w.null();
  }
  w.key("total").int64(out.page->total).endObject();
  co_await writeJSONText(ex, 200, w.take());
}

asio::awaitable<void> handleAdminUsageSummary(http::Exchange& ex, AdminDeps d) {
  Query q(ex.rawQuery());
  auto filter = parseUsageFilter(q);
  std::string bucket = q.get("bucket");
  if (bucket.empty()) bucket = "day";
  auto summarize = [&] { return d.store.SummarizeUsage(filter, bucket); };
  auto summary = co_await onStore(d.storePool, summarize);
  if (!summary) {
    co_await writeJSONError(ex, httpStatus(summary.error(), 500), summary.error().message);
    co_return;
  }
  json::Writer w;
  writeSummary(w, *summary, d.cfg.Money.Currency);
  co_await writeJSONText(ex, 200, w.take());
}

// The sessions that spent most, for cost per developer session.
asio::awaitable<void> handleAdminUsageSessions(http::Exchange& ex, AdminDeps d) {
  Query q(ex.rawQuery());
  auto filter = parseUsageFilter(q);
  long long limit = std::min(paging(q, "limit", 20, 1), 200LL);
  auto read = [&] { return d.store.ListUsageSessions(filter, storeInt(limit)); };
  auto sessions = co_await onStore(d.storePool, read);
  if (!sessions) {
    co_await writeJSONError(ex, httpStatus(sessions.error(), 500), sessions.error().message);
    co_return;
  }
  json::Writer w;
  writeSessions(w, *sessions);
  co_await writeJSONText(ex, 200, w.take());
}

asio::awaitable<void> handleAdminCredentialUsage(http::Exchange& ex, AdminDeps d) {
  std::string id = ex.pathValue("id");
  Query q(ex.rawQuery());
  long long limit = paging(q, "limit", 100, 1);

  struct Out {
    Result<std::vector<store::UsageEvent>> events = std::vector<store::UsageEvent>{};
    store::CredentialRollup rollup;
  };
  auto read = [&] {
    Out out;
    auto reads = [&] {
      store::UsageEventFilter f;
      f.CredentialID = id;
      out.events = d.store.ListUsageEvents(f, storeInt(limit));
      if (!out.events) return;
      std::string window = store::MonthWindowStart(now());
      auto r = d.store.GetCredentialRollup(id, window);
      out.rollup = r ? *r : store::CredentialRollup{id, window};
    };
    d.store.ReadTogether(reads);
    return out;
  };
  Out out = co_await onStore(d.storePool, read);
  if (!out.events) {
    co_await writeJSONError(ex, httpStatus(out.events.error(), 500), out.events.error().message);
    co_return;
  }
  json::Writer w;
  w.beginObject().key("events");
  writeEvents(w, *out.events, true);
  w.key("rollup");
  writeCredentialRollup(w, out.rollup);
  w.endObject();
  co_await writeJSONText(ex, 200, w.take());
}

asio::awaitable<void> handleAdminGateway(http::Exchange& ex, AdminDeps d) {
  json::Writer w;
  w.beginObject()
      .key("port")
      .int64(d.cfg.Server.Port)
      .key("public_base_url")
      .string(d.cfg.PublicBaseURL())
      .key("v1_base_url")
      .string(d.cfg.V1BaseURL())
      .endObject();
  co_await writeJSONText(ex, 200, w.take());
}

constexpr const char* kCliBin = "zanto-ai";
constexpr const char* kCliDocsURL = "https://zanto.ai/docs/cli";

asio::awaitable<void> handleAdminListPlugins(http::Exchange& ex, AdminDeps d) {
  json::Writer cli;
  cli.beginObject()
      .key("bin")
      .string(kCliBin)
      .key("docs_url")
      .string(kCliDocsURL)
      .key("list")
      .string("zanto-ai plugin list")
      .key("steps")
      .beginArray()
      .string(
          "Download the zanto-ai CLI for your OS from your release channel (GitHub Releases "
          "or your internal package mirror).")
      .string("Place the binary on your PATH as zanto-ai and make it executable.")
      .string("Verify with: zanto-ai version")
      .string(
          "Return here, pick an integration, and use Get script. The script asks for your "
          "consumer key when you run it.")
      .endArray()
      .key("verify")
      .string("zanto-ai version")
      .endObject();

  // The entries come as finished JSON in their own key order, so the wrapper
  // is put together by hand.
  std::string body =
      "{\"cli\":" + cli.str() + ",\"install_bin\":" + jsonString(kCliBin) + ",\"plugins\":[";
  bool first = true;
  for (const auto& info : integrations::Catalog()) {
    if (!first) body += ',';
    first = false;
    body += integrations::InfoJSON(info);
  }
  body += "],\"public_base_url\":" + jsonString(d.cfg.PublicBaseURL()) +
          ",\"v1_base_url\":" + jsonString(d.cfg.V1BaseURL()) + "}";
  co_await writeJSONText(ex, 200, std::move(body));
}

asio::awaitable<void> handleAdminPluginScript(http::Exchange& ex, AdminDeps d) {
  std::string id = ex.pathValue("id");
  Query q(ex.rawQuery());
  std::string model(trimSpace(q.get("model")));
  std::string name(trimSpace(q.get("name")));
  if (model.empty()) {
    co_await writeJSONError(ex, 400, "query param model is required");
    co_return;
  }
  // No key: the script asks for it when it runs.
  integrations::InstallOptions opts;
  opts.BaseURL = d.cfg.V1BaseURL();
  opts.GatewayModel = model;
  opts.DisplayName = name;
  auto script = integrations::Script(id, opts);
  if (!script) {
    co_await writeJSONError(ex, 400, script.error().message);
    co_return;
  }
  json::Writer w;
  w.beginObject()
      .key("command")
      .string(integrations::InstallCommand(id, opts))
      .key("filename")
      .string("zanto-setup-" + id + ".sh")
      .key("id")
      .string(id)
      .key("run")
      .string("bash zanto-setup-" + id + ".sh")
      .key("script")
      .string(*script)
      .key("uninstall")
      .string(integrations::UninstallCommand(id))
      .endObject();
  co_await writeJSONText(ex, 200, w.take());
}

asio::awaitable<void> handleAdminCachePurge(http::Exchange& ex, AdminDeps d) {
  auto purge = [&] { return d.cache.purge(); };
  auto purged = co_await onStore(d.storePool, purge);
  if (!purged) {
    co_await writeJSONError(ex, httpStatus(purged.error(), 500), purged.error().message);
    co_return;
  }
  json::Writer w;
  w.beginObject().key("purged").int64(*purged).endObject();
  co_await writeJSONText(ex, 200, w.take());
}

asio::awaitable<void> handleAdminCacheStats(http::Exchange& ex, AdminDeps d) {
  auto read = [&] { return d.store.CacheStats(); };
  auto stats = co_await onStore(d.storePool, read);
  if (!stats) {
    co_await writeJSONError(ex, httpStatus(stats.error(), 500), stats.error().message);
    co_return;
  }
  json::Writer w;
  w.beginObject()
      .key("entries")
      .int64(stats->Entries)
      .key("total_hits")
      .int64(stats->TotalHits)
      .endObject();
  co_await writeJSONText(ex, 200, w.take());
}

}  // namespace

void registerReportRoutes(http::Router& r, const AdminDeps& d) {
  // Each handler gets its own copy of the references (the caller's struct is
  // a local of the route setup).
  auto route = [&](std::string_view pattern,
                   asio::awaitable<void> (*h)(http::Exchange&, AdminDeps)) {
    r.handle(pattern, [d, h](http::Exchange& ex) { return h(ex, d); });
  };
  route("GET /admin/v1/usage", handleAdminUsage);
  route("GET /admin/v1/usage/summary", handleAdminUsageSummary);
  route("GET /admin/v1/usage/sessions", handleAdminUsageSessions);
  route("GET /admin/v1/credentials/{id}/usage", handleAdminCredentialUsage);
  route("GET /admin/v1/gateway", handleAdminGateway);
  route("GET /admin/v1/plugins", handleAdminListPlugins);
  route("GET /admin/v1/plugins/{id}/script", handleAdminPluginScript);
  route("POST /admin/v1/cache/purge", handleAdminCachePurge);
  route("GET /admin/v1/cache/stats", handleAdminCacheStats);
}

}  // namespace zanto::admin
