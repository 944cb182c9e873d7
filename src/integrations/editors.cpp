// Editor-settings integrations: the extensions that live in VS Code's or
// Cursor's user settings (Cline, Roo Code, Kilo Code), VS Code itself, Trae,
// Windsurf and Zed. Copilot Chat and Continue are in editors_vscode.cpp.

#include <algorithm>
#include <boost/json.hpp>
#include <functional>

#include "common/strings.hpp"
#include "integrations/agents_text.hpp"
#include "integrations/editors_internal.hpp"
#include "integrations/files.hpp"
#include "integrations/install_state.hpp"
#include "integrations/installers.hpp"
#include "platform/platform.hpp"

namespace zanto::integrations {

namespace json = boost::json;
using platform::SettingsFile;

namespace editors {

Status mergeJSONFile(const std::string& path, InstallResult& r,
                     const std::function<void(json::object&)>& edit) {
  // A file that does not parse is left as it was, without a backup.
  auto settings = readJSONMap(path);
  // Reading comes first, so a parse or read error returns before any backup is attempted.
  if (!settings) return std::unexpected(settings.error());
  auto backup = backupFile(path);
  if (!backup) return std::unexpected(backup.error());
  // An empty backup path is not added to Backups.
  if (!backup->empty()) r.Backups.push_back(*backup);
  edit(*settings);
  // Written gets the path only after the write succeeds; on a write error the in-memory edit is
  // discarded.
  if (auto w = writeJSONMap(path, *settings); !w) return w;
  r.Written.push_back(path);
  return ok();
}

// Every env profile quotes its values the same way.
std::string envQuote(std::string_view s) {
  return agents::shellQuoted(s);
}

// Each line ends in a newline, so the block can follow a header line, as in the Windsurf profile,
// and ClientModel() is the value the editors are also given.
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

// One setting to write. key is a path, so several components nest (Zed's entry uses three levels).
struct Member {
  KeyPath key;
  json::value value;
  bool owned = false;  // the gateway's own block: goes on uninstall even if edited
};

// Sets the members in one settings file for id and keeps what they held in
// the file's install state; nothing is written until `ch` is committed, so
// a later file that does not parse leaves this one untouched.
Status stageTracked(std::string_view id, const std::string& path,
                    const std::vector<Member>& members, FileChanges& ch) {
  // The file must parse as a JSON object before anything is staged; an error here leaves ch
  // without this file.
  auto s = readJSONMap(path);
  if (!s) return std::unexpected(s.error());
  // The existing text is kept so renderJSON gets both it and the new value; a missing file gives
  // empty text.
  std::string text;
  if (fileExists(path)) {
    auto t = readTextFile(path);
    if (!t) return std::unexpected(t.error());
    text = std::move(*t);
  }
  InstallState st = InstallState::load(path);
  // Only a file absent at staging time is marked created; an existing empty file is not, so a
  // later uninstall will not delete it.
  if (text.empty() && !fileExists(path)) st.markCreated();
  // Each member is set and recorded under id in st, with its owned flag.
  for (const auto& m : members) setTracked(*s, st, id, m.key, m.value, m.owned);
  ch.put(path, renderJSON(text, json::value(std::move(*s))));
  // The content and the state are staged together, so commit writes both or neither.
  ch.state(st);
  return ok();
}

// Uninstall of id in one settings file: every member still holding what the
// install wrote gets the user's earlier value back (or goes). A file without
// a record (an install from before the state file) is cleaned by `legacy`;
// `always` names keys of older installs that go in any case.
Status undoTrackedFile(std::string_view id, const std::string& path, InstallResult& r,
                       const std::function<bool(json::object&)>& legacy,
                       const std::vector<std::string>& always = {}) {
  // A missing settings file counts as success with nothing recorded in r.
  if (!fileExists(path)) return ok();
  auto text = readTextFile(path);
  if (!text) return std::unexpected(text.error());
  auto s = readJSONMap(path);
  if (!s) return std::unexpected(s.error());
  InstallState st = InstallState::load(path);
  bool changed = false;
  // With a record, undoTracked restores or removes what the install set and forget drops id's
  // entries; without one, the legacy callback decides what goes.
  if (st.has(id)) {
    changed = undoTracked(*s, st, id);
    st.forget(id);
  } else {
    changed = legacy(*s);
  }
  // erase runs before the || so every key in always is tried even after an earlier one changed the
  // file.
  for (const auto& k : always) changed = s->erase(k) > 0 || changed;
  FileChanges ch;
  // The file is deleted only when this undo changed it, left it with no members and the state says
  // the install created it; otherwise a changed file is rewritten.
  if (changed && s->empty() && st.created())
    ch.remove(path);
  else if (changed)
    ch.put(path, renderJSON(*text, json::value(std::move(*s))), false);
  // The state is staged even when nothing changed, so the forgotten record is still saved by
  // commit.
  ch.state(st);
  return ch.commit(r);
}

// The lambda owns its copy of keys and returns true when at least one of them was present and
// erased.
std::function<bool(json::object&)> eraseKeys(std::vector<std::string> keys) {
  return [keys = std::move(keys)](json::object& s) {
    bool changed = false;
    // erase is evaluated first so a key found earlier does not short-circuit the rest.
    for (const auto& k : keys) changed = s.erase(k) > 0 || changed;
    return changed;
  };
}

// Settings written by two steps are reported once.
std::vector<std::string> uniqueInOrder(std::vector<std::string> list) {
  // The first occurrence of each string is kept in its position: {"a","b","a"} gives {"a","b"}.
  std::vector<std::string> out;
  for (auto& s : list)
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  return out;
}

// What a settings key of an extension holds.
enum class Field { Provider, Base, Key, Model };

// One extension setting: its JSON key and which InstallOptions value it takes.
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

// Two naming schemes are listed and install writes all eight keys; uninstall without a record
// erases all eight.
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

// Provider is the same constant for every extension; the final return is reached only for a value
// outside the enum.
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
  // Order is VSCodeSettings then CursorSettings; a path that does not resolve is skipped without
  // error, so the list may be empty.
  std::vector<std::string> targets;
  for (auto f : {SettingsFile::VSCodeSettings, SettingsFile::CursorSettings})
    if (auto p = platform::settingsPath(f)) targets.push_back(*p);
  return targets;
}

// requireTarget makes an empty target list an error; without it, no targets means success with
// nothing written and only the notes returned.
Result<InstallResult> installExtension(std::string_view id, const InstallOptions& o,
                                       const std::vector<KeySpec>& keys, bool requireTarget,
                                       std::vector<std::string> notes) {
  InstallResult r{.ID = std::string(id)};
  auto targets = extensionTargets();
  if (targets.empty() && requireTarget) return fail("could not resolve editor settings path");
  // Both editors' settings are written whether or not the editor is there:
  // the extension may be installed in either later.
  std::vector<Member> members;
  // Every member has owned left false, so on uninstall each key is restored or removed only if it
  // still holds what install wrote.
  for (const auto& k : keys) members.push_back({{k.key}, json::value(fieldValue(k.field, o))});
  FileChanges ch;
  // All targets are staged before the single commit, so if the second file fails to parse the
  // first is not written either.
  for (const auto& path : targets)
    if (auto st = stageTracked(id, path, members, ch); !st) return std::unexpected(st.error());
  if (auto c = ch.commit(r); !c) return std::unexpected(c.error());
  r.Notes = std::move(notes);
  return r;
}

Result<InstallResult> uninstallExtension(std::string_view id, const std::vector<KeySpec>& keys) {
  InstallResult r{.ID = std::string(id)};
  // Each target is undone on its own; an error in one does not stop the next and is not returned.
  for (const auto& path : extensionTargets())
    (void)undoTrackedFile(id, path, r, eraseKeys(keyNames(keys)));
  return r;
}

// The same four keys installWindsurf writes; uninstall erases them from a file that has no install
// record.
const char* const kWindsurfKeys[] = {"windsurf.openai.baseUrl", "codeium.openai.baseUrl",
                                     "openai.baseUrl", "windsurf.openai.apiKey"};

}  // namespace

