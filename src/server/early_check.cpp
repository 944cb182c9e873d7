// The credential check before a request body is read: a caller without a
// valid consumer key or admin credential is answered from the headers, so
// that no body (up to 32 MiB, possibly sent one byte at a time) is held in
// memory for a caller that will be refused anyway. The outcome stays in the
// request's context, so the route does not check it again, and names the
// caller whose share of the body budget the body takes.

#include "http/server.hpp"
#include "dialects/respond.hpp"
#include "server/server.hpp"

namespace zanto::server {

boost::asio::awaitable<void> Server::checkBeforeBody(http::Exchange& ex) const {
  // Preflights and paths that are redirected to their canonical form reach
  // no route (as in serveTop); neither do the public routes need a key.
  std::string_view m = ex.method();
  if (m == "OPTIONS" || m == "CONNECT" || !http::isCanonicalPath(ex.rawPath())) co_return;
  // The same question the router asks when it serves: the escaped path.
  auto route = top_.route(m, ex.rawPath());
  if (!route || (*route != clientRoute_ && *route != adminRoute_ && *route != metricsRoute_))
    co_return;
  std::optional<AuthRefusal> refused;
  auto& ctx = ex.context();
  if (*route == clientRoute_) {
    ctx.dialect = client_.dialectOf(ex.rawPath());
    refused = authenticateConsumer(ex);
    if (!refused) ctx.bodyOwner = "consumer " + ctx.consumerID;
  } else {
    refused = co_await authenticateAdmin(ex);
    // Every admin key verifies as the user "admin": they share one budget.
    if (!refused) ctx.bodyOwner = "admin " + ctx.adminUser;
  }
  if (!refused) co_return;
  setCORSHeaders(ex);
  co_await writeJSONError(ex, refused->status, std::move(refused->message));
}

boost::asio::awaitable<void> Server::refuseBody(http::Exchange& ex, bool ownerFull) const {
  setCORSHeaders(ex);
  co_await writeJSONError(ex, 503,
                          ownerFull
                              ? "too many request bodies of this caller in flight; retry later"
                              : "the gateway is reading too many request bodies; retry later");
}

}  // namespace zanto::server
