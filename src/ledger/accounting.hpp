#pragma once
// The bookkeeping of the proxy pipeline: which credentials a request may
// use, the monthly quota check, and every usage record with its rollup
// increments. The reads are blocking store work that handlers run on the
// store executor. The writers only build the writes and queue them
// (AccountingQueue): one writer on the store executor commits the queued
// writes of many requests in one transaction. A client that goes away loses
// no usage; writes that meet an unreachable database wait and are retried;
// shutdown drains the queue (within a bound) before the store closes.
//
// Quotas are checked against the in-memory counters (QuotaCounters): a
// request admitted under a request limit counts as in flight until its usage
// is applied, so one process never admits more than the limit however many
// run at once.

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class io_context;
}

#include "common/time.hpp"
#include "ledger/budgets.hpp"
#include "ledger/prices.hpp"
#include "ledger/quota_counters.hpp"
#include "ledger/response_cache.hpp"
#include "shaping/shaping.hpp"
#include "store/store.hpp"
#include "vault/vault.hpp"

namespace zanto::ledger {

// What every usage record of one request carries.
struct RequestMeta {
  Time start = kZeroTime;
  std::string requestID;
  std::string consumerID;
  // The client's session (sessionIDOf its header); empty: none.
  std::string sessionID;
  // The client route's name for metrics; a static string (never freed).
  std::string_view route;
  // When the outcome was decided; a queued write stamps its event with it
  // (now() when unset).
  Time at = kZeroTime;
  // Shared by all copies, so an admission made on one copy (the quota check)
  // lasts until the handler and the queued writes are all done with it.
  std::shared_ptr<Admission> admission = std::make_shared<Admission>();
  // The request's budget reservation, shared the same way.
  std::shared_ptr<BudgetHold> budget = std::make_shared<BudgetHold>();
};

// The request's values with the outcome's time set to now.
inline RequestMeta stamped(RequestMeta r) {
  r.at = now();
  return r;
}

// Where the queue's writes go; the store in production, a wrapper in tests.
class AccountingSink {
 public:
  virtual ~AccountingSink() = default;
  // Applies the writes in order in one transaction; on error none is stored.
  virtual Status apply(const std::vector<store::AccountingOp>& ops) = 0;
  // A cheap read that fails when the database cannot be reached.
  virtual Status probe() = 0;
};

// How a request that succeeded ended, for its accounting.
struct Success {
  std::string credentialID;  // the credential that answered; empty: none
  shaping::Usage usage;      // read from the answer or the stream
  bool stream = false;       // a relayed stream ("BYPASS")
  // A cacheable whole answer ("MISS"): kept under its key while the cache is
  // on. Unset for an answer the cache does not take ("SKIP").
  struct Cached {
    std::string key;
    std::string body;
    bool chat = true;  // the chat lifetime; else the embeddings one
  };
  std::optional<Cached> cached;
};

// Whether a failed write is worth retrying, from its error code: Retry for a
// database that failed (connection lost, locked, out of space, shutting
// down), GiveUp for a write that can never succeed (constraint, bad data),
// Unknown when the code does not tell (the queue then asks the database).
enum class WriteFailure { Retry, GiveUp, Unknown };
WriteFailure classifyWriteFailure(const Error& e);

struct QueueLimits {
  // Past this many bytes waiting, a log line says how much waits.
  size_t highWaterBytes = size_t{64} << 20;
  // Past this, new writes are given up (and logged): memory stays bounded.
  size_t maxBytes = size_t{256} << 20;
  std::chrono::milliseconds firstBackoff{100};
  std::chrono::milliseconds maxBackoff{5000};
  // How long closing keeps trying an unreachable database.
  std::chrono::milliseconds closeBound{5000};
  // A batch is committed once it holds this many requests' writes, or once
  // its first write waited batchDelay (zero: at once).
  size_t batchRequests = 256;
  std::chrono::milliseconds batchDelay{5};
};

// Group commit of accounting writes. push() may be called from any thread;
// the writes run on the given pool, in the order pushed, many requests'
// worth per transaction. A batch that fails on a write that can never succeed
// is retried write by write, so the bad write is given up (and logged) alone.
// A database that cannot be reached keeps everything queued: the queue backs
// off (on a timer of the `timers` context, so no pool thread waits and
// joining the pool does not wait for the database), then retries in the same
// order. Without `timers` the queue runs a context of its own on one thread.
// `timers`, when given, must outlive the queue; once it stops running, the
// writes it would have started wait for close().
// Destroying the queue (after the pool was joined, before the store closes)
// writes what is left, trying an unreachable database for at most
// closeBound, and logs every write it gives up.
class AccountingQueue {
 public:
  // With counters, each committed batch is reported to them (under their
  // gate, so a refresh never reads a half-counted state). With a cache index,
  // cache writes are ordered against its purges (ResponseCache::purge).
  // With budgets, committed costs are reported to them under the same gate.
  AccountingQueue(store::Store& st, boost::asio::thread_pool& pool, QueueLimits limits = {},
                  std::shared_ptr<QuotaCounters> counters = nullptr,
                  std::shared_ptr<ResponseCache> cache = nullptr,
                  boost::asio::io_context* timers = nullptr,
                  std::shared_ptr<BudgetLedger> budgets = nullptr);
  AccountingQueue(std::unique_ptr<AccountingSink> sink, boost::asio::thread_pool& pool,
                  QueueLimits limits = {}, boost::asio::io_context* timers = nullptr);
  ~AccountingQueue();
  AccountingQueue(const AccountingQueue&) = delete;
  AccountingQueue& operator=(const AccountingQueue&) = delete;

