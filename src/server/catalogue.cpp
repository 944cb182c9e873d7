#include "server/catalogue.hpp"

#include <algorithm>

#include "common/strings.hpp"

namespace zanto::server {

const std::string* CatalogueSnapshot::consumerOf(const std::string& keyHash) const {
  auto it = consumerOfKey.find(keyHash);
  return it == consumerOfKey.end() ? nullptr : &it->second;
}

Result<store::Model> CatalogueSnapshot::resolveModel(const std::string& name) const {
  return store::resolveModel(models, name);
}

const store::Provider* CatalogueSnapshot::provider(const std::string& id) const {
  auto it = providers.find(id);
  return it == providers.end() ? nullptr : &it->second;
}

Result<std::vector<const CatalogueSnapshot::Credential*>> CatalogueSnapshot::credentialsFor(
    const std::string& consumerID, const std::string& providerID) const {
  auto consumer = consumers.find(consumerID);
  if (consumer == consumers.end())
    return fail("consumer " + quote(consumerID) + " does not exist", ErrorCode::NotFound);
  std::vector<const Credential*> all;
  if (auto it = credentials.find(providerID); it != credentials.end()) {
    for (const auto& c : it->second) all.push_back(&c);
  }
  if (all.empty()) return fail("no enabled credentials for provider " + quote(providerID));
  const std::string& project = consumer->second.ProjectID;
  if (project.empty()) return all;
  auto links = projectCredentials.find(project);
  if (links == projectCredentials.end() || links->second.empty()) return all;
  std::vector<const Credential*> kept;
  for (const auto* c : all) {
    if (std::find(links->second.begin(), links->second.end(), c->info.ID) != links->second.end())
      kept.push_back(c);
  }
  if (kept.empty()) {
    return fail("no project credentials available for consumer " + quote(consumerID) +
                " on provider " + quote(providerID));
  }
  return kept;
}

const store::Quota* CatalogueSnapshot::quota(const std::string& consumerID) const {
  auto it = quotas.find(consumerID);
  return it == quotas.end() ? nullptr : &it->second;
}

Result<std::shared_ptr<const CatalogueSnapshot>> loadCatalogue(store::Store& st) {
  auto s = std::make_shared<CatalogueSnapshot>();
  Status status = ok();
  auto read = [&]() -> Status {
    auto consumers = st.ListConsumers();
    if (!consumers) return std::unexpected(consumers.error());
    for (auto& c : *consumers) s->consumers.emplace(c.ID, std::move(c));
    auto keys = st.ListAllConsumerKeys();
    if (!keys) return std::unexpected(keys.error());
    for (auto& k : *keys) {
      if (k.Revoked) continue;
      auto c = s->consumers.find(k.ConsumerID);
      if (c == s->consumers.end() || !c->second.Enabled) continue;
      s->consumerOfKey.emplace(std::move(k.ID), k.ConsumerID);
    }
    auto models = st.ListModels();
    if (!models) return std::unexpected(models.error());
    s->models = std::move(*models);
    auto providers = st.ListProviders();
    if (!providers) return std::unexpected(providers.error());
    for (auto& p : *providers) {
      auto creds = st.ListProviderCredentials(p.ID);
      if (!creds) return std::unexpected(creds.error());
      auto& list = s->credentials[p.ID];
      for (auto& c : *creds) {
        CatalogueSnapshot::Credential entry;
        entry.sealed = st.GetProviderCredentialSecret(c.ID);
        entry.info = std::move(c);
        list.push_back(std::move(entry));
      }
      s->providers.emplace(p.ID, std::move(p));
    }
    auto projects = st.ListProjects();
    if (!projects) return std::unexpected(projects.error());
    for (const auto& p : *projects) {
      auto ids = st.ListProjectCredentialIDs(p.ID);
      if (!ids) return std::unexpected(ids.error());
      if (!ids->empty()) s->projectCredentials.emplace(p.ID, std::move(*ids));
    }
    auto quotas = st.ListQuotas();
    if (!quotas) return std::unexpected(quotas.error());
    for (auto& q : *quotas) s->quotas.emplace(q.ConsumerID, std::move(q));
    return ok();
  };
  st.ReadTogether([&] { status = read(); });
  if (!status) return wrap("loading the catalogue", status.error());
  return std::shared_ptr<const CatalogueSnapshot>(std::move(s));
}

}  // namespace zanto::server
