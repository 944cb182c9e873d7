#include "ledger/quota_counters.hpp"

namespace zanto::ledger {

Admission::~Admission() {
  if (table_) table_->release(consumerID_);
}

QuotaCounters::Entry& QuotaCounters::entry(const std::string& consumerID,
                                           const std::string& window) {
  Entry& e = entries_[consumerID];
  if (e.window != window) {
    // A new month starts from nothing; requests in flight stay in flight.
    int64_t flying = e.inFlight;
    e = Entry{};
    e.window = window;
    e.inFlight = flying;
  }
  return e;
}

QuotaVerdict QuotaCounters::check(const std::string& consumerID, const store::Quota& q,
                                  const std::string& window, Admission* slot) {
  std::lock_guard lk(mu_);
  Entry& e = entry(consumerID, window);
  int64_t tokens = e.base.tokens + e.applied.tokens;
  int64_t requests = e.base.requests + e.applied.requests;
  bool tokensReached = q.MaxTokens && tokens >= *q.MaxTokens;
  if (q.MaxRequests) {
    if (requests + e.inFlight >= *q.MaxRequests) return {true, "monthly request quota exceeded"};
  }
  if (tokensReached) return {true, "monthly token quota exceeded"};
  if (q.MaxRequests && slot && !slot->table_) {
    ++e.inFlight;
    slot->table_ = shared_from_this();
    slot->consumerID_ = consumerID;
  }
  return {};
}

void QuotaCounters::releaseLocked(Entry& e, Admission* slot) {
  if (!slot || !slot->table_) return;
  if (e.inFlight > 0) --e.inFlight;
  slot->table_.reset();
}

void QuotaCounters::apply(const std::string& consumerID, const std::string& window,
                          int64_t tokens, int64_t requests, Admission* slot) {
  std::lock_guard lk(mu_);
  Entry& e = entry(consumerID, window);
  e.applied.tokens += tokens;
  e.applied.requests += requests;
  // Counted as applied and no longer in flight in one step.
  if (slot && slot->table_ && slot->consumerID_ == consumerID) releaseLocked(e, slot);
}

void QuotaCounters::release(const std::string& consumerID) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(consumerID);
  if (it != entries_.end() && it->second.inFlight > 0) --it->second.inFlight;
}

void QuotaCounters::committed(const std::vector<store::AccountingOp>& ops) {
  std::lock_guard lk(mu_);
  for (const auto& op : ops) {
    if (op.kind != store::AccountingOp::Kind::IncrementRollup) continue;
    auto it = entries_.find(op.id);
    if (it == entries_.end() || it->second.window != op.window) continue;
    it->second.committed.tokens += op.tokens;
    it->second.committed.requests += op.requests;
  }
}

void QuotaCounters::rebase(const std::string& window,
                           const std::vector<store::UsageRollup>& rollups) {
  std::lock_guard lk(mu_);
  std::unordered_map<std::string, const store::UsageRollup*> stored;
  for (const auto& r : rollups) stored[r.ConsumerID] = &r;
  for (auto& [id, e] : entries_) {
    if (e.window != window) {
      int64_t flying = e.inFlight;
      e = Entry{};
      e.window = window;
      e.inFlight = flying;
    }
    auto it = stored.find(id);
    int64_t tokens = it == stored.end() ? 0 : it->second->TokensUsed;
    int64_t requests = it == stored.end() ? 0 : it->second->RequestsUsed;
    e.base.tokens = tokens - e.committed.tokens;
    e.base.requests = requests - e.committed.requests;
  }
  for (const auto& r : rollups) {
    if (entries_.count(r.ConsumerID)) continue;
    Entry& e = entries_[r.ConsumerID];
    e.window = window;
    e.base.tokens = r.TokensUsed;
    e.base.requests = r.RequestsUsed;
  }
}

int64_t QuotaCounters::inFlight(const std::string& consumerID) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(consumerID);
  return it == entries_.end() ? 0 : it->second.inFlight;
}

std::pair<int64_t, int64_t> QuotaCounters::used(const std::string& consumerID) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(consumerID);
  if (it == entries_.end()) return {0, 0};
  const Entry& e = it->second;
  return {e.base.tokens + e.applied.tokens, e.base.requests + e.applied.requests};
}

}  // namespace zanto::ledger
