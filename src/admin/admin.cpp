// The body reader the admin routes share.

#include "admin/admin.hpp"

#include "json/json.hpp"
#include "dialects/respond.hpp"

namespace zanto::admin {

boost::asio::awaitable<std::optional<boost::json::object>> readAdminBody(http::Exchange& ex) {
  if (co_await refuseOversizedBody(ex)) co_return std::nullopt;
  auto body = parseBodyObject(ex);
  if (!body) {
    co_await writeJSONError(ex, 400, "invalid json body");
    co_return std::nullopt;
  }
  co_return body;
}

}  // namespace zanto::admin
