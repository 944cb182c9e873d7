// Cursor: settings, profile files, the state database (a real SQLite file
// shaped like Cursor's), the fix operation and the uninstall. Every test runs
// under a temporary HOME with the process table and the command runner
// replaced, so no real Cursor is looked at, killed or started.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "common/strings.hpp"
#include "integrations/files.hpp"
#include "integrations/installers.hpp"
#include "platform/platform.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace zanto::integrations {
namespace {

namespace fs = std::filesystem;
using testing::fileMode;
using testing::readFile;
using namespace std::chrono_literals;

// Row key in ItemTable under which Cursor keeps its reactive storage as one JSON text; the patch,
// the clear and these tests all read and write this single row.
constexpr const char* kReactiveKey =
    "src.vs.platform.reactivestorage.browser.reactiveStorageServiceImpl.persistentStorage."
    "applicationUser";

// Cursor's storage as a user would have it: foreign members, an older
// "zanto-" model name, a model the user chose, a disabled list.
constexpr const char* kReactiveFixture =
    R"({"theme":"dark","note":"a<b","counter":1700000000000,"openAIBaseUrl":"",)"
    R"("useOpenAIKey":false,"aiSettings":{"otherSetting":true,)"
    R"("userAddedModels":["my-model","zanto-gpt-4o",7,""],"modelOverrideEnabled":["gpt-4"],)"
    R"("modelOverrideDisabled":["zanto/gpt-4o","o1"],"modelConfig":{)"
    R"("composer":{"modelName":"claude-3.5","selectedModels":[{"modelId":"claude-3.5","parameters":[]}]},)"
    R"("cmd-k":{"modelName":"zanto-gpt-4o","extra":1}}}})";

// The fixture after patching in gpt-4o at a public base.
constexpr const char* kReactivePatched =
    R"({"aiSettings":{"composerModel":"zanto/gpt-4o","modelConfig":{)"
    R"("background-composer":{"modelName":"zanto/gpt-4o","selectedModels":[{"modelId":"zanto/gpt-4o","parameters":[]}]},)"
    R"("cmd-k":{"extra":1,"modelName":"zanto/gpt-4o","selectedModels":[{"modelId":"zanto/gpt-4o","parameters":[]}]},)"
    R"("composer":{"modelName":"claude-3.5","selectedModels":[{"modelId":"claude-3.5","parameters":[]}]}},)"
    R"("modelOverrideDisabled":["o1"],"modelOverrideEnabled":["gpt-4","zanto/gpt-4o","gpt-4o"],)"
    R"("otherSetting":true,"userAddedModels":["my-model","zanto/gpt-4o","gpt-4o"]},)"
    R"("counter":1700000000000,"note":"a\u003cb","openAIBaseUrl":"https://gw.example.com/v1",)"
    R"("theme":"dark","useOpenAIKey":true})";

// Compares with tests/unit/integrations/golden/cursor/<name>; with
// ZANTO_UPDATE_GOLDEN=1 set, rewrites the golden file instead.
void expectGolden(const std::string& name, const std::string& actual) {
  // ZANTO_SOURCE_DIR must be defined by the build as the source root, so the golden files are
  // found no matter which directory the test runs from.
  const std::string path =
      std::string(ZANTO_SOURCE_DIR) + "/tests/unit/integrations/golden/cursor/" + name;
  // Only the exact value "1" rewrites; an unset variable or any other value, such as "true",
  // compares instead.
  if (const char* u = std::getenv("ZANTO_UPDATE_GOLDEN"); u && std::string(u) == "1") {
    // Creating the directory first lets a new golden file be written on its first update run.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  // ASSERT in a void helper returns at once, so a missing golden file fails the test without a
  // confusing comparison against an empty read.
  ASSERT_TRUE(fs::exists(path)) << "missing golden file " << path;
  EXPECT_EQ(actual, readFile(path)) << "golden " << name;
}

// A state.vscdb as Cursor creates it.
class StateDB {
 public:
  // Opens, and if absent creates, the file and its parent directories, then makes the one table
  // Cursor uses. With uniqueKey the table replaces a row whose key already exists, so put acts as
  // an upsert; without it duplicate keys are kept, which AFailedStepRollsTheWholePatchBack uses to
  // make the installer's key write fail.
  explicit StateDB(const std::string& path, bool uniqueKey = true) : path_(path) {
    fs::create_directories(fs::path(path).parent_path());
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    exec(uniqueKey ? "CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)"
                   : "CREATE TABLE ItemTable (key TEXT, value BLOB)");
  }
  // The connection stays open while the installer runs, so every read in a test goes through this
  // same handle and sees the installer's committed changes.
  ~StateDB() { sqlite3_close(db_); }
  // Values are bound as blobs, as Cursor stores them, and SQLITE_TRANSIENT makes SQLite copy both
  // buffers before the strings go away; a step result other than SQLITE_DONE fails the test but
  // the statement is still finalized.
  void put(const std::string& key, const std::string& value) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO ItemTable (key, value) VALUES (?, ?)", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(s, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
  }
  // Reads the whole table into a map sorted by key, so comparisons ignore row order; a NULL value
  // and a zero-length blob both come back as "".
  std::map<std::string, std::string> rows() {
    std::map<std::string, std::string> out;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "SELECT key, value FROM ItemTable", -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
      auto* v = static_cast<const char*>(sqlite3_column_blob(s, 1));
      // sqlite3_column_bytes is called after sqlite3_column_blob, the order SQLite documents for
      // getting a blob pointer and its length that agree.
      out[reinterpret_cast<const char*>(sqlite3_column_text(s, 0))] =
          v ? std::string(v, sqlite3_column_bytes(s, 1)) : "";
    }
    sqlite3_finalize(s);
    return out;
  }
  // Goes through rows(), so each call rereads the table; nullopt tells an absent row apart from a
  // row whose value is empty.
  std::optional<std::string> get(const std::string& key) {
    auto r = rows();
    if (auto it = r.find(key); it != r.end()) return it->second;
    return std::nullopt;
  }

