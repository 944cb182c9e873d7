#pragma once
// The store as the server's handlers use it: every call goes to the real
// store, and a successful change of what the in-memory catalogue holds
// reloads it before the call returns, so the next request of any client sees
// the change (the admin API answers only after that). A purge of the cache
// runs through the cache index, which orders it against queued cache writes.

#include <functional>
#include <utility>

#include "store/store.hpp"

namespace zanto::server {

class WatchedStore final : public store::Store {
 public:
  using Purge = std::function<Result<int64_t>(const std::function<Result<int64_t>()>&)>;
  WatchedStore(store::Store& inner, std::function<void()> changed, Purge purge)
      : inner_(inner), changed_(std::move(changed)), purge_(std::move(purge)) {}

  Status Close() override { return inner_.Close(); }
  Status CreateProvider(const store::Provider& p) override {
    auto r = inner_.CreateProvider(p);
    if (r) changed_();
    return r;
  }
  Result<std::vector<store::Provider>> ListProviders() override { return inner_.ListProviders(); }
  Result<store::Provider> GetProvider(const std::string& id) override { return inner_.GetProvider(id); }
  Status DeleteProvider(const std::string& id) override {
    auto r = inner_.DeleteProvider(id);
    if (r) changed_();
    return r;
  }
  Status SetProviderSecret(const std::string& providerID, std::string_view ciphertext, std::string_view nonce, int keyVersion, const std::string& last4) override {
    auto r = inner_.SetProviderSecret(providerID, ciphertext, nonce, keyVersion, last4);
    if (r) changed_();
    return r;
  }
  Result<store::ProviderSecret> GetProviderSecret(const std::string& providerID) override { return inner_.GetProviderSecret(providerID); }
  Status CreateProviderWithSecret(const store::Provider& p, std::string_view ciphertext, std::string_view nonce, int keyVersion, const std::string& last4) override {
    auto r = inner_.CreateProviderWithSecret(p, ciphertext, nonce, keyVersion, last4);
    if (r) changed_();
    return r;
  }
  Status AddProviderCredential(const store::ProviderCredential& c, std::string_view ciphertext, std::string_view nonce, int keyVersion) override {
    auto r = inner_.AddProviderCredential(c, ciphertext, nonce, keyVersion);
    if (r) changed_();
    return r;
  }
  Result<std::vector<store::ProviderCredential>> ListProviderCredentials(const std::string& providerID) override { return inner_.ListProviderCredentials(providerID); }
  Result<std::vector<store::ProviderCredential>> ListProviderCredentialsAdmin(const std::string& providerID) override { return inner_.ListProviderCredentialsAdmin(providerID); }
  Result<store::ProviderCredential> GetProviderCredential(const std::string& id) override { return inner_.GetProviderCredential(id); }
  Result<store::SealedSecret> GetProviderCredentialSecret(const std::string& id) override { return inner_.GetProviderCredentialSecret(id); }
  Status DeleteProviderCredential(const std::string& providerID, const std::string& id) override {
    auto r = inner_.DeleteProviderCredential(providerID, id);
    if (r) changed_();
    return r;
  }
  Status SetProviderCredentialEnabled(const std::string& id, bool enabled) override {
    auto r = inner_.SetProviderCredentialEnabled(id, enabled);
    if (r) changed_();
    return r;
  }
  Status CreateProject(const store::Project& p) override {
    auto r = inner_.CreateProject(p);
    if (r) changed_();
    return r;
  }
  Result<std::vector<store::Project>> ListProjects() override { return inner_.ListProjects(); }
  Status AddProjectCredential(const std::string& projectID, const std::string& credentialID) override {
    auto r = inner_.AddProjectCredential(projectID, credentialID);
    if (r) changed_();
    return r;
  }
  Result<std::vector<std::string>> ListProjectCredentialIDs(const std::string& projectID) override { return inner_.ListProjectCredentialIDs(projectID); }
  Status CreateModel(const store::Model& m) override {
    auto r = inner_.CreateModel(m);
    if (r) changed_();
    return r;
  }
  Result<std::vector<store::Model>> ListModels() override { return inner_.ListModels(); }
  Result<store::Model> ResolveModel(const std::string& name) override { return inner_.ResolveModel(name); }
  Status DeleteModel(const std::string& id) override {
    auto r = inner_.DeleteModel(id);
    if (r) changed_();
    return r;
  }
  Result<store::Model> GetModel(const std::string& id) override { return inner_.GetModel(id); }
  Status SetModelEnabled(const std::string& id, bool enabled) override {
    auto r = inner_.SetModelEnabled(id, enabled);
    if (r) changed_();
    return r;
  }
  Status CreateConsumer(const store::Consumer& c) override {
    auto r = inner_.CreateConsumer(c);
    if (r) changed_();
    return r;
  }
  Result<std::vector<store::Consumer>> ListConsumers() override { return inner_.ListConsumers(); }
  Result<store::Consumer> GetConsumer(const std::string& id) override { return inner_.GetConsumer(id); }
  Status UpdateConsumer(const store::Consumer& c) override {
    auto r = inner_.UpdateConsumer(c);
    if (r) changed_();
    return r;
  }
  Result<std::optional<store::Consumer>> FindConsumerByOwner(const std::string& issuer,
                                                             const std::string& subject) override {
    return inner_.FindConsumerByOwner(issuer, subject);
  }
  Result<bool> ClaimConsumer(const std::string& id, const std::string& issuer,
                             const std::string& subject) override {
    return inner_.ClaimConsumer(id, issuer, subject);
  }
  Status DeleteConsumer(const std::string& id) override {
    auto r = inner_.DeleteConsumer(id);
    if (r) changed_();
    return r;
  }
  Status CreateConsumerKey(const std::string& consumerID, const std::string& label, const std::string& hash) override {
    auto r = inner_.CreateConsumerKey(consumerID, label, hash);
    if (r) changed_();
    return r;
  }
  Result<store::ConsumerKeyLookup> LookupConsumerKey(const std::string& hash) override { return inner_.LookupConsumerKey(hash); }
  Result<std::vector<store::ConsumerKeyMeta>> ListConsumerKeys(const std::string& consumerID) override { return inner_.ListConsumerKeys(consumerID); }
  Status RevokeConsumerKey(const std::string& consumerID, const std::string& hash) override {
    auto r = inner_.RevokeConsumerKey(consumerID, hash);
    if (r) changed_();
    return r;
  }
  Status CreateAdminKey(const std::string& label, const std::string& hash) override { return inner_.CreateAdminKey(label, hash); }
  Result<bool> LookupAdminKey(const std::string& hash) override { return inner_.LookupAdminKey(hash); }
  Status SetQuota(const store::Quota& q) override {
    auto r = inner_.SetQuota(q);
    if (r) changed_();
    return r;
  }
  Result<store::QuotaLookup> GetQuota(const std::string& consumerID) override { return inner_.GetQuota(consumerID); }
  Status RecordUsageEvent(const store::UsageEvent& e) override { return inner_.RecordUsageEvent(e); }
  Status RecordUsageEvents(const std::vector<store::UsageEvent>& events) override { return inner_.RecordUsageEvents(events); }
  Status IncrementRollup(const std::string& consumerID, const std::string& windowStart, int64_t tokens, int64_t requests, int64_t cacheHits, int64_t tokensSaved) override { return inner_.IncrementRollup(consumerID, windowStart, tokens, requests, cacheHits, tokensSaved); }
  Result<store::UsageRollup> GetRollup(const std::string& consumerID, const std::string& windowStart) override { return inner_.GetRollup(consumerID, windowStart); }
  Status IncrementCredentialRollup(const std::string& credentialID, const std::string& windowStart, int64_t tokens, int64_t requests, int64_t errors, int64_t tokensSaved) override { return inner_.IncrementCredentialRollup(credentialID, windowStart, tokens, requests, errors, tokensSaved); }
  Result<store::CredentialRollup> GetCredentialRollup(const std::string& credentialID, const std::string& windowStart) override { return inner_.GetCredentialRollup(credentialID, windowStart); }
  Result<std::vector<store::UsageEvent>> ListUsageEvents(const store::UsageEventFilter& f, int limit) override { return inner_.ListUsageEvents(f, limit); }
  Result<store::UsageEventPage> ListUsageEventsPage(const store::UsageEventFilter& f, int limit, int offset) override { return inner_.ListUsageEventsPage(f, limit, offset); }
  Result<store::UsageSummary> SummarizeUsage(const store::UsageEventFilter& f, const std::string& bucket) override { return inner_.SummarizeUsage(f, bucket); }
  Status ApplyAccounting(const std::vector<store::AccountingOp>& ops) override { return inner_.ApplyAccounting(ops); }
  void ReadTogether(const std::function<void()>& fn) override { inner_.ReadTogether(fn); }
  Result<std::string> ChangeMark() override { return inner_.ChangeMark(); }
  Result<std::vector<store::ConsumerKeyMeta>> ListAllConsumerKeys() override { return inner_.ListAllConsumerKeys(); }
  Result<std::vector<store::Quota>> ListQuotas() override { return inner_.ListQuotas(); }
  Result<std::vector<store::UsageRollup>> ListRollups(const std::string& windowStart) override { return inner_.ListRollups(windowStart); }
  Result<std::vector<std::pair<std::string, Time>>> ListLiveCacheKeys(Time at) override { return inner_.ListLiveCacheKeys(at); }
  Result<store::CacheEntryLookup> GetCacheEntry(const std::string& cacheKey, const std::string& consumerID) override { return inner_.GetCacheEntry(cacheKey, consumerID); }
  Status PutCacheEntry(const store::CacheEntry& e) override { return inner_.PutCacheEntry(e); }
  Status IncrementCacheHit(const std::string& cacheKey) override { return inner_.IncrementCacheHit(cacheKey); }
  Result<int64_t> PurgeCache() override {
    return purge_([this] { return inner_.PurgeCache(); });
  }
  Result<store::CacheStats> CacheStats() override { return inner_.CacheStats(); }

 private:
  store::Store& inner_;
  std::function<void()> changed_;
  Purge purge_;
};

}  // namespace zanto::server
