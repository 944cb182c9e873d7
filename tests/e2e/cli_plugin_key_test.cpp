// Where `plugin install` and `plugin fix-cursor` find the consumer key and the
// gateway when no flag names them: $ZANTO_AI_KEY, standard input ("--key -")
// and the login stored by `zanto-ai login`; and the setup script, which hands
// the key over in the environment, run as `curl … | bash`.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/cli_home.hpp"

namespace zanto::testing {
namespace {

const std::string kPrompt = "Consumer API key (zt_ai_\u2026): ";
const std::string kLoginLine = " from zanto-ai login (~/.config/zanto/ai/credentials.json)\n";

class CliPluginKey : public CliHomeTest {
 protected:
  ProcessOptions opts(const std::string& envKey = "") const {
    ProcessOptions o = CliHomeTest::opts();
    if (!envKey.empty()) o.env["ZANTO_AI_KEY"] = envKey;
    return o;
  }
  // The binary with `input` on its standard input.
  ProcessResult run(const std::string& input, const std::vector<std::string>& args,
                    const std::string& envKey = "") {
    return runWithInput(input, args, opts(envKey));
  }
  // What a key login leaves behind.
  void storeLogin(const std::string& v1, const std::string& key) {
    home_.write(".config/zanto/ai/credentials.json",
                "{\n  \"gateway_url\": \"https://gw.example\",\n  \"v1_base_url\": \"" + v1 +
                    "\",\n  \"method\": \"" + (key.empty() ? "sso" : "consumer_key") +
                    "\",\n  \"bearer\": \"" + (key.empty() ? "idp-token" : key) +
                    "\",\n  \"expires_at\": \"0001-01-01T00:00:00Z\",\n" +
                    (key.empty() ? "" : "  \"consumer_key\": \"" + key + "\",\n") +
                    "  \"updated_at\": \"2026-01-02T03:04:05Z\"\n}\n");
  }
  std::string aider() { return read(home_.file(".aider.conf.yml")); }
};

TEST_F(CliPluginKey, StoredLoginFillsWhatNoFlagGives) {
  storeLogin("https://gw.example/v1", "zt_ai_stored");
  struct Case {
    std::vector<std::string> flags;
    std::string envKey;
    std::string filled;  // the report's login line; "" for none
    std::string base, key;
  } cases[] = {
      {{}, "", "base URL and consumer key", "https://gw.example/v1", "zt_ai_stored"},
      {{"--key", "zt_ai_flag"}, "", "base URL", "https://gw.example/v1", "zt_ai_flag"},
      {{"--key", "zt_ai_..."},
       "",
       "base URL and consumer key",
       "https://gw.example/v1",
       "zt_ai_stored"},
      // The same gateway written differently still gets the stored key.
      {{"--base", " https://gw.example/v1/ "},
       "",
       "consumer key",
       "https://gw.example/v1",
       "zt_ai_stored"},
      {{"--base", "https://other.example/v1", "--key", "zt_ai_flag"},
       "",
       "",
       "https://other.example/v1",
       "zt_ai_flag"},
      // The environment is this run's choice, so it beats the stored key.
      {{}, "zt_ai_env", "base URL", "https://gw.example/v1", "zt_ai_env"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"plugin", "install", "aider", "--model", "m"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = run("", args, c.envKey);
    SCOPED_TRACE(c.filled + " / " + c.key);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string head = "configured aider\n";
    EXPECT_EQ(
        r.out.rfind(
            c.filled.empty() ? head + "  wrote  " : head + "  login  " + c.filled + kLoginLine, 0),
        0u)
        << r.out;
    EXPECT_NE(aider().find("openai-api-base: " + c.base + "\n"), std::string::npos) << aider();
    EXPECT_NE(aider().find("openai-api-key: " + c.key + "\n"), std::string::npos) << aider();
  }

  // The stored key never goes to another gateway: the user is asked instead.
  auto other =
      run("", {"plugin", "install", "aider", "--model", "m", "--base", "https://other.example/v1"});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err, kPrompt + "error: reading api key: EOF\n");
  EXPECT_EQ(other.out, "");
}

TEST_F(CliPluginKey, SingleSignOnWithoutKeyGivesOnlyTheBase) {
  storeLogin("https://gw.example/v1", "");
  auto r = run("zt_ai_typed\n", {"plugin", "install", "aider", "--model", "m"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kPrompt);
  EXPECT_EQ(r.out.rfind("configured aider\n  login  base URL" + kLoginLine, 0), 0u) << r.out;
  EXPECT_NE(aider().find("openai-api-key: zt_ai_typed\n"), std::string::npos);

  // Without any login and without --base the base error still comes after the prompt.
  std::remove(home_.file(".config/zanto/ai/credentials.json").c_str());
  auto none = run("zt_ai_typed\n", {"plugin", "install", "aider", "--model", "m"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            kPrompt + "error: --base is required (OpenAI-compatible URL ending in /v1)\n");
}

TEST_F(CliPluginKey, KeyFromEnvironmentOrStandardInput) {
  const std::vector<std::string> install = {
      "plugin", "install", "aider", "--base", "https://gw.example/v1", "--model", "m"};
  struct Case {
    std::string input, envKey;
    std::vector<std::string> flags;
    std::string key;
  } cases[] = {
      {"", " zt_ai_env ", {}, "zt_ai_env"},
      {"", "zt_ai_env", {"--key", "zt_ai_flag"}, "zt_ai_flag"},
      // "--key -": the first line, with or without its line feed, and no prompt.
      {"zt_ai_piped", "", {"--key", "-"}, "zt_ai_piped"},
      {" zt_ai_piped \nsecond line\n", "zt_ai_env", {"--key=-"}, "zt_ai_piped"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = install;
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = run(c.input, args, c.envKey);
    ASSERT_EQ(r.status, 0) << c.key << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.key;
    EXPECT_NE(aider().find("openai-api-key: " + c.key + "\n"), std::string::npos) << c.key;
  }

  std::vector<std::string> args = install;
  args.insert(args.end(), {"--key", "-"});
  for (const std::string input : {"", " \n"}) {
    auto r = run(input, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: consumer API key is required (standard input held none)\n");
  }
}

TEST_F(CliPluginKey, FixCursorTakesTheKeyFromEnvironmentOrStandardInput) {
  const std::vector<std::string> fix = {"plugin",  "fix-cursor", "--base", "https://gw.example/v1",
                                        "--model", "m"};
  auto env = run("", fix, "zt_ai_env");
  ASSERT_EQ(env.status, 0) << env.err;
  EXPECT_EQ(env.out.rfind("fixed cursor-fix\n", 0), 0u) << env.out;
  EXPECT_NE(read(home_.file(".cursor/zanto.json")).find("\"apiKey\": \"zt_ai_env\""),
            std::string::npos);

  std::vector<std::string> piped = fix;
  piped.insert(piped.end(), {"--key", "-"});
  auto in = run("zt_ai_piped\n", piped, "zt_ai_env");
  ASSERT_EQ(in.status, 0) << in.err;
  EXPECT_NE(read(home_.file(".cursor/zanto.json")).find("\"apiKey\": \"zt_ai_piped\""),
            std::string::npos);

  // The fix script it leaves behind holds the key for its environment only.
  const std::string script = read(home_.file(".cursor/zanto-fix-cursor.sh"));
  EXPECT_NE(script.find("\nexport ZANTO_AI_KEY=\"zt_ai_piped\"\n"), std::string::npos) << script;
  EXPECT_EQ(script.find("--key"), std::string::npos) << script;
}

// Piped into bash, the script's standard input is the script itself: the key
// comes from $ZANTO_AI_KEY or the terminal, never from the script's own lines,
// and reaches zanto-ai in its environment, not on its command line.
TEST_F(CliPluginKey, SetupScriptPipedIntoBash) {
  const std::string log = home_.file("calls.log");
  home_.write("bin/zanto-ai", "#!/bin/sh\nprintf '%s|' \"$ZANTO_AI_KEY\" \"$@\" >> '" + log +
                                  "'\necho >> '" + log + "'\n");
  ::chmod(home_.file("bin/zanto-ai").c_str(), 0755);
  auto s = runZanto(
      {"plugin", "script", "cursor", "--base", "https://gw.example/v1", "--model", "m"}, opts());
  ASSERT_EQ(s.status, 0) << s.err;
  const std::string script = home_.write("setup.sh", s.out);
  const std::string want =
      "|plugin|install|cursor|--base|https://gw.example/v1|--model|m|--name|Zanto AI Gateway|\n"
      "|plugin|fix-cursor|--relaunch|--base|https://gw.example/v1|--model|m|--name|Zanto AI "
      "Gateway|\n";
  auto expectCalls = [&](const std::string& key) {
    std::string w = want;
    w.insert(0, key);
    w.insert(w.find('\n') + 1, key);
    EXPECT_EQ(read(log), w);
    std::remove(log.c_str());
  };

  ProcessOptions o = opts("zt_ai_env");
  o.env["PATH"] = home_.file("bin") + ":/usr/bin:/bin";
  auto withEnv = runProcess({"/bin/bash", "-c", "cat \"$0\" | bash", script}, o);
  ASSERT_EQ(withEnv.status, 0) << withEnv.err;
  EXPECT_EQ(withEnv.out.find("Consumer API key"), std::string::npos);
  expectCalls("zt_ai_env");

  // Without a terminal and without the variable there is no key to be had.
  o = opts();
  o.env["PATH"] = home_.file("bin") + ":/usr/bin:/bin";
  auto noTerminal =
      runProcess({"/usr/bin/setsid", "/bin/bash", "-c", "cat \"$0\" | bash", script}, o);
  EXPECT_EQ(noTerminal.status, 1);
  EXPECT_NE(noTerminal.err.find("A consumer API key is required."), std::string::npos);
  EXPECT_EQ(read(log), "");

  // On a terminal (script(1) provides one) the typed key is read from it.
  if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no script(1) for a terminal";
  auto typed = runProcess({"/bin/bash", "-c",
                           "printf 'zt_ai_typed\\n' | /usr/bin/script -qec \"cat '$0' | bash\" "
                           "/dev/null",
                           script},
                          o);
  ASSERT_EQ(typed.status, 0) << typed.err << typed.out;
  expectCalls("zt_ai_typed");
}

}  // namespace
}  // namespace zanto::testing