 private:
  // 0 is SQLITE_OK; a failed CREATE TABLE only marks the test failed and construction continues.
  void exec(const char* sql) { EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), 0); }
  std::string path_;
  sqlite3* db_ = nullptr;
};

// The stand-in process table: Cursor runs while `running` holds names.
struct Procs {
  // What the processNames hook reports; tests fill it with "Cursor", "cursor" or "Cursor.exe", and
  // each counts as a running Cursor.
  std::vector<std::string> running;
  // Set to false to model a Cursor that ignores the kill, so waiting for it to exit runs out of
  // time.
  bool killEnds = true;  // a kill takes Cursor off the table
  // When set, the matching hook records the call first, then returns a failure with this exact
  // message.
  std::optional<std::string> killError, runError;
  // Every name passed to kill, in call order, so tests can check that nothing was killed or
  // exactly what was.
  std::vector<std::string> kills;
  // Each argv the code asked to run, paired with whether it asked to wait for the command to
  // finish.
  std::vector<std::pair<std::vector<std::string>, bool>> runs;
};

// Each test gets a fresh temporary HOME and a fresh Procs, and the platform hooks point at that
// Procs for the length of the test.
class CursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Hooks h;
    // The lambdas capture a copy of the shared_ptr, so changes a test makes to procs_ after SetUp
    // are what the hooks see, and the Procs lives as long as the hooks hold it.
    auto p = procs_;
    h.processNames = [p] { return p->running; };
    h.kill = [p](std::string_view name) -> Status {
      p->kills.emplace_back(name);
      // The running list is cleared before the error check, so a kill that reports an error can
      // still leave Cursor gone, as FixTurnsQuitAndRelaunchFailuresIntoNotes relies on.
      if (p->killEnds) p->running.clear();
      if (p->killError) return fail(*p->killError);
      return ok();
    };
    h.run = [p](const std::vector<std::string>& argv, bool wait) -> Status {
      p->runs.emplace_back(argv, wait);
      if (p->runError) return fail(*p->runError);
      return ok();
    };
    platform::setHooks(std::move(h));
  }
  // Installing empty hooks keeps this fixture's Procs from leaking into the next test.
  void TearDown() override { platform::setHooks({}); }

  // The Linux layout under HOME; WindowsLayoutUnderAPPDATA shows that setting APPDATA moves the
  // settings and the state database under it instead.
  std::string settings() const { return home_ + "/.config/Cursor/User/settings.json"; }
  std::string dbPath() const { return home_ + "/.config/Cursor/User/globalStorage/state.vscdb"; }
  // The profile directory ~/.cursor, where install writes its env, JSON, model list and fix
  // script.
  std::string cursorFile(const std::string& name) const { return home_ + "/.cursor/" + name; }

  // Builds options in the order base, key, model, name with an empty name, then normalizes them
  // the way a command line would before install sees them.
  static InstallOptions opts(std::string base = "https://gw.example.com/v1") {
    InstallOptions o{std::move(base), "zt_ai_test", "gpt-4o", ""};
    o.normalize();
    return o;
  }

  // A database with the reactive storage, both key rows and a foreign row.
  std::unique_ptr<StateDB> seedDB(const std::string& reactive = kReactiveFixture) {
    // Four rows: the reactive storage, both key rows and an unrelated panel row, so a test can
    // check that the unrelated row survives and the key rows are replaced or removed.
    auto db = std::make_unique<StateDB>(dbPath());
    db->put(kReactiveKey, reactive);
    db->put("secret://cursorAuth/openAIKey", "stub");
    db->put("cursorAuth/openAIKey", "sk-old");
    db->put("workbench.panel", "{\"x\":1}");
    return db;
  }

  // Binary mode writes the bytes exactly, so tests can compare the file byte for byte after a
  // refused or partial run.
  void writeSettings(const std::string& text) {
    fs::create_directories(fs::path(settings()).parent_path());
    std::ofstream(settings(), std::ios::binary) << text;
  }

  // tmp_ is declared before home_, and members initialize in declaration order, so home_ reads an
  // already built temporary directory.
  testing::TempHome tmp_{"home"};
  std::string home_ = tmp_.home();
  std::shared_ptr<Procs> procs_ = std::make_shared<Procs>();
};

