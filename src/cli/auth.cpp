// `zanto-ai auth oidc check`: fetches an issuer's discovery document and
// prints its endpoints with setup advice for the provider.

#include <chrono>
#include <iostream>

#include "cli/flags.hpp"
#include "cli/runtime.hpp"
#include "common/strings.hpp"
#include "login/login.hpp"

namespace zanto::cli {

int runAuth(const std::vector<std::string>& args) {
  helpIfAsked(args, 0, "auth");
  if (!args.empty() && args[0] == "oidc") helpIfAsked(args, 1, "auth oidc");
  if (args.size() < 2 || args[0] != "oidc" || args[1] != "check")
    usageExit("usage: zanto-ai auth oidc check --issuer <url>\n");
  FlagSet fs("auth oidc check");
  auto issuer = fs.String("issuer", "", "OIDC issuer URL");
  fs.ParseOrExit(std::vector<std::string>(args.begin() + 2, args.end()));
  if (issuer->empty()) die("--issuer is required");
  auto doc = login::CheckOIDCDiscovery(*issuer, login::Deadline::max());
  if (!doc) die(doc.error());
  std::cout << *doc << "\n";
  return 0;
}

}  // namespace zanto::cli
