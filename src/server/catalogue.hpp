#pragma once
// What client requests read, held in memory: consumer keys, consumers,
// models, providers, credentials with their sealed keys, project credential
// links and quotas. A snapshot is immutable once loaded; the Catalogue
// publishes a new one whole, so a request reads one consistent state with no
// store call and no lock.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "store/store.hpp"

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
};

// Reads the whole snapshot from the store (blocking; one read transaction).
Result<std::shared_ptr<const CatalogueSnapshot>> loadCatalogue(store::Store& st);

// The current snapshot. Thread-safe: a reader holds the lock only to copy
// the pointer.
class Catalogue {
 public:
  Catalogue() : current_(std::make_shared<const CatalogueSnapshot>()) {}
  std::shared_ptr<const CatalogueSnapshot> get() const {
    std::lock_guard lk(mu_);
    return current_;
  }
  void publish(std::shared_ptr<const CatalogueSnapshot> s) {
    std::lock_guard lk(mu_);
    current_.swap(s);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const CatalogueSnapshot> current_;
};

}  // namespace zanto::server