TEST(CursorURL, PrivateBaseURLs) {
  struct Case {
    const char* url;
    bool isPrivate;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8088/v1", true},
      {"https://127.5.4.3/v1", true},
      {"http://localhost:8088/v1", true},
      {"http://LOCALHOST/v1", true},
      {"https://gateway.local/v1", true},
      {"https://svc.internal/v1", true},
      {"http://10.1.2.3/v1", true},
      {"http://172.20.0.5:80/v1", true},
      {"http://192.168.1.10/v1", true},
      {"http://169.254.1.1/v1", true},
      {"http://224.0.0.251/v1", true},
      {"http://[::1]/v1", true},
      {"http://[::1]:8088/v1", true},
      {"https://[fd00::1]/v1", true},
      {"https://[fe80::1%25eth0]:8088/v1", true},
      {"https://[::ffff:192.168.0.1]/v1", true},
      {"https://[ff02::1]/v1", true},
      {"localhost:8088/v1", true},  // no "//": no host
      {"gw.example.com/v1", true},  // a path, no host
      {"", true},
      {"http://", true},
      {"http://[::1/v1", true},  // unbalanced bracket
      {"http://gw.example.com:80x/v1", true},
      {"http://gw example.com/v1", true},
      {":8088/v1", true},
      {"  http://127.0.0.1/v1  ", true},
      {"https://8.8.8.8/v1", false},
      {"http://0.0.0.0:8088/v1", false},
      {"https://100.64.0.1/v1", false},
      {"https://172.32.0.1/v1", false},
      {"https://[2001:db8::1]/v1", false},
      {"https://gw.example.com/v1", false},
      {"http://gw.example.com/v1", false},
      {"ftp://gw.example.com", false},
      {"https://user:pw@gw.example.com:8443/v1?x=1#f", false},
      {"https://localhost.example.com/v1", false},
      {"https://my.localdomain/v1", false},
  };
  // Streaming the URL labels each failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(IsPrivateHTTPBaseURL(c.url), c.isPrivate) << c.url;
}

TEST_F(CursorTest, InstallWritesEveryFileAndPatchesTheStateDatabase) {
  const std::string original =
      "{\n  \"editor.fontSize\": 14,\n  \"cursor.openai.apiKey\": \"old\"\n}\n";
  writeSettings(original);
  auto db = seedDB();

  // Cursor is not running here (the running list is empty), so install goes on to patch the state
  // database as its last step.
  auto res = installCursor(opts());
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->ID, "cursor");
  // Settings first, then the four profile files, then the database, in the order install writes
  // them.
  EXPECT_EQ(res->Written,
            (std::vector<std::string>{settings(), cursorFile("zanto.env"), cursorFile("zanto.json"),
                                      cursorFile("zanto-models.txt"),
                                      cursorFile("zanto-fix-cursor.sh"), dbPath()}));
  // Only settings.json existed before, so it is the only file backed up; the backup holds the
  // original bytes.
  ASSERT_EQ(res->Backups.size(), 1u);
  EXPECT_TRUE(hasPrefix(res->Backups[0], settings() + ".zanto-bak."));
  EXPECT_EQ(readFile(res->Backups[0]), original);
  EXPECT_EQ(res->Notes,
            (std::vector<std::string>{
                "Cursor model: zanto/gpt-4o",
                "See ~/.cursor/zanto-models.txt",
                "Installer sets Base URL + OpenAI key in state.vscdb when Cursor is quit",
                "Wrote Base URL, OpenAI API key, and model zanto/gpt-4o into Cursor "
                "state.vscdb.",
            }));

  expectGolden("settings.json", readFile(settings()));
  expectGolden("zanto.env", readFile(cursorFile("zanto.env")));
  expectGolden("zanto.json", readFile(cursorFile("zanto.json")));
  expectGolden("zanto-models.txt", readFile(cursorFile("zanto-models.txt")));
  // The script names the running program; the golden file holds a marker.
  const std::string bin = platform::selfExePath();
  // The script execs this path by name, so it must be absolute to work from any directory.
  ASSERT_TRUE(hasPrefix(bin, "/"));
  std::string script = readFile(cursorFile("zanto-fix-cursor.sh"));
  const std::string binLine = "BIN=" + quote(bin) + "\n";
  ASSERT_NE(script.find(binLine), std::string::npos);
  // Putting the marker back in place of the build-specific path lets one golden script serve every
  // checkout.
  script.replace(script.find(binLine), binLine.size(), "BIN=\"@BIN@\"\n");
  expectGolden("zanto-fix-cursor.sh", script);

  // Files that hold the key are owner-only, the model list is world-readable, and the fix script
  // is owner-only but executable.
  EXPECT_EQ(fileMode(settings()), 0600u);
  EXPECT_EQ(fileMode(cursorFile("zanto.env")), 0600u);
  EXPECT_EQ(fileMode(cursorFile("zanto.json")), 0600u);
  EXPECT_EQ(fileMode(cursorFile("zanto-models.txt")), 0644u);
  EXPECT_EQ(fileMode(cursorFile("zanto-fix-cursor.sh")), 0700u);

  auto rows = db->rows();
  EXPECT_EQ(rows[kReactiveKey], kReactivePatched);
  EXPECT_EQ(rows["cursorAuth/openAIKey"], "zt_ai_test");
  EXPECT_EQ(rows.count("secret://cursorAuth/openAIKey"), 0u);
  EXPECT_EQ(rows["workbench.panel"], "{\"x\":1}");
  EXPECT_EQ(rows.size(), 3u);
}

