#include "ledger/budgets.hpp"

#include <chrono>

#include "common/strings.hpp"
#include "ledger/money.hpp"

namespace zanto::ledger {

namespace chr = std::chrono;

Time periodStart(std::string_view period, Time t) {
  auto day = chr::floor<chr::days>(t);
  if (period == "day") return Time(day);
  if (period == "week") {
    // Monday: weekday 1 (Sunday is 0).
    chr::weekday wd{day};
    return Time(day - chr::days((wd.c_encoding() + 6) % 7));
  }
  chr::year_month_day ymd{day};
  return Time(chr::sys_days(ymd.year() / ymd.month() / 1));
}

std::string periodAdjective(std::string_view period) {
  if (period == "day") return "daily";
  if (period == "week") return "weekly";
  return "monthly";
}

Status validateBudget(const store::Budget& b) {
  if (b.Scope != "consumer" && b.Scope != "project")
    return fail("scope must be \"consumer\" or \"project\"", ErrorCode::Invalid);
  if (b.AmountMicros <= 0) return fail("amount_micros must be positive", ErrorCode::Invalid);
  if (b.Period != "day" && b.Period != "week" && b.Period != "month")
    return fail("period must be \"day\", \"week\" or \"month\"", ErrorCode::Invalid);
  if (b.SoftPercent < 1 || b.SoftPercent > 100)
    return fail("soft_percent must be between 1 and 100", ErrorCode::Invalid);
  return ok();
}

BudgetHold::~BudgetHold() {
  if (ledger_) ledger_->release(*this);
}

std::string BudgetLedger::key(std::string_view scope, std::string_view id) {
  std::string k(scope);
  k.push_back(':');
  k.append(id);
  return k;
}

BudgetLedger::Entry& BudgetLedger::entry(const std::string& key, const std::string& period,
                                         Time at) {
  Entry& e = entries_[key];
  Time start = periodStart(period, at);
  if (e.start != start || e.period != period) {
    // A new period starts from nothing; reservations in flight stay.
    int64_t reserved = e.reserved;
    e = Entry{};
    e.start = start;
    e.period = period;
    e.reserved = reserved;
  }
  return e;
}

namespace {
int64_t sat(int64_t a, int64_t b) {
  int64_t r;
  return __builtin_add_overflow(a, b, &r) ? (b > 0 ? INT64_MAX : INT64_MIN) : r;
}
}  // namespace

std::string budgetExhaustedReason(const store::Budget& b) {
  return periodAdjective(b.Period) + " budget of " + formatMoney(b.AmountMicros) +
         " exhausted for " + b.Scope + " " + b.ID;
}

BudgetVerdict BudgetLedger::admit(const std::string& consumerID, const std::string& projectID,
                                  const store::Budget* consumerBudget,
                                  const store::Budget* projectBudget, int64_t reserve, Time at,
                                  BudgetHold* hold) {
  std::lock_guard lk(mu_);
  projectOf_[consumerID] = projectID;
  const store::Budget* list[] = {consumerBudget, projectBudget};
  for (const store::Budget* b : list) {
    if (!b) continue;
    std::string k = key(b->Scope, b->ID);
    budgets_[k] = *b;
    Entry& e = entry(k, b->Period, at);
    if (sat(sat(e.base, e.applied), e.reserved) >= b->AmountMicros)
      return {true, budgetExhaustedReason(*b)};
  }
  if (!hold || hold->ledger_) return {};
  for (const store::Budget* b : list) {
    if (!b) continue;
    std::string k = key(b->Scope, b->ID);
    entries_[k].reserved = sat(entries_[k].reserved, reserve);
    hold->keys_.push_back(std::move(k));
  }
  if (hold->keys_.empty()) return {};
  hold->ledger_ = shared_from_this();
  hold->consumerID_ = consumerID;
  hold->reserved_ = reserve;
  return {};
}

void BudgetLedger::release(BudgetHold& h) {
  std::lock_guard lk(mu_);
  for (const auto& k : h.keys_) {
    auto it = entries_.find(k);
    if (it != entries_.end())
      it->second.reserved = std::max<int64_t>(0, it->second.reserved - h.reserved_);
  }
  h.keys_.clear();
  h.ledger_.reset();
}

void BudgetLedger::settle(BudgetHold* hold, int64_t cost, Time at) {
  if (!hold || !hold->ledger_) return;
  std::vector<BudgetNotice> notices;
  {
    std::lock_guard lk(mu_);
    for (const auto& k : hold->keys_) {
      auto b = budgets_.find(k);
      if (b == budgets_.end()) continue;
      Entry& e = entry(k, b->second.Period, at);
      e.reserved = std::max<int64_t>(0, e.reserved - hold->reserved_);
      e.applied = sat(e.applied, cost);
      int64_t spent = sat(e.base, e.applied);
      const store::Budget& bud = b->second;
      // Checked in wide arithmetic: amount × percent may pass int64.
      bool soft = static_cast<__int128>(spent) * 100 >=
                  static_cast<__int128>(bud.AmountMicros) * bud.SoftPercent;
      if (soft && !e.softTold && bud.SoftPercent < 100) {
        e.softTold = true;
        notices.push_back({"budget.soft_threshold", bud, e.start, spent});
      }
      if (spent >= bud.AmountMicros && !e.exhaustedTold) {
        e.exhaustedTold = e.softTold = true;
        notices.push_back({"budget.exhausted", bud, e.start, spent});
      }
    }
    hold->keys_.clear();
    hold->ledger_.reset();
  }
  if (notify_)
    for (const auto& n : notices) notify_(n);
}

void BudgetLedger::committed(const std::vector<store::AccountingOp>& ops) {
  std::lock_guard lk(mu_);
  for (const auto& op : ops) {
    const auto* ev = std::get_if<store::UsageEvent>(&op);
    if (!ev || !ev->CostMicros || *ev->CostMicros == 0) continue;
    auto credit = [&](const std::string& k) {
      auto it = entries_.find(k);
      if (it == entries_.end()) return;
      Entry& e = it->second;
      if (periodStart(e.period, ev->TS) != e.start) return;
      e.committed = sat(e.committed, *ev->CostMicros);
    };
    credit(key("consumer", ev->ConsumerID));
    auto p = projectOf_.find(ev->ConsumerID);
    if (p != projectOf_.end() && !p->second.empty()) credit(key("project", p->second));
  }
}

Status BudgetLedger::rebase(
    const std::vector<store::Budget>& budgets, Time at,
    const std::function<Result<int64_t>(const store::Budget&, Time from)>& spend) {
  for (const auto& b : budgets) {
    Time from = periodStart(b.Period, at);
    // Read outside the lock: only commits (held off by the gate) move what
    // is stored and counted as committed.
    auto stored = spend(b, from);
    if (!stored) return std::unexpected(stored.error());
    std::lock_guard lk(mu_);
    std::string k = key(b.Scope, b.ID);
    budgets_[k] = b;
    Entry& e = entry(k, b.Period, at);
    e.base = *stored - e.committed;
  }
  return ok();
}

BudgetState BudgetLedger::state(const store::Budget& b, Time at) const {
  BudgetState s;
  s.periodStart = periodStart(b.Period, at);
  std::lock_guard lk(mu_);
  auto it = entries_.find(key(b.Scope, b.ID));
  if (it != entries_.end() && it->second.start == s.periodStart && it->second.period == b.Period) {
    s.spentMicros = sat(it->second.base, it->second.applied);
    s.reservedMicros = it->second.reserved;
  } else if (it != entries_.end()) {
    s.reservedMicros = it->second.reserved;
  }
  bool soft = static_cast<__int128>(s.spentMicros) * 100 >=
              static_cast<__int128>(b.AmountMicros) * b.SoftPercent;
  s.state = s.spentMicros >= b.AmountMicros ? "exhausted" : soft ? "soft" : "ok";
  return s;
}

}  // namespace zanto::ledger
