// The admin router: the three groups of routes and the body reader they share.

#include "server/admin.hpp"

#include "json/json.hpp"
#include "server/proxy_internal.hpp"
#include "server/respond.hpp"

namespace zanto::server {

boost::asio::awaitable<std::optional<boost::json::object>> readAdminBody(http::Exchange& ex) {
  if (co_await refuseOversizedBody(ex)) co_return std::nullopt;
  auto body = parseBodyObject(ex);
  if (!body) {
    co_await writeJSONError(ex, 400, "invalid json body");
    co_return std::nullopt;
  }
  co_return body;
}

void Server::registerAdminRoutes() {
  AdminDeps d{store_,       *storePool_, vault_,  cfg_,
              *accounting_, *cache_,     *proxy_, [this] { reloadCatalogue(); }};
  registerCatalogueRoutes(admin_, d);
  registerConsumerRoutes(admin_, d);
  registerMeRoutes(admin_, d);
  registerReportRoutes(admin_, d);
}

}  // namespace zanto::server
