#pragma once
// What client requests read, held in memory: consumer keys, consumers,
// models, providers, credentials with their sealed keys, project credential
// links and quotas. A snapshot is immutable once loaded; the Catalogue
// publishes a new one whole, so a request reads one consistent state with no
// store call and no lock. A request takes one snapshot when its caller is
// authenticated and reads only that one.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "ledger/quota_counters.hpp"
#include "store/store.hpp"

namespace boost::asio {
class io_context;
}

namespace zanto::server {

struct CatalogueSnapshot {
  struct Credential {
    store::ProviderCredential info;
    Result<store::SealedSecret> sealed{store::SealedSecret{}};
  };

  // Active keys of enabled consumers, by hash.
  std::unordered_map<std::string, std::string> consumerOfKey;
  std::unordered_map<std::string, store::Consumer> consumers;
  // In creation order.
  std::vector<store::Model> models;
  std::unordered_map<std::string, store::Provider> providers;
  // Enabled credentials per provider, in failover order.
  std::unordered_map<std::string, std::vector<Credential>> credentials;
  std::unordered_map<std::string, std::vector<std::string>> projectCredentials;
  std::unordered_map<std::string, store::Quota> quotas;
  // Rate limits by project.
  std::unordered_map<std::string, store::RateLimits> projectLimits;
  std::vector<store::ModelPrice> modelPrices;
  // By scope and ID ("consumer:alice", "project:p").
  std::unordered_map<std::string, store::Budget> budgets;

  // The consumer a presented key's hash belongs to, or null.
  const std::string* consumerOf(const std::string& keyHash) const;
  // The model a client means by name (store::resolveModel).
  Result<store::Model> resolveModel(const std::string& name) const;
  const store::Provider* provider(const std::string& id) const;
  // The credentials a consumer may use on a provider, in failover order: the
  // provider's enabled ones, narrowed to the consumer project's links when
  // the project has any.
  Result<std::vector<const Credential*>> credentialsFor(const std::string& consumerID,
                                                        const std::string& providerID) const;
  const store::Quota* quota(const std::string& consumerID) const;
  // The consumer's project and its rate limits, when it has any.
  ledger::RateScope rateScope(const std::string& consumerID) const;
  const store::Budget* budget(const std::string& scope, const std::string& id) const;
};

// Reads the whole snapshot from the store (blocking; one read transaction of
// a fixed number of whole-table reads).
Result<std::shared_ptr<const CatalogueSnapshot>> loadCatalogue(store::Store& st);

// The current snapshot, published to every worker thread: a worker reads
// its own copy with no lock (a handler posted to its context replaces it, so
// a request that arrives after a publish sees it); any other thread reads the
// shared copy under a lock.
class Catalogue {
 public:
  Catalogue();
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;
  // The contexts, each run by one thread, whose threads keep their own copy.
  // Call before the first publish.
  void setWorkers(std::vector<boost::asio::io_context*> workers);
  std::shared_ptr<const CatalogueSnapshot> get() const;
  // Publishes are applied in the order made.
  void publish(std::shared_ptr<const CatalogueSnapshot> s);

 private:
  // Tells this catalogue's copies from another's in a thread's slots.
  const uint64_t id_;
  mutable std::mutex mu_;
  std::shared_ptr<const CatalogueSnapshot> current_;
  std::vector<boost::asio::io_context*> workers_;
};

}  // namespace zanto::server
