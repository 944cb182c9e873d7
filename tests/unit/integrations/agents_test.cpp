// Agent-CLI integrations against a temporary HOME: the exact files (golden),
// merging into existing client files, backups, uninstall, and bad input.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "integrations/agents_text.hpp"
#include "integrations/files.hpp"
#include "integrations/integrations.hpp"
#include "json/json.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace zanto::integrations {
namespace {

namespace fs = std::filesystem;
using testing::fileMode;
using testing::readFile;
using testing::TempHome;

const std::string kKey = "zt_ai_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Lists the backups made for path: entries in the same directory whose name starts with the file
// name plus ".zanto-bak.", so settings.json matches settings.json.zanto-bak.<anything>. Order
// follows directory iteration and is unspecified, so callers check the size or clear them rather
// than rely on position.
std::vector<std::string> backupsOf(const std::string& path) {
  std::vector<std::string> out;
  const fs::path p(path);
  // A missing directory yields an empty list instead of letting directory_iterator throw, so a
  // path that was never created can be checked.
  if (!fs::exists(p.parent_path())) return out;
  for (const auto& e : fs::directory_iterator(p.parent_path()))
    if (e.path().filename().string().starts_with(p.filename().string() + ".zanto-bak."))
      out.push_back(e.path().string());
  return out;
}

// Compares a written file with its golden copy; ZANTO_UPDATE_GOLDEN=1 rewrites
// the golden copy instead (check it by eye before committing).
void expectGolden(const std::string& written, const std::string& golden) {
  // The golden copy is looked up, and in update mode written, under the source tree rooted at
  // ZANTO_SOURCE_DIR.
  const std::string path =
      std::string(ZANTO_SOURCE_DIR) + "/tests/unit/integrations/golden/agents/" + golden;
  const std::string got = readFile(written);
  // Only the exact value "1" switches to update mode; any other value, or none, compares.
  if (const char* u = std::getenv("ZANTO_UPDATE_GOLDEN"); u && std::string(u) == "1") {
    fs::create_directories(fs::path(path).parent_path());
    // Update mode writes the bytes in binary mode and returns with no assertion, so a regenerating
    // run passes whatever was written.
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  // ASSERT here returns from expectGolden only; the calling test goes on with its remaining
  // checks.
  ASSERT_TRUE(fs::exists(path)) << "no golden file " << path
                                << " (ZANTO_UPDATE_GOLDEN=1 writes it)";
  EXPECT_EQ(got, readFile(path)) << written << " differs from " << path;
}

// Runs every test under its own HOME, with no XDG or APPDATA from outside.
class AgentsTest : public ::testing::Test {
 protected:
  // Absolute path under the temporary HOME; rel has no leading slash, as in
  // home(".codex/config.toml").
  std::string home(const std::string& rel) const { return tmp_.path() + "/" + rel; }
  // Writes content to rel under the temporary HOME and returns the path TempHome::write gives
  // back, which tests compare with the paths Install and Uninstall report.
  std::string put(const std::string& rel, const std::string& content) const {
    return tmp_.write(rel, content);
  }

  // The default model and loopback URL ending in /v1 are the values the notes and golden files of
  // FreshInstallsWriteTheExactFiles expect, so changing these defaults changes those expectations.
  static InstallOptions opts(std::string model = "gpt-4o",
                             std::string base = "http://127.0.0.1:8088/v1") {
    // Designated initializers must follow declaration order; fields not named, such as
    // DisplayName, keep their defaults.
    return InstallOptions{
        .BaseURL = std::move(base), .APIKey = kKey, .GatewayModel = std::move(model)};
  }
  // A failed Install is recorded as a non-fatal failure carrying its message, and an empty
  // InstallResult is returned so the test continues and its later checks fail visibly.
  InstallResult install(const std::string& id, const InstallOptions& o) {
    auto r = Install(id, o);
    // The ternary keeps error() from being called on a success value.
    EXPECT_TRUE(r.has_value()) << id << ": " << (r ? "" : r.error().message);
    return r.value_or(InstallResult{});
  }
  InstallResult install(const std::string& id) { return install(id, opts()); }
  // Same wrapping as install, for Uninstall.
  InstallResult uninstall(const std::string& id) {
    auto r = Uninstall(id);
    EXPECT_TRUE(r.has_value()) << id << ": " << (r ? "" : r.error().message);
    return r.value_or(InstallResult{});
  }
  // Parses a home-relative file with the project's json::parse; a parse failure or a non-object
  // top level is a non-fatal failure and yields an empty object, whose operator[] lookups then
  // give null.
  boost::json::object readJSON(const std::string& rel) const {
    auto v = json::parse(readFile(home(rel)));
    EXPECT_TRUE(v && v->is_object()) << rel;
    return v && v->is_object() ? v->as_object() : boost::json::object{};
  }

  // Owns the temporary HOME; every path built by home() and put() lies under tmp_.path().
  TempHome tmp_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// ---- what a fresh install writes ---------------------------------------------

TEST_F(AgentsTest, FreshInstallsWriteTheExactFiles) {
  // files lists each path in the order Install is expected to report it in Written, because the
  // vectors are compared whole.
  struct Case {
    std::string id;
    std::vector<std::pair<std::string, std::string>> files;  // home-relative path, golden name
    std::vector<std::string> notes;
  };
  // Notes are compared as whole vectors, so every string, including punctuation and the expanded
  // URL and model, must match exactly.
  const std::vector<Case> cases = {
      {"claude-code",
       {{".config/zanto/claude-code.env", "claude-code.env"},
        {".claude/settings.json", "claude-settings.json"}},
       {"Claude Code model is zanto/gpt-4o (zanto/ prefix required).",
        "Or: set -a; source ~/.config/zanto/claude-code.env; set +a; claude --model zanto/gpt-4o "
        "-p \"ping\"",
        "ANTHROPIC_BASE_URL is http://127.0.0.1:8088 (no /v1 suffix)."}},
      {"codex",
       {{".codex/config.toml", "codex-config.toml"}, {".codex/zanto.env", "codex-zanto.env"}},
       {"Source ~/.codex/zanto.env before running the Codex CLI.",
        "Confirm your Codex build supports custom model_providers in config.toml."}},
      {"aider",
       {{".aider.conf.yml", "aider.conf.yml"}},
       {"Run `aider` — it will use openai/gpt-4o via Zanto AI Gateway."}},
      {"goose",
       {{".config/goose/config.yaml", "goose-config.yaml"}},
       {"Restart goose / your session after config changes."}},
      {"opencode",
       {{".config/opencode/opencode.json", "opencode.json"}},
       {"OpenCode model id: zanto/gpt-4o (provider \"Zanto AI Gateway\")",
        "Run `opencode` and select Zanto AI Gateway / zanto/gpt-4o if it is not already default."}},
      {"antigravity",
       {{".config/zanto/antigravity.env", "antigravity.env"},
        {".config/zanto/antigravity.json", "antigravity.json"}},
       {"Source ~/.config/zanto/antigravity.env before launching Antigravity.",
        "In Antigravity settings, set the OpenAI-compatible Base URL to http://127.0.0.1:8088/v1 "
        "and model "
        "zanto/gpt-4o."}},
  };
  // All six integrations install into the same HOME within this one test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    InstallResult r = install(c.id);
    EXPECT_EQ(r.ID, c.id);
    std::vector<std::string> want;
    for (const auto& [rel, golden] : c.files) {
      want.push_back(home(rel));
      expectGolden(home(rel), golden);
      // Each written file is expected at mode 0600, read and write for the owner only.
      EXPECT_EQ(fileMode(home(rel)), 0600u) << rel;
    }
    EXPECT_EQ(r.Written, want);
    EXPECT_EQ(r.Notes, c.notes);
    EXPECT_TRUE(r.Backups.empty()) << "nothing existed to back up";
  }
}

TEST_F(AgentsTest, ClaudeCodeBaseAndModelForms) {
  struct Case {
    std::string base, model, wantBase, wantModel;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8088/v1", "claude-sonnet", "http://127.0.0.1:8088", "zanto/claude-sonnet"},
      {"http://127.0.0.1:8088/V1", "zanto/claude-sonnet", "http://127.0.0.1:8088/V1",
       "zanto/claude-sonnet"},
      {"http://127.0.0.1:8088", "ZANTO/claude-sonnet", "http://127.0.0.1:8088",
       "zanto/claude-sonnet"},
      {" http://gw.example/v1/// ", "zanto-ai/x", "http://gw.example", "zanto/x"},
  };
  // Each case installs over the previous one's files in the same HOME; the searches include the
  // closing quote and newline so a longer value sharing the wanted prefix does not match.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.model);
    install("claude-code", opts(c.model, c.base));
    const std::string env = readFile(home(".config/zanto/claude-code.env"));
    EXPECT_NE(env.find("export ANTHROPIC_BASE_URL=\"" + c.wantBase + "\"\n"), std::string::npos)
        << env;
    EXPECT_NE(env.find("export ANTHROPIC_MODEL=\"" + c.wantModel + "\"\n"), std::string::npos)
        << env;
    EXPECT_NE(env.find("export ANTHROPIC_SMALL_FAST_MODEL=\"" + c.wantModel + "\"\n"),
              std::string::npos)
        << env;
    // settings.json carries the model both at the top level and in env, which also holds the base
    // URL.
    auto s = readJSON(".claude/settings.json");
    EXPECT_EQ(s["model"], boost::json::value(c.wantModel));
    EXPECT_EQ(s["env"].at("ANTHROPIC_BASE_URL"), boost::json::value(c.wantBase));
    // All five model variables are expected to carry the same prefixed model.
    for (const char* k :
         {"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
          "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_SMALL_FAST_MODEL"})
      EXPECT_EQ(s["env"].at(k), boost::json::value(c.wantModel)) << k;
  }
}

// ---- merging, backups and uninstall of Claude Code's settings ---------------------

TEST_F(AgentsTest, ClaudeCodeKeepsForeignSettingsAndUninstallTakesOnlyItsOwn) {
  // User content the install must keep: permissions, a proxy variable, the user's own
  // ANTHROPIC_MODEL "old" and model "claude-opus", both of which the install overrides.
  const std::string before =
      "{\"permissions\": {\"allow\": [\"Bash(ls)\"]}, \"env\": {\"HTTP_PROXY\": "
      "\"http://proxy:3128\", "
      "\"ANTHROPIC_MODEL\": \"old\"}, \"theme\": \"dark\", \"model\": \"claude-opus\"}";
  const std::string path = put(".claude/settings.json", before);

  InstallResult r = install("claude-code");
  // Exactly one backup is expected, byte-identical to the original, at mode 0600 and named after
  // the settings path.
  ASSERT_EQ(r.Backups.size(), 1u);
  EXPECT_EQ(readFile(r.Backups[0]), before);
  EXPECT_EQ(fileMode(r.Backups[0]), 0600u);
  EXPECT_TRUE(r.Backups[0].starts_with(path + ".zanto-bak."));
  auto s = readJSON(".claude/settings.json");
  EXPECT_EQ(s["theme"], "dark");
  EXPECT_EQ(s["permissions"].at("allow").as_array().size(), 1u);
  EXPECT_EQ(s["env"].at("HTTP_PROXY"), "http://proxy:3128");
  // Foreign keys survive the merge while model is replaced with the prefixed gateway model.
  EXPECT_EQ(s["model"], "zanto/gpt-4o");

  InstallResult u = uninstall("claude-code");
  // Written lists the removed env file first and then the rewritten settings file; order matters.
  EXPECT_EQ(u.Written, (std::vector<std::string>{home(".config/zanto/claude-code.env"), path}));
  EXPECT_EQ(u.Notes, (std::vector<std::string>{"removed " + home(".config/zanto/claude-code.env"),
                                               "stripped Zanto env/model from " + path,
                                               "Claude Code will use Anthropic defaults on next "
                                               "launch (unset ANTHROPIC_* in your shell if "
                                               "still exported)"}));
  EXPECT_FALSE(fs::exists(home(".config/zanto/claude-code.env")));
  // The user's own model and ANTHROPIC_MODEL come back; the file is as it was.
  EXPECT_EQ(readFile(path), before);
  // After uninstall no ".zanto-state" sidecar remains next to the settings file.
  EXPECT_FALSE(fs::exists(path + ".zanto-state"));
}

// Three states are run in sequence on one settings file. In the first, no install has run in this
// HOME, so the gateway env members are found by content; with all of them removed env is dropped
// and the file is written back compact.
TEST_F(AgentsTest, ClaudeCodeUninstallCases) {
  // Only the gateway's env members: env goes entirely; a model of the user's own stays.
  put(".claude/settings.json",
      "{\"model\":\"claude-opus\",\"env\":{\"ANTHROPIC_BASE_URL\":\"x\",\"ANTHROPIC_AUTH_TOKEN\":"
      "\"t\","
      "\"ANTHROPIC_DEFAULT_OPUS_MODEL\":\"zanto/a\"}}");
  uninstall("claude-code");
  EXPECT_EQ(readFile(home(".claude/settings.json")), "{\"model\":\"claude-opus\"}");

  // Nothing of ours: the file is not rewritten (its odd layout survives).
  const std::string mine = "{\"model\":   \"claude-opus\"}";
  put(".claude/settings.json", mine);
  InstallResult u = uninstall("claude-code");
  EXPECT_EQ(readFile(home(".claude/settings.json")), mine);
  EXPECT_TRUE(u.Written.empty());
  // Two notes are expected, but only the first is checked word for word.
  ASSERT_EQ(u.Notes.size(), 2u);
  EXPECT_EQ(u.Notes[0], "no Zanto keys found in " + home(".claude/settings.json"));

  // No settings file at all.
  fs::remove(home(".claude/settings.json"));
  u = uninstall("claude-code");
  // For a missing file the note names the path in its "~" form, not the expanded home path.
  EXPECT_EQ(u.Notes,
            std::vector<std::string>{"Claude settings already clean (no ~/.claude/settings.json)"});
  EXPECT_FALSE(fs::exists(home(".claude/settings.json")));
}

// Three bad inputs per JSON integration: a doubled comma, an unclosed comment, and a top-level
// array that is valid JSON but not an object. Each must fail with "parsing <path>: ".
TEST_F(AgentsTest, UnparsableJSONIsReportedBackedUpAndNotRewritten) {
  struct Case {
    std::string id, rel;
  };
  const std::vector<Case> cases = {{"claude-code", ".claude/settings.json"},
                                   {"opencode", ".config/opencode/opencode.json"}};
  for (const std::string bad : {"{\"a\": 1,,}", "{\n  /* mine\n  \"a\": 1\n}", "[]"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.id + " " + bad);
      const std::string path = put(c.rel, bad);
      // put overwrites the same path on every iteration, so earlier backups are cleared first for
      // the emptiness check below to mean anything.
      for (const auto& b : backupsOf(path)) fs::remove(b);
      auto r = Install(c.id, opts());
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().message.starts_with("parsing " + path + ": ")) << r.error().message;
      EXPECT_EQ(readFile(path), bad);
      // A failed install leaves nothing behind: no backup, no state file.
      EXPECT_TRUE(backupsOf(path).empty());
      EXPECT_FALSE(fs::exists(path + ".zanto-state"));

      // Uninstall refuses the same file with the same prefix and also leaves its bytes alone.
      auto u = Uninstall(c.id);
      ASSERT_FALSE(u.has_value());
      EXPECT_TRUE(u.error().message.starts_with("parsing " + path + ": ")) << u.error().message;
      EXPECT_EQ(readFile(path), bad);
    }
  }
}

