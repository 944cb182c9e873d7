// Responses API ⇄ chat completions: requests as Codex sends them, whole
// answers, and the event stream driven piece by piece.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "dialects/responses.hpp"

namespace zanto::dialects {
namespace {

namespace bj = boost::json;

// Checks the translation between the Responses API and chat completions in three stages. Request
// cases run through responsesToOpenAIChat and are compared as compact JSON text. Whole chat
// answers go through openAIChatToResponse, and the resulting response object is inspected field by
// field. The stream transform from responsesStreamTransform is driven through begin, feed, cut and
// end, and parseEvents checks the framing of what it emits. parseJSON is shared by all stages: on
// bad text it records a failure without aborting and returns a null value, so later checks fail
// visibly rather than crash.
bj::value parseJSON(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : bj::value();
}

// ---- request ----

struct RequestCase {
  // Becomes the test-name suffix through the instantiation lambda, so it must stay a valid gtest
  // name made of letters, digits and underscores.
  const char* name;
  // Request body as a client sends it; whatever its model field says, every expected chat body
  // carries "up", the name passed to the translator.
  const char* request;
  const char* chat;  // compact, keys sorted
};

// The cases show the translation rules. Instructions, developer and system messages merge into one
// leading system message joined by newlines. Consecutive function_call items attach to the
// preceding assistant message as tool_calls. Object arguments are serialized to strings. Image
// references by file_id and input_file parts are dropped, and a user message left with only text
// collapses to a plain string. Built-in tools and unnamed namespaces vanish, and tool_choice and
// parallel_tool_calls go with them once no tool remains. Values of the wrong JSON type are
// skipped, not rejected.
const RequestCase kRequestCases[] = {
    {"PlainTextWithInstructions", R"({"model":"gw","input":"hi","instructions":"be brief"})",
     R"({"messages":[{"content":"be brief","role":"system"},{"content":"hi","role":"user"}],"model":"up"})"},
    {"EmptyInstructionsLeftOut", R"({"input":"hi","instructions":""})",
     R"({"messages":[{"content":"hi","role":"user"}],"model":"up"})"},
    {"CodexDeveloperAndUserMessages",
     R"({"model":"gw","stream":true,"store":false,"include":["reasoning.encrypted_content"],
        "reasoning":{"summary":"auto"},"prompt_cache_key":"k","client_metadata":{"turn_id":"t"},
        "input":[
          {"type":"message","id":"msg_1","role":"developer","content":[{"type":"input_text","text":"rules"}]},
          {"type":"message","id":"msg_2","role":"developer","content":[
             {"type":"input_text","text":"part one"},{"type":"input_text","text":"part two"}]},
          {"type":"message","role":"system","content":"sys"},
          {"type":"message","role":"user","content":[{"type":"input_text","text":"env"}]},
          {"role":"user","content":"Run the shell command: echo hi"}]})",
     R"({"messages":[{"content":"rules\npart one\npart two\nsys","role":"system"},{"content":"env","role":"user"},)"
     R"({"content":"Run the shell command: echo hi","role":"user"}],"model":"up"})"},
    {"ParallelCallsJoinTheAssistantTurn",
     R"({"input":[
          {"role":"user","content":"list two dirs"},
          {"type":"message","role":"assistant","content":[{"type":"output_text","text":"Looking."}]},
          {"type":"reasoning","id":"rs_1","summary":[],"encrypted_content":"xx"},
          {"type":"function_call","id":"fc_1","call_id":"call_a","name":"exec_command","arguments":"{\"cmd\":\"ls a\"}"},
          {"type":"function_call","id":"fc_2","call_id":"call_b","name":"exec_command","arguments":"{\"cmd\":\"ls b\"}"},
          {"type":"function_call_output","call_id":"call_a","output":"a1\n"},
          {"type":"function_call_output","call_id":"call_b","output":[
             {"type":"input_text","text":"b1"},{"type":"input_image","image_url":"http://x/i.png"},{"type":"input_text","text":"b2"}]}]})",
     R"({"messages":[{"content":"list two dirs","role":"user"},{"content":"Looking.","role":"assistant","tool_calls":[)"
     R"({"function":{"arguments":"{\"cmd\":\"ls a\"}","name":"exec_command"},"id":"call_a","type":"function"},)"
     R"({"function":{"arguments":"{\"cmd\":\"ls b\"}","name":"exec_command"},"id":"call_b","type":"function"}]},)"
     R"({"content":"a1\n","role":"tool","tool_call_id":"call_a"},{"content":"b1\nb2","role":"tool","tool_call_id":"call_b"}],"model":"up"})"},
    {"CallsWithoutTextHaveNullContent",
     R"({"input":[{"role":"user","content":"go"},
          {"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},
          {"type":"function_call_output","call_id":"c1","output":"done"},
          {"type":"function_call","call_id":"c2","name":"g","arguments":{"x":1}},
          {"type":"function_call_output","call_id":"c2","output":"ok"},
          {"type":"message","role":"assistant","content":[]}]})",
     R"({"messages":[{"content":"go","role":"user"},)"
     R"({"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"c1","type":"function"}]},)"
     R"({"content":"done","role":"tool","tool_call_id":"c1"},)"
     R"({"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"x\":1}","name":"g"},"id":"c2","type":"function"}]},)"
     R"({"content":"ok","role":"tool","tool_call_id":"c2"}],"model":"up"})"},
    {"NamespaceFlattenedBuiltInToolsDropped",
     R"({"input":"hi","tool_choice":"auto","parallel_tool_calls":true,"tools":[
          {"type":"function","name":"exec_command","description":"run","strict":false,
           "parameters":{"type":"object","properties":{"cmd":{"type":"string"}},"required":["cmd"]}},
          {"type":"namespace","name":"multi_agent_v1","description":"agents","tools":[
             {"type":"function","name":"close_agent","parameters":{"type":"object"}},
             {"type":"web_search"}]},
          {"type":"web_search","external_web_access":true},
          {"type":"custom","name":"apply_patch"},{"type":"local_shell"}]})",
     R"({"messages":[{"content":"hi","role":"user"}],"model":"up","parallel_tool_calls":true,"tool_choice":"auto","tools":[)"
     R"({"function":{"description":"run","name":"exec_command","parameters":{"properties":{"cmd":{"type":"string"}},"required":["cmd"],"type":"object"},"strict":false},"type":"function"},)"
     R"({"function":{"name":"close_agent","parameters":{"type":"object"}},"type":"function"}]})"},
    {"NoToolLeftNoChoice",
     R"({"input":"hi","tool_choice":"required","parallel_tool_calls":false,"tools":[{"type":"web_search"}]})",
     R"({"messages":[{"content":"hi","role":"user"}],"model":"up"})"},
    {"Images",
     R"({"input":[{"role":"user","content":[
          {"type":"input_text","text":"what is this"},
          {"type":"input_image","image_url":"https://x/a.png","detail":"high"},
          {"type":"input_image","file_id":"file_1"},
          {"type":"input_image","image_url":"data:image/png;base64,AAAA"},
          {"type":"input_file","file_id":"file_2"}]},
        {"role":"developer","content":[{"type":"input_text","text":"s"},{"type":"input_image","image_url":"https://x/b.png"}]},
        {"role":"user","content":[{"type":"input_text","text":"only"},{"type":"input_image","file_id":"f"}]}]})",
     R"({"messages":[{"content":"s","role":"system"},{"content":[{"text":"what is this","type":"text"},)"
     R"({"image_url":{"detail":"high","url":"https://x/a.png"},"type":"image_url"},)"
     R"({"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"}],"role":"user"},)"
     R"({"content":"only","role":"user"}],"model":"up"})"},
    {"ToolChoiceNamedFunction",
     R"({"input":"x","tools":[{"type":"function","name":"f"}],"tool_choice":{"type":"function","name":"f"}})",
     R"({"messages":[{"content":"x","role":"user"}],"model":"up","tool_choice":{"function":{"name":"f"},"type":"function"},)"
     R"("tools":[{"function":{"name":"f"},"type":"function"}]})"},
    {"ToolChoiceOtherFormsDropped",
     R"({"input":"x","tools":[{"type":"function","name":"f"}],"tool_choice":{"type":"web_search"}})",
     R"({"messages":[{"content":"x","role":"user"}],"model":"up","tools":[{"function":{"name":"f"},"type":"function"}]})"},
    {"ToolChoiceUnknownWordDropped",
     R"({"input":"x","tools":[{"type":"function","name":"f"}],"tool_choice":"sometimes"})",
     R"({"messages":[{"content":"x","role":"user"}],"model":"up","tools":[{"function":{"name":"f"},"type":"function"}]})"},
    {"ParametersMappedOthersDropped",
     R"({"input":"x","max_output_tokens":256,"temperature":0.5,"top_p":1,"safety_identifier":"u-1",
        "previous_response_id":"resp_9","metadata":{"a":"b"},"truncation":"auto","background":false,
        "service_tier":"flex","stream":true,
        "text":{"format":{"type":"json_schema","name":"answer","schema":{"type":"object"},"strict":true},"verbosity":"low"}})",
     R"({"max_tokens":256,"messages":[{"content":"x","role":"user"}],"model":"up",)"
     R"("response_format":{"json_schema":{"name":"answer","schema":{"type":"object"},"strict":true},"type":"json_schema"},)"
     R"("temperature":0.5,"top_p":1,"user":"u-1"})"},
    {"UserWinsOverSafetyIdentifierJsonObjectFormat",
     R"({"input":"x","user":"alice","safety_identifier":"u-1","text":{"format":{"type":"json_object"}}})",
     R"({"messages":[{"content":"x","role":"user"}],"model":"up","response_format":{"type":"json_object"},"user":"alice"})"},
    {"OddTypesSkipped",
     R"({"input":[7,"text",null,{"type":"message","role":7,"content":"x"},{"role":"critic","content":"x"},
          {"type":"message","content":42},{"type":"web_search_call","id":"ws"},{"type":"item_reference","id":"r"},
          {"type":"function_call_output","call_id":5,"output":{"a":1}},
          {"type":"message","role":"assistant","content":"   "}],
        "instructions":["x"],"tools":"all","tool_choice":5,"temperature":"hot","max_output_tokens":"many",
        "user":3,"text":"plain"})",
     R"({"messages":[{"content":"","role":"user"},{"content":"","role":"tool","tool_call_id":""},)"
     R"({"content":"   ","role":"assistant"}],"model":"up"})"},
    {"NoInput", R"({"model":"gw"})", R"({"messages":[],"model":"up"})"},
    {"InputOfWrongType", R"({"input":{"role":"user"}})", R"({"messages":[],"model":"up"})"},
};

