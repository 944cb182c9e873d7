#include "ledger/accounting.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <thread>

#include "common/log.hpp"
#include "common/strings.hpp"

namespace zanto::ledger {

int64_t usageTotal(const shaping::Usage& u) {
  return u.Total != 0 ? u.Total : u.Prompt + u.Completion;
}

std::string sessionIDOf(std::string_view header) {
  std::string_view v = trimSpace(header);
  if (v.empty() || v.size() > kMaxSessionIDBytes) return {};
  for (char c : v)
    if (c < 0x20 || c > 0x7e) return {};
  return std::string(v);
}

namespace {

using Op = store::AccountingOp;
using Clock = std::chrono::steady_clock;

// Every text of an event can come from the client (its request ID, the model
// it named, a reason quoting it); a store that refused one would lose the
// event for good, so each is made storable before it is queued.
Op eventOp(store::UsageEvent e) {
  for (std::string* t : {&e.ConsumerID, &e.RequestID, &e.ModelID, &e.ProviderID, &e.CredentialID,
                         &e.Verdict, &e.Cache, &e.BlockedReason, &e.SessionID})
    *t = storableText(*t);
  return e;
}

Op consumerRollup(std::string consumerID, std::string window, int64_t tokens, int64_t requests,
                  int64_t cacheHits, int64_t saved, int64_t cost = 0) {
  return store::RollupIncrement{
      std::move(consumerID), std::move(window), tokens, requests, cacheHits, saved, cost};
}

Op credentialRollup(std::string credentialID, std::string window, int64_t tokens, int64_t requests,
                    int64_t errors, int64_t cost = 0) {
  return store::CredentialRollupIncrement{
      std::move(credentialID), std::move(window), tokens, requests, errors, 0, cost};
}

// The counts an answer reported. Cache reads and writes are part of Prompt;
// quotas keep counting the total.
void setTokens(store::UsageEvent& e, const shaping::Usage& u, int64_t total) {
  e.PromptTokens = u.Prompt;
  e.CompletionTokens = u.Completion;
  e.TotalTokens = total;
  e.CacheReadTokens = u.CacheRead;
  e.CacheWriteTokens = u.CacheWrite;
  e.CacheWrite1hTokens = u.CacheWrite1h;
}

// Writes of one batch at most: bounds how long a reader waits behind a commit.
constexpr size_t kMaxBatch = 4096;

// What a queued write costs in memory, roughly. A cache entry shared with
// the memory copy is counted whole: the queue keeps it alive.
size_t opBytes(const Op& op) {
  struct Size {
    size_t operator()(const store::UsageEvent& e) const {
      return e.ConsumerID.size() + e.ModelID.size() + e.ProviderID.size() + e.CredentialID.size() +
             e.Cache.size() + e.Verdict.size() + e.BlockedReason.size() + e.RequestID.size() +
             e.SessionID.size();
    }
    size_t operator()(const store::RollupIncrement& r) const {
      return r.ConsumerID.size() + r.Window.size();
    }
    size_t operator()(const store::CredentialRollupIncrement& r) const {
      return r.CredentialID.size() + r.Window.size();
    }
    size_t operator()(const store::CacheEntryWrite& w) const {
      if (!w.Entry) return 0;
      const auto& c = *w.Entry;
      return sizeof(store::CacheEntry) + c.CacheKey.size() + c.ConsumerID.size() +
             c.ModelID.size() + c.ResponseJSON.size();
    }
    size_t operator()(const store::CacheHitIncrement& h) const { return h.CacheKey.size(); }
  };
  return sizeof(Op) + std::visit(Size{}, op);
}

std::atomic<uint64_t> writesGivenUp{0};

// One line per write given up, with what it would have written, so an
// operator can still account for it. A cached answer's body is not logged:
// only its size.
void logGivenUp(const Op& op, std::string_view why) {
  writesGivenUp.fetch_add(1, std::memory_order_relaxed);
  constexpr std::string_view msg = "accounting write given up";
  auto n = [](int64_t v) { return std::to_string(v); };
  auto opt = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "null"; };
  if (const auto* e = std::get_if<store::UsageEvent>(&op)) {
    log::error(msg, {{"reason", why},
                     {"write", "usage_event"},
                     {"ts", isZero(e->TS) ? std::string() : formatRFC3339Nano(e->TS)},
                     {"consumer_id", e->ConsumerID},
                     {"model_id", e->ModelID},
                     {"provider_id", e->ProviderID},
                     {"credential_id", e->CredentialID},
                     {"prompt_tokens", n(e->PromptTokens)},
                     {"completion_tokens", n(e->CompletionTokens)},
                     {"total_tokens", n(e->TotalTokens)},
                     {"cache", e->Cache},
                     {"tokens_saved", n(e->TokensSaved)},
                     {"latency_ms", n(e->LatencyMS)},
                     {"verdict", e->Verdict},
                     {"blocked_reason", e->BlockedReason},
                     {"request_id", e->RequestID},
                     {"cache_read_tokens", opt(e->CacheReadTokens)},
                     {"cache_write_tokens", opt(e->CacheWriteTokens)},
                     {"cache_write_1h_tokens", opt(e->CacheWrite1hTokens)},
                     {"session_id", e->SessionID},
                     {"cost_micros", opt(e->CostMicros)},
                     {"price_source", e->PriceSource}});
  } else if (const auto* r = std::get_if<store::RollupIncrement>(&op)) {
    log::error(msg, {{"reason", why},
                     {"write", "usage_rollup"},
                     {"consumer_id", r->ConsumerID},
                     {"window_start", r->Window},
                     {"tokens", n(r->Tokens)},
                     {"requests", n(r->Requests)},
                     {"cache_hits", n(r->CacheHits)},
                     {"tokens_saved", n(r->TokensSaved)},
                     {"cost_micros", n(r->CostMicros)}});
  } else if (const auto* r = std::get_if<store::CredentialRollupIncrement>(&op)) {
    log::error(msg, {{"reason", why},
                     {"write", "credential_rollup"},
                     {"credential_id", r->CredentialID},
                     {"window_start", r->Window},
                     {"tokens", n(r->Tokens)},
                     {"requests", n(r->Requests)},
                     {"errors", n(r->Errors)},
                     {"tokens_saved", n(r->TokensSaved)},
                     {"cost_micros", n(r->CostMicros)}});
  } else if (const auto* w = std::get_if<store::CacheEntryWrite>(&op)) {
    const store::CacheEntry empty;
    const store::CacheEntry& c = w->Entry ? *w->Entry : empty;
    log::error(msg, {{"reason", why},
                     {"write", "cache_entry"},
                     {"cache_key", c.CacheKey},
                     {"consumer_id", c.ConsumerID},
                     {"model_id", c.ModelID},
                     {"bytes", n(static_cast<int64_t>(c.ResponseJSON.size()))}});
  } else if (const auto* h = std::get_if<store::CacheHitIncrement>(&op)) {
    log::error(msg, {{"reason", why}, {"write", "cache_hit"}, {"cache_key", h->CacheKey}});
  }
}

class StoreSink final : public AccountingSink {
 public:
  StoreSink(store::Store& st, std::shared_ptr<QuotaCounters> counters,
            std::shared_ptr<ResponseCache> cache, std::shared_ptr<BudgetLedger> budgets)
      : store_(st),
        counters_(std::move(counters)),
        cache_(std::move(cache)),
        budgets_(std::move(budgets)) {}
  Status apply(const std::vector<Op>& ops) override {
    if (!cache_) return applyNow(ops);
    // Cache writes queued before a purge are dropped, and a purge waits
    // until this batch is in, so none lands after it.
    auto applying = cache_->applying();
    auto stale = [&](const Op& op) {
      const auto* w = std::get_if<store::CacheEntryWrite>(&op);
      return w && w->Entry && cache_->purgedAfter(w->Entry->CreatedAt);
    };
    if (std::none_of(ops.begin(), ops.end(), stale)) return applyNow(ops);
    std::vector<Op> kept;
    std::copy_if(ops.begin(), ops.end(), std::back_inserter(kept),
                 [&](const Op& op) { return !stale(op); });
    return applyNow(kept);
  }
  Status probe() override {
    auto r = store_.GetRollup("", "0001-01-01");
    if (!r) return std::unexpected(r.error());
    return ok();
  }

