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
// Request quotas hold on one instance: a request admitted by checkQuota
// counts as used from its admission until its usage is committed, so the
// number admitted never exceeds the limit however many run at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "common/time.hpp"
#include "shaping/shaping.hpp"
#include "store/store.hpp"
#include "vault/vault.hpp"

namespace zanto::server {

class Admissions;

// One request's hold on its consumer's request quota. Every copy of the
// request's values shares it (the handler's, and those queued with its
// writes); when the last one is gone, the request stops counting as in
// flight. Until admitted it holds nothing.
class Admission {
 public:
  Admission() = default;
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission();

 private:
  friend class Admissions;
  std::shared_ptr<Admissions> table_;
  std::string consumerID_;
};

// What every usage record of one request carries.
struct RequestMeta {
  Time start = kZeroTime;
  std::string requestID;
  std::string consumerID;
  // When the outcome was decided; a queued write stamps its event with it
  // (now() when unset).
  Time at = kZeroTime;
  // Shared by all copies, so an admission made on one copy (the quota check)
  // lasts until the handler and the queued writes are all done with it.
  std::shared_ptr<Admission> admission = std::make_shared<Admission>();
};

// The request's values with the outcome's time set to now.
inline RequestMeta stamped(RequestMeta r) {
  r.at = now();
  return r;
}

struct QuotaVerdict {
  bool blocked = false;
  std::string reason;
};

// Requests in flight per consumer with a request quota. A check notes the
// consumer's releases before it reads the stored count (begin), and decides
// under the lock (decide): a request released while the read ran may or may
// not be in what was read, so it is counted as in flight, never lost.
// Thread-safe.
class Admissions : public std::enable_shared_from_this<Admissions> {
 public:
  uint64_t begin(const std::string& consumerID);
  // Used + in flight + released since `mark` against the limit; true when the
  // limit is reached. Under it, a given slot is admitted.
  bool decide(const std::string& consumerID, uint64_t mark, int64_t used, int64_t limit,
              Admission* slot);
  // A check that ends without deciding (the stored count could not be read):
  // the request goes through and a given slot counts as in flight.
  void admitUnchecked(const std::string& consumerID, Admission* slot);
  int64_t inFlight(const std::string& consumerID) const;

 private:
  friend class Admission;
  struct Entry {
    int64_t inFlight = 0;
    int64_t checking = 0;
    uint64_t released = 0;
  };
  void grant(Entry& e, const std::string& consumerID, Admission& slot);
  void release(const std::string& consumerID);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// Where the queue's writes go; the store in production, a wrapper in tests.
class AccountingSink {
 public:
  virtual ~AccountingSink() = default;
  // Applies the writes in order in one transaction; on error none is stored.
  virtual Status apply(const std::vector<store::AccountingOp>& ops) = 0;
  // A cheap read that fails when the database cannot be reached.
  virtual Status probe() = 0;
};

// Whether a failed write is worth retrying, from its error text: Retry for a
// database that failed (connection lost, locked, out of space, shutting
// down), GiveUp for a write that can never succeed (constraint, bad data),
// Unknown when the text does not tell (the queue then asks the database).
enum class WriteFailure { Retry, GiveUp, Unknown };
WriteFailure classifyWriteFailure(std::string_view message);

struct QueueLimits {
  // Past this many bytes waiting, a log line says how much waits.
  size_t highWaterBytes = size_t{64} << 20;
  // Past this, new writes are given up (and logged): memory stays bounded.
  size_t maxBytes = size_t{256} << 20;
  std::chrono::milliseconds firstBackoff{100};
  std::chrono::milliseconds maxBackoff{5000};
  // How long closing keeps trying an unreachable database.
  std::chrono::milliseconds closeBound{5000};
};

// Group commit of accounting writes. push() may be called from any thread;
// the writes run on the given pool, in the order pushed, many requests'
// worth per transaction. A batch that fails on a write that can never succeed
// is retried write by write, so the bad write is given up (and logged) alone.
// A database that cannot be reached keeps everything queued: the queue backs
// off (from its own timer thread, so no pool thread waits and joining the
// pool does not wait for the database), then retries in the same order.
// Destroying the queue (after the pool was joined, before the store closes)
// writes what is left, trying an unreachable database for at most
// closeBound, and logs every write it gives up.
class AccountingQueue {
 public:
  AccountingQueue(store::Store& st, boost::asio::thread_pool& pool, QueueLimits limits = {});
  AccountingQueue(std::unique_ptr<AccountingSink> sink, boost::asio::thread_pool& pool,
                  QueueLimits limits = {});
  ~AccountingQueue();
  AccountingQueue(const AccountingQueue&) = delete;
  AccountingQueue& operator=(const AccountingQueue&) = delete;