// Parameterised suite with no fixture state, so each case runs independently.
class ResponsesRequestTest : public testing::TestWithParam<RequestCase> {};

TEST_P(ResponsesRequestTest, TranslatesToChat) {
  const auto& c = GetParam();
  auto req = parseJSON(c.request);
  // Stops the case here, because as_object on a non-object value would throw.
  ASSERT_TRUE(req.is_object());
  // "up" is the upstream model name and replaces the request's model in the output.
  auto chat = responsesToOpenAIChat(req.as_object(), "up");
  // Compared as text, so each expected string must match the writer's key order and compact layout
  // exactly, not merely be equivalent JSON.
  EXPECT_EQ(json::Write(chat, {.escapeHTML = false}), c.chat);
}

// The generator turns each case name into a test name such as
// Responses/ResponsesRequestTest.TranslatesToChat/Images.
INSTANTIATE_TEST_SUITE_P(Responses, ResponsesRequestTest, testing::ValuesIn(kRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- whole answer ----

const ResponseInfo kInfo{.id = "resp_abc", .model = "gw-model", .createdAt = 1700000000};

// Converts a chat body with kInfo and returns the response as an object. On a conversion error it
// records the message and returns an empty object, so later r["..."] lookups insert nulls instead
// of throwing.
bj::object answer(std::string_view chatBody) {
  auto r = openAIChatToResponse(chatBody, kInfo);
  // The error is read only when r holds none; on success an empty string is streamed.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  if (!r) return {};
  auto v = parseJSON(*r);
  return v.is_object() ? v.as_object() : bj::object{};
}

TEST(ResponsesAnswer, TextAnswer) {
  auto r = answer(R"({"id":"chatcmpl-1","choices":[{"index":0,"finish_reason":"stop",
      "message":{"role":"assistant","content":"Hello there"}}],
      "usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15,
               "prompt_tokens_details":{"cached_tokens":4},"completion_tokens_details":{"reasoning_tokens":1}}})");
  // The id and model come from kInfo, not from the upstream's chatcmpl-1 id.
  EXPECT_EQ(r["id"], "resp_abc");
  EXPECT_EQ(r["object"], "response");
  EXPECT_EQ(r["created_at"], 1700000000);
  EXPECT_EQ(r["status"], "completed");
  EXPECT_TRUE(r["error"].is_null());
  EXPECT_TRUE(r["incomplete_details"].is_null());
  EXPECT_EQ(r["model"], "gw-model");
  // The item id is built from the response id and the output index: resp_abc at index 0 gives
  // msg_abc_0.
  EXPECT_EQ(bj::serialize(r["output"]),
            R"([{"id":"msg_abc_0","type":"message","status":"completed","role":"assistant",)"
            R"("content":[{"type":"output_text","text":"Hello there","annotations":[]}]}])");
  // Chat counters are renamed: prompt_tokens becomes input_tokens, completion_tokens becomes
  // output_tokens, and cached and reasoning tokens move under the renamed detail objects.
  EXPECT_EQ(bj::serialize(r["usage"]),
            R"({"input_tokens":12,"input_tokens_details":{"cached_tokens":4},"output_tokens":3,)"
            R"("output_tokens_details":{"reasoning_tokens":1},"total_tokens":15})");
}

