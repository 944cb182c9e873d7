// Rewriting client chat bodies for the upstream.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "shaping/shaping.hpp"
#include "test_json.hpp"

namespace zanto::shaping::test {
namespace {

namespace bj = boost::json;

struct Case {
  const char* name;
  const char* in;
  const char* want;
};

// Wraps content parts into a one-message body.
std::string withParts(const std::string& parts) {
  return R"({"messages":[{"role":"user","content":[)" + parts + "]}]}";
}

void expectClientNormalized(const Case& c) {
  auto body = obj(c.in);
  NormalizeClientChatBody(body);
  EXPECT_EQ(compact(bj::value(std::move(body))), compactJSON(c.want)) << c.name;
}

TEST(NormalizeClientChatBody, ResponsesInputBecomesMessages) {
  const Case cases[] = {
      {"input text", R"({"input":"hi"})", R"({"messages":[{"role":"user","content":"hi"}]})"},
      {"empty input text", R"({"input":""})", R"({"messages":[{"role":"user","content":""}]})"},
      {"messages present: input kept as it is", R"({"messages":[],"input":"hi"})",
       R"({"messages":[],"input":"hi"})"},
      {"messages present even as null", R"({"messages":null,"input":"hi"})",
       R"({"messages":null,"input":"hi"})"},
      {"item with a role kept unchanged, function call dropped",
       R"({"input":[{"role":"assistant","content":"a","id":"m1"},{"type":"function_call","name":"f","arguments":"{}"}]})",
       R"({"messages":[{"role":"assistant","content":"a","id":"m1"}]})"},
      {"message item without role becomes a user message",
       R"({"input":[{"type":"message","content":"x","id":"i1"},{"type":"message"}]})",
       R"({"messages":[{"role":"user","content":"x"},{"role":"user","content":null}]})"},
      {"type compared exactly", R"({"input":[{"type":"Message","content":"x"}]})",
       R"({"input":[{"type":"Message","content":"x"}]})"},
      {"list of plain texts converts nothing", R"({"input":["a","b",1]})",
       R"({"input":["a","b",1]})"},
      {"null input", R"({"input":null})", R"({"input":null})"},
      {"number input", R"({"input":5})", R"({"input":5})"},
      {"object input", R"({"input":{"role":"user"}})", R"({"input":{"role":"user"}})"},
      {"converted item content is normalised too",
       R"({"input":[{"type":"message","content":[{"type":"input_text","text":"q"},{"type":"text","text":"t","cache_control":{}}]}]})",
       R"({"messages":[{"role":"user","content":[{"type":"input_text","text":"q"},{"type":"text","text":"t"}]}]})"},
  };
  for (const auto& c : cases) expectClientNormalized(c);
}

TEST(NormalizeClientChatBody, ContentParts) {
  const std::pair<std::string, std::string> cases[] = {
      // text
      {R"({"type":"text","text":"hi","cache_control":{"type":"ephemeral"}})",
       R"({"type":"text","text":"hi"})"},
      {R"({"type":" TEXT ","text":5})", R"({"type":"text","text":""})"},
      {R"({"text":"bare"})", R"({"type":"text","text":"bare"})"},
      {R"({"type":7,"text":"typed by number"})", R"({"type":"text","text":"typed by number"})"},
      {R"({"type":"  ","text":""})", R"({"type":"text","text":""})"},
      {R"({"foo":1})", R"({"foo":1})"},
      {R"({"type":"input_text","text":"x","extra":1})",
       R"({"type":"input_text","text":"x","extra":1})"},
      {R"({"type":"tool_result","tool_use_id":"t","content":"r"})",
       R"({"type":"tool_result","tool_use_id":"t","content":"r"})"},
      // image_url
      {R"({"type":"image_url","image_url":"https://x/a.png","extra":1})",
       R"({"type":"image_url","image_url":{"url":"https://x/a.png"}})"},
      {R"({"type":"Image_URL","image_url":{"url":"u","detail":"HIGH ","foo":1}})",
       R"({"type":"image_url","image_url":{"url":"u","detail":"high"}})"},
      {R"({"type":"image_url","image_url":{"uri":"u2","detail":"medium"}})",
       R"({"type":"image_url","image_url":{"url":"u2"}})"},
      {R"({"type":"image_url","image_url":{"url":"","uri":"u3","detail":7}})",
       R"({"type":"image_url","image_url":{"url":"u3"}})"},
      {R"({"type":"image_url","image_url":null,"url":"u4","detail":"low"})",
       R"({"type":"image_url","image_url":{"url":"u4","detail":"low"}})"},
      {R"({"type":"image_url","image_url":5,"source":{"data":"QUJD","media_type":"image/gif"}})",
       R"({"type":"image_url","image_url":{"url":"data:image/gif;base64,QUJD"}})"},
      {"{\"type\":\"\\u0130mage_url\",\"image_url\":\"u5\"}",
       R"({"type":"image_url","image_url":{"url":"u5"}})"},
      // editor image parts
      {R"({"type":"image","source":{"type":"base64","media_type":"png","data":"AAAA"}})",
       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}})"},
      {R"({"type":"image","source":{"data":"AAAA","mime_type":"JPG"},"detail":"Auto"})",
       R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,AAAA","detail":"auto"}})"},
      {R"({"type":"image","source":{"data":" \nAAAA\t"}})",
       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}})"},
      {R"({"type":"image","source":{"data":"data:image/webp;base64, raw ","media_type":"png"}})",
       R"({"type":"image_url","image_url":{"url":"data:image/webp;base64, raw "}})"},
      {R"({"type":"image","source":{"data":"","url":"https://s"},"detail":"high"})",
       R"({"type":"image_url","image_url":{"url":"https://s","detail":"high"}})"},
      {R"({"type":"image","source":{"url":""},"data":"BBBB","mimeType":"webp","mime_type":"gif"})",
       R"({"type":"image_url","image_url":{"url":"data:image/webp;base64,BBBB"}})"},
      {R"({"type":"input_image","data":"CCCC","media_type":"image/jpeg"})",
       R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,CCCC"}})"},
      {R"({"type":"input_image","image_url":"https://i"})",
       R"({"type":"image_url","image_url":{"url":"https://i"}})"},
      {R"({"type":"input_image","image_url":{"url":"https://j","detail":"LOW"}})",
       R"({"type":"image_url","image_url":{"url":"https://j","detail":"low"}})"},
      {R"({"type":"media_image","url":"","uri":"file:///k","detail":"x"})",
       R"({"type":"image_url","image_url":{"url":"file:///k"}})"},
      {R"({"type":"media_image","source":"not an object","url":"https://l"})",
       R"({"type":"image_url","image_url":{"url":"https://l"}})"},
  };
  for (const auto& [in, want] : cases) {
    auto body = obj(withParts(in));
    NormalizeClientChatBody(body);
    EXPECT_EQ(compact(bj::value(std::move(body))), compactJSON(withParts(want))) << in;
  }
}

TEST(NormalizeClientChatBody, UnusablePartsAreDroppedOthersKept) {
  const Case cases[] = {
      {"unusable images dropped, order kept",
       R"({"messages":[{"role":"user","content":["raw",{"type":"image_url","image_url":""},
           {"type":"image_url","image_url":{"detail":"high"}},{"type":"image_url","image_url":7},
           {"type":"image","source":{}},{"type":"media_image"},{"type":"input_image","image_url":null},
           42,{"type":"text","text":"end"}]}]})",
       R"({"messages":[{"role":"user","content":["raw",42,{"type":"text","text":"end"}]}]})"},
      {"a list left empty stays a list",
       R"({"messages":[{"role":"user","content":[{"type":"image"}]}]})",
       R"({"messages":[{"role":"user","content":[]}]})"},
      {"text content, odd messages and odd content left alone",
       R"({"messages":["x",{"role":"user","content":"plain"},{"role":"user","content":{"type":"text"}},null]})",
       R"({"messages":["x",{"role":"user","content":"plain"},{"role":"user","content":{"type":"text"}},null]})"},
  };
  for (const auto& c : cases) expectClientNormalized(c);
}

