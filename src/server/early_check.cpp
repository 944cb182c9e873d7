// The key check for requests that wait for "100 Continue": a client that
// announces a large body learns that its key is missing or wrong before it
// sends the body.

#include "common/strings.hpp"
#include "http/server.hpp"
#include "server/respond.hpp"
#include "server/server.hpp"

namespace zanto::server {

namespace {

// Requests that consumer authentication would see. Preflights, the public
// endpoints, the portal and the admin API are left alone, and so is a path
// that is not in canonical form (it is redirected first).
bool reachesConsumerAuth(const http::Exchange& ex) {
  std::string_view m = ex.method();
  std::string_view p = ex.path();
  if (m == "OPTIONS" || m == "CONNECT" || http::cleanPath(p) != p) return false;
  bool get = m == "GET" || m == "HEAD";
  if (get && (p == "/healthz" || p == "/auth/config")) return false;
  if (p == "/portal" || hasPrefix(p, "/portal/") || hasPrefix(p, "/admin/v1/")) return false;
  return true;
}

}  // namespace

boost::asio::awaitable<void> Server::checkBeforeBody(http::Exchange& ex) const {
  if (!reachesConsumerAuth(ex)) co_return;
  auto looked = co_await lookupPresentedKey(ex);
  if (!looked) co_return;
  auto& found = *looked;
  // A store error is left to the request itself, which answers it in full.
  if (!found || found->found) co_return;
  co_await writeJSONError(ex, 401, "invalid consumer key");
}

}  // namespace zanto::server
