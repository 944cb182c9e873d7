#pragma once
// Each consumer's usage of the current monthly window, in memory, so that a
// quota check never waits on the store.
//
// A consumer's used tokens and requests are base + applied: `applied` is what
// this process decided (a request's usage counts from the moment its writes
// are queued), `base` is everyone else's share, taken from the stored rollups
// at every refresh minus what this process had committed by then. The
// refresh and the commits of accounting writes take turns on gate(), so a
// write is never counted both in a rollup read and as this process's own.
//
// One process never lets a consumer past a limit: a request limit counts the
// admitted requests in flight, and the check and the admission are one step.
// With several processes, one may admit at most what the others admitted
// since its last refresh.
//
// admit() is the one place a request is let in: its monthly quota, then its
// per-minute and in-flight limits (RateLimiter), all in memory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ledger/leases.hpp"
#include "ledger/rate_limits.hpp"
#include "store/store.hpp"

namespace zanto::ledger {

class QuotaCounters;

// One request's place under its consumer's request limit and its per-minute
// and in-flight limits. Released when its usage is applied, or when it is
// destroyed without any.
class Admission {
 public:
  Admission() = default;
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission();

  // What the request took from allowances shared with other processes;
  // kept by its queued writes until they are stored.
  std::shared_ptr<LeaseHold> leases;

 private:
  friend class QuotaCounters;
  void releaseQuota();
  std::shared_ptr<QuotaCounters> table_;
  std::string consumerID_;
  RateLease rate_;
};

struct QuotaVerdict {
  bool blocked = false;
  std::string reason;
  // Waiting will not cure the refusal (a monthly quota used up, a limit of
  // zero): no Retry-After, and clients are told not to retry.
  bool final = false;
  // Whole seconds until a request would be admitted (rate refusals).
  std::optional<int64_t> retryAfter;
  // Where the request's per-minute limits stand, when it has any.
  std::optional<LimitState> requests, tokens;
};

// The per-minute and in-flight limits a request is under: its consumer's
// (on the quota) and its project's.
struct RateScope {
  std::string projectID;
  const store::RateLimits* project = nullptr;
};

class QuotaCounters : public std::enable_shared_from_this<QuotaCounters> {
 public:
  // Decides a request of the consumer under quota `q` in `window`. When it
  // is admitted and there is a request limit, `slot` (if given) holds a place
  // in flight until release.
  QuotaVerdict check(const std::string& consumerID, const store::Quota& q,
                     const std::string& window, Admission* slot);
  // check(), then the consumer's and its project's rate limits; a request
  // refused by those gives back its place under the quota.
  QuotaVerdict admit(const std::string& consumerID, const store::Quota* q,
                     const std::string& window, const RateScope& scope, Admission& slot);
  RateLimiter& limiter() { return limiter_; }
  // Usage decided by this process; frees the slot in the same step.
  void apply(const std::string& consumerID, const std::string& window, int64_t tokens,
             int64_t requests, Admission* slot);
  // Writes of this process that are now stored. Call while holding gate().
  void committed(const std::vector<store::AccountingOp>& ops);
  // Fresh stored rollups of `window` (all consumers); call while holding gate().
  void rebase(const std::string& window, const std::vector<store::UsageRollup>& rollups);
  std::mutex& gate() { return gate_; }
  // The leases of this process (PostgreSQL), told of commits under gate().
  // Set before serving.
  void setLeases(std::shared_ptr<LeasePool> p) { leases_ = std::move(p); }
  const std::shared_ptr<LeasePool>& leases() const { return leases_; }

  int64_t inFlight(const std::string& consumerID) const;
  // base + applied, for tests and reports.
  std::pair<int64_t, int64_t> used(const std::string& consumerID) const;

 private:
  friend class Admission;
  struct Counts {
    int64_t tokens = 0, requests = 0;
  };
  struct Entry {
    std::string window;
    Counts base, applied, committed;
    int64_t inFlight = 0;
  };
  // Consumers are spread over shards, each with its own lock, so requests
  // of different consumers rarely wait for each other.
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, Entry> entries;
  };
  static constexpr size_t kShards = 16;
  Shard& shardOf(const std::string& consumerID);
  const Shard& shardOf(const std::string& consumerID) const;
  // Under the shard's lock: the entry, emptied when its window is over.
  static Entry& entry(Shard& s, const std::string& consumerID, const std::string& window);
  void release(const std::string& consumerID);
  static void releaseLocked(Entry& e, Admission* slot);

  std::mutex gate_;
  std::shared_ptr<LeasePool> leases_;
  Shard shards_[kShards];
  RateLimiter limiter_;
};

}  // namespace zanto::ledger
