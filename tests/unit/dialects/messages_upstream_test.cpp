// OpenAI chat completions spoken to a Messages provider: the request out,
// whole answers, the event stream (alone and in front of the Responses
// stream) and error bodies back.

#include "dialects/messages_upstream.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>

#include "common/sse_lines.hpp"
#include "dialects/responses.hpp"
#include "dialects/stream_transform.hpp"
#include "json/json.hpp"

namespace zanto::dialects {
namespace {

namespace bj = boost::json;

bj::value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : bj::value();
}

// ---- requests -----------------------------------------------------------------

struct RequestCase {
  const char* name;
  const char* chat;
  const char* messages;  // the whole expected request
  ToAnthropicOptions options{};
};

TEST(MessagesRequest, Translates) {
  const RequestCase cases[] = {
      {"system and developer turns become system blocks; max_tokens defaults",
       R"({"model":"gw","messages":[{"role":"system","content":"S"},{"role":"user","content":"hi"},
           {"role":"developer","content":[{"type":"text","text":"D"},{"type":"text","text":""}]}]})",
       R"({"model":"claude-up","max_tokens":4096,
           "system":[{"type":"text","text":"S"},{"type":"text","text":"D"}],
           "messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})"},
      {"images: data URL as base64, https as url, anything else dropped",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"see"},
           {"type":"image_url","image_url":{"url":"data:image/jpeg;base64,QUJD","detail":"high"}},
           {"type":"image_url","image_url":{"url":"https://x.test/a.png"}},
           {"type":"image_url","image_url":{"url":"ftp://x.test/a.png"}},
           {"type":"image_url","image_url":{"url":"data:image/png,plain"}},
           {"type":"file","file":{"file_data":"data:application/pdf;base64,UERG"}}]}]})",
       R"({"model":"claude-up","max_tokens":4096,"messages":[{"role":"user","content":[
           {"type":"text","text":"see"},
           {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"QUJD"}},
           {"type":"image","source":{"type":"url","url":"https://x.test/a.png"}},
           {"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"UERG"}}]}]})"},
      {"tool calls and results (IDs the upstream cannot take mapped alike); turns of one role "
       "merged; results lead their turn",
       R"({"messages":[{"role":"user","content":"q"},
           {"role":"assistant","content":"let me look","tool_calls":[
             {"id":"c1","type":"function","function":{"name":"Bash","arguments":"{\"cmd\":\"ls <a>\"}"}},
             {"id":"functions.Read:1","type":"function","function":{"name":"Read","arguments":"not json"}},
             {"id":"c3","type":"function","function":{"name":"Now","arguments":""}}]},
           {"role":"tool","tool_call_id":"c1","content":"out"},
           {"role":"user","content":"and?"},
           {"role":"tool","tool_call_id":"functions.Read:1","content":[{"type":"text","text":"r2"}]},
           {"role":"tool","tool_call_id":"c3","content":""},
           {"role":"assistant","content":"a1"},{"role":"assistant","content":[{"type":"text","text":"a2"}]},
           {"role":"user","content":[]}]})",
       R"({"model":"claude-up","max_tokens":4096,"messages":[
           {"role":"user","content":[{"type":"text","text":"q"}]},
           {"role":"assistant","content":[{"type":"text","text":"let me look"},
             {"type":"tool_use","id":"c1","name":"Bash","input":{"cmd":"ls <a>"}},
             {"type":"tool_use","id":"functions_Read_1","name":"Read","input":{}},
             {"type":"tool_use","id":"c3","name":"Now","input":{}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"out"},
             {"type":"tool_result","tool_use_id":"functions_Read_1","content":[{"type":"text","text":"r2"}]},
             {"type":"tool_result","tool_use_id":"c3"},
             {"type":"text","text":"and?"}]},
           {"role":"assistant","content":[{"type":"text","text":"a1"},{"type":"text","text":"a2"}]}]})"},
      {"tools; required is any; parallel off; non-function tools left out",
       R"({"messages":[{"role":"user","content":"go"}],"tool_choice":"required","parallel_tool_calls":false,
           "tools":[{"type":"function","function":{"name":"Bash","description":"run","parameters":
               {"type":"object","properties":{"c":{"type":"string"}}},"strict":true}},
             {"type":"function","function":{"name":"NoArgs"}},
             {"type":"function","function":{"name":"Empty","parameters":{}}},
             {"type":"web_search"},{"type":"function","function":{"description":"nameless"}}]})",
       R"({"model":"claude-up","max_tokens":4096,"messages":[{"role":"user","content":[{"type":"text","text":"go"}]}],
           "tool_choice":{"type":"any","disable_parallel_tool_use":true},
           "tools":[{"name":"Bash","description":"run","input_schema":{"type":"object","properties":{"c":{"type":"string"}}}},
             {"name":"NoArgs","input_schema":{"type":"object"}},{"name":"Empty","input_schema":{"type":"object"}}]})"},
      {"a named function choice; top_p alone kept",
       R"({"messages":[],"tools":[{"type":"function","function":{"name":"T"}}],
           "tool_choice":{"type":"function","function":{"name":"T"}},"top_p":0.3,"temperature":"hot"})",
       R"({"model":"claude-up","max_tokens":4096,"messages":[],"tool_choice":{"type":"tool","name":"T"},"top_p":0.3,
           "tools":[{"name":"T","input_schema":{"type":"object"}}]})"},
      {"none takes no parallel flag; a choice without tools is dropped",
       R"({"messages":[],"tools":[{"type":"function","function":{"name":"T"}}],"tool_choice":"none",
           "parallel_tool_calls":false})",
       R"({"model":"claude-up","max_tokens":4096,"messages":[],"tool_choice":{"type":"none"},
           "tools":[{"name":"T","input_schema":{"type":"object"}}]})"},
      {"parallel off without a choice",
       R"({"messages":[],"tools":[{"type":"function","function":{"name":"T"}}],"parallel_tool_calls":false})",
       R"({"model":"claude-up","max_tokens":4096,"messages":[],
           "tool_choice":{"type":"auto","disable_parallel_tool_use":true},
           "tools":[{"name":"T","input_schema":{"type":"object"}}]})"},
      {"sampling: max_completion_tokens first, temperature clamped, stop as a list, user; "
       "OpenAI-only members dropped",
       R"({"messages":[],"tool_choice":"auto","max_tokens":10,"max_completion_tokens":20,"temperature":1.7,
           "top_p":0.5,"stop":"END","stream":true,"stream_options":{"include_usage":true},"user":"u-1",
           "n":2,"presence_penalty":1,"response_format":{"type":"json_object"},"logprobs":true,"seed":3})",
       R"({"model":"claude-up","max_tokens":20,"messages":[],"temperature":1.0,
           "stop_sequences":["END"],"stream":true,"metadata":{"user_id":"u-1"}})"},
      {"odd values: negative temperature, zero max_tokens, empty stops, stream false",
       R"({"messages":[{"role":"user"},{"role":"user","content":5},"x"],"temperature":-1,"max_tokens":0,
           "stop":["","S",3],"stream":false,"user":7})",
       R"({"model":"claude-up","max_tokens":1000,"messages":[],"temperature":0.0,"stop_sequences":["S"]})",
       {.defaultMaxTokens = 1000}},
      {"cache breakpoints on the last system block and the last user turn",
       R"({"messages":[{"role":"system","content":"S1"},{"role":"system","content":"S2"},
           {"role":"user","content":"u1"},{"role":"assistant","content":"a1"},
           {"role":"user","content":[{"type":"text","text":"u2"},{"type":"text","text":"u3"}]},
           {"role":"assistant","content":"prefill"}]})",
       R"({"model":"claude-up","max_tokens":4096,
           "system":[{"type":"text","text":"S1"},{"type":"text","text":"S2","cache_control":{"type":"ephemeral"}}],
           "messages":[{"role":"user","content":[{"type":"text","text":"u1"}]},
             {"role":"assistant","content":[{"type":"text","text":"a1"}]},
             {"role":"user","content":[{"type":"text","text":"u2"},{"type":"text","text":"u3","cache_control":{"type":"ephemeral"}}]},
             {"role":"assistant","content":[{"type":"text","text":"prefill"}]}]})",
       {.cacheBreakpoints = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chat = parse(c.chat);
    ASSERT_TRUE(chat.is_object());
    bj::object got = openAIChatToAnthropicRequest(chat.as_object(), "claude-up", c.options);
    EXPECT_EQ(json::Compact(got), json::Compact(parse(c.messages)));
  }
}