 private:
  Status applyNow(const std::vector<Op>& ops) {
    if (!counters_) return store_.ApplyAccounting(ops);
    std::lock_guard lk(counters_->gate());
    auto st = store_.ApplyAccounting(ops);
    if (st) counters_->committed(ops);
    if (st && budgets_) budgets_->committed(ops);
    if (st && counters_->leases()) counters_->leases()->committed(ops);
    return st;
  }

  store::Store& store_;
  std::shared_ptr<QuotaCounters> counters_;
  std::shared_ptr<ResponseCache> cache_;
  std::shared_ptr<BudgetLedger> budgets_;
};

}  // namespace

WriteFailure classifyWriteFailure(const Error& e) {
  if (worthRetrying(e)) return WriteFailure::Retry;
  switch (e.code) {
    case ErrorCode::Conflict:
    case ErrorCode::Invalid:
    case ErrorCode::NotFound:
      return WriteFailure::GiveUp;
    default:
      return WriteFailure::Unknown;
  }
}

// ---- the queue ----------------------------------------------------------------

// Shared with the work posted to the pool and the timer thread, so neither
// touches a destroyed queue; after close() it writes nothing more.
class AccountingQueue::Core : public std::enable_shared_from_this<Core> {
 public:
  Core(std::unique_ptr<AccountingSink> sink, boost::asio::thread_pool& pool, QueueLimits limits,
       boost::asio::io_context* timers)
      : sink_(std::move(sink)), pool_(pool), limits_(limits), backoff_(limits.firstBackoff) {
    if (!timers) {
      // Without a context of the caller's, the queue runs one of its own.
      own_.emplace(1);
      timers = &*own_;
    }
    strand_.emplace(timers->get_executor());
    timer_.emplace(*strand_);
  }

