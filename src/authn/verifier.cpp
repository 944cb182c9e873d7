#include <memory>

#include "authn/authn.hpp"
#include "common/strings.hpp"
#include "server/keys.hpp"

namespace zanto::authn {

bool IsInvalidToken(const Error& e) {
  const std::string_view m = e.message;
  return m == kInvalidToken ||
         (hasPrefix(m, kInvalidToken) && m.substr(kInvalidToken.size(), 2) == ": ");
}

TokenVerifier apiKeyVerifier(APIKeyLookup lookup) {
  return [lookup = std::move(lookup)](const std::string& token) -> Result<TokenInfo> {
    auto found = lookup(server::HashKey(token));
    if (!found) return wrap("looking up api key", found.error());
    if (!found->second) return fail(std::string(kInvalidToken) + ": unrecognized api key");
    return TokenInfo{found->first};
  };
}

TokenVerifier combine(std::vector<TokenVerifier> methods) {
  auto shared = std::make_shared<const std::vector<TokenVerifier>>(std::move(methods));
  return [shared](const std::string& token) -> Result<TokenInfo> {
    Result<TokenInfo> last = fail(std::string(kInvalidToken));
    for (const auto& method : *shared) {
      last = method(token);
      if (last) return last;
    }
    return last;
  };
}

Result<std::optional<TokenVerifier>> BuildVerifier(bool enabled,
                                                   const std::optional<config::OIDCConfig>& oidc,
                                                   APIKeyLookup lookup,
                                                   const OIDCOptions& options) {
  if (!enabled) return std::optional<TokenVerifier>();
  std::vector<TokenVerifier> methods;
  if (lookup) methods.push_back(apiKeyVerifier(std::move(lookup)));
  if (oidc) {
    auto v = oidcVerifier(*oidc, options);
    if (!v) return wrap("building OIDC verifier", v.error());
    methods.push_back(std::move(*v));
  }
  if (methods.empty()) {
    return fail(
        "auth.enabled is true but no verification method is available (no auth.oidc configured "
        "and no admin store to check API keys against)");
  }
  return std::optional<TokenVerifier>(combine(std::move(methods)));
}

}  // namespace zanto::authn
