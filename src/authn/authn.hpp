#pragma once
// Verification of the bearer tokens that administrators present: admin keys
// (looked up by their hash) and OpenID Connect ID tokens from the configured
// identity provider.
//
// A verifier call may block (a store lookup, a JWKS fetch over the network), so
// the server runs it on its blocking store executor, never on an I/O thread.
// Verifiers are immutable after they are built, apart from the OpenID Connect
// key set, which refreshes itself under its own lock; every verifier may be
// called from many threads at once.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"
#include "config/auth.hpp"

namespace zanto::authn {

struct TokenInfo {
  std::string UserID;
};

// Every rejected token is an error whose text starts with this.
inline constexpr std::string_view kInvalidToken = "invalid token";

// True for errors that wrap kInvalidToken (a rejected token rather than a
// failure to check it, such as a store error).
bool IsInvalidToken(const Error& e);

// (key hash) -> (user ID, found); an error only when the lookup itself failed.
using APIKeyLookup = std::function<Result<std::pair<std::string, bool>>(const std::string& hash)>;
using TokenVerifier = std::function<Result<TokenInfo>(const std::string& token)>;

// Knobs of the OpenID Connect method. The defaults are what the server uses;
// tests inject a clock to step over the refresh window instead of sleeping.
struct OIDCOptions {
  // Current time, for the expiry checks and the refresh window; now() when empty.
  std::function<Time()> clock;
  // An unknown signing key fetches the key set again at most this often.
  std::chrono::nanoseconds refreshInterval = std::chrono::seconds(10);
  // Clock skew tolerated on "exp" and "nbf".
  std::chrono::nanoseconds leeway = std::chrono::seconds(60);
};

// Not enabled: no verifier and no error. Otherwise the admin-key method (when
// lookup is set) followed by the OpenID Connect method (when oidc is set).
// Building the OpenID Connect method fetches the issuer's discovery document
// and key set, so this call blocks on the network.
Result<std::optional<TokenVerifier>> BuildVerifier(bool enabled,
                                                   const std::optional<config::OIDCConfig>& oidc,
                                                   APIKeyLookup lookup,
                                                   const OIDCOptions& options = {});

// The pieces BuildVerifier assembles, open for reuse and tests.

// Hashes the token like server::HashKey and asks lookup for it.
TokenVerifier apiKeyVerifier(APIKeyLookup lookup);

// Discovers the issuer and loads its signing keys; the verifier then checks
// compact JWS tokens (RS/PS 256/384/512, ES256, ES384) against them and the
// issuer, audience and validity claims. The user ID is "preferred_username"
// when set, else "sub".
Result<TokenVerifier> oidcVerifier(const config::OIDCConfig& oidc, const OIDCOptions& options = {});

// Runs the methods in order: the first success wins; when all fail, the error
// of the last one. The list must not be empty.
TokenVerifier combine(std::vector<TokenVerifier> methods);

}  // namespace zanto::authn