TEST(NormalizeClientChatBody, Tools) {
  const Case cases[] = {
      {"wrapped function: extra keys dropped",
       R"({"tools":[{"type":"function","id":"t1","function":{"name":"f","parameters":{"type":"object"}}}],"tool_choice":"auto"})",
       R"({"tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"}}}],"tool_choice":"auto"})"},
      {"flat function gets its wrapper",
       R"({"tools":[{"type":"function","name":"f","description":"d","parameters":{"p":1},"strict":false,"extra":1}]})",
       R"({"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"p":1},"strict":false}}]})"},
      {"untyped tool is a function", R"({"tools":[{"name":"g"}]})",
       R"({"tools":[{"type":"function","function":{"name":"g"}}]})"},
      {"function member that is no object",
       R"({"tools":[{"type":"function","function":"x","name":"h"}]})",
       R"({"tools":[{"type":"function","function":{"name":"h"}}]})"},
      {"built-in tools and non-objects dropped",
       R"({"tools":[{"type":"web_search"},"x",{"type":" FUNCTION ","function":{"name":"k"}},{"type":"custom","name":"c"}],"tool_choice":"required"})",
       R"({"tools":[{"type":"function","function":{"name":"k"}}],"tool_choice":"required"})"},
      {"only non-function tools: tools and tool_choice go",
       R"({"tools":[{"type":"web_search_preview"},{"type":"custom","name":"c"}],"tool_choice":{"type":"custom"}})",
       R"({})"},
      {"empty tools list untouched", R"({"tools":[],"tool_choice":"none"})",
       R"({"tools":[],"tool_choice":"none"})"},
      {"tools of another type untouched", R"({"tools":{"a":1},"tool_choice":"none"})",
       R"({"tools":{"a":1},"tool_choice":"none"})"},
  };
  for (const auto& c : cases) expectClientNormalized(c);
}

