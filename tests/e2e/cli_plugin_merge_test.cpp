// `zanto-ai plugin install` and `uninstall` through the built binary on
// client files as users have them: comments, trailing commas, tables and
// keys of their own. The user's text survives the install, the uninstall
// gives the file back as it was (with edits made meanwhile), and no trace of
// the consumer key is left anywhere under HOME.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/cli_home.hpp"
#include "support/files.hpp"

namespace zanto::testing {
namespace {

namespace fs = std::filesystem;

// Distinctive enough that a plain substring search over every file under HOME (filesWithKey) finds
// any copy the install or uninstall left behind; every install passes it on the command line, so
// no prompt is involved.
const std::string kKey = "zt_ai_e2e_merge_0123456789abcdef";

// VS Code style settings with line and block comments and trailing commas, which strict JSON
// rejects; it also holds the cline.apiProvider and openai.baseUrl lines that the cline, windsurf
// and trae cases let the install rewrite.
const char* const kVSCodeSettings =
    R"x(// Place your settings in this file to overwrite the default settings
{
  "editor.fontSize": 14,
  // "editor.fontFamily": "Fira Code",
  "workbench.colorTheme": "Default Dark Modern",
  "files.exclude": {
    "**/.git": true, // hidden
  },

  /* proxy at work */
  "http.proxy": "http://proxy:3128",
  "github.copilot.chat.enterprise.url": "https://ghe.example.com",
  "openai.baseUrl": "https://api.example.com/v1",
  "cline.apiProvider": "anthropic",
}
)x";

// The long comment header and the nested language_models table with trailing commas must come
// through the Zed install line for line.
const char* const kZedSettings = R"x(// Zed settings
//
// For information on how to configure Zed, see the Zed
// documentation: https://zed.dev/docs/configuring-zed
//
// To see all of Zed's default settings without changing your
// custom settings, run `zed: open default settings` from the
// command palette (cmd-shift-p / ctrl-shift-p)
{
  "ui_font_size": 16,
  "buffer_font_size": 15,
  "theme": {
    "mode": "system",
    "light": "One Light",
    "dark": "One Dark"
  },
  // Local models first.
  "language_models": {
    "ollama": {
      "api_url": "http://localhost:11434", // default port
    },
  },
}
)x";

// Shared by the continue and jetbrains cases, which write the same path; it has a comment inside
// an array element and a whole object on one line.
const char* const kContinueConfig = R"x({
  // my models
  "models": [
    {
      "title": "Local Llama",
      "provider": "ollama",
      "model": "llama3", // fast enough
    },
  ],
  "tabAutocompleteModel": {"title": "Starcoder", "provider": "ollama", "model": "starcoder2:3b"},
  /* no telemetry */
  "allowAnonymousTelemetry": false,
}
)x";

// TOML with comments, nested tables and a profile of its own; only the top-level model line is
// listed as rewritten, so the profile's model line must stay.
const char* const kCodexConfig = R"x(# Codex settings
model = "o3"  # my default
approval_policy = "on-request"

[mcp_servers.docs]
command = "npx"
args = ["-y", "docs-mcp"]

[mcp_servers.docs.env]
TOKEN = "abc"

[profiles.fast]
model = "o4-mini"
model_reasoning_effort = "low"
)x";

// The model line is the one the aider install replaces; the list under read must survive
// unchanged.
const char* const kAiderConfig = R"x(# my aider settings
dark-mode: true
auto-commits: false
model: sonnet
read:
  - CONVENTIONS.md
)x";

// No line is listed as replaced for goose, so every line here, nested maps included, must still be
// found after the install.
const char* const kGooseConfig = R"x(extensions:
  developer:
    enabled: true
    name: developer
    type: builtin
  memory:
    enabled: false
    name: memory
    type: builtin
GOOSE_MODE: smart_approve
)x";

// Strict JSON whose env table already holds a variable of the user's own; only the model line may
// be rewritten.
const char* const kClaudeSettings = R"x({
  "model": "opus",
  "permissions": {
    "allow": ["Bash(ls)"]
  },
  "env": {
    "HTTP_PROXY": "http://proxy:3128"
  }
}
)x";

// The user's own ollama provider entry must stay beside whatever provider the install adds; only
// the model line may change.
const char* const kOpenCodeConfig = R"x({
  "$schema": "https://opencode.ai/config.json",
  "model": "anthropic/claude-sonnet-4",
  "provider": {
    "ollama": {
      "npm": "@ai-sdk/openai-compatible",
      "options": {"baseURL": "http://localhost:11434/v1"}
    }
  }
}
)x";

