// The setup script and the one-line commands the admin API hands out, and the
// key prompt of `plugin install`.

#include <istream>
#include <ostream>

#include "common/strings.hpp"
#include "integrations/integrations.hpp"

namespace zanto::integrations {

namespace {

// Longer than any key; a line past it is not a key and must not fill memory.
constexpr size_t kMaxKeyLine = 64 * 1024;

}  // namespace

// Wraps s in single quotes, where the shell expands nothing, and writes each embedded quote as
// '"'"' (close, a double-quoted quote, reopen): it's becomes 'it'"'"'s'.
std::string shellSingleQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

Result<InstallOptions> ResolveAPIKey(InstallOptions opts, std::istream& in, std::ostream& err) {
  opts.normalize();
  // A real key already in the options skips the prompt; an empty or placeholder one is asked for
  // on err.
  if (!keyMissing(opts.APIKey)) return opts;
  err << "Consumer API key (zt_ai_\u2026): " << std::flush;
  std::string line;
  for (;;) {
    // Reads one character at a time so the cap below is checked before the line grows.
    int c = in.get();
    if (c == std::char_traits<char>::eof()) {
      // End of input before the line feed counts as a failed read.
      if (in.bad()) return fail("reading api key: read error");
      return fail("reading api key: EOF");
    }
    if (c == '\n') break;
    // The line may hold at most kMaxKeyLine characters before its line feed.
    if (line.size() >= kMaxKeyLine) return fail("reading api key: line too long");
    line.push_back(static_cast<char>(c));
  }
  std::string key(trimSpace(line));
  // A line of only white space counts as no key.
  if (key.empty()) return fail("consumer API key is required");
  opts.APIKey = std::move(key);
  return opts;
}

Result<std::string> Script(std::string_view id, InstallOptions opts) {
  opts.normalize();
  // Checked after normalize, so values of only spaces fail here too.
  if (opts.BaseURL.empty()) return fail("--base is required");
  if (opts.GatewayModel.empty()) return fail("--model is required");
  auto [info, found] = Get(id);
  if (!found) return fail("unknown plugin " + quote(id));

  std::string s;
  s += "#!/usr/bin/env bash\n";
  s += "set -euo pipefail\n";
  s += "# Zanto AI \u00b7 " + info.Name + " setup\n";
  s += "# Configures " + info.Name + " to use your organization's Zanto AI Gateway.\n";
  s += "# Asks for your consumer API key at runtime \u2014 the key is never embedded in this "
       "file.\n";
  s += "\n";
  // Values are single-quoted so quotes, $ or backquotes in them reach the variables literally.
  s += "BASE=" + shellSingleQuote(opts.BaseURL) + "\n";
  s += "MODEL=" + shellSingleQuote(opts.GatewayModel) + "\n";
  s += "NAME=" + shellSingleQuote(opts.DisplayName) + "\n";
  s += "PLUGIN=" + std::string(id) + "\n";
  s += "\n";
  s += "if ! command -v zanto-ai >/dev/null 2>&1; then\n";
  s += "  echo \"zanto-ai CLI not found in PATH.\" >&2\n";
  s += "  echo \"Install the CLI (see your gateway portal \u2192 Plugins \u2192 Install the CLI), "
       "then "
       "re-run this script.\" >&2\n";
  s += "  exit 1\n";
  s += "fi\n";
  // The key reaches zanto-ai through its environment, never its command line,
  // where every local user could read it.
  s += "KEY=\"${ZANTO_AI_KEY:-}\"\n";
  // The prompt runs only when ZANTO_AI_KEY was empty or unset; the :- default above keeps set -u
  // from aborting on an unset one.
  s += "if [[ -z \"$KEY\" ]]; then\n";
  s += "  printf \"Consumer API key (zt_ai_\u2026): \"\n";
  s += "  # -s hides input; works on bash without requiring stty. Run as curl \u2026 | bash,\n";
  s += "  # standard input is this script itself, so the key comes from the terminal.\n";
  // When bash reads the script from a pipe, BASH_SOURCE[0] is empty and the key is read from
  // /dev/tty; a script run from a file reads its own standard input.
  s += "  if [[ -n \"${BASH_SOURCE[0]:-}\" ]]; then\n";
  // || true keeps set -e from ending the script on a failed read, so the empty-key message below
  // is shown instead.
  s += "    read -r -s KEY || true\n";
  s += "  else\n";
  s += "    read -r -s KEY </dev/tty || true\n";
  s += "  fi\n";
  // read -s swallows the echoed Enter, so the newline is printed by hand.
  s += "  printf \"\\n\"\n";
  s += "fi\n";
  s += "if [[ -z \"${KEY:-}\" ]]; then\n";
  s += "  echo \"A consumer API key is required. Create one in the portal under Consumers.\" >&2\n";
  s += "  exit 1\n";
  s += "fi\n";
  // Exported so the zanto-ai child process inherits the key.
  s += "export ZANTO_AI_KEY=\"$KEY\"\n";
  s += "zanto-ai plugin install \"$PLUGIN\" --base \"$BASE\" --model \"$MODEL\" --name \"$NAME\"\n";
  s += "# Cursor keeps its model picker in state.vscdb, which may only be updated while\n";
  s += "# Cursor is quit: fix-cursor quits it, registers the model and reopens it.\n";
  s += "if [[ \"$PLUGIN\" == \"cursor\" ]]; then\n";
  s += "  echo\n";
  s += "  echo \"Registering model in Cursor Models picker (may quit & reopen Cursor)\u2026\"\n";
  s += "  zanto-ai plugin fix-cursor --relaunch --base \"$BASE\" --model \"$MODEL\" --name "
       "\"$NAME\"\n";
  s += "  echo\n";
  s += "  echo \"If Cursor asks for an OpenAI API Key, paste the same zt_ai_\u2026 once.\"\n";
  // ${MODEL#zanto/} drops one leading zanto/, so gpt-4o and zanto/gpt-4o both print as
  // zanto/gpt-4o.
  s += "  echo \"Then pick model: zanto/${MODEL#zanto/}\"\n";
  s += "fi\n";
  return s;
}

std::string InstallCommand(std::string_view id, InstallOptions opts) {
  opts.normalize();
  std::string s = "zanto-ai plugin install " + std::string(id);
  s += " --base " + shellSingleQuote(opts.BaseURL);
  s += " --model " + shellSingleQuote(opts.GatewayModel);
  // The key goes into the command only when it is real, and the name only when it differs from the
  // default.
  if (!keyMissing(opts.APIKey)) s += " --key " + shellSingleQuote(opts.APIKey);
  if (opts.DisplayName != kDefaultDisplayName) s += " --name " + shellSingleQuote(opts.DisplayName);
  return s;
}

std::string UninstallCommand(std::string_view id) {
  return "zanto-ai plugin uninstall " + std::string(id);
}

}  // namespace zanto::integrations