TEST(NormalizeClientChatBody, RemovesMembersChatCompletionsRefuses) {
  expectClientNormalized(
      {"removed whatever their values",
       R"({"model":"m","prompt_cache_retention":"24h","reasoning":{"effort":"high"},"store":false,
           "include":["x"],"truncation":"auto","text":{"format":{}},"temperature":0.3,"metadata":{}})",
       R"({"model":"m","temperature":0.3,"metadata":{}})"});
}

TEST(NormalizeChatBodyForUpstream, NewParameterShape) {
  struct UpCase {
    const char* model;
    const char* in;
    const char* want;
  } cases[] = {
      {" GPT-5-mini", R"({"max_tokens":100,"temperature":0.2,"top_p":0.9})",
       R"({"max_completion_tokens":100})"},
      {"gpt-5", R"({"temperature":1,"top_p":1})", R"({"temperature":1})"},
      {"o1-preview", R"({"max_tokens":5,"max_completion_tokens":9,"temperature":1.0})",
       R"({"max_completion_tokens":9,"temperature":1.0})"},
      {"o3", R"({"temperature":"1"})", R"({})"},
      {"O4-mini", R"({"temperature":null,"max_tokens":null})", R"({"max_completion_tokens":null})"},
      {"codex-mini-latest", R"({"max_tokens":9007199254740993})",
       R"({"max_completion_tokens":9007199254740993})"},
      {"gpt-4o", R"({"max_tokens":100,"temperature":0.2,"top_p":0.9})",
       R"({"max_tokens":100,"temperature":0.2,"top_p":0.9})"},
      {"", R"({"max_tokens":1,"top_p":0.5})", R"({"max_tokens":1,"top_p":0.5})"},
  };
  for (const auto& c : cases) {
    auto body = obj(c.in);
    NormalizeChatBodyForUpstream(body, c.model);
    // Compare exactly: big integers must come through unchanged.
    EXPECT_EQ(json::Compact(bj::value(std::move(body))), compactJSON(c.want)) << c.model;
  }
}

