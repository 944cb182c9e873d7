// Usage events, rollups and the usage reports.

#include "common/strings.hpp"
#include "store/sql_store.hpp"

namespace zanto::store {

using db::Row;
using db::Value;

namespace {

constexpr std::string_view kEventCols =
    "id, ts, consumer_id, model_id, provider_id, credential_id, prompt_tokens, "
    "completion_tokens, total_tokens, cache, tokens_saved, latency_ms, verdict, blocked_reason, "
    "request_id, cache_read_tokens, cache_write_tokens, cache_write_1h_tokens, session_id, "
    "cost_micros, price_source";

std::optional<int64_t> optInt(const Row& r, int col) {
  if (r.isNull(col)) return std::nullopt;
  return r.int64(col);
}

UsageEvent readEvent(const Row& r) {
  UsageEvent e;
  e.ID = r.int64(0);
  e.TS = parseTime(r.text(1));
  e.ConsumerID = r.str(2);
  e.ModelID = r.str(3);
  e.ProviderID = r.str(4);
  e.CredentialID = r.str(5);
  e.PromptTokens = r.int64(6);
  e.CompletionTokens = r.int64(7);
  e.TotalTokens = r.int64(8);
  e.Cache = r.str(9);
  e.TokensSaved = r.int64(10);
  e.LatencyMS = r.int64(11);
  e.Verdict = r.str(12);
  e.BlockedReason = r.str(13);
  e.RequestID = r.str(14);
  e.CacheReadTokens = optInt(r, 15);
  e.CacheWriteTokens = optInt(r, 16);
  e.CacheWrite1hTokens = optInt(r, 17);
  if (!r.isNull(18)) e.SessionID = r.str(18);
  e.CostMicros = optInt(r, 19);
  if (!r.isNull(20)) e.PriceSource = r.str(20);
  return e;
}

NamedMetric readMetric(const Row& r) {
  return {r.str(0), r.int64(1), r.int64(2), r.int64(3)};
}

// Folds prefixed model IDs onto the bare ID, in the order of the stored-ID
// normalisation below.
constexpr std::string_view kModelNameExpr =
    "CASE WHEN lower(model_id) LIKE 'zanto-ai/%' THEN substr(model_id, 10) "
    "WHEN lower(model_id) LIKE 'zanto/%' THEN substr(model_id, 7) "
    "WHEN lower(model_id) LIKE 'zanto-%' AND lower(model_id) NOT LIKE 'zanto-ai%' "
    "THEN substr(model_id, 7) ELSE model_id END";

}  // namespace

void usageWhere(const UsageEventFilter& f, UsageWhere& w) {
  std::string& c = w.clause;
  auto add = [&](std::string_view cond) { c.append(c.empty() ? " WHERE " : " AND ").append(cond); };
  if (!f.ConsumerID.empty()) {
    add("consumer_id = ?");
    w.args.emplace_back(f.ConsumerID);
  }
  if (!f.CredentialID.empty()) {
    add("credential_id = ?");
    w.args.emplace_back(f.CredentialID);
  }
  if (!f.ModelID.empty()) {
    w.model = UsageModelID(f.ModelID);
    add("model_id = ?");
  }
  if (!f.Verdict.empty()) add("verdict = ?");
  if (!f.Cache.empty()) add("cache = ?");
  if (!f.SessionID.empty()) add("session_id = ?");
  if (!isZero(f.From)) {
    w.from = formatRFC3339Nano(f.From);
    add("ts >= ?");
  }
  if (!isZero(f.To)) {
    w.to = formatRFC3339Nano(f.To);
    add("ts <= ?");
  }
  std::string_view query = trimSpace(f.Query);
  if (!query.empty()) {
    w.pattern.reserve(query.size() + 2);
    w.pattern.append("%").append(query).append("%");
    add("(request_id LIKE ? OR blocked_reason LIKE ? OR credential_id LIKE ? OR model_id LIKE ? "
        "OR consumer_id LIKE ?)");
  }
  // Arguments after the owned strings are final, so the views stay valid.
  if (!f.ModelID.empty()) w.args.emplace_back(w.model);
  if (!f.Verdict.empty()) w.args.emplace_back(f.Verdict);
  if (!f.Cache.empty()) w.args.emplace_back(f.Cache);
  if (!f.SessionID.empty()) w.args.emplace_back(f.SessionID);
  if (!w.from.empty()) w.args.emplace_back(w.from);
  if (!w.to.empty()) w.args.emplace_back(w.to);
  if (!w.pattern.empty())
    for (int i = 0; i < 5; ++i) w.args.emplace_back(w.pattern);
}

// ---- events -----------------------------------------------------------------

Status sqlStore::RecordUsageEvent(const UsageEvent& e) {
  return recordEvents({&e, 1});
}

Status sqlStore::RecordUsageEvents(const std::vector<UsageEvent>& events) {
  return recordEvents(events);
}

Status sqlStore::recordEvents(std::span<const UsageEvent> events) {
  if (events.empty()) return ok();
  auto tx = db_->begin();
  if (!tx) return std::unexpected(tx.error());
  std::vector<const UsageEvent*> all;
  all.reserve(events.size());
  for (const UsageEvent& e : events) all.push_back(&e);
  // The guard rolls the whole batch back.
  if (auto st = insertEventsOf(tx->conn(), all); !st) return st;
  return tx->commit();
}

// ---- rollups ----------------------------------------------------------------

Status sqlStore::IncrementRollup(const std::string& consumerID, const std::string& windowStart,
                                 int64_t tokens, int64_t requests, int64_t cacheHits,
                                 int64_t tokensSaved) {
  // One upsert adds atomically, whatever runs concurrently.
  auto n = db_->exec(q(kIncrementRollup),
                     {consumerID, windowStart, tokens, requests, cacheHits, tokensSaved, 0});
  if (!n) return std::unexpected(n.error());
  return ok();
}

Result<UsageRollup> sqlStore::GetRollup(const std::string& consumerID,
                                        const std::string& windowStart) {
  static const Sql kSql(
      "SELECT tokens_used, requests_used, cache_hits, tokens_saved, cost_micros FROM usage_rollups "
      "WHERE consumer_id = ? AND window_start = ?");
  UsageRollup out{consumerID, windowStart};
  auto st = db_->query(q(kSql), {consumerID, windowStart}, [&](const Row& r) {
    out.TokensUsed = r.int64(0);
    out.RequestsUsed = r.int64(1);
    out.CacheHits = r.int64(2);
    out.TokensSaved = r.int64(3);
    out.CostMicros = r.int64(4);
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Status sqlStore::IncrementCredentialRollup(const std::string& credentialID,
                                           const std::string& windowStart, int64_t tokens,
                                           int64_t requests, int64_t errors, int64_t tokensSaved) {
  if (credentialID.empty()) return ok();
  auto n = db_->exec(q(kIncrementCredentialRollup),
                     {credentialID, windowStart, tokens, requests, errors, tokensSaved, 0});
  if (!n) return std::unexpected(n.error());
  return ok();
}

Result<CredentialRollup> sqlStore::GetCredentialRollup(const std::string& credentialID,
                                                       const std::string& windowStart) {
  static const Sql kSql(
      "SELECT tokens_used, requests_used, errors, tokens_saved, cost_micros FROM "
      "credential_rollups "
      "WHERE credential_id = ? AND window_start = ?");
  CredentialRollup out{credentialID, windowStart};
  auto st = db_->query(q(kSql), {credentialID, windowStart}, [&](const Row& r) {
    out.TokensUsed = r.int64(0);
    out.RequestsUsed = r.int64(1);
    out.Errors = r.int64(2);
    out.TokensSaved = r.int64(3);
    out.CostMicros = r.int64(4);
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// ---- listings ---------------------------------------------------------------

Status sqlStore::selectEvents(const UsageWhere& w, int limit, int offset,
                              std::vector<UsageEvent>& out) {
  if (offset < 0) offset = 0;
  if (limit < 1) limit = 100;
  if (limit > 1000) limit = 1000;
  std::string text = "SELECT ";
  text.append(kEventCols).append(" FROM usage_events").append(w.clause);
  text.append(" ORDER BY ts DESC, id DESC LIMIT ? OFFSET ?");
  std::vector<Value> args(w.args);
  args.emplace_back(limit);
  args.emplace_back(offset);
  out.reserve(static_cast<size_t>(limit));
  return db_->query(q(text), args, [&](const Row& r) { out.push_back(readEvent(r)); });
}

Result<std::vector<UsageEvent>> sqlStore::ListUsageEvents(const UsageEventFilter& f, int limit) {
  UsageWhere w;
  usageWhere(f, w);
  std::vector<UsageEvent> out;
  if (auto st = selectEvents(w, limit, 0, out); !st) return std::unexpected(st.error());
  return out;
}

Result<UsageEventPage> sqlStore::ListUsageEventsPage(const UsageEventFilter& f, int limit,
                                                     int offset) {
  UsageWhere w;
  usageWhere(f, w);
  UsageEventPage page;
  auto st = db_->query(q("SELECT COUNT(*) FROM usage_events" + w.clause), w.args,
                       [&](const Row& r) { page.total = r.int64(0); });
  if (!st) return std::unexpected(st.error());
  if (auto sel = selectEvents(w, limit, offset, page.events); !sel)
    return std::unexpected(sel.error());
  return page;
}

// ---- summary ----------------------------------------------------------------

std::pair<int64_t, Status> sqlStore::NormalizeUsageModelIDs() {
  static const Sql kSteps[] = {
      Sql("UPDATE usage_events SET model_id = substr(model_id, 10) "
          "WHERE lower(model_id) LIKE 'zanto-ai/%'"),
      Sql("UPDATE usage_events SET model_id = substr(model_id, 7) "
          "WHERE lower(model_id) LIKE 'zanto/%'"),
      Sql("UPDATE usage_events SET model_id = substr(model_id, 7) "
          "WHERE lower(model_id) LIKE 'zanto-%' AND lower(model_id) NOT LIKE 'zanto-ai%'"),
  };
  int64_t total = 0;
  for (const Sql& s : kSteps) {
    auto n = db_->exec(q(s), {});
    if (!n) return {total, std::unexpected(n.error())};
    total += *n;
  }
  return {total, ok()};
}

Result<UsageSummary> sqlStore::SummarizeUsage(const UsageEventFilter& f,
                                              const std::string& bucket) {
  (void)NormalizeUsageModelIDs();
  UsageWhere w;
  usageWhere(f, w);
  UsageSummary s;

  std::string totals =
      "SELECT COUNT(*), COALESCE(SUM(total_tokens), 0), "
      "COALESCE(SUM(CASE WHEN upper(cache) = 'HIT' THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(tokens_saved), 0), "
      "COALESCE(SUM(CASE WHEN verdict = 'allowed' THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN verdict = 'blocked' THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN verdict = 'error' THEN 1 ELSE 0 END), 0), "
      "COALESCE(AVG(latency_ms), 0), COALESCE(SUM(cache_read_tokens), 0), "
      "COALESCE(SUM(cache_write_tokens), 0), COALESCE(SUM(cost_micros), 0), "
      // Refusals and failed attempts spend nothing: only requests answered, or
      // that used tokens, without a known price are unpriced.
      "COALESCE(SUM(CASE WHEN cost_micros IS NULL AND (verdict = 'allowed' OR "
      "(verdict = 'error' AND total_tokens > 0)) THEN 1 ELSE 0 END), 0) "
      "FROM usage_events" +
      w.clause;
  auto st = db_->query(q(totals), w.args, [&](const Row& r) {
    s.Requests = r.int64(0);
    s.Tokens = r.int64(1);
    s.CacheHits = r.int64(2);
    s.TokensSaved = r.int64(3);
    s.Allowed = r.int64(4);
    s.Blocked = r.int64(5);
    s.Errors = r.int64(6);
    s.AvgLatencyMS = r.real(7);
    s.CacheReadTokens = r.int64(8);
    s.CacheWriteTokens = r.int64(9);
    s.CostMicros = r.int64(10);
    s.UnpricedRequests = r.int64(11);
  });
  if (!st) return std::unexpected(st.error());

  // Only these two constant expressions ever reach the statement text.
  std::string_view expr =
      toLowerASCII(bucket) == "hour" ? "substr(ts, 1, 13)" : "substr(ts, 1, 10)";
  std::string series = "SELECT ";
  series.append(expr).append(
      " AS b, COUNT(*), COALESCE(SUM(total_tokens), 0), "
      "COALESCE(SUM(CASE WHEN upper(cache) = 'HIT' THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN verdict = 'error' OR verdict = 'blocked' THEN 1 ELSE 0 END), 0) "
      "FROM usage_events");
  series.append(w.clause).append(" GROUP BY b ORDER BY b ASC");
  st = db_->query(q(series), w.args, [&](const Row& r) {
    s.Series.push_back({r.str(0), r.int64(1), r.int64(2), r.int64(3), r.int64(4)});
  });
  if (!st) return std::unexpected(st.error());

  struct Breakdown {
    std::string_view expr;
    std::vector<NamedMetric>* out;
  };
  const Breakdown breakdowns[] = {{kModelNameExpr, &s.ByModel},
                                  {"consumer_id", &s.ByConsumer},
                                  {"verdict", &s.ByVerdict},
                                  {"cache", &s.ByCache}};
  for (const auto& b : breakdowns) {
    std::string text = "SELECT ";
    text.append(b.expr).append(
        " AS name, COUNT(*), COALESCE(SUM(total_tokens), 0), COALESCE(SUM(cost_micros), 0) "
        "FROM usage_events");
    text.append(w.clause).append(" GROUP BY 1 ORDER BY COUNT(*) DESC LIMIT 20");
    st = db_->query(q(text), w.args, [&](const Row& r) { b.out->push_back(readMetric(r)); });
    if (!st) return std::unexpected(st.error());
  }
  return s;
}

Result<std::vector<UsageSession>> sqlStore::ListUsageSessions(const UsageEventFilter& f,
                                                              int limit) {
  if (limit < 1) limit = 20;
  if (limit > 200) limit = 200;
  UsageWhere w;
  usageWhere(f, w);
  std::string text =
      "SELECT session_id, consumer_id, COUNT(*), COALESCE(SUM(prompt_tokens), 0), "
      "COALESCE(SUM(completion_tokens), 0), COALESCE(SUM(total_tokens), 0), "
      "COALESCE(SUM(cache_read_tokens), 0), COALESCE(SUM(cache_write_tokens), 0), MIN(ts), "
      "MAX(ts), COALESCE(SUM(cost_micros), 0) FROM usage_events";
  text.append(w.clause)
      .append(w.clause.empty() ? " WHERE " : " AND ")
      .append("session_id IS NOT NULL GROUP BY consumer_id, session_id ")
      // Ties in a fixed order: the latest first.
      .append("ORDER BY 6 DESC, MAX(ts) DESC, consumer_id, session_id LIMIT ?");
  std::vector<Value> args(w.args);
  args.emplace_back(limit);
  std::vector<UsageSession> out;
  auto st = db_->query(q(text), args, [&](const Row& r) {
    out.push_back({r.str(0), r.str(1), r.int64(2), r.int64(3), r.int64(4), r.int64(5), r.int64(6),
                   r.int64(7), parseTime(r.text(8)), parseTime(r.text(9)), r.int64(10)});
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace zanto::store
