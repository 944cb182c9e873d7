#pragma once
// The admin API's handlers, in three groups (catalogue; consumers, keys and
// quotas; reports, integrations and cache), each registering its routes on
// the admin router. What they share: the server's parts they use, and the
// reading of a JSON request body.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "dialects/respond.hpp"
#include "http/exchange.hpp"
#include "store/on_store.hpp"
#include "store/store.hpp"
#include "vault/vault.hpp"

namespace zanto::ledger {
class ResponseCache;
class PriceBook;
class BudgetLedger;
}  // namespace zanto::ledger
namespace zanto::upstream {
class Client;
}

namespace zanto::admin {

// The admin API answers in the shapes the client API uses.
using dialects::kInvalidBody;
using dialects::parseBodyObject;
using dialects::readBodyObject;
using dialects::refuseOversizedBody;
using dialects::requestID;
using dialects::writeJSON;
using dialects::writeJSONError;
using dialects::writeJSONText;
using store::onStore;

// The server's parts an admin handler may use. Store calls go through
// onStore(storePool, …) (see on_store.hpp), never on the I/O thread.
struct AdminDeps {
  store::Store& store;
  boost::asio::thread_pool& storePool;
  const vault::Vault& vault;
  const config::Config& cfg;
  ledger::ResponseCache& cache;
  const upstream::Client& upstream;
  // Reads the catalogue again and publishes it (blocking: on the store
  // executor); what clients are served follows the admin API's writes.
  std::function<void()> catalogueChanged;
  // The price table and the budgets' reservations (null: the routes of
  // prices and budgets answer from the store alone).
  const ledger::PriceBook* prices = nullptr;
  const ledger::BudgetLedger* budgets = nullptr;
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

// A body's fields read the way a typed decoder reads them: absent or null
// leaves the field unset; a value of another JSON type than the field's, or a
// number that is not a whole number of the field's range (1.5, 1e3, 2^63 are
// refused rather than rounded or wrapped), makes the whole body unreadable
// (ok() turns false: "invalid json body").
class Fields {
 public:
  explicit Fields(const boost::json::object& o) : o_(o) {}
  bool ok() const { return ok_; }

  std::optional<std::string> text(std::string_view key);
  std::optional<bool> flag(std::string_view key);
  std::optional<int64_t> int64(std::string_view key);
  std::optional<int> int32(std::string_view key);
  // A nested object; null when absent.
  const boost::json::object* object(std::string_view key);

 private:
  const boost::json::value* present(std::string_view key) const;
  std::nullopt_t bad();

  const boost::json::object& o_;
  bool ok_ = true;
};

// Providers, credentials, models and projects.
void registerCatalogueRoutes(http::Router& r, const AdminDeps& d);
// Consumers, their keys and quotas.
void registerConsumerRoutes(http::Router& r, const AdminDeps& d);
// Who the caller is (/me), and their personal key (/me/keys).
void registerMeRoutes(http::Router& r, const AdminDeps& d);
// Usage, gateway information, integrations and the cache.
void registerReportRoutes(http::Router& r, const AdminDeps& d);
// Prices of models and budgets of consumers and projects.
void registerMoneyRoutes(http::Router& r, const AdminDeps& d);

}  // namespace zanto::admin