// ---- whole answers ------------------------------------------------------------

bj::object chatAnswer(std::string_view body) {
  auto r = anthropicMessageToOpenAIChat(body, "gw-model");
  EXPECT_TRUE(r.has_value()) << body;
  if (!r) return {};
  auto v = parse(*r);
  return v.is_object() ? v.as_object() : bj::object{};
}

TEST(MessagesAnswer, TextToolsThinkingAndCacheUsage) {
  auto o = chatAnswer(R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-up",
      "content":[{"type":"thinking","thinking":"hmm","signature":"sig"},{"type":"text","text":"Let me "},
        {"type":"text","text":"check."},
        {"type":"tool_use","id":"toolu_1","name":"Bash","input":{"cmd":"echo <a> && b","n":[1,2]}},
        {"type":"tool_use","id":"toolu_2","name":"Now"}],
      "stop_reason":"tool_use","stop_sequence":null,
      "usage":{"input_tokens":10,"cache_creation_input_tokens":200,"cache_read_input_tokens":3000,"output_tokens":7}})");
  EXPECT_EQ(o["id"], "msg_1");
  EXPECT_EQ(o["object"], "chat.completion");
  EXPECT_EQ(o["model"], "gw-model");
  EXPECT_TRUE(o["created"].is_int64());
  auto& choice = o["choices"].as_array().at(0).as_object();
  EXPECT_EQ(choice["finish_reason"], "tool_calls");
  auto& msg = choice["message"].as_object();
  EXPECT_EQ(msg["role"], "assistant");
  EXPECT_EQ(msg["content"], "Let me check.");
  auto& calls = msg["tool_calls"].as_array();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(
      json::Compact(calls[0]),
      R"({"function":{"arguments":"{\"cmd\":\"echo \u003ca\u003e \u0026\u0026 b\",\"n\":[1,2]}","name":"Bash"},"id":"toolu_1","type":"function"})");
  EXPECT_EQ(calls[0].at("function").at("arguments"), R"({"cmd":"echo <a> && b","n":[1,2]})");
  EXPECT_EQ(calls[1].at("function").at("arguments"), "{}");
  EXPECT_EQ(
      json::Compact(o["usage"]),
      R"({"completion_tokens":7,"prompt_tokens":3210,"prompt_tokens_details":{"cached_tokens":3000},"total_tokens":3217})");
}

