// The command line as operators script it: banner, version, dispatch and
// flag errors, through the built binary.

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace zanto::testing {
namespace {

const std::string kBanner =
    "zanto-ai - self-hosted AI gateway (v1.0.0)\n"
    "\n"
    "Usage:\n"
    "  zanto-ai serve --config configs/config.ai.example.yaml\n"
    "  zanto-ai provider add --config <file> --name <name> --kind openai [--base-url <url>] --api-key <key> [--model <id>] [--upstream <id>]\n"
    "  zanto-ai provider credential add --config <file> --provider <id> --api-key <key> [--label <label>] [--priority <n>]\n"
    "  zanto-ai model enable --config <file> --id <id> --provider <provider-id> --upstream <upstream-model> [--display-name <name>]\n"
    "  zanto-ai model price set --config <file> --id <id> --input <3.00> --output <15.00> [--cache-read <0.30>] [--cache-write <3.75>] [--cache-write-1h <6.00>]\n"
    "  zanto-ai model price clear --config <file> --id <id>\n"
    "  zanto-ai model price list --config <file>\n"
    "  zanto-ai consumer create --config <file> --id <id> --name <name> [--kind human|system|agent] [--project <project-id>]\n"
    "  zanto-ai consumer quota set --config <file> --id <id> --max-tokens <n> [--max-requests <n>] [--rpm <n>] [--tpm <n>] [--max-in-flight <n>]\n"
    "  zanto-ai consumer budget set --config <file> --id <id> --amount <50.00> [--period day|week|month] [--soft <percent>]\n"
    "  zanto-ai consumer budget clear --config <file> --id <id>\n"
    "  zanto-ai consumer key create --config <file> --id <id> [--label <label>]\n"
    "  zanto-ai project create --config <file> --id <id> --name <name> [--description <text>]\n"
    "  zanto-ai project credential add --config <file> --project <id> --credential <credential-id>\n"
    "  zanto-ai project limits set --config <file> --id <id> [--rpm <n>] [--tpm <n>] [--max-in-flight <n>]\n"
    "  zanto-ai project limits clear --config <file> --id <id>\n"
    "  zanto-ai project budget set --config <file> --id <id> --amount <50.00> [--period day|week|month] [--soft <percent>]\n"
    "  zanto-ai project budget clear --config <file> --id <id>\n"
    "  zanto-ai admin key create --config <file> [--label <label>]\n"
    "  zanto-ai cache purge --config <file>\n"
    "  zanto-ai cache stats --config <file>\n"
    "  zanto-ai demo seed --config <file> [--events 10000] [--days 14]\n"
    "  zanto-ai plugin list\n"
    "  zanto-ai plugin script <id> --base <v1-url> --model <id>\n"
    "  zanto-ai plugin install <id> --base <v1-url> --model <id> [--key zt_ai_...]\n"
    "  zanto-ai plugin uninstall <id>           # remove local Zanto config for that client\n"
    "  zanto-ai plugin fix-cursor [--relaunch]   # quit Cursor, register model, reopen (run from Terminal.app)\n"
    "  zanto-ai login --url http://localhost:8088\n"
    "  zanto-ai login --url http://localhost:8088 --key zt_ai_...\n"
    "  zanto-ai login --url http://localhost:8088 --sso\n"
    "  zanto-ai logout\n"
    "  zanto-ai whoami\n"
    "  zanto-ai auth oidc check --issuer <url>\n"
    "  zanto-ai version\n"
    "\n"
    "Environment:\n"
    "  ZANTO_AI_MASTER_KEY  Required for provider add and serve (32-byte key as 64 hex chars or raw 32 chars)\n"
    "  ZANTO_AI_KEY         Consumer key for plugin install and fix-cursor, kept off the command line\n"
    "\n";

TEST(CliDispatch, BannerAndVersion) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{}, 1, kBanner},
      {{"help"}, 0, kBanner},
      {{"-h"}, 0, kBanner},
      {{"--help"}, 0, kBanner},
      {{"Serve"}, 1, "unknown command \"Serve\"\n\n" + kBanner},
      {{"bogus\tword"}, 1, "unknown command \"bogus\\tword\"\n\n" + kBanner},
  };
  for (const auto& c : cases) {
    auto r = runZanto(c.args);
    EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  auto v = runZanto({"version", "ignored"});
  EXPECT_EQ(v.status, 0);
  // A build outside git prints the bare version; inside, the revision follows.
  EXPECT_TRUE(v.out == "v1.0.0\n" || v.out.rfind("v1.0.0 (", 0) == 0) << v.out;
  EXPECT_EQ(v.out.back(), '\n');
  EXPECT_EQ(v.err, "");
}

