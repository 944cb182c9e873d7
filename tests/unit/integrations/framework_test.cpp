// Install options, the setup script and commands, the key prompt and the
// shared file helpers, each under a temporary HOME.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "integrations/files.hpp"
#include "integrations/integrations.hpp"
#include "platform/platform.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace zanto::integrations {
namespace {

namespace fs = std::filesystem;

// Every test under its own HOME.
class FrameworkTest : public ::testing::Test {
 protected:
  // Thin wrappers over the shared test helpers. mode is compared below against octal permission
  // values such as 0600.
  std::string read(const std::string& path) { return testing::readFile(path); }
  unsigned mode(const std::string& path) { return testing::fileMode(path); }
  // Lists the siblings whose names start with the file's name followed by ".zanto-bak.", so
  // "settings.json" itself never counts. rfind(prefix, 0) == 0 is a starts-with test. The result
  // is sorted so its order does not depend on directory iteration.
  std::vector<std::string> backupsOf(const std::string& path) {
    std::vector<std::string> out;
    fs::path p(path);
    // Only the file's own directory is scanned, not its subdirectories.
    for (const auto& e : fs::directory_iterator(p.parent_path())) {
      std::string n = e.path().filename().string();
      if (n.rfind(p.filename().string() + ".zanto-bak.", 0) == 0) out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Each fixture instance gets its own temporary HOME. file() builds a path under it, and write()
  // creates a file there and returns its path.
  testing::TempHome home_;
};

TEST(Options, NormalizeAndValidate) {
  struct Case {
    InstallOptions in;
    InstallOptions want;
    std::string err;
  } cases[] = {
      {{" http://127.0.0.1:8088/v1/// ", " zt_ai_k ", " gpt-4o ", ""},
       {"http://127.0.0.1:8088/v1", "zt_ai_k", "gpt-4o", "Zanto AI Gateway"},
       ""},
      {{"http://h/v1", "", "m", "  Team  "}, {"http://h/v1", "", "m", "  Team  "}, ""},
      {{"  /// ", "", "m", ""},
       {"", "", "m", "Zanto AI Gateway"},
       "--base is required (OpenAI-compatible URL ending in /v1)"},
      {{"", "", "", ""},
       {"", "", "", "Zanto AI Gateway"},
       "--base is required (OpenAI-compatible URL ending in /v1)"},
      {{"ftp://x", "", "  ", ""},
       {"ftp://x", "", "", "Zanto AI Gateway"},
       "--model is required (gateway model id)"},
  };
  for (auto& c : cases) {
    InstallOptions o = c.in;
    o.normalize();
    EXPECT_EQ(o.BaseURL, c.want.BaseURL);
    EXPECT_EQ(o.APIKey, c.want.APIKey);
    EXPECT_EQ(o.GatewayModel, c.want.GatewayModel);
    EXPECT_EQ(o.DisplayName, c.want.DisplayName);
    auto v = o.validate();
    // An empty err column means success, so one column covers both outcomes. Case four, with both
    // fields empty, shows the base is checked before the model.
    EXPECT_EQ(v ? std::string() : v.error().message, c.err) << c.in.BaseURL;
  }
}

// A leading "zanto/" or "zanto-ai/" is matched in any case and becomes lowercase "zanto/", and
// spaces after it are trimmed. Only one prefix is stripped, so "zanto/zanto/x" has the bare form
// "zanto/x". Names that start with the word but have no slash, such as "zanto-x", get a prefix
// added. Blank input gives an empty result in both forms.
TEST(Options, ModelNames) {
  struct Case {
    std::string model, client, bare;
  } cases[] = {
      {"gpt-4o", "zanto/gpt-4o", "gpt-4o"},
      {"zanto/gpt-4o", "zanto/gpt-4o", "gpt-4o"},
      {"ZANTO/gpt-4o", "zanto/gpt-4o", "gpt-4o"},
      {"zanto-ai/gpt-4o", "zanto/gpt-4o", "gpt-4o"},
      {"Zanto-AI/ gpt", "zanto/gpt", "gpt"},
      {"zanto/zanto/x", "zanto/zanto/x", "zanto/x"},
      {"zanto-x", "zanto/zanto-x", "zanto-x"},
      {"zanto-ai", "zanto/zanto-ai", "zanto-ai"},
      {"  ", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // The base only has to be non-empty here; the free function and the member must agree.
    InstallOptions o{"b", "", c.model, ""};
    EXPECT_EQ(ClientModelID(c.model), c.client) << c.model;
    EXPECT_EQ(o.ClientModel(), c.client) << c.model;
    EXPECT_EQ(o.BareModel(), c.bare) << c.model;
  }
}

// A key counts as missing when it is empty or starts with the three-dot placeholder. Two dots make
// it a real key.
TEST(Options, KeyMissing) {
  EXPECT_TRUE(keyMissing(""));
  EXPECT_TRUE(keyMissing("zt_ai_..."));
  EXPECT_TRUE(keyMissing("zt_ai_...abc"));
  EXPECT_FALSE(keyMissing("zt_ai_.."));
  EXPECT_FALSE(keyMissing("zt_ai_abc"));
}

TEST(Commands, InstallAndUninstall) {
  // Options are normalized before quoting. --key is left out when the key is missing (placeholder
  // or empty), and --name is left out when it equals the default. Every value is single-quoted.
  EXPECT_EQ(InstallCommand("aider", {" http://127.0.0.1:8088/v1/ ", "", "gpt-4o", ""}),
            "zanto-ai plugin install aider --base 'http://127.0.0.1:8088/v1' --model 'gpt-4o'");
  EXPECT_EQ(InstallCommand("aider", {"http://h/v1", "zt_ai_...", "zanto/m", "Zanto AI Gateway"}),
            "zanto-ai plugin install aider --base 'http://h/v1' --model 'zanto/m'");
  // A quote inside a value becomes close-quote, a double-quoted quote, then reopen: Team's becomes
  // 'Team'"'"'s'.
  EXPECT_EQ(InstallCommand("zed", {"http://h/v1", "zt_ai_k", "m", "Team's gateway"}),
            "zanto-ai plugin install zed --base 'http://h/v1' --model 'm' --key 'zt_ai_k' --name "
            "'Team'\"'\"'s gateway'");
  EXPECT_EQ(UninstallCommand("cursor"), "zanto-ai plugin uninstall cursor");
  EXPECT_EQ(shellSingleQuote(""), "''");
  // Worked example: a'b' gives 'a', then "'", then 'b', then "'", then an empty '' pair at the
  // end.
  EXPECT_EQ(shellSingleQuote("a'b'"), "'a'\"'\"'b'\"'\"''");
}

// Script checks the base, then the model, then the plugin id, and the id match is case-sensitive.
// Its messages omit the hints in parentheses that Install adds, as CheckOrder shows.
TEST(Commands, ScriptErrors) {
  struct Case {
    std::string id;
    InstallOptions o;
    std::string err;
  } cases[] = {
      {"nope", {"", "", "m", ""}, "--base is required"},
      {"nope", {"http://h/v1", "", " ", ""}, "--model is required"},
      {"Cursor", {"http://h/v1", "", "m", ""}, "unknown plugin \"Cursor\""},
  };
  for (const auto& c : cases) {
    auto s = Script(c.id, c.o);
    ASSERT_FALSE(s) << c.id;
    EXPECT_EQ(s.error().message, c.err);
  }
}

// The whole script for one ID, byte for byte: the name's quote is escaped
// for the shell, the key is absent (and handed to zanto-ai in its environment,
// never on a command line), the model keeps the form it was given in, and
// only the two blank lines of the layout separate its parts.
TEST(Commands, ScriptText) {
  // The base has a trailing slash and the model has padding. The script gets the trimmed values,
  // and the model keeps its prefix rather than being rewritten.
  auto s = Script("aider",
                  {"http://gw.example/v1/", "zt_ai_secret", " zanto/gpt-4o ", "Team's gateway"});
  ASSERT_TRUE(s) << s.error().message;
  const std::string want =
      "#!/usr/bin/env bash\n"
      "set -euo pipefail\n"
      "# Zanto AI \u00b7 Aider setup\n"
      "# Configures Aider to use your organization's Zanto AI Gateway.\n"
      "# Asks for your consumer API key at runtime \u2014 the key is never embedded in this file.\n"
      "\n"
      "BASE='http://gw.example/v1'\n"
      "MODEL='zanto/gpt-4o'\n"
      "NAME='Team'\"'\"'s gateway'\n"
      "PLUGIN=aider\n"
      "\n"
      "if ! command -v zanto-ai >/dev/null 2>&1; then\n"
      "  echo \"zanto-ai CLI not found in PATH.\" >&2\n"
      "  echo \"Install the CLI (see your gateway portal \u2192 Plugins \u2192 Install the CLI), "
      "then re-run this script.\" >&2\n"
      "  exit 1\n"
      "fi\n"
      "KEY=\"${ZANTO_AI_KEY:-}\"\n"
      "if [[ -z \"$KEY\" ]]; then\n"
      "  printf \"Consumer API key (zt_ai_\u2026): \"\n"
      "  # -s hides input; works on bash without requiring stty. Run as curl \u2026 | bash,\n"
      "  # standard input is this script itself, so the key comes from the terminal.\n"
      "  if [[ -n \"${BASH_SOURCE[0]:-}\" ]]; then\n"
      "    read -r -s KEY || true\n"
      "  else\n"
      "    read -r -s KEY </dev/tty || true\n"
      "  fi\n"
      "  printf \"\\n\"\n"
      "fi\n"
      "if [[ -z \"${KEY:-}\" ]]; then\n"
      "  echo \"A consumer API key is required. Create one in the portal under Consumers.\" >&2\n"
      "  exit 1\n"
      "fi\n"
      "export ZANTO_AI_KEY=\"$KEY\"\n"
      "zanto-ai plugin install \"$PLUGIN\" --base \"$BASE\" --model \"$MODEL\" --name \"$NAME\"\n"
      "# Cursor keeps its model picker in state.vscdb, which may only be updated while\n"
      "# Cursor is quit: fix-cursor quits it, registers the model and reopens it.\n"
      "if [[ \"$PLUGIN\" == \"cursor\" ]]; then\n"
      "  echo\n"
      "  echo \"Registering model in Cursor Models picker (may quit & reopen Cursor)\u2026\"\n"
      "  zanto-ai plugin fix-cursor --relaunch --base \"$BASE\" --model \"$MODEL\" --name "
      "\"$NAME\"\n"
      "  echo\n"
      "  echo \"If Cursor asks for an OpenAI API Key, paste the same zt_ai_\u2026 once.\"\n"
      "  echo \"Then pick model: zanto/${MODEL#zanto/}\"\n"
      "fi\n";
  // The expected text is compared whole, so any change to the template must be mirrored here.
  EXPECT_EQ(*s, want);
  // The key given in the options must not appear anywhere in the script.
  EXPECT_EQ(s->find("zt_ai_secret"), std::string::npos);

  // An empty name falls back to the default, and the header is built from the catalogue name for
  // the id.
  auto c = Script("cursor", {"https://gw.example/v1", "", "gpt-4o", ""});
  ASSERT_TRUE(c);
  EXPECT_NE(c->find("# Zanto AI \u00b7 Cursor setup\n"), std::string::npos);
  EXPECT_NE(c->find("NAME='Zanto AI Gateway'\nPLUGIN=cursor\n"), std::string::npos);
}

// A usable --key is trimmed and used without prompting. A placeholder key counts as absent and
// triggers the prompt. A typed line is trimmed, including "\r", and anything after the first
// newline is ignored. Text with no newline is an EOF error, and a blank line is the required-key
// error.
TEST(KeyPrompt, Cases) {
  struct Case {
    std::string key;    // --key
    std::string input;  // standard input
    std::string want;   // resulting key, or the error
    bool ok;
    bool prompted;
  } cases[] = {
      {"zt_ai_given", "", "zt_ai_given", true, false},
      {"  zt_ai_given ", "", "zt_ai_given", true, false},
      {"", "  zt_ai_typed \r\nrest", "zt_ai_typed", true, true},
      {"zt_ai_...", "zt_ai_typed\n", "zt_ai_typed", true, true},
      {"", "zt_ai_no_newline", "reading api key: EOF", false, true},
      {"", "", "reading api key: EOF", false, true},
      {"", "   \n", "consumer API key is required", false, true},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream err;
    // The base and name need normalizing in the result too, which the success branch checks.
    auto r = ResolveAPIKey({" http://h/v1/ ", c.key, "m", ""}, in, err);
    ASSERT_EQ(r.has_value(), c.ok) << c.key << "|" << c.input;
    if (r) {
      EXPECT_EQ(r->APIKey, c.want);
      EXPECT_EQ(r->BaseURL, "http://h/v1");
      EXPECT_EQ(r->DisplayName, "Zanto AI Gateway");
    } else {
      EXPECT_EQ(r.error().message, c.want);
    }
    // The prompt goes only to the error stream, exactly once and without a trailing newline, and
    // only when input was read.
    EXPECT_EQ(err.str(), c.prompted ? "Consumer API key (zt_ai_\u2026): " : "");
  }
}

// ResolveAPIKey does not validate the base; it returns success with an empty base. The missing
// base then surfaces from Install, so the user is prompted before hearing about the base.
TEST(KeyPrompt, MissingBaseIsReportedAfterThePrompt) {
  std::istringstream in("zt_ai_typed\n");
  std::ostringstream err;
  auto r = ResolveAPIKey({"", "", "m", ""}, in, err);
  ASSERT_TRUE(r);
  auto inst = Install("aider", *r);
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().message, "--base is required (OpenAI-compatible URL ending in /v1)");
}

// Install checks base, model, key and then the id, each failure hiding the ones after it. The key
// check uses the placeholder rule, so "zt_ai_..." fails even though it is non-empty.
TEST(InstallDispatch, CheckOrder) {
  struct Case {
    std::string id;
    InstallOptions o;
    std::string err;
  } cases[] = {
      {"nope", {"", "", "m", ""}, "--base is required (OpenAI-compatible URL ending in /v1)"},
      {"nope", {"http://h/v1", "", "", ""}, "--model is required (gateway model id)"},
      {"nope",
       {"http://h/v1", "zt_ai_...", "m", ""},
       "consumer API key is required (pass --key or let the setup script prompt)"},
      {"Cursor",
       {"http://h/v1", "zt_ai_k", "m", ""},
       "unknown plugin \"Cursor\" (try: zanto-ai plugin list)"},
  };
  for (const auto& c : cases) {
    auto r = Install(c.id, c.o);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().message, c.err);
  }
  // Ids are not trimmed; a trailing space makes an otherwise known id unknown.
  auto u = Uninstall("cursor ");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message, "unknown plugin \"cursor \" (try: zanto-ai plugin list)");
}

// The catalogue has exactly 17 entries in a fixed order. Each one is official, lists what it
// writes and requires, and can be found again by Get. Get returns the entry and a found flag, and
// it matches only exact, lowercase, untrimmed ids.
TEST(Catalogue, EntriesAndJSON) {
  auto all = Catalog();
  ASSERT_EQ(all.size(), 17u);
  std::vector<std::string> ids;
  for (const auto& i : all) {
    ids.push_back(i.ID);
    EXPECT_TRUE(i.Official);
    EXPECT_FALSE(i.Writes.empty());
    EXPECT_FALSE(i.Requires.empty());
    EXPECT_EQ(Get(i.ID).first.Name, i.Name);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"cursor", "windsurf", "zed", "antigravity", "vscode",
                                           "copilot", "continue", "cline", "roo", "kilo",
                                           "opencode", "claude-code", "aider", "codex", "goose",
                                           "jetbrains", "trae"}));
  EXPECT_FALSE(Get("Cursor").second);
  EXPECT_FALSE(Get(" cursor").second);
  EXPECT_EQ(Get("jetbrains").first.Description,
            "Configures Continue\u2019s shared config used by the JetBrains Continue plugin.");
  EXPECT_EQ(InfoJSON(Get("copilot").first),
            "{\"id\":\"copilot\",\"name\":\"GitHub Copilot Chat\",\"category\":\"vscode\","
            "\"tagline\":\"Copilot Chat BYOK Custom Endpoint \u2192 Zanto\",\"description\":"
            "\"Writes VS Code User/chatLanguageModels.json (Custom Endpoint) and legacy "
            "github.copilot.chat.customOAIModels so zanto/\\u003cmodel\\u003e appears in the Chat "
            "model picker.\",\"writes\":[\"VS Code User/chatLanguageModels.json\",\"VS Code "
            "User/settings.json\"],\"requires\":[\"VS Code\",\"GitHub Copilot Chat\"],"
            "\"official\":true}");
}

