// Editor integrations against a temporary home: the exact files written
// (golden files), merging into existing settings, upserts, backups, uninstall
// and unreadable settings.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "integrations/files.hpp"
#include "integrations/installers.hpp"
#include "integrations/integrations.hpp"
#include "platform/platform.hpp"
#include "json/json.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace zanto::integrations {
namespace {

using testing::fileMode;
using testing::readFile;

namespace json = boost::json;
namespace fs = std::filesystem;

constexpr const char* kBase = "http://127.0.0.1:8088/v1";
constexpr const char* kKey = "zt_ai_0123456789abcdef";

// Creates any missing parent directories first, so a settings file can be seeded into a freshly
// wiped home. Binary mode writes the text byte for byte, which the later byte comparisons against
// seeded content rely on.
void spit(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Parses with the project's own JSON reader. On failure it records a non-fatal failure naming the
// path and returns a null value, so a following as_object() or as_array() throws and gtest reports
// that as a failure too.
json::value parsed(const std::string& path) {
  auto v = zanto::json::parse(readFile(path));
  EXPECT_TRUE(v.has_value()) << path;
  return v ? *v : json::value();
}

// Compares with tests/unit/integrations/golden/editors/<name>; with
// ZANTO_UPDATE_GOLDEN=1 the golden file is rewritten instead.
void expectGolden(const std::string& name, const std::string& actual) {
  // ZANTO_SOURCE_DIR is a compile-time macro, so golden files are read from and rewritten into the
  // source tree, not the build directory.
  std::string path =
      std::string(ZANTO_SOURCE_DIR) + "/tests/unit/integrations/golden/editors/" + name;
  const char* update = std::getenv("ZANTO_UPDATE_GOLDEN");
  // Only the exact value "1" rewrites; any other value, or none, compares.
  if (update && std::string(update) == "1") {
    spit(path, actual);
    return;
  }
  // An ASSERT inside a void helper returns only from this helper, so the calling test goes on to
  // its remaining checks.
  ASSERT_TRUE(fs::exists(path)) << "missing golden file " << path;
  EXPECT_EQ(readFile(path), actual) << "golden " << name;
}

// A temporary HOME with the XDG layout (APPDATA unset); nothing here reaches
// the process table, but the stand-ins make sure of it.
class EditorsTest : public ::testing::Test {
 protected:
  // Process listing always reports no running programs, and every command run fails with a Status.
  // An installer that looks for a running editor sees none, and nothing is ever executed.
  void SetUp() override {
    platform::setHooks({.processNames = [] { return std::vector<std::string>{}; },
                        .run = [](const std::vector<std::string>&, bool) -> Status {
                          return fail("no commands in tests");
                        }});
  }
  // Resets the hooks to their defaults so the stubs do not outlive this fixture.
  void TearDown() override { platform::setHooks({}); }

  std::string home(const std::string& rel) const { return home_ + "/" + rel; }
  // Hard-wires ~/.config, so these helpers match the installers only while APPDATA and
  // XDG_CONFIG_HOME are unset.
  std::string config(const std::string& rel) const { return home_ + "/.config/" + rel; }
  std::string vscode() const { return config("Code/User/settings.json"); }
  std::string cursor() const { return config("Cursor/User/settings.json"); }
  std::string chatModels() const { return config("Code/User/chatLanguageModels.json"); }
  std::string continueCfg() const { return home(".continue/config.json"); }

  // BaseURL gets a trailing slash added, while the tests expect kBase without it. So with kBase
  // ending in "/v1", Zed's api_url must come back as ".../v1" and Copilot's url as
  // ".../v1/chat/completions". Model "gpt-4o" shows up as "zanto/gpt-4o" in the files, and an
  // empty DisplayName yields "Zanto AI Gateway".
  static InstallOptions opts(std::string model = "gpt-4o", std::string name = "") {
    return {.BaseURL = std::string(kBase) + "/",
            .APIKey = kKey,
            .GatewayModel = std::move(model),
            .DisplayName = std::move(name)};
  }

  // On an error it records the message as a non-fatal failure and returns an empty InstallResult.
  // Later checks then fail on empty fields instead of crashing.
  InstallResult install(std::string_view id, InstallOptions o = opts()) {
    auto r = Install(id, o);
    EXPECT_TRUE(r.has_value()) << id << ": " << (r ? "" : r.error().message);
    return r ? *r : InstallResult{};
  }
  // Same pattern as install(): a failed Uninstall is recorded and an empty InstallResult is
  // returned.
  InstallResult uninstall(std::string_view id) {
    auto r = Uninstall(id);
    EXPECT_TRUE(r.has_value()) << id << ": " << (r ? "" : r.error().message);
    return r ? *r : InstallResult{};
  }

  // tmp_ must stay declared before home_, because members initialise in declaration order and
  // home_ reads tmp_.home().
  testing::TempHome tmp_{"home"};
  std::string home_ = tmp_.home();
};

// Every line, including the last, ends in a newline. An empty Notes vector gives "", so a notes
// golden file for an install with no notes is empty.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// --- Fresh installs: exact files, paths, notes, permissions ----------------

struct FreshCase {
  // The integration id passed to Install; it must also match the returned ID.
  const char* id;
  // Files in Written order (relative to HOME), each with its golden name.
  std::vector<std::pair<std::string, std::string>> files;
};

TEST_F(EditorsTest, FreshInstallWritesExactFiles) {
  const std::vector<FreshCase> cases = {
      {"cline",
       {{".config/Code/User/settings.json", "cline.settings.json"},
        {".config/Cursor/User/settings.json", "cline.settings.json"}}},
      {"roo",
       {{".config/Code/User/settings.json", "roo.settings.json"},
        {".config/Cursor/User/settings.json", "roo.settings.json"}}},
      {"kilo",
       {{".config/Code/User/settings.json", "kilo.settings.json"},
        {".config/Cursor/User/settings.json", "kilo.settings.json"}}},
      {"copilot",
       {{".config/Code/User/chatLanguageModels.json", "copilot.chatLanguageModels.json"},
        {".config/Code/User/settings.json", "copilot.settings.json"}}},
      {"vscode",
       {{".config/Code/User/settings.json", "vscode.settings.json"},
        {".continue/config.json", "continue.config.json"},
        {".config/Code/User/chatLanguageModels.json", "copilot.chatLanguageModels.json"}}},
      {"continue", {{".continue/config.json", "continue.config.json"}}},
      {"jetbrains", {{".continue/config.json", "continue.config.json"}}},
      {"trae",
       {{".config/Trae/User/settings.json", "trae.settings.json"},
        {".config/zanto/trae.env", "trae.env"}}},
      {"windsurf",
       {{".config/Windsurf/User/settings.json", "windsurf.settings.json"},
        {".config/zanto/windsurf.env", "windsurf.env"}}},
      {"zed", {{".config/zed/settings.json", "zed.settings.json"}}},
  };
  // Wipes and recreates the home for each case, so every install starts from no files at all and
  // nothing merges across cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    fs::remove_all(home_);
    fs::create_directories(home_);
    InstallResult r = install(c.id);
    EXPECT_EQ(r.ID, c.id);
    std::vector<std::string> want;
    for (const auto& [rel, golden] : c.files) want.push_back(home(rel));
    // The order of Written matters, and the paths are absolute under the temporary home.
    EXPECT_EQ(r.Written, want);
    for (const auto& [rel, golden] : c.files) {
      expectGolden(golden, readFile(home(rel)));
      // Written files must be owner read/write only, while their directories are 0755.
      EXPECT_EQ(fileMode(home(rel)), 0600u) << rel;
      EXPECT_EQ(fileMode(fs::path(home(rel)).parent_path()), 0755u) << rel;
    }
    expectGolden(std::string(c.id) + ".notes.txt", joinLines(r.Notes));
    // vscode's copilot step backs up the settings file its own first step made.
    EXPECT_EQ(r.Backups.size(), std::string(c.id) == "vscode" ? 1u : 0u);
  }
}

// Setting APPDATA moves editor settings under it, with Zed's folder spelled "Zed". The trae and
// windsurf env profiles still go to HOME/.config/zanto.
TEST_F(EditorsTest, WindowsLayoutUnderAppData) {
  std::string appdata = tmp_.file("AppData/Roaming");
  ::setenv("APPDATA", appdata.c_str(), 1);  // put back by tmp_
  struct Case {
    const char* id;
    std::vector<std::string> written;
  };
  const std::vector<Case> cases = {
      {"cline", {appdata + "/Code/User/settings.json", appdata + "/Cursor/User/settings.json"}},
      {"copilot",
       {appdata + "/Code/User/chatLanguageModels.json", appdata + "/Code/User/settings.json"}},
      {"trae", {appdata + "/Trae/User/settings.json", home(".config/zanto/trae.env")}},
      {"windsurf", {appdata + "/Windsurf/User/settings.json", home(".config/zanto/windsurf.env")}},
      {"zed", {appdata + "/Zed/settings.json"}},
  };
  // The home is not wiped between cases here, so cline and copilot both touch
  // Code/User/settings.json.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(install(c.id).Written, c.written);
  }
  // Only cline wrote Cursor's file, so it must match the same golden as the ~/.config layout: the
  // content does not depend on where the file lives.
  expectGolden("cline.settings.json", readFile(appdata + "/Cursor/User/settings.json"));
  // Proves nothing fell back to the ~/.config location.
  EXPECT_FALSE(fs::exists(config("Code")));
}