// ---- Codex, Aider, Goose: merged TOML and YAML ----------------------------------

TEST_F(AgentsTest, CodexMergesItsProviderAndUninstallGivesTheFileBack) {
  // The user's top-level model plus a profile table carrying its own model.
  const std::string old = "model = \"o3\"\n[profiles.fast]\nmodel = \"o4-mini\"\n";
  const std::string path = put(".codex/config.toml", old);
  InstallResult r = install("codex");
  ASSERT_EQ(r.Backups.size(), 1u);
  EXPECT_EQ(readFile(r.Backups[0]), old);
  // Expected merge: the top-level model is replaced and model_provider added before the first
  // table, the profile is untouched, and the provider table is appended after a blank line.
  EXPECT_EQ(readFile(path),
            "model = \"zanto/gpt-4o\"\nmodel_provider = \"zanto\"\n[profiles.fast]\n"
            "model = \"o4-mini\"\n\n[model_providers.zanto]\nname = \"Zanto AI Gateway\"\n"
            "base_url = \"http://127.0.0.1:8088/v1\"\nenv_key = \"ZANTO_AI_KEY\"\n"
            "wire_api = \"responses\"\n");

  InstallResult u = uninstall("codex");
  EXPECT_EQ(u.Written, (std::vector<std::string>{home(".codex/zanto.env"), path}));
  EXPECT_FALSE(fs::exists(home(".codex/zanto.env")));
  EXPECT_EQ(readFile(path), old);
  EXPECT_FALSE(fs::exists(path + ".zanto-state"));
  // A second uninstall finds nothing to remove.
  u = uninstall("codex");
  // A repeated uninstall writes nothing and the file stays as the user wrote it.
  EXPECT_TRUE(u.Written.empty());
  EXPECT_EQ(readFile(path), old);
}

