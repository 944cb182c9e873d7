#include <boost/json.hpp>

#include "httpclient/httpclient.hpp"
#include "json/json.hpp"

namespace zanto::httpclient {

namespace {

// Deep enough for any real document; deeper nesting is not worth parsing.
constexpr std::size_t kMaxDepth = 32;

std::string text(const boost::json::object& o, std::string_view name) {
  auto* v = o.if_contains(name);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

std::string discoveryURL(std::string_view issuer) {
  while (!issuer.empty() && issuer.back() == '/') issuer.remove_suffix(1);
  return std::string(issuer) + "/.well-known/openid-configuration";
}

Result<OpenIDConfiguration> parseDiscovery(std::string_view body) {
  auto doc = json::parse(body, {.maxDepth = kMaxDepth});
  if (!doc) return wrap("decoding discovery document", doc.error());
  if (!doc->is_object()) return fail("decoding discovery document: not a JSON object");
  const auto& o = doc->get_object();
  return OpenIDConfiguration{text(o, "issuer"), text(o, "authorization_endpoint"),
                             text(o, "token_endpoint"), text(o, "jwks_uri")};
}

}  // namespace zanto::httpclient