TEST(ResponsesAnswer, ToolCallsAfterText) {
  auto r = answer(
      R"({"choices":[{"finish_reason":"tool_calls","message":{"role":"assistant","content":"Checking.",
      "tool_calls":[{"id":"call_1","type":"function","function":{"name":"exec_command","arguments":"{\"cmd\":\"ls\"}"}},
                    {"type":"function","function":{"name":"view_image","arguments":"{}"}},
                    "junk"]}}]})");
  // A tool_calls finish still yields completed; only length is shown to change the status.
  EXPECT_EQ(r["status"], "completed");
  auto& out = r["output"].as_array();
  // The items are the text message and two function calls; the bare "junk" entry yields no item
  // and takes no index.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].at("type"), "message");
  // The text took index 0, so the first call is fc_abc_1, and its upstream id is kept as call_id.
  EXPECT_EQ(bj::serialize(out[1]),
            R"({"id":"fc_abc_1","type":"function_call","status":"completed",)"
            R"("call_id":"call_1","name":"exec_command","arguments":"{\"cmd\":\"ls\"}"})");
  // The call without an upstream id gets a call_id derived like its item id from output index 2,
  // giving call_abc_2.
  EXPECT_EQ(out[2].at("id"), "fc_abc_2");
  EXPECT_EQ(out[2].at("call_id"), "call_abc_2");
  EXPECT_EQ(out[2].at("name"), "view_image");
  // No usage from the upstream: zeros, not a missing object.
  EXPECT_EQ(r["usage"].at("total_tokens"), 0);
}

