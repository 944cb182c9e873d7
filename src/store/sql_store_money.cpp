// Model prices, budgets and the spend a budget is held against.

#include <algorithm>

#include "common/strings.hpp"
#include "store/sql_store.hpp"

namespace zanto::store {

using db::Row;
using db::Value;

namespace {

Value orNull(const std::optional<int64_t>& v) {
  return v ? Value(*v) : Value();
}

std::optional<int64_t> optInt(const Row& r, int col) {
  if (r.isNull(col)) return std::nullopt;
  return r.int64(col);
}

}  // namespace

Status sqlStore::SetModelPrice(const std::string& modelID, const Price& p) {
  static const Sql kSql(
      "INSERT INTO model_prices (model_id, input_micros, output_micros, cache_read_micros, "
      "cache_write_micros, cache_write_1h_micros, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (model_id) DO UPDATE SET input_micros = excluded.input_micros, "
      "output_micros = excluded.output_micros, cache_read_micros = excluded.cache_read_micros, "
      "cache_write_micros = excluded.cache_write_micros, "
      "cache_write_1h_micros = excluded.cache_write_1h_micros, updated_at = excluded.updated_at");
  auto n = db_->exec(q(kSql), {modelID, p.Input, p.Output, orNull(p.CacheRead),
                               orNull(p.CacheWrite), orNull(p.CacheWrite1h), nowUTC()});
  if (!n) return wrap("setting price of model " + quote(modelID), n.error());
  return ok();
}

Status sqlStore::DeleteModelPrice(const std::string& modelID) {
  static const Sql kSql("DELETE FROM model_prices WHERE model_id = ?");
  return deleteByID(kSql, modelID, "price of model");
}

Result<std::vector<ModelPrice>> sqlStore::ListModelPrices() {
  static const Sql kSql(
      "SELECT model_id, input_micros, output_micros, cache_read_micros, cache_write_micros, "
      "cache_write_1h_micros FROM model_prices ORDER BY model_id");
  std::vector<ModelPrice> out;
  auto st = db_->query(q(kSql), {}, [&](const Row& r) {
    out.push_back(
        {r.str(0), Price{r.int64(1), r.int64(2), optInt(r, 3), optInt(r, 4), optInt(r, 5)}});
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

namespace {
constexpr std::string_view kBudgetCols = "scope, id, amount_micros, period, soft_percent";
Budget readBudget(const Row& r) {
  return {r.str(0), r.str(1), r.int64(2), r.str(3), static_cast<int>(r.int64(4))};
}
}  // namespace

Status sqlStore::SetBudget(const Budget& b) {
  static const Sql kSql(
      "INSERT INTO budgets (scope, id, amount_micros, period, soft_percent, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (scope, id) DO UPDATE SET "
      "amount_micros = excluded.amount_micros, period = excluded.period, "
      "soft_percent = excluded.soft_percent, updated_at = excluded.updated_at");
  auto n = db_->exec(q(kSql), {b.Scope, b.ID, b.AmountMicros, b.Period,
                               static_cast<int64_t>(b.SoftPercent), nowUTC()});
  if (!n) return wrap("setting budget of " + b.Scope + " " + quote(b.ID), n.error());
  return ok();
}

Result<std::optional<Budget>> sqlStore::GetBudget(const std::string& scope, const std::string& id) {
  static const Sql kSql("SELECT " + std::string(kBudgetCols) +
                        " FROM budgets WHERE scope = ? AND id = ?");
  std::optional<Budget> out;
  auto st = db_->query(q(kSql), {scope, id}, [&](const Row& r) { out = readBudget(r); });
  if (!st) return std::unexpected(st.error());
  return out;
}

Status sqlStore::DeleteBudget(const std::string& scope, const std::string& id) {
  static const Sql kSql("DELETE FROM budgets WHERE scope = ? AND id = ?");
  auto n = db_->exec(q(kSql), {scope, id});
  if (!n) return wrap("deleting budget of " + scope + " " + quote(id), n.error());
  if (*n == 0) return fail(scope + " " + quote(id) + " has no budget", ErrorCode::NotFound);
  return ok();
}

Result<std::vector<Budget>> sqlStore::ListBudgets() {
  static const Sql kSql("SELECT " + std::string(kBudgetCols) + " FROM budgets ORDER BY scope, id");
  std::vector<Budget> out;
  auto st = db_->query(q(kSql), {}, [&](const Row& r) { out.push_back(readBudget(r)); });
  if (!st) return std::unexpected(st.error());
  return out;
}

namespace {

// The known cost of a consumer's (or a project's consumers') events at or
// after `from`, read through `db` (the store or one transaction).
template <class DB>
Result<int64_t> spendOn(DB& db, bool pg, const std::string& scope, const std::string& id,
                        Time from) {
  // Both served by the (consumer_id, ts) index.
  static const Sql kConsumer(
      "SELECT COALESCE(SUM(cost_micros), 0) FROM usage_events WHERE consumer_id = ? AND ts >= ?");
  static const Sql kProject(
      "SELECT COALESCE(SUM(cost_micros), 0) FROM usage_events WHERE consumer_id IN "
      "(SELECT id FROM consumers WHERE project_id = ?) AND ts >= ?");
  std::string since = formatRFC3339Nano(from);
  int64_t out = 0;
  auto st = db.query((scope == "project" ? kProject : kConsumer).in(pg), {id, since},
                     [&](const Row& r) { out = r.int64(0); });
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace

Result<int64_t> sqlStore::SpendSince(const std::string& scope, const std::string& id, Time from) {
  return spendOn(*db_, pg_, scope, id, from);
}

Result<int64_t> sqlStore::GrantLease(const LeaseAsk& a) {
  static const Sql kDropExpired("DELETE FROM allowance_leases WHERE lease_key = ? AND expires_ms < ?");
  static const Sql kOthers(
      "SELECT COALESCE(SUM(amount), 0) FROM allowance_leases WHERE lease_key = ? AND "
      "instance_id <> ?");
  static const Sql kRequests(
      "SELECT requests_used FROM usage_rollups WHERE consumer_id = ? AND window_start = ?");
  static const Sql kPut(
      "INSERT INTO allowance_leases (lease_key, instance_id, amount, expires_ms) VALUES "
      "(?, ?, ?, ?) ON CONFLICT (lease_key, instance_id) DO UPDATE SET amount = excluded.amount, "
      "expires_ms = excluded.expires_ms");
  static const Sql kDrop("DELETE FROM allowance_leases WHERE lease_key = ? AND instance_id = ?");
  auto tx = db_->begin();
  if (!tx) return std::unexpected(tx.error());
  db::Conn& c = tx->conn();
  // Grants of one key, from any process, take turns until commit.
  if (pg_) {
    auto st = c.query("SELECT pg_advisory_xact_lock(hashtextextended($1, 7))", {a.Key},
                      [](const Row&) {});
    if (!st) return std::unexpected(st.error());
  }
  if (auto n = c.exec(q(kDropExpired), {a.Key, a.NowMS}); !n) return std::unexpected(n.error());
  int64_t others = 0, spent = 0;
  auto st = c.query(q(kOthers), {a.Key, a.Instance}, [&](const Row& r) { others = r.int64(0); });
  if (!st) return std::unexpected(st.error());
  if (a.SpentBy == LeaseAsk::Spent::Requests) {
    st = c.query(q(kRequests), {a.ID, a.Window}, [&](const Row& r) { spent = r.int64(0); });
    if (!st) return std::unexpected(st.error());
  } else if (a.SpentBy == LeaseAsk::Spent::Cost) {
    auto s = spendOn(c, pg_, a.Scope, a.ID, a.From);
    if (!s) return std::unexpected(s.error());
    spent = *s;
  }
  int64_t granted = std::clamp<int64_t>(a.Limit - spent - others - a.Keep, 0, std::max<int64_t>(a.Want, 0));
  int64_t amount = granted + std::max<int64_t>(a.Keep, 0);
  auto n = amount > 0 ? c.exec(q(kPut), {a.Key, a.Instance, amount, a.NowMS + a.TTLMS})
                      : c.exec(q(kDrop), {a.Key, a.Instance});
  if (!n) return std::unexpected(n.error());
  if (auto cst = tx->commit(); !cst) return std::unexpected(cst.error());
  return granted;
}

Status sqlStore::ReturnLeases(const std::string& instance) {
  static const Sql kSql("DELETE FROM allowance_leases WHERE instance_id = ?");
  auto n = db_->exec(q(kSql), {instance});
  if (!n) return std::unexpected(n.error());
  return ok();
}

Result<std::vector<LeaseRow>> sqlStore::ListLeases(const std::string& prefix, int64_t nowMS) {
  static const Sql kSql(
      "SELECT lease_key, instance_id, amount, expires_ms FROM allowance_leases WHERE "
      "substr(lease_key, 1, length(?)) = ? AND expires_ms >= ? ORDER BY lease_key, instance_id");
  std::vector<LeaseRow> out;
  auto st = db_->query(q(kSql), {prefix, prefix, nowMS},
                       [&](const Row& r) {
                         out.push_back({r.str(0), r.str(1), r.int64(2), r.int64(3)});
                       });
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace zanto::store