  // `hold` is kept until every write of this push was committed or given up
  // (a request's admission rides here).
  void push(std::vector<store::AccountingOp> ops, std::shared_ptr<const void> hold = {});
  // Writes queued and not yet committed (for tests and shutdown reports).
  size_t pending() const;
  // Writes given up (and logged) since the process started, by every queue.
  static uint64_t givenUp();
  // True while the queue waits for an unreachable database.
  bool waiting() const;
  // Writes what is left, as the destructor does; the queue takes no work
  // afterwards (a later push is given up and logged).
  void close();

  class Core;

 private:
  std::shared_ptr<Core> core_;
};

class Accounting {
 public:
  // Answers worth keeping go to `cache`; give the queue the same cache.
  Accounting(store::Store& st, const vault::Vault& v, ResponseCache& cache, AccountingQueue& queue,
             int configMaxAttempts,
             std::shared_ptr<QuotaCounters> counters = std::make_shared<QuotaCounters>())
      : store_(st),
        vault_(v),
        cache_(cache),
        queue_(queue),
        configMaxAttempts_(configMaxAttempts),
        counters_(std::move(counters)) {}

  // The API key of a stored credential (blocking: reads the store).
  Result<std::string> decryptCredentialAPIKey(const std::string& credentialID) const;
  Result<std::string> decryptSealed(const store::SealedSecret& sealed) const;
  int maxFailoverAttempts(const store::Model& m) const;
  // Checks the consumer's quota `q` (none: nothing to check) and, when there
  // is a request limit and the request is under it, admits it: it counts as
  // in flight until its usage is applied or every copy of `r` is gone.
  // Then the consumer's and its project's per-minute and in-flight limits
  // (`scope`); the admission holds the request's place under those too.
  QuotaVerdict checkQuota(const RequestMeta& r, const store::Quota* q,
                          const RateScope& scope = {}) const;
  // Reads the stored rollups of the current window into the counters
  // (blocking: run it on the store executor).
  Status refreshUsage() const;
  // The same, only when the store's rollup mark moved or a new window began
  // since the last read.
  Status refreshUsageIfMoved() const;
  // Admitted requests of a consumer whose usage is not applied yet (tests).
  int64_t inFlight(const std::string& consumerID) const { return counters_->inFlight(consumerID); }
  const std::shared_ptr<QuotaCounters>& counters() const { return counters_; }
  // Sees every usage event as it is queued, on the caller's thread; `attempt`
  // marks a failed attempt of a request that went on to another credential
  // (or gave up), not a request's outcome. Set before the first request.
  using Observer = std::function<void(const RequestMeta&, const store::UsageEvent&, bool attempt)>;
  void setObserver(Observer o) { observer_ = std::move(o); }
  // Where costs come from; the built-in table alone until set. Set before
  // serving.
  void setPriceBook(std::shared_ptr<PriceBook> prices) { prices_ = std::move(prices); }
  PriceBook& prices() const { return *prices_; }
  // The budgets admission holds requests to; give the queue the same.
  void setBudgets(std::shared_ptr<BudgetLedger> b) { budgets_ = std::move(b); }
  const std::shared_ptr<BudgetLedger>& budgets() const { return budgets_; }
  // Checks the consumer's and its project's budgets (null: none) and, when
  // admitted, reserves the request's estimated cost in `r` until its usage
  // is applied: its input (inputBytes / kBytesPerToken tokens at the input
  // price) plus kOutputAllowanceTokens at the output price. A model without
  // a price reserves and spends nothing, but an exhausted budget still
  // refuses it.
  QuotaVerdict checkBudget(const RequestMeta& r, const std::string& projectID,
                           const store::Budget* consumerBudget, const store::Budget* projectBudget,
                           const store::Model& m, size_t inputBytes) const;

