// zanto-ai: one executable, dispatched on its first command word.

#include <iostream>
#include <string>
#include <vector>

#include "buildinfo/buildinfo.hpp"
#include "cli/runtime.hpp"
#include "common/strings.hpp"

namespace {

void usage() {
  zanto::cli::printBanner(std::cerr, zanto::buildinfo::version);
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
    if (zanto::cli::anyHelpArg(args)) zanto::cli::helpExit("version");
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