// A call to a function declared inside a namespace tool names the namespace,
// whole and streamed, so the client routes it to the right tool.
TEST(ResponsesAnswer, NamespacedFunctionsNameTheirNamespace) {
  // Only one namespace has a name; the unnamed namespace and the nameless function inside
  // multi_agent_v1 give no entry.
  auto req = parseJSON(R"({"tools":[{"type":"function","name":"exec_command"},
      {"type":"namespace","name":"multi_agent_v1","tools":[{"type":"function","name":"close_agent"},{"type":"function"}]},
      {"type":"namespace","tools":[{"type":"function","name":"orphan"}]},{"type":"web_search"}]})");
  ResponseInfo info = kInfo;
  // Namespaces are read from the request's tools and must be set on info before the answer or the
  // stream transform is built from it.
  info.namespaces = responsesToolNamespaces(req.as_object());
  // The unnamed namespace is not recorded, so the count is 1.
  ASSERT_EQ(info.namespaces.size(), 1u);
  auto r = openAIChatToResponse(
      R"({"choices":[{"message":{"tool_calls":[{"id":"c1","function":{"name":"close_agent","arguments":"{}"}},
                                               {"id":"c2","function":{"name":"exec_command","arguments":"{}"}}]}}]})",
      info);
  ASSERT_TRUE(r);
  auto out = parseJSON(*r).as_object().at("output").as_array();
  EXPECT_EQ(bj::serialize(out[0]),
            R"({"id":"fc_abc_0","type":"function_call","status":"completed","call_id":"c1",)"
            R"("name":"close_agent","namespace":"multi_agent_v1","arguments":"{}"})");
  // exec_command is declared at top level, so its item carries no namespace key.
  EXPECT_FALSE(out[1].as_object().contains("namespace"));
  // The same info drives the stream, which must tag close_agent in the same way.
  auto t = responsesStreamTransform(info);
  std::string piece =
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"close_agent","arguments":"{}"}}]}}]})"
      "\n\ndata: [DONE]\n\n";
  // feed rewrites its argument in place into client events, which is why piece is appended to the
  // output after feed returns.
  std::string events = t->begin();
  ASSERT_TRUE(t->feed(piece));
  events += piece + t->end();
  // The streamed added item carries the name and namespace with empty arguments; the arguments
  // follow as deltas.
  EXPECT_NE(events.find(R"("name":"close_agent","namespace":"multi_agent_v1","arguments":"")"), std::string::npos)
      << events;
}

// Null content produces no message item, so the only call takes output index 0 and is fc_abc_0.
TEST(ResponsesAnswer, CallsOnlyAndNoContent) {
  auto r = answer(
      R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"c","function":{"name":"f","arguments":"{}"}}]}}]})");
  auto& out = r["output"].as_array();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].at("id"), "fc_abc_0");
}

// A length finish maps to status incomplete, with reason max_output_tokens.
TEST(ResponsesAnswer, LengthIsIncomplete) {
  auto r = answer(R"({"choices":[{"finish_reason":"length","message":{"content":"cut sh"}}],
                      "usage":{"prompt_tokens":5.9,"completion_tokens":7}})");
  EXPECT_EQ(r["status"], "incomplete");
  EXPECT_EQ(bj::serialize(r["incomplete_details"]), R"({"reason":"max_output_tokens"})");
  // Doubles are truncated; a missing total is the sum.
  EXPECT_EQ(r["usage"].at("input_tokens"), 5);
  // 5.9 is read as 5, so the missing total becomes 5 + 7 = 12, not 13.
  EXPECT_EQ(r["usage"].at("total_tokens"), 12);
}

// None of these bodies has a usable choice, message or non-empty text, and a non-object usage is
// ignored; each still yields a completed response with an empty output array.
TEST(ResponsesAnswer, OddAnswersStillWellFormed) {
  for (const char* body :
       {R"({})", R"({"choices":[]})", R"({"choices":[1]})", R"({"choices":[{"message":"x"}]})",
        R"({"choices":[{"message":{"content":""}}],"usage":"none"})"}) {
    auto r = answer(body);
    EXPECT_EQ(r["status"], "completed") << body;
    EXPECT_TRUE(r["output"].as_array().empty()) << body;
  }
}

// Only a body that is not a JSON object fails: unparsable text, an empty string, or valid JSON of
// another kind such as this array.
TEST(ResponsesAnswer, BrokenBodyIsAnError) {
  EXPECT_FALSE(openAIChatToResponse("not json", kInfo).has_value());
  EXPECT_FALSE(openAIChatToResponse("", kInfo).has_value());
  auto r = openAIChatToResponse("[1,2]", kInfo);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "json: cannot unmarshal into an object");
}