// XDG_CONFIG_HOME takes the place of ~/.config for editor settings.
TEST_F(EditorsTest, XdgConfigHomeIsHonoured) {
  std::string xdg = tmp_.file("xdg");
  ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);  // put back by tmp_
  EXPECT_EQ(install("roo").Written, (std::vector<std::string>{xdg + "/Code/User/settings.json",
                                                              xdg + "/Cursor/User/settings.json"}));
  EXPECT_EQ(install("zed").Written, std::vector<std::string>{xdg + "/zed/settings.json"});
}

// --- Merging into existing settings ------------------------------------------

// A VS Code settings file as people have them: nested objects, lists,
// numbers, unicode, characters the writer escapes, and a 1.0.
const char* kRealisticVSCode = R"({
  "editor.fontSize": 14,
  "editor.fontFamily": "'Fira Code', monospace",
  "editor.rulers": [80, 120],
  "editor.lineHeight": 1.0,
  "files.exclude": {"**/.git": true, "**/node_modules": true},
  "workbench.colorTheme": "Solarized Dark",
  "terminal.integrated.env.linux": {"PATH": "/opt/bin:${env:PATH}"},
  "[python]": {"editor.tabSize": 4, "editor.formatOnSave": true},
  "git.autofetch": false,
  "window.title": "${activeEditorShort} — <ws> & more",
  "http.proxy": null,
  "cline.apiProvider": "anthropic",
  "github.copilot.chat.customOAIModels": {
    "my-local": {"name": "Local", "url": "http://localhost:1234/v1/chat/completions", "toolCalling": false},
    "zanto/gpt-4o": {"name": "stale", "url": "http://old/v1/chat/completions"}
  },
  "zanto.openai.model": "zanto/old"
})";

