#include "ledger/rate_limits.hpp"

#include <algorithm>

namespace zanto::ledger {

namespace {

using std::chrono::milliseconds;

// A bucket's level is kept in 1/60000 of a unit, so a limit of N per minute
// refills exactly N of these per millisecond: integer arithmetic, no drift.
constexpr int64_t kScale = 60000;
// Larger limits and usages are treated as this much; it keeps every product
// below 2^63 (a limit this high limits nothing anyway).
constexpr int64_t kMaxUnits = 10'000'000'000'000;  // 1e13
constexpr int64_t kFloor = -kMaxUnits * kScale;

int64_t units(int64_t v) {
  return std::clamp<int64_t>(v, 0, kMaxUnits);
}

int64_t ceilDiv(int64_t a, int64_t b) {
  return a <= 0 ? 0 : (a + b - 1) / b;
}

// One per-minute limit of a bucket.
struct Level {
  std::optional<int64_t> limit;  // none: not limited (the level is not kept)
  int64_t level = 0;

  int64_t capacity() const { return units(*limit) * kScale; }

  // Follows the current limit and refills for `elapsed` ms.
  void refill(const std::optional<int64_t>& now, int64_t elapsed) {
    if (!now) {
      limit.reset();
      return;
    }
    if (!limit) level = units(*now) * kScale;  // a new limit starts full
    limit = now;
    int64_t cap = capacity();
    int64_t rate = units(*limit);
    if (elapsed > 0 && rate > 0 && level < cap) {
      // No further than full: keeps the product in range after a long pause.
      elapsed = std::min(elapsed, ceilDiv(cap - level, rate));
      level += elapsed * rate;
    }
    level = std::min(level, cap);
  }

  // Milliseconds until the level reaches `target` (sub-units).
  int64_t msUntil(int64_t target) const {
    int64_t rate = units(*limit);
    if (rate == 0) return 0;
    return ceilDiv(target - level, rate);
  }

  LimitState state() const {
    return {*limit, std::max<int64_t>(0, level / kScale), milliseconds(msUntil(capacity()))};
  }
};

int64_t wholeSeconds(int64_t ms) {
  return std::max<int64_t>(1, ceilDiv(ms, 1000));
}

}  // namespace

struct RateLimiter::Bucket {
  std::mutex mu;
  Clock clock;
  std::string suffix;  // "" or " for project p"
  int64_t last = 0;    // ms of the last refill
  Level requests, tokens;
  std::optional<int64_t> maxInFlight;
  int64_t inFlight = 0;

  void refill(const store::RateLimits& l) {
    int64_t t = clock().count();
    int64_t elapsed = t - last;
    last = t;
    requests.refill(l.RequestsPerMinute, elapsed);
    tokens.refill(l.TokensPerMinute, elapsed);
    maxInFlight = l.MaxInFlight;
  }
  // Refills with the limits it already has (when usage is settled).
  void refill() {
    store::RateLimits l{requests.limit, tokens.limit, maxInFlight};
    refill(l);
  }

  // Why a request cannot be admitted now; nothing when it can.
  std::optional<RateVerdict> refusal() const {
    auto refuse = [&](const char* what, int64_t limit, std::optional<int64_t> wait) {
      RateVerdict v;
      v.blocked = true;
      v.reason = std::string(what) + " limit of " + std::to_string(limit) + " reached" + suffix;
      if (limit > 0) v.retryAfter = wait;
      return v;
    };
    if (requests.limit && requests.level < kScale)
      return refuse("requests per minute", *requests.limit, wholeSeconds(requests.msUntil(kScale)));
    if (tokens.limit && tokens.level <= 0)
      return refuse("tokens per minute", *tokens.limit, wholeSeconds(tokens.msUntil(1)));
    // Nobody can say when a request in flight ends; one second is a fair
    // pace for a client to ask again.
    if (maxInFlight && inFlight >= *maxInFlight)
      return refuse("concurrent request", *maxInFlight, int64_t{1});
    return std::nullopt;
  }
};

struct RateLease::Hold {
  std::shared_ptr<RateLimiter::Bucket> bucket;
  bool flying = true;
};

RateLease::~RateLease() {
  release();
}

void RateLease::settle(int64_t tokens) {
  for (auto& h : buckets_) {
    std::lock_guard lk(h->bucket->mu);
    auto& b = *h->bucket;
    b.refill();
    if (b.tokens.limit) b.tokens.level = std::max(kFloor, b.tokens.level - units(tokens) * kScale);
    if (h->flying && b.inFlight > 0) --b.inFlight;
    h->flying = false;
  }
  buckets_.clear();
}

void RateLease::release() {
  for (auto& h : buckets_) {
    std::lock_guard lk(h->bucket->mu);
    if (h->flying && h->bucket->inFlight > 0) --h->bucket->inFlight;
    h->flying = false;
  }
  buckets_.clear();
}

RateLimiter::RateLimiter(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) {
    clock_ = [] {
      return std::chrono::duration_cast<milliseconds>(
          std::chrono::steady_clock::now().time_since_epoch());
    };
  }
}

