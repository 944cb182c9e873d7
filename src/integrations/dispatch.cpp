// Install and uninstall by integration ID.

#include <functional>

#include "integrations/files.hpp"
#include "integrations/installers.hpp"

namespace zanto::integrations {

namespace {

struct Entry {
  std::string_view id;
  std::function<Result<InstallResult>(const InstallOptions&)> install;
  std::function<Result<InstallResult>()> uninstall;
};

const std::vector<Entry>& entries() {
  static const std::vector<Entry> table = {
      {"cursor", installCursor, uninstallCursor},
      {"windsurf", installWindsurf, uninstallWindsurf},
      {"zed", installZed, uninstallZed},
      {"antigravity", installAntigravity, uninstallAntigravity},
      {"vscode", installVSCode, uninstallVSCode},
      {"copilot", installCopilot, uninstallCopilot},
      {"continue", [](const InstallOptions& o) { return installContinue(o, "continue"); },
       [] { return uninstallContinue("continue"); }},
      {"cline", installCline, uninstallCline},
      {"roo", installRoo, uninstallRoo},
      {"kilo", installKilo, uninstallKilo},
      {"opencode", installOpenCode, uninstallOpenCode},
      {"claude-code", installClaudeCode, uninstallClaudeCode},
      {"aider", installAider, uninstallAider},
      {"codex", installCodex, uninstallCodex},
      {"goose", installGoose, uninstallGoose},
      {"jetbrains", [](const InstallOptions& o) { return installContinue(o, "jetbrains"); },
       [] { return uninstallContinue("jetbrains"); }},
      {"trae", installTrae, uninstallTrae},
  };
  return table;
}

const Entry* find(std::string_view id) {
  for (const auto& e : entries())
    if (e.id == id) return &e;
  return nullptr;
}

std::string unknown(std::string_view id) {
  return "unknown plugin " + goQuote(id) + " (try: zanto-ai plugin list)";
}

}  // namespace

Result<InstallResult> Install(std::string_view id, InstallOptions opts) {
  opts.normalize();
  if (auto v = opts.validate(); !v) return std::unexpected(v.error());
  if (keyMissing(opts.APIKey))
    return fail("consumer API key is required (pass --key or let the setup script prompt)");
  const Entry* e = find(id);
  if (!e || !Get(id).second) return fail(unknown(id));
  return e->install(opts);
}

Result<InstallResult> Uninstall(std::string_view id) {
  const Entry* e = find(id);
  if (!e || !Get(id).second) return fail(unknown(id));
  return e->uninstall();
}

}  // namespace zanto::integrations