TEST_F(EditorsTest, MergeKeepsForeignKeys) {
  spit(vscode(), kRealisticVSCode);
  json::object before = parsed(vscode()).as_object();
  InstallResult r = install("vscode");
  json::object after = parsed(vscode()).as_object();
  // Skips the three keys the vscode install rewrites; every other key must survive unchanged.
  for (const auto& kv : before) {
    std::string k(kv.key());
    if (k == "cline.apiProvider" || k == "github.copilot.chat.customOAIModels" ||
        k == "zanto.openai.model")
      continue;
    ASSERT_TRUE(after.contains(k)) << k;
    // Compared as numbers go through the file: 1.0 comes back as 1.
    EXPECT_EQ(zanto::json::Canonical(after.at(k)), zanto::json::Canonical(kv.value())) << k;
  }
  // Not ours to touch: the cline key only cline's install changes.
  EXPECT_EQ(after.at("cline.apiProvider"), "anthropic");
  // In the legacy map the user's own "my-local" entry is untouched, while the stale gateway entry
  // is replaced and renamed after the display name and model.
  const auto& legacy = after.at("github.copilot.chat.customOAIModels").as_object();
  EXPECT_EQ(legacy.at("my-local"), before.at("github.copilot.chat.customOAIModels").at("my-local"));
  EXPECT_EQ(legacy.at("zanto/gpt-4o").at("name"), "Zanto AI Gateway · zanto/gpt-4o");
  expectGolden("vscode.merged.settings.json", readFile(vscode()));
  // Two backups exist, one per step that touched the settings file. The first holds the seeded
  // text byte for byte, with the 1.0 intact.
  ASSERT_EQ(r.Backups.size(), 2u);
  EXPECT_EQ(readFile(r.Backups[0]), kRealisticVSCode);
}

TEST_F(EditorsTest, ClineOverwritesOnlyItsKeysInBothEditors) {
  spit(vscode(), R"({"cline.apiProvider": "anthropic", "cline.other": 3, "a": {"b": [1, 2]}})");
  spit(cursor(), R"({"cursor.general.enableShadowWorkspace": true})");
  install("cline");
  json::object v = parsed(vscode()).as_object();
  EXPECT_EQ(v.at("cline.apiProvider"), "openai-compatible");
  EXPECT_EQ(v.at("cline.other"), 3);
  EXPECT_EQ(v.at("a"), json::parse(R"({"b": [1, 2]})"));
  // The object holds six keys: the three seeded ones, with cline.apiProvider overwritten, plus
  // three more the cline install adds.
  EXPECT_EQ(v.size(), 6u);
  json::object c = parsed(cursor()).as_object();
  EXPECT_EQ(c.at("cursor.general.enableShadowWorkspace"), true);
  EXPECT_EQ(c.at("cline.openAiCompatible.modelId"), "zanto/gpt-4o");
}

// --- Copilot upserts ----------------------------------------------------------