  void start() {
    if (!own_) return;
    ownThread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "zanto-acct");
      auto busy = boost::asio::make_work_guard(*own_);
      own_->run();
    });
  }

  void push(std::vector<Op> ops, std::shared_ptr<const void> hold) {
    if (ops.empty()) return;
    Entry e;
    e.ops = std::move(ops);
    e.hold = std::move(hold);
    for (const auto& op : e.ops) e.bytes += opBytes(op);
    std::string overflow;
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        overflow = "accounting queue closed";
      } else if (bytes_ + e.bytes > limits_.maxBytes) {
        overflow = "accounting queue full";
      } else {
        bytes_ += e.bytes;
        ops_ += e.ops.size();
        queued_.push_back(std::move(e));
        noteHighWater();
        // A batch is committed once it holds batchRequests requests or
        // its first write waited batchDelay: few commits (syncs) under
        // load, a short wait when idle.
        if (state_ == State::Idle || state_ == State::Delayed) {
          if (queued_.size() >= limits_.batchRequests || limits_.batchDelay.count() <= 0) {
            state_ = State::Scheduled;
            post();
          } else if (state_ == State::Idle) {
            state_ = State::Delayed;
            flushAt_ = Clock::now() + limits_.batchDelay;
            armTimer(flushAt_);
          }
        }
        return;
      }
    }
    for (const auto& op : e.ops) logGivenUp(op, overflow);
  }

  size_t pending() const {
    std::lock_guard lk(mu_);
    return ops_;
  }

  bool waiting() const {
    std::lock_guard lk(mu_);
    return state_ == State::Waiting;
  }

  void close() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closing_ = true;
    }
    // A timer of the caller's context finds the queue closing and does
    // nothing; the queue's own context ends here.
    if (own_) {
      own_->stop();
      if (ownThread_.joinable()) ownThread_.join();
    }
    std::deque<Entry> left;
    {
      // A drain running on the pool ends after its batch.
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !draining_; });
      closed_ = true;
      left.swap(queued_);
    }
    auto deadline = Clock::now() + limits_.closeBound;
    auto pause = limits_.firstBackoff;
    while (!left.empty()) {
      std::string why;
      left = commitSome(std::move(left), why);
      if (left.empty()) break;
      auto rest = deadline - Clock::now();
      if (rest <= Clock::duration::zero()) {
        log::error("accounting store unreachable at shutdown; giving up waiting writes",
                   {{"writes", std::to_string(countOps(left))}, {"error", why}});
        for (const auto& e : left)
          for (size_t i = e.done; i < e.ops.size(); ++i) logGivenUp(e.ops[i], why);
        break;
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, rest));
      pause = std::min(pause * 2, limits_.maxBackoff);
    }
    std::lock_guard lk(mu_);
    ops_ = 0;
    bytes_ = 0;
  }

 private:
  struct Entry {
    std::vector<Op> ops;
    size_t done = 0;  // ops[0, done) are committed or given up
    std::shared_ptr<const void> hold;
    size_t bytes = 0;
  };
  // Idle: nothing to do. Delayed: writes wait for more until flushAt_.
  // Scheduled: a drain is posted or running. Waiting: backing off from an
  // unreachable database until retryAt_.
  enum class State { Idle, Delayed, Scheduled, Waiting };

  static size_t countOps(const std::deque<Entry>& es) {
    size_t n = 0;
    for (const auto& e : es) n += e.ops.size() - e.done;
    return n;
  }

  void post() {
    boost::asio::post(pool_, [self = shared_from_this()] { self->drain(); });
  }

  // Under mu_.
  void noteHighWater() {
    if (!overHighWater_ && bytes_ > limits_.highWaterBytes) {
      overHighWater_ = true;
      log::warn("accounting writes waiting",
                {{"writes", std::to_string(ops_)}, {"bytes", std::to_string(bytes_)}});
    } else if (overHighWater_ && bytes_ < limits_.highWaterBytes / 2) {
      overHighWater_ = false;
    }
  }

  // Under mu_: the timer fires at `at` (replacing what it was set to) and
  // then starts the drain, unless the state moved on meanwhile.
  void armTimer(Clock::time_point at) {
    uint64_t gen = ++timerGen_;
    boost::asio::post(*strand_, [w = weak_from_this(), at, gen] {
      auto self = w.lock();
      if (!self) return;
      self->timer_->expires_at(at);
      self->timer_->async_wait([w, gen](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto self = w.lock()) self->fire(gen);
      });
    });
  }

  void fire(uint64_t gen) {
    std::lock_guard lk(mu_);
    if (closing_ || gen != timerGen_) return;
    if (state_ == State::Delayed || state_ == State::Waiting) {
      state_ = State::Scheduled;
      post();
    }
  }

  void drain() {
    bool afterBatch = false;
    for (;;) {
      std::deque<Entry> batch;
      {
        std::lock_guard lk(mu_);
        if (closing_ || closed_) return;
        if (queued_.empty()) {
          state_ = State::Idle;
          return;
        }
        // What arrived while the last batch was committed waits for the
        // batch delay too, unless a full batch is there: under load one
        // commit per delay, not a string of small ones back to back on the
        // store's thread.
        if (afterBatch && queued_.size() < limits_.batchRequests &&
            limits_.batchDelay.count() > 0) {
          state_ = State::Delayed;
          flushAt_ = Clock::now() + limits_.batchDelay;
          armTimer(flushAt_);
          return;
        }
        afterBatch = true;
        size_t n = 0;
        while (!queued_.empty() && (batch.empty() || n + queued_.front().ops.size() <= kMaxBatch)) {
          n += queued_.front().ops.size() - queued_.front().done;
          batch.push_back(std::move(queued_.front()));
          queued_.pop_front();
        }
        draining_ = true;
      }
      std::string why;
      std::deque<Entry> left = commitSome(std::move(batch), why);
      bool resumed = false;
      {
        std::lock_guard lk(mu_);
        draining_ = false;
        if (!left.empty()) {
          bool first = !unreachable_;
          unreachable_ = true;
          size_t waitingOps = ops_;
          for (auto it = left.rbegin(); it != left.rend(); ++it) queued_.push_front(std::move(*it));
          state_ = State::Waiting;
          retryAt_ = Clock::now() + backoff_;
          backoff_ = std::min<Clock::duration>(backoff_ * 2, limits_.maxBackoff);
          armTimer(retryAt_);
          cv_.notify_all();
          if (first) {
            log::warn("accounting store unavailable; keeping writes to retry",
                      {{"writes", std::to_string(waitingOps)}, {"error", why}});
          }
          return;
        }
        backoff_ = limits_.firstBackoff;
        resumed = std::exchange(unreachable_, false);
        noteHighWater();
        cv_.notify_all();
      }
      if (resumed) {
        log::info("accounting store reachable again; queued writes resumed",
                  {{"waiting", std::to_string(pending())}});
      }
    }
  }

  // Writes the entries; returns those left for a retry (the database could
  // not be reached; `why` says what failed). Writes that can never succeed
  // are given up and logged. Finished entries are released here, which frees
  // their holds only after their writes are in.
  std::deque<Entry> commitSome(std::deque<Entry> batch, std::string& why) {
    std::vector<Op> ops;
    for (auto& e : batch)
      for (size_t i = e.done; i < e.ops.size(); ++i) ops.push_back(std::move(e.ops[i]));
    auto st = sink_->apply(ops);
    {
      size_t k = 0;
      for (auto& e : batch)
        for (size_t i = e.done; i < e.ops.size(); ++i) e.ops[i] = std::move(ops[k++]);
    }
    if (st) {
      finish(batch, batch.size());
      return {};
    }
    if (!writeIsBad(st.error())) {
      why = st.error().message;
      return batch;
    }
    // Find the bad write: one by one, each in its own transaction.
    std::vector<Op> one(1);
    for (size_t b = 0; b < batch.size(); ++b) {
      Entry& e = batch[b];
      while (e.done < e.ops.size()) {
        one[0] = std::move(e.ops[e.done]);
        auto r = sink_->apply(one);
        e.ops[e.done] = std::move(one[0]);
        if (!r && !writeIsBad(r.error())) {
          why = r.error().message;
          finish(batch, b);
          return batch;
        }
        if (!r) logGivenUp(e.ops[e.done], r.error().message);
        ++e.done;
      }
    }
    finish(batch, batch.size());
    return {};
  }

  // Drops the first n entries (all done) from the batch and the counts.
  void finish(std::deque<Entry>& batch, size_t n) {
    size_t ops = 0, bytes = 0;
    for (size_t i = 0; i < n; ++i) {
      ops += batch[i].ops.size();
      bytes += batch[i].bytes;
    }
    // Partly written entries stay counted whole until they finish.
    {
      std::lock_guard lk(mu_);
      ops_ -= std::min(ops_, ops);
      bytes_ -= std::min(bytes_, bytes);
    }
    batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(n));
  }

  // True for a write that can never succeed; false when the database failed.
  bool writeIsBad(const Error& e) {
    switch (classifyWriteFailure(e)) {
      case WriteFailure::GiveUp:
        return true;
      case WriteFailure::Retry:
        return false;
      case WriteFailure::Unknown:
        break;
    }
    // The code does not tell: a database that still answers refused this write.
    return static_cast<bool>(sink_->probe());
  }

  std::unique_ptr<AccountingSink> sink_;
  boost::asio::thread_pool& pool_;
  const QueueLimits limits_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> queued_;
  size_t ops_ = 0;    // writes not yet committed, queued or in a batch
  size_t bytes_ = 0;  // their size
  State state_ = State::Idle;
  bool draining_ = false;
  bool unreachable_ = false;
  bool overHighWater_ = false;
  bool closing_ = false;
  bool closed_ = false;
  Clock::duration backoff_;
  Clock::time_point retryAt_;
  Clock::time_point flushAt_;
  // The batch delay and the back-off are waits on a timer of an I/O context
  // (the server's, or the queue's own): no store thread waits, and joining
  // the store pool never waits for them.
  std::optional<boost::asio::io_context> own_;
  std::thread ownThread_;
  std::optional<boost::asio::strand<boost::asio::io_context::executor_type>> strand_;
  std::optional<boost::asio::steady_timer> timer_;  // on strand_
  uint64_t timerGen_ = 0;                           // under mu_
};