  // Allowances shared with the other processes on the database; null: this
  // process's own counts decide alone. Set before serving.
  void setLeases(std::shared_ptr<LeasePool> p) { counters_->setLeases(std::move(p)); }
  const std::shared_ptr<LeasePool>& leases() const { return counters_->leases(); }
  // What a request admitted here must also take from the shared allowances:
  // one request under a monthly request limit, a place under each cap in
  // flight, its budget reservation under each budget. Empty without leases.
  std::vector<std::pair<LeaseSpec, int64_t>> leaseNeeds(const RequestMeta& r, const store::Quota* q,
                                                        const RateScope& scope,
                                                        const store::Budget* consumerBudget,
                                                        const store::Budget* projectBudget,
                                                        const store::Model& m,
                                                        size_t inputBytes) const;

  // ---- writes (queued; store errors are dropped)
  void auditBlocked(const RequestMeta& r, const std::string& modelID, const std::string& providerID,
                    const std::string& reason) const;
  void auditError(const RequestMeta& r, const std::string& modelID, const std::string& providerID,
                  const std::string& credentialID, const std::string& reason) const;
  void recordCredentialFailure(const RequestMeta& r, const std::string& credentialID,
                               const store::Model& m, const std::string& reason) const;
  void commitSuccess(const RequestMeta& r, const store::Model& m, Success s) const;
  void commitStreamPartial(const RequestMeta& r, const std::string& credentialID,
                           const store::Model& m, const shaping::Usage& u,
                           const std::string& reason) const;
  void recordCacheHit(const RequestMeta& r, const store::Model& m, const std::string& key,
                      int64_t saved) const;

 private:
  store::UsageEvent event(const RequestMeta& r) const;
  store::UsageEvent event(const RequestMeta& r, std::string verdict, std::string cache,
                          std::string modelID, std::string providerID, std::string credentialID,
                          std::string reason) const;
  static Time when(const RequestMeta& r) { return isZero(r.at) ? now() : r.at; }
  void push(const RequestMeta& r, std::vector<store::AccountingOp> ops, bool attempt = false) const;

  store::Store& store_;
  const vault::Vault& vault_;
  ResponseCache& cache_;
  AccountingQueue& queue_;
  int configMaxAttempts_;
  // Shared with the admissions it hands out, which may outlive this object.
  std::shared_ptr<QuotaCounters> counters_;
  std::shared_ptr<PriceBook> prices_ = std::make_shared<PriceBook>();
  std::shared_ptr<BudgetLedger> budgets_ = std::make_shared<BudgetLedger>();
  // Sets the event's cost and price source from the model's price; the cost
  // (0 when unknown) for the rollups.
  int64_t cost(store::UsageEvent& e, const store::Model& m, const shaping::Usage& u) const;
  Status readUsage(bool onlyIfMoved) const;
  // A request's budget reservation (see checkBudget).
  int64_t budgetReserve(const store::Model& m, size_t inputBytes) const;
  // What the last read saw; under the counters' gate.
  mutable std::string rollupMark_, rollupWindow_;
  Observer observer_;
  // When budgets' stored spend was last read: sums over a period's events
  // are read at most once a second unless asked for outright.
  mutable std::chrono::steady_clock::time_point budgetsReadAt_{};
};

// The total used everywhere: total_tokens when reported, else prompt + completion.
int64_t usageTotal(const shaping::Usage& u);

// The session a client names in its session header, as recorded: trimmed,
// and only when 1 to kMaxSessionIDBytes of printable ASCII remain (the value
// is stored and shown); empty otherwise.
inline constexpr size_t kMaxSessionIDBytes = 128;
std::string sessionIDOf(std::string_view header);

}  // namespace zanto::ledger