class CliPluginMerge : public CliHomeTest {
 protected:
  // Base, model and kKey are always given as flags, so the run never reads standard input.
  ProcessResult install(const std::string& id) {
    return runZanto({"plugin", "install", id, "--base", "http://127.0.0.1:8088/v1", "--key", kKey,
                     "--model", "gpt-4o"},
                    opts());
  }
  // Only the id is passed: anything the uninstall restores has to come from what the install kept
  // on disk.
  ProcessResult uninstall(const std::string& id) {
    return runZanto({"plugin", "uninstall", id}, opts());
  }
  std::string path(const std::string& rel) { return home_.path() + "/" + rel; }
  std::string read(const std::string& rel) { return readFile(path(rel)); }
  // Creates the parent directories first so a deep client path can be seeded into an empty HOME;
  // binary mode keeps the bytes exact for the equality checks after uninstall.
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(path(rel)).parent_path());
    std::ofstream(path(rel), std::ios::binary) << text;
  }
  // Every file under HOME that holds the key.
  std::vector<std::string> filesWithKey() {
    std::vector<std::string> out;
    // Walks everything under HOME, not only the client files, so backups, state files and scripts
    // count too; the tests expect an empty list.
    for (const auto& e : fs::recursive_directory_iterator(home_.path()))
      if (e.is_regular_file() && readFile(e.path()).find(kKey) != std::string::npos)
        out.push_back(e.path().string());
    return out;
  }
};

struct UserFile {
  std::string rel, text;
  // Compared against whole lines as getline splits them, indentation and trailing comma included,
  // e.g. `  "model": "opus",`.
  std::vector<std::string> replaced;  // the user's lines the install rewrites
};

// One plugin id with the files its install touches; an empty insert means no edit is made while
// installed.
struct Case {
  std::string id;
  std::vector<UserFile> files;
  // An edit made while installed: `insert` goes right after `anchor` in the
  // first file, and must still be there after the uninstall.
  std::string anchor, insert;
};

// The user's line, up to a trailing comma the install may add or need.
bool hasLine(const std::string& text, std::string line) {
  while (!line.empty() && (line.back() == ',' || line.back() == ' ')) line.pop_back();
  // Trailing commas and spaces are stripped first, so `  "cline.apiProvider": "anthropic",` still
  // matches whether the install added a member after it or left it last without a comma; leading
  // indentation is kept, so a re-indented line would not match.
  return text.find(line) != std::string::npos;
}