TEST(MessagesAnswer, FinishReasonsAndOddAnswers) {
  const std::pair<const char*, const char*> reasons[] = {
      {R"("end_turn")", "stop"},
      {R"("stop_sequence")", "stop"},
      {R"("pause_turn")", "stop"},
      {R"("max_tokens")", "length"},
      {R"("tool_use")", "tool_calls"},
      {R"("refusal")", "content_filter"},
      {R"("model_context_window_exceeded")", "length"},
      {"null", "stop"}};
  for (const auto& [stop, finish] : reasons) {
    auto o = chatAnswer(std::string(R"({"content":[{"type":"text","text":"x"}],"stop_reason":)") +
                        stop + "}");
    EXPECT_EQ(o["choices"].as_array().at(0).at("finish_reason"), finish) << stop;
  }
  // Only tool calls: no content, as OpenAI writes it. No usage: zeros.
  auto calls = chatAnswer(
      R"({"content":[{"type":"tool_use","id":"t","name":"N","input":{}}],"stop_reason":"tool_use"})");
  EXPECT_TRUE(calls["choices"].as_array().at(0).at("message").at("content").is_null());
  EXPECT_EQ(calls["usage"].at("total_tokens"), 0);
  // Nothing at all: an empty text, and a stand-in id.
  auto empty = chatAnswer("{}");
  EXPECT_EQ(empty["choices"].as_array().at(0).at("message").at("content"), "");
  EXPECT_EQ(empty["id"], "chatcmpl-zanto");
}

TEST(MessagesAnswer, UnreadableBodiesAreErrors) {
  for (const char* body : {"", "not json", "[1,2]", R"({"content":"text"})", R"({"content":[)",
                           R"({"type":"error","error":{"type":"api_error","message":"boom"}})"}) {
    auto r = anthropicMessageToOpenAIChat(body, "m");
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_TRUE(r.error().message.starts_with("failed to translate upstream response"))
        << r.error().message;
  }
}