Result<InstallResult> installCline(const InstallOptions& o) {
  // requireTarget is true here only, so Cline fails when neither settings path resolves.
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
  // Only the VSCodeSettings path is used; Cursor's settings are not touched.
  auto path = platform::settingsPath(SettingsFile::VSCodeSettings);
  if (!path) return std::unexpected(path.error());
  FileChanges ch;
  if (auto st = stageTracked("vscode", *path,
                             {{{"zanto.openai.baseUrl"}, json::value(o.BaseURL)},
                              {{"zanto.openai.model"}, json::value(o.ClientModel())}},
                             ch);
      !st)
    return std::unexpected(st.error());
  // The two zanto.* keys are committed before Continue and Copilot run, so a failure in either
  // does not undo them.
  if (auto c = ch.commit(r); !c) return std::unexpected(c.error());

  // Continue is optional here: without it (or with a config it cannot read)
  // VS Code is still configured.
  if (auto c = installContinue(o, "continue")) {
    // Only Written and Backups are copied; Continue's own notes are dropped in favour of the notes
    // below, and a Continue error is ignored.
    r.Written.insert(r.Written.end(), c->Written.begin(), c->Written.end());
    r.Backups.insert(r.Backups.end(), c->Backups.begin(), c->Backups.end());
  }
  r.Notes.push_back(
      "VS Code itself has no built-in custom LLM chat — use Continue, Cline, or Copilot BYOK "
      "with this gateway.");
  r.Notes.push_back("This script also configures Continue when ~/.continue is available.");

  // The id "vscode" keys Copilot's state records, matching the undoCopilot(r, "vscode") call in
  // uninstallVSCode.
  if (auto c = installCopilotFor(o, "vscode")) {
    r.Written.insert(r.Written.end(), c->Written.begin(), c->Written.end());
    r.Backups.insert(r.Backups.end(), c->Backups.begin(), c->Backups.end());
    r.Notes.insert(r.Notes.end(), c->Notes.begin(), c->Notes.end());
  } else {
    r.Notes.push_back("Copilot BYOK skipped: " + c.error().message);
  }
  // Both the tracked stage and Copilot write the same settings file, so its path would otherwise
  // be listed twice.
  r.Written = uniqueInOrder(std::move(r.Written));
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
  // A Copilot undo error stops the uninstall, while an error from uninstallContinue is ignored.
  if (auto c = editors::undoCopilot(r, "vscode"); !c) return std::unexpected(c.error());
  if (auto c = uninstallContinue("vscode"))
    r.Written.insert(r.Written.end(), c->Written.begin(), c->Written.end());
  r.Written = uniqueInOrder(std::move(r.Written));
  return r;
}