std::shared_ptr<RateLimiter::Bucket> RateLimiter::bucket(const std::string& key) {
  Shard& s = shards_[std::hash<std::string>{}(key) % kShards];
  std::lock_guard lk(s.mu);
  auto& b = s.buckets[key];
  if (!b) {
    b = std::make_shared<Bucket>();
    b->clock = clock_;
    b->last = clock_().count();
  }
  return b;
}

namespace {

// The state with the fewer units left: what a client must pace itself by.
void tightest(std::optional<LimitState>& into, const Level& l) {
  if (!l.limit) return;
  LimitState s = l.state();
  if (!into || s.remaining < into->remaining) into = s;
}

}  // namespace

RateVerdict RateLimiter::admit(const std::string& consumerID, const store::RateLimits* consumer,
                               const std::string& projectID, const store::RateLimits* project,
                               RateLease& lease) {
  struct Scope {
    std::shared_ptr<Bucket> bucket;
    const store::RateLimits* limits;
    bool project = false;
  };
  Scope scopes[2];
  size_t n = 0;
  if (consumer && consumer->any()) scopes[n++] = {bucket("consumer:" + consumerID), consumer};
  if (project && project->any() && !projectID.empty()) {
    scopes[n++] = {bucket("project:" + projectID), project, true};
  }
  if (n == 0) return {};
  // Always the consumer's bucket first, then the project's: no two admits
  // wait for each other in a circle.
  std::unique_lock<std::mutex> locks[2];
  for (size_t i = 0; i < n; ++i) {
    locks[i] = std::unique_lock(scopes[i].bucket->mu);
    auto& b = *scopes[i].bucket;
    b.refill(*scopes[i].limits);
    if (scopes[i].project && b.suffix.empty()) b.suffix = " for project " + projectID;
  }
  // The first refusal names the reason; the wait is the longest of them,
  // so a client that waits it out is not refused by the other one.
  RateVerdict v;
  for (size_t i = 0; i < n; ++i) {
    auto refused = scopes[i].bucket->refusal();
    if (!refused) continue;
    if (!v.blocked) {
      v = std::move(*refused);
    } else if (v.retryAfter) {
      v.retryAfter =
          refused->retryAfter ? std::max(*v.retryAfter, *refused->retryAfter) : refused->retryAfter;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    auto& b = *scopes[i].bucket;
    if (!v.blocked) {
      if (b.requests.limit) b.requests.level -= kScale;
      ++b.inFlight;
      auto h = std::make_shared<RateLease::Hold>();
      h->bucket = scopes[i].bucket;
      lease.buckets_.push_back(std::move(h));
    }
    tightest(v.requests, b.requests);
    tightest(v.tokens, b.tokens);
  }
  return v;
}

int64_t RateLimiter::inFlight(const std::string& key) const {
  const Shard& s = shards_[std::hash<std::string>{}(key) % kShards];
  std::lock_guard lk(s.mu);
  auto it = s.buckets.find(key);
  if (it == s.buckets.end()) return 0;
  std::lock_guard blk(it->second->mu);
  return it->second->inFlight;
}

std::string formatResetDuration(milliseconds d) {
  int64_t ms = std::max<int64_t>(0, d.count());
  if (ms == 0) return "0s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  auto seconds = [](int64_t msPart) {
    std::string s = std::to_string(msPart / 1000);
    if (int64_t frac = msPart % 1000) {
      std::string f = std::to_string(frac);
      f = std::string(3 - f.size(), '0') + f;
      while (f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s + "s";
  };
  if (ms < 60000) return seconds(ms);
  int64_t minutes = ms / 60000;
  std::string out;
  if (minutes >= 60) out = std::to_string(minutes / 60) + "h";
  return out + std::to_string(minutes % 60) + "m" + seconds(ms % 60000);
}

}  // namespace zanto::ledger
