#pragma once
// What the integrations need from the operating system, in one place: the
// home directory, the editors' settings paths, the process table (is an
// editor running, quit it, start it), the browser opener and the path of the
// running program. On Windows the Windows layout and commands (APPDATA,
// tasklist, taskkill, cmd /C start, rundll32); on Linux the XDG layout, /proc,
// signals and xdg-open; on macOS Application Support, pgrep/pkill/open.
//
// Tests never look at or kill real processes: they install Hooks that stand
// in for the process table and the command runner.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zanto::platform {

// The user's home directory ($HOME, else the password database);
// "cannot resolve home directory" when neither gives one.
Result<std::string> home();

enum class SettingsFile {
  VSCodeSettings,    // Code/User/settings.json
  VSCodeChatModels,  // Code/User/chatLanguageModels.json
  CursorSettings,    // Cursor/User/settings.json
  CursorStateDB,     // Cursor/User/globalStorage/state.vscdb
  TraeSettings,      // Trae/User/settings.json
  WindsurfSettings,  // Windsurf/User/settings.json
  ZedSettings,       // Zed/settings.json (Windows), zed/settings.json (XDG)
};

// With APPDATA set: the Windows layout under it. Otherwise the editors' own
// locations: $XDG_CONFIG_HOME (default ~/.config) on Linux, ~/Library/
// Application Support on macOS (Zed: ~/.config/zed/settings.json). Requires
// home() first; "APPDATA is not set" when no layout applies.
Result<std::string> settingsPath(SettingsFile f);

// A running process whose image name is `name` (case-insensitive, ".exe"
// ignored; on Windows the tasklist output holds "<name>.exe").
bool processRunning(std::string_view name);
// Forcibly ends every process with that image name (taskkill /IM <name>.exe /F).
Status killProcess(std::string_view name);
// Starts a desktop application without waiting (cmd /C start "" <App>, or
// the lower-cased program name on Linux, open -a on macOS).
Status startApplication(std::string_view app);
// Opens a URL in the user's browser; failures are the caller's to ignore.
Status openBrowser(std::string_view url);
// The absolute path of the running program; empty when unknown.
std::string selfExePath();

// Stand-ins for tests. Unset members fall back to the real system.
struct Hooks {
  // Image names of the running processes.
  std::function<std::vector<std::string>()> processNames;
  // Runs a command (argv), waiting for it when `wait` is true.
  std::function<Status(const std::vector<std::string>& argv, bool wait)> run;
  // Forcibly ends the processes with that image name. While any hook is
  // installed and this one is not, killProcess touches no real process.
  std::function<Status(std::string_view name)> kill;
};
void setHooks(Hooks hooks);  // tests only; {} restores the real system

}  // namespace zanto::platform
