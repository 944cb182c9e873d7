// Editor-settings integrations: the extensions that live in VS Code's or
// Cursor's user settings (Cline, Roo Code, Kilo Code), VS Code itself, Trae,
// Windsurf and Zed. Copilot Chat and Continue are in editors_vscode.cpp.

#include <boost/json.hpp>

#include "common/strings.hpp"
#include "integrations/editors_internal.hpp"
#include "integrations/files.hpp"
#include "integrations/installers.hpp"
#include "integrations/platform.hpp"

namespace zanto::integrations {

namespace json = boost::json;
using platform::SettingsFile;

namespace editors {

Status mergeJSONFile(const std::string& path, InstallResult& r,
                     const std::function<void(json::object&)>& edit) {
  // A file that does not parse is left as it was, without a backup.
  auto settings = readJSONMap(path);
  if (!settings) return std::unexpected(settings.error());
  auto backup = backupFile(path);
  if (!backup) return std::unexpected(backup.error());
  if (!backup->empty()) r.Backups.push_back(*backup);
  edit(*settings);
  if (auto w = writeJSONMap(path, *settings); !w) return w;
  r.Written.push_back(path);
  return ok();
}

std::string envQuote(std::string_view s) {
  // The profiles are sourced by a shell: inside double quotes "$" and "`"
  // would still expand, so they are escaped on top of the %q form.
  std::string q = goQuote(s), out;
  out.reserve(q.size());
  for (char c : q) {
    if (c == '$' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string envExports(const InstallOptions& o) {
  return "export OPENAI_BASE_URL=" + envQuote(o.BaseURL) + "\n" +
         "export OPENAI_API_KEY=" + envQuote(o.APIKey) + "\n" +
         "export OPENAI_MODEL=" + envQuote(o.ClientModel()) + "\n";
}

std::string chatCompletionsURL(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/chat/completions";
}

}  // namespace editors

namespace {

using editors::mergeJSONFile;

// What a settings key of an extension holds.
enum class Field { Provider, Base, Key, Model };

struct KeySpec {
  const char* key;
  Field field;
};

const std::vector<KeySpec> kClineKeys = {
    {"cline.apiProvider", Field::Provider},
    {"cline.openAiCompatible.baseUrl", Field::Base},
    {"cline.openAiCompatible.apiKey", Field::Key},
    {"cline.openAiCompatible.modelId", Field::Model},
};

const std::vector<KeySpec> kRooKeys = {
    {"roo-cline.apiProvider", Field::Provider},
    {"roo-cline.openAiCompatible.baseUrl", Field::Base},
    {"roo-cline.openAiCompatible.apiKey", Field::Key},
    {"roo-cline.openAiCompatible.modelId", Field::Model},
    {"roo.apiProvider", Field::Provider},
    {"roo.openAiCompatibleBaseUrl", Field::Base},
    {"roo.openAiCompatibleApiKey", Field::Key},
    {"roo.openAiCompatibleModelId", Field::Model},
};

const std::vector<KeySpec> kKiloKeys = {
    {"kilo-code.apiProvider", Field::Provider},
    {"kilo-code.openAiCompatible.baseUrl", Field::Base},
    {"kilo-code.openAiCompatible.apiKey", Field::Key},
    {"kilo-code.openAiCompatible.modelId", Field::Model},
};

std::string fieldValue(Field f, const InstallOptions& o) {
  switch (f) {
    case Field::Provider:
      return "openai-compatible";
    case Field::Base:
      return o.BaseURL;
    case Field::Key:
      return o.APIKey;
    case Field::Model:
      return o.ClientModel();
  }
  return {};
}

std::vector<std::string> keyNames(const std::vector<KeySpec>& keys) {
  std::vector<std::string> names;
  for (const auto& k : keys) names.emplace_back(k.key);
  return names;
}

// VS Code's, then Cursor's user settings: those whose path resolves.
std::vector<std::string> extensionTargets() {
  std::vector<std::string> targets;
  for (auto f : {SettingsFile::VSCodeSettings, SettingsFile::CursorSettings})
    if (auto p = platform::settingsPath(f)) targets.push_back(*p);
  return targets;
}

Result<InstallResult> installExtension(std::string_view id, const InstallOptions& o,
                                       const std::vector<KeySpec>& keys, bool requireTarget,
                                       std::vector<std::string> notes) {
  InstallResult r{.ID = std::string(id)};
  auto targets = extensionTargets();
  if (targets.empty() && requireTarget) return fail("could not resolve editor settings path");
  // Both editors' settings are written whether or not the editor is there:
  // the extension may be installed in either later.
  for (const auto& path : targets) {
    auto st = mergeJSONFile(path, r, [&](json::object& s) {
      for (const auto& k : keys) s[k.key] = fieldValue(k.field, o);
    });
    if (!st) return std::unexpected(st.error());
  }
  r.Notes = std::move(notes);
  return r;
}

Result<InstallResult> uninstallExtension(std::string_view id, const std::vector<KeySpec>& keys) {
  InstallResult r{.ID = std::string(id)};
  auto names = keyNames(keys);
  for (const auto& path : extensionTargets()) (void)stripJSONKeys(path, r, names);
  return r;
}

const char* const kWindsurfKeys[] = {"windsurf.openai.baseUrl", "codeium.openai.baseUrl",
                                     "openai.baseUrl", "windsurf.openai.apiKey"};

}  // namespace

Result<InstallResult> installCline(const InstallOptions& o) {
  return installExtension("cline", o, kClineKeys, true,
                          {"Cline → OpenAI Compatible provider configured.",
                           "Reload the editor window after install."});
}
Result<InstallResult> uninstallCline() {
  return uninstallExtension("cline", kClineKeys);
}

Result<InstallResult> installRoo(const InstallOptions& o) {
  return installExtension("roo", o, kRooKeys, false,
                          {"Reload VS Code / Cursor after installing Roo Code settings."});
}
Result<InstallResult> uninstallRoo() {
  return uninstallExtension("roo", kRooKeys);
}

Result<InstallResult> installKilo(const InstallOptions& o) {
  return installExtension("kilo", o, kKiloKeys, false,
                          {"Reload the editor after installing Kilo Code settings."});
}
Result<InstallResult> uninstallKilo() {
  return uninstallExtension("kilo", kKiloKeys);
}

Result<InstallResult> installVSCode(const InstallOptions& o) {
  InstallResult r{.ID = "vscode"};
  auto path = platform::settingsPath(SettingsFile::VSCodeSettings);
  if (!path) return std::unexpected(path.error());
  auto st = mergeJSONFile(*path, r, [&](json::object& s) {
    s["zanto.openai.baseUrl"] = o.BaseURL;
    s["zanto.openai.model"] = o.ClientModel();
  });
  if (!st) return std::unexpected(st.error());

  // Continue is optional here: without it (or with a config it cannot read)
  // VS Code is still configured.
  if (auto c = installContinue(o, "continue")) {
    r.Written.insert(r.Written.end(), c->Written.begin(), c->Written.end());
    r.Backups.insert(r.Backups.end(), c->Backups.begin(), c->Backups.end());
  }
  r.Notes.push_back(
      "VS Code itself has no built-in custom LLM chat — use Continue, Cline, or Copilot BYOK "
      "with this gateway.");
  r.Notes.push_back("This script also configures Continue when ~/.continue is available.");

  if (auto c = installCopilotFor(o, "vscode")) {
    r.Written.insert(r.Written.end(), c->Written.begin(), c->Written.end());
    r.Backups.insert(r.Backups.end(), c->Backups.begin(), c->Backups.end());
    r.Notes.insert(r.Notes.end(), c->Notes.begin(), c->Notes.end());
  } else {
    r.Notes.push_back("Copilot BYOK skipped: " + c.error().message);
  }
  return r;
}

Result<InstallResult> uninstallVSCode() {
  InstallResult r{.ID = "vscode"};
  auto path = platform::settingsPath(SettingsFile::VSCodeSettings);
  if (!path) return std::unexpected(path.error());
  // Exactly what the install wrote: its two keys, Copilot's entries and
  // Continue's model. The user's own openai.baseUrl is theirs.
  auto st = stripJSONKeys(*path, r, {"zanto.openai.baseUrl", "zanto.openai.model"});
  if (!st) return std::unexpected(st.error());
  if (auto c = editors::undoCopilot(r, "vscode"); !c) return std::unexpected(c.error());
  if (auto c = uninstallContinue("vscode"))
    r.Written.insert(r.Written.end(), c->Written.begin(), c->Written.end());
  return r;
}

Result<InstallResult> installTrae(const InstallOptions& o) {
  InstallResult r{.ID = "trae"};
  auto path = platform::settingsPath(SettingsFile::TraeSettings);
  if (!path) return std::unexpected(path.error());
  auto st = mergeJSONFile(*path, r, [&](json::object& s) {
    s["zanto.openai.baseUrl"] = o.BaseURL;
    s["zanto.openai.model"] = o.ClientModel();
    s["openai.baseUrl"] = o.BaseURL;
  });
  if (!st) return std::unexpected(st.error());

  // The profile is a convenience: Trae works without it.
  if (auto env = homePath(".config/zanto/trae.env")) {
    if (writeTextFile(*env, editors::envExports(o), 0600)) r.Written.push_back(*env);
  }
  r.Notes.push_back("In Trae, set the OpenAI-compatible Base URL to " + o.BaseURL + " and model " +
                    o.ClientModel() + ".");
  r.Notes.push_back("Paste your consumer key in Trae's provider settings when prompted.");
  return r;
}

Result<InstallResult> uninstallTrae() {
  InstallResult r{.ID = "trae"};
  auto env = homePath(".config/zanto/trae.env");
  if (!env) return std::unexpected(env.error());
  removedFile(*env, r);
  auto path = platform::settingsPath(SettingsFile::TraeSettings);
  if (!path) return std::unexpected(path.error());
  // The zanto.* keys are written by the installer; the trae.* ones by
  // earlier installs.
  (void)stripJSONKeys(*path, r,
                      {"openai.baseUrl", "trae.openai.baseUrl", "trae.openai.apiKey",
                       "zanto.openai.baseUrl", "zanto.openai.model"});
  return r;
}

Result<InstallResult> installWindsurf(const InstallOptions& o) {
  InstallResult r{.ID = "windsurf"};
  auto env = homePath(".config/zanto/windsurf.env");
  if (!env) return std::unexpected(env.error());
  auto path = platform::settingsPath(SettingsFile::WindsurfSettings);
  if (!path) return std::unexpected(path.error());
  auto st = mergeJSONFile(*path, r, [&](json::object& s) {
    s["windsurf.openai.baseUrl"] = o.BaseURL;
    s["codeium.openai.baseUrl"] = o.BaseURL;
    s["openai.baseUrl"] = o.BaseURL;
    s["windsurf.openai.apiKey"] = o.APIKey;
  });
  if (!st) return std::unexpected(st.error());

  // writeTextFile creates ~/.config/zanto (0755) when it is missing.
  auto text = "# Generated by zanto-ai plugin install windsurf\n" + editors::envExports(o);
  if (auto w = writeTextFile(*env, text, 0600); !w) return std::unexpected(w.error());
  r.Written.push_back(*env);
  r.Notes.push_back("Open Windsurf Settings → Models / custom provider and confirm Base URL = " +
                    o.BaseURL);
  r.Notes.push_back("Select model " + o.ClientModel() + " if your build lists custom models.");
  r.Notes.push_back("Fully quit and reopen Windsurf after setup.");
  return r;
}

Result<InstallResult> uninstallWindsurf() {
  InstallResult r{.ID = "windsurf"};
  auto env = homePath(".config/zanto/windsurf.env");
  if (!env) return std::unexpected(env.error());
  removedFile(*env, r);
  auto path = platform::settingsPath(SettingsFile::WindsurfSettings);
  if (!path) return std::unexpected(path.error());
  auto st = stripJSONKeys(*path, r, {std::begin(kWindsurfKeys), std::end(kWindsurfKeys)});
  if (!st) return std::unexpected(st.error());
  return r;
}

Result<InstallResult> installZed(const InstallOptions& o) {
  InstallResult r{.ID = "zed"};
  auto path = platform::settingsPath(SettingsFile::ZedSettings);
  if (!path) return std::unexpected(path.error());
  const std::string model = o.ClientModel();
  auto st = mergeJSONFile(*path, r, [&](json::object& s) {
    json::value& lm = s["language_models"];
    if (!lm.is_object()) lm = json::object();
    json::value& compat = lm.as_object()["openai_compatible"];
    if (!compat.is_object()) compat = json::object();
    // The key stays out of Zed's settings: Zed keeps it in the OS keychain.
    compat.as_object()["zanto"] = json::object{
        {"api_url", o.BaseURL},
        {"available_models", json::array{json::object{
                                 {"name", model},
                                 {"display_name", o.DisplayName + " · " + model},
                                 {"max_tokens", 128000},
                                 {"capabilities", json::object{{"tools", true}, {"images", true}}},
                             }}},
    };
  });
  if (!st) return std::unexpected(st.error());
  r.Notes.push_back(
      "Open Zed → Settings → AI → LLM Providers and set the API key for provider \"zanto\".");
  r.Notes.push_back("Select model " + model + " under Zanto AI Gateway.");
  r.Notes.push_back(
      "Zed stores API keys in the OS keychain — the installer only writes the endpoint + model "
      "catalog.");
  return r;
}

Result<InstallResult> uninstallZed() {
  InstallResult r{.ID = "zed"};
  auto path = platform::settingsPath(SettingsFile::ZedSettings);
  if (!path) return std::unexpected(path.error());
  auto settings = readJSONMap(*path);
  if (!settings) return std::unexpected(settings.error());
  auto lm = settings->find("language_models");
  if (lm == settings->end() || !lm->value().is_object()) return r;

  json::object& models = lm->value().as_object();
  if (auto compat = models.find("openai_compatible");
      compat != models.end() && compat->value().is_object()) {
    json::object& providers = compat->value().as_object();
    for (auto it = providers.begin(); it != providers.end();) {
      std::string name(it->key());
      if (name == "zanto" || name == "Zanto AI Gateway" ||
          toLowerASCII(name).find("zanto") != std::string::npos)
        it = providers.erase(it);
      else
        ++it;
    }
    if (providers.empty()) models.erase(compat);
  }
  if (models.empty()) settings->erase(lm);
  if (auto w = writeJSONMap(*path, *settings); !w) return std::unexpected(w.error());
  r.Written.push_back(*path);
  return r;
}

}  // namespace zanto::integrations