AccountingQueue::AccountingQueue(store::Store& st, boost::asio::thread_pool& pool,
                                 QueueLimits limits, std::shared_ptr<QuotaCounters> counters,
                                 std::shared_ptr<ResponseCache> cache,
                                 boost::asio::io_context* timers,
                                 std::shared_ptr<BudgetLedger> budgets)
    : AccountingQueue(std::make_unique<StoreSink>(st, std::move(counters), std::move(cache),
                                                  std::move(budgets)),
                      pool, limits, timers) {}

AccountingQueue::AccountingQueue(std::unique_ptr<AccountingSink> sink,
                                 boost::asio::thread_pool& pool, QueueLimits limits,
                                 boost::asio::io_context* timers)
    : core_(std::make_shared<Core>(std::move(sink), pool, limits, timers)) {
  core_->start();
}

AccountingQueue::~AccountingQueue() {
  core_->close();
}

void AccountingQueue::push(std::vector<store::AccountingOp> ops, std::shared_ptr<const void> hold) {
  core_->push(std::move(ops), std::move(hold));
}

size_t AccountingQueue::pending() const {
  return core_->pending();
}
uint64_t AccountingQueue::givenUp() {
  return writesGivenUp.load(std::memory_order_relaxed);
}
bool AccountingQueue::waiting() const {
  return core_->waiting();
}
void AccountingQueue::close() {
  core_->close();
}

