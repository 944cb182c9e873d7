/*
 * Builds the store writes that record each request's outcome and hands them to a queue that
 * commits them off the caller's thread; the reads pick the credentials a consumer may use, decrypt
 * their keys and check the monthly quota. Each writer gathers one outcome's rollup increments and
 * its usage event into a single push, so they are appended to the queue together and in that
 * order. push() appends under the mutex and posts drain() to the pool only when no drain is
 * scheduled, so one drain at a time empties the queue in batches. A batch the store refuses is
 * applied again one write at a time.
 */
#include "server/accounting.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>

#include <chrono>

#include "common/strings.hpp"

namespace zanto::server {

// A Total of 0 counts as not reported: Prompt 12, Completion 30 and Total 0 give 42, while a
// reported Total of 40 is used as is, even when the parts add up to something else.
int64_t usageTotal(const shaping::Usage& u) {
  return u.Total != 0 ? u.Total : u.Prompt + u.Completion;
}

namespace {

using Op = store::AccountingOp;
using Kind = store::AccountingOp::Kind;

// Only kind and event are set; the other fields of the write keep their defaults.
Op eventOp(store::UsageEvent e) {
  Op op;
  op.kind = Kind::RecordUsageEvent;
  op.event = std::move(e);
  return op;
}

// `third` is copied into op.third unchanged; the credential-failure and cache-hit writers below
// pass 1 there.
Op rollupOp(Kind kind, std::string id, std::string window, int64_t tokens, int64_t requests,
            int64_t third, int64_t saved) {
  Op op;
  op.kind = kind;
  op.id = std::move(id);
  op.window = std::move(window);
  op.tokens = tokens;
  op.requests = requests;
  op.third = third;
  op.tokensSaved = saved;
  return op;
}

// Writes of one batch at most: bounds how long a reader waits behind a commit.
constexpr size_t kMaxBatch = 4096;

}  // namespace

// An empty push returns before locking, so no drain is posted for nothing. When nothing is
// waiting, the whole vector is moved in; otherwise each write is appended after what is queued,
// which keeps the order of pushes.
void AccountingQueue::push(std::vector<store::AccountingOp> ops) {
  if (ops.empty()) return;
  std::lock_guard lk(mu_);
  if (queued_.empty()) {
    queued_ = std::move(ops);
  } else {
    for (auto& op : ops) queued_.push_back(std::move(op));
  }
  // scheduled_ stays true until a drain finds the queue empty, so however many pushes arrive, only
  // one drain is posted at a time.
  if (!scheduled_) {
    scheduled_ = true;
    boost::asio::post(pool_, [this] { drain(); });
  }
}

// Counts only writes still in queued_; a batch that drain has already taken is not included while
// it is being applied.
size_t AccountingQueue::pending() const {
  std::lock_guard lk(mu_);
  return queued_.size();
}

// scheduled_ is cleared under the same lock as the empty check. A push that comes after that point
// sees false and posts a new drain, and a push that comes before it is picked up by the next pass
// of this loop, so no write is left without a drain.
void AccountingQueue::drain() {
  for (;;) {
    std::vector<store::AccountingOp> batch;
    {
      std::lock_guard lk(mu_);
      if (queued_.empty()) {
        scheduled_ = false;
        return;
      }
      // With 5000 queued, the first pass takes the oldest 4096 and leaves 904 at the front for the
      // next pass, so writes are applied in the order they were pushed.
      if (queued_.size() <= kMaxBatch) {
        batch.swap(queued_);
      } else {
        batch.assign(std::make_move_iterator(queued_.begin()),
                     std::make_move_iterator(queued_.begin() + kMaxBatch));
        queued_.erase(queued_.begin(), queued_.begin() + kMaxBatch);
      }
    }
    // The store is called outside the lock, so pushes from request handlers do not wait for a
    // commit in progress.
    if (!store_.ApplyAccounting(batch)) applyOneByOne(batch);
  }
}

// Each write gets its own store call and its result is discarded, so one write that fails does not
// stop the ones after it.
void AccountingQueue::applyOneByOne(const std::vector<store::AccountingOp>& ops) {
  for (const auto& op : ops) {
    switch (op.kind) {
      case Kind::RecordUsageEvent: (void)store_.RecordUsageEvent(op.event); break;
      case Kind::IncrementRollup:
        (void)store_.IncrementRollup(op.id, op.window, op.tokens, op.requests, op.third, op.tokensSaved);
        break;
      case Kind::IncrementCredentialRollup:
        (void)store_.IncrementCredentialRollup(op.id, op.window, op.tokens, op.requests, op.third,
                                               op.tokensSaved);
        break;
      case Kind::PutCacheEntry: (void)store_.PutCacheEntry(op.entry); break;
      case Kind::IncrementCacheHit: (void)store_.IncrementCacheHit(op.id); break;
    }
  }
}

namespace {

// Rollups and quota checks are keyed by the start of the calendar month that contains `t`.
std::string window(Time t) { return store::MonthWindowStart(t); }

}  // namespace

// An unknown consumer or a provider with no listed credentials is an error. A consumer with no
// project, or whose project lists no credential IDs, may use all of them. Otherwise only the
// credentials the project lists are kept, in the store's order: credentials A, B, C with project
// IDs C, D give [C]; if none match, that is an error.
Result<std::vector<store::ProviderCredential>> Accounting::resolveProviderCredentials(
    const std::string& consumerID, const std::string& providerID) const {
  auto consumer = store_.GetConsumer(consumerID);
  if (!consumer) return std::unexpected(consumer.error());
  auto creds = store_.ListProviderCredentials(providerID);
  if (!creds) return std::unexpected(creds.error());
  if (creds->empty()) return fail("no enabled credentials for provider " + quote(providerID));
  if (consumer->ProjectID.empty()) return creds;
  auto ids = store_.ListProjectCredentialIDs(consumer->ProjectID);
  if (!ids) return std::unexpected(ids.error());
  if (ids->empty()) return creds;
  std::vector<store::ProviderCredential> kept;
  for (auto& c : *creds) {
    if (std::find(ids->begin(), ids->end(), c.ID) != ids->end()) kept.push_back(std::move(c));
  }
  if (kept.empty()) {
    return fail("no project credentials available for consumer " + quote(consumerID) +
                " on provider " + quote(providerID));
  }
  return kept;
}

// Fetches the sealed secret and opens it with the vault.
Result<std::string> Accounting::decryptCredentialAPIKey(const std::string& credentialID) const {
  auto sealed = store_.GetProviderCredentialSecret(credentialID);
  if (!sealed) return std::unexpected(sealed.error());
  return decryptSealed(*sealed);
}

Result<std::string> Accounting::decryptSealed(const store::SealedSecret& sealed) const {
  return vault_.Decrypt(sealed.Ciphertext, sealed.Nonce);
}

// A model setting of 1 or more wins; 0 or a negative value falls back to the configured count.
int Accounting::maxFailoverAttempts(const store::Model& m) const {
  return m.FailoverMaxAttempts >= 1 ? m.FailoverMaxAttempts : configMaxAttempts_;
}

// A missing quota or any failed read lets the request through. A limit that is not set is skipped,
// and the request limit is checked before the token limit. Reaching the limit already blocks:
// MaxRequests 100 with RequestsUsed 100 is blocked.
QuotaVerdict Accounting::checkQuota(const std::string& consumerID) const {
  auto q = store_.GetQuota(consumerID);
  if (!q || !q->found) return {};
  auto r = store_.GetRollup(consumerID, window(now()));
  if (!r) return {};
  if (q->quota.MaxRequests && r->RequestsUsed >= *q->quota.MaxRequests)
    return {true, "monthly request quota exceeded"};
  if (q->quota.MaxTokens && r->TokensUsed >= *q->quota.MaxTokens)
    return {true, "monthly token quota exceeded"};
  return {};
}

// The event time is r.at, or now() when r.at is unset, and latency runs from r.start to that same
// time in whole milliseconds.
store::UsageEvent Accounting::event(const RequestMeta& r) const {
  store::UsageEvent e;
  Time t = when(r);
  e.TS = t;
  e.ConsumerID = r.consumerID;
  e.RequestID = r.requestID;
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

// A blocked request writes only its event, with no credential and no rollup increment, so it adds
// nothing to the consumer's monthly usage.
void Accounting::auditBlocked(const RequestMeta& r, const std::string& modelID,
                              const std::string& providerID, const std::string& reason) const {
  std::vector<Op> ops;
  ops.push_back(eventOp(event(r, "blocked", "MISS", modelID, providerID, "", reason)));
  queue_.push(std::move(ops));
}

// An error writes its event only; the consumer's rollup is not incremented.
void Accounting::auditError(const RequestMeta& r, const std::string& modelID,
                            const std::string& providerID, const std::string& credentialID,
                            const std::string& reason) const {
  std::vector<Op> ops;
  ops.push_back(eventOp(event(r, "error", "MISS", modelID, providerID, credentialID, reason)));
  queue_.push(std::move(ops));
}

// The credential's monthly rollup gains 0 tokens, 0 requests and 1 in `third`, followed by the
// error event, both in one push.
void Accounting::recordCredentialFailure(const RequestMeta& r, const std::string& credentialID,
                                         const store::Model& m, const std::string& reason) const {
  std::vector<Op> ops;
  ops.push_back(rollupOp(Kind::IncrementCredentialRollup, credentialID, window(when(r)), 0, 0, 1, 0));
  ops.push_back(eventOp(event(r, "error", "MISS", m.ID, m.ProviderID, credentialID, reason)));
  queue_.push(std::move(ops));
}

// The consumer's rollup gains the total tokens and one request. The credential's rollup is
// incremented only when a credential is named. The event's cache label is BYPASS for a stream,
// MISS for a cacheable answer and SKIP otherwise.
void Accounting::commitSuccess(const RequestMeta& r, const std::string& credentialID, bool stream,
                               bool cacheable, const store::Model& m, const shaping::Usage& u,
                               std::string body, const std::string& cacheKey, bool chat) const {
  int64_t total = usageTotal(u);
  auto w = window(when(r));
  std::vector<Op> ops;
  ops.push_back(rollupOp(Kind::IncrementRollup, r.consumerID, w, total, 1, 0, 0));
  if (!credentialID.empty())
    ops.push_back(rollupOp(Kind::IncrementCredentialRollup, credentialID, w, total, 1, 0, 0));
  auto e = event(r, "allowed", stream ? "BYPASS" : (cacheable ? "MISS" : "SKIP"), m.ID,
                 m.ProviderID, credentialID, "");
  e.PromptTokens = u.Prompt;
  e.CompletionTokens = u.Completion;
  e.TotalTokens = total;
  ops.push_back(eventOp(std::move(e)));
  // Storing does nothing while the cache is off.
  if (cacheable && !cacheKey.empty() && !stream && cache_.Enabled()) {
    Time t = when(r);
    store::CacheEntry entry;
    entry.CacheKey = cacheKey;
    entry.ConsumerID = r.consumerID;
    entry.ModelID = m.ID;
    entry.ResponseJSON = std::move(body);
    entry.PromptTokens = u.Prompt;
    entry.CompletionTokens = u.Completion;
    entry.CreatedAt = t;
    entry.ExpiresAt = t + (chat ? cache_.ChatTTL() : cache_.EmbeddingsTTL());
    Op op;
    op.kind = Kind::PutCacheEntry;
    op.entry = std::move(entry);
    ops.push_back(std::move(op));
  }
  queue_.push(std::move(ops));
}

// Rollups are incremented only when some usage was reported (total > 0), so a stream cut before
// any usage arrived adds no request to the quota. Its error event with label BYPASS is always
// written.
void Accounting::commitStreamPartial(const RequestMeta& r, const std::string& credentialID,
                                     const store::Model& m, const shaping::Usage& u,
                                     const std::string& reason) const {
  int64_t total = usageTotal(u);
  std::vector<Op> ops;
  if (total > 0) {
    auto w = window(when(r));
    ops.push_back(rollupOp(Kind::IncrementRollup, r.consumerID, w, total, 1, 0, 0));
    if (!credentialID.empty())
      ops.push_back(rollupOp(Kind::IncrementCredentialRollup, credentialID, w, total, 1, 0, 0));
  }
  auto e = event(r, "error", "BYPASS", m.ID, m.ProviderID, credentialID, reason);
  e.PromptTokens = u.Prompt;
  e.CompletionTokens = u.Completion;
  e.TotalTokens = total;
  ops.push_back(eventOp(std::move(e)));
  queue_.push(std::move(ops));
}

// A hit raises the key's hit count and adds one request, 0 tokens, 1 in `third` and `saved` to the
// consumer's rollup. No credential rollup is written and the event names no credential. The HIT
// event carries the tokens saved.
void Accounting::recordCacheHit(const RequestMeta& r, const store::Model& m,
                                const std::string& key, int64_t saved) const {
  std::vector<Op> ops;
  Op hit;
  hit.kind = Kind::IncrementCacheHit;
  hit.id = key;
  ops.push_back(std::move(hit));
  ops.push_back(rollupOp(Kind::IncrementRollup, r.consumerID, window(when(r)), 0, 1, 1, saved));
  auto e = event(r, "allowed", "HIT", m.ID, m.ProviderID, "", "");
  e.TokensSaved = saved;
  ops.push_back(eventOp(std::move(e)));
  queue_.push(std::move(ops));
}

}  // namespace zanto::server