TEST_F(AgentsTest, AiderModelFormsAndUninstall) {
  // The model is given already prefixed; Aider gets "openai/gpt-4o", the "zanto/" prefix swapped
  // for "openai/". The leading newline ensures model is a line of its own, not the first line.
  install("aider", opts("zanto/gpt-4o"));
  EXPECT_NE(readFile(home(".aider.conf.yml")).find("\nmodel: openai/gpt-4o\n"), std::string::npos);

  InstallResult u = uninstall("aider");
  EXPECT_EQ(u.Written, std::vector<std::string>{home(".aider.conf.yml")});
  EXPECT_EQ(u.Notes, std::vector<std::string>{"removed the Zanto settings from ~/.aider.conf.yml"});
  // The file install created is deleted entirely rather than left empty.
  EXPECT_FALSE(fs::exists(home(".aider.conf.yml")));

  u = uninstall("aider");  // missing: nothing to say
  EXPECT_TRUE(u.Written.empty());
  EXPECT_TRUE(u.Notes.empty());

  // A hand-written file with no gateway settings: uninstall neither writes it nor adds a note.
  const std::string mine = "model: gpt-4o\nauto-commits: false\n";
  put(".aider.conf.yml", mine);
  u = uninstall("aider");
  EXPECT_TRUE(u.Notes.empty());
  EXPECT_TRUE(u.Written.empty());
  EXPECT_EQ(readFile(home(".aider.conf.yml")), mine);

  // Installing over the hand-written file keeps it in the backup and keeps
  // the user's own settings; a setting added later survives the uninstall,
  // the user's model comes back.
  InstallResult r = install("aider");
  ASSERT_EQ(r.Backups.size(), 1u);
  EXPECT_EQ(readFile(r.Backups[0]), mine);
  const std::string installed = readFile(home(".aider.conf.yml"));
  EXPECT_NE(installed.find("auto-commits: false\n"), std::string::npos);
  EXPECT_NE(installed.find("model: openai/gpt-4o\n"), std::string::npos);
  // Simulates the user adding a setting after the install.
  put(".aider.conf.yml", installed + "dark-mode: true\n");
  uninstall("aider");
  // Expected result: the user's original file with the added line at the end, so the model returns
  // to "gpt-4o" and only the gateway's keys go.
  EXPECT_EQ(readFile(home(".aider.conf.yml")), mine + "dark-mode: true\n");
}