TEST_F(CliPluginMerge, UsersFilesSurviveInstallAndComeBackOnUninstall) {
  // The same VS Code settings path is seeded for the vscode, copilot and cline cases.
  const std::string vscode = ".config/Code/User/settings.json";
  const std::vector<Case> cases = {
      {"zed", {{".config/zed/settings.json", kZedSettings, {}}}, "{\n", "  \"vim_mode\": true,\n"},
      {"vscode", {{vscode, kVSCodeSettings, {}}}, "{\n", "  \"later.key\": 1,\n"},
      {"copilot", {{vscode, kVSCodeSettings, {}}}, "{\n", "  \"later.key\": 1,\n"},
      {"cline",
       {{vscode, kVSCodeSettings, {"  \"cline.apiProvider\": \"anthropic\","}},
        {".config/Cursor/User/settings.json",
         kVSCodeSettings,
         {"  \"cline.apiProvider\": \"anthropic\","}}},
       "",
       ""},
      {"continue", {{".continue/config.json", kContinueConfig, {}}}, "", ""},
      {"jetbrains", {{".continue/config.json", kContinueConfig, {}}}, "", ""},
      {"windsurf",
       {{".config/Windsurf/User/settings.json",
         kVSCodeSettings,
         {"  \"openai.baseUrl\": \"https://api.example.com/v1\","}}},
       "{\n",
       "  \"later.key\": 1,\n"},
      {"trae",
       {{".config/Trae/User/settings.json",
         kVSCodeSettings,
         {"  \"openai.baseUrl\": \"https://api.example.com/v1\","}}},
       "",
       ""},
      {"codex",
       {{".codex/config.toml", kCodexConfig, {"model = \"o3\"  # my default"}}},
       "TOKEN = \"abc\"\n",
       "\n[mcp_servers.later]\ncommand = \"later\"\n"},
      {"aider",
       {{".aider.conf.yml", kAiderConfig, {"model: sonnet"}}},
       "auto-commits: false\n",
       "cache-prompts: true\n"},
      {"goose",
       {{".config/goose/config.yaml", kGooseConfig, {}}},
       "GOOSE_MODE: smart_approve\n",
       "GOOSE_TEMPERATURE: 0.2\n"},
      {"claude-code",
       {{".claude/settings.json", kClaudeSettings, {"  \"model\": \"opus\","}}},
       "{\n",
       "  \"theme\": \"dark\",\n"},
      {"opencode",
       {{".config/opencode/opencode.json",
         kOpenCodeConfig,
         {"  \"model\": \"anthropic/claude-sonnet-4\","}}},
       "{\n",
       "  \"theme\": \"tokyonight\",\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Each case starts from an empty HOME, so files, backups or state from the previous plugin can
    // neither satisfy nor disturb this one's checks.
    fs::remove_all(home_.path());
    fs::create_directories(home_.path());
    for (const auto& f : c.files) write(f.rel, f.text);

    auto in = install(c.id);
    ASSERT_EQ(in.status, 0) << in.err << in.out;
    for (const auto& f : c.files) {
      const std::string now = read(f.rel);
      std::istringstream lines(f.text);
      // Each non-empty original line not listed in replaced must appear somewhere in the installed
      // file; order and position are not checked.
      for (std::string line; std::getline(lines, line);) {
        if (line.empty() ||
            std::find(f.replaced.begin(), f.replaced.end(), line) != f.replaced.end())
          continue;
        EXPECT_TRUE(hasLine(now, line)) << f.rel << " lost: " << line << "\n" << now;
      }
    }
    // The uninstall must give back exactly the seeded text, plus the edit made while installed.
    std::string want = c.files[0].text;
    if (!c.insert.empty()) {
      std::string now = read(c.files[0].rel);
      ASSERT_NE(now.find(c.anchor), std::string::npos) << now;
      // The same text goes after the first occurrence of the anchor in both the installed file and
      // the expected text, e.g. `"vim_mode": true,` after the first "{\n" for zed, so the
      // uninstall must keep the user's edit while dropping its own keys.
      now.insert(now.find(c.anchor) + c.anchor.size(), c.insert);
      write(c.files[0].rel, now);
      want.insert(want.find(c.anchor) + c.anchor.size(), c.insert);
    }

    auto out = uninstall(c.id);
    ASSERT_EQ(out.status, 0) << out.err << out.out;
    EXPECT_EQ(read(c.files[0].rel), want) << c.files[0].rel;
    // Files after the first get no edit and must equal their seeded text exactly.
    for (std::size_t i = 1; i < c.files.size(); ++i)
      EXPECT_EQ(read(c.files[i].rel), c.files[i].text) << c.files[i].rel;
    EXPECT_EQ(filesWithKey(), std::vector<std::string>{});
    // The .zanto-state file beside each client file must be gone once the uninstall restored it.
    for (const auto& f : c.files) EXPECT_FALSE(fs::exists(path(f.rel + ".zanto-state"))) << f.rel;
  }
}

// A settings file that cannot be read even with comments stops the Copilot
// install before anything is written: the key is nowhere on disk.
TEST_F(CliPluginMerge, FailedCopilotInstallLeavesNothingBehind) {
  // Two members with no comma between them: invalid even when comments and trailing commas are
  // accepted, so parsing fails.
  const std::string broken = "{\n  // mine\n  \"editor.fontSize\": 14\n  \"a\": 1\n}\n";
  write(".config/Code/User/settings.json", broken);
  auto r = install("copilot");
  EXPECT_EQ(r.status, 1);
  // The error starts with "parsing " and the full path of the file that could not be read.
  EXPECT_NE(r.err.find("parsing " + path(".config/Code/User/settings.json") + ": "),
            std::string::npos)
      << r.err;
  // The settings file is left byte-for-byte as the user wrote it.
  EXPECT_EQ(read(".config/Code/User/settings.json"), broken);
  EXPECT_EQ(filesWithKey(), std::vector<std::string>{});
  std::vector<std::string> files;
  // Listing every regular file shows no backup or state file was created: the seeded settings file
  // is the only one.
  for (const auto& e : fs::recursive_directory_iterator(home_.path()))
    if (e.is_regular_file()) files.push_back(e.path().string());
  EXPECT_EQ(files, std::vector<std::string>{path(".config/Code/User/settings.json")});
}

}  // namespace
}  // namespace zanto::testing