// ---- stream ----

struct Event {
  // The SSE event name taken from the event line.
  std::string type;
  // The parsed data payload; its type and sequence_number are checked before it is stored.
  bj::object data;
};

// Splits the client's bytes into events and checks their framing: the event
// name matches the payload's type, and sequence numbers count up from 0.
std::vector<Event> parseEvents(const std::string& sse) {
  std::vector<Event> events;
  size_t pos = 0;
  while (pos < sse.size()) {
    // Every event ends with a blank line; an unterminated tail is reported and stops parsing,
    // since it cannot be split further.
    size_t end = sse.find("\n\n", pos);
    EXPECT_NE(end, std::string::npos) << "unterminated event at " << pos;
    if (end == std::string::npos) break;
    std::string_view block(sse.data() + pos, end - pos);
    pos = end + 2;
    EXPECT_TRUE(block.starts_with("event: ")) << block;
    size_t nl = block.find('\n');
    // Skips the seven characters of "event: " and keeps the text up to the first newline.
    std::string name(block.substr(7, nl - 7));
    auto data = block.substr(nl + 1);
    EXPECT_TRUE(data.starts_with("data: ")) << block;
    // substr(6) drops the "data: " prefix before parsing.
    auto v = parseJSON(data.substr(6));
    EXPECT_TRUE(v.is_object());
    // A non-object payload is already reported and is not recorded, so it takes no place in the
    // sequence count.
    if (!v.is_object()) continue;
    auto& o = v.as_object();
    EXPECT_EQ(o["type"], name.c_str());
    // Sequence numbers must equal the count of events accepted so far, so they run 0, 1, 2 and so
    // on with no gap.
    EXPECT_EQ(o["sequence_number"], static_cast<int64_t>(events.size())) << name;
    events.push_back({name, std::move(o)});
  }
  return events;
}

// Event names in order, so a whole sequence can be compared in one assertion.
std::vector<std::string> typesOf(const std::vector<Event>& events) {
  std::vector<std::string> t;
  for (const auto& e : events) t.push_back(e.type);
  return t;
}

// One upstream SSE data line followed by the blank line that ends it.
std::string chunk(std::string_view json) {
  return "data: " + std::string(json) + "\n\n";
}

// Serializing the text through bj::value escapes quotes and control characters, so any text gives
// a valid content delta.
std::string textChunk(std::string_view text) {
  return chunk(
      R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":)" +
      bj::serialize(bj::value(text)) + "}}]}");
}

// A call's first fragment passes an id, which adds id and type; later fragments pass empty id and
// name and carry only index and arguments.
std::string callChunk(int index, std::string_view id, std::string_view name,
                      std::string_view args) {
  bj::object fn;
  if (!name.empty()) fn["name"] = name;
  // Arguments are always present, even empty, as in the opening fragment of a call.
  fn["arguments"] = args;
  bj::object call{{"index", index}, {"function", fn}};
  if (!id.empty()) {
    call["id"] = id;
    call["type"] = "function";
  }
  bj::object c{
      {"choices", bj::array{bj::object{{"index", 0},
                                       {"delta", bj::object{{"tool_calls", bj::array{call}}}}}}}};
  return chunk(bj::serialize(c));
}

// The reason is spliced in raw, so it must need no JSON escaping.
std::string finishChunk(std::string_view reason) {
  return chunk(R"({"choices":[{"index":0,"delta":{},"finish_reason":")" + std::string(reason) +
               R"("}]})");
}

// A usage-only chunk with empty choices; the stream tests expect its 20 + 8 = 28 total.
const std::string kUsageChunk =
    chunk(R"({"choices":[],"usage":{"prompt_tokens":20,"completion_tokens":8,"total_tokens":28}})");
// The terminator after which the transform reports finished.
const std::string kDone = "data: [DONE]\n\n";

// The whole upstream body fed in pieces of the given size, then closed.
std::string run(const std::string& upstream, size_t pieceSize) {
  auto t = responsesStreamTransform(kInfo);
  std::string out = t->begin();
  // Feeding stops once finished() is true, so bytes after [DONE] are never passed in.
  for (size_t i = 0; i < upstream.size() && !t->finished(); i += pieceSize) {
    std::string piece = upstream.substr(i, pieceSize);
    // Each piece is rewritten in place, so out collects client events, not upstream bytes.
    EXPECT_TRUE(t->feed(piece));
    out += piece;
  }
  // end closes the response and returns the closing events.
  out += t->end();
  return out;
}

