#pragma once
// The auth section of the configuration and the sign-in advertisement that
// the gateway publishes to the portal and the command-line login.

#include <optional>
#include <string>

namespace zanto::config {

struct OIDCConfig {
  std::string Issuer;
  std::string Audience;
  std::string PortalClientID;
  std::optional<bool> PreferIDToken;
};

struct Auth {
  bool Enabled = false;
  std::optional<OIDCConfig> OIDC;
};

// JSON: "issuer", "client_id", "prefer_id_token" (left out when false).
struct OIDCDiscovery {
  std::string Issuer;
  std::string ClientID;
  bool PreferIDToken = false;
};

}  // namespace zanto::config