// No file, a foreign provider, and a file that mentions zanto only in a comment must all count as
// nothing installed; then install and uninstall restore the exact bytes, comment included.
TEST_F(AgentsTest, GooseUninstallTakesBackOnlyItsOwnKeys) {
  EXPECT_TRUE(uninstall("goose").Notes.empty());  // no file

  const std::string other = "GOOSE_PROVIDER: anthropic\n";
  put(".config/goose/config.yaml", other);
  EXPECT_TRUE(uninstall("goose").Notes.empty());

  const std::string mentions = "GOOSE_PROVIDER: openai\n# moved from zanto last week\n";
  put(".config/goose/config.yaml", mentions);
  InstallResult u = uninstall("goose");
  EXPECT_TRUE(u.Notes.empty());
  EXPECT_TRUE(u.Written.empty());
  EXPECT_EQ(readFile(home(".config/goose/config.yaml")), mentions);

  InstallResult r = install("goose");
  ASSERT_EQ(r.Backups.size(), 1u);
  EXPECT_EQ(readFile(r.Backups[0]), mentions);
  uninstall("goose");
  EXPECT_EQ(readFile(home(".config/goose/config.yaml")), mentions);
}

// ---- OpenCode: merged JSON ---------------------------------------------------------

TEST_F(AgentsTest, OpenCodeMergesAndUninstallsItsProviderOnly) {
  // A user file with its own $schema, theme and a second provider, all of which must survive.
  const std::string before =
      "{\"$schema\": \"https://example.test/custom.json\", \"theme\": \"tokyonight\", "
      "\"provider\": {\"ollama\": "
      "{\"npm\": \"@ai-sdk/openai-compatible\", \"options\": {\"baseURL\": "
      "\"http://localhost:11434/v1\"}}}}";
  const std::string path = put(".config/opencode/opencode.json", before);
  InstallResult r = install("opencode");
  ASSERT_EQ(r.Backups.size(), 1u);
  EXPECT_EQ(readFile(r.Backups[0]), before);

  // The second install's model list holds only the new model, keyed by its bare name "llama-70b"
  // while name keeps the prefixed form, and the top-level model follows.
  install("opencode", opts("zanto/llama-70b"));  // a second install replaces the model list
  auto cfg = readJSON(".config/opencode/opencode.json");
  EXPECT_EQ(cfg["$schema"], "https://example.test/custom.json");
  EXPECT_EQ(cfg["theme"], "tokyonight");
  EXPECT_TRUE(cfg["provider"].as_object().contains("ollama"));
  const auto& models = cfg["provider"].at("zanto").at("models").as_object();
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models.at("llama-70b").at("name"), "zanto/llama-70b");
  EXPECT_EQ(cfg["model"], "zanto/llama-70b");

  // Uninstall drops model and the zanto provider, keeps the other provider and theme, rewrites
  // only this path and adds no note.
  InstallResult u = uninstall("opencode");
  EXPECT_EQ(u.Written, std::vector<std::string>{path});
  EXPECT_TRUE(u.Notes.empty());
  cfg = readJSON(".config/opencode/opencode.json");
  EXPECT_FALSE(cfg.contains("model"));
  EXPECT_EQ(cfg["provider"].as_object().size(), 1u);
  EXPECT_EQ(cfg["theme"], "tokyonight");

  // Our provider was the only one: an empty object remains. A model of the
  // user's own stays, and with nothing of ours left the file is not rewritten.
  put(".config/opencode/opencode.json",
      "{\"model\": \"anthropic/claude\", \"provider\": {\"zanto\": {}}}");
  uninstall("opencode");
  // The expected text keeps the input's spacing around colons and commas.
  EXPECT_EQ(readFile(path), "{\"model\": \"anthropic/claude\", \"provider\": {}}");
  // A capitalised "Zanto/" model is expected to be left alone and the file not rewritten.
  const std::string unchanged = "{\"model\":\"Zanto/upper-is-not-ours\"}";
  put(".config/opencode/opencode.json", unchanged);
  EXPECT_TRUE(uninstall("opencode").Written.empty());
  EXPECT_EQ(readFile(path), unchanged);
}