// Two text deltas, a stop finish and usage must give exactly ten events numbered 0 to 9, with the
// text joined in the final item.
TEST(ResponsesStream, PlainTextGolden) {
  std::string upstream =
      textChunk("Hi") + textChunk(" <you>") + finishChunk("stop") + kUsageChunk + kDone;
  // A piece size equal to the whole body feeds everything in one piece.
  auto out = run(upstream, upstream.size());
  const std::string resp = R"("id":"resp_abc","object":"response","created_at":1700000000,)";
  const std::string tail = R"("instructions":null,"metadata":{},"model":"gw-model",)";
  // Fixed defaults appear in every response snapshot; the transform receives only kInfo, so none
  // of these comes from a request.
  const std::string settings =
      R"("parallel_tool_calls":true,"temperature":null,"tool_choice":"auto","tools":[],"top_p":null,)";
  // The created and in_progress events carry the same snapshot: empty output and null usage.
  const std::string inProgress =
      "{" + resp + R"("status":"in_progress","error":null,"incomplete_details":null,)" + tail +
      R"("output":[],)" + settings + R"("usage":null})";
  const std::string item =
      R"({"id":"msg_abc_0","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Hi \u003cyou\u003e","annotations":[]}]})";
  const std::string expected =
      "event: response.created\n"
      R"(data: {"type":"response.created","sequence_number":0,"response":)" +
      inProgress +
      "}\n\n"
      "event: response.in_progress\n"
      R"(data: {"type":"response.in_progress","sequence_number":1,"response":)" +
      inProgress +
      "}\n\n"
      "event: response.output_item.added\n"
      R"(data: {"type":"response.output_item.added","sequence_number":2,"output_index":0,"item":{"id":"msg_abc_0","type":"message","status":"in_progress","role":"assistant","content":[]}})"
      "\n\n"
      "event: response.content_part.added\n"
      R"(data: {"type":"response.content_part.added","sequence_number":3,"item_id":"msg_abc_0","output_index":0,"content_index":0,"part":{"type":"output_text","text":"","annotations":[]}})"
      "\n\n"
      "event: response.output_text.delta\n"
      R"(data: {"type":"response.output_text.delta","sequence_number":4,"item_id":"msg_abc_0","output_index":0,"content_index":0,"delta":"Hi","logprobs":[]})"
      "\n\n"
      "event: response.output_text.delta\n"
      R"(data: {"type":"response.output_text.delta","sequence_number":5,"item_id":"msg_abc_0","output_index":0,"content_index":0,"delta":" \u003cyou\u003e","logprobs":[]})"
      "\n\n"
      "event: response.output_text.done\n"
      R"(data: {"type":"response.output_text.done","sequence_number":6,"item_id":"msg_abc_0","output_index":0,"content_index":0,"text":"Hi \u003cyou\u003e","logprobs":[]})"
      "\n\n"
      "event: response.content_part.done\n"
      R"(data: {"type":"response.content_part.done","sequence_number":7,"item_id":"msg_abc_0","output_index":0,"content_index":0,"part":{"type":"output_text","text":"Hi \u003cyou\u003e","annotations":[]}})"
      "\n\n"
      "event: response.output_item.done\n"
      R"(data: {"type":"response.output_item.done","sequence_number":8,"output_index":0,"item":)" +
      item +
      "}\n\n"
      "event: response.completed\n"
      R"(data: {"type":"response.completed","sequence_number":9,"response":{)" +
      resp + R"("status":"completed","error":null,"incomplete_details":null,)" + tail +
      R"("output":[)" + item + "]," + settings +
      R"("usage":{"input_tokens":20,"input_tokens_details":{"cached_tokens":0},"output_tokens":8,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":28}}})"
      "\n\n";
  // Byte-for-byte match first; parseEvents then checks the framing and sequence numbers as well.
  EXPECT_EQ(out, expected);
  parseEvents(out);
}

TEST(ResponsesStream, ArgumentsSplitAtAwkwardBytes) {
  // Fragments cut inside escapes and inside a multi-byte character's JSON.
  const std::vector<std::string> fragments = {"{\"",     "cmd\": \"ec", "ho \\\"h", "é",
                                              "llo\\\"", " — ",         "ok\"",     "}"};
  // Opens call 0 with its id and name and empty arguments; the text then arrives only in the
  // fragments.
  std::string upstream = callChunk(0, "call_9", "exec_command", "");
  std::string expectedArgs;
  for (const auto& f : fragments) {
    // Continuation fragments carry only the index and argument text.
    upstream += callChunk(0, "", "", f);
    expectedArgs += f;
  }
  upstream += finishChunk("tool_calls") + kUsageChunk + kDone;
  // Small sizes split lines inside escapes and inside the multi-byte é and —, while 100000 feeds
  // the whole body at once; every size must give the same result.
  for (size_t pieceSize : {1, 2, 3, 7, 64, 100000}) {
    // Labels any failure with the piece size that produced it.
    SCOPED_TRACE(pieceSize);
    auto events = parseEvents(run(upstream, pieceSize));
    std::string deltas;
    const bj::object* doneArgs = nullptr;
    const bj::object* completed = nullptr;
    for (const auto& e : events) {
      if (e.type == "response.function_call_arguments.delta")
        deltas += e.data.at("delta").as_string();
      if (e.type == "response.function_call_arguments.done") doneArgs = &e.data;
      if (e.type == "response.completed") completed = &e.data;
    }
    // Joining all the delta events must reproduce the argument text byte for byte.
    EXPECT_EQ(deltas, expectedArgs);
    ASSERT_NE(doneArgs, nullptr);
    EXPECT_EQ(doneArgs->at("arguments"), expectedArgs.c_str());
    EXPECT_EQ(doneArgs->at("name"), "exec_command");
    // The call is the first output item, so its id is fc_abc_0.
    EXPECT_EQ(doneArgs->at("item_id"), "fc_abc_0");
    ASSERT_NE(completed, nullptr);
    const auto& item = completed->at("response").at("output").at(0);
    EXPECT_EQ(item.at("call_id"), "call_9");
    EXPECT_EQ(item.at("arguments"), expectedArgs.c_str());
    EXPECT_EQ(item.at("status"), "completed");
    EXPECT_EQ(events.back().type, "response.completed");
  }
}