namespace {

std::string window(Time t) {
  return store::MonthWindowStart(t);
}

}  // namespace

Result<std::string> Accounting::decryptCredentialAPIKey(const std::string& credentialID) const {
  auto sealed = store_.GetProviderCredentialSecret(credentialID);
  if (!sealed) return std::unexpected(sealed.error());
  return decryptSealed(*sealed);
}

Result<std::string> Accounting::decryptSealed(const store::SealedSecret& sealed) const {
  return vault_.Decrypt(sealed.Ciphertext, sealed.Nonce);
}

int Accounting::maxFailoverAttempts(const store::Model& m) const {
  return m.FailoverMaxAttempts >= 1 ? m.FailoverMaxAttempts : configMaxAttempts_;
}

QuotaVerdict Accounting::checkQuota(const RequestMeta& r, const store::Quota* q,
                                    const RateScope& scope) const {
  if (!q && !scope.project) return {};
  return counters_->admit(r.consumerID, q, window(now()), scope, *r.admission);
}

Status Accounting::refreshUsage() const {
  return readUsage(false);
}

Status Accounting::refreshUsageIfMoved() const {
  return readUsage(true);
}

Status Accounting::readUsage(bool onlyIfMoved) const {
  std::lock_guard lk(counters_->gate());
  std::string w = window(now());
  // Read before the rollups: a write landing in between is read now and
  // only makes the next step read again.
  auto mark = store_.RollupMark();
  if (onlyIfMoved && mark && *mark == rollupMark_ && w == rollupWindow_) return ok();
  auto rollups = store_.ListRollups(w);
  if (!rollups) return std::unexpected(rollups.error());
  counters_->rebase(w, *rollups);
  // Budgets are read under the same gate, so no commit lands in between.
  auto steady = std::chrono::steady_clock::now();
  if (!onlyIfMoved || steady - budgetsReadAt_ >= std::chrono::seconds(1)) {
    auto budgets = store_.ListBudgets();
    if (!budgets) return std::unexpected(budgets.error());
    auto spend = [&](const store::Budget& b, Time from) {
      return store_.SpendSince(b.Scope, b.ID, from);
    };
    if (auto st = budgets_->rebase(*budgets, now(), spend); !st) return st;
    budgetsReadAt_ = steady;
  } else {
    // The mark stays behind, so a later step reads the budgets this one left.
    return ok();
  }
  rollupMark_ = mark ? *mark : std::string();
  rollupWindow_ = w;
  return ok();
}

