#include "ledger/quota_counters.hpp"

namespace zanto::ledger {

Admission::~Admission() {
  releaseQuota();
  if (leases) leases->release();
}

void Admission::releaseQuota() {
  if (table_) table_->release(consumerID_);
  table_.reset();
}

QuotaCounters::Shard& QuotaCounters::shardOf(const std::string& consumerID) {
  return shards_[std::hash<std::string>{}(consumerID) % kShards];
}

const QuotaCounters::Shard& QuotaCounters::shardOf(const std::string& consumerID) const {
  return shards_[std::hash<std::string>{}(consumerID) % kShards];
}

QuotaCounters::Entry& QuotaCounters::entry(Shard& s, const std::string& consumerID,
                                           const std::string& window) {
  Entry& e = s.entries[consumerID];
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
  Shard& s = shardOf(consumerID);
  std::lock_guard lk(s.mu);
  Entry& e = entry(s, consumerID, window);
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

QuotaVerdict QuotaCounters::admit(const std::string& consumerID, const store::Quota* q,
                                  const std::string& window, const RateScope& scope,
                                  Admission& slot) {
  QuotaVerdict v;
  if (q) {
    v = check(consumerID, *q, window, &slot);
    if (v.blocked) {
      v.final = true;
      return v;
    }
  }
  auto r = limiter_.admit(consumerID, q ? &q->Rate : nullptr, scope.projectID, scope.project,
                          slot.rate_);
  v.requests = r.requests;
  v.tokens = r.tokens;
  if (r.blocked) {
    slot.releaseQuota();
    v.blocked = true;
    v.reason = std::move(r.reason);
    v.retryAfter = r.retryAfter;
    v.final = !r.retryAfter;
  }
  return v;
}

void QuotaCounters::releaseLocked(Entry& e, Admission* slot) {
  if (!slot || !slot->table_) return;
  if (e.inFlight > 0) --e.inFlight;
  slot->table_.reset();
}

void QuotaCounters::apply(const std::string& consumerID, const std::string& window, int64_t tokens,
                          int64_t requests, Admission* slot) {
  if (slot) slot->rate_.settle(tokens);
  Shard& s = shardOf(consumerID);
  std::lock_guard lk(s.mu);
  Entry& e = entry(s, consumerID, window);
  e.applied.tokens += tokens;
  e.applied.requests += requests;
  // Counted as applied and no longer in flight in one step.
  if (slot && slot->table_ && slot->consumerID_ == consumerID) releaseLocked(e, slot);
}

void QuotaCounters::release(const std::string& consumerID) {
  Shard& s = shardOf(consumerID);
  std::lock_guard lk(s.mu);
  auto it = s.entries.find(consumerID);
  if (it != s.entries.end() && it->second.inFlight > 0) --it->second.inFlight;
}

void QuotaCounters::committed(const std::vector<store::AccountingOp>& ops) {
  for (const auto& op : ops) {
    const auto* r = std::get_if<store::RollupIncrement>(&op);
    if (!r) continue;
    Shard& s = shardOf(r->ConsumerID);
    std::lock_guard lk(s.mu);
    auto it = s.entries.find(r->ConsumerID);
    if (it == s.entries.end() || it->second.window != r->Window) continue;
    it->second.committed.tokens += r->Tokens;
    it->second.committed.requests += r->Requests;
  }
}

void QuotaCounters::rebase(const std::string& window,
                           const std::vector<store::UsageRollup>& rollups) {
  std::vector<const store::UsageRollup*> byShard[kShards];
  for (const auto& r : rollups)
    byShard[std::hash<std::string>{}(r.ConsumerID) % kShards].push_back(&r);
  // One shard at a time, each whole: requests of the other shards go on
  // meanwhile.
  for (size_t i = 0; i < kShards; ++i) {
    Shard& s = shards_[i];
    std::unordered_map<std::string, const store::UsageRollup*> stored;
    for (const auto* r : byShard[i]) stored[r->ConsumerID] = r;
    std::lock_guard lk(s.mu);
    for (auto& [id, e] : s.entries) {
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
    for (const auto* r : byShard[i]) {
      if (s.entries.count(r->ConsumerID)) continue;
      Entry& e = s.entries[r->ConsumerID];
      e.window = window;
      e.base.tokens = r->TokensUsed;
      e.base.requests = r->RequestsUsed;
    }
  }
}

int64_t QuotaCounters::inFlight(const std::string& consumerID) const {
  const Shard& s = shardOf(consumerID);
  std::lock_guard lk(s.mu);
  auto it = s.entries.find(consumerID);
  return it == s.entries.end() ? 0 : it->second.inFlight;
}

std::pair<int64_t, int64_t> QuotaCounters::used(const std::string& consumerID) const {
  const Shard& s = shardOf(consumerID);
  std::lock_guard lk(s.mu);
  auto it = s.entries.find(consumerID);
  if (it == s.entries.end()) return {0, 0};
  const Entry& e = it->second;
  return {e.base.tokens + e.applied.tokens, e.base.requests + e.applied.requests};
}

}  // namespace zanto::ledger
