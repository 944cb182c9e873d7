#pragma once
// Shared routines of the store-backed commands.

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/ids.hpp"
#include "config/config.hpp"
#include "store/store.hpp"
#include "vault/vault.hpp"

namespace zanto::cli {

inline constexpr const char* kDefaultConfigPath = "configs/config.ai.example.yaml";

struct Runtime {
  config::Config cfg;
  std::unique_ptr<store::Store> store;
  std::optional<vault::Vault> vault;
  // Closes the store; run when the command finished successfully.
  void close();
};

// Loads the configuration, opens the store and, when asked, the vault; any
// failure ends the process through die().
Runtime openRuntime(const std::string& configPath, bool needVault);

// Writes "error: <message>" to standard error and exits with status 1.
[[noreturn]] void die(const Error& err);
[[noreturn]] void die(const std::string& message);
// Writes the text to standard error and exits with status 1 (usage lines).
[[noreturn]] void usageExit(const std::string& text);

class FlagSet;

// The usage banner; its first line names the version.
void printBanner(std::ostream& out, std::string_view version);
// -h, -help or --help.
bool isHelpArg(std::string_view arg);
bool anyHelpArg(const std::vector<std::string>& args);
// The help of a command or subcommand, then exit status 0: the banner's lines
// for those command words and, when given, the flag set's flags. Written to
// standard error like every usage text.
[[noreturn]] void helpExit(std::string_view command, const FlagSet* flags = nullptr);
// helpExit when args[at] is a help word (where a subcommand word belongs).
void helpIfAsked(const std::vector<std::string>& args, size_t at, std::string_view command);

// The first text that is not blank, trimmed; empty when there is none.
std::string firstNonEmpty(const std::vector<std::string>& texts);

// Command handlers; each receives the arguments after its command word.
// The serve command: runs the gateway until SIGINT or SIGTERM, then shuts it
// down gracefully within 10 seconds.
int runServe(const std::vector<std::string>& args);
int runProvider(const std::vector<std::string>& args);
int runModel(const std::vector<std::string>& args);
// "model price …" and "consumer|project budget …" (scope "consumer" or "project").
int runModelPrice(const std::vector<std::string>& args);
int runBudget(const std::string& scope, const std::vector<std::string>& args);
int runConsumer(const std::vector<std::string>& args);
int runProject(const std::vector<std::string>& args);
int runAdmin(const std::vector<std::string>& args);
int runCache(const std::vector<std::string>& args);
int runDemo(const std::vector<std::string>& args);
// The workstation's client integrations (list, script, install, uninstall,
// fix-cursor); opens no store.
int runPlugin(const std::vector<std::string>& args);
// `login`, `logout`, `whoami`: the workstation's sign-in to a gateway and its
// credentials file; open no store.
int runLogin(const std::vector<std::string>& args);
int runLogout(const std::vector<std::string>& args);
int runWhoami(const std::vector<std::string>& args);
// `auth oidc check --issuer <url>`: an issuer's endpoints and setup advice.
int runAuth(const std::vector<std::string>& args);

}  // namespace zanto::cli
