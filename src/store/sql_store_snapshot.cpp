// The mark that tells the gateway when to read its in-memory catalogue again,
// and the whole-window reads behind its quota counters and cache index.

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

Result<std::string> sqlStore::RollupMark() {
  static const Sql kPostgres("SELECT version FROM catalogue_version WHERE id = 2");
  std::string mark;
  // SQLite: as ChangeMark, other connections' commits (this process's own
  // rollups are known to it already).
  const std::string& sql = pg_ ? q(kPostgres) : std::string("PRAGMA data_version");
  auto st = db_->query(sql, {}, [&](const Row& r) { mark = std::to_string(r.int64(0)); });
  if (!st) return std::unexpected(st.error());
  return mark;
}

Result<std::vector<UsageRollup>> sqlStore::ListRollups(const std::string& windowStart) {
  static const Sql kSql(
      "SELECT consumer_id, tokens_used, requests_used, cache_hits, tokens_saved, cost_micros FROM "
      "usage_rollups WHERE window_start = ?");
  std::vector<UsageRollup> out;
  auto st = db_->query(q(kSql), {windowStart}, [&](const Row& r) {
    out.push_back(
        {r.str(0), windowStart, r.int64(1), r.int64(2), r.int64(3), r.int64(4), r.int64(5)});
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