// Runs a bash snippet and returns what it printed.
std::string bashOutput(const std::string& snippet) {
  std::string cmd = "bash -c " + shellSingleQuote(snippet);
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Each option carries something that would run or split under bash double quotes: a $() command,
// backticks, quotes, $HOME and a newline.
TEST_F(CursorTest, ShellFilesGiveBashBackEveryValueUnexpanded) {
  // Values that bash would expand or misread inside double quotes.
  const InstallOptions o{"https://gw.example.com/v1?a=$(touch pwned)", "zt_ai_`touch pwned`",
                         "gpt\"4o", "Team's \"gw\" $HOME\nline"};
  auto res = installCursor(o);
  ASSERT_TRUE(res) << res.error().message;

  // Running from the temporary directory means any injected touch would create the pwned file
  // there, which the end of the test checks for.
  EXPECT_EQ(
      bashOutput("cd " + shellSingleQuote(tmp_.path()) + " && source " +
                 shellSingleQuote(cursorFile("zanto.env")) +
                 " && printf '%s|' \"$OPENAI_BASE_URL\" \"$OPENAI_API_KEY\" \"$OPENAI_MODEL\""),
      o.BaseURL + "|" + o.APIKey + "|zanto/gpt\"4o|");

  // The fix script, with its final exec printing the key it hands over in
  // the environment and the arguments instead; the key is no argument.
  std::string script = readFile(cursorFile("zanto-fix-cursor.sh"));
  // Replaces the 11 characters of exec "$BIN" with a printf, so the rest of that line's arguments
  // are printed instead of run, after the key passed in ZANTO_AI_KEY.
  const auto exec = script.find("exec \"$BIN\"");
  ASSERT_NE(exec, std::string::npos);
  script.replace(exec, 11, "printf '%s|' \"$ZANTO_AI_KEY\"");
  // The script passes the model without its zanto/ prefix, while the env file above sets
  // OPENAI_MODEL with it.
  EXPECT_EQ(bashOutput("cd " + shellSingleQuote(tmp_.path()) + " && " + script),
            o.APIKey + "|plugin|fix-cursor|--relaunch|--base|" + o.BaseURL +
                "|--model|gpt\"4o|--name|" + o.DisplayName + "|");
  EXPECT_FALSE(fs::exists(tmp_.file("pwned")));
}

// A second patch on already patched storage must give the same bytes as one patch: no name
// appended twice, and the database path returned both times.
TEST_F(CursorTest, PatchingTwiceListsEachModelOnce) {
  auto db = seedDB();
  ASSERT_TRUE(patchCursorModelState(opts()));
  auto again = patchCursorModelState(opts());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, dbPath());
  EXPECT_EQ(db->get(kReactiveKey), kReactivePatched);
}

