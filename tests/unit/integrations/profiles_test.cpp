// The shell env profiles of every integration that writes one quote their
// values alike, and the catalogue names every file Claude Code's install
// changes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "integrations/integrations.hpp"
#include "platform/platform.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace zanto::integrations {
namespace {

using testing::readFile;

TEST(EnvProfiles, EveryProfileEscapesControlCharactersAlike) {
  testing::TempHome tmp;
  platform::setHooks({.processNames = [] { return std::vector<std::string>{}; },
                      .run = [](const std::vector<std::string>&, bool) -> Status {
                        return fail("no commands in tests");
                      }});

  // Control characters with and without a short escape, and DEL.
  const InstallOptions o{"http://127.0.0.1:8088/v1",
                         "zt_ai_a\x01"
                         "b\x1b"
                         "c\x7f"
                         "d\te",
                         "gpt-4o", ""};
  const std::string want = "\"zt_ai_a\\u0001b\\u001bc\\u007fd\\te\"";
  struct Case {
    const char* id;
    std::string profile, line;
  } cases[] = {
      {"claude-code", ".config/zanto/claude-code.env", "export ANTHROPIC_API_KEY="},
      {"codex", ".codex/zanto.env", "export OPENAI_API_KEY="},
      {"antigravity", ".config/zanto/antigravity.env", "export OPENAI_API_KEY="},
      {"trae", ".config/zanto/trae.env", "export OPENAI_API_KEY="},
      {"windsurf", ".config/zanto/windsurf.env", "export OPENAI_API_KEY="},
  };
  for (const auto& c : cases) {
    auto r = Install(c.id, o);
    ASSERT_TRUE(r) << c.id << ": " << r.error().message;
    const std::string text = readFile(tmp.path() + "/" + c.profile);
    EXPECT_NE(text.find("\n" + c.line + want + "\n"), std::string::npos) << c.id << ":\n" << text;
  }
  platform::setHooks({});
}

TEST(CatalogueWrites, ClaudeCodeNamesItsSettingsFile) {
  EXPECT_EQ(
      Get("claude-code").first.Writes,
      (std::vector<std::string>{"~/.config/zanto/claude-code.env", "~/.claude/settings.json"}));
}

}  // namespace
}  // namespace zanto::integrations
