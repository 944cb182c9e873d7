#include "server/catalogue.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>

#include "common/strings.hpp"

namespace zanto::server {

namespace {

// A worker thread's copies, one per catalogue (tests run several servers on
// one thread).
struct Slot {
  uint64_t owner;
  std::shared_ptr<const CatalogueSnapshot> snapshot;
};
thread_local std::vector<Slot> tSlots;

uint64_t nextCatalogueID() {
  static std::atomic<uint64_t> next{1};
  return next++;
}

}  // namespace

Catalogue::Catalogue()
    : id_(nextCatalogueID()), current_(std::make_shared<const CatalogueSnapshot>()) {}

void Catalogue::setWorkers(std::vector<boost::asio::io_context*> workers) {
  std::lock_guard lk(mu_);
  workers_ = std::move(workers);
}

std::shared_ptr<const CatalogueSnapshot> Catalogue::get() const {
  for (const auto& s : tSlots)
    if (s.owner == id_) return s.snapshot;
  std::lock_guard lk(mu_);
  return current_;
}

void Catalogue::publish(std::shared_ptr<const CatalogueSnapshot> s) {
  std::lock_guard lk(mu_);
  current_ = s;
  // Under the lock: posts to one context run in the order made, so the last
  // publish is the one every worker keeps.
  for (auto* w : workers_) {
    boost::asio::post(*w, [owner = id_, s] {
      for (auto& slot : tSlots) {
        if (slot.owner == owner) {
          slot.snapshot = s;
          return;
        }
      }
      tSlots.push_back({owner, s});
    });
  }
}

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

ledger::RateScope CatalogueSnapshot::rateScope(const std::string& consumerID) const {
  if (projectLimits.empty()) return {};
  auto c = consumers.find(consumerID);
  if (c == consumers.end() || c->second.ProjectID.empty()) return {};
  auto it = projectLimits.find(c->second.ProjectID);
  if (it == projectLimits.end()) return {};
  return {it->first, &it->second};
}

const store::Budget* CatalogueSnapshot::budget(const std::string& scope,
                                               const std::string& id) const {
  if (budgets.empty() || id.empty()) return nullptr;
  auto it = budgets.find(scope + ":" + id);
  return it == budgets.end() ? nullptr : &it->second;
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
      s->credentials[p.ID];
      s->providers.emplace(p.ID, std::move(p));
    }
    // Already grouped by provider, in failover order.
    auto creds = st.ListEnabledCredentialsSealed();
    if (!creds) return std::unexpected(creds.error());
    for (auto& c : *creds) {
      auto& list = s->credentials[c.info.ProviderID];
      CatalogueSnapshot::Credential entry;
      entry.sealed = std::move(c.sealed);
      entry.info = std::move(c.info);
      list.push_back(std::move(entry));
    }
    auto links = st.ListAllProjectCredentials();
    if (!links) return std::unexpected(links.error());
    for (auto& [project, credential] : *links)
      s->projectCredentials[project].push_back(std::move(credential));
    auto quotas = st.ListQuotas();
    if (!quotas) return std::unexpected(quotas.error());
    for (auto& q : *quotas) s->quotas.emplace(q.ConsumerID, std::move(q));
    auto limits = st.ListProjectLimits();
    if (!limits) return std::unexpected(limits.error());
    for (auto& l : *limits) s->projectLimits.emplace(l.ProjectID, l.Limits);
    auto prices = st.ListModelPrices();
    if (!prices) return std::unexpected(prices.error());
    s->modelPrices = std::move(*prices);
    auto budgets = st.ListBudgets();
    if (!budgets) return std::unexpected(budgets.error());
    for (auto& b : *budgets) s->budgets.emplace(b.Scope + ":" + b.ID, std::move(b));
    return ok();
  };
  st.ReadTogether([&] { status = read(); });
  if (!status) return wrap("loading the catalogue", status.error());
  return std::shared_ptr<const CatalogueSnapshot>(std::move(s));
}

}  // namespace zanto::server
