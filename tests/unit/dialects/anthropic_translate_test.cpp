// The Anthropic Messages translations: requests into chat completions,
// answers and errors back, and the event stream driven piece by piece.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "json/json.hpp"
#include "dialects/anthropic.hpp"
#include "dialects/stream_transform.hpp"

namespace zanto::dialects {
namespace {

namespace bj = boost::json;

bj::object obj(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->as_object() : bj::object{};
}

struct RequestCase {
  const char* name;
  const char* anthropic;
  const char* chat;  // compact, keys sorted
};

TEST(AnthropicTranslate, Requests) {
  const RequestCase cases[] = {
      {"plain text keeps its old form",
       R"({"model":"m","max_tokens":5,"temperature":0.5,"system":"S","messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}]})",
       R"({"max_tokens":5,"messages":[{"content":"S","role":"system"},{"content":"ab","role":"user"}],"model":"M","temperature":0.5})"},
      {"tools, choice any, sampling members, user, dropped extras",
       R"({"model":"m","thinking":{"type":"adaptive"},"context_management":{},"output_config":{},"top_k":3,"top_p":0.9,
          "stop_sequences":["END"],"metadata":{"user_id":"u-1"},
          "tools":[{"name":"Bash","description":"run","input_schema":{"type":"object","properties":{"command":{"type":"string"}}},"cache_control":{"type":"ephemeral"}},
                   {"type":"web_search_20250305","name":"web_search"}],
          "tool_choice":{"type":"any","disable_parallel_tool_use":true},
          "messages":[{"role":"user","content":"go"}]})",
       R"({"messages":[{"content":"go","role":"user"}],"model":"M","parallel_tool_calls":false,"stop":["END"],"tool_choice":"required","tools":[{"function":{"description":"run","name":"Bash","parameters":{"properties":{"command":{"type":"string"}},"type":"object"}},"type":"function"}],"top_p":0.9,"user":"u-1"})"},
      {"tool choice by name and none",
       R"({"model":"m","tools":[{"name":"T","input_schema":{"type":"object"}}],"tool_choice":{"type":"tool","name":"T"},"messages":[]})",
       R"({"messages":[],"model":"M","tool_choice":{"function":{"name":"T"},"type":"function"},"tools":[{"function":{"name":"T","parameters":{"type":"object"}},"type":"function"}]})"},
      {"no usable tool drops the choice too",
       R"({"model":"m","tools":[{"type":"bash_20250124","name":"bash"}],"tool_choice":{"type":"auto"},"messages":[]})",
       R"({"messages":[],"model":"M"})"},
      {"tool round trip, a system turn inside messages joins the system text, thinking dropped",
       R"({"model":"m","system":"S","messages":[
          {"role":"user","content":[{"type":"text","text":"run it"}]},
          {"role":"system","content":"reminder"},
          {"role":"assistant","content":[{"type":"thinking","thinking":"hmm","signature":"x"},{"type":"text","text":"ok"},
              {"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"echo a && echo <b>"}},
              {"type":"tool_use","id":"toolu_2","name":"Read","input":{}}]},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"a\n<b>","cache_control":{"type":"ephemeral"}},
              {"type":"tool_result","tool_use_id":"toolu_2","is_error":true,"content":[{"type":"text","text":"no such file"}]},
              {"type":"text","text":"continue"}]}]})",
       R"({"messages":[{"content":"S\nreminder","role":"system"},{"content":"run it","role":"user"},{"content":"ok","role":"assistant","tool_calls":[{"function":{"arguments":"{\"command\":\"echo a \u0026\u0026 echo \u003cb\u003e\"}","name":"Bash"},"id":"toolu_1","type":"function"},{"function":{"arguments":"{}","name":"Read"},"id":"toolu_2","type":"function"}]},{"content":"a\n\u003cb\u003e","role":"tool","tool_call_id":"toolu_1"},{"content":"Error: no such file","role":"tool","tool_call_id":"toolu_2"},{"content":"continue","role":"user"}],"model":"M"})"},
      {"assistant with only a tool call has null content; a result-only turn adds no user message",
       R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"N","input":{"n":1}}]},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"done"}]}]})",
       R"({"messages":[{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"n\":1}","name":"N"},"id":"t","type":"function"}]},{"content":"done","role":"tool","tool_call_id":"t"}],"model":"M"})"},
      {"images, base64 and URL, become image parts",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"what is this"},
          {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"QUJD"}},
          {"type":"image","source":{"type":"url","url":"https://example.com/a.png"}}]}]})",
       R"({"messages":[{"content":[{"text":"what is this","type":"text"},{"image_url":{"url":"data:image/jpeg;base64,QUJD"},"type":"image_url"},{"image_url":{"url":"https://example.com/a.png"},"type":"image_url"}],"role":"user"}],"model":"M"})"},
      {"odd shapes are skipped, never fatal",
       R"({"model":"m","system":[1,{"text":2}],"tools":"x","tool_choice":"auto","metadata":[],"messages":[7,{"role":3,"content":{"a":1}},{"role":"user","content":[{"type":"tool_result"},{"type":"image"}]}]})",
       R"({"messages":[{"content":"","role":""},{"content":"","role":"tool","tool_call_id":""}],"model":"M"})"},
  };
  for (const auto& c : cases) {
    auto chat = anthropicToOpenAIChat(obj(c.anthropic), "M");
    EXPECT_EQ(json::Compact(chat), c.chat) << c.name;
  }
  // Arguments carry the tool input as the model wrote it: no HTML escapes
  // inside the text the upstream model reads.
  auto chat = anthropicToOpenAIChat(obj(cases[4].anthropic), "M");
  EXPECT_EQ(chat.at("messages").at(2).at("tool_calls").at(0).at("function").at("arguments").as_string(),
            R"({"command":"echo a && echo <b>"})");
}