// Backing up a missing file succeeds with an empty path and creates nothing.
TEST_F(FrameworkTest, BackupKeepsTheFirstCopyOfTheSecond) {
  std::string p = home_.write("cfg/settings.json", "before\n");
  auto missing = backupFile(home_.file("cfg/none.json"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "");

  auto b1 = backupFile(p);
  ASSERT_TRUE(b1) << b1.error().message;
  // b1 holds the old content. b2 is taken after a change, and b3 copies identical content but is
  // still a separate file.
  std::ofstream(p) << "after\n";
  auto b2 = backupFile(p);
  ASSERT_TRUE(b2);
  auto b3 = backupFile(p);
  ASSERT_TRUE(b3);
  // Name: <path>.zanto-bak.YYYYMMDDTHHMMSS, then a counter within one second.
  const std::string prefix = p + ".zanto-bak.";
  ASSERT_EQ(b1->rfind(prefix, 0), 0u);
  std::string stamp = b1->substr(prefix.size());
  // The 15-character stamp is eight date digits, "T", then six time digits.
  ASSERT_EQ(stamp.size(), 15u) << stamp;
  EXPECT_EQ(stamp[8], 'T');
  EXPECT_NE(*b1, *b2);
  EXPECT_NE(*b2, *b3);
  // b2 shares b1's stamp only when both fall in the same second. In that case the ".1" counter
  // makes it distinct.
  if (b2->substr(0, b1->size()) == *b1) EXPECT_EQ(*b2, *b1 + ".1");
  EXPECT_EQ(read(*b1), "before\n");
  EXPECT_EQ(read(*b2), "after\n");
  // Backups are created 0600 whatever the source mode.
  EXPECT_EQ(mode(*b1), 0600u);
  EXPECT_EQ(backupsOf(p).size(), 3u);
}

TEST_F(FrameworkTest, JSONMapRoundTrip) {
  std::string p = home_.write(
      "a/b.json",
      "{\"z\": 1.0, \"a\": {\"y\": [1.5, \"<x & y>\"], \"b\": null}, \"m\": 12345678901234567890}");
  // A file read and written back without changes keeps its exact bytes, including "1.0", the
  // spacing and the 20-digit integer.
  auto o = readJSONMap(p);
  ASSERT_TRUE(o) << o.error().message;
  // Written back unchanged, the file keeps its own layout.
  ASSERT_TRUE(writeJSONMap(p, *o));
  EXPECT_EQ(read(p),
            "{\"z\": 1.0, \"a\": {\"y\": [1.5, \"<x & y>\"], \"b\": null}, \"m\": "
            "12345678901234567890}");
  // A new file gets the sorted, indented layout.
  std::string fresh = home_.file("a/fresh.json");
  // A new file gets sorted keys, two-space indentation and a trailing newline. "<", "&" and ">"
  // are escaped. 1.0 prints as 1, and the 20-digit integer comes back as 12345678901234567000.
  ASSERT_TRUE(writeJSONMap(fresh, *o));
  EXPECT_EQ(read(fresh),
            "{\n"
            "  \"a\": {\n"
            "    \"b\": null,\n"
            "    \"y\": [\n"
            "      1.5,\n"
            "      \"\\u003cx \\u0026 y\\u003e\"\n"
            "    ]\n"
            "  },\n"
            "  \"m\": 12345678901234567000,\n"
            "  \"z\": 1\n"
            "}\n");
  // New files are 0600.
  EXPECT_EQ(mode(fresh), 0600u);

  // New directories are created; no temporary file is left behind.
  std::string deep = home_.file("new/dir/c.json");
  ASSERT_TRUE(writeJSONMap(deep, boost::json::object{}));
  EXPECT_EQ(read(deep), "{}\n");
  // umask can only be read by setting it, so it is set to 0 and restored at once. With a mask of
  // 022, the expected directory mode is 0755.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode(home_.file("new/dir")), 0755u & ~static_cast<unsigned>(mask));
  size_t entries = 0;
  // A single entry in the new directory shows that no temporary file remains beside the target.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(home_.file("new/dir"))) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Arrays follow the same rule as maps: unchanged content keeps its bytes, and a new file is
// indented with tabs and has sorted keys.
TEST_F(FrameworkTest, JSONArrayRoundTripUsesTabs) {
  std::string p = home_.write("l.json", "[{\"b\":2,\"a\":[]}]");
  auto a = readJSONArray(p);
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(writeJSONArray(p, *a));
  EXPECT_EQ(read(p), "[{\"b\":2,\"a\":[]}]");
  std::string fresh = home_.file("m.json");
  ASSERT_TRUE(writeJSONArray(fresh, *a));
  EXPECT_EQ(read(fresh), "[\n\t{\n\t\t\"a\": [],\n\t\t\"b\": 2\n\t}\n]\n");
}

// A missing, empty, whitespace-only or null file reads as an empty object. A wrong top-level type
// gets the fixed unmarshal wording. Syntax errors are checked only for the "parsing <path>: "
// prefix.
TEST_F(FrameworkTest, EmptyAndBadFiles) {
  struct Case {
    std::string content;  // "<missing>" for no file
    std::string err;      // after "parsing <path>: "; empty when it reads as {}
  } cases[] = {
      {"<missing>", ""},
      {"", ""},
      {" \n\t ", ""},
      {"null", ""},
      {" null\n", ""},
      {"[]", "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"\"x\"", "json: cannot unmarshal string into Go value of type map[string]interface {}"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\": 1 /* open", "unterminated comment"},
      {"{\"a\": 1", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    std::string p = home_.file("case.json");
    // The file is removed first so that each case starts without the previous one's content.
    fs::remove(p);
    if (c.content != "<missing>") home_.write("case.json", c.content);
    auto o = readJSONMap(p);
    if (c.err.empty()) {
      ASSERT_TRUE(o) << c.content << ": " << o.error().message;
      EXPECT_TRUE(o->empty());
      continue;
    }
    ASSERT_FALSE(o) << c.content;
    // The parser's own wording may differ; the prefix and the unmarshal
    // wording are ours.
    EXPECT_EQ(o.error().message.rfind("parsing " + p + ": ", 0), 0u) << o.error().message;
    if (c.err.rfind("json:", 0) == 0) {
      EXPECT_EQ(o.error().message, "parsing " + p + ": " + c.err);
    }
    // A failed read leaves the file untouched.
    EXPECT_EQ(read(p), c.content);
  }
  // Comments and trailing commas, as editors write them, are read.
  for (std::string text : {"{\"a\": 1,}", "{\n  // comment\n  \"a\": 1, /* b */\n}"}) {
    std::string p = home_.write("case.json", text);
    auto o = readJSONMap(p);
    ASSERT_TRUE(o) << text << ": " << o.error().message;
    EXPECT_EQ(*o, (boost::json::object{{"a", 1}})) << text;
  }
  std::string p = home_.write("obj.json", "{}");
  // The array reader has its own wording for an object at the top, and it also treats a missing
  // file as empty.
  auto a = readJSONArray(p);
  ASSERT_FALSE(a);
  EXPECT_EQ(
      a.error().message,
      "parsing " + p + ": json: cannot unmarshal object into Go value of type []interface {}");
  auto blank = readJSONArray(home_.file("missing.json"));
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
}

// A path that cannot be read is the system's error, unwrapped; no backup is
// made and nothing is written.
TEST_F(FrameworkTest, UnreadableFileIsTheSystemsError) {
  // A directory standing in for the file makes both the reader and backupFile fail. The system's
  // message is passed on with only the "read <path>: " prefix, and no backup is created.
  std::string p = home_.file("dir.json");
  fs::create_directory(p);
  auto o = readJSONMap(p);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message, "read " + p + ": is a directory");
  auto b = backupFile(p);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message, "read " + p + ": is a directory");
  EXPECT_TRUE(backupsOf(p).empty());
}

TEST_F(FrameworkTest, StripJSONKeys) {
  // r is shared across the steps below, so each check of Written also shows that the earlier steps
  // added nothing.
  InstallResult r;
  // Missing file: not created, not recorded.
  std::string missing = home_.file("none/settings.json");
  ASSERT_TRUE(stripJSONKeys(missing, r, {"a"}));
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(r.Written.empty());

  // None of the keys present: not rewritten (the odd layout stays), not recorded.
  std::string p = home_.write("s.json", "{\"keep\":1.0,  \"nested\": {\"a\": 1}}");
  // No listed key is present, so the file is not rewritten and its odd spacing survives.
  ASSERT_TRUE(stripJSONKeys(p, r, {"a", "b"}));
  EXPECT_EQ(read(p), "{\"keep\":1.0,  \"nested\": {\"a\": 1}}");
  EXPECT_TRUE(r.Written.empty());

  // Top-level keys go, exact names only, nested ones stay.
  std::string q = home_.write("t.json", "{\"a\":1,\"A\":2,\"nested\":{\"a\":1},\"b\":[]}");
  ASSERT_TRUE(stripJSONKeys(q, r, {"a", "b", "c"}));
  // Only exact top-level names go: "A" and the nested "a" stay, and the absent "c" is ignored. The
  // rest keeps the file's compact layout, and the path is recorded once.
  EXPECT_EQ(read(q), "{\"A\":2,\"nested\":{\"a\":1}}");
  EXPECT_EQ(r.Written, std::vector<std::string>{q});

  // A broken file is an error and stays as it was.
  std::string bad = home_.write("u.json", "{\"a\":1,,}");
  // A parse failure returns an error before anything is written.
  auto st = stripJSONKeys(bad, r, {"a"});
  ASSERT_FALSE(st);
  EXPECT_EQ(read(bad), "{\"a\":1,,}");
}

TEST_F(FrameworkTest, RemovedFileAndTextFiles) {
  InstallResult r;
  std::string p = home_.file("x/y/z.env");
  // Missing parent directories are created, and the default mode is 0600.
  ASSERT_TRUE(writeTextFile(p, "A=1\n"));
  EXPECT_EQ(mode(p), 0600u);
  // An explicit mode is applied even when the file already exists.
  ASSERT_TRUE(writeTextFile(p, "B=2\n", 0700));
  EXPECT_EQ(read(p), "B=2\n");
  EXPECT_EQ(mode(p), 0700u);
  auto t = readTextFile(p);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "B=2\n");
  auto none = readTextFile(home_.file("nope"));
  ASSERT_FALSE(none);
  // The error for a missing file uses the "open <path>: " prefix, unlike the JSON readers, which
  // treat a missing file as empty.
  EXPECT_EQ(none.error().message, "open " + home_.file("nope") + ": no such file or directory");

  // Removing an absent file is a no-op and records nothing. Removing an existing file deletes it
  // and records its path.
  removedFile(home_.file("nope"), r);
  EXPECT_TRUE(r.Written.empty());
  removedFile(p, r);
  EXPECT_EQ(r.Written, std::vector<std::string>{p});
  EXPECT_FALSE(fileExists(p));

  // homePath joins the relative path onto the current HOME, here the temporary one.
  auto h = homePath(".cursor/zanto.env");
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, home_.path() + "/.cursor/zanto.env");
}