TEST_F(CursorTest, PatchStartsFromEmptyStorageAndLeavesAMissingDisabledListMissing) {
  // aiSettings is not an object, so the patch starts from an empty one. Only the keys the patch
  // writes appear, and no modelOverrideDisabled key is created where none existed.
  auto db = seedDB(R"({"aiSettings":"not an object"})");
  ASSERT_TRUE(patchCursorModelState(opts("https://gw.example.com/v1")));
  const std::string sel =
      R"({"modelName":"zanto/gpt-4o","selectedModels":[{"modelId":"zanto/gpt-4o","parameters":[]}]})";
  EXPECT_EQ(
      db->get(kReactiveKey),
      R"({"aiSettings":{"composerModel":"zanto/gpt-4o","modelConfig":{"background-composer":)" +
          sel + R"(,"cmd-k":)" + sel + R"(,"composer":)" + sel +
          R"(},"modelOverrideEnabled":["zanto/gpt-4o","gpt-4o"],)"
          R"("userAddedModels":["zanto/gpt-4o","gpt-4o"]},)"
          R"("openAIBaseUrl":"https://gw.example.com/v1","useOpenAIKey":true})");
}

// The base is private, so the reactive storage gets useOpenAIKey false and the stock OpenAI base.
// The model list and the key row are still written.
TEST_F(CursorTest, PrivateBaseKeepsTheOverrideAwayButRegistersModelsAndKey) {
  auto db = seedDB();
  auto res = installCursor(opts("http://127.0.0.1:8088/v1/"));
  ASSERT_TRUE(res) << res.error().message;

  // as_object throws if the stored value is not a JSON object, which would fail the test.
  auto state = boost::json::parse(*db->get(kReactiveKey)).as_object();
  EXPECT_EQ(state["useOpenAIKey"], false);
  EXPECT_EQ(state["openAIBaseUrl"], "https://api.openai.com/v1");
  EXPECT_EQ(state["aiSettings"].at("userAddedModels"),
            boost::json::parse(R"(["my-model","zanto/gpt-4o","gpt-4o"])"));
  EXPECT_EQ(db->get("cursorAuth/openAIKey"), "zt_ai_test");

  EXPECT_EQ(res->Notes,
            (std::vector<std::string>{
                "Cursor model: zanto/gpt-4o",
                "See ~/.cursor/zanto-models.txt",
                "WARNING: http://127.0.0.1:8088/v1 is private — Cursor cloud cannot "
                "reach it (SSRF). Override was NOT left pointing here.",
                "Expose zanto-ai with cloudflared/ngrok HTTPS, then re-run install with "
                "--base https://<public>/v1",
                "To restore other Cursor models now: Settings → Models → turn OFF "
                "Override OpenAI Base URL and OpenAI API Key (or Cmd+Shift+0).",
                "Wrote Base URL, OpenAI API key, and model zanto/gpt-4o into Cursor "
                "state.vscdb.",
            }));
  // The settings and the profile still name the private URL.
  EXPECT_NE(readFile(settings()).find("\"http://127.0.0.1:8088/v1\""), std::string::npos);
  // The model list ends by recording the base it was given and whether that base counted as
  // private.
  EXPECT_TRUE(hasSuffix(readFile(cursorFile("zanto-models.txt")),
                        "Current --base was: http://127.0.0.1:8088/v1\n"
                        "Private/loopback (blocked by Cursor): true\n\n"));
}

// With Cursor running, install writes its files but must neither touch the database nor kill or
// start anything.
TEST_F(CursorTest, RunningCursorLeavesTheDatabaseAlone) {
  auto db = seedDB();
  const std::string before = readFile(dbPath());
  procs_->running = {"Cursor"};

  auto res = installCursor(opts());
  ASSERT_TRUE(res) << res.error().message;
  // Five entries: the database is missing and the fix script comes last.
  EXPECT_EQ(res->Written.size(), 5u);
  EXPECT_EQ(res->Written.back(), cursorFile("zanto-fix-cursor.sh"));
  ASSERT_GE(res->Notes.size(), 3u);
  EXPECT_EQ(
      std::vector<std::string>(res->Notes.end() - 3, res->Notes.end()),
      (std::vector<std::string>{
          "Cursor is RUNNING — Models picker NOT updated.",
          "From Terminal.app:  ~/.cursor/zanto-fix-cursor.sh",
          "Or verify Settings → Models: OpenAI API Key ON + Override URL + model zanto/gpt-4o",
      }));
  EXPECT_EQ(readFile(dbPath()), before);
  EXPECT_TRUE(procs_->kills.empty());
  EXPECT_TRUE(procs_->runs.empty());
}

// Each case starts from an empty HOME and must still succeed, with the database problem reported
// only as the last note and the database absent from Written.
TEST_F(CursorTest, DatabaseProblemsBecomeNotes) {
  struct Case {
    const char* name;
    std::optional<std::string> reactive;  // nullopt: no database at all
    bool withRow;
    std::string notePrefix;
  };
  // "no storage row" makes a database holding only the key row; the other database cases also
  // store a reactive row that cannot be used.
  const Case cases[] = {
      {"no database", std::nullopt, false,
       "Could not auto-register (Cursor state DB not found at "},
      {"no storage row", "", false,
       "Could not auto-register (Cursor reactive storage key missing — open Cursor Settings → "
       "Models once, then re-run). Quit Cursor and re-run"},
      {"storage not JSON", "{oops", true,
       "Could not auto-register (parsing Cursor reactive storage: "},
      {"storage not an object", "[1]", true,
       "Could not auto-register (parsing Cursor reactive storage: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing HOME between cases drops the previous case's database and profile files.
    fs::remove_all(home_);
    fs::create_directories(home_);
    std::unique_ptr<StateDB> db;
    if (c.reactive) {
      db = std::make_unique<StateDB>(dbPath());
      if (c.withRow) db->put(kReactiveKey, *c.reactive);
      db->put("cursorAuth/openAIKey", "sk-old");
    }
    auto res = installCursor(opts());
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_TRUE(hasPrefix(res->Notes.back(), c.notePrefix)) << res->Notes.back();
    EXPECT_EQ(std::count(res->Written.begin(), res->Written.end(), dbPath()), 0);
    if (!c.reactive) {
      // Install must not create a database when Cursor has none.
      EXPECT_FALSE(fs::exists(dbPath())) << "the database must not be created";
    } else {
      // The old key is still in place, so a bad storage row stops the patch before the key row is
      // written.
      EXPECT_EQ(db->get("cursorAuth/openAIKey"), "sk-old");
    }
  }

  // A file that is not a database at all is left as it is.
  fs::create_directories(fs::path(dbPath()).parent_path());
  // A plain text file where the database should be; the note carries SQLite's "file is not a
  // database" message.
  std::ofstream(dbPath()) << "not a database";
  auto res = installCursor(opts());
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->Notes.back(),
            "Could not auto-register (file is not a database). Quit Cursor and re-run, or set Base "
            "URL + API key in Settings → Models.");
  // The file must come out byte for byte unchanged.
  EXPECT_EQ(readFile(dbPath()), "not a database");
}

TEST_F(CursorTest, WindowsLayoutUnderAPPDATA) {
  const std::string appdata = tmp_.path() + "/AppData/Roaming";
  ::setenv("APPDATA", appdata.c_str(), 1);
  // The storage row is "{}", so the patch has nothing to merge with and still writes the key row.
  StateDB db(appdata + "/Cursor/User/globalStorage/state.vscdb");
  db.put(kReactiveKey, "{}");
  auto res = installCursor(opts());
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->Written.front(), appdata + "/Cursor/User/settings.json");
  EXPECT_EQ(res->Written.back(), appdata + "/Cursor/User/globalStorage/state.vscdb");
  EXPECT_EQ(db.get("cursorAuth/openAIKey"), "zt_ai_test");
  EXPECT_FALSE(fs::exists(settings()));
}

