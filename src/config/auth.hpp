#pragma once
// The auth section of the configuration and the sign-in advertisement that
// the gateway publishes to the portal and the command-line login.

#include <optional>
#include <string>
#include <vector>

namespace zanto::config {

// Which single-sign-on users are administrators (auth.oidc.admins). A user
// matching none of the lists is only a signed-in user.
struct OIDCAdmins {
  bool AllUsers = false;
  std::vector<std::string> Emails;  // compared without regard to case
  std::vector<std::string> Subjects;
  std::vector<std::string> Groups;
};

struct OIDCConfig {
  std::string Issuer;
  std::string Audience;
  std::string PortalClientID;
  std::optional<bool> PreferIDToken;
  // Absent: no single-sign-on user is an administrator.
  std::optional<OIDCAdmins> Admins;
  // The token claim that lists the user's groups; "groups" when empty.
  std::string GroupsClaim;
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