struct AnswerCase {
  const char* name;
  const char* upstream;
  const char* message;  // empty: an error is expected
};

TEST(AnthropicTranslate, Answers) {
  const AnswerCase cases[] = {
      {"text with cached tokens",
       R"({"id":"c1","choices":[{"message":{"content":"hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":6}}})",
       R"({"content":[{"text":"hi","type":"text"}],"id":"c1","model":"gm","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"cache_read_input_tokens":6,"input_tokens":4,"output_tokens":2}})"},
      {"tool calls only",
       R"({"id":"c2","choices":[{"message":{"content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"Bash","arguments":"{\"command\":\"ls\"}"}},{"type":"function","function":{"name":"Read","arguments":""}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":3,"completion_tokens":4}})",
       R"({"content":[{"id":"call_1","input":{"command":"ls"},"name":"Bash","type":"tool_use"},{"id":"toolu_c2_1","input":{},"name":"Read","type":"tool_use"}],"id":"c2","model":"gm","role":"assistant","stop_reason":"tool_use","stop_sequence":null,"type":"message","usage":{"input_tokens":3,"output_tokens":4}})"},
      {"text then a tool call, cut by length",
       R"({"choices":[{"message":{"content":"Let me look.","tool_calls":[{"id":"x","function":{"name":"N","arguments":"{}"}}]},"finish_reason":"length"}]})",
       R"({"content":[{"text":"Let me look.","type":"text"},{"id":"x","input":{},"name":"N","type":"tool_use"}],"id":"msg_zanto","model":"gm","role":"assistant","stop_reason":"max_tokens","stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}})"},
      {"a named stop sequence",
       R"({"choices":[{"message":{"content":"a"},"finish_reason":"stop","stop_reason":"END"}]})",
       R"({"content":[{"text":"a","type":"text"}],"id":"msg_zanto","model":"gm","role":"assistant","stop_reason":"stop_sequence","stop_sequence":"END","type":"message","usage":{"input_tokens":0,"output_tokens":0}})"},
      {"no content at all keeps one empty text block",
       R"({"choices":[{"message":{}}]})",
       R"({"content":[{"text":"","type":"text"}],"id":"msg_zanto","model":"gm","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}})"},
      {"broken tool arguments", R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"Bash","arguments":"{\"command\":"}}]}}]})", ""},
      {"arguments that are not an object", R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"B","arguments":"[1]"}}]}}]})", ""},
      {"not JSON", "oops", ""},
  };
  for (const auto& c : cases) {
    auto m = openAIChatToAnthropicMessage(c.upstream, "gm", {"END"});
    if (std::string_view(c.message).empty()) {
      EXPECT_FALSE(m) << c.name;
      continue;
    }
    ASSERT_TRUE(m) << c.name << ": " << m.error().message;
    EXPECT_EQ(*m, c.message) << c.name;
  }
  auto broken = openAIChatToAnthropicMessage(cases[5].upstream, "gm");
  EXPECT_EQ(broken.error().message,
            "failed to translate upstream response: tool call \"Bash\" has arguments that are not a JSON object");
}

