// Install options: what every install, script and command is built from.

#include "common/ids.hpp"
#include "common/strings.hpp"
#include "integrations/integrations.hpp"

namespace zanto::integrations {

void InstallOptions::normalize() {
  std::string_view b = trimSpace(BaseURL);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  BaseURL = std::string(b);
  APIKey = std::string(trimSpace(APIKey));
  GatewayModel = std::string(trimSpace(GatewayModel));
  if (DisplayName.empty()) DisplayName = kDefaultDisplayName;
}

Status InstallOptions::validate() const {
  // Checks only for empty fields, so values of only spaces pass unless normalize ran first.
  if (BaseURL.empty()) return fail("--base is required (OpenAI-compatible URL ending in /v1)");
  if (GatewayModel.empty()) return fail("--model is required (gateway model id)");
  return ok();
}

std::string InstallOptions::ClientModel() const {
  return PublicModelID(GatewayModel);
}

std::string InstallOptions::BareModel() const {
  std::string c = PublicModelID(GatewayModel);
  // Drops the six characters of "zanto/"; ids without that prefix come back whole.
  if (hasPrefix(c, "zanto/")) return c.substr(6);
  return c;
}

bool keyMissing(std::string_view key) {
  // A key still holding the placeholder text counts as missing, like an empty one.
  return key.empty() || hasPrefix(key, "zt_ai_...");
}

}  // namespace zanto::integrations
