// Install options: what every install, script and command is built from.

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
  if (BaseURL.empty()) return fail("--base is required (OpenAI-compatible URL ending in /v1)");
  if (GatewayModel.empty()) return fail("--model is required (gateway model id)");
  return ok();
}

std::string ClientModelID(std::string_view model) {
  std::string_view m = trimSpace(model);
  if (m.empty()) return {};
  std::string lower = toLowerASCII(m.substr(0, 9));
  if (hasPrefix(lower, "zanto/")) return "zanto/" + std::string(trimSpace(m.substr(6)));
  if (hasPrefix(lower, "zanto-ai/")) return "zanto/" + std::string(trimSpace(m.substr(9)));
  return "zanto/" + std::string(m);
}

std::string InstallOptions::ClientModel() const {
  return ClientModelID(GatewayModel);
}

std::string InstallOptions::BareModel() const {
  std::string c = ClientModelID(GatewayModel);
  if (hasPrefix(c, "zanto/")) return c.substr(6);
  return c;
}

bool keyMissing(std::string_view key) {
  return key.empty() || hasPrefix(key, "zt_ai_...");
}

}  // namespace zanto::integrations
