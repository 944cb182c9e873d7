// The identity provider's discovery document, and the administrators'
// check of an issuer with setup advice for the providers known by name.

#include <boost/json.hpp>

#include "common/strings.hpp"
#include "json/json.hpp"
#include "login/http.hpp"
#include "login/sso_internal.hpp"

namespace zanto::login {

namespace bj = boost::json;

Result<ProviderEndpoints> discover(const std::string& issuer, Deadline deadline) {
  const std::string url = httpclient::discoveryURL(issuer);
  auto reply = httpRequest("GET", url, {{"Accept", "application/json"}}, "", deadline);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200)
    return fail("discovery HTTP " + std::to_string(reply->status) + " for " + url);
  auto doc = httpclient::parseDiscovery(reply->body);
  if (!doc) return std::unexpected(doc.error());
  if (doc->authorizationEndpoint.empty() || doc->tokenEndpoint.empty())
    return fail("discovery document missing endpoints");
  return ProviderEndpoints{doc->authorizationEndpoint, doc->tokenEndpoint};
}

Result<std::string> CheckOIDCDiscovery(const std::string& issuer, Deadline deadline) {
  auto e = discover(issuer, deadline);
  if (!e) return std::unexpected(e.error());
  bj::object doc{{"issuer", issuer},
                 {"authorization_endpoint", e->authorization},
                 {"token_endpoint", e->token},
                 {"ok", true}};
  const std::string lower = toLowerASCII(issuer);
  auto has = [&](std::string_view host) { return lower.find(host) != std::string::npos; };
  if (has("accounts.google.com")) {
    doc["provider"] = "google_workspace";
    doc["notes"] = bj::array{
        "Set auth.oidc.audience and portal_client_id to the same OAuth client ID.",
        "Zanto auto-prefers id_token for Google (access tokens are opaque).",
        "Authorized redirect URIs must include your portal URL and "
        "http://127.0.0.1:*/callback for CLI login.",
    };
  } else if (has("login.microsoftonline.com") || has("sts.windows.net")) {
    doc["provider"] = "microsoft_entra_id";
    doc["notes"] = bj::array{
        "Use tenant-specific issuer: https://login.microsoftonline.com/<tenant-id>/v2.0",
        "Expose an API (App ID URI) and set auth.oidc.audience to that API app id / URI.",
        "portal_client_id is a public SPA/native client with PKCE; grant it access to the API "
        "scope.",
        "Leave prefer_id_token false so clients send the JWT access token.",
    };
  } else {
    doc["provider"] = "oidc";
    doc["notes"] = bj::array{"Generic OIDC discovery succeeded."};
  }
  return json::Indented(doc, "  ");
}

}  // namespace zanto::login