TEST_F(EditorsTest, CopilotTakesOverOurEntryAndDropsEmptyEndpoints) {
  // The install should keep Other, the bare string and Local, and drop Leftover and Blank. A model
  // list of only a blank id and a number counts as empty, while an object with just a url does
  // not. The upper-case name with vendor openai is still taken over as ours.
  spit(chatModels(), R"([
    {"name": "Other", "vendor": "openai", "apiKey": "sk-x", "models": [{"id": "gpt-4"}]},
    "not-an-object",
    {"name": "Leftover", "vendor": "customendpoint", "models": []},
    {"name": "Blank", "vendor": "customendpoint", "models": [{"id": "  "}, 7]},
    {"name": "Local", "vendor": "customendpoint", "models": [{"url": "http://x/chat"}]},
    {"name": "ZANTO AI GATEWAY", "vendor": "openai", "extra": 1, "apiKey": "old",
     "models": [{"id": "zanto/old"}, {"name": "no id"}, {"id": "zanto/gpt-4o", "url": "stale"}, 5]}
  ])");
  install("copilot");
  json::array list = parsed(chatModels()).as_array();
  // Four items remain: Other, "not-an-object", Local, and our entry moved to the end.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].at("name"), "Other");
  EXPECT_EQ(list[1], "not-an-object");
  EXPECT_EQ(list[2].at("name"), "Local");
  const json::object& ours = list[3].as_object();
  EXPECT_EQ(ours.at("name"), "Zanto AI Gateway");
  EXPECT_EQ(ours.at("vendor"), "customendpoint");
  EXPECT_EQ(ours.at("apiType"), "chat-completions");
  EXPECT_EQ(ours.at("apiKey"), kKey);
  // Unknown fields on our old entry, such as "extra", are kept, while vendor, apiKey and apiType
  // are overwritten.
  EXPECT_EQ(ours.at("extra"), 1);
  const json::array& models = ours.at("models").as_array();
  // Inside our entry, the foreign id is kept as is, the id-less object is dropped, our model is
  // updated in place, and the number 5 stays.
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0], json::parse(R"({"id": "zanto/old"})"));
  EXPECT_EQ(models[1].at("url"), json::value(std::string(kBase) + "/chat/completions"));
  EXPECT_EQ(models[1].at("maxInputTokens"), 128000);
  EXPECT_EQ(models[2], 5);
}

// Installing the same model twice leaves one model; a new model is appended after it rather than
// replacing it.
TEST_F(EditorsTest, CopilotReinstallKeepsOneEntryPerModel) {
  install("copilot");
  install("copilot");
  install("copilot", opts("zanto/claude-3"));
  json::array list = parsed(chatModels()).as_array();
  ASSERT_EQ(list.size(), 1u);
  const json::array& models = list[0].at("models").as_array();
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].at("id"), "zanto/gpt-4o");
  EXPECT_EQ(models[1].at("id"), "zanto/claude-3");
  // A custom-endpoint entry with "zanto" in its name is ours even when renamed.
  install("copilot", opts("gpt-4o", "Team"));
  list = parsed(chatModels()).as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("name"), "Team");
  // The legacy map holds one entry per installed model, here two, each named "<display name> ·
  // <model>".
  json::object legacy = parsed(vscode()).at("github.copilot.chat.customOAIModels").as_object();
  EXPECT_EQ(legacy.size(), 2u);
  EXPECT_EQ(legacy.at("zanto/gpt-4o").at("name"), "Team · zanto/gpt-4o");
}

// A legacy value that is not an object is replaced by an object holding only our entry; other keys
// are kept.
TEST_F(EditorsTest, CopilotReplacesNonObjectLegacySetting) {
  spit(vscode(), R"({"github.copilot.chat.customOAIModels": [1], "keep": "x"})");
  install("copilot");
  json::object s = parsed(vscode()).as_object();
  EXPECT_EQ(s.at("keep"), "x");
  EXPECT_EQ(s.at("github.copilot.chat.customOAIModels").as_object().size(), 1u);
}

// --- Continue --------------------------------------------------------------

