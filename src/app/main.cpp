// zanto-ai: one executable, dispatched on its first command word.

#include <iostream>
#include <string>
#include <vector>

#include "buildinfo/buildinfo.hpp"
#include "cli/flags.hpp"
#include "cli/runtime.hpp"
#include "common/strings.hpp"

namespace {

void usage() {
  std::cerr << "zanto-ai - self-hosted AI gateway (" << zanto::buildinfo::version << ")\n"
            << "\n"
            << "Usage:\n"
            << "  zanto-ai serve --config configs/config.ai.example.yaml\n"
            << "  zanto-ai provider add --config <file> --name <name> --kind openai [--base-url <url>] --api-key <key> [--model <id>] [--upstream <id>]\n"
            << "  zanto-ai provider credential add --config <file> --provider <id> --api-key <key> [--label <label>] [--priority <n>]\n"
            << "  zanto-ai model enable --config <file> --id <id> --provider <provider-id> --upstream <upstream-model> [--display-name <name>]\n"
            << "  zanto-ai consumer create --config <file> --id <id> --name <name> [--kind human|system|agent] [--project <project-id>]\n"
            << "  zanto-ai consumer quota set --config <file> --id <id> --max-tokens <n> [--max-requests <n>]\n"
            << "  zanto-ai consumer key create --config <file> --id <id> [--label <label>]\n"
            << "  zanto-ai project create --config <file> --id <id> --name <name> [--description <text>]\n"
            << "  zanto-ai project credential add --config <file> --project <id> --credential <credential-id>\n"
            << "  zanto-ai admin key create --config <file> [--label <label>]\n"
            << "  zanto-ai cache purge --config <file>\n"
            << "  zanto-ai cache stats --config <file>\n"
            << "  zanto-ai demo seed --config <file> [--events 10000] [--days 14]\n"
            << "  zanto-ai plugin list\n"
            << "  zanto-ai plugin script <id> --base <v1-url> --model <id>\n"
            << "  zanto-ai plugin install <id> --base <v1-url> --model <id> [--key zt_ai_...]\n"
            << "  zanto-ai plugin uninstall <id>           # remove local Zanto config for that client\n"
            << "  zanto-ai plugin fix-cursor [--relaunch]   # quit Cursor, register model, reopen (run from Terminal.app)\n"
            << "  zanto-ai login --url http://localhost:8088\n"
            << "  zanto-ai login --url http://localhost:8088 --key zt_ai_...\n"
            << "  zanto-ai login --url http://localhost:8088 --sso\n"
            << "  zanto-ai logout\n"
            << "  zanto-ai whoami\n"
            << "  zanto-ai auth oidc check --issuer <url>\n"
            << "  zanto-ai version\n"
            << "\n"
            << "Environment:\n"
            << "  ZANTO_AI_MASTER_KEY  Required for provider add and serve (32-byte key as 64 hex chars or raw 32 chars)\n"
            << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(true);
  if (argc < 2) {
    usage();
    return 1;
  }
  const std::string cmd = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (cmd == "serve") return zanto::cli::runServe(args);
  if (cmd == "provider") return zanto::cli::runProvider(args);
  if (cmd == "model") return zanto::cli::runModel(args);
  if (cmd == "consumer") return zanto::cli::runConsumer(args);
  if (cmd == "project") return zanto::cli::runProject(args);
  if (cmd == "admin") return zanto::cli::runAdmin(args);
  if (cmd == "cache") return zanto::cli::runCache(args);
  if (cmd == "demo") return zanto::cli::runDemo(args);
  if (cmd == "plugin") return zanto::cli::runPlugin(args);
  if (cmd == "auth") return zanto::cli::runAuth(args);
  if (cmd == "login") return zanto::cli::runLogin(args);
  if (cmd == "logout") return zanto::cli::runLogout(args);
  if (cmd == "whoami") return zanto::cli::runWhoami(args);
  if (cmd == "version") {
    std::cout << zanto::buildinfo::String() << "\n";
    return 0;
  }
  if (cmd == "-h" || cmd == "help" || cmd == "--help") {
    usage();
    return 0;
  }
  std::cerr << "unknown command " << zanto::quote(cmd) << "\n\n";
  usage();
  return 1;
}
