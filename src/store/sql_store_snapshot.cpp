// Whole-table reads for the gateway's in-memory copy of what requests read,
// and the mark that tells it when to read them again.

#include "store/sql_store.hpp"

namespace zanto::store {

using db::Row;

Result<std::string> sqlStore::ChangeMark() {
  static const Sql kPostgres("SELECT version FROM catalogue_version WHERE id = 1");
  std::string mark;
  // SQLite's data_version moves when another connection commits; this
  // process has exactly one connection, so its own writes leave it alone.
  const std::string& sql = pg_ ? q(kPostgres) : std::string("PRAGMA data_version");
  auto st = db_->query(sql, {}, [&](const Row& r) { mark = std::to_string(r.int64(0)); });
  if (!st) return std::unexpected(st.error());
  return mark;
}

Result<std::vector<ConsumerKeyMeta>> sqlStore::ListAllConsumerKeys() {
  static const Sql kSql(
      "SELECT hash, consumer_id, label, created_at, revoked_at FROM consumer_keys");
  std::vector<ConsumerKeyMeta> out;
  auto st = db_->query(q(kSql), {}, [&](const Row& r) {
    out.push_back(
        {r.str(0), r.str(1), r.str(2), parseTime(r.text(3)), !r.isNull(4) && !r.text(4).empty()});
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<std::vector<Quota>> sqlStore::ListQuotas() {
  static const Sql kSql("SELECT consumer_id, \"window\", max_tokens, max_requests FROM quotas");
  std::vector<Quota> out;
  auto opt = [](const Row& r, int col) -> std::optional<int64_t> {
    if (r.isNull(col)) return std::nullopt;
    return r.int64(col);
  };
  auto st = db_->query(q(kSql), {}, [&](const Row& r) {
    out.push_back({r.str(0), r.str(1), opt(r, 2), opt(r, 3)});
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<std::vector<UsageRollup>> sqlStore::ListRollups(const std::string& windowStart) {
  static const Sql kSql(
      "SELECT consumer_id, tokens_used, requests_used, cache_hits, tokens_saved FROM "
      "usage_rollups WHERE window_start = ?");
  std::vector<UsageRollup> out;
  auto st = db_->query(q(kSql), {windowStart}, [&](const Row& r) {
    out.push_back({r.str(0), windowStart, r.int64(1), r.int64(2), r.int64(3), r.int64(4)});
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<std::vector<std::pair<std::string, Time>>> sqlStore::ListLiveCacheKeys(Time at) {
  static const Sql kSql("SELECT cache_key, expires_at FROM cache_entries WHERE expires_at > ?");
  std::vector<std::pair<std::string, Time>> out;
  auto st = db_->query(q(kSql), {formatRFC3339Nano(at)}, [&](const Row& r) {
    out.emplace_back(r.str(0), parseTime(r.text(1)));
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace zanto::store