TEST_F(EditorsTest, ContinueReplacesEarlierEntriesAndPutsOursFirst) {
  // Ours are the entry titled "Zanto AI Gateway" and the "Renamed" one whose apiBase equals kBase.
  // Team gateway has another title and base, so it is kept. After two installs only one entry of
  // ours must exist, and it must be first.
  spit(continueCfg(), std::string(R"({
    "tabAutocompleteModel": {"title": "Starcoder", "provider": "ollama"},
    "models": [
      {"title": "Zanto AI Gateway", "model": "zanto/old", "apiBase": "http://old/v1"},
      {"title": "Renamed", "apiBase": ")") +
                          kBase + R"("},
      {"title": "Team gateway", "apiBase": "http://other/v1"},
      "odd",
      {"title": "Mine", "provider": "ollama"}
    ]})");
  install("continue");
  install("continue");
  json::object cfg = parsed(continueCfg()).as_object();
  EXPECT_EQ(cfg.at("tabAutocompleteModel").at("title"), "Starcoder");
  json::array models = cfg.at("models").as_array();
  // Four entries remain: ours, Team gateway, "odd" and Mine.
  ASSERT_EQ(models.size(), 4u);
  EXPECT_EQ(models[0].at("title"), "Zanto AI Gateway");
  EXPECT_EQ(models[0].at("model"), "zanto/gpt-4o");
  EXPECT_EQ(models[1].at("title"), "Team gateway");
  EXPECT_EQ(models[2], "odd");
  EXPECT_EQ(models[3].at("title"), "Mine");
}

// Uninstall matches titles containing "zanto" in any case, so "My zanto box" goes. Team gateway
// stays even though its apiBase is the gateway's, unlike install's matching.
TEST_F(EditorsTest, ContinueUninstallDropsOurTitlesOnly) {
  spit(continueCfg(), R"({"models": [
      {"title": "Zanto AI Gateway"}, {"title": "My zanto box"}, {"title": "Team gateway",
      "apiBase": "http://127.0.0.1:8088/v1"}, 3], "other": true})");
  // jetbrains shares Continue's config, so its uninstall edits that file.
  InstallResult r = uninstall("jetbrains");
  EXPECT_EQ(r.ID, "jetbrains");
  EXPECT_EQ(r.Written, std::vector<std::string>{continueCfg()});
  EXPECT_EQ(parsed(continueCfg()), json::parse(R"({"models": [{"title": "Team gateway",
                            "apiBase": "http://127.0.0.1:8088/v1"}, 3], "other": true})"));
  // Nothing of ours left: the file is not rewritten or recorded.
  std::string text = readFile(continueCfg());
  EXPECT_TRUE(uninstall("continue").Written.empty());
  EXPECT_EQ(readFile(continueCfg()), text);
}

// --- Zed -------------------------------------------------------------------

TEST_F(EditorsTest, ZedKeepsOtherProvidersAndReplacesOurs) {
  // Two installs must still leave exactly one "zanto" provider beside the user's "local" one, with
  // a single model and no API key in the file.
  std::string zed = config("zed/settings.json");
  spit(zed, R"({"theme": "One Dark", "language_models": {"anthropic": {"version": "1"},
      "openai_compatible": {"local": {"api_url": "http://localhost:1234/v1"},
      "zanto": {"api_url": "http://old/v1"}}}})");
  install("zed");
  install("zed");
  json::object s = parsed(zed).as_object();
  EXPECT_EQ(s.at("theme"), "One Dark");
  EXPECT_EQ(s.at("language_models").at("anthropic").at("version"), "1");
  const auto& compat = s.at("language_models").at("openai_compatible").as_object();
  EXPECT_EQ(compat.size(), 2u);
  EXPECT_EQ(compat.at("zanto").at("api_url"), kBase);
  EXPECT_EQ(compat.at("zanto").at("available_models").as_array().size(), 1u);
  EXPECT_EQ(readFile(zed).find(kKey), std::string::npos);
}

