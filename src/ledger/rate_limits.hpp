#pragma once
// Requests per minute, tokens per minute and requests in flight, per consumer
// and per project, in memory in this process.
//
// Each per-minute limit is a token bucket refilled continuously: it holds at
// most the limit and refills the limit's worth every minute (limit/60000 per
// millisecond), so a full minute's allowance can be spent at once and then
// comes back evenly. A request takes one from the requests bucket when it is
// admitted. Tokens are taken when the request's usage is applied (its real
// tokens, known only then), so the tokens bucket may go below zero after a
// large answer; a request is refused only while that bucket is empty or below
// (the minute's tokens have already reached the limit), never for what it
// might spend. In flight counts admitted requests until their usage is
// applied or they end, whichever comes first.
//
// Every key (a consumer's or a project's) has its own bucket and lock, found
// through sharded maps: no store call and no shared lock on the request path.
// Each process counts only its own requests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/store.hpp"

namespace zanto::ledger {

// Where a limit stands after a decision, for the rate-limit headers.
struct LimitState {
  int64_t limit = 0;
  int64_t remaining = 0;               // whole units left now (0 when below)
  std::chrono::milliseconds reset{0};  // until the bucket is full again
};

struct RateVerdict {
  bool blocked = false;
  // "requests per minute limit of N reached" (+ " for project p").
  std::string reason;
  // Whole seconds until a request would be admitted (at least 1); nullopt
  // when waiting cannot help (a limit of zero).
  std::optional<int64_t> retryAfter;
  // The tightest of the request's limits (the consumer's or its project's),
  // when it has any.
  std::optional<LimitState> requests, tokens;
};

class RateLimiter;

// The buckets one admitted request was counted in. Released (in flight) when
// its usage is settled or when it is destroyed without any.
class RateLease {
 public:
  RateLease() = default;
  RateLease(const RateLease&) = delete;
  RateLease& operator=(const RateLease&) = delete;
  ~RateLease();
  // Takes the request's real tokens from every bucket it holds and ends its
  // place in flight; later calls do nothing.
  void settle(int64_t tokens);
  // Ends its place in flight without any usage.
  void release();
  bool held() const { return !buckets_.empty(); }

 private:
  friend class RateLimiter;
  struct Hold;
  std::vector<std::shared_ptr<Hold>> buckets_;
};

class RateLimiter {
 public:
  using Clock = std::function<std::chrono::milliseconds()>;
  // `clock` gives a monotonic time (tests pass their own).
  explicit RateLimiter(Clock clock = {});

  // Decides a request of `consumerID` under its own limits and, when it has
  // a project, the project's. Admitted: `lease` holds its place in the
  // buckets of every limit it is under (in flight until settled). Refused:
  // nothing is taken.
  RateVerdict admit(const std::string& consumerID, const store::RateLimits* consumer,
                    const std::string& projectID, const store::RateLimits* project,
                    RateLease& lease);

  // Requests in flight under a key ("consumer:<id>" or "project:<id>"), for tests.
  int64_t inFlight(const std::string& key) const;

  struct Bucket;

 private:
  std::shared_ptr<Bucket> bucket(const std::string& key);
  std::chrono::milliseconds nowMS() const;

  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Bucket>> buckets;
  };
  static constexpr size_t kShards = 16;
  Shard shards_[kShards];
  Clock clock_;
};

// An OpenAI-style duration: "850ms", "12s", "1.5s", "1m0s", "6m30s".
std::string formatResetDuration(std::chrono::milliseconds d);

}  // namespace zanto::ledger
