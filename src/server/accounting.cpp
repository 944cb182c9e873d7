#include "server/accounting.hpp"

#include <algorithm>
#include <chrono>

#include "common/strings.hpp"

namespace zanto::server {

int64_t usageTotal(const shaping::Usage& u) {
  return u.Total != 0 ? u.Total : u.Prompt + u.Completion;
}

namespace {

std::string window(Time t) { return store::MonthWindowStart(t); }

}  // namespace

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

store::UsageEvent Accounting::event(const RequestMeta& r) const {
  store::UsageEvent e;
  Time t = when(r);
  e.TS = t;
  e.ConsumerID = r.consumerID;
  e.RequestID = r.requestID;
  e.LatencyMS = std::chrono::duration_cast<std::chrono::milliseconds>(t - r.start).count();
  return e;
}

void Accounting::record(const store::UsageEvent& e) const { (void)store_.RecordUsageEvent(e); }

void Accounting::auditBlocked(const RequestMeta& r, const std::string& modelID,
                              const std::string& providerID, const std::string& reason) const {
  auto e = event(r);
  e.Verdict = "blocked";
  e.Cache = "MISS";
  e.ModelID = modelID;
  e.ProviderID = providerID;
  e.BlockedReason = reason;
  record(e);
}

void Accounting::auditError(const RequestMeta& r, const std::string& modelID,
                            const std::string& providerID, const std::string& credentialID,
                            const std::string& reason) const {
  auto e = event(r);
  e.Verdict = "error";
  e.Cache = "MISS";
  e.ModelID = modelID;
  e.ProviderID = providerID;
  e.CredentialID = credentialID;
  e.BlockedReason = reason;
  record(e);
}

void Accounting::recordCredentialFailure(const RequestMeta& r, const std::string& credentialID,
                                         const store::Model& m, const std::string& reason) const {
  (void)store_.IncrementCredentialRollup(credentialID, window(when(r)), 0, 0, 1, 0);
  auto e = event(r);
  e.Verdict = "error";
  e.Cache = "MISS";
  e.ModelID = m.ID;
  e.ProviderID = m.ProviderID;
  e.CredentialID = credentialID;
  e.BlockedReason = reason;
  record(e);
}

void Accounting::commitSuccess(const RequestMeta& r, const std::string& credentialID, bool stream,
                               bool cacheable, const store::Model& m, const std::string& body,
                               const std::string& cacheKey, bool chat) const {
  auto u = stream ? shaping::ParseUsageFromSSE(body) : shaping::ParseUsageFromResponse(body);
  int64_t total = usageTotal(u);
  auto w = window(when(r));
  (void)store_.IncrementRollup(r.consumerID, w, total, 1, 0, 0);
  if (!credentialID.empty()) (void)store_.IncrementCredentialRollup(credentialID, w, total, 1, 0, 0);
  auto e = event(r);
  e.Verdict = "allowed";
  e.Cache = stream ? "BYPASS" : (cacheable ? "MISS" : "SKIP");
  e.ModelID = m.ID;
  e.ProviderID = m.ProviderID;
  e.CredentialID = credentialID;
  e.PromptTokens = u.Prompt;
  e.CompletionTokens = u.Completion;
  e.TotalTokens = total;
  record(e);
  if (cacheable && !cacheKey.empty() && !stream) {
    Time t = when(r);
    store::CacheEntry entry;
    entry.CacheKey = cacheKey;
    entry.ConsumerID = r.consumerID;
    entry.ModelID = m.ID;
    entry.ResponseJSON = body;
    entry.PromptTokens = u.Prompt;
    entry.CompletionTokens = u.Completion;
    entry.CreatedAt = t;
    entry.ExpiresAt = t + (chat ? cache_.ChatTTL() : cache_.EmbeddingsTTL());
    (void)cache_.Put(entry);
  }
}

void Accounting::commitStreamPartial(const RequestMeta& r, const std::string& credentialID,
                                     const store::Model& m, const std::string& captured,
                                     const std::string& reason) const {
  auto u = shaping::ParseUsageFromSSE(captured);
  int64_t total = usageTotal(u);
  if (total > 0) {
    auto w = window(when(r));
    (void)store_.IncrementRollup(r.consumerID, w, total, 1, 0, 0);
    if (!credentialID.empty())
      (void)store_.IncrementCredentialRollup(credentialID, w, total, 1, 0, 0);
  }
  auto e = event(r);
  e.Verdict = "error";
  e.Cache = "BYPASS";
  e.ModelID = m.ID;
  e.ProviderID = m.ProviderID;
  e.CredentialID = credentialID;
  e.PromptTokens = u.Prompt;
  e.CompletionTokens = u.Completion;
  e.TotalTokens = total;
  e.BlockedReason = reason;
  record(e);
}

void Accounting::recordCacheHit(const RequestMeta& r, const store::Model& m,
                                const std::string& key, int64_t saved) const {
  (void)cache_.RecordHit(key);
  (void)store_.IncrementRollup(r.consumerID, window(when(r)), 0, 1, 1, saved);
  auto e = event(r);
  e.Verdict = "allowed";
  e.Cache = "HIT";
  e.ModelID = m.ID;
  e.ProviderID = m.ProviderID;
  e.TokensSaved = saved;
  record(e);
}

}  // namespace zanto::server
