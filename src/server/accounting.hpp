#pragma once
// The bookkeeping of the proxy pipeline: which credentials a request may
// use, the monthly quota check, and every usage record with its rollup
// increments. The reads are blocking store work that handlers run on the
// store executor. The writers only build the writes and queue them
// (AccountingQueue): one writer on the store executor commits the queued
// writes of many requests in one transaction. A client that goes away loses
// no usage, and shutdown drains the queue before the store closes.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "common/time.hpp"
#include "shaping/shaping.hpp"
#include "store/store.hpp"
#include "vault/vault.hpp"

namespace zanto::server {

// What every usage record of one request carries.
struct RequestMeta {
  Time start = kZeroTime;
  std::string requestID;
  std::string consumerID;
  // When the outcome was decided; a queued write stamps its event with it
  // (now() when unset).
  Time at = kZeroTime;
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

// Group commit of accounting writes. push() may be called from any thread;
// the writes run on the given pool, in the order pushed, many requests'
// worth per transaction. A batch that fails is retried write by write, so one
// bad write loses only itself.
class AccountingQueue {
 public:
  AccountingQueue(store::Store& st, boost::asio::thread_pool& pool) : store_(st), pool_(pool) {}
  void push(std::vector<store::AccountingOp> ops);
  // Writes queued and not yet committed (for tests and shutdown reports).
  size_t pending() const;

 private:
  void drain();
  void applyOneByOne(const std::vector<store::AccountingOp>& ops);

  store::Store& store_;
  boost::asio::thread_pool& pool_;
  mutable std::mutex mu_;
  std::vector<store::AccountingOp> queued_;
  bool scheduled_ = false;
};

class Accounting {
 public:
  Accounting(store::Store& st, const vault::Vault& v, const shaping::ExactCache& cache,
             AccountingQueue& queue, int configMaxAttempts)
      : store_(st), vault_(v), cache_(cache), queue_(queue), configMaxAttempts_(configMaxAttempts) {}

  // ---- reads (blocking)
  Result<std::vector<store::ProviderCredential>> resolveProviderCredentials(
      const std::string& consumerID, const std::string& providerID) const;
  Result<std::string> decryptCredentialAPIKey(const std::string& credentialID) const;
  Result<std::string> decryptSealed(const store::SealedSecret& sealed) const;
  int maxFailoverAttempts(const store::Model& m) const;
  QuotaVerdict checkQuota(const std::string& consumerID) const;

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

  store::Store& store_;
  const vault::Vault& vault_;
  const shaping::ExactCache& cache_;
  AccountingQueue& queue_;
  int configMaxAttempts_;
};

// The total used everywhere: total_tokens when reported, else prompt + completion.
int64_t usageTotal(const shaping::Usage& u);

}  // namespace zanto::server
