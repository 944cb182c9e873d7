#pragma once
// Budgets: a spending limit per calendar period (UTC; weeks start on Monday)
// of a consumer and of a project, held in memory so admission never waits on
// the store.
//
// A budget's spend is base + applied, like the quota counters: `applied` is
// what this process settled (from the moment a request's writes are queued),
// `base` the stored spend of the period at the last refresh minus what this
// process had committed by then. Refresh and commits take turns on the quota
// counters' gate, so a cost is never counted twice.
//
// Admission refuses a request only when spend + reserved has reached the
// amount. An admitted request reserves an estimate (its input at the input
// price plus a modest output allowance) until its real cost is settled, or
// until it ends without one. The overshoot is therefore bounded by what the
// requests in flight spend beyond their reservations.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"
#include "store/store.hpp"

namespace zanto::ledger {

// The start of the period ("day", "week", "month") holding t, in UTC.
Time periodStart(std::string_view period, Time t);
// "daily", "weekly", "monthly".
std::string periodAdjective(std::string_view period);
// The refusal of a request under an exhausted budget.
std::string budgetExhaustedReason(const store::Budget& b);
// Checks a budget's fields; the message names the field.
Status validateBudget(const store::Budget& b);

// Output tokens reserved for a request besides its input.
inline constexpr int64_t kOutputAllowanceTokens = 1000;
// Request bytes per reserved input token.
inline constexpr int64_t kBytesPerToken = 4;

// A crossing worth telling an operator about.
struct BudgetNotice {
  std::string event;  // "budget.soft_threshold" or "budget.exhausted"
  store::Budget budget;
  Time periodStart = kZeroTime;
  int64_t spentMicros = 0;
};

struct BudgetState {
  Time periodStart = kZeroTime;
  int64_t spentMicros = 0, reservedMicros = 0;
  std::string state;  // "ok", "soft", "exhausted"
};

class BudgetLedger;

// One request's reservations; released when settled, or when destroyed
// without a cost.
class BudgetHold {
 public:
  BudgetHold() = default;
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  ~BudgetHold();

 private:
  friend class BudgetLedger;
  std::shared_ptr<BudgetLedger> ledger_;
  std::vector<std::string> keys_;
  std::string consumerID_;
  int64_t reserved_ = 0;
};

struct BudgetVerdict {
  bool blocked = false;
  std::string reason;
};

class BudgetLedger : public std::enable_shared_from_this<BudgetLedger> {
 public:
  using Notify = std::function<void(const BudgetNotice&)>;
  // Called (outside the ledger's lock) when spend crosses a threshold, once
  // per budget and period in this process.
  void setNotify(Notify n) { notify_ = std::move(n); }

  // Decides a request of `consumerID` (in `projectID`, may be empty) under
  // the budgets given (null: none). Admitted with a budget, `hold` reserves
  // `reserve` on each until settled.
  BudgetVerdict admit(const std::string& consumerID, const std::string& projectID,
                      const store::Budget* consumerBudget, const store::Budget* projectBudget,
                      int64_t reserve, Time at, BudgetHold* hold);
  // The request's real cost replaces its reservation.
  void settle(BudgetHold* hold, int64_t cost, Time at);
  // Costs of this process now stored (the events' CostMicros). Call while
  // holding the quota counters' gate.
  void committed(const std::vector<store::AccountingOp>& ops);
  // Fresh stored spend of every budget's current period; `spend` reads it.
  // Call while holding the quota counters' gate.
  Status rebase(const std::vector<store::Budget>& budgets, Time at,
                const std::function<Result<int64_t>(const store::Budget&, Time from)>& spend);
  // What a budget stands at now, as this process sees it; base 0 when it
  // was never read.
  BudgetState state(const store::Budget& b, Time at) const;

 private:
  friend class BudgetHold;
  struct Entry {
    Time start = kZeroTime;
    std::string period;
    int64_t base = 0, applied = 0, committed = 0, reserved = 0;
    bool softTold = false, exhaustedTold = false;
  };
  static std::string key(std::string_view scope, std::string_view id);
  // Under mu_: the entry, emptied when its period is over.
  Entry& entry(const std::string& key, const std::string& period, Time at);
  void release(BudgetHold& h);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  // Budgets as last seen, by key; a consumer's project at its last admission.
  std::unordered_map<std::string, store::Budget> budgets_;
  std::unordered_map<std::string, std::string> projectOf_;
  Notify notify_;
};

}  // namespace zanto::ledger