Result<InstallResult> installTrae(const InstallOptions& o) {
  InstallResult r{.ID = "trae"};
  auto path = platform::settingsPath(SettingsFile::TraeSettings);
  if (!path) return std::unexpected(path.error());
  // openai.baseUrl is written alongside the zanto.* keys, and all three are tracked under "trae".
  FileChanges ch;
  if (auto st = stageTracked("trae", *path,
                             {{{"zanto.openai.baseUrl"}, json::value(o.BaseURL)},
                              {{"zanto.openai.model"}, json::value(o.ClientModel())},
                              {{"openai.baseUrl"}, json::value(o.BaseURL)}},
                             ch);
      !st)
    return std::unexpected(st.error());
  if (auto c = ch.commit(r); !c) return std::unexpected(c.error());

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
  // The profile is removed before the settings path is resolved, so it goes even if that
  // resolution then fails.
  removedFile(*env, r);
  auto path = platform::settingsPath(SettingsFile::TraeSettings);
  if (!path) return std::unexpected(path.error());
  // The trae.* keys (one holds the key) are written by earlier installs only.
  (void)undoTrackedFile("trae", *path, r,
                        eraseKeys({"openai.baseUrl", "zanto.openai.baseUrl", "zanto.openai.model"}),
                        {"trae.openai.baseUrl", "trae.openai.apiKey"});
  return r;
}

