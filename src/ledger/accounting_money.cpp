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
  int64_t reserve = budgetReserve(m, inputBytes);
  auto v = budgets_->admit(r.consumerID, projectID, consumerBudget, projectBudget, reserve, now(),
                           r.budget.get());
  return {v.blocked, std::move(v.reason)};
}

int64_t Accounting::budgetReserve(const store::Model& m, size_t inputBytes) const {
  auto q = prices_->quote(m.ID, m.UpstreamModelID);
  if (!q.price) return 0;
  shaping::Usage estimate;
  estimate.Prompt = static_cast<int64_t>(inputBytes) / kBytesPerToken;
  estimate.Completion = kOutputAllowanceTokens;
  return costMicros(*q.price, estimate).value_or(0);
}

std::vector<std::pair<LeaseSpec, int64_t>> Accounting::leaseNeeds(
    const RequestMeta& r, const store::Quota* q, const RateScope& scope,
    const store::Budget* consumerBudget,
    const store::Budget* projectBudget, const store::Model& m, size_t inputBytes) const {
  std::vector<std::pair<LeaseSpec, int64_t>> out;
  if (!leases()) return out;
  Time t = now();
  if (q && q->MaxRequests) {
    LeaseSpec s;
    s.kind = LeaseSpec::Kind::Requests;
    s.window = store::MonthWindowStart(t);
    s.key = requestsLeaseKey(r.consumerID, s.window);
    s.limit = *q->MaxRequests;
    s.id = r.consumerID;
    s.reason = "monthly request quota exceeded";
    out.emplace_back(std::move(s), 1);
  }
  auto cap = [&](const char* scopeName, const std::string& id,
                 const std::optional<int64_t>& max, std::string suffix) {
    if (!max) return;
    LeaseSpec s;
    s.kind = LeaseSpec::Kind::InFlight;
    s.key = inFlightLeaseKey(scopeName, id);
    s.limit = *max;
    s.reason = "concurrent request limit of " + std::to_string(*max) + " reached" + suffix;
    s.final = *max <= 0;
    out.emplace_back(std::move(s), 1);
  };
  if (q) cap("consumer", r.consumerID, q->Rate.MaxInFlight, "");
  if (scope.project) cap("project", scope.projectID, scope.project->MaxInFlight, " for project " + scope.projectID);
  int64_t reserve = consumerBudget || projectBudget ? budgetReserve(m, inputBytes) : 0;
  for (const store::Budget* b : {consumerBudget, projectBudget}) {
    if (!b) continue;
    LeaseSpec s;
    s.kind = LeaseSpec::Kind::Cost;
    s.from = periodStart(b->Period, t);
    s.key = budgetLeaseKey(b->Scope, b->ID, s.from);
    s.limit = b->AmountMicros;
    s.scope = b->Scope;
    s.id = b->ID;
    s.reason = budgetExhaustedReason(*b);
    out.emplace_back(std::move(s), reserve);
  }
  return out;
}

}  // namespace zanto::ledger
