// The usage banner and the help of every command and subcommand, built from
// one list of command lines so the two never disagree.

#include <cstdlib>
#include <iostream>

#include "buildinfo/buildinfo.hpp"
#include "cli/flags.hpp"
#include "cli/runtime.hpp"

namespace zanto::cli {

namespace {

// The banner's command lines, without the leading "  zanto-ai ".
const std::vector<std::string>& commandLines() {
  static const std::vector<std::string> lines = {
      "serve --config configs/config.ai.example.yaml",
      "provider add --config <file> --name <name> --kind openai [--base-url <url>] --api-key <key> "
      "[--model <id>] [--upstream <id>]",
      "provider credential add --config <file> --provider <id> --api-key <key> [--label <label>] "
      "[--priority <n>]",
      "model enable --config <file> --id <id> --provider <provider-id> --upstream <upstream-model> "
      "[--display-name <name>]",
      "model price set --config <file> --id <id> --input <3.00> --output <15.00> "
      "[--cache-read <0.30>] [--cache-write <3.75>] [--cache-write-1h <6.00>]",
      "model price clear --config <file> --id <id>",
      "model price list --config <file>",
      "consumer create --config <file> --id <id> --name <name> [--kind human|system|agent] "
      "[--project <project-id>]",
      "consumer quota set --config <file> --id <id> --max-tokens <n> [--max-requests <n>] "
      "[--rpm <n>] [--tpm <n>] [--max-in-flight <n>]",
      "consumer budget set --config <file> --id <id> --amount <50.00> [--period day|week|month] "
      "[--soft <percent>]",
      "consumer budget clear --config <file> --id <id>",
      "consumer key create --config <file> --id <id> [--label <label>]",
      "project create --config <file> --id <id> --name <name> [--description <text>]",
      "project credential add --config <file> --project <id> --credential <credential-id>",
      "project limits set --config <file> --id <id> [--rpm <n>] [--tpm <n>] [--max-in-flight <n>]",
      "project limits clear --config <file> --id <id>",
      "project budget set --config <file> --id <id> --amount <50.00> [--period day|week|month] "
      "[--soft <percent>]",
      "project budget clear --config <file> --id <id>",
      "admin key create --config <file> [--label <label>]",
      "cache purge --config <file>",
      "cache stats --config <file>",
      "demo seed --config <file> [--events 10000] [--days 14]",
      "plugin list",
      "plugin script <id> --base <v1-url> --model <id>",
      "plugin install <id> --base <v1-url> --model <id> [--key zt_ai_...]",
      "plugin uninstall <id>           # remove local Zanto config for that client",
      "plugin fix-cursor [--relaunch]   # quit Cursor, register model, reopen (run from "
      "Terminal.app)",
      "login --url http://localhost:8088",
      "login --url http://localhost:8088 --key zt_ai_...",
      "login --url http://localhost:8088 --sso",
      "logout",
      "whoami",
      "auth oidc check --issuer <url>",
      "version",
  };
  return lines;
}

}  // namespace

void printBanner(std::ostream& out, std::string_view version) {
  out << "zanto-ai - self-hosted AI gateway (" << version << ")\n\nUsage:\n";
  for (const auto& l : commandLines()) out << "  zanto-ai " << l << "\n";
  out << "\n"
      << "Environment:\n"
      << "  ZANTO_AI_MASTER_KEY  Required for provider add and serve (32-byte key as 64 hex chars "
         "or raw 32 chars)\n"
      << "  ZANTO_AI_KEY         Consumer key for plugin install and fix-cursor, kept off the "
         "command line\n"
      << "\n";
}

bool isHelpArg(std::string_view arg) {
  return arg == "-h" || arg == "-help" || arg == "--help";
}

bool anyHelpArg(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (isHelpArg(a)) return true;
  return false;
}

void helpIfAsked(const std::vector<std::string>& args, size_t at, std::string_view command) {
  if (at < args.size() && isHelpArg(args[at])) helpExit(command);
}

void helpExit(std::string_view command, const FlagSet* flags) {
  std::cout.flush();
  std::cerr << "Usage:\n";
  const std::string words(command);
  for (const auto& l : commandLines()) {
    // Whole words only: "login" must not list "logout".
    if (l.compare(0, words.size(), words) == 0 &&
        (l.size() == words.size() || l[words.size()] == ' '))
      std::cerr << "  zanto-ai " << l << "\n";
  }
  if (flags) {
    std::cerr << "\n";
    flags->PrintUsage(std::cerr);
  }
  std::cerr.flush();
  std::exit(0);
}

}  // namespace zanto::cli