Result<InstallResult> installWindsurf(const InstallOptions& o) {
  InstallResult r{.ID = "windsurf"};
  // The profile path is resolved before anything is staged, so failing to resolve it writes
  // nothing.
  auto env = homePath(".config/zanto/windsurf.env");
  if (!env) return std::unexpected(env.error());
  auto path = platform::settingsPath(SettingsFile::WindsurfSettings);
  if (!path) return std::unexpected(path.error());
  FileChanges ch;
  if (auto st = stageTracked("windsurf", *path,
                             {{{"windsurf.openai.baseUrl"}, json::value(o.BaseURL)},
                              {{"codeium.openai.baseUrl"}, json::value(o.BaseURL)},
                              {{"openai.baseUrl"}, json::value(o.BaseURL)},
                              {{"windsurf.openai.apiKey"}, json::value(o.APIKey)}},
                             ch);
      !st)
    return std::unexpected(st.error());
  // Written with the settings: a profile that cannot be written undoes both.
  ch.put(*env, "# Generated by zanto-ai plugin install windsurf\n" + editors::envExports(o), false);
  if (auto c = ch.commit(r); !c) return std::unexpected(c.error());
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
  // Unlike Trae, an error from the settings undo is returned.
  auto st = undoTrackedFile("windsurf", *path, r,
                            eraseKeys({std::begin(kWindsurfKeys), std::end(kWindsurfKeys)}));
  if (!st) return std::unexpected(st.error());
  return r;
}

Result<InstallResult> installZed(const InstallOptions& o) {
  InstallResult r{.ID = "zed"};
  auto path = platform::settingsPath(SettingsFile::ZedSettings);
  if (!path) return std::unexpected(path.error());
  const std::string model = o.ClientModel();
  // The key stays out of Zed's settings: Zed keeps it in the OS keychain.
  json::object provider{
      {"api_url", o.BaseURL},
      {"available_models", json::array{json::object{
                               {"name", model},
                               {"display_name", o.DisplayName + " · " + model},
                               {"max_tokens", 128000},
                               {"capabilities", json::object{{"tools", true}, {"images", true}}},
                           }}},
  };
  FileChanges ch;
  // owned is true, so uninstall removes the whole language_models.openai_compatible.zanto block
  // even if the user edited it.
  if (auto st = stageTracked(
          "zed", *path,
          {{{"language_models", "openai_compatible", "zanto"}, json::value(provider), true}}, ch);
      !st)
    return std::unexpected(st.error());
  if (auto c = ch.commit(r); !c) return std::unexpected(c.error());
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
  // Without a record: every provider named like the gateway goes.
  auto legacy = [](json::object& settings) {
    auto lm = settings.find("language_models");
    if (lm == settings.end() || !lm->value().is_object()) return false;
    bool changed = false;
    json::object& models = lm->value().as_object();
    if (auto compat = models.find("openai_compatible");
        compat != models.end() && compat->value().is_object()) {
      json::object& providers = compat->value().as_object();
      for (auto it = providers.begin(); it != providers.end();) {
        if (toLowerASCII(std::string(it->key())).find("zanto") != std::string::npos) {
          it = providers.erase(it);
          changed = true;
        } else {
          ++it;
        }
      }
      // Emptied containers are pruned only when this pass removed something, so an
      // openai_compatible object that was already empty stays.
      if (changed && providers.empty()) models.erase(compat);
    }
    if (changed && models.empty()) settings.erase(lm);
    return changed;
  };
  if (auto st = undoTrackedFile("zed", *path, r, legacy); !st) return std::unexpected(st.error());
  return r;
}

}  // namespace zanto::integrations
