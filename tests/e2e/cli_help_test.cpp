// Every command and subcommand answers -h and --help with its usage and exit
// status 0, and asking for help never does the command's work.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/cli_home.hpp"

namespace zanto::testing {
namespace {

using CliHelp = CliHomeTest;

TEST_F(CliHelp, EveryCommandAndSubcommand) {
  // The command words, and a line its help must hold.
  struct Case {
    std::vector<std::string> words;
    std::string shows;
  } cases[] = {
      {{"serve"}, "Usage of serve:\n"},
      {{"provider"}, "  zanto-ai provider credential add "},
      {{"provider", "add"}, "Usage of provider add:\n"},
      {{"provider", "credential"}, "  zanto-ai provider credential add "},
      {{"provider", "credential", "add"}, "Usage of provider credential add:\n"},
      {{"model"}, "  zanto-ai model enable "},
      {{"model", "enable"}, "Usage of model enable:\n"},
      {{"consumer"}, "  zanto-ai consumer quota set "},
      {{"consumer", "create"}, "Usage of consumer create:\n"},
      {{"consumer", "quota"}, "  zanto-ai consumer quota set "},
      {{"consumer", "quota", "set"}, "Usage of consumer quota set:\n"},
      {{"consumer", "key"}, "  zanto-ai consumer key create "},
      {{"consumer", "key", "create"}, "Usage of consumer key create:\n"},
      {{"project"}, "  zanto-ai project create "},
      {{"project", "create"}, "Usage of project create:\n"},
      {{"project", "credential"}, "  zanto-ai project credential add "},
      {{"project", "credential", "add"}, "Usage of project credential add:\n"},
      {{"admin"}, "  zanto-ai admin key create "},
      {{"admin", "key"}, "  zanto-ai admin key create "},
      {{"admin", "key", "create"}, "Usage of admin key create:\n"},
      {{"cache"}, "  zanto-ai cache stats "},
      {{"cache", "purge"}, "Usage of cache:\n"},
      {{"cache", "stats"}, "Usage of cache:\n"},
      {{"demo"}, "  zanto-ai demo seed "},
      {{"demo", "seed"}, "Usage of demo seed:\n"},
      {{"plugin"}, "  zanto-ai plugin fix-cursor "},
      {{"plugin", "list"}, "  zanto-ai plugin list\n"},
      {{"plugin", "script"}, "Usage of plugin script:\n"},
      {{"plugin", "install"}, "Usage of plugin install:\n"},
      {{"plugin", "uninstall"}, "  zanto-ai plugin uninstall <id>"},
      {{"plugin", "fix-cursor"}, "Usage of plugin fix-cursor:\n"},
      {{"login"}, "Usage of login:\n"},
      {{"logout"}, "  zanto-ai logout\n"},
      {{"whoami"}, "  zanto-ai whoami\n"},
      {{"auth"}, "  zanto-ai auth oidc check "},
      {{"auth", "oidc"}, "  zanto-ai auth oidc check "},
      {{"auth", "oidc", "check"}, "Usage of auth oidc check:\n"},
      {{"version"}, "  zanto-ai version\n"},
  };
  for (const auto& c : cases) {
    for (const char* flag : {"--help", "-h"}) {
      std::vector<std::string> args = c.words;
      args.push_back(flag);
      std::string what;
      for (const auto& a : args) what += a + " ";
      auto r = run(args);
      EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
      EXPECT_EQ(r.out, "") << what;
      EXPECT_EQ(r.err.rfind("Usage", 0), 0u) << what << "\n" << r.err;
      EXPECT_NE(r.err.find(c.shows), std::string::npos) << what << "\n" << r.err;
    }
  }
}

// A group's help lists exactly its own lines of the banner.
TEST_F(CliHelp, GroupHelpListsItsBannerLines) {
  auto plugin = run({"plugin", "--help"});
  EXPECT_EQ(plugin.err,
            "Usage:\n"
            "  zanto-ai plugin list\n"
            "  zanto-ai plugin script <id> --base <v1-url> --model <id>\n"
            "  zanto-ai plugin install <id> --base <v1-url> --model <id> [--key zt_ai_...]\n"
            "  zanto-ai plugin uninstall <id>           # remove local Zanto config for that "
            "client\n"
            "  zanto-ai plugin fix-cursor [--relaunch]   # quit Cursor, register model, reopen "
            "(run from Terminal.app)\n");
  // A subcommand with flags: its banner line, then its flags.
  auto install = run({"plugin", "install", "-help"});
  EXPECT_EQ(install.status, 0);
  EXPECT_EQ(install.err.rfind("Usage:\n  zanto-ai plugin install <id> --base <v1-url> --model "
                              "<id> [--key zt_ai_...]\n\nUsage of plugin install:\n",
                              0),
            0u)
      << install.err;
  EXPECT_NE(install.err.find("$ZANTO_AI_KEY"), std::string::npos) << install.err;
}

// Help comes before the work: no logout, no uninstall, no prompt, no store.
TEST_F(CliHelp, HelpDoesNoWork) {
  const std::string creds = home_.write(".config/zanto/ai/credentials.json", "{}\n");
  const std::string cont = home_.write(".continue/config.json", "{\"models\": []}\n");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"logout", "--help"},
           {"logout", "extra", "-h"},
           {"plugin", "uninstall", "continue", "--help"},
           {"plugin", "uninstall", "-h", "continue"},
           {"plugin", "install", "continue", "--help"},
           {"cache", "--help", "--config", "/nonexistent.yaml"},
       }) {
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << args[0] << " " << args[1] << "\n" << r.err;
    EXPECT_EQ(r.out, "") << args[0] << " " << args[1];
  }
  EXPECT_EQ(read(creds), "{}\n");
  EXPECT_EQ(read(cont), "{\"models\": []}\n");
  EXPECT_EQ(std::filesystem::exists(home_.file("zanto.db")), false);
}

}  // namespace
}  // namespace zanto::testing
