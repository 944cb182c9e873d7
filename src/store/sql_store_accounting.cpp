// The accounting writes: their statements, shared with the single
// operations, and batches of them applied in one transaction.

#include <deque>
#include <unordered_map>

#include "store/sql_store.hpp"

namespace zanto::store {

using db::Value;

const Sql kInsertUsageEvent(
    "INSERT INTO usage_events (ts, consumer_id, model_id, provider_id, credential_id, "
    "prompt_tokens, completion_tokens, total_tokens, cache, tokens_saved, latency_ms, verdict, "
    "blocked_reason, request_id, cache_read_tokens, cache_write_tokens, cache_write_1h_tokens, "
    "session_id, cost_micros, price_source) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");

namespace {
// Unknown counts and the absent session are stored as NULL.
Value orNull(const std::optional<int64_t>& v) {
  return v ? Value(*v) : Value();
}
Value orNull(const std::string& s) {
  return s.empty() ? Value() : Value(s);
}
}  // namespace

EventArgs::EventArgs(const UsageEvent& e, const std::string* now)
    : ts(now && isZero(e.TS) ? *now : storedTimeOrNow(e.TS)),
      model(UsageModelID(e.ModelID)),
      values{ts,
             e.ConsumerID,
             model,
             e.ProviderID,
             e.CredentialID,
             e.PromptTokens,
             e.CompletionTokens,
             e.TotalTokens,
             e.Cache,
             e.TokensSaved,
             e.LatencyMS,
             e.Verdict,
             e.BlockedReason,
             e.RequestID,
             orNull(e.CacheReadTokens),
             orNull(e.CacheWriteTokens),
             orNull(e.CacheWrite1hTokens),
             orNull(e.SessionID),
             orNull(e.CostMicros),
             orNull(e.PriceSource)} {}

const Sql kIncrementRollup(
    "INSERT INTO usage_rollups (consumer_id, window_start, tokens_used, requests_used, "
    "cache_hits, tokens_saved, cost_micros) VALUES (?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (consumer_id, window_start) DO UPDATE SET "
    "cost_micros = usage_rollups.cost_micros + excluded.cost_micros, "
    "tokens_used = usage_rollups.tokens_used + excluded.tokens_used, "
    "requests_used = usage_rollups.requests_used + excluded.requests_used, "
    "cache_hits = usage_rollups.cache_hits + excluded.cache_hits, "
    "tokens_saved = usage_rollups.tokens_saved + excluded.tokens_saved");

const Sql kIncrementCredentialRollup(
    "INSERT INTO credential_rollups (credential_id, window_start, tokens_used, requests_used, "
    "errors, tokens_saved, cost_micros) VALUES (?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (credential_id, window_start) DO UPDATE SET "
    "cost_micros = credential_rollups.cost_micros + excluded.cost_micros, "
    "tokens_used = credential_rollups.tokens_used + excluded.tokens_used, "
    "requests_used = credential_rollups.requests_used + excluded.requests_used, "
    "errors = credential_rollups.errors + excluded.errors, "
    "tokens_saved = credential_rollups.tokens_saved + excluded.tokens_saved");

// A stored key keeps its owner, model, hit count and creation time.
const Sql kPutCacheEntry(
    "INSERT INTO cache_entries (cache_key, consumer_id, model_id, response_json, prompt_tokens, "
    "completion_tokens, hit_count, created_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?) "
    "ON CONFLICT (cache_key) DO UPDATE SET response_json = excluded.response_json, "
    "prompt_tokens = excluded.prompt_tokens, completion_tokens = excluded.completion_tokens, "
    "expires_at = excluded.expires_at");

const Sql kIncrementCacheHit(
    "UPDATE cache_entries SET hit_count = hit_count + 1 WHERE cache_key = ?");

namespace {

// A batch's usage events go in a few rows per statement: on PostgreSQL each
// statement is a round trip, and the writer is one connection. Rows are
// inserted in the order listed, as one statement each would.
constexpr size_t kEventRowsLarge = 64;
constexpr size_t kEventRowsSmall = 8;

std::string insertEventRows(size_t rows) {
  const std::string& one = kInsertUsageEvent.in(false);
  size_t at = one.find("VALUES ") + 7;
  std::string sql = one.substr(0, at);
  for (size_t i = 0; i < rows; ++i) {
    if (i) sql += ", ";
    sql.append(one, at);
  }
  return sql;
}

const Sql& insertEvents(size_t rows) {
  static const Sql large(insertEventRows(kEventRowsLarge));
  static const Sql small(insertEventRows(kEventRowsSmall));
  return rows == kEventRowsLarge ? large : small;
}

}  // namespace

Status sqlStore::insertEventsOf(db::Conn& c, std::span<const UsageEvent* const> events) {
  std::deque<EventArgs> held;  // the values borrow its strings
  std::vector<Value> values;
  // Events without a time get the same one in a statement: nanoseconds
  // apart, their texts would not sort in the order inserted (trailing zeros
  // are dropped), and the id keeps that order among equal times.
  std::string now;
  while (!events.empty()) {
    size_t n = events.size() >= kEventRowsLarge   ? kEventRowsLarge
               : events.size() >= kEventRowsSmall ? kEventRowsSmall
                                                  : 1;
    held.clear();
    values.clear();
    now = nowUTC();
    for (size_t i = 0; i < n; ++i) {
      auto args = held.emplace_back(*events[i], &now).args();
      values.insert(values.end(), args.begin(), args.end());
    }
    auto r = c.exec(n == 1 ? q(kInsertUsageEvent) : q(insertEvents(n)),
                    db::Args(values.data(), values.size()));
    if (!r) return std::unexpected(r.error());
    events = events.subspan(n);
  }
  return ok();
}

Status sqlStore::ApplyAccounting(const std::vector<AccountingOp>& ops) {
  if (ops.empty()) return ok();
  auto tx = db_->begin();
  if (!tx) return std::unexpected(tx.error());
  db::Conn& c = tx->conn();
  // Rollup increments of one consumer or credential and window add up within
  // the transaction: one statement each instead of one per request.
  struct Sum {
    const Sql* sql;
    const std::string* id;
    const std::string* window;
    int64_t tokens = 0, requests = 0, third = 0, saved = 0, cost = 0;
  };
  std::vector<Sum> sums;
  std::unordered_map<std::string, size_t> sumAt;
  std::vector<const UsageEvent*> events;
  std::string key;
  auto add = [&](char kind, const Sql& sql, const std::string& id, const std::string& window,
                 int64_t tokens, int64_t requests, int64_t third, int64_t saved, int64_t cost) {
    key.assign(1, kind);
    key += id;
    key.push_back('\0');
    key += window;
    auto [it, fresh] = sumAt.try_emplace(key, sums.size());
    if (fresh) sums.push_back(Sum{&sql, &id, &window});
    Sum& sum = sums[it->second];
    sum.tokens += tokens;
    sum.requests += requests;
    sum.third += third;
    sum.saved += saved;
    sum.cost += cost;
  };
  for (const AccountingOp& op : ops) {
    Result<int64_t> n = 0;
    if (const auto* r = std::get_if<RollupIncrement>(&op)) {
      add('c', kIncrementRollup, r->ConsumerID, r->Window, r->Tokens, r->Requests, r->CacheHits,
          r->TokensSaved, r->CostMicros);
    } else if (const auto* r = std::get_if<CredentialRollupIncrement>(&op)) {
      if (!r->CredentialID.empty())
        add('k', kIncrementCredentialRollup, r->CredentialID, r->Window, r->Tokens, r->Requests,
            r->Errors, r->TokensSaved, r->CostMicros);
    } else if (const auto* e = std::get_if<UsageEvent>(&op)) {
      events.push_back(e);
    } else if (const auto* w = std::get_if<CacheEntryWrite>(&op)) {
      if (!w->Entry) continue;
      const CacheEntry& e = *w->Entry;
      n = c.exec(
          q(kPutCacheEntry),
          {e.CacheKey, e.ConsumerID, e.ModelID, Value::bytes(e.ResponseJSON), e.PromptTokens,
           e.CompletionTokens, storedTimeOrNow(e.CreatedAt), formatRFC3339Nano(e.ExpiresAt)});
    } else if (const auto* h = std::get_if<CacheHitIncrement>(&op)) {
      n = c.exec(q(kIncrementCacheHit), {h->CacheKey});
    }
    // The guard rolls the whole batch back.
    if (!n) return std::unexpected(n.error());
  }
  if (auto st = insertEventsOf(c, events); !st) return st;
  for (const Sum& sum : sums) {
    auto n = c.exec(q(*sum.sql), {*sum.id, *sum.window, sum.tokens, sum.requests, sum.third,
                                  sum.saved, sum.cost});
    if (!n) return std::unexpected(n.error());
  }
  return tx->commit();
}

}  // namespace zanto::store