TEST(ResponsesStream, TextThenTwoToolCalls) {
  std::string upstream =
      textChunk("Let me look.") + callChunk(0, "call_a", "exec_command", "{\"cmd\":") +
      callChunk(0, "", "", "\"ls\"}") + callChunk(1, "call_b", "view_image", "{}") +
      finishChunk("tool_calls") + kDone;
  // Pieces of 5 bytes split every chunk line several times.
  auto events = parseEvents(run(upstream, 5));
  // The text item closes as soon as the first call opens, but both calls stay open until the
  // finish chunk, after which their done events come in index order.
  EXPECT_EQ(
      typesOf(events),
      (std::vector<std::string>{
          "response.created", "response.in_progress", "response.output_item.added",
          "response.content_part.added", "response.output_text.delta",
          // the text item closes before the first call opens
          "response.output_text.done", "response.content_part.done", "response.output_item.done",
          "response.output_item.added", "response.function_call_arguments.delta",
          "response.function_call_arguments.delta", "response.output_item.added",
          "response.function_call_arguments.delta", "response.function_call_arguments.done",
          "response.output_item.done", "response.function_call_arguments.done",
          "response.output_item.done", "response.completed"}));
  // Event 8 opens the first call at output index 1, after the text at 0, with in_progress status
  // and empty arguments.
  EXPECT_EQ(events[8].data.at("output_index"), 1);
  EXPECT_EQ(events[8].data.at("item").at("status"), "in_progress");
  EXPECT_EQ(events[8].data.at("item").at("arguments"), "");
  // The second call takes output index 2 and keeps its upstream id as call_id.
  EXPECT_EQ(events[11].data.at("output_index"), 2);
  EXPECT_EQ(events[11].data.at("item").at("call_id"), "call_b");
  const auto& response = events.back().data.at("response").as_object();
  EXPECT_EQ(response.at("status"), "completed");
  const auto& output = response.at("output").as_array();
  ASSERT_EQ(output.size(), 3u);
  EXPECT_EQ(output[0].at("content").at(0).at("text"), "Let me look.");
  EXPECT_EQ(output[1].at("arguments"), "{\"cmd\":\"ls\"}");
  EXPECT_EQ(output[2].at("name"), "view_image");
  for (const auto& item : output) EXPECT_EQ(item.at("status"), "completed");
  // No usage chunk: zeros.
  EXPECT_EQ(bj::serialize(response.at("usage")),
            R"({"input_tokens":0,"input_tokens_details":{"cached_tokens":0},"output_tokens":0,)"
            R"("output_tokens_details":{"reasoning_tokens":0},"total_tokens":0})");
}

TEST(ResponsesStream, CutStreamFailsInsteadOfCompleting) {
  auto t = responsesStreamTransform(kInfo);
  std::string out = t->begin();
  std::string piece = textChunk("partial ") + callChunk(0, "call_a", "f", "{\"a\"");
  ASSERT_TRUE(t->feed(piece));
  // cut takes the place of end and emits a closing failure carrying the given message.
  out += piece + t->cut("upstream connection lost");
  // After cut the transform is closed, so end adds nothing.
  EXPECT_EQ(t->end(), "");  // nothing more after the failure
  auto events = parseEvents(out);
  for (const auto& e : events) EXPECT_NE(e.type, "response.completed");
  ASSERT_EQ(events.back().type, "response.failed");
  const auto& response = events.back().data.at("response");
  EXPECT_EQ(response.at("status"), "failed");
  EXPECT_EQ(bj::serialize(response.at("error")),
            R"({"code":"server_error","message":"upstream connection lost"})");
  // What arrived is kept; the text closed when the call began, the open call
  // is incomplete.
  EXPECT_EQ(response.at("output").at(0).at("status"), "completed");
  EXPECT_EQ(response.at("output").at(0).at("content").at(0).at("text"), "partial ");
  // The partial arguments are kept exactly as received, even though they are not valid JSON.
  EXPECT_EQ(response.at("output").at(1).at("arguments"), "{\"a\"");
  EXPECT_EQ(response.at("output").at(1).at("status"), "incomplete");

  // Cut in the middle of the text: the text so far stays in the message.
  auto t2 = responsesStreamTransform(kInfo);
  out = t2->begin();
  piece = textChunk("half an ans");
  ASSERT_TRUE(t2->feed(piece));
  events = parseEvents(out + piece + t2->cut("deadline"));
  const auto& item = events.back().data.at("response").at("output").at(0);
  EXPECT_EQ(item.at("status"), "incomplete");
  EXPECT_EQ(item.at("content").at(0).at("text"), "half an ans");
}