void Accounting::push(const RequestMeta& r, std::vector<Op> ops, bool attempt) const {
  if (observer_)
    for (const auto& op : ops)
      if (const auto* e = std::get_if<store::UsageEvent>(&op)) observer_(r, *e, attempt);
  // The request's usage counts from now on, before its writes are stored;
  // its place in flight ends in the same step.
  int64_t tokens = 0, requests = 0;
  std::string w;
  for (const auto& op : ops) {
    const auto* rollup = std::get_if<store::RollupIncrement>(&op);
    if (!rollup || rollup->ConsumerID != r.consumerID) continue;
    tokens += rollup->Tokens;
    requests += rollup->Requests;
    w = rollup->Window;
  }
  if (!w.empty()) counters_->apply(r.consumerID, w, tokens, requests, r.admission.get());
  // What the request took from shared allowances stays leased until its
  // writes are stored, at its real count and cost.
  std::shared_ptr<LeaseHold> leased = r.admission ? r.admission->leases : nullptr;
  if (leased && !w.empty()) {
    int64_t cost = 0;
    for (const auto& op : ops)
      if (const auto* e = std::get_if<store::UsageEvent>(&op)) cost += e->CostMicros.value_or(0);
    leased->settle(requests, cost);
    // Its spend stops being leased in the step that stores it.
    for (const auto& op : ops)
      if (const auto* e = std::get_if<store::UsageEvent>(&op);
          e && leases() && e->ConsumerID == r.consumerID) {
        leases()->expectStored(LeasePool::eventToken(*e), leased);
        break;
      }
  }
  queue_.push(std::move(ops), std::move(leased));
}