// A settings file the install created goes with the uninstall.
TEST_F(AgentsTest, UninstallRemovesTheFilesInstallMade) {
  // Each integration installs into an empty HOME, so its settings file is created by the install;
  // uninstall must delete it and leave no ".zanto-state" beside it.
  for (const auto& [id, rel] : std::vector<std::pair<std::string, std::string>>{
           {"claude-code", ".claude/settings.json"},
           {"opencode", ".config/opencode/opencode.json"},
           {"codex", ".codex/config.toml"},
           {"aider", ".aider.conf.yml"},
           {"goose", ".config/goose/config.yaml"}}) {
    SCOPED_TRACE(id);
    install(id);
    ASSERT_TRUE(fs::exists(home(rel)));
    uninstall(id);
    EXPECT_FALSE(fs::exists(home(rel)));
    EXPECT_FALSE(fs::exists(home(rel) + ".zanto-state"));
  }
}

// ---- Antigravity -----------------------------------------------------------------

TEST_F(AgentsTest, AntigravityUninstallKeepsTheProfile) {
  // Uninstall removes only antigravity.json; antigravity.env stays and still matches its golden
  // copy afterwards.
  install("antigravity");
  InstallResult u = uninstall("antigravity");
  EXPECT_EQ(u.Written, std::vector<std::string>{home(".config/zanto/antigravity.json")});
  EXPECT_EQ(u.Notes,
            std::vector<std::string>{
                "remove any Zanto provider entry inside Antigravity manually if still listed"});
  EXPECT_FALSE(fs::exists(home(".config/zanto/antigravity.json")));
  expectGolden(home(".config/zanto/antigravity.env"), "antigravity.env");
}

