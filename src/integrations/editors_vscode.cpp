// GitHub Copilot Chat's custom endpoint (VS Code's chatLanguageModels.json and
// the legacy customOAIModels setting) and Continue's config.json, which the
// VS Code and JetBrains integrations reuse.

#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>

#include "common/strings.hpp"
#include "integrations/editors_internal.hpp"
#include "integrations/files.hpp"
#include "integrations/install_state.hpp"
#include "integrations/installers.hpp"
#include "platform/platform.hpp"

namespace zanto::integrations {

namespace json = boost::json;
using platform::SettingsFile;

namespace {

// nullptr when key is absent; no type check is made.
const json::value* member(const json::object& o, std::string_view key) {
  return o.if_contains(key);
}

bool isBlank(std::string_view s) {
  return trimSpace(s).empty();
}

// The URL comes from chatCompletionsURL, so the base's trailing slashes do not double; token
// limits and capabilities are fixed.
json::object copilotModelEntry(const InstallOptions& o) {
  const std::string model = o.ClientModel();
  return json::object{
      {"id", model},
      {"name", model},
      {"url", editors::chatCompletionsURL(o.BaseURL)},
      {"toolCalling", true},
      {"vision", true},
      {"maxInputTokens", 128000},
      {"maxOutputTokens", 16000},
      // Filled in by the editor from the provider's "apiKey"; written literally.
      {"requestHeaders", json::object{{"Authorization", "Bearer ${apiKey}"}}},
  };
}

// A custom endpoint without one usable model: left behind by an earlier
// install or by hand, it only shows an error in the model picker.
bool isEmptyCustomEndpoint(const json::object& provider) {
  // A missing or non-array models member counts as empty, and non-object entries are skipped.
  const json::value* models = member(provider, "models");
  if (!models || !models->is_array()) return true;
  for (const auto& m : models->as_array()) {
    if (!m.is_object()) continue;
    const auto& mo = m.as_object();
    for (const char* k : {"id", "url"}) {
      const json::value* v = member(mo, k);
      // One string id or url with non-space text is enough: [{"id":" "},{"url":"x"}] is not empty.
      if (v && v->is_string() && !isBlank(v->as_string())) return false;
    }
  }
  return true;
}

// The provider's models with ours put in place of an earlier entry of the same
// id (or appended); entries without an id are dropped.
json::array upsertModelInList(const json::value* models, const json::object& entry,
                              std::string_view id) {
  // Non-object entries pass through unchanged; an object whose id reads as empty is dropped.
  json::array out;
  bool replaced = false;
  if (models && models->is_array()) {
    for (const auto& m : models->as_array()) {
      if (!m.is_object()) {
        out.push_back(m);
        continue;
      }
      std::string mid = asString(member(m.as_object(), "id"));
      if (mid.empty()) continue;
      if (mid == id) {
        out.push_back(entry);
        replaced = true;
      } else {
        out.push_back(m);
      }
    }
  }
  // Example: ids [a, "", m] upserted with id m gives [a, entry]; with id n it gives [a, m, entry].
  if (!replaced) out.push_back(entry);
  return out;
}

json::array upsertCopilotCustomEndpoint(const json::array& list, const InstallOptions& o) {
  const json::object model = copilotModelEntry(o);
  const std::string modelID = o.ClientModel();
  // Names are compared lowercased, so "Zanto AI" and "zanto ai" match.
  const std::string wantName = toLowerASCII(o.DisplayName);
  json::array out;
  bool updated = false;
  for (const auto& el : list) {
    if (!el.is_object()) {
      out.push_back(el);
      continue;
    }
    const auto& p = el.as_object();
    const bool custom = asString(member(p, "vendor")) == "customendpoint";
    // Empty custom endpoints are dropped before matching, so an empty one of ours is not updated
    // but replaced by a fresh entry appended below.
    if (custom && isEmptyCustomEndpoint(p)) continue;
    const std::string name = toLowerASCII(asString(member(p, "name")));
    // Every matching provider is rewritten, not just the first; fields other than the five set
    // below are kept from the old entry.
    if (name == wantName || (custom && name.find("zanto") != std::string::npos)) {
      json::object next = p;
      next["models"] = upsertModelInList(member(p, "models"), model, modelID);
      next["name"] = o.DisplayName;
      next["vendor"] = "customendpoint";
      next["apiType"] = "chat-completions";
      next["apiKey"] = o.APIKey;
      out.push_back(std::move(next));
      updated = true;
      continue;
    }
    out.push_back(el);
  }
  // With no match the new provider is appended after the user's entries.
  if (!updated) {
    out.push_back(json::object{
        {"name", o.DisplayName},
        {"vendor", "customendpoint"},
        {"apiKey", o.APIKey},
        {"apiType", "chat-completions"},
        {"models", json::array{model}},
    });
  }
  return out;
}

// Relative to the home directory, resolved through homePath.
const char* const kContinueConfig = ".continue/config.json";

}  // namespace

// Takes the gateway's Custom Endpoint out of chatLanguageModels.json (the
// entry holds the consumer key) and its member of customOAIModels; the
// user's own entries and settings stay.
Status editors::undoCopilot(InstallResult& r, std::string_view id) {
  auto chatPath = platform::settingsPath(SettingsFile::VSCodeChatModels);
  if (chatPath && fileExists(*chatPath)) {
    // Entries are ours when vendor is customendpoint and the name either contains "zanto"
    // lowercased or its fingerprint is among the values recorded under id.
    auto list = readJSONArray(*chatPath);
    if (!list) return std::unexpected(list.error());
    InstallState st = InstallState::load(*chatPath);
    std::vector<std::string> names;
    for (const auto& e : st.entries(id)) names.push_back(e.wrote);
    json::array kept;
    for (const auto& el : *list) {
      if (el.is_object()) {
        const auto& p = el.as_object();
        std::string name = asString(member(p, "name"));
        bool ours = asString(member(p, "vendor")) == "customendpoint" &&
                    (toLowerASCII(name).find("zanto") != std::string::npos ||
                     std::find(names.begin(), names.end(), fingerprint(name)) != names.end());
        if (ours) continue;
      }
      kept.push_back(el);
    }
    // The record goes even when no entry matched, and saveState below persists that.
    st.forget(id);
    // A list that was already empty is not written or removed.
    if (kept.empty() && !list->empty()) {
      // Nothing but ours was in it (install made it): it goes as a whole.
      if (::unlink(chatPath->c_str()) != 0)
        return fail("remove " + *chatPath + ": " + std::strerror(errno));
      r.Written.push_back(*chatPath);
    } else if (kept.size() != list->size()) {
      if (auto w = writeJSONArray(*chatPath, kept); !w) return w;
      r.Written.push_back(*chatPath);
    }
    if (auto s = saveState(st); !s) return s;
  }
  auto settingsPath = platform::settingsPath(SettingsFile::VSCodeSettings);
  if (!settingsPath || !fileExists(*settingsPath)) return ok();
  auto s = readJSONMap(*settingsPath);
  if (!s) return std::unexpected(s.error());
  InstallState st = InstallState::load(*settingsPath);
  // created is read before forget, which may drop the record holding it.
  const bool created = st.created();
  bool changed = false;
  if (st.has(id)) {
    changed = undoTracked(*s, st, id);
    st.forget(id);
  } else if (auto* l = s->if_contains("github.copilot.chat.customOAIModels"); l && l->is_object()) {
    // An install from before the state file: its members are named zanto/….
    auto& models = l->as_object();
    for (auto it = models.begin(); it != models.end();) {
      if (toLowerASCII(std::string(it->key())).starts_with("zanto/")) {
        it = models.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
    if (models.empty()) s->erase("github.copilot.chat.customOAIModels");
  }
  // The settings file is removed only when the install created it and nothing else remains; any
  // other change is a rewrite.
  if (changed && created && s->empty()) {
    removedFile(*settingsPath, r);  // the install made it
  } else if (changed) {
    if (auto w = writeJSONMap(*settingsPath, *s); !w) return w;
    r.Written.push_back(*settingsPath);
  }
  return saveState(st);
}

Result<InstallResult> installCopilot(const InstallOptions& o) {
  // Standalone install keys its state records under "copilot", which uninstallCopilot undoes.
  return installCopilotFor(o, "copilot");
}

Result<InstallResult> installCopilotFor(const InstallOptions& o, std::string_view id) {
  // ID is always "copilot"; id only keys the state records, so another integration can own the
  // entries.
  InstallResult r{.ID = "copilot"};
  auto chatPath = platform::settingsPath(SettingsFile::VSCodeChatModels);
  if (!chatPath) return std::unexpected(chatPath.error());
  // Both files are read and worked out before either is written: a settings
  // file that does not parse leaves the key nowhere.
  auto list = readJSONArray(*chatPath);
  if (!list) return std::unexpected(list.error());
  // A missing chat file gives empty text, so renderJSON starts from nothing.
  auto chatText = fileExists(*chatPath) ? readTextFile(*chatPath) : Result<std::string>("");
  if (!chatText) return std::unexpected(chatText.error());
  FileChanges ch;
  ch.put(*chatPath, renderJSON(*chatText, json::value(upsertCopilotCustomEndpoint(*list, o))));
  InstallState chatState = InstallState::load(*chatPath);
  // The recorded display name is what undoCopilot later compares with fingerprint(name) to
  // recognise the endpoint.
  chatState.record(id, {"name"}, std::nullopt, o.DisplayName, true);
  ch.state(chatState);

  const std::string model = o.ClientModel();
  // A settings path that does not resolve skips this part without error; the chat file is still
  // written.
  if (auto settingsPath = platform::settingsPath(SettingsFile::VSCodeSettings)) {
    auto s = readJSONMap(*settingsPath);
    if (!s) return std::unexpected(s.error());
    auto text = fileExists(*settingsPath) ? readTextFile(*settingsPath) : Result<std::string>("");
    if (!text) return std::unexpected(text.error());
    InstallState st = InstallState::load(*settingsPath);
    if (!fileExists(*settingsPath)) st.markCreated();
    // A non-object value there would block nesting the model beneath it, so it is removed first.
    if (auto* l = s->if_contains("github.copilot.chat.customOAIModels"); l && !l->is_object())
      s->erase("github.copilot.chat.customOAIModels");
    // The model id becomes a member of customOAIModels: model "m" goes under customOAIModels["m"],
    // owned so uninstall removes it even if edited.
    setTracked(*s, st, id, {"github.copilot.chat.customOAIModels", model},
               json::object{
                   {"name", o.DisplayName + " · " + model},
                   {"url", editors::chatCompletionsURL(o.BaseURL)},
                   {"toolCalling", true},
                   {"vision", true},
                   {"requiresAPIKey", true},
               },
               true);
    ch.put(*settingsPath, renderJSON(*text, json::value(std::move(*s))));
    ch.state(st);
  }
  // One commit writes the chat file, the settings file and both states together.
  if (auto c = ch.commit(r); !c) return std::unexpected(c.error());

  r.Notes.push_back("VS Code Copilot Chat: model " + model + " registered under " + o.DisplayName +
                    " (Custom Endpoint).");
  r.Notes.push_back("Reload VS Code (Developer: Reload Window), pick " + model + " in Chat.");
  r.Notes.push_back(
      "If you still see invalid consumer key: Chat → Manage Models → Zanto AI Gateway → paste "
      "zt_ai_…");
  r.Notes.push_back(
      "Inline Copilot completions still use GitHub; this wires Chat / agent models only.");
  return r;
}

Result<InstallResult> uninstallCopilot() {
  const std::string_view id = "copilot";
  InstallResult r{.ID = "copilot"};
  // Fails early when the home directory cannot be resolved.
  auto h = platform::home();
  if (!h) return std::unexpected(h.error());
  // Older Copilot builds read these; they are only pointed out, never edited.
  for (const char* rel :
       {".vscode/chat-models.json", "Library/Application Support/Code/User/chat-models.json"}) {
    auto path = homePath(rel);
    if (!path) continue;
    // An unreadable or missing file is skipped; only a file mentioning the gateway gets a note.
    auto text = readTextFile(*path);
    if (text && (text->find("zanto") != std::string::npos ||
                 text->find("Zanto AI Gateway") != std::string::npos))
      r.Notes.push_back("edit " + *path + " and remove the Zanto model entry");
  }
  if (auto st = editors::undoCopilot(r, id); !st) return std::unexpected(st.error());
  r.Notes.push_back("reload VS Code after removing Copilot custom model entries");
  return r;
}

Result<InstallResult> installContinue(const InstallOptions& o, std::string_view id) {
  InstallResult r{.ID = std::string(id)};
  auto path = homePath(kContinueConfig);
  if (!path) return std::unexpected(path.error());
  const std::string model = o.ClientModel();
  auto st = editors::mergeJSONFile(*path, r, [&](json::object& cfg) {
    // Ours goes first so Continue picks it by default; an earlier entry of
    // ours (same title or same gateway) is replaced rather than repeated.
    json::array models{json::object{
        {"title", o.DisplayName},
        {"provider", "openai"},
        {"model", model},
        {"apiBase", o.BaseURL},
        {"apiKey", o.APIKey},
        {"capabilities", json::array{"tool_use", "image_input"}},
    }};
    // Example: old models [{title:"D"}, {apiBase:B}, {title:"x"}] with DisplayName D and BaseURL B
    // become [ours, {title:"x"}]; non-object entries are kept.
    if (const json::value* old = member(cfg, "models"); old && old->is_array()) {
      for (const auto& m : old->as_array()) {
        if (m.is_object()) {
          const auto& mo = m.as_object();
          if (asString(member(mo, "title")) == o.DisplayName ||
              asString(member(mo, "apiBase")) == o.BaseURL)
            continue;
        }
        models.push_back(m);
      }
    }
    cfg["models"] = std::move(models);
  });
  if (!st) return std::unexpected(st.error());

  std::vector<std::string> continueNotes = {
      "Continue model " + goQuote(o.DisplayName) + " → " + model + " (" + o.BaseURL + ")",
      "Reload the Continue extension / window if the model list is stale."};
  // For JetBrains the two plugin notes come first; every id gets continueNotes after them.
  if (id == "jetbrains") {
    r.Notes = {"JetBrains IDEs use the Continue plugin — this writes ~/.continue/config.json.",
               "Install the Continue plugin from the JetBrains Marketplace, then reload."};
  }
  r.Notes.insert(r.Notes.end(), continueNotes.begin(), continueNotes.end());
  return r;
}

// Unlike install, no backup is made before writing; id only sets r.ID.
Result<InstallResult> uninstallContinue(std::string_view id) {
  InstallResult r{.ID = std::string(id)};
  auto path = homePath(kContinueConfig);
  if (!path) return std::unexpected(path.error());
  auto cfg = readJSONMap(*path);
  if (!cfg) return std::unexpected(cfg.error());
  json::value* models = cfg->if_contains("models");
  // A config without a non-empty models array is left alone and nothing is reported.
  if (!models || !models->is_array() || models->as_array().empty()) return r;

  // Entries are recognised by their title only: one the user renamed is theirs.
  json::array kept;
  bool dropped = false;
  for (const auto& m : models->as_array()) {
    if (m.is_object()) {
      std::string title = asString(member(m.as_object(), "title"));
      // Matched by title only: the default display name exactly, or any title containing "zanto"
      // lowercased.
      if (title == kDefaultDisplayName || toLowerASCII(title).find("zanto") != std::string::npos) {
        dropped = true;
        continue;
      }
    }
    kept.push_back(m);
  }
  // The file is rewritten only when at least one entry was dropped.
  if (!dropped) return r;
  *models = std::move(kept);
  if (auto w = writeJSONMap(*path, *cfg); !w) return std::unexpected(w.error());
  r.Written.push_back(*path);
  return r;
}

}  // namespace zanto::integrations