TEST_F(CursorTest, AFailedStepRollsTheWholePatchBack) {
  // Without a unique key the upsert of the key row fails after the update.
  StateDB db(dbPath(), /*uniqueKey=*/false);
  db.put(kReactiveKey, kReactiveFixture);
  db.put("secret://cursorAuth/openAIKey", "stub");

  auto res = patchCursorModelState(opts());
  // The failure is returned, not turned into a note, when the patch is called directly.
  ASSERT_FALSE(res);
  EXPECT_TRUE(hasPrefix(res.error().message, "writing Cursor OpenAI API key: "))
      << res.error().message;
  // Both the storage row and the secret stub are as before, so the update and the delete run in
  // one transaction that is rolled back.
  EXPECT_EQ(db.get(kReactiveKey), kReactiveFixture);
  EXPECT_EQ(db.get("secret://cursorAuth/openAIKey"), "stub");
}

TEST_F(CursorTest, UnparsableSettingsStopTheInstallUntouched) {
  // An unterminated block comment, a double comma and a top-level array must each be refused
  // before anything is written.
  for (const std::string text : {"{\n  /* open\n  \"a\": 1\n}\n", "{\"a\": 1,,}\n", "[]\n"}) {
    SCOPED_TRACE(text);
    fs::remove_all(home_);
    fs::create_directories(home_);
    writeSettings(text);
    auto res = installCursor(opts());
    ASSERT_FALSE(res);
    EXPECT_TRUE(hasPrefix(res.error().message, "parsing " + settings() + ": "))
        << res.error().message;
    EXPECT_EQ(readFile(settings()), text);
    // Nothing is left behind: no backup, no state file.
    int others = 0;
    // Any entry other than settings.json in that directory, a backup for instance, would be left
    // behind by the refused install.
    for (const auto& e : fs::directory_iterator(fs::path(settings()).parent_path()))
      others += e.path().string() != settings();
    EXPECT_EQ(others, 0);
    // The profile directory is not even created, so settings are parsed before any profile file is
    // written.
    EXPECT_FALSE(fs::exists(home_ + "/.cursor"));
  }
}

// Install, then another writer changes settings; uninstall must take back only what install added.
TEST_F(CursorTest, UninstallRemovesWhatInstallAdded) {
  writeSettings("{\"editor.fontSize\": 14, \"z\": [1.0, \"<\"]}");
  auto db = seedDB();
  ASSERT_TRUE(installCursor(opts()));
  // Other extensions keep writing while we are installed.
  auto m = readJSONMap(settings());
  (*m)["later.key"] = "kept";
  // A key added after install must survive the uninstall.
  ASSERT_TRUE(writeJSONMap(settings(), *m));

  auto res = uninstallCursor();
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->ID, "cursor");
  // Uninstall lists the four profile files first, then settings, then the database.
  EXPECT_EQ(res->Written,
            (std::vector<std::string>{cursorFile("zanto.env"), cursorFile("zanto.json"),
                                      cursorFile("zanto-models.txt"),
                                      cursorFile("zanto-fix-cursor.sh"), settings(), dbPath()}));
  EXPECT_EQ(res->Notes, (std::vector<std::string>{
                            "cleared Override OpenAI Base URL + OpenAI key stubs in state.vscdb"}));
  // The exact-bytes comparison shows that the user's 1.0, the "<" string and the key order survive
  // the round trip.
  EXPECT_EQ(readFile(settings()),
            "{\"editor.fontSize\": 14, \"z\": [1.0, \"<\"], \"later.key\": \"kept\"}");
  // The profile files are removed but the ~/.cursor directory itself stays.
  EXPECT_TRUE(fs::is_empty(home_ + "/.cursor"));

  auto rows = db->rows();
  // Both key rows are deleted; the unrelated panel row is kept.
  EXPECT_EQ(rows.count("cursorAuth/openAIKey"), 0u);
  EXPECT_EQ(rows.count("secret://cursorAuth/openAIKey"), 0u);
  EXPECT_EQ(rows["workbench.panel"], "{\"x\":1}");
  // Only the override and the key switch go back; the model lists stay.
  auto state = boost::json::parse(rows[kReactiveKey]).as_object();
  auto patched = boost::json::parse(kReactivePatched).as_object();
  // Only the base and the key switch go back to stock OpenAI; the models install added stay
  // listed.
  patched["openAIBaseUrl"] = "https://api.openai.com/v1";
  patched["useOpenAIKey"] = false;
  EXPECT_EQ(state, patched);
}

TEST_F(CursorTest, UninstallWhileCursorRunsLeavesTheDatabase) {
  auto db = seedDB();
  ASSERT_TRUE(installCursor(opts()));
  const std::string before = readFile(dbPath());
  // A lowercase "cursor" process also counts as running, so the database is left as install made
  // it.
  procs_->running = {"cursor"};
  auto res = uninstallCursor();
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->Notes,
            (std::vector<std::string>{
                "Cursor is RUNNING — Models picker / BYOK state not cleared.",
                "Quit Cursor and re-run: zanto-ai plugin uninstall cursor",
                "Or manually: Settings → Models → turn OFF Override OpenAI Base URL and OpenAI API "
                "Key (Cmd+Shift+0).",
            }));
  EXPECT_EQ(readFile(dbPath()), before);
  // Settings are still cleaned and come last, since the database step is skipped.
  EXPECT_EQ(res->Written.back(), settings());
}