store::UsageEvent Accounting::event(const RequestMeta& r) const {
  store::UsageEvent e;
  Time t = when(r);
  e.TS = t;
  e.ConsumerID = r.consumerID;
  e.RequestID = r.requestID;
  e.SessionID = r.sessionID;
  e.LatencyMS = std::chrono::duration_cast<std::chrono::milliseconds>(t - r.start).count();
  return e;
}

store::UsageEvent Accounting::event(const RequestMeta& r, std::string verdict, std::string cache,
                                    std::string modelID, std::string providerID,
                                    std::string credentialID, std::string reason) const {
  auto e = event(r);
  e.Verdict = std::move(verdict);
  e.Cache = std::move(cache);
  e.ModelID = std::move(modelID);
  e.ProviderID = std::move(providerID);
  e.CredentialID = std::move(credentialID);
  e.BlockedReason = std::move(reason);
  return e;
}

void Accounting::auditBlocked(const RequestMeta& r, const std::string& modelID,
                              const std::string& providerID, const std::string& reason) const {
  std::vector<Op> ops;
  ops.push_back(eventOp(event(r, "blocked", "MISS", modelID, providerID, "", reason)));
  push(r, std::move(ops));
}

void Accounting::auditError(const RequestMeta& r, const std::string& modelID,
                            const std::string& providerID, const std::string& credentialID,
                            const std::string& reason) const {
  std::vector<Op> ops;
  ops.push_back(eventOp(event(r, "error", "MISS", modelID, providerID, credentialID, reason)));
  push(r, std::move(ops));
}

