// A whole Messages answer, and an upstream error, in chat-completions form.

#include <boost/json.hpp>
#include <ctime>
#include <vector>

#include "dialects/messages_internal.hpp"
#include "dialects/messages_upstream.hpp"
#include "dialects/respond.hpp"
#include "dialects/translate_common.hpp"
#include "json/json.hpp"
#include "upstream/providers.hpp"

namespace zanto::dialects {

namespace bj = boost::json;

namespace messages {

void readUsage(const bj::object& usage, Usage& u) {
  if (auto* v = member(usage, "input_tokens")) u.input = toInt(v);
  if (auto* v = member(usage, "output_tokens")) u.output = toInt(v);
  if (auto* v = member(usage, "cache_creation_input_tokens")) u.cacheWrite = toInt(v);
  if (auto* v = member(usage, "cache_read_input_tokens")) u.cacheRead = toInt(v);
}

void writeChatUsage(json::Writer& w, const Usage& u) {
  const int64_t prompt = u.input + u.cacheWrite + u.cacheRead;
  w.beginObject();
  w.key("prompt_tokens").int64(prompt);
  w.key("completion_tokens").int64(u.output);
  w.key("total_tokens").int64(prompt + u.output);
  w.key("prompt_tokens_details").beginObject().key("cached_tokens").int64(u.cacheRead).endObject();
  w.endObject();
}

std::string_view chatFinishReason(std::string_view stop) {
  if (stop == "max_tokens" || stop == "model_context_window_exceeded") return "length";
  if (stop == "tool_use") return "tool_calls";
  if (stop == "refusal") return "content_filter";
  return "stop";  // end_turn, stop_sequence, pause_turn, none given
}

std::string argumentsText(const bj::value& input) {
  static const json::WriteOptions opts{.indent = {}, .escapeHTML = false};
  return json::Write(input, opts);
}

}  // namespace messages

Result<std::string> anthropicMessageToOpenAIChat(std::string_view body, std::string_view modelID) {
  constexpr std::string_view kFailed = "failed to translate upstream response";
  auto parsed = json::parse(body);
  if (!parsed) return fail(std::string(kFailed) + ": " + parsed.error().message);
  if (!parsed->is_object()) return fail(std::string(kFailed) + ": not a JSON object");
  const auto& o = parsed->as_object();
  // An error in a success's clothing must not pass for an empty reply.
  if (textOf(member(o, "type")) == "error") {
    std::string message = "upstream error";
    if (auto* e = member(o, "error"); e && e->is_object())
      if (auto m = textOf(member(e->as_object(), "message")); !m.empty()) message = std::string(m);
    return fail(std::string(kFailed) + ": " + message);
  }
  auto* content = member(o, "content");
  if (content && !content->is_array() && !content->is_null())
    return fail(std::string(kFailed) + ": content is not a list");

  struct Call {
    std::string_view id, name;
    std::string arguments;
  };
  std::string text;
  bool anyText = false;
  std::vector<Call> calls;
  if (content && content->is_array()) {
    for (const auto& b : content->as_array()) {
      if (!b.is_object()) continue;
      const auto& block = b.as_object();
      std::string_view type = textOf(member(block, "type"));
      if (type == "text") {
        text.append(textOf(member(block, "text")));
        anyText = true;
      } else if (type == "tool_use") {
        auto* input = member(block, "input");
        calls.push_back({textOf(member(block, "id")), textOf(member(block, "name")),
                         input ? messages::argumentsText(*input) : std::string("{}")});
      }
      // Thinking and the provider's own tool blocks have no chat form.
    }
  }

  messages::Usage usage;
  if (auto* u = member(o, "usage"); u && u->is_object()) messages::readUsage(u->as_object(), usage);
  std::string id(textOf(member(o, "id")));
  if (id.empty()) id = "chatcmpl-zanto";

  json::Writer w;
  w.beginObject();
  w.key("id").string(id);
  w.key("object").string("chat.completion");
  w.key("created").int64(static_cast<int64_t>(std::time(nullptr)));
  w.key("model").string(modelID);
  w.key("choices").beginArray().beginObject();
  w.key("index").int64(0);
  w.key("message").beginObject().key("role").string("assistant");
  w.key("content");
  // A reply of tool calls alone has no content, as OpenAI writes it.
  if (!calls.empty() && !anyText) {
    w.null();
  } else {
    w.string(text);
  }
  w.key("refusal").null();
  if (!calls.empty()) {
    w.key("tool_calls").beginArray();
    for (const auto& c : calls) {
      w.beginObject().key("id").string(c.id).key("type").string("function");
      w.key("function").beginObject().key("name").string(c.name);
      w.key("arguments").string(c.arguments).endObject().endObject();
    }
    w.endArray();
  }
  w.endObject();
  w.key("logprobs").null();
  w.key("finish_reason").string(messages::chatFinishReason(textOf(member(o, "stop_reason"))));
  w.endObject().endArray();
  w.key("usage");
  messages::writeChatUsage(w, usage);
  w.endObject();
  return w.take();
}

std::string anthropicErrorToOpenAI(unsigned status, std::string_view body) {
  if (auto v = json::parse(body); v && v->is_object()) {
    const auto& o = v->as_object();
    auto* e = member(o, "error");
    if (e && e->is_object()) {
      const auto& err = e->as_object();
      if (textOf(member(o, "type")) == "error") {
        json::Writer w;
        w.beginObject().key("error").beginObject();
        w.key("message").string(textOf(member(err, "message")));
        std::string_view type = textOf(member(err, "type"));
        w.key("type").string(type.empty() ? std::string_view("api_error") : type);
        w.key("code").null();
        w.endObject().endObject();
        return w.take();
      }
      // Already in OpenAI's words.
      if (member(err, "message")) return std::string(body);
    }
  }
  std::string message = "upstream status " + std::to_string(status);
  if (std::string summary = upstream::summarizeUpstreamBody(body); !summary.empty())
    message += ": " + summary;
  return errorBody(status, message);
}

}  // namespace zanto::dialects