TEST_F(CursorTest, UninstallWithNothingInstalled) {
  // With nothing installed, uninstall changes nothing and does not create settings.json.
  auto res = uninstallCursor();
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_TRUE(res->Written.empty());
  EXPECT_TRUE(res->Notes.empty());
  EXPECT_FALSE(fs::exists(settings()));

  // A settings file that only has the openai.baseUrl key gets that key removed and the rest kept.
  writeSettings("{\"openai.baseUrl\": \"x\", \"keep\": 1}");
  res = uninstallCursor();
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->Written, std::vector<std::string>{settings()});
  EXPECT_EQ(readFile(settings()), "{\"keep\": 1}");
}

TEST_F(CursorTest, ClearingWithoutTheStorageRowStillDropsTheKey) {
  StateDB db(dbPath());
  // An empty table returns "" to mean nothing was changed, rather than an error.
  auto res = clearCursorBYOKState();
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(*res, "") << "nothing to clear is no update";

  db.put("cursorAuth/openAIKey", "zt_ai_test");
  db.put("other", "1");
  // With no storage row, the key row is still deleted and the database path is returned because
  // something changed.
  res = clearCursorBYOKState();
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(*res, dbPath());
  EXPECT_EQ(db.rows(), (std::map<std::string, std::string>{{"other", "1"}}));
}

// Unparsable storage makes uninstall skip the whole state clear with one note; the key row stays,
// so the clear does not partly apply.
TEST_F(CursorTest, ClearingABrokenStorageRowIsANote) {
  StateDB db(dbPath());
  db.put(kReactiveKey, "not json");
  db.put("cursorAuth/openAIKey", "zt_ai_test");
  auto res = uninstallCursor();
  ASSERT_TRUE(res) << res.error().message;
  ASSERT_EQ(res->Notes.size(), 1u);
  EXPECT_TRUE(hasPrefix(res->Notes[0], "state clear skipped: ")) << res->Notes[0];
  EXPECT_EQ(db.get("cursorAuth/openAIKey"), "zt_ai_test");
}

TEST_F(CursorTest, WaitForExit) {
  // "Cursor.exe" counts as running, so the wait runs out after the given time and the error names
  // that time.
  procs_->running = {"Cursor.exe"};
  auto st = waitCursorExit(100ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Cursor still running after 100ms — Cmd+Q manually, then retry");

  procs_->running.clear();
  // Nothing running, so the wait succeeds at once.
  EXPECT_TRUE(waitCursorExit(100ms));
}

TEST_F(CursorTest, FixRefusesARunningCursorWithoutRelaunch) {
  procs_->running = {"Cursor"};
  // The arguments are options, relaunch and wait time; without relaunch, a running Cursor is
  // refused before anything is written or killed.
  auto res = FixCursor(opts(), false, 0ms);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message,
            "Cursor is running — re-run with --relaunch from Terminal.app (not from inside "
            "Cursor), or Cmd+Q first");
  EXPECT_FALSE(fs::exists(home_ + "/.cursor"));
  EXPECT_FALSE(fs::exists(settings()));
  EXPECT_TRUE(procs_->kills.empty());
}

// Fix kills Cursor, installs, patches and then starts "cursor" without waiting for it.
TEST_F(CursorTest, FixQuitsPatchesAndRelaunches) {
  auto db = seedDB();
  procs_->running = {"Cursor"};
  auto res = FixCursor(opts(), true, 5s);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->ID, "cursor-fix");
  EXPECT_EQ(procs_->kills, std::vector<std::string>{"Cursor"});
  ASSERT_EQ(procs_->runs.size(), 1u);
  EXPECT_EQ(procs_->runs[0].first, std::vector<std::string>{"cursor"});
  EXPECT_FALSE(procs_->runs[0].second) << "Cursor is started without waiting";

  const std::string script = cursorFile("zanto-fix-cursor.sh");
  // The database appears twice and the script twice. Because the kill cleared the running list,
  // the install inside fix patches the database, and fix then patches it once more.
  EXPECT_EQ(res->Written, (std::vector<std::string>{
                              settings(), cursorFile("zanto.env"), cursorFile("zanto.json"),
                              cursorFile("zanto-models.txt"), script, dbPath(), dbPath(), script}));
  EXPECT_EQ(res->Notes.front(), "Cursor quit — applying Models state");
  EXPECT_EQ(std::vector<std::string>(res->Notes.end() - 2, res->Notes.end()),
            (std::vector<std::string>{
                "Models picker updated (openAIBaseUrl + OpenAI API key + userAddedModels)",
                "Cursor relaunched — Settings → Models should show OpenAI API Key filled; pick "
                "zanto/gpt-4o",
            }));
  // Two patches give the same storage as one, by the idempotence shown in
  // PatchingTwiceListsEachModelOnce.
  EXPECT_EQ(db->get(kReactiveKey), kReactivePatched);
}

