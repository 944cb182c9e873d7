// `zanto-ai plugin` through the built binary, always under a temporary HOME:
// the catalogue listing, the setup scripts (and what they do when run), the
// usage and error lines, the key prompt and --config.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/cli_home.hpp"

namespace zanto::testing {
namespace {

// Catalogue order, the same as the list output; ScriptsForEveryID generates and runs a script for
// each of them.
const std::vector<std::string> kIDs = {"cursor",    "windsurf",    "zed",   "antigravity", "vscode",
                                       "copilot",   "continue",    "cline", "roo",         "kilo",
                                       "opencode",  "claude-code", "aider", "codex",       "goose",
                                       "jetbrains", "trae"};

using CliPlugin = CliHomeTest;

TEST_F(CliPlugin, ListPrintsTheCatalogue) {
  // Extra arguments after list are ignored and the run still succeeds.
  auto r = run({"plugin", "list", "ignored", "--also-ignored"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The whole table is compared exactly, column padding and the UTF-8 arrow included.
  EXPECT_EQ(r.out,
            "cursor        ide         Chat and agent traffic through your gateway\n"
            "windsurf      ide         Cascade / chat via an OpenAI-compatible endpoint\n"
            "zed           ide         OpenAI-compatible provider in Zed Agent\n"
            "antigravity   ide         Env profile for Antigravity OpenAI-compatible mode\n"
            "vscode        vscode      Base profile + Continue + Copilot Chat BYOK\n"
            "copilot       vscode      Copilot Chat BYOK Custom Endpoint \u2192 Zanto\n"
            "continue      vscode      Continue.dev model pointing at Zanto\n"
            "cline         vscode      Cline OpenAI-compatible provider\n"
            "roo           vscode      Roo / Roo-Cline OpenAI-compatible provider\n"
            "kilo          vscode      Kilo Code OpenAI-compatible provider\n"
            "opencode      cli         Custom OpenAI-compatible provider\n"
            "claude-code   cli         Env profile for Anthropic-compatible CLIs\n"
            "aider         cli         Pair-programming CLI via openai-api-base\n"
            "codex         cli         OpenAI Codex CLI custom provider\n"
            "goose         cli         Block Goose OpenAI provider\n"
            "jetbrains     ide         Continue plugin inside IntelliJ / PyCharm / etc.\n"
            "trae          ide         Trae IDE OpenAI-compatible endpoint\n");
}

TEST_F(CliPlugin, UsageAndErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // Unknown flags exit with 2 and a usage dump, other errors with 1; ids and subcommands are
    // case-sensitive, and a tab in a subcommand is printed escaped as \t.
    std::string err;  // exact, or a prefix when it ends with "…"
  } cases[] = {
      {{"plugin"}, 1, "usage: zanto-ai plugin list|install|uninstall|fix-cursor|script \u2026\n"},
      {{"plugin", "remove"}, 1, "unknown plugin subcommand \"remove\"\n"},
      {{"plugin", "List"}, 1, "unknown plugin subcommand \"List\"\n"},
      {{"plugin", "a\tb"}, 1, "unknown plugin subcommand \"a\\tb\"\n"},
      {{"plugin", "script"}, 1, "usage: zanto-ai plugin script <id> --base <url> --model <id>\n"},
      {{"plugin", "install"},
       1,
       "usage: zanto-ai plugin install <id> --base <url> --model <id> [--key zt_ai_...]\n"},
      {{"plugin", "uninstall"}, 1, "usage: zanto-ai plugin uninstall <id>\n"},
      {{"plugin", "script", "cursor", "--model", "gpt-4o"}, 1, "error: --base is required\n"},
      {{"plugin", "script", "cursor", "--base", "http://h/v1"}, 1, "error: --model is required\n"},
      {{"plugin", "script", "Cursor", "--base", "http://h/v1", "--model", "m"},
       1,
       "error: unknown plugin \"Cursor\"\n"},
      {{"plugin", "uninstall", "Cursor", "extra"},
       1,
       "error: unknown plugin \"Cursor\" (try: zanto-ai plugin list)\n"},
      {{"plugin", "install", "nope", "--base", "http://h/v1", "--model", "m", "--key", "zt_ai_k"},
       1,
       "error: unknown plugin \"nope\" (try: zanto-ai plugin list)\n"},
      {{"plugin", "install", "nope", "--model", "m", "--key", "zt_ai_k"},
       1,
       "error: --base is required (OpenAI-compatible URL ending in /v1)\n"},
      {{"plugin", "script", "cursor", "--bogus"},
       2,
       "flag provided but not defined: -bogus\n\u2026"},
      {{"plugin", "fix-cursor", "--bogus"}, 2, "flag provided but not defined: -bogus\n\u2026"},
      {{"plugin", "script", "cursor", "--base", "http://h/v1", "--model", "m", "--config",
        "/nonexistent/zanto.yaml"},
       0,
       ""},
      {{"plugin", "script", "cursor", "--model", "m", "--config", "/nonexistent/zanto.yaml"},
       1,
       "error: \u2026"},
      {{"plugin", "fix-cursor"},
       1,
       "error: need --base/--key/--model or a prior install (~/.cursor/zanto.json): \u2026"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    // A label for failure messages, e.g. "script cursor" from the first argument after plugin and
    // the one following it.
    std::string what =
        c.args.size() > 1 ? c.args[1] + " " + (c.args.size() > 2 ? c.args[2] : "") : "";
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
    const std::string ell = "\u2026";
    // An err ending in the three-byte ellipsis is a prefix: for "flag provided but not defined:
    // -bogus\n…" only that first line is compared and the rest is left unchecked.
    if (c.err.size() >= ell.size() &&
        c.err.compare(c.err.size() - ell.size(), ell.size(), ell) == 0) {
      std::string prefix = c.err.substr(0, c.err.size() - ell.size());
      EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << what;
    } else {
      EXPECT_EQ(r.err, c.err) << what;
    }
    // Every failing run prints nothing on standard output.
    if (c.status != 0) EXPECT_EQ(r.out, "") << what;
  }
}

// Every ID's script, run by bash against a stand-in zanto-ai that records its
// arguments and $ZANTO_AI_KEY: the key typed at the prompt reaches install in
// the environment, never as an argument, and only Cursor's script goes on to
// fix-cursor.
TEST_F(CliPlugin, ScriptsForEveryID) {
  // Put first on PATH so a script's `zanto-ai` resolves to the recorder below.
  std::string bin = home_.path() + "/bin";
  std::string log = home_.file("calls.log");
  // Appends $ZANTO_AI_KEY and then each argument, each followed by '|', and ends the call with a
  // newline; a call with key k and arguments a b logs "k|a|b|".
  home_.write("bin/zanto-ai", "#!/bin/sh\nprintf '%s|' \"$ZANTO_AI_KEY\" \"$@\" >> '" + log +
                                  "'\necho >> '" + log + "'\n");
  ::chmod((bin + "/zanto-ai").c_str(), 0755);

  for (const auto& id : kIDs) {
    // The base ends in a slash and the name holds an apostrophe; the expected log shows the slash
    // dropped and the apostrophe passed through intact.
    auto r = run({"plugin", "script", id, "--base", "https://gw.example/v1/", "--model",
                  "zanto/gpt-4o", "--name", "Team's gateway"});
    ASSERT_EQ(r.status, 0) << id << ": " << r.err;
    EXPECT_EQ(r.out.rfind("#!/usr/bin/env bash\nset -euo pipefail\n", 0), 0u) << id;
    EXPECT_NE(r.out.find("\nPLUGIN=" + id + "\n"), std::string::npos) << id;
    EXPECT_EQ(r.out.back(), '\n');

    std::string script = home_.write("setup-" + id + ".sh", r.out);
    // Cleared before every run so only this script's calls are compared.
    std::remove(log.c_str());
    ProcessOptions o = opts();
    o.env["PATH"] = bin + ":/usr/bin:/bin";
    // bash reads the script from its file, leaving standard input free for printf's line, which
    // plays the key typed at the prompt.
    auto ran = runProcess({"/bin/bash", "-c", "printf 'zt_ai_typed\\n' | bash \"$0\"", script}, o);
    ASSERT_EQ(ran.status, 0) << id << ": " << ran.err;
    // This local string shadows the fixture's opts() for the rest of the loop body.
    std::string opts = "--base|https://gw.example/v1|--model|zanto/gpt-4o|--name|Team's gateway|";
    std::string want = "zt_ai_typed|plugin|install|" + id + "|" + opts + "\n";
    // Only Cursor's script makes a second call, fix-cursor --relaunch, with the same key again in
    // the environment.
    if (id == "cursor") {
      want += "zt_ai_typed|plugin|fix-cursor|--relaunch|" + opts + "\n";
      EXPECT_NE(ran.out.find("Then pick model: zanto/gpt-4o\n"), std::string::npos) << ran.out;
    } else {
      EXPECT_EQ(ran.out.find("Cursor"), std::string::npos) << id << ": " << ran.out;
    }
    EXPECT_EQ(read(log), want) << id;
  }

  // No key typed: the script stops before calling the CLI.
  std::string script = home_.file("setup-zed.sh");
  std::remove(log.c_str());
  ProcessOptions o = opts();
  o.env["PATH"] = bin + ":/usr/bin:/bin";
  // With nothing typed the script exits with 1 and writes nothing to the log.
  auto ran = runProcess({"/bin/bash", script}, o);
  EXPECT_EQ(ran.status, 1);
  EXPECT_NE(ran.err.find("A consumer API key is required."), std::string::npos) << ran.err;
  EXPECT_EQ(read(log), "");
}

TEST_F(CliPlugin, InstallPromptsForTheKey) {
  // The prompt goes to standard error, so standard output holds only the report.
  const std::string prompt = "Consumer API key (zt_ai_\u2026): ";
  const std::string cfg = home_.path() + "/.continue/config.json";

  // The key comes from standard input when --key is missing or the placeholder.
  for (const std::vector<std::string>& keyArgs :
       {std::vector<std::string>{}, std::vector<std::string>{"--key", "zt_ai_..."}}) {
    std::vector<std::string> args = {
        "plugin", "install", "continue", "--base", "http://127.0.0.1:8088/v1", "--model", "gpt-4o"};
    args.insert(args.end(), keyArgs.begin(), keyArgs.end());
    // The surrounding spaces are trimmed: the config holds exactly "zt_ai_typed".
    auto r = runWithInput("  zt_ai_typed  \n", args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, prompt);
    EXPECT_EQ(r.out.rfind("configured continue\n  wrote  " + cfg + "\n", 0), 0u) << r.out;
    EXPECT_NE(read(cfg).find("\"zt_ai_typed\""), std::string::npos);
  }

  // A given key asks nothing.
  auto given = runWithInput("", {"plugin", "install", "continue", "--base", "http://h/v1",
                                 "--model", "m", "--key", "zt_ai_given"});
  EXPECT_EQ(given.status, 0) << given.err;
  EXPECT_EQ(given.err, "");
  // The second run backed up the first one's file.
  EXPECT_NE(given.out.find("  backup " + cfg + ".zanto-bak."), std::string::npos) << given.out;

  struct Case {
    std::string input;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"zt_ai_typed", {"--base", "http://h/v1", "--model", "m"}, "error: reading api key: EOF\n"},
      {"", {"--base", "http://h/v1", "--model", "m"}, "error: reading api key: EOF\n"},
      {" \n", {"--base", "http://h/v1", "--model", "m"}, "error: consumer API key is required\n"},
      {"zt_ai_typed\n",
       {"--model", "m"},
       "error: --base is required (OpenAI-compatible URL ending in /v1)\n"},
  };
  // The prompt is printed before anything else fails: a line without a line feed gives EOF, a
  // blank line gives the required-key error, and even the --base error comes after the prompt.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"plugin", "install", "continue"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runWithInput(c.input, args);
    EXPECT_EQ(r.status, 1) << c.input;
    EXPECT_EQ(r.err, prompt + c.err) << c.input;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CliPlugin, ConfigFillsTheBase) {
  // public_base_url ends in a slash; the script's BASE drops it and appends /v1.
  std::string cfg =
      home_.write("zanto.yaml",
                  "server:\n  port: 9000\n  public_base_url: \"https://gw.example/\"\n"
                  "store:\n  driver: sqlite\n  path: db.sqlite\n");
  auto s = run({"plugin", "script", "zed", "--model", "m", "--config", cfg});
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_NE(s.out.find("\nBASE='https://gw.example/v1'\n"), std::string::npos) << s.out;

  // An explicit --base wins over the configuration.
  auto explicitBase = run(
      {"plugin", "script", "zed", "--model", "m", "--config", cfg, "--base", "http://other/v1"});
  ASSERT_EQ(explicitBase.status, 0);
  EXPECT_NE(explicitBase.out.find("\nBASE='http://other/v1'\n"), std::string::npos);

  // Without a public address the local port is the base.
  std::string local = home_.write(
      "local.yaml", "server:\n  port: 9001\nstore:\n  driver: sqlite\n  path: db.sqlite\n");
  auto i =
      run({"plugin", "install", "continue", "--model", "m", "--key", "zt_ai_k", "--config", local});
  ASSERT_EQ(i.status, 0) << i.err;
  EXPECT_NE(read(home_.path() + "/.continue/config.json").find("http://127.0.0.1:9001/v1"),
            std::string::npos);

  auto uninstall = run({"plugin", "uninstall", "continue"});
  EXPECT_EQ(uninstall.status, 0) << uninstall.err;
  EXPECT_EQ(uninstall.out.rfind("uninstalled continue\n", 0), 0u) << uninstall.out;
  // Uninstalling prints no backup line.
  EXPECT_EQ(uninstall.out.find("backup"), std::string::npos);
}

}  // namespace
}  // namespace zanto::testing
