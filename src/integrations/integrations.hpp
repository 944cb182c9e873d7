#pragma once
// Client integrations: the catalogue of the AI clients the gateway knows, and
// writing (and taking back out) their own configuration files on a
// developer's workstation so they talk to the gateway; the setup script and
// the one-line install command handed out by the admin API and the portal.
//
// Nothing here talks to the gateway or the store: install and uninstall work
// only on files under the home directory (and the editors' settings folders,
// see platform.hpp).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/ids.hpp"

namespace zanto::integrations {

// One catalogue entry.
struct Info {
  std::string ID;
  std::string Name;
  std::string Category;  // "ide", "vscode" or "cli"
  std::string Tagline;
  std::string Description;
  std::vector<std::string> Writes;
  std::vector<std::string> Requires;
  bool Official = true;
};

// The seventeen entries, always in catalogue order; a fresh copy each call.
std::vector<Info> Catalog();
// The entry whose ID equals id exactly; found is false for unknown IDs.
std::pair<Info, bool> Get(std::string_view id);
// {"id","name","category","tagline","description","writes","requires","official"}
// in that order, as the admin API lists the catalogue.
std::string InfoJSON(const Info& info);

inline constexpr const char* kDefaultDisplayName = "Zanto AI Gateway";

struct InstallOptions {
  std::string BaseURL;       // the gateway's OpenAI-compatible base URL (…/v1)
  std::string APIKey;        // the consumer key
  std::string GatewayModel;  // as the user gave it, with or without "zanto/"
  std::string DisplayName;   // empty becomes kDefaultDisplayName

  // Trims base (and its trailing "/"), key and model; fills the name.
  void normalize();
  // On normalised options: the base, then the model, must be given.
  Status validate() const;
  // The model as clients send it ("zanto/<id>").
  std::string ClientModel() const;
  // The model without its "zanto/" prefix; empty when no model was given.
  std::string BareModel() const;
};

// The model as clients send it: the gateway's public model ID.
inline std::string ClientModelID(std::string_view model) {
  return PublicModelID(model);
}

// A consumer key counts as missing when empty or the documentation's
// placeholder "zt_ai_...".
bool keyMissing(std::string_view key);

struct InstallResult {
  std::string ID;
  std::vector<std::string> Written;  // absolute paths, in the order of the work
  std::vector<std::string> Notes;
  std::vector<std::string> Backups;
};

Result<InstallResult> Install(std::string_view id, InstallOptions opts);
Result<InstallResult> Uninstall(std::string_view id);
// The options with the key asked for on the terminal when it is missing
// (prompt on err, one line read from in).
Result<InstallOptions> ResolveAPIKey(InstallOptions opts, std::istream& in, std::ostream& err);
// The bash setup script (asks for the key when run; never holds it).
Result<std::string> Script(std::string_view id, InstallOptions opts);
// "zanto-ai plugin install <id> --base '…' --model '…' [--key '…'] [--name '…']"
std::string InstallCommand(std::string_view id, InstallOptions opts);
std::string UninstallCommand(std::string_view id);

// The text between single quotes, each ' inside written as '"'"'.
std::string shellSingleQuote(std::string_view s);

}  // namespace zanto::integrations