TEST(AnthropicTranslate, Errors) {
  const std::pair<unsigned, const char*> types[] = {
      {400, "invalid_request_error"}, {401, "authentication_error"}, {403, "permission_error"},
      {404, "not_found_error"},       {413, "request_too_large"},    {429, "rate_limit_error"},
      {500, "api_error"},             {502, "api_error"},            {503, "overloaded_error"},
      {529, "overloaded_error"},      {422, "invalid_request_error"}};
  for (auto [status, type] : types) EXPECT_EQ(anthropicErrorType(status), type) << status;
  EXPECT_EQ(anthropicErrorBody(429, "quota <reached>"),
            R"({"error":{"message":"quota \u003creached\u003e","type":"rate_limit_error"},"type":"error"})");
  // The upstream's own reason reaches the client, whatever its shape.
  EXPECT_EQ(anthropicErrorFromUpstream(400, R"({"error":{"message":"context too long","type":"invalid_request_error"}})"),
            R"({"error":{"message":"context too long","type":"invalid_request_error"},"type":"error"})");
  EXPECT_EQ(anthropicErrorFromUpstream(401, R"({"error":"bad key"})"),
            R"({"error":{"message":"bad key","type":"authentication_error"},"type":"error"})");
  EXPECT_EQ(anthropicErrorFromUpstream(500, ""),
            R"x({"error":{"message":"upstream status 500: (empty body)","type":"api_error"},"type":"error"})x");
}

TEST(AnthropicTranslate, InputTokenEstimate) {
  auto base = estimateAnthropicInputTokens(obj(R"({"messages":[{"role":"user","content":"12345678"}]})"));
  EXPECT_EQ(base, 4 + 2);
  // Characters, not bytes: four two-byte letters are one token.
  EXPECT_EQ(estimateAnthropicInputTokens(obj(R"({"messages":[{"role":"user","content":"éééé"}]})")), 5);
  auto withTools = estimateAnthropicInputTokens(obj(
      R"({"system":"12345678","messages":[{"role":"user","content":[{"type":"image","source":{}},{"type":"tool_result","content":"1234"}]}],
          "tools":[{"name":"Bash","input_schema":{"type":"object"}}]})"));
  EXPECT_EQ(withTools, 2 + 4 + 1600 + 1 + 12);
  EXPECT_EQ(estimateAnthropicInputTokens(obj(R"({"messages":"x","tools":{}})")), 0);
}

// ---- the stream ---------------------------------------------------------------

std::string chunk(std::string_view delta, std::string_view finish = {}) {
  std::string c = R"({"choices":[{"index":0,"delta":)" + std::string(delta);
  if (!finish.empty()) c += R"(,"finish_reason":")" + std::string(finish) + "\"";
  return "data: " + c + "}]}\n\n";
}

// Feeds the upstream bytes in pieces of `size` bytes and returns the events
// as (name, payload) pairs.
std::vector<std::pair<std::string, bj::object>> drive(const std::string& upstream, size_t size,
                                                      bool cut = false) {
  auto tr = anthropicStreamTransform("r1", "gm", 42, {"END"});
  std::string out = tr->begin();
  for (size_t i = 0; i < upstream.size() && !tr->finished(); i += size) {
    std::string piece = upstream.substr(i, size);
    EXPECT_TRUE(tr->feed(piece));
    out += piece;
  }
  out += cut ? tr->cut("reading upstream response: connection reset") : tr->end();
  std::vector<std::pair<std::string, bj::object>> events;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find("\n\n", pos);
    EXPECT_NE(end, std::string::npos);
    std::string_view ev(out.data() + pos, end - pos);
    size_t nl = ev.find('\n');
    EXPECT_TRUE(ev.starts_with("event: ") && ev.substr(nl + 1).starts_with("data: ")) << ev;
    auto name = std::string(ev.substr(7, nl - 7));
    auto payload = obj(ev.substr(nl + 7));
    EXPECT_EQ(payload["type"].as_string(), name);
    events.emplace_back(name, std::move(payload));
    pos = end + 2;
  }
  return events;
}

std::vector<std::string> names(const std::vector<std::pair<std::string, bj::object>>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.first);
  return out;
}