TEST(MessagesErrors, TranslatedOrKept) {
  EXPECT_EQ(
      anthropicErrorToOpenAI(
          529,
          R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"},"request_id":"r"})"),
      R"({"error":{"message":"Overloaded","type":"overloaded_error","code":null}})");
  const std::string openAI =
      R"({"error":{"message":"bad key","type":"invalid_request_error","code":"invalid_api_key"}})";
  EXPECT_EQ(anthropicErrorToOpenAI(401, openAI), openAI);
  auto html = parse(anthropicErrorToOpenAI(502, "<html>Bad Gateway</html>"));
  EXPECT_EQ(html.at("error").at("message"), "upstream status 502: <html>Bad Gateway</html>");
  auto empty = parse(anthropicErrorToOpenAI(500, ""));
  EXPECT_EQ(empty.at("error").at("message"), "upstream status 500: (empty body)");
}

// ---- the stream ---------------------------------------------------------------

std::string ev(std::string_view name, std::string_view data) {
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

// A reply with cache usage, a thinking block, text, a tool call whose input
// arrives in fragments and one whose input never does.
const std::string kStream =
    ev("message_start",
       R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[],"model":"claude-up","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":12,"cache_creation_input_tokens":100,"cache_read_input_tokens":2000,"output_tokens":1}}})") +
    ev("ping", R"({"type":"ping"})") +
    ev("content_block_start",
       R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})") +
    ev("content_block_delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"secret"}})") +
    ev("content_block_delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig"}})") +
    ev("content_block_stop", R"({"type":"content_block_stop","index":0})") +
    ev("content_block_start",
       R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})") +
    ev("content_block_delta",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Héllo "}})") +
    ev("content_block_delta",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"<world>"}})") +
    ev("content_block_stop", R"({"type":"content_block_stop","index":1})") +
    ev("content_block_start",
       R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_a","name":"Bash","input":{}}})") +
    ev("content_block_delta",
       R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":""}})") +
    ev("content_block_delta",
       R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"cmd\": \"l"}})") +
    ev("content_block_delta",
       R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"s\"}"}})") +
    ev("content_block_stop", R"({"type":"content_block_stop","index":2})") +
    ev("content_block_start",
       R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"toolu_b","name":"Now","input":{}}})") +
    ev("content_block_stop", R"({"type":"content_block_stop","index":3})") +
    ev("message_delta",
       R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":40}})") +
    ev("message_stop", R"({"type":"message_stop"})");

struct Run {
  std::string out;
  std::vector<std::string> watched;  // types of the events the watcher saw
  bool fedOK = true;
  bool finished = false;
  std::string failure;
};

// Feeds the upstream in pieces of `size` bytes; ends with end(), or with
// cut() when feeding failed or `cut` is set.
Run drive(std::unique_ptr<StreamTransform> tr, const std::string& upstream, size_t size,
          bool cut = false) {
  Run r;
  tr->watchChunks([&](const bj::object& o) { r.watched.emplace_back(o.at("type").as_string()); });
  r.out = tr->begin();
  for (size_t i = 0; i < upstream.size() && !tr->finished(); i += size) {
    std::string piece = upstream.substr(i, size);
    r.fedOK = tr->feed(piece);
    r.out += piece;
    if (!r.fedOK) break;
  }
  r.finished = tr->finished();
  r.out += r.fedOK && !cut ? tr->end() : tr->cut("reading upstream response: connection reset");
  r.failure = tr->failure();
  return r;
}

Run chat(const std::string& upstream, size_t size, bool includeUsage = true, bool cut = false) {
  return drive(anthropicToChatStreamTransform("r1", "gw-model", includeUsage), upstream, size, cut);
}

// The "data: " payloads; "[DONE]" as the string it is.
std::vector<bj::value> payloads(const std::string& sse) {
  std::vector<bj::value> out;
  size_t pos = 0;
  while (pos < sse.size()) {
    size_t end = sse.find("\n\n", pos);
    EXPECT_NE(end, std::string::npos) << sse.substr(pos);
    if (end == std::string::npos) break;
    std::string_view block(sse.data() + pos, end - pos);
    pos = end + 2;
    EXPECT_TRUE(block.starts_with("data: ")) << block;
    auto data = block.substr(6);
    out.push_back(data == "[DONE]" ? bj::value("[DONE]") : parse(data));
  }
  return out;
}

std::string withoutCreated(const std::string& s) {
  return std::regex_replace(s, std::regex(R"("created":\d+)"), "\"created\":0");
}

