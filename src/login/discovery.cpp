// The gateway URL rule and the client's reading of /auth/config.

#include <boost/json.hpp>

#include "common/strings.hpp"
#include "json/json.hpp"
#include "login/decode.hpp"
#include "login/http.hpp"
#include "login/login.hpp"

namespace zanto::login {

namespace bj = boost::json;

bool GatewayDiscovery::HasOIDC() const {
  return OIDC && !OIDC->Issuer.empty() && !OIDC->ClientID.empty();
}

Result<std::string> NormalizeGatewayURL(std::string_view url) {
  std::string_view s = trimSpace(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return fail("--url is required (e.g. http://localhost:8088)");
  if (!hasPrefix(s, "http://") && !hasPrefix(s, "https://"))
    return fail("--url must start with http:// or https://");
  return std::string(s);
}

namespace {

Result<GatewayDiscovery> parseDiscovery(std::string_view body) {
  auto tree = json::parse(body);
  if (!tree) return std::unexpected(tree.error());
  GatewayDiscovery d;
  if (tree->is_null()) return d;
  if (!tree->is_object()) return std::unexpected(decode::typeError(*tree, "auth config", "object"));
  const bj::object& o = tree->as_object();
  Status st = decode::flag(o, "enabled", d.Enabled);
  if (st) st = decode::textList(o, "login_methods", d.LoginMethods);
  if (st) st = decode::text(o, "public_base_url", d.PublicBaseURL);
  if (st) st = decode::text(o, "v1_base_url", d.V1BaseURL);
  if (!st) return std::unexpected(st.error());
  if (const bj::value* v = decode::member(o, "oidc")) {
    if (!v->is_object()) return std::unexpected(decode::typeError(*v, "oidc", "object"));
    OIDCSettings oidc;
    const bj::object& oo = v->as_object();
    st = decode::text(oo, "issuer", oidc.Issuer);
    if (st) st = decode::text(oo, "client_id", oidc.ClientID);
    if (st) st = decode::flag(oo, "prefer_id_token", oidc.PreferIDToken);
    if (!st) return std::unexpected(st.error());
    d.OIDC = std::move(oidc);
  }
  return d;
}

}  // namespace

Result<GatewayDiscovery> FetchGatewayDiscovery(std::string_view rawURL, Deadline deadline) {
  auto url = NormalizeGatewayURL(rawURL);
  if (!url) return std::unexpected(url.error());
  auto reply = httpRequest("GET", *url + "/auth/config", {}, "", deadline);
  if (!reply) return wrap("reaching gateway at " + *url, reply.error());
  if (reply->status != 200)
    return fail("GET " + *url + "/auth/config: HTTP " + std::to_string(reply->status) + ": " +
                std::string(trimSpace(reply->body)));
  auto d = parseDiscovery(reply->body);
  if (!d) return wrap("parsing /auth/config", d.error());
  if (d->PublicBaseURL.empty()) d->PublicBaseURL = *url;
  if (d->V1BaseURL.empty()) d->V1BaseURL = *url + "/v1";
  return d;
}

}  // namespace zanto::login