TEST(AnthropicStream, ToolCallArgumentsArriveInFragments) {
  std::string up = chunk(R"({"role":"assistant","content":""})");
  up += chunk(R"({"tool_calls":[{"index":0,"id":"call_9","type":"function","function":{"name":"Bash","arguments":""}}]})");
  for (const char* frag : {"{\"com", "mand\":", " \"echo ", "hi\"}"})
    up += chunk(std::string(R"({"tool_calls":[{"index":0,"function":{"arguments":)") + json::Compact(bj::value(frag)) + "}}]}");
  up += chunk("{}", "tool_calls");
  up += "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":30,\"completion_tokens\":9}}\n\ndata: [DONE]\n\n";
  // Every piece size, down to one byte at a time, gives the same events.
  for (size_t size : {size_t{1}, size_t{7}, size_t{64}, up.size()}) {
    auto ev = drive(up, size);
    ASSERT_EQ(names(ev), (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                                   "content_block_delta", "content_block_delta", "content_block_delta",
                                                   "content_block_stop", "message_delta", "message_stop"}))
        << size;
    EXPECT_EQ(ev[0].second.at("message").at("usage").at("input_tokens").as_int64(), 42);
    const auto& block = ev[1].second.at("content_block").as_object();
    EXPECT_EQ(json::Compact(block), R"({"id":"call_9","input":{},"name":"Bash","type":"tool_use"})");
    std::string args;
    for (int i = 2; i < 6; ++i) {
      EXPECT_EQ(ev[i].second.at("index").as_int64(), 0);
      EXPECT_EQ(ev[i].second.at("delta").at("type").as_string(), "input_json_delta");
      args += ev[i].second.at("delta").at("partial_json").as_string();
    }
    EXPECT_EQ(args, R"({"command": "echo hi"})");
    EXPECT_EQ(json::Compact(ev[7].second),
              R"({"delta":{"stop_reason":"tool_use","stop_sequence":null},"type":"message_delta","usage":{"input_tokens":30,"output_tokens":9}})");
  }
}

TEST(AnthropicStream, TextThenTwoToolCalls) {
  std::string up = chunk(R"({"content":"Looking"})") + chunk(R"({"content":" now."})");
  up += chunk(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"Read","arguments":"{\"p\":1}"}}]})");
  up += chunk(R"({"tool_calls":[{"index":1,"id":"b","function":{"name":"Grep","arguments":"{\"q\""}}]})");
  up += chunk(R"({"tool_calls":[{"index":1,"function":{"arguments":":2}"}}]})", "tool_calls");
  up += "data: [DONE]\n\n";
  auto ev = drive(up, 5);
  ASSERT_EQ(names(ev), (std::vector<std::string>{
                           "message_start", "content_block_start", "content_block_delta", "content_block_delta",
                           "content_block_stop", "content_block_start", "content_block_delta", "content_block_stop",
                           "content_block_start", "content_block_delta", "content_block_delta", "content_block_stop",
                           "message_delta", "message_stop"}));
  std::vector<int64_t> indexes;
  for (const auto& [name, p] : ev)
    if (name.starts_with("content_block")) indexes.push_back(p.at("index").as_int64());
  EXPECT_EQ(indexes, (std::vector<int64_t>{0, 0, 0, 0, 1, 1, 1, 2, 2, 2, 2}));
  EXPECT_EQ(ev[5].second.at("content_block").at("name").as_string(), "Read");
  EXPECT_EQ(ev[8].second.at("content_block").at("id").as_string(), "b");
  // No usage chunk: the start's estimate stands and only output tokens are given.
  EXPECT_EQ(json::Compact(ev[12].second.at("usage")), R"({"output_tokens":0})");
}

TEST(AnthropicStream, StopReasonsAndEmptyReplies) {
  struct Case {
    std::string upstream;
    const char* delta;
  } cases[] = {
      {chunk(R"({"content":"x"})", "length"), R"({"stop_reason":"max_tokens","stop_sequence":null})"},
      {chunk(R"({"content":"x"})", "stop"), R"({"stop_reason":"end_turn","stop_sequence":null})"},
      {"data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\",\"stop_reason\":\"END\"}]}\n\n",
       R"({"stop_reason":"stop_sequence","stop_sequence":"END"})"},
  };
  for (const auto& c : cases) {
    auto ev = drive(c.upstream + "data: [DONE]\n\n", 3);
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(json::Compact(ev[ev.size() - 2].second.at("delta")), c.delta) << c.upstream;
  }
  // A reply with no content still has its one (empty) text block.
  auto empty = drive("data: [DONE]\n\n", 4);
  EXPECT_EQ(names(empty), (std::vector<std::string>{"message_start", "content_block_start", "content_block_stop",
                                                    "message_delta", "message_stop"}));
}

TEST(AnthropicStream, CutMidToolCallEndsWithAnErrorEvent) {
  std::string up = chunk(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"Bash","arguments":"{\"comm"}}]})");
  auto ev = drive(up, 9, true);
  ASSERT_EQ(names(ev), (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta", "error"}));
  EXPECT_EQ(json::Compact(ev[3].second.at("error")),
            R"({"message":"reading upstream response: connection reset","type":"api_error"})");
}

}  // namespace
}  // namespace zanto::dialects
