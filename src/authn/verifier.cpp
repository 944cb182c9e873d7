#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "authn/authn.hpp"
#include "common/strings.hpp"
#include "keys/keys.hpp"

namespace zanto::authn {

bool IsInvalidToken(const Error& e) {
  const std::string_view m = e.message;
  return m == kInvalidToken ||
         (hasPrefix(m, kInvalidToken) && m.substr(kInvalidToken.size(), 2) == ": ");
}

namespace {

namespace asio = boost::asio;

// Coroutines are free functions taking everything by value, so that nothing
// they use lives in a closure that might go first.
asio::awaitable<Result<TokenInfo>> lookUpKey(std::shared_ptr<const APIKeyLookup> lookup,
                                             std::string token) {
  auto looking = (*lookup)(keys::HashKey(token));
  auto found = co_await std::move(looking);
  if (!found) co_return wrap("looking up api key", found.error());
  if (!found->second) co_return fail(std::string(kInvalidToken) + ": unrecognized api key");
  TokenInfo info;
  info.UserID = found->first;
  info.Kind = "admin_key";
  info.Admin = true;
  co_return info;
}

asio::awaitable<Result<TokenInfo>> firstSuccess(
    std::shared_ptr<const std::vector<TokenVerifier>> methods, std::string token) {
  Result<TokenInfo> last = fail(std::string(kInvalidToken));
  std::optional<Error> outage;
  for (const auto& method : *methods) {
    auto verifying = method(token);
    last = co_await std::move(verifying);
    if (last) co_return last;
    if (!outage && last.error().code == ErrorCode::Unavailable) outage = last.error();
  }
  // A method that could not check the token says nothing about it: the
  // caller learns of the outage, not of a wrong token.
  if (outage) co_return std::unexpected(std::move(*outage));
  co_return last;
}

}  // namespace

TokenVerifier apiKeyVerifier(APIKeyLookup lookup) {
  auto shared = std::make_shared<const APIKeyLookup>(std::move(lookup));
  return [shared](std::string token) { return lookUpKey(shared, std::move(token)); };
}

TokenVerifier combine(std::vector<TokenVerifier> methods) {
  auto shared = std::make_shared<const std::vector<TokenVerifier>>(std::move(methods));
  return [shared](std::string token) { return firstSuccess(shared, std::move(token)); };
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