TEST(NeedsOpenAINewParamShape, Prefixes) {
  const std::pair<const char*, bool> cases[] = {
      {"gpt-5", true},   {"gpt-5.1-codex", true}, {"  GPT-5-MINI ", true}, {"o1", true},
      {"o1-mini", true}, {"o3-pro", true},        {"o4-mini", true},       {"codex-mini", true},
      {"", false},       {"gpt-4o", false},       {"gpt-4.1", false},      {"o2", false},
      {"codex", false},  {"openai/gpt-5", false}, {"xo1", false},          {"gpt5", false},
  };
  for (const auto& [model, want] : cases) EXPECT_EQ(needsOpenAINewParamShape(model), want) << model;
}

TEST(EnsureStreamUsage, AsksForUsageUnlessTheClientChose) {
  const Case cases[] = {
      {"not a stream", R"({"stream":false})", R"({"stream":false})"},
      {"stream without options", R"({"stream":true})",
       R"({"stream":true,"stream_options":{"include_usage":true}})"},
      {"stream given as text", R"({"stream":"TRUE"})",
       R"({"stream":"TRUE","stream_options":{"include_usage":true}})"},
      {"explicit false kept", R"({"stream":true,"stream_options":{"include_usage":false}})",
       R"({"stream":true,"stream_options":{"include_usage":false}})"},
      {"explicit null kept", R"({"stream":true,"stream_options":{"include_usage":null}})",
       R"({"stream":true,"stream_options":{"include_usage":null}})"},
      {"other options kept", R"({"stream":true,"stream_options":{"x":1}})",
       R"({"stream":true,"stream_options":{"x":1,"include_usage":true}})"},
      {"options that are no object replaced", R"({"stream":"1","stream_options":"x"})",
       R"({"stream":"1","stream_options":{"include_usage":true}})"},
  };
  for (const auto& c : cases) {
    auto body = obj(c.in);
    EnsureStreamUsage(body);
    EXPECT_EQ(compact(bj::value(std::move(body))), compactJSON(c.want)) << c.name;
  }
}

TEST(RewriteModelInBody, ProducesTheUpstreamBytes) {
  auto body = obj(
      R"({"model":"zanto/fast","input":"a<b>&c","max_tokens":100,"temperature":0.7,
          "reasoning":{"effort":"low"},"seed":18446744073709551615,"n":9007199254740993,"x":1.50})");
  auto out = RewriteModelInBody(std::move(body), "gpt-5-mini");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(
      *out,
      R"({"max_completion_tokens":100,"messages":[{"content":"a\u003cb\u003e\u0026c","role":"user"}],)"
      R"("model":"gpt-5-mini","n":9007199254740993,"seed":18446744073709551615,"x":1.5})");

  auto plain =
      RewriteModelInBody(obj(R"({"model":"a","max_tokens":3,"temperature":0.2})"), "gpt-4o");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, R"({"max_tokens":3,"model":"gpt-4o","temperature":0.2})");
}

// Only the model's value changes: every other byte goes upstream as sent.
TEST(SpliceTopLevelString, ReplacesOnlyTheTopLevelModel) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"model":"m","max_tokens":1.0e3,"x":{"model":"keep"}})",
       R"({"model":"claude-x","max_tokens":1.0e3,"x":{"model":"keep"}})"},
      {" {\n \"stream\" : true ,\n \"model\"\t:\t\"m\" }\n",
       " {\n \"stream\" : true ,\n \"model\"\t:\t\"claude-x\" }\n"},
      {R"({"a":"}\"{","m\u006fdel":null,"b":[{"model":1}]})",
       R"({"a":"}\"{","m\u006fdel":"claude-x","b":[{"model":1}]})"},
      {R"({"model":"a","model":"b"})", R"({"model":"claude-x","model":"claude-x"})"},
  };
  for (const auto& c : cases) {
    auto out = SpliceTopLevelString(c.body, "model", "claude-x");
    ASSERT_TRUE(out) << c.body;
    EXPECT_EQ(*out, c.want);
  }
  auto quoted = SpliceTopLevelString(R"({"model":"m"})", "model", "a\"b");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(*quoted, R"({"model":"a\"b"})");
  for (const char* bad : {"", "[]", "{}", R"({"other":1})", R"({"model":)", R"({"model":"m")",
                          R"({"model" "m"})", R"({"model":"m",})"}) {
    auto out = SpliceTopLevelString(bad, "model", "x");
    ASSERT_FALSE(out) << bad;
    EXPECT_EQ(out.error().message, "invalid request body");
  }
}

