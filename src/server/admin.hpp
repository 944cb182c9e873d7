#pragma once
// The admin API's handlers, in three groups (catalogue; consumers, keys and
// quotas; reports, integrations and cache), each registering its routes on
// the admin router. What they share: the server's parts they use, and the
// reading of a JSON request body.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>

#include <functional>
#include <optional>

#include "config/config.hpp"
#include "http/exchange.hpp"
#include "store/store.hpp"
#include "vault/vault.hpp"

namespace zanto::upstream {
class Client;
}

namespace zanto::server {

class Accounting;
class ResponseCache;

// The server's parts an admin handler may use. Store calls go through
// onStore(storePool, …) (see on_store.hpp), never on the I/O thread.
struct AdminDeps {
  store::Store& store;
  boost::asio::thread_pool& storePool;
  const vault::Vault& vault;
  const config::Config& cfg;
  const Accounting& accounting;
  ResponseCache& cache;
  const upstream::Client& upstream;
  // Reads the catalogue again and publishes it (blocking: on the store
  // executor); what clients are served follows the admin API's writes.
  std::function<void()> catalogueChanged;
};

// Made first in the store step of a write: when the step ends, the catalogue
// is read again, so the change is served before the write is answered. (A
// write that failed costs only a reload.)
class CatalogueChange {
 public:
  explicit CatalogueChange(const AdminDeps& d) : d_(d) {}
  CatalogueChange(const CatalogueChange&) = delete;
  CatalogueChange& operator=(const CatalogueChange&) = delete;
  ~CatalogueChange() {
    if (d_.catalogueChanged) d_.catalogueChanged();
  }

 private:
  const AdminDeps& d_;
};

// The request body as a JSON object (null reads as an empty one), with the
// client API's size and depth limits. Anything else is answered here — 413
// for an oversized body, 400 "invalid json body" — and gives nullopt.
boost::asio::awaitable<std::optional<boost::json::object>> readAdminBody(http::Exchange& ex);

// Providers, credentials, models and projects.
void registerCatalogueRoutes(http::Router& r, const AdminDeps& d);
// Consumers, their keys and quotas.
void registerConsumerRoutes(http::Router& r, const AdminDeps& d);
// Who the caller is (/me), and their personal key (/me/keys).
void registerMeRoutes(http::Router& r, const AdminDeps& d);
// Usage, gateway information, integrations and the cache.
void registerReportRoutes(http::Router& r, const AdminDeps& d);

}  // namespace zanto::server
