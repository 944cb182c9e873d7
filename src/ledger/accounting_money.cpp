// What a request costs and what it may spend: the price at commit, and the
// budget admission with its reservation.

#include "ledger/accounting.hpp"

namespace zanto::ledger {

int64_t Accounting::cost(store::UsageEvent& e, const store::Model& m,
                         const shaping::Usage& u) const {
  auto q = prices_->quote(m.ID, m.UpstreamModelID);
  if (!q.price) return 0;
  e.CostMicros = costMicros(*q.price, u);
  if (e.CostMicros) e.PriceSource = q.source;
  return e.CostMicros.value_or(0);
}

QuotaVerdict Accounting::checkBudget(const RequestMeta& r, const std::string& projectID,
                                     const store::Budget* consumerBudget,
                                     const store::Budget* projectBudget, const store::Model& m,
                                     size_t inputBytes) const {
  if (!consumerBudget && !projectBudget) return {};
  int64_t reserve = 0;
  if (auto q = prices_->quote(m.ID, m.UpstreamModelID); q.price) {
    shaping::Usage estimate;
    estimate.Prompt = static_cast<int64_t>(inputBytes) / kBytesPerToken;
    estimate.Completion = kOutputAllowanceTokens;
    reserve = costMicros(*q.price, estimate).value_or(0);
  }
  auto v = budgets_->admit(r.consumerID, projectID, consumerBudget, projectBudget, reserve, now(),
                           r.budget.get());
  return {v.blocked, std::move(v.reason)};
}

}  // namespace zanto::ledger