// The top level read without a tree: members in order, texts decoded.
TEST(ScanTopLevel, MembersAndTexts) {
  auto m = ScanTopLevel(" {\"model\":\"cl\\u0061ude\",\"stream\" : true,\"x\":[1,{\"y\":\"]\"}]} ");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 3u);
  EXPECT_TRUE((*m)[0].is("model"));
  EXPECT_EQ((*m)[0].text(), "claude");
  EXPECT_EQ((*m)[1].value, "true");
  EXPECT_EQ((*m)[1].text(), std::nullopt);
  EXPECT_EQ((*m)[2].value, R"([1,{"y":"]"}])");
  EXPECT_TRUE(ScanTopLevel("{}") && ScanTopLevel("{}")->empty());
  for (const char* bad : {"{} x", "{\"a\":1}}", "[1]", "{\"a\":\"unterminated}"})
    EXPECT_FALSE(ScanTopLevel(bad)) << bad;
}

TEST(RewriteModelInBody, NumberWithoutJSONFormIsAnError) {
  bj::object body;
  body["model"] = "m";
  body["temperature"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(RewriteModelInBody(std::move(body), "gpt-4o"));
}

// ---- helpers ---------------------------------------------------------------

TEST(NormalizeImageMIME, Forms) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "image/png"},
      {"  ", "image/png"},
      {" PNG ", "image/png"},
      {"jpg", "image/jpeg"},
      {"JPG", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"bmp", "image/bmp"},
      {"svg+xml", "image/svg+xml"},
      {"IMAGE/GIF", "image/gif"},
      {"application/x-y", "application/x-y"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeImageMIME(in), want) << in;
}

TEST(NormalizeImageDetail, OnlyKnownWords) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("HIGH ")", "high"}, {R"("Auto")", "auto"}, {R"(" low")", "low"},
      {R"("medium")", ""},    {R"("")", ""},         {"5", ""},
      {"null", ""},           {R"(["high"])", ""},
  };
  for (const auto& [in, want] : cases) {
    const auto v = val(in);
    EXPECT_EQ(normalizeImageDetail(&v), want) << in;
  }
  EXPECT_EQ(normalizeImageDetail(nullptr), "");
}

TEST(DataURLImagePart, BuildsOrKeepsTheURL) {
  const auto high = val(R"("High")");
  EXPECT_EQ(
      compact(bj::value(dataURLImagePart("JPG", " QUJD\n", &high))),
      compactJSON(
          R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,QUJD","detail":"high"}})"));
  EXPECT_EQ(
      compact(bj::value(dataURLImagePart("gif", "data:whatever, not checked ", nullptr))),
      compactJSON(R"({"type":"image_url","image_url":{"url":"data:whatever, not checked "}})"));
}

TEST(FirstString, FirstNonEmptyText) {
  const auto o = obj(R"({"a":"","b":5,"c":"x","d":"y"})");
  EXPECT_EQ(firstString(o, {"a", "b", "c", "d"}), "x");
  EXPECT_EQ(firstString(o, {"missing", "a", "b"}), "");
}

TEST(CloneMap, TopLevelChangesStayInTheCopy) {
  const auto o = obj(R"({"a":{"b":1},"c":2})");
  auto copy = CloneMap(o);
  copy.erase("c");
  copy["d"] = 3;
  EXPECT_EQ(compact(bj::value(o)), R"({"a":{"b":1},"c":2})");
  EXPECT_EQ(compact(bj::value(std::move(copy))), R"({"a":{"b":1},"d":3})");
}

}  // namespace
}  // namespace zanto::shaping::test