TEST(ResponsesStream, LengthFinishIsIncomplete) {
  // The usage chunk comes after the finish chunk and still counts, since only [DONE] ends reading;
  // the final event is response.incomplete.
  auto events = parseEvents(run(textChunk("abc") + finishChunk("length") + kUsageChunk + kDone, 4));
  ASSERT_EQ(events.back().type, "response.incomplete");
  const auto& response = events.back().data.at("response");
  EXPECT_EQ(response.at("status"), "incomplete");
  EXPECT_EQ(response.at("incomplete_details").at("reason"), "max_output_tokens");
  EXPECT_EQ(response.at("usage").at("total_tokens"), 28);
}

TEST(ResponsesStream, OddLinesAreSkipped) {
  // The keep-alive comment, event line, non-JSON data, array data and string choices produce no
  // items. A fragment for an unopened index 3 opens a call with an empty name. An index-less
  // fragment with id c5 opens a second call. The "x" entry and the string index are ignored.
  // "data:" without a space and CRLF endings are still read as a content delta.
  std::string upstream =
      ": keep-alive\n\nevent: ping\ndata: not json\n\ndata: [1,2]\n\ndata: "
      "{\"choices\":\"x\"}\n\n" +
      // fragments for an index never named, and without an index
      chunk(
          R"({"choices":[{"delta":{"tool_calls":[{"index":3,"function":{"arguments":"{}"}}]}}]})") +
      chunk(R"({"choices":[{"delta":{"tool_calls":[{"id":"c5","function":{"name":"g"}}]}}]})") +
      chunk(R"({"choices":[{"delta":{"tool_calls":["x",{"index":"3"}]}}]})") +
      "data:" + R"({"choices":[{"delta":{"content":"no space"}}]})" + "\r\n\r\n" +
      chunk(R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":1}})") +
      chunk(R"({"choices":[],"usage":{"prompt_tokens":0,"completion_tokens":0}})") +
      // the last line arrives without a line feed
      "data: [DONE]";
  auto t = responsesStreamTransform(kInfo);
  std::string out = t->begin();
  std::string piece = upstream;
  ASSERT_TRUE(t->feed(piece));
  out += piece;
  // The final [DONE] has no line feed, so the line is incomplete and finished stays false; end
  // then closes normally.
  EXPECT_FALSE(t->finished());
  out += t->end();
  auto events = parseEvents(out);
  ASSERT_EQ(events.back().type, "response.completed");
  const auto& output = events.back().data.at("response").at("output").as_array();
  // Two calls, then the text, which opens a new message item at index 2 after them.
  ASSERT_EQ(output.size(), 3u);
  EXPECT_EQ(output[0].at("name"), "");
  EXPECT_EQ(output[0].at("arguments"), "{}");
  // The call that arrived without an id gets call_abc_0 from its output index.
  EXPECT_EQ(output[0].at("call_id"), "call_abc_0");
  EXPECT_EQ(output[1].at("name"), "g");
  EXPECT_EQ(output[1].at("call_id"), "c5");
  EXPECT_EQ(output[2].at("content").at(0).at("text"), "no space");
  // A later all-zero usage does not wipe the counts.
  EXPECT_EQ(events.back().data.at("response").at("usage").at("total_tokens"), 10);
}

TEST(ResponsesStream, DoneStopsReading) {
  auto t = responsesStreamTransform(kInfo);
  std::string out = t->begin();
  std::string piece = textChunk("a") + kDone + textChunk("after the end");
  ASSERT_TRUE(t->feed(piece));
  // [DONE] in the middle of a piece sets finished immediately, and the text chunk after it is
  // discarded.
  EXPECT_TRUE(t->finished());
  auto events = parseEvents(out + piece + t->end());
  EXPECT_EQ(events.back().data.at("response").at("output").at(0).at("content").at(0).at("text"),
            "a");
}

TEST(ResponsesStream, LineOverTheLimitCutsTheStream) {
  auto t = responsesStreamTransform(kInfo);
  t->begin();
  // One mebibyte of x characters per piece, with no line feed.
  std::string big(1024 * 1024, 'x');
  bool ok = true;
  // One unterminated line keeps growing across up to three pieces; the loop stops at the first
  // feed that returns false.
  for (int i = 0; i < 3 && ok; ++i) {
    std::string piece = i == 0 ? "data: " + big : big;
    ok = t->feed(piece);
  }
  EXPECT_FALSE(ok);
  // A complete over-long line in one piece is refused too.
  auto t2 = responsesStreamTransform(kInfo);
  // A line of 3 MiB that is properly terminated is also refused, so the check applies to complete
  // lines and not only to buffered partial ones.
  std::string piece = "data: " + std::string(3 * 1024 * 1024, 'y') + "\n\n";
  EXPECT_FALSE(t2->feed(piece));
}

}  // namespace
}  // namespace zanto::dialects