std::string crlf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(MessagesStream, ToolCallsTextAndUsage) {
  auto whole = chat(kStream, kStream.size());
  EXPECT_TRUE(whole.fedOK);
  EXPECT_TRUE(whole.finished);
  EXPECT_EQ(whole.failure, "");
  // Pieces split anywhere, or CRLF lines, change nothing.
  EXPECT_EQ(withoutCreated(chat(kStream, 1).out), withoutCreated(whole.out));
  EXPECT_EQ(withoutCreated(chat(crlf(kStream), 7).out), withoutCreated(whole.out));

  auto p = payloads(whole.out);
  ASSERT_GE(p.size(), 4u);
  EXPECT_EQ(
      json::Compact(p.front()),
      R"({"choices":[{"delta":{"content":"","role":"assistant"},"finish_reason":null,"index":0,"logprobs":null}],"created":)" +
          std::to_string(p.front().at("created").as_int64()) +
          R"(,"id":"chatcmpl-r1","model":"gw-model","object":"chat.completion.chunk"})");
  EXPECT_EQ(p.back(), "[DONE]");
  std::string text;
  std::map<int64_t, std::string> args;
  std::map<int64_t, std::string> names;
  std::vector<std::string> finishes;
  for (size_t i = 1; i + 2 < p.size(); ++i) {
    auto& choice = p[i].at("choices").as_array().at(0).as_object();
    EXPECT_EQ(p[i].at("id"), "chatcmpl-r1");
    if (!choice.at("finish_reason").is_null())
      finishes.emplace_back(choice.at("finish_reason").as_string());
    auto& delta = choice.at("delta").as_object();
    if (auto* c = delta.if_contains("content")) text += c->as_string();
    if (auto* calls = delta.if_contains("tool_calls")) {
      for (auto& call : calls->as_array()) {
        int64_t idx = call.at("index").as_int64();
        if (auto* id = call.as_object().if_contains("id")) {
          EXPECT_FALSE(names.contains(idx)) << "a call announced twice";
          names[idx] = std::string(id->as_string()) + "/" +
                       std::string(call.at("function").at("name").as_string());
        } else {
          EXPECT_TRUE(names.contains(idx)) << "arguments before the call";
        }
        args[idx] += call.at("function").at("arguments").as_string();
      }
    }
  }
  EXPECT_EQ(text, "Héllo <world>");
  EXPECT_EQ(names, (std::map<int64_t, std::string>{{0, "toolu_a/Bash"}, {1, "toolu_b/Now"}}));
  EXPECT_EQ(args, (std::map<int64_t, std::string>{{0, R"({"cmd": "ls"})"}, {1, "{}"}}));
  EXPECT_EQ(finishes, std::vector<std::string>{"tool_calls"});
  auto& usage = p[p.size() - 2].as_object();
  EXPECT_TRUE(usage.at("choices").as_array().empty());
  EXPECT_EQ(
      json::Compact(usage.at("usage")),
      R"({"completion_tokens":40,"prompt_tokens":2112,"prompt_tokens_details":{"cached_tokens":2000},"total_tokens":2152})");
  // The relay reads usage from every event, the ignored ones too.
  EXPECT_EQ(whole.watched.size(), 19u);
  EXPECT_EQ(whole.watched.front(), "message_start");

  // Without include_usage: the finish chunk, then [DONE].
  auto bare = payloads(chat(kStream, 64, false).out);
  EXPECT_EQ(bare.back(), "[DONE]");
  EXPECT_EQ(bare[bare.size() - 2].at("choices").as_array().at(0).at("finish_reason"), "tool_calls");
}

const std::string kHead =
    ev("message_start",
       R"({"type":"message_start","message":{"usage":{"input_tokens":5,"output_tokens":1}}})") +
    ev("content_block_start",
       R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
    ev("content_block_delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"part"}})");

TEST(MessagesStream, ErrorsAndCutsEndWithAnErrorChunk) {
  struct Case {
    const char* name;
    std::string upstream;
    bool cut;
    std::string message, type;
  };
  const Case cases[] = {
      {"an error event",
       kHead +
           ev("error",
              R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})") +
           ev("message_stop", R"({"type":"message_stop"})"),
       false, "Overloaded", "overloaded_error"},
      {"a body that stops short", kHead, false,
       "upstream stream ended before the message was complete", "server_error"},
      {"a cut by the relay", kHead, true, "reading upstream response: connection reset",
       "server_error"},
      {"a line over the limit", kHead + "data: " + std::string(kMaxSSELine + 1, 'x'), false,
       "reading upstream response: connection reset", "server_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t size : {size_t(5), c.upstream.size()}) {
      auto r = chat(c.upstream, size, true, c.cut);
      auto p = payloads(r.out);
      ASSERT_GE(p.size(), 3u);
      EXPECT_EQ(p[1].at("choices").as_array().at(0).at("delta").at("content"), "part");
      EXPECT_EQ(
          json::Compact(p.back()),
          json::Compact(bj::object{
              {"error", bj::object{{"message", c.message}, {"type", c.type}, {"code", nullptr}}}}));
      EXPECT_EQ(r.out.find("[DONE]"), std::string::npos);
      EXPECT_EQ(r.out.find("finish_reason\":\""), std::string::npos);
    }
  }
  // The upstream's words reach the relay for its record.
  auto err = chat(
      kHead + ev("error", R"({"type":"error","error":{"type":"api_error","message":"boom"}})"), 3);
  EXPECT_FALSE(err.fedOK);
  EXPECT_EQ(err.failure, "boom");
  EXPECT_EQ(err.watched.back(), "error");
}

