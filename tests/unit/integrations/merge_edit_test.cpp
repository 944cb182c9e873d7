// The comment-keeping editors of JSON-with-comments, TOML and YAML files.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "integrations/jsonc_edit.hpp"
#include "integrations/toml_edit.hpp"
#include "integrations/yaml_edit.hpp"

namespace zanto::integrations {
namespace {

namespace bj = boost::json;

// parse accepts comments and trailing commas. rewrite takes the original text, its parsed value
// and the new value, and edits only members that differ. The new member goes after the last one,
// in that file's indentation and trailing-comma style.
TEST(MergeEditTest, JSONWithCommentsKeepsEverythingButTheOwnedMembers) {
  const std::string zed =
      "// Zed settings\n"
      "//\n"
      "// For information on how to configure Zed, see the Zed\n"
      "{\n"
      "  \"ui_font_size\": 16, // points\n"
      "  /* theme */\n"
      "  \"theme\": {\n"
      "    \"mode\": \"system\",\n"
      "    \"light\": \"One Light\",\n"
      "  },\n"
      "}\n";
  auto from = jsonc::parse(zed);
  ASSERT_TRUE(from) << from.error().message;
  bj::value to = *from;
  to.as_object()["language_models"] =
      bj::object{{"openai_compatible", bj::object{{"zanto", bj::object{{"api_url", "u"}}}}}};
  std::string out = jsonc::rewrite(zed, *from, to);
  EXPECT_EQ(out,
            "// Zed settings\n"
            "//\n"
            "// For information on how to configure Zed, see the Zed\n"
            "{\n"
            "  \"ui_font_size\": 16, // points\n"
            "  /* theme */\n"
            "  \"theme\": {\n"
            "    \"mode\": \"system\",\n"
            "    \"light\": \"One Light\",\n"
            "  },\n"
            "  \"language_models\": {\n"
            "    \"openai_compatible\": {\n"
            "      \"zanto\": {\n"
            "        \"api_url\": \"u\"\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "}\n");
  // And back: the text is the user's again, byte for byte.
  auto mid = jsonc::parse(out);
  ASSERT_TRUE(mid);
  // Rewriting back to the first value restores the original text exactly.
  EXPECT_EQ(jsonc::rewrite(out, *mid, *from), zed);
}

TEST(MergeEditTest, JSONEditCases) {
  struct Case {
    std::string text, patch, want;  // patch: members to set (null removes)
  };
  // An empty object gets two-space indentation, and tab indentation is kept. Removing the last
  // member also removes the comma before it but keeps that line's comment. Removing a member
  // removes its own trailing comment. A changed value is replaced in place on one line, and files
  // that use trailing commas get one after the new member.
  const std::vector<Case> cases = {
      {"{}", R"({"a":1})", "{\n  \"a\": 1\n}"},
      {"{\n\t\"x\": true\n}\n", R"({"a":"b"})", "{\n\t\"x\": true,\n\t\"a\": \"b\"\n}\n"},
      {"{\n  \"x\": 1, // mine\n  \"a\": 2\n}\n", R"({"a":null})", "{\n  \"x\": 1 // mine\n}\n"},
      {"{\n  \"a\": 2, // ours\n  \"x\": 1\n}\n", R"({"a":null})", "{\n  \"x\": 1\n}\n"},
      {"{\"x\": 1, \"a\": 2}", R"({"a":3})", "{\"x\": 1, \"a\": 3}"},
      {"{\n  \"x\": [1, 2,], // list\n}\n", R"({"y":1})",
       "{\n  \"x\": [1, 2,], // list\n  \"y\": 1,\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " + " + c.patch);
    auto from = jsonc::parse(c.text);
    ASSERT_TRUE(from) << from.error().message;
    bj::value to = *from;
    const bj::value patch = bj::parse(c.patch);
    // A null in the patch means erase, and any other value means set.
    for (const auto& [k, v] : patch.as_object()) {
      if (v.is_null())
        to.as_object().erase(k);
      else
        to.as_object()[k] = v;
    }
    EXPECT_EQ(jsonc::rewrite(c.text, *from, to), c.want);
  }
  // An unterminated comment and a doubled comma are both rejected.
  EXPECT_FALSE(jsonc::parse("{ /* open"));
  EXPECT_FALSE(jsonc::parse("{\"a\": 1,,}"));
}

TEST(MergeEditTest, TOMLKeepsOtherTablesAndComments) {
  const std::string codex =
      "# my codex\n"
      "model = \"o3\" # default\n"
      "\n"
      "[mcp_servers.docs]\n"
      "command = \"npx\"\n"
      "\n"
      "[profiles.fast]\n"
      "model = \"gpt-5-mini\"\n";
  // setRoot replaces a value and keeps its trailing comment. A new root key is added after the
  // last root key, before the first table. setSection adds a new table at the end, after a blank
  // line.
  auto s = tomledit::setRoot(codex, "model", "\"zanto/m\"");
  ASSERT_TRUE(s) << s.error().message;
  s = tomledit::setRoot(*s, "model_provider", "\"zanto\"");
  ASSERT_TRUE(s);
  s = tomledit::setSection(*s, "model_providers", "zanto",
                           "[model_providers.zanto]\nname = \"Z\"\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s,
            "# my codex\n"
            "model = \"zanto/m\" # default\n"
            "model_provider = \"zanto\"\n"
            "\n"
            "[mcp_servers.docs]\n"
            "command = \"npx\"\n"
            "\n"
            "[profiles.fast]\n"
            "model = \"gpt-5-mini\"\n"
            "\n"
            "[model_providers.zanto]\n"
            "name = \"Z\"\n");
  EXPECT_EQ(tomledit::rootValue(*s, "model"), "\"zanto/m\"");
  // An empty body removes the table. Undoing every step restores the original text exactly.
  auto back = tomledit::setSection(*s, "model_providers", "zanto", "");
  ASSERT_TRUE(back);
  back = tomledit::eraseRoot(*back, "model_provider");
  ASSERT_TRUE(back);
  back = tomledit::setRoot(*back, "model", "\"o3\"");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, codex);
  // A key with no value fails the check.
  EXPECT_FALSE(tomledit::check("model = "));
  // setSection fails when the table is already written as an inline root value instead of a
  // header.
  EXPECT_FALSE(tomledit::setSection("model_providers = { zanto = { name = \"x\" } }\n",
                                    "model_providers", "zanto", "[model_providers.zanto]\n"));
}

TEST(MergeEditTest, YAMLTouchesOnlyItsKeys) {
  const std::string goose =
      "# goose\n"
      "GOOSE_PROVIDER: anthropic\n"
      "extensions:\n"
      "  developer:\n"
      "    enabled: true\n";
  // An existing top-level key is replaced in place, and a new one is added at the end of the file.
  // Comments and nested blocks are left alone.
  auto s = yamledit::set(goose, "GOOSE_PROVIDER", "openai");
  ASSERT_TRUE(s);
  s = yamledit::set(*s, "OPENAI_HOST", "http://gw/v1");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s,
            "# goose\n"
            "GOOSE_PROVIDER: openai\n"
            "extensions:\n"
            "  developer:\n"
            "    enabled: true\n"
            "OPENAI_HOST: http://gw/v1\n");
  EXPECT_EQ(yamledit::value(*s, "OPENAI_HOST"), "http://gw/v1");
  // Flow mappings and top-level sequences are rejected. onlyComments accepts comments and blank
  // lines.
  EXPECT_FALSE(yamledit::check("{a: 1}"));
  EXPECT_FALSE(yamledit::check("- a\n"));
  EXPECT_TRUE(yamledit::onlyComments("# x\n\n"));
}

}  // namespace
}  // namespace zanto::integrations