// ---- failures ---------------------------------------------------------------------

TEST_F(AgentsTest, BlockedDirectoriesFailWithTheSystemError) {
  // A regular file stands where the .config/zanto directory belongs. Install must fail with the
  // exact "mkdir <path>: not a directory" text, and settings.json must not exist, so the install
  // stopped before writing it.
  put(".config/zanto", "a file where the directory belongs");
  auto r = Install("claude-code", opts());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "mkdir " + home(".config/zanto") + ": not a directory");
  EXPECT_FALSE(fs::exists(home(".claude/settings.json")));

  // Antigravity treats its folder as best effort, but the profile itself must land.
  r = Install("antigravity", opts());
  // The same blocked .config/zanto also fails the antigravity install.
  ASSERT_FALSE(r.has_value());

  // With .codex itself a regular file, install fails and that file keeps its content.
  put(".codex", "file");
  r = Install("codex", opts());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(readFile(home(".codex")), "file");
}

// ---- values that would change the files' meaning -------------------------------

// What a shell gets from the profile, and what YAML and TOML readers get from
// the configuration files, for values with quotes, $, # and line feeds.
TEST_F(AgentsTest, OddValuesReadBackExactlyInEveryFormat) {
  // Keys with command substitution, backticks and $HOME, a quote and backslash, a line feed
  // followed by an export line, a " #" a YAML reader would take as a comment, and ": " it would
  // take as a mapping; kKey comes first as a plain baseline.
  const std::vector<std::string> keys = {kKey,
                                         "zt_ai_$(touch pwned)`id`$HOME",
                                         "zt_ai_a\"b\\c",
                                         "zt_ai_x\nexport EVIL=1",
                                         "zt_ai_# not a comment",
                                         "zt_ai_x: y"};
  // Models reuse those hazards; "true" would read as a boolean in YAML if left unquoted.
  const std::vector<std::string> models = {"gpt-4o", "m$(id)", "m\nrm -rf x", "true", "m: #x"};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Six keys against five models, so i % 5 pairs key 5 with model 0, "gpt-4o".
    InstallOptions o = opts(models[i % models.size()]);
    o.APIKey = keys[i];
    // The quote and $ in the display name test the TOML name field and the shell profiles
    // together.
    o.DisplayName = "Team \"A\" $gw";
    SCOPED_TRACE(o.APIKey + " / " + o.GatewayModel);
    // Each iteration installs all four into the same HOME, overwriting the previous iteration's
    // files.
    for (const char* id : {"claude-code", "codex", "aider", "goose"}) install(id, o);

    const std::string mark = home("pwned");
    // bash gets the two profile paths as $1 and $2, with "bash" as $0; set -a exports what they
    // assign, and four values are printed NUL-separated with EVIL defaulting to empty.
    auto sh = testing::runProcess(
        {"/bin/bash", "-c",
         "set -a; source \"$1\"; source \"$2\"; printf '%s\\0%s\\0%s\\0%s' \"$ANTHROPIC_API_KEY\" "
         "\"$ANTHROPIC_MODEL\" "
         "\"$ZANTO_AI_KEY\" \"${EVIL:-}\"",
         "bash", home(".config/zanto/claude-code.env"), home(".codex/zanto.env")},
        {.timeoutSeconds = 30});
    ASSERT_EQ(sh.status, 0) << sh.err;
    // A line feed stays escaped in a shell profile (the %q form); everything
    // printable reads back exactly, and nothing in a value runs or sets variables.
    const bool printable =
        o.APIKey.find('\n') == std::string::npos && o.GatewayModel.find('\n') == std::string::npos;
    // Iteration 2 (model with a line feed) and iteration 3 (key with a line feed) read back in
    // escaped form, so only the others expect exact values.
    if (printable)
      EXPECT_EQ(sh.out, o.APIKey + std::string(1, '\0') + o.ClientModel() + std::string(1, '\0') +
                            o.APIKey + std::string(1, '\0'));
    // With EVIL unset the fourth field is empty, so the output ends with the third NUL separator.
    EXPECT_TRUE(sh.out.ends_with(std::string(1, '\0'))) << "EVIL was set";
    EXPECT_FALSE(fs::exists(mark)) << "sourcing the profile ran a command";

    // The YAML readback checks that quoting kept every value intact and added no keys: three in
    // the Aider file, four in the Goose file.
    YAML::Node aider = YAML::LoadFile(home(".aider.conf.yml"));
    EXPECT_EQ(aider.size(), 3u);
    EXPECT_EQ(aider["openai-api-key"].as<std::string>(), o.APIKey);
    EXPECT_EQ(aider["model"].as<std::string>(), "openai/" + o.BareModel());
    YAML::Node goose = YAML::LoadFile(home(".config/goose/config.yaml"));
    EXPECT_EQ(goose.size(), 4u);
    EXPECT_EQ(goose["OPENAI_API_KEY"].as<std::string>(), o.APIKey);
    EXPECT_EQ(goose["GOOSE_MODEL"].as<std::string>(), o.ClientModel());

    // Python's tomllib reads config.toml and prints the model, provider name, base URL and
    // wire_api joined by NUL, so quoting in the TOML is checked by an independent reader.
    auto py = testing::runProcess(
        {"/usr/bin/python3", "-c",
         "import sys, tomllib; c = tomllib.load(open(sys.argv[1], 'rb')); p = "
         "c['model_providers']['zanto'];"
         "sys.stdout.write('\\0'.join([c['model'], p['name'], p['base_url'], p['wire_api']]))",
         home(".codex/config.toml")},
        {.timeoutSeconds = 30});
    ASSERT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, o.ClientModel() + std::string(1, '\0') + o.DisplayName +
                          std::string(1, '\0') + o.BaseURL + std::string(1, '\0') + "responses");
    // A line feed in the model cannot end the comment it is shown in.
    for (const std::string& line : {std::string("rm -rf x"), std::string("export EVIL=1")})
      EXPECT_EQ(readFile(home(".config/zanto/claude-code.env")).find("\n" + line),
                std::string::npos);
  }
}

// plain=true means yamlScalar must return the input unchanged; false means it must change it.
// Either way "k: " plus the result must load back as the exact input, since null, Yes, ~, numbers,
// indicators such as - and *, ": ", " #", and leading space or trailing colon would be misread
// bare.
TEST(AgentsText, YamlScalarQuotesOnlyWhatAReaderWouldMisread) {
  struct Case {
    std::string in;
    bool plain;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8088/v1", true},
      {"openai/gpt-4o", true},
      {kKey, true},
      {"zanto/x-1.5", true},
      {"", false},
      {"null", false},
      {"Yes", false},
      {"~", false},
      {"1.5", false},
      {"0x1f", false},
      {"1_000", false},
      {"-x", false},
      {"*ref", false},
      {"a: b", false},
      {"a #b", false},
      {"a\nb", false},
      {" a", false},
      {"a:", false},
      {"'q'", false},
      {"1e3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string out = agents::yamlScalar(c.in);
    // Only the fact of a change is checked, not the quoting style chosen.
    EXPECT_EQ(out == c.in, c.plain) << out;
    YAML::Node n = YAML::Load("k: " + out);
    EXPECT_EQ(n["k"].as<std::string>(), c.in);
  }
}

}  // namespace
}  // namespace zanto::integrations
