// Stored answers of the exact response cache. Expiry is decided by comparing
// stored time texts with the current time in the same form.

#include "store/sql_store.hpp"

namespace zanto::store {

using db::Row;
using db::Value;

Result<CacheEntryLookup> sqlStore::GetCacheEntry(const std::string& cacheKey,
                                                 const std::string& consumerID) {
  static const Sql kSql(
      "SELECT cache_key, consumer_id, model_id, response_json, prompt_tokens, completion_tokens, "
      "hit_count, created_at, expires_at FROM cache_entries "
      "WHERE cache_key = ? AND consumer_id = ? AND expires_at > ?");
  CacheEntryLookup out;
  auto st = db_->query(q(kSql), {cacheKey, consumerID, nowUTC()}, [&](const Row& r) {
    out.entry = {r.str(0),
                 r.str(1),
                 r.str(2),
                 r.bytes(3),
                 r.int64(4),
                 r.int64(5),
                 r.int64(6),
                 parseTime(r.text(7)),
                 parseTime(r.text(8))};
    out.found = true;
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Status sqlStore::PutCacheEntry(const CacheEntry& e) {
  // A zero expiry formats as year 1, an instant long past: never served.
  auto n = db_->exec(
      q(kPutCacheEntry), {e.CacheKey, e.ConsumerID, e.ModelID, Value::bytes(e.ResponseJSON), e.PromptTokens,
                e.CompletionTokens, storedTimeOrNow(e.CreatedAt), formatRFC3339Nano(e.ExpiresAt)});
  if (!n) return std::unexpected(n.error());
  return ok();
}

Status sqlStore::IncrementCacheHit(const std::string& cacheKey) {
  auto n = db_->exec(q(kIncrementCacheHit), {cacheKey});
  if (!n) return std::unexpected(n.error());
  return ok();
}

Result<int64_t> sqlStore::PurgeCache() {
  static const Sql kSql("DELETE FROM cache_entries");
  return db_->exec(q(kSql), {});
}

Result<store::CacheStats> sqlStore::CacheStats() {
  static const Sql kSql(
      "SELECT count(*), coalesce(sum(hit_count), 0) FROM cache_entries WHERE expires_at > ?");
  store::CacheStats out;
  auto st = db_->query(q(kSql), {nowUTC()}, [&](const Row& r) {
    out.Entries = r.int64(0);
    out.TotalHits = r.int64(1);
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace zanto::store
