#pragma once
// The command line's login to one gateway: discovery of how users sign in,
// consumer-key login, single sign-on (PKCE with a loopback callback), and the
// stored credentials file (~/.config/zanto/ai/credentials.json, 0600).
//
// Every network call is bounded by the deadline the command gives.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"

namespace zanto::login {

using Deadline = std::chrono::steady_clock::time_point;

struct OIDCSettings {
  std::string Issuer;
  std::string ClientID;
  bool PreferIDToken = false;
};

// The client's reading of the gateway's /auth/config document.
struct GatewayDiscovery {
  bool Enabled = false;
  std::vector<std::string> LoginMethods;
  std::string PublicBaseURL;
  std::string V1BaseURL;
  std::optional<OIDCSettings> OIDC;
  // OIDC present with both issuer and client ID: single sign-on is offered.
  bool HasOIDC() const;
};

// The stored login.
struct Credentials {
  std::string GatewayURL;
  std::string V1BaseURL;
  std::string Method;  // "consumer_key" or "sso"
  std::string Issuer;
  std::string ClientID;
  std::string AccessToken;
  std::string IDToken;
  std::string RefreshToken;
  std::string Bearer;
  Time ExpiresAt = kZeroTime;
  int ExpiresAtOffsetSeconds = 0;  // the zone ExpiresAt was set in (0 = UTC, written "Z")
  std::string ConsumerKey;
  Time UpdatedAt = kZeroTime;
};

struct LoginResult {
  Credentials Creds;
  std::string ConsumerKey;  // the key that became available in this login, or empty
};

// ---- gateway discovery and key login --------------------------------------

Result<std::string> NormalizeGatewayURL(std::string_view url);
Result<GatewayDiscovery> FetchGatewayDiscovery(std::string_view url, Deadline deadline);
// The login command's entry point. Prompts (method choice, key) go to
// standard error and read standard input.
Result<LoginResult> LoginFromURL(std::string_view url, std::string_view method, std::string_view key,
                                 bool openBrowser, bool mintKey, Deadline deadline);
Result<LoginResult> LoginWithConsumerKey(const std::string& gatewayURL, const std::string& v1BaseURL,
                                         const std::string& key, Deadline deadline);
Status validateConsumerKey(const std::string& v1BaseURL, const std::string& key, Deadline deadline);

// ---- the credentials file ---------------------------------------------------

// ~/.config/zanto/ai/credentials.json; its directory is created (0700).
Result<std::string> credPath();
// Sets UpdatedAt (UTC now) and writes the file (0600, two-space indented JSON
// and a line feed).
Status Save(Credentials& c);
Result<Credentials> Load();
Status Clear();

// ---- single sign-on ---------------------------------------------------------

struct SSOOptions {
  std::string Issuer;
  std::string ClientID;
  bool PreferIDToken = false;
  std::string KeyGatewayURL;  // where to mint a consumer key; empty: do not mint
  std::string GatewayURL;
  std::string V1BaseURL;
  std::vector<std::string> Scopes;  // empty: openid, profile, email
  bool OpenBrowser = true;
};

Result<LoginResult> Login(const SSOOptions& o, Deadline deadline);
// POST <gateway>/admin/v1/me/keys with the bearer; the new consumer key.
Result<std::string> IssueConsumerKey(const std::string& gatewayURL, const std::string& bearer,
                                     Deadline deadline);
// The `auth oidc check` document, indented as the command prints it.
Result<std::string> CheckOIDCDiscovery(const std::string& issuer, Deadline deadline);

}  // namespace zanto::login