TEST(CliDispatch, SubcommandUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"provider"}, "usage: zanto-ai provider add|credential ...\n"},
      {{"provider", "credential"},
       "usage: zanto-ai provider credential add --config <file> --provider <id> --api-key <key>\n"},
      {{"provider", "credential", "rm"},
       "usage: zanto-ai provider credential add --config <file> --provider <id> --api-key <key>\n"},
      {{"provider", "remove"}, "unknown provider subcommand \"remove\"\n"},
      {{"model"},
       "usage: zanto-ai model enable --config <file> --id <id> --provider <provider-id> --upstream <model>\n"},
      {{"model", "disable"},
       "usage: zanto-ai model enable --config <file> --id <id> --provider <provider-id> --upstream <model>\n"},
      {{"consumer"}, "usage: zanto-ai consumer create|quota|key ...\n"},
      {{"consumer", "quota"},
       "usage: zanto-ai consumer quota set --config <file> --id <id> --max-tokens <n>\n"},
      {{"consumer", "key", "list"}, "usage: zanto-ai consumer key create --config <file> --id <id>\n"},
      {{"consumer", "delete"}, "unknown consumer subcommand \"delete\"\n"},
      {{"project"}, "usage: zanto-ai project create|credential ...\n"},
      {{"project", "credential"},
       "usage: zanto-ai project credential add --config <file> --project <id> --credential <credential-id>\n"},
      {{"project", "x"}, "unknown project subcommand \"x\"\n"},
      {{"admin"}, "usage: zanto-ai admin key create --config <file>\n"},
      {{"admin", "key"}, "usage: zanto-ai admin key create --config <file>\n"},
      {{"cache"}, "usage: zanto-ai cache purge|stats --config <file>\n"},
      {{"demo"}, "usage: zanto-ai demo seed --config <file> [--events 10000] [--days 14]\n"},
      {{"demo", "grow"}, "unknown demo subcommand \"grow\"\n"},
      {{"provider", "add"}, "--name and --api-key are required\n"},
      {{"provider", "credential", "add", "--provider", "p"}, "--provider and --api-key are required\n"},
      {{"model", "enable", "--id", "m"}, "--id, --provider and --upstream are required\n"},
      {{"consumer", "create", "--id", "c"}, "--id and --name are required\n"},
      {{"consumer", "quota", "set", "--id", "c"}, "--id and --max-tokens are required\n"},
      {{"consumer", "key", "create"}, "--id is required\n"},
      {{"project", "create", "--name", "n"}, "--id and --name are required\n"},
      {{"project", "credential", "add", "--project", "p"}, "--project and --credential are required\n"},
  };
  for (const auto& c : cases) {
    auto r = runZanto(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(CliDispatch, FlagErrorsExitTwoAndHelpExitsZero) {
  auto unknown = runZanto({"model", "enable", "--bogus", "1"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err.rfind("flag provided but not defined: -bogus\nUsage of model enable:\n", 0), 0u)
      << unknown.err;
  EXPECT_NE(unknown.err.find("  -failover int\n    \tmax credential failover attempts for this model (default 3)\n"),
            std::string::npos);
  EXPECT_NE(unknown.err.find("  -config string\n    \tpath to config file (default \"configs/config.ai.example.yaml\")\n"),
            std::string::npos);

  auto badInt = runZanto({"provider", "credential", "add", "--priority", "high"});
  EXPECT_EQ(badInt.status, 2);
  EXPECT_EQ(badInt.err.rfind("invalid value \"high\" for flag -priority: parse error\n", 0), 0u);

  // Numbers the stored fields cannot hold are refused, never wrapped.
  struct Range {
    std::vector<std::string> args;
    std::string value, flag;
  } ranges[] = {
      {{"provider", "credential", "add", "--priority", "2147483648"}, "2147483648", "priority"},
      {{"provider", "credential", "add", "--priority=-2147483649"}, "-2147483649", "priority"},
      {{"model", "enable", "--failover", "4294967297"}, "4294967297", "failover"},
      {{"model", "enable", "--failover", "99999999999999999999"}, "99999999999999999999",
       "failover"},
  };
  for (const auto& c : ranges) {
    auto r = runZanto(c.args);
    EXPECT_EQ(r.status, 2) << c.value;
    EXPECT_EQ(r.err.rfind("invalid value \"" + c.value + "\" for flag -" + c.flag +
                              ": value out of range\n",
                          0),
              0u)
        << r.err;
  }

  auto help = runZanto({"consumer", "create", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err.rfind("Usage of consumer create:\n", 0), 0u);
  EXPECT_NE(help.err.find("  -kind string\n    \tconsumer kind (human|system|agent) (default \"agent\")\n"),
            std::string::npos);

  auto cacheHelp = runZanto({"cache", "stats", "--help"});
  EXPECT_EQ(cacheHelp.status, 0);
  EXPECT_EQ(cacheHelp.err.rfind("Usage of cache:\n", 0), 0u);
}

TEST(CliDispatch, LocalChecksRunBeforeTheConfigIsRead) {
  ProcessOptions opts;
  opts.unsetEnv = {"ZANTO_AI_MASTER_KEY"};
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"consumer", "create", "--config", "/nonexistent.yaml", "--id", "c", "--name", "n", "--kind", "robot"},
       "error: consumer kind \"robot\" is invalid (use human, system, or agent)\n"},
      {{"consumer", "create", "--config", "/nonexistent.yaml", "--id", "c", "--name", "n", "--kind="},
       "error: consumer kind \"\" is invalid (use human, system, or agent)\n"},
      {{"consumer", "quota", "set", "--config", "/nonexistent.yaml", "--id", "c", "--max-tokens", "1e6"},
       "error: invalid --max-tokens: strconv.ParseInt: parsing \"1e6\": invalid syntax\n"},
      {{"consumer", "quota", "set", "--config", "/nonexistent.yaml", "--id", "c", "--max-tokens", "5",
        "--max-requests", "lots"},
       "error: invalid --max-requests: strconv.ParseInt: parsing \"lots\": invalid syntax\n"},
      {{"demo", "seed", "--config", "/nonexistent.yaml", "--events", "0"}, "error: --events must be >= 1\n"},
      {{"demo", "seed", "--config", "/nonexistent.yaml", "--days", "-1"}, "error: --days must be >= 1\n"},
      {{"model", "enable", "--config", "/nonexistent.yaml", "--id", "m", "--provider", "p", "--upstream", "u"},
       "error: reading config \"/nonexistent.yaml\": open /nonexistent.yaml: no such file or directory\n"},
      {{"cache", "nope", "--config", "/nonexistent.yaml"},
       "error: reading config \"/nonexistent.yaml\": open /nonexistent.yaml: no such file or directory\n"},
  };
  for (const auto& c : cases) {
    auto r = runZanto(c.args, opts);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace zanto::testing
