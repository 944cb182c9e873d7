#pragma once
// Verification of the bearer tokens that administrators present: admin keys
// (looked up by their hash) and OpenID Connect ID tokens from the configured
// identity provider.
//
// Verification is a coroutine that runs on the caller's I/O executor and never
// blocks it: the admin-key lookup is handed in as an asynchronous function (the
// server runs the store call on its store executor), and a refresh of the
// OpenID Connect key set goes through an injected asynchronous fetch. Only
// building the OpenID Connect method blocks (discovery at start).
// Verifiers are immutable after they are built, apart from the OpenID Connect
// key set, which refreshes itself under its own lock; every verifier may be
// called from many threads at once, and must outlive the calls it runs.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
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

// Who a verified token belongs to.
struct TokenInfo {
  std::string UserID;
  // "admin_key" or "oidc".
  std::string Kind;
  // Admin keys always; single-sign-on users as auth.oidc.admins decides.
  bool Admin = false;
  // From the OpenID Connect token; empty for admin keys.
  std::string Issuer, Subject, Email;
};

// Every rejected token is an error whose text starts with this.
inline constexpr std::string_view kInvalidToken = "invalid token";

// True for errors that wrap kInvalidToken (a rejected token rather than a
// failure to check it, such as a store error).
bool IsInvalidToken(const Error& e);

// (key hash) -> (user ID, found); an error only when the lookup itself failed.
using APIKeyLookup =
    std::function<boost::asio::awaitable<Result<std::pair<std::string, bool>>>(std::string hash)>;
using TokenVerifier = std::function<boost::asio::awaitable<Result<TokenInfo>>(std::string token)>;

// GETs url and returns the body of a 200 answer; a body over maxBody, another
// status or a transport failure is an error. It bounds its own exchange in time.
using AsyncFetch = std::function<boost::asio::awaitable<Result<std::string>>(std::string url,
                                                                             std::size_t maxBody)>;

// Knobs of the OpenID Connect method. The defaults are what the server uses;
// tests inject a clock to step over the refresh window instead of sleeping.
struct OIDCOptions {
  // Current time, for the expiry checks and the refresh window; now() when empty.
  std::function<Time()> clock;
  // An unknown signing key fetches the key set again at most this often.
  std::chrono::nanoseconds refreshInterval = std::chrono::seconds(10);
  // Clock skew tolerated on "exp".
  std::chrono::nanoseconds leeway = std::chrono::seconds(60);
  // Clock skew tolerated on "nbf" and "iat": how far ahead of our clock an
  // issuer's may run.
  std::chrono::nanoseconds futureSkew = std::chrono::minutes(5);
  // Fetches the key set again when a token names a key not in hand; required.
  // At most one fetch runs at a time and every token waiting for keys shares it.
  AsyncFetch fetch;
  // How long one token waits for that fetch before it is refused; the fetch
  // itself goes on and its keys serve later tokens.
  std::chrono::nanoseconds keyWait = std::chrono::seconds(10);
  // Told the "token_endpoint" of the discovery document (empty when it has
  // none) while the method is built; never called afterwards.
  std::function<void(const std::string&)> onTokenEndpoint;
};

// Not enabled: no verifier and no error. Otherwise the admin-key method (when
// lookup is set) followed by the OpenID Connect method (when oidc is set).
// Building the OpenID Connect method fetches the issuer's discovery document
// and key set, so this call blocks on the network (once, before serving).
Result<std::optional<TokenVerifier>> BuildVerifier(bool enabled,
                                                   const std::optional<config::OIDCConfig>& oidc,
                                                   APIKeyLookup lookup,
                                                   const OIDCOptions& options = {});

// The pieces BuildVerifier assembles, open for reuse and tests.

// Hashes the token like keys::HashKey and asks lookup for it.
TokenVerifier apiKeyVerifier(APIKeyLookup lookup);

// Discovers the issuer and loads its signing keys (blocking); the verifier
// then checks compact JWS tokens (RS/PS 256/384/512, ES256, ES384) against
// them and the issuer, audience and validity claims (a token issued or valid
// only in the future, beyond the leeway, is refused). The user ID is
// "preferred_username" when set, else "sub"; Admin follows IsOIDCAdmin.
// options.fetch must be set.
Result<TokenVerifier> oidcVerifier(const config::OIDCConfig& oidc, const OIDCOptions& options = {});

// Runs the methods in order: the first success wins; when all fail, the error
// of the last one. The list must not be empty.
TokenVerifier combine(std::vector<TokenVerifier> methods);

}  // namespace zanto::authn
