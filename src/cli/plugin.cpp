// `zanto-ai plugin`: list the client integrations, print a setup script,
// install or uninstall one client's configuration, and fix Cursor's model
// state. Works only on the user's own files; opens no store.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cli/flags.hpp"
#include "cli/runtime.hpp"
#include "common/strings.hpp"
#include "config/config.hpp"
#include "integrations/installers.hpp"
#include "integrations/integrations.hpp"
#include "login/login.hpp"

namespace zanto::cli {
namespace {

using Args = std::vector<std::string>;
namespace ig = integrations;

Args tail(const Args& args, size_t from) {
  return from >= args.size() ? Args{} : Args(args.begin() + static_cast<long>(from), args.end());
}

template <class T>
T orDie(Result<T> r) {
  if (!r) die(r.error());
  return std::move(*r);
}

// The key travels here instead of on the command line, where every local user
// can read it (ps, /proc/<pid>/cmdline); a process's environment is its owner's.
constexpr const char* kKeyEnv = "ZANTO_AI_KEY";
// "--key -": the key is the first line of standard input.
constexpr std::string_view kKeyFromStdin = "-";
// Longer than any key; a line past it is not a key and must not fill memory.
constexpr size_t kMaxKeyLine = 64 * 1024;

// The first line of standard input, asked for with "--key -". Unlike the
// prompt, the end of input may end the line: `printf %s "$KEY" | …` works.
std::string keyFromStdin() {
  std::string line;
  for (int c; (c = std::cin.get()) != std::char_traits<char>::eof() && c != '\n';) {
    if (line.size() >= kMaxKeyLine) die("reading api key from standard input: line too long");
    line.push_back(static_cast<char>(c));
  }
  if (std::cin.bad()) die("reading api key from standard input: read error");
  std::string key(trimSpace(line));
  if (key.empty()) die("consumer API key is required (standard input held none)");
  return key;
}

// --key as given, its "-" form read from standard input, or else $ZANTO_AI_KEY.
std::string keyFromFlagOrEnv(const std::string& flag) {
  if (trimSpace(flag) == kKeyFromStdin) return keyFromStdin();
  if (!ig::keyMissing(trimSpace(flag))) return flag;
  const char* env = std::getenv(kKeyEnv);
  if (env && !trimSpace(env).empty()) return env;
  return flag;
}

std::string normalBase(const std::string& base) {
  ig::InstallOptions o{base, "", "", ""};
  o.normalize();
  return o.BaseURL;
}

// Fills what `zanto-ai login` stored for a missing base and key, and names
// what it filled ("" when nothing). The stored key goes only to the stored
// gateway: a --base elsewhere must not receive it.
std::string fromStoredLogin(std::string& base, std::string& key) {
  const bool needBase = trimSpace(base).empty();
  const bool needKey = ig::keyMissing(trimSpace(key));
  if (!needBase && !needKey) return "";
  auto creds = login::Load();
  if (!creds) return "";
  const std::string stored = normalBase(creds->V1BaseURL);
  std::string filled;
  if (needBase && !stored.empty()) {
    base = stored;
    filled = "base URL";
  }
  const std::string storedKey(trimSpace(creds->ConsumerKey));
  if (needKey && !ig::keyMissing(storedKey) && !stored.empty() && normalBase(base) == stored) {
    key = storedKey;
    filled += filled.empty() ? "consumer key" : " and consumer key";
  }
  return filled;
}

// An empty --base is filled from the configuration's public address.
void baseFromConfig(std::string& base, const std::string& configPath) {
  if (!trimSpace(base).empty() || configPath.empty()) return;
  auto cfg = config::Load(configPath);
  if (!cfg) die(cfg.error());
  base = cfg->PublicBaseURL() + "/v1";
}

int list() {
  for (const auto& info : ig::Catalog()) {
    char line[64];
    std::snprintf(line, sizeof line, "%-12s  %-10s  ", info.ID.c_str(), info.Category.c_str());
    std::cout << line << info.Tagline << "\n";
  }
  return 0;
}

int script(const Args& args) {
  FlagSet fs("plugin script");
  auto base = fs.String("base", "", "OpenAI-compatible base URL (\u2026/v1)");
  auto model = fs.String("model", "", "gateway model id");
  auto name = fs.String("name", ig::kDefaultDisplayName, "display name in the client");
  auto cfg =
      fs.String("config", "", "optional AI config \u2014 fills --base from server.public_base_url");
  if (args.size() < 2) usageExit("usage: zanto-ai plugin script <id> --base <url> --model <id>\n");
  if (isHelpArg(args[1])) helpExit("plugin script", &fs);
  const std::string id = args[1];
  fs.ParseOrExit(tail(args, 2));
  baseFromConfig(*base, *cfg);
  std::string text = orDie(ig::Script(id, {*base, "", *model, *name}));
  std::cout << text;
  return 0;
}

int install(const Args& args) {
  FlagSet fs("plugin install");
  auto base = fs.String("base", "", "OpenAI-compatible base URL (\u2026/v1)");
  auto key = fs.String("key", "",
                       "consumer API key (zt_ai_\u2026), or - to read it from standard input. If "
                       "omitted: $ZANTO_AI_KEY, then the key stored by zanto-ai login, else you "
                       "will be prompted.");
  auto model = fs.String("model", "", "gateway model id");
  auto name = fs.String("name", ig::kDefaultDisplayName, "display name in the client");
  auto cfg =
      fs.String("config", "",
                "optional AI config \u2014 fills --base from server.public_base_url when omitted");
  if (args.size() < 2)
    usageExit("usage: zanto-ai plugin install <id> --base <url> --model <id> [--key zt_ai_...]\n");
  if (isHelpArg(args[1])) helpExit("plugin install", &fs);
  const std::string id = args[1];
  fs.ParseOrExit(tail(args, 2));
  baseFromConfig(*base, *cfg);
  std::string keyText = keyFromFlagOrEnv(*key);
  const std::string filled = fromStoredLogin(*base, keyText);
  auto opts = orDie(ig::ResolveAPIKey({*base, keyText, *model, *name}, std::cin, std::cerr));
  auto res = orDie(ig::Install(id, opts));
  std::cout << "configured " << res.ID << "\n";
  if (!filled.empty())
    std::cout << "  login  " << filled
              << " from zanto-ai login (~/.config/zanto/ai/credentials.json)\n";
  for (const auto& p : res.Written) std::cout << "  wrote  " << p << "\n";
  for (const auto& p : res.Backups) std::cout << "  backup " << p << "\n";
  for (const auto& n : res.Notes) std::cout << "  note   " << n << "\n";
  return 0;
}

int uninstall(const Args& args) {
  // Further arguments are ignored, but a help word never uninstalls anything.
  if (anyHelpArg(tail(args, 1))) helpExit("plugin uninstall");
  if (args.size() < 2) usageExit("usage: zanto-ai plugin uninstall <id>\n");
  auto res = orDie(ig::Uninstall(args[1]));
  std::cout << "uninstalled " << res.ID << "\n";
  for (const auto& p : res.Written) std::cout << "  removed/updated  " << p << "\n";
  for (const auto& n : res.Notes) std::cout << "  note   " << n << "\n";
  return 0;
}

int fixCursor(const Args& args) {
  FlagSet fs("plugin fix-cursor");
  auto base = fs.String("base", "", "OpenAI-compatible base URL (\u2026/v1)");
  auto key = fs.String("key", "",
                       "consumer API key (zt_ai_\u2026), or - to read it from standard input "
                       "(default $ZANTO_AI_KEY, then the saved Cursor profile)");
  auto model = fs.String("model", "", "gateway model id");
  auto name = fs.String("name", ig::kDefaultDisplayName, "display name");
  auto relaunch = fs.Bool("relaunch", false, "quit Cursor if running, patch Models state, reopen");
  fs.ParseOrExit(tail(args, 1));

  ig::InstallOptions opts{*base, keyFromFlagOrEnv(*key), *model, *name};
  auto blank = [](const std::string& s) { return trimSpace(s).empty(); };
  if (blank(opts.BaseURL) || blank(opts.APIKey) || blank(opts.GatewayModel)) {
    auto saved = ig::LoadCursorProfile();
    if (!saved)
      die("need --base/--key/--model or a prior install (~/.cursor/zanto.json): " +
          saved.error().message);
    if (blank(opts.BaseURL)) opts.BaseURL = saved->BaseURL;
    if (blank(opts.APIKey)) opts.APIKey = saved->APIKey;
    if (blank(opts.GatewayModel)) opts.GatewayModel = saved->GatewayModel;
    if (opts.DisplayName.empty() || opts.DisplayName == ig::kDefaultDisplayName)
      opts.DisplayName = saved->DisplayName;
  }
  auto res = orDie(ig::FixCursor(opts, *relaunch, std::chrono::milliseconds(0)));
  std::cout << "fixed " << res.ID << "\n";
  for (const auto& p : res.Written) std::cout << "  wrote  " << p << "\n";
  for (const auto& n : res.Notes) std::cout << "  note   " << n << "\n";
  return 0;
}

}  // namespace

int runPlugin(const std::vector<std::string>& args) {
  helpIfAsked(args, 0, "plugin");
  if (args.empty())
    usageExit("usage: zanto-ai plugin list|install|uninstall|fix-cursor|script \u2026\n");
  const std::string& sub = args[0];
  if (sub == "list") {
    if (anyHelpArg(tail(args, 1))) helpExit("plugin list");
    return list();
  }
  if (sub == "script") return script(args);
  if (sub == "install") return install(args);
  if (sub == "uninstall") return uninstall(args);
  if (sub == "fix-cursor") return fixCursor(args);
  usageExit("unknown plugin subcommand " + quote(sub) + "\n");
}

}  // namespace zanto::cli