// Each case reseeds the same file; a null expectation means no write and no entry in Written.
TEST_F(EditorsTest, ZedUninstall) {
  std::string zed = config("zed/settings.json");
  struct Case {
    const char* name;
    const char* before;
    const char* after;  // nullptr: the file is left byte for byte and not recorded
  };
  // When "only ours" empties openai_compatible and language_models, both are removed too. An
  // openai_compatible that was already empty, with nothing of ours, is left alone.
  const std::vector<Case> cases = {
      {"no language_models", R"({"theme": "x"})", nullptr},
      {"language_models not an object", R"({"language_models": 3})", nullptr},
      {"only ours",
       R"({"theme": "x", "language_models": {"openai_compatible": {"zanto": {}, "My Zanto": {}}}})",
       R"({"theme": "x"})"},
      {"empty openai_compatible", R"({"language_models": {"openai_compatible": {}}})", nullptr},
      {"others kept",
       R"({"language_models": {"anthropic": {}, "openai_compatible": {"local": {}, "Zanto AI Gateway": {}}}})",
       R"({"language_models": {"anthropic": {}, "openai_compatible": {"local": {}}}})"},
      {"nothing of ours", R"({"language_models": {"anthropic": {}}})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(zed, c.before);
    InstallResult r = uninstall("zed");
    if (!c.after) {
      EXPECT_TRUE(r.Written.empty());
      EXPECT_EQ(readFile(zed), c.before);
    } else {
      EXPECT_EQ(r.Written, std::vector<std::string>{zed});
      EXPECT_EQ(parsed(zed), json::parse(c.after));
    }
  }
}

// --- Backups -----------------------------------------------------------------

TEST_F(EditorsTest, BackupHoldsContentFromBeforeTheChange) {
  const std::string before = "{\"a\": 1}\n";
  spit(vscode(), before);
  InstallResult r = install("kilo");
  // Only files that existed get backed up, so Cursor's new file adds none.
  ASSERT_EQ(r.Backups.size(), 1u);  // Cursor's settings did not exist: nothing to back up
  const std::string& b = r.Backups[0];
  // rfind(prefix, 0) == 0 tests that the backup path starts with the settings path.
  ASSERT_EQ(b.rfind(vscode(), 0), 0u) << b;
  // The suffix must be ".zanto-bak." followed by eight digits, a T and six digits.
  EXPECT_TRUE(
      std::regex_match(b.substr(vscode().size()), std::regex(R"(\.zanto-bak\.\d{8}T\d{6})")))
      << b;
  EXPECT_EQ(readFile(b), before);
  // The backup keeps owner-only permissions, the same as the files it copies.
  EXPECT_EQ(fileMode(b), 0600u);
}

TEST_F(EditorsTest, VSCodeBacksUpSettingsTwiceWithoutLosingTheOriginal) {
  const std::string before = R"({"user": "setting"})";
  spit(vscode(), before);
  InstallResult r = install("vscode");
  std::vector<std::string> settingsBackups;
  // Keeps only backups of the VS Code settings file, skipping any others the install made.
  for (const auto& b : r.Backups)
    if (b.rfind(vscode() + ".zanto-bak.", 0) == 0) settingsBackups.push_back(b);
  ASSERT_EQ(settingsBackups.size(), 2u);
  // The two backups of one file, taken in one run, must have different names, so the second does
  // not overwrite the first.
  EXPECT_NE(settingsBackups[0], settingsBackups[1]);
  EXPECT_EQ(readFile(settingsBackups[0]), before);
  // The second one was taken after the first step wrote the zanto.* keys.
  json::object mid = parsed(settingsBackups[1]).as_object();
  EXPECT_EQ(mid.at("zanto.openai.model"), "zanto/gpt-4o");
  EXPECT_FALSE(mid.contains("github.copilot.chat.customOAIModels"));
}

// --- Unreadable settings -------------------------------------------------------

TEST_F(EditorsTest, UnparsableSettingsAreReportedNotRewritten) {
  struct Case {
    const char* id;
    std::string file;
    const char* content;
  };
  // Inputs include valid JSON of the wrong shape (an array for settings, an object for the chat
  // model list), reported as parse errors like broken syntax. One copilot case breaks the settings
  // file rather than the chat list.
  const std::vector<Case> cases = {
      {"cline", vscode(), "{\n  /* my settings\n  \"a\": 1\n}\n"},
      {"roo", cursor(), "{\"a\": 1,,}"},
      {"vscode", vscode(), "[]"},
      {"copilot", chatModels(), "[{\"name\": \"x\"},,]"},
      {"copilot", chatModels(), "{\"not\": \"a list\"}"},
      {"copilot", vscode(), "{\"a\": 1 \"b\": 2}"},
      {"continue", continueCfg(), "{\"models\": [] /* c }"},
      {"trae", config("Trae/User/settings.json"), "{,}"},
      {"windsurf", config("Windsurf/User/settings.json"), "{'a': 1}"},
      {"zed", config("zed/settings.json"), "// Zed settings\n{\"theme\": \"x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.content);
    // Home is removed without being recreated; spit makes the directories the seed file needs.
    fs::remove_all(home_);
    spit(c.file, c.content);
    auto r = Install(c.id, opts());
    ASSERT_FALSE(r.has_value());
    // The error message must start with "parsing <path>: ", naming the file that failed.
    EXPECT_EQ(r.error().message.rfind("parsing " + c.file + ": ", 0), 0u) << r.error().message;
    EXPECT_EQ(readFile(c.file), c.content);
    // A failed install leaves nothing behind: the broken file is the only
    // file in the home, so no key, backup or state file is anywhere.
    std::vector<std::string> files;
    // Walks every regular file under home, so any stray backup, state or profile file would make
    // the list longer than one.
    for (const auto& e : fs::recursive_directory_iterator(home_))
      if (e.is_regular_file()) files.push_back(e.path().string());
    EXPECT_EQ(files, std::vector<std::string>{c.file});
  }
}

// Continue's config and the Copilot chat list are both broken, yet the vscode install still
// succeeds.
TEST_F(EditorsTest, VSCodeGoesOnWhenContinueOrCopilotFail) {
  spit(continueCfg(), "{,}");
  spit(chatModels(), "nope");
  auto r = Install("vscode", opts());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Only the VS Code settings file was written; the failing steps wrote nothing.
  EXPECT_EQ(r->Written, std::vector<std::string>{vscode()});
  // The third note must explain that Copilot was skipped, including the parse error for the chat
  // list.
  ASSERT_EQ(r->Notes.size(), 3u);
  EXPECT_EQ(r->Notes[2].rfind("Copilot BYOK skipped: parsing " + chatModels() + ": ", 0), 0u)
      << r->Notes[2];
  EXPECT_EQ(readFile(continueCfg()), "{,}");
}

// --- Profiles ----------------------------------------------------------------

TEST_F(EditorsTest, ProfileValuesSurviveBeingSourced) {
  // Values with quotes, backslashes and what a shell would expand.
  const std::string key = "zt_ai_a\"b\\c$(touch pwned)`id`$HOME";
  InstallOptions o = opts();
  o.APIKey = key;
  install("trae", o);
  std::string env = home(".config/zanto/trae.env");
  std::string cmd =
      "cd '" + tmp_.path() + "' && bash -c '. \"$0\"; printf %s \"$OPENAI_API_KEY\"' '" + env + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose returns bash's exit status; zero means sourcing and printf both succeeded.
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(out, key);
  EXPECT_FALSE(fs::exists(tmp_.file("pwned")));
}

TEST_F(EditorsTest, UnwritableProfileFailsWindsurfButNotTrae) {
  // A regular file at ~/.config/zanto blocks creating the profile directory there.
  spit(home(".config/zanto"), "a file where the directory should be");
  auto w = Install("windsurf", opts());
  EXPECT_FALSE(w.has_value());
  // The settings written with it are taken back: the key is nowhere.
  EXPECT_FALSE(fs::exists(config("Windsurf/User/settings.json")));
  // With the profile directory blocked, trae still succeeds, while windsurf above did not.
  auto t = Install("trae", opts());
  ASSERT_TRUE(t.has_value()) << t.error().message;
  // Only what was really written is reported.
  EXPECT_EQ(t->Written, std::vector<std::string>{config("Trae/User/settings.json")});
}

// --- Uninstall -------------------------------------------------------------

TEST_F(EditorsTest, UninstallRemovesWhatInstallAdded) {
  // Its nested "zanto" key must survive, so uninstall may not remove keys just because a nested
  // value mentions zanto.
  const std::string foreign = R"({"editor.fontSize": 14, "nested": {"zanto": "kept"}, "x": [1]})";
  struct Case {
    const char* id;
    std::vector<std::string> files;    // settings files seeded with foreign keys
    std::vector<std::string> removed;  // profiles deleted
  };
  const std::vector<Case> cases = {
      {"cline", {vscode(), cursor()}, {}},
      {"roo", {vscode(), cursor()}, {}},
      {"kilo", {vscode(), cursor()}, {}},
      {"trae", {config("Trae/User/settings.json")}, {home(".config/zanto/trae.env")}},
      {"windsurf", {config("Windsurf/User/settings.json")}, {home(".config/zanto/windsurf.env")}},
      {"zed", {config("zed/settings.json")}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    fs::remove_all(home_);
    for (const auto& f : c.files) spit(f, foreign);
    install(c.id);
    InstallResult r = uninstall(c.id);
    EXPECT_EQ(r.ID, c.id);
    for (const auto& f : c.files) EXPECT_EQ(parsed(f), json::parse(foreign)) << f;
    for (const auto& f : c.removed) EXPECT_FALSE(fs::exists(f)) << f;
    // Written lists deleted profiles first, then the restored settings files.
    std::vector<std::string> written = c.removed;
    written.insert(written.end(), c.files.begin(), c.files.end());
    EXPECT_EQ(r.Written, written);
    EXPECT_TRUE(r.Notes.empty());
    // Once more: nothing left to remove, nothing recorded (zed rewrites as it reads).
    if (std::string(c.id) != "zed") {
      EXPECT_TRUE(uninstall(c.id).Written.empty());
    }
  }
}

// The home starts empty; after every uninstall it must still hold no files or directories.
TEST_F(EditorsTest, UninstallWithoutInstallCreatesNothing) {
  for (const char* id : {"cline", "roo", "kilo", "vscode", "copilot", "continue", "jetbrains",
                         "trae", "windsurf", "zed"}) {
    SCOPED_TRACE(id);
    InstallResult r = uninstall(id);
    EXPECT_TRUE(r.Written.empty());
  }
  EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(EditorsTest, VSCodeUninstallTakesOutOnlyItsOwn) {
  // The user's own openai.baseUrl and cursor.openai.apiBase values must come back unchanged after
  // install and uninstall.
  const std::string before = R"({"keep": 1, "openai.baseUrl": "u", "cursor.openai.apiBase": "v"})";
  spit(vscode(), before);
  install("vscode");
  InstallResult r = uninstall("vscode");
  // Uninstall touches three files: the settings, the chat list it deletes, and Continue's config.
  EXPECT_EQ(r.Written, (std::vector<std::string>{vscode(), chatModels(), continueCfg()}));
  // The user's own openai.baseUrl and cursor key stay; no trace of the key.
  EXPECT_EQ(readFile(vscode()), before);
  EXPECT_FALSE(fs::exists(chatModels()));
  EXPECT_EQ(readFile(continueCfg()).find(kKey), std::string::npos);
}

TEST_F(EditorsTest, CopilotUninstallPointsAtOldFilesAndKeepsTheUsersSettings) {
  // Chat list files in other locations are never edited; only the ~/.vscode one holding our entry
  // gets a note.
  std::string old = home(".vscode/chat-models.json");
  spit(old, R"([{"name": "Zanto AI Gateway"}])");
  spit(home("Library/Application Support/Code/User/chat-models.json"), R"([{"name": "x"}])");
  const std::string settingsBefore = R"({"github.copilot.chat.enterprise.url": "u", "keep": true,
      "github.copilot.advanced.debug.useElectronFetch": false})";
  spit(vscode(), settingsBefore);
  install("copilot");
  std::string chat = readFile(chatModels());
  InstallResult r = uninstall("copilot");
  EXPECT_EQ(r.Written, (std::vector<std::string>{chatModels(), vscode()}));
  EXPECT_EQ(r.Notes, (std::vector<std::string>{
                         "edit " + old + " and remove the Zanto model entry",
                         "reload VS Code after removing Copilot custom model entries"}));
  // The user's own settings (enterprise URL, debug switch) stay as they were;
  // the gateway's entry, holding the key, is gone with the file install made.
  EXPECT_EQ(readFile(vscode()), settingsBefore);
  // The chat list read before uninstall held the key, so removing that file removed the key.
  EXPECT_NE(chat.find(kKey), std::string::npos);
  EXPECT_FALSE(fs::exists(chatModels()));
  EXPECT_EQ(readFile(old), R"([{"name": "Zanto AI Gateway"}])");
}

// Installing twice (a new model, say) and uninstalling once gives the user's
// file back: the second install keeps the values from before the first.
TEST_F(EditorsTest, ReinstallThenUninstallGivesTheFileBack) {
  // Holds a line comment and a trailing comma, so the settings reader accepts both, since install
  // must succeed. The file must then come back byte for byte after three installs, one with a new
  // model, and a single uninstall.
  const std::string before = R"({
  // mine
  "openai.baseUrl": "https://api.example.com/v1",
  "cline.apiProvider": "anthropic",
  "github.copilot.chat.customOAIModels": {"mine": {"name": "Mine"}},
  "language_models": {"ollama": {"api_url": "http://localhost:11434"}},
}
)";
  struct Case {
    const char* id;
    std::string file;
  };
  for (const Case& c : {Case{"copilot", vscode()}, Case{"cline", vscode()},
                        Case{"trae", config("Trae/User/settings.json")},
                        Case{"windsurf", config("Windsurf/User/settings.json")},
                        Case{"zed", config("zed/settings.json")}}) {
    SCOPED_TRACE(c.id);
    fs::remove_all(home_);
    spit(c.file, before);
    install(c.id);
    install(c.id);
    install(c.id, opts("gpt-4o-mini"));
    uninstall(c.id);
    EXPECT_EQ(readFile(c.file), before);
    // No ".zanto-state" file may remain beside the settings once uninstall has finished.
    EXPECT_FALSE(fs::exists(c.file + ".zanto-state"));
  }
}

// Settings files the install created go with the uninstall: nothing of the
// gateway is left, not even an empty object.
TEST_F(EditorsTest, UninstallRemovesTheFilesInstallMade) {
  // Each id installs into an empty home and then uninstalls; only backup files may remain.
  for (const char* id : {"copilot", "vscode", "cline", "roo", "kilo", "trae", "windsurf", "zed"}) {
    SCOPED_TRACE(id);
    fs::remove_all(home_);
    fs::create_directories(home_);
    install(id);
    uninstall(id);
    std::vector<std::string> left;
    // Backup files are skipped, because uninstall leaves them in place.
    for (const auto& e : fs::recursive_directory_iterator(home_))
      if (e.is_regular_file() && e.path().string().find(".zanto-bak.") == std::string::npos)
        left.push_back(e.path().string());
    // Continue's config keeps its (now empty) model list.
    if (std::string(id) == "vscode") std::erase(left, continueCfg());
    // Apart from backups, and Continue's config for vscode, no files may remain.
    EXPECT_EQ(left, std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace zanto::integrations
