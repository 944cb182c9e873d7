#pragma once
// The installers and uninstallers of each integration, dispatched by ID from
// Install and Uninstall. Each receives normalised, validated options with a
// key present.

#include <chrono>
#include <functional>
#include <vector>

#include "integrations/integrations.hpp"

namespace zanto::integrations {

// One integration: its catalogue entry and what installs and removes it.
struct Plugin {
  Info info;
  std::function<Result<InstallResult>(const InstallOptions&)> install;
  std::function<Result<InstallResult>()> uninstall;
};
// Every integration, in catalogue order.
const std::vector<Plugin>& Plugins();

// Agent command-line tools.
Result<InstallResult> installClaudeCode(const InstallOptions& o);
Result<InstallResult> uninstallClaudeCode();
Result<InstallResult> installCodex(const InstallOptions& o);
Result<InstallResult> uninstallCodex();
Result<InstallResult> installAider(const InstallOptions& o);
Result<InstallResult> uninstallAider();
Result<InstallResult> installGoose(const InstallOptions& o);
Result<InstallResult> uninstallGoose();
Result<InstallResult> installOpenCode(const InstallOptions& o);
Result<InstallResult> uninstallOpenCode();
Result<InstallResult> installAntigravity(const InstallOptions& o);
Result<InstallResult> uninstallAntigravity();

// Editor settings.
Result<InstallResult> installWindsurf(const InstallOptions& o);
Result<InstallResult> uninstallWindsurf();
Result<InstallResult> installZed(const InstallOptions& o);
Result<InstallResult> uninstallZed();
Result<InstallResult> installVSCode(const InstallOptions& o);
Result<InstallResult> uninstallVSCode();
Result<InstallResult> installCopilot(const InstallOptions& o);
Result<InstallResult> uninstallCopilot();
// The same, its record kept under another integration's ID ("vscode").
Result<InstallResult> installCopilotFor(const InstallOptions& o, std::string_view id);
Result<InstallResult> installContinue(const InstallOptions& o,
                                      std::string_view id);  // "continue" or "jetbrains"
Result<InstallResult> uninstallContinue(std::string_view id);
Result<InstallResult> installCline(const InstallOptions& o);
Result<InstallResult> uninstallCline();
Result<InstallResult> installRoo(const InstallOptions& o);
Result<InstallResult> uninstallRoo();
Result<InstallResult> installKilo(const InstallOptions& o);
Result<InstallResult> uninstallKilo();
Result<InstallResult> installTrae(const InstallOptions& o);
Result<InstallResult> uninstallTrae();

// Cursor.
Result<InstallResult> installCursor(const InstallOptions& o);
Result<InstallResult> uninstallCursor();
Result<InstallResult> FixCursor(InstallOptions o, bool relaunch,
                                std::chrono::milliseconds waitLimit);
// ~/.cursor/zanto.json as options (for fix-cursor's completion).
Result<InstallOptions> LoadCursorProfile();
// True when Cursor's cloud cannot reach the URL: unparsable, no host,
// localhost/.local/.internal, or a loopback, private or link-local address.
bool IsPrivateHTTPBaseURL(std::string_view url);
// Cursor's state database (state.vscdb), changed only while Cursor is quit,
// each change in one transaction. The patch returns the database path; the
// clearing returns "" when there is no database (or nothing to clear).
Result<std::string> patchCursorModelState(const InstallOptions& o);
Result<std::string> clearCursorBYOKState();
// ~/.cursor/zanto-fix-cursor.sh (0700); returns its path.
Result<std::string> writeCursorFixScript(const InstallOptions& o);
// Cursor's processes, through the platform layer.
bool cursorIsRunning();
Status quitCursor();
Status waitCursorExit(std::chrono::milliseconds limit);
Status openCursor();

}  // namespace zanto::integrations
