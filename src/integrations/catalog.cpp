// The catalogue of AI clients the gateway can configure, each with what
// installs and removes it.

#include <boost/json.hpp>

#include "integrations/installers.hpp"
#include "integrations/integrations.hpp"
#include "json/json.hpp"

namespace zanto::integrations {

// Builds the catalogue once, on the first call, as a function-local static, and hands out that
// same table on every later call. Each entry pairs an Info with the callables that install and
// remove it. Entries appear here in the order Catalog lists them. The "continue" and "jetbrains"
// entries share installContinue and uninstallContinue, and each passes its own ID through a
// lambda, so both write the same ~/.continue/config.json. Adding a client means adding one entry
// here plus its two functions.
const std::vector<Plugin>& Plugins() {
  // C++ runs the initialisation of a function-local static once, even when the first calls come
  // from several threads at once.
  static const std::vector<Plugin> table = {
      {{"cursor",
        "Cursor",
        "ide",
        "Chat and agent traffic through your gateway",
        "Configures Cursor BYOK. Requires a PUBLIC HTTPS base URL (Cursor proxies via its cloud "
        "and "
        "blocks localhost). Local zanto-ai needs cloudflared/ngrok. Run from Terminal.app.",
        {"Cursor User/settings.json", "~/.cursor/zanto.env",
         "Cursor state.vscdb (URL + API key + models)"},
        {"Cursor", "Public HTTPS URL to the gateway", "Run setup from Terminal.app"},
        true},
       installCursor,
       uninstallCursor},
      {{"windsurf",
        "Windsurf",
        "ide",
        "Cascade / chat via an OpenAI-compatible endpoint",
        "Writes Windsurf user settings and an env profile for custom Base URL + model.",
        {"Windsurf User/settings.json", "~/.config/zanto/windsurf.env"},
        {"Windsurf"},
        true},
       installWindsurf,
       uninstallWindsurf},
      {{"zed",
        "Zed",
        "ide",
        "OpenAI-compatible provider in Zed Agent",
        "Adds a Zanto entry under language_models.openai_compatible. Enter the API key in "
        "Zed\u2019s "
        "provider UI.",
        {"~/.config/zed/settings.json"},
        {"Zed"},
        true},
       installZed,
       uninstallZed},
      {{"antigravity",
        "Antigravity",
        "ide",
        "Env profile for Antigravity OpenAI-compatible mode",
        "Writes a Zanto env profile and metadata you can paste into Antigravity\u2019s custom "
        "endpoint "
        "settings.",
        {"~/.config/zanto/antigravity.env", "~/.config/zanto/antigravity.json"},
        {"Antigravity"},
        true},
       installAntigravity,
       uninstallAntigravity},
      {{"vscode",
        "VS Code",
        "vscode",
        "Base profile + Continue + Copilot Chat BYOK",
        "Stores gateway defaults in VS Code settings, configures Continue when available, and "
        "registers a Copilot Chat Custom Endpoint model (chatLanguageModels.json).",
        {"VS Code User/settings.json", "~/.continue/config.json",
         "VS Code User/chatLanguageModels.json"},
        {"VS Code", "Continue and/or GitHub Copilot Chat"},
        true},
       installVSCode,
       uninstallVSCode},
      {{"copilot",
        "GitHub Copilot Chat",
        "vscode",
        "Copilot Chat BYOK Custom Endpoint \u2192 Zanto",
        "Writes VS Code User/chatLanguageModels.json (Custom Endpoint) and legacy "
        "github.copilot.chat.customOAIModels so zanto/<model> appears in the Chat model picker.",
        {"VS Code User/chatLanguageModels.json", "VS Code User/settings.json"},
        {"VS Code", "GitHub Copilot Chat"},
        true},
       installCopilot,
       uninstallCopilot},
      {{"continue",
        "Continue",
        "vscode",
        "Continue.dev model pointing at Zanto",
        "Merges an OpenAI-compatible Zanto model into ~/.continue/config.json.",
        {"~/.continue/config.json"},
        {"Continue extension"},
        true},
       [](const InstallOptions& o) { return installContinue(o, "continue"); },
       [] { return uninstallContinue("continue"); }},
      {{"cline",
        "Cline",
        "vscode",
        "Cline OpenAI-compatible provider",
        "Patches editor settings for Cline\u2019s openai-compatible provider.",
        {"VS Code or Cursor User/settings.json"},
        {"Cline extension"},
        true},
       installCline,
       uninstallCline},
      {{"roo",
        "Roo Code",
        "vscode",
        "Roo / Roo-Cline OpenAI-compatible provider",
        "Writes Roo Code openai-compatible settings in VS Code or Cursor.",
        {"VS Code or Cursor User/settings.json"},
        {"Roo Code extension"},
        true},
       installRoo,
       uninstallRoo},
      {{"kilo",
        "Kilo Code",
        "vscode",
        "Kilo Code OpenAI-compatible provider",
        "Writes Kilo Code openai-compatible settings in VS Code or Cursor.",
        {"VS Code or Cursor User/settings.json"},
        {"Kilo Code extension"},
        true},
       installKilo,
       uninstallKilo},
      {{"opencode",
        "OpenCode",
        "cli",
        "Custom OpenAI-compatible provider",
        "Installs a zanto provider into ~/.config/opencode/opencode.json.",
        {"~/.config/opencode/opencode.json"},
        {"OpenCode CLI"},
        true},
       installOpenCode,
       uninstallOpenCode},
      {{"claude-code",
        "Claude Code",
        "cli",
        "Env profile for Anthropic-compatible CLIs",
        "Writes an env file that points Anthropic/OpenAI client variables at the gateway.",
        {"~/.config/zanto/claude-code.env", "~/.claude/settings.json"},
        {"Claude Code"},
        true},
       installClaudeCode,
       uninstallClaudeCode},
      {{"aider",
        "Aider",
        "cli",
        "Pair-programming CLI via openai-api-base",
        "Writes ~/.aider.conf.yml with openai-api-base, key, and model.",
        {"~/.aider.conf.yml"},
        {"Aider"},
        true},
       installAider,
       uninstallAider},
      {{"codex",
        "Codex CLI",
        "cli",
        "OpenAI Codex CLI custom provider",
        "Writes ~/.codex/config.toml and an env file for Zanto as model_provider.",
        {"~/.codex/config.toml", "~/.codex/zanto.env"},
        {"Codex CLI"},
        true},
       installCodex,
       uninstallCodex},
      {{"goose",
        "Goose",
        "cli",
        "Block Goose OpenAI provider",
        "Writes ~/.config/goose/config.yaml for an OpenAI-compatible host.",
        {"~/.config/goose/config.yaml"},
        {"Goose"},
        true},
       installGoose,
       uninstallGoose},
      {{"jetbrains",
        "JetBrains",
        "ide",
        "Continue plugin inside IntelliJ / PyCharm / etc.",
        "Configures Continue\u2019s shared config used by the JetBrains Continue plugin.",
        {"~/.continue/config.json"},
        {"JetBrains IDE", "Continue plugin"},
        true},
       [](const InstallOptions& o) { return installContinue(o, "jetbrains"); },
       [] { return uninstallContinue("jetbrains"); }},
      {{"trae",
        "Trae",
        "ide",
        "Trae IDE OpenAI-compatible endpoint",
        "Writes Trae user settings and a Zanto env profile for custom Base URL + model.",
        {"Trae User/settings.json", "~/.config/zanto/trae.env"},
        {"Trae"},
        true},
       installTrae,
       uninstallTrae},
  };
  // The reference stays valid for the rest of the program, because the table is static and never
  // changes.
  return table;
}

// Copies each Info out of the table, in table order, and leaves the install and uninstall
// callables behind. A caller can keep or change the result without touching the shared table.
std::vector<Info> Catalog() {
  std::vector<Info> out;
  // Both calls to Plugins() return the same static table, so the reserve matches the number of
  // pushes exactly.
  out.reserve(Plugins().size());
  for (const auto& p : Plugins()) out.push_back(p.info);
  return out;
}

// Searches the table in order and compares IDs exactly, so the match is case-sensitive. For
// example, Get("cursor") finds the Cursor entry, but Get("Cursor") does not. If two entries shared
// an ID, the first one would win.
std::pair<Info, bool> Get(std::string_view id) {
  for (const auto& p : Plugins())
    if (p.info.ID == id) return {p.info, true};
  // An unknown ID is not an error here: it returns a default-built Info with false, and the caller
  // must check the flag before using the Info.
  return {Info{}, false};
}

// Writes one object with a fixed key order. The "writes" and "requires" members are always arrays,
// and an empty list comes out as [].
std::string InfoJSON(const Info& info) {
  json::Writer w;
  w.beginObject();
  w.key("id").string(info.ID);
  w.key("name").string(info.Name);
  w.key("category").string(info.Category);
  w.key("tagline").string(info.Tagline);
  w.key("description").string(info.Description);
  // Each string in Writes becomes one array element, in the order the catalogue lists it. The same
  // holds for Requires just below.
  w.key("writes").beginArray();
  for (const auto& s : info.Writes) w.string(s);
  w.endArray();
  w.key("requires").beginArray();
  for (const auto& s : info.Requires) w.string(s);
  w.endArray();
  w.key("official").boolean(info.Official);
  w.endObject();
  // Returns the finished text held by the writer. It is taken only after endObject has closed
  // every object and array opened above.
  return w.take();
}

}  // namespace zanto::integrations