TEST_F(CursorTest, FixWithoutRelaunchStartsNothing) {
  auto db = seedDB();
  // The base and key are padded and the model already has its prefix, yet the result matches
  // opts(), so fix normalizes its options itself.
  auto res =
      FixCursor(InstallOptions{" https://gw.example.com/v1/ ", " zt_ai_test ", "zanto/gpt-4o", ""},
                false, 0ms);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_TRUE(procs_->kills.empty());
  EXPECT_TRUE(procs_->runs.empty());
  EXPECT_EQ(res->Notes.back(),
            "Models picker updated (openAIBaseUrl + OpenAI API key + userAddedModels)");
  EXPECT_EQ(db->get(kReactiveKey), kReactivePatched);
  EXPECT_EQ(db->get("cursorAuth/openAIKey"), "zt_ai_test");
}

TEST_F(CursorTest, FixTurnsQuitAndRelaunchFailuresIntoNotes) {
  // The kill reports an error but still clears the running list, so fix goes on; the kill error,
  // the missing database and the failed relaunch all become notes.
  procs_->running = {"Cursor"};
  procs_->killError = "no process \"Cursor\" found";
  procs_->runError = "exec: \"cursor\": No such file or directory";
  auto res = FixCursor(opts(), true, 5s);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->Notes.front(), "quit warning: no process \"Cursor\" found");
  EXPECT_EQ(res->Notes[1], "Cursor quit — applying Models state");
  EXPECT_EQ(res->Notes.back(),
            "could not relaunch Cursor: exec: \"cursor\": No such file or directory — open it "
            "manually");
  // No database: the patch after the install is a note too.
  EXPECT_TRUE(hasPrefix(res->Notes[res->Notes.size() - 2],
                        "state patch failed: Cursor state DB not found at " + dbPath()));
}

TEST_F(CursorTest, FixEndsWhenCursorWillNotQuit) {
  procs_->running = {"Cursor"};
  // The kill leaves Cursor running, so fix times out.
  procs_->killEnds = false;
  auto res = FixCursor(opts(), true, 100ms);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "Cursor still running after 100ms — Cmd+Q manually, then retry");
  // No profile directory means fix waits for Cursor to quit before it installs anything.
  EXPECT_FALSE(fs::exists(home_ + "/.cursor"));
  EXPECT_TRUE(procs_->runs.empty());
}

TEST_F(CursorTest, FixValidatesItsOptions) {
  struct Case {
    InstallOptions o;
    const char* error;
  };
  // A model of " " and a key of spaces count as missing, so values are trimmed before they are
  // checked.
  const Case cases[] = {
      {{"", "zt_ai_test", "gpt-4o", ""},
       "--base is required (OpenAI-compatible URL ending in /v1)"},
      {{"https://gw.example.com/v1", "zt_ai_test", " ", ""},
       "--model is required (gateway model id)"},
      {{"https://gw.example.com/v1", "  ", "gpt-4o", ""}, "consumer API key required"},
  };
  for (const auto& c : cases) {
    auto res = FixCursor(c.o, true, 0ms);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message, c.error);
  }
  // Validation fails before anything is run or any file is written.
  EXPECT_TRUE(procs_->runs.empty());
  EXPECT_FALSE(fs::exists(home_ + "/.cursor"));
}

TEST_F(CursorTest, LoadProfile) {
  // With no profile file the error is the "incomplete" message, not a read error.
  auto missing = LoadCursorProfile();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            cursorFile("zanto.json") +
                " incomplete — re-run plugin install cursor with --base --key --model");

  // The model is given as "ZANTO/gpt-4o" and is loaded back as "zanto/gpt-4o".
  ASSERT_TRUE(installCursor(
      InstallOptions{"https://gw.example.com/v1", "zt_ai_test", "ZANTO/gpt-4o", "Team's gateway"}));
  auto p = LoadCursorProfile();
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->BaseURL, "https://gw.example.com/v1");
  EXPECT_EQ(p->APIKey, "zt_ai_test");
  EXPECT_EQ(p->GatewayModel, "zanto/gpt-4o");
  EXPECT_EQ(p->DisplayName, "Team's gateway");

  // A hand-written profile is trimmed, its trailing slash dropped, and an empty name replaced by
  // the default display name.
  std::ofstream(cursorFile("zanto.json"))
      << R"({"baseUrl":" https://gw/v1/ ","apiKey":"k","model":"m","name":""})";
  p = LoadCursorProfile();
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->BaseURL, "https://gw/v1");
  EXPECT_EQ(p->DisplayName, "Zanto AI Gateway");

  // A malformed file gives the parse error wrapped between a read prefix and a hint to install
  // first.
  std::ofstream(cursorFile("zanto.json")) << "{\"baseUrl\": \"x\",,}";
  p = LoadCursorProfile();
  ASSERT_FALSE(p);
  const std::string prefix =
      "read " + cursorFile("zanto.json") + ": parsing " + cursorFile("zanto.json") + ": ";
  EXPECT_TRUE(hasPrefix(p.error().message, prefix)) << p.error().message;
  EXPECT_TRUE(hasSuffix(p.error().message, " (run plugin install cursor first)"));
}

}  // namespace
}  // namespace zanto::integrations