// A settings file kept as a link into a dotfiles folder stays a link.
TEST_F(FrameworkTest, WritesThroughASymlink) {
  std::string real = home_.write("dotfiles/settings.json", "{\"a\":1}");
  std::string link = home_.file("settings.json");
  fs::create_symlink(real, link);
  ASSERT_TRUE(writeJSONMap(link, boost::json::object{{"b", 2}}));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read(real), "{\"b\": 2}");
}

TEST(ListHelpers, Cases) {
  using V = std::vector<std::string>;
  // The value is trimmed before it is added. Blanks and duplicates leave the list as it was.
  EXPECT_EQ(appendUniqueString({"a"}, " b "), (V{"a", "b"}));
  EXPECT_EQ(appendUniqueString({"a"}, "a"), (V{"a"}));
  EXPECT_EQ(appendUniqueString({"a"}, "  "), (V{"a"}));
  // Every occurrence is removed, not only the first.
  EXPECT_EQ(removeString({"a", "b", "a"}, "a"), (V{"b"}));
  boost::json::value list = boost::json::array{"x", "", 1, nullptr, "y"};
  // Only non-empty strings are kept from an array, and a non-array gives an empty list.
  EXPECT_EQ(asStringSlice(&list), (V{"x", "y"}));
  boost::json::value s = "t";
  EXPECT_EQ(asStringSlice(&s), V{});
  // asString returns text only for a string value. Arrays and a null pointer give an empty string.
  EXPECT_EQ(asString(&s), "t");
  EXPECT_EQ(asString(&list), "");
  EXPECT_EQ(asString(nullptr), "");
  EXPECT_EQ(asStringSlice(nullptr), V{});
}

TEST(ProcessCheck, ThroughTheHooks) {
  // The hook replaces the real process listing. A listed ".exe" name matches the bare id
  // regardless of case and surrounding spaces, an empty id never matches, and an unrelated id does
  // not match.
  platform::setHooks({.processNames = [] {
    return std::vector<std::string>{"Cursor.exe", "bash"};
  }});
  EXPECT_TRUE(ideProcessRunning("cursor"));
  EXPECT_TRUE(ideProcessRunning(" CURSOR "));
  EXPECT_FALSE(ideProcessRunning(""));
  EXPECT_FALSE(ideProcessRunning("code"));
  // Hooks are reset so that later tests see the real process listing.
  platform::setHooks({});
}

}  // namespace
}  // namespace zanto::integrations
