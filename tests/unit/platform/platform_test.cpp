// The platform layer: settings paths per layout, and the process operations
// through stand-in hooks (no real process is looked at or ended).

#include "platform/platform.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "support/temp_home.hpp"

namespace zanto::platform {
namespace {

class PlatformTest : public ::testing::Test {
 protected:
  void TearDown() override { setHooks({}); }
  std::string path(SettingsFile f) {
    auto p = settingsPath(f);
    return p ? *p : "error: " + p.error().message;
  }

  testing::TempHome home_;
  testing::TempDir appdata_;
};

struct PathCase {
  SettingsFile file;
  const char* rel;
};

TEST_F(PlatformTest, SettingsPathsPerLayout) {
  const PathCase windows[] = {
      {SettingsFile::VSCodeSettings, "Code/User/settings.json"},
      {SettingsFile::VSCodeChatModels, "Code/User/chatLanguageModels.json"},
      {SettingsFile::CursorSettings, "Cursor/User/settings.json"},
      {SettingsFile::CursorStateDB, "Cursor/User/globalStorage/state.vscdb"},
      {SettingsFile::TraeSettings, "Trae/User/settings.json"},
      {SettingsFile::WindsurfSettings, "Windsurf/User/settings.json"},
      {SettingsFile::ZedSettings, "Zed/settings.json"},
  };
  const PathCase xdg[] = {
      {SettingsFile::VSCodeSettings, "Code/User/settings.json"},
      {SettingsFile::VSCodeChatModels, "Code/User/chatLanguageModels.json"},
      {SettingsFile::CursorSettings, "Cursor/User/settings.json"},
      {SettingsFile::CursorStateDB, "Cursor/User/globalStorage/state.vscdb"},
      {SettingsFile::TraeSettings, "Trae/User/settings.json"},
      {SettingsFile::WindsurfSettings, "Windsurf/User/settings.json"},
      {SettingsFile::ZedSettings, "zed/settings.json"},
  };

  // APPDATA set: the Windows layout under it, whatever XDG says.
  ::setenv("APPDATA", appdata_.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", "/elsewhere", 1);
  for (const auto& c : windows) EXPECT_EQ(path(c.file), appdata_.path() + "/" + c.rel);

  // No APPDATA: $XDG_CONFIG_HOME when absolute, else ~/.config.
  ::unsetenv("APPDATA");
  for (const auto& c : xdg) EXPECT_EQ(path(c.file), "/elsewhere/" + std::string(c.rel));
  ::setenv("APPDATA", "", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  for (const auto& c : xdg) EXPECT_EQ(path(c.file), home_.path() + "/.config/" + c.rel);
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  for (const auto& c : xdg) EXPECT_EQ(path(c.file), home_.path() + "/.config/" + c.rel);
}

TEST_F(PlatformTest, HomeIsRequired) {
  auto h = home();
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, home_.path());
  // An empty HOME falls back to the password database, which names a home
  // for any real user; either way the paths never come from nowhere.
  ::setenv("HOME", "", 1);
  auto fallback = home();
  if (fallback)
    EXPECT_FALSE(fallback->empty());
  else
    EXPECT_EQ(fallback.error().message, "cannot resolve home directory");
}

TEST_F(PlatformTest, ProcessesThroughTheHooks) {
  std::vector<std::string> table = {"systemd", "Cursor.EXE", "code"};
  std::vector<std::string> killed;
  std::vector<std::pair<std::vector<std::string>, bool>> runs;
  setHooks({
      .processNames = [&] { return table; },
      .run =
          [&](const std::vector<std::string>& argv, bool wait) {
            runs.emplace_back(argv, wait);
            return ok();
          },
      .kill =
          [&](std::string_view name) {
            killed.emplace_back(name);
            std::erase_if(table, [&](const std::string& n) { return n == "Cursor.EXE"; });
            return ok();
          },
  });

  struct Case {
    const char* name;
    bool running;
  } cases[] = {{"cursor", true}, {"Cursor", true}, {"cursor.exe", true}, {" CURSOR ", true},
               {"curs", false},  {"", false},      {"code.exe", true},   {"mycursor", false}};
  for (const auto& c : cases) EXPECT_EQ(processRunning(c.name), c.running) << c.name;

  ASSERT_TRUE(killProcess("Cursor"));
  EXPECT_EQ(killed, std::vector<std::string>{"Cursor"});
  EXPECT_FALSE(processRunning("cursor"));

  ASSERT_TRUE(startApplication("Cursor"));
  ASSERT_TRUE(openBrowser("https://idp.example/authorize?x=1&y=2"));
  ASSERT_EQ(runs.size(), 2u);
  // Linux: the program's own lower-case name, started without waiting.
  EXPECT_EQ(runs[0].first, std::vector<std::string>{"cursor"});
  EXPECT_FALSE(runs[0].second);
  EXPECT_EQ(runs[1].first,
            (std::vector<std::string>{"xdg-open", "https://idp.example/authorize?x=1&y=2"}));
  EXPECT_FALSE(runs[1].second);

  // Only web addresses reach the opener.
  for (const char* bad : {"file:///etc/passwd", "--help", "javascript:alert(1)", ""}) {
    auto st = openBrowser(bad);
    EXPECT_FALSE(st) << bad;
  }
  EXPECT_EQ(runs.size(), 2u);
}

TEST_F(PlatformTest, HooksWithoutAKillHookEndNothing) {
  setHooks({.processNames = [] { return std::vector<std::string>{"cursor"}; }});
  EXPECT_TRUE(killProcess("cursor"));
  EXPECT_TRUE(processRunning("cursor"));
}

// The real runner, on programs that are ours to start: a missing program is
// reported, a failing one gives its exit status, a detached one returns at once.
TEST_F(PlatformTest, RealCommandRunner) {
  setHooks({});
  auto missing = startApplication("zanto-no-such-program-xyz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "exec: \"zanto-no-such-program-xyz\": executable file not found in $PATH");
  std::string marker = home_.file("started");
  std::string script = home_.write("bin/zanto-test-app", "#!/bin/sh\ntouch '" + marker + "'\n");
  ::chmod(script.c_str(), 0755);
  ASSERT_TRUE(startApplication(script)) << "started detached";
  for (int i = 0; i < 200 && ::access(marker.c_str(), F_OK) != 0; ++i) ::usleep(10000);
  EXPECT_EQ(::access(marker.c_str(), F_OK), 0);
}

TEST(SelfExe, IsThisProgram) {
  std::string p = selfExePath();
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p[0], '/');
  EXPECT_NE(p.find("test_"), std::string::npos) << p;
}

}  // namespace
}  // namespace zanto::platform