// ---- chained in front of the Responses stream -------------------------------------

struct Event {
  std::string type;
  bj::object data;
};

std::vector<Event> responsesEvents(const std::string& sse) {
  std::vector<Event> out;
  size_t pos = 0;
  while (pos < sse.size()) {
    size_t end = sse.find("\n\n", pos);
    EXPECT_NE(end, std::string::npos);
    if (end == std::string::npos) break;
    std::string_view block(sse.data() + pos, end - pos);
    pos = end + 2;
    size_t nl = block.find('\n');
    EXPECT_TRUE(block.starts_with("event: ") && block.substr(nl + 1).starts_with("data: "))
        << block;
    auto v = parse(block.substr(nl + 7));
    EXPECT_EQ(v.at("type"), bj::value(block.substr(7, nl - 7)));
    EXPECT_EQ(v.at("sequence_number"), static_cast<int64_t>(out.size()));
    out.push_back({std::string(block.substr(7, nl - 7)), v.as_object()});
  }
  return out;
}

Run responses(const std::string& upstream, size_t size) {
  ResponseInfo info{.id = "resp_1", .model = "gw-model", .createdAt = 1700000000};
  return drive(chainStreamTransforms(anthropicToChatStreamTransform("r1", "gw-model", true),
                                     responsesStreamTransform(info)),
               upstream, size);
}

TEST(MessagesStream, ChainedIntoResponses) {
  auto whole = responses(kStream, kStream.size());
  EXPECT_TRUE(whole.finished);
  EXPECT_EQ(whole.watched.front(), "message_start");  // the first transform's chunks
  EXPECT_EQ(withoutCreated(responses(kStream, 1).out), withoutCreated(whole.out));
  auto events = responsesEvents(whole.out);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().type, "response.created");
  EXPECT_EQ(events.back().type, "response.completed");
  auto& response = events.back().data.at("response").as_object();
  auto& output = response.at("output").as_array();
  ASSERT_EQ(output.size(), 3u);
  EXPECT_EQ(output[0].at("type"), "message");
  EXPECT_EQ(output[0].at("content").as_array().at(0).at("text"), "Héllo <world>");
  EXPECT_EQ(output[1].at("type"), "function_call");
  EXPECT_EQ(output[1].at("call_id"), "toolu_a");
  EXPECT_EQ(output[1].at("arguments"), R"({"cmd": "ls"})");
  EXPECT_EQ(output[2].at("arguments"), "{}");
  EXPECT_EQ(response.at("usage").at("input_tokens"), 2112);
  EXPECT_EQ(response.at("usage").at("input_tokens_details").at("cached_tokens"), 2000);
  EXPECT_EQ(response.at("usage").at("output_tokens"), 40);

  // An upstream error fails the response with the upstream's words.
  auto failed = responses(
      kHead + ev("error",
                 R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
      4);
  EXPECT_FALSE(failed.fedOK);
  auto fe = responsesEvents(failed.out);
  ASSERT_FALSE(fe.empty());
  EXPECT_EQ(fe.back().type, "response.failed");
  EXPECT_NE(json::Compact(fe.back().data).find("Overloaded"), std::string::npos);
  // So does a body that stops short, though the relay ends it as complete.
  auto shortBody = responsesEvents(responses(kHead, 9).out);
  EXPECT_EQ(shortBody.back().type, "response.failed");
}

}  // namespace
}  // namespace zanto::dialects