  // `hold` is kept until every write of this push was committed or given up
  // (a request's admission rides here).
  void push(std::vector<store::AccountingOp> ops, std::shared_ptr<const void> hold = {});
  // Writes queued and not yet committed (for tests and shutdown reports).
  size_t pending() const;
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
  Accounting(store::Store& st, const vault::Vault& v, const shaping::ExactCache& cache,
             AccountingQueue& queue, int configMaxAttempts)
      : store_(st),
        vault_(v),
        cache_(cache),
        queue_(queue),
        configMaxAttempts_(configMaxAttempts),
        admissions_(std::make_shared<Admissions>()) {}

  // ---- reads (blocking)
  Result<std::vector<store::ProviderCredential>> resolveProviderCredentials(
      const std::string& consumerID, const std::string& providerID) const;
  Result<std::string> decryptCredentialAPIKey(const std::string& credentialID) const;
  Result<std::string> decryptSealed(const store::SealedSecret& sealed) const;
  int maxFailoverAttempts(const store::Model& m) const;
  // Checks the monthly quota without admitting anything.
  QuotaVerdict checkQuota(const std::string& consumerID) const;
  // Checks the quota and, when the consumer has a request limit and is under
  // it, admits the request: it counts as in flight until its usage is
  // committed and every copy of `r` is gone.
  QuotaVerdict checkQuota(const RequestMeta& r) const;
  // Admitted requests of a consumer not yet committed (for tests).
  int64_t inFlight(const std::string& consumerID) const { return admissions_->inFlight(consumerID); }

  // ---- writes (queued; store errors are dropped)
  void auditBlocked(const RequestMeta& r, const std::string& modelID,
                    const std::string& providerID, const std::string& reason) const;
  void auditError(const RequestMeta& r, const std::string& modelID, const std::string& providerID,
                  const std::string& credentialID, const std::string& reason) const;
  void recordCredentialFailure(const RequestMeta& r, const std::string& credentialID,
                               const store::Model& m, const std::string& reason) const;
  // `u` is the usage read from the answer (ParseUsageFromResponse, or
  // ParseUsageFromSSE of a stream); `body` is stored in the cache when the
  // request was cacheable (and may be empty otherwise).
  void commitSuccess(const RequestMeta& r, const std::string& credentialID, bool stream,
                     bool cacheable, const store::Model& m, const shaping::Usage& u,
                     std::string body, const std::string& cacheKey, bool chat) const;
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
  QuotaVerdict check(const std::string& consumerID, const RequestMeta* admit) const;
  void push(const RequestMeta& r, std::vector<store::AccountingOp> ops) const;

  store::Store& store_;
  const vault::Vault& vault_;
  const shaping::ExactCache& cache_;
  AccountingQueue& queue_;
  int configMaxAttempts_;
  // Shared with the admissions it hands out, which may outlive this object.
  std::shared_ptr<Admissions> admissions_;
};

// The total used everywhere: total_tokens when reported, else prompt + completion.
int64_t usageTotal(const shaping::Usage& u);

}  // namespace zanto::server