void Accounting::recordCredentialFailure(const RequestMeta& r, const std::string& credentialID,
                                         const store::Model& m, const std::string& reason) const {
  std::vector<Op> ops;
  ops.push_back(credentialRollup(credentialID, window(when(r)), 0, 0, 1));
  ops.push_back(eventOp(event(r, "error", "MISS", m.ID, m.ProviderID, credentialID, reason)));
  push(r, std::move(ops), true);
}

void Accounting::commitSuccess(const RequestMeta& r, const store::Model& m, Success s) const {
  int64_t total = usageTotal(s.usage);
  Time t = when(r);
  auto w = window(t);
  auto e = event(r, "allowed", s.stream ? "BYPASS" : (s.cached ? "MISS" : "SKIP"), m.ID,
                 m.ProviderID, s.credentialID, "");
  setTokens(e, s.usage, total);
  int64_t spent = cost(e, m, s.usage);
  std::vector<Op> ops;
  ops.push_back(consumerRollup(r.consumerID, w, total, 1, 0, 0, spent));
  if (!s.credentialID.empty())
    ops.push_back(credentialRollup(s.credentialID, w, total, 1, 0, spent));
  ops.push_back(eventOp(std::move(e)));
  budgets_->settle(r.budget.get(), spent, t);
  if (s.cached && !s.stream) {
    ResponseCache::Answer a;
    a.key = std::move(s.cached->key);
    a.consumerID = r.consumerID;
    a.modelID = m.ID;
    a.body = std::move(s.cached->body);
    a.promptTokens = s.usage.Prompt;
    a.completionTokens = s.usage.Completion;
    a.chat = s.cached->chat;
    a.at = t;
    // Null while the cache is off or when a purge overtook the answer.
    // The entry held in memory is the one queued: nothing is copied.
    if (auto kept = cache_.keep(std::move(a))) ops.push_back(store::CacheEntryWrite{kept});
  }
  push(r, std::move(ops));
}

void Accounting::commitStreamPartial(const RequestMeta& r, const std::string& credentialID,
                                     const store::Model& m, const shaping::Usage& u,
                                     const std::string& reason) const {
  int64_t total = usageTotal(u);
  auto e = event(r, "error", "BYPASS", m.ID, m.ProviderID, credentialID, reason);
  setTokens(e, u, total);
  // The part of the stream the upstream produced is billed like a whole one.
  int64_t spent = cost(e, m, u);
  std::vector<Op> ops;
  if (total > 0) {
    auto w = window(when(r));
    ops.push_back(consumerRollup(r.consumerID, w, total, 1, 0, 0, spent));
    if (!credentialID.empty()) ops.push_back(credentialRollup(credentialID, w, total, 1, 0, spent));
  }
  ops.push_back(eventOp(std::move(e)));
  budgets_->settle(r.budget.get(), spent, when(r));
  push(r, std::move(ops));
}

void Accounting::recordCacheHit(const RequestMeta& r, const store::Model& m, const std::string& key,
                                int64_t saved) const {
  std::vector<Op> ops;
  ops.push_back(store::CacheHitIncrement{key});
  ops.push_back(consumerRollup(r.consumerID, window(when(r)), 0, 1, 1, saved));
  auto e = event(r, "allowed", "HIT", m.ID, m.ProviderID, "", "");
  e.TokensSaved = saved;
  // An answer from the cache costs nothing, whatever the model's price.
  e.CostMicros = 0;
  e.PriceSource = prices_->quote(m.ID, m.UpstreamModelID).source;
  budgets_->settle(r.budget.get(), 0, when(r));
  ops.push_back(eventOp(std::move(e)));
  push(r, std::move(ops));
}

}  // namespace zanto::ledger
