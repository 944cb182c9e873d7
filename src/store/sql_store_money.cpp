// Model prices, budgets and the spend a budget is held against.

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

Result<int64_t> sqlStore::SpendSince(const std::string& scope, const std::string& id, Time from) {
  // Both served by the (consumer_id, ts) index.
  static const Sql kConsumer(
      "SELECT COALESCE(SUM(cost_micros), 0) FROM usage_events WHERE consumer_id = ? AND ts >= ?");
  static const Sql kProject(
      "SELECT COALESCE(SUM(cost_micros), 0) FROM usage_events WHERE consumer_id IN "
      "(SELECT id FROM consumers WHERE project_id = ?) AND ts >= ?");
  std::string since = formatRFC3339Nano(from);
  int64_t out = 0;
  auto st = db_->query(q(scope == "project" ? kProject : kConsumer), {id, since},
                       [&](const Row& r) { out = r.int64(0); });
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace zanto::store
