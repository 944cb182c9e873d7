// Translation between Anthropic Messages and OpenAI chat completions: the
// request, the whole answer, errors and the input-token estimate. Pure
// functions of their input.

#include <boost/json.hpp>

#include <algorithm>

#include "common/strings.hpp"

#include "json/json.hpp"
#include "dialects/anthropic.hpp"
#include "dialects/anthropic_internal.hpp"
#include "dialects/translate_common.hpp"
#include "shaping/shaping.hpp"
#include "upstream/providers.hpp"

namespace zanto::dialects {

namespace bj = boost::json;

namespace {

// The block's type string; empty when the block is not an object.
std::string_view blockType(const bj::value& block) {
  return block.is_object() ? textOf(member(block.as_object(), "type")) : std::string_view();
}

// Arguments as the model wrote them: no HTML escapes inside the text.
std::string argumentsText(const bj::value& input) {
  // Compact output with HTML escaping off; the options are built once and shared by every call.
  static const json::WriteOptions opts{.indent = {}, .escapeHTML = false};
  return json::Write(input, opts);
}

// A chat image part for an Anthropic image block; nullopt when unusable.
std::optional<bj::object> imagePart(const bj::object& block) {
  auto* src = member(block, "source");
  if (!src || !src->is_object()) return std::nullopt;
  const auto& s = src->as_object();
  std::string_view kind = textOf(member(s, "type"));
  std::string_view data = textOf(member(s, "data"));
  // Inline data is read as base64 when the source type is base64 or missing, with image/png
  // assumed when no media type is given; in that case the data is used even if a url is also
  // present.
  if ((kind == "base64" || kind.empty()) && !data.empty()) {
    std::string_view mime = textOf(member(s, "media_type"));
    return shaping::dataURLImagePart(mime.empty() ? "image/png" : mime, data, nullptr);
  }
  std::string_view url = textOf(member(s, "url"));
  if (!url.empty()) {
    return bj::object{{"type", "image_url"}, {"image_url", bj::object{{"url", url}}}};
  }
  return std::nullopt;
}

// The text a tool result hands back to the model.
std::string toolResultText(const bj::object& block) {
  // Content may be a string or a list of blocks; flattening keeps only text members. An is_error
  // result gets an "Error: " prefix so the failure stays visible to the model.
  std::string text;
  if (auto* c = member(block, "content")) text = flattenAnthropicContent(*c);
  auto* err = member(block, "is_error");
  if (err && err->is_bool() && err->as_bool()) text = "Error: " + text;
  return text;
}

// True when some block needs more than flat text; content that is a string or plain text blocks is
// flattened by the caller instead.
bool hasStructuredBlocks(const bj::value* content) {
  if (!content || !content->is_array()) return false;
  for (const auto& b : content->as_array()) {
    auto t = blockType(b);
    if (t == "image" || t == "tool_use" || t == "tool_result") return true;
  }
  return false;
}

// Text blocks are joined with no separator and each tool_use becomes a function call, its input
// serialized as the arguments string, or {} when input is missing. Other block kinds are dropped.
// When calls exist, empty text becomes null content.
void appendAssistant(bj::array& messages, const bj::array& blocks) {
  std::string text;
  bj::array calls;
  for (const auto& b : blocks) {
    if (!b.is_object()) continue;
    const auto& o = b.as_object();
    auto t = blockType(b);
    if (t == "text") {
      text.append(textOf(member(o, "text")));
    } else if (t == "tool_use") {
      auto* input = member(o, "input");
      bj::object fn{{"name", textOf(member(o, "name"))},
                    {"arguments", input ? argumentsText(*input) : std::string("{}")}};
      calls.push_back(bj::object{{"id", textOf(member(o, "id"))}, {"type", "function"}, {"function", std::move(fn)}});
    }
  }
  bj::object msg{{"role", "assistant"}};
  if (calls.empty()) {
    msg["content"] = text;
  } else {
    msg["content"] = text.empty() ? bj::value(nullptr) : bj::value(text);
    msg["tool_calls"] = std::move(calls);
  }
  messages.push_back(std::move(msg));
}

// Tool results become tool messages, ahead of whatever else the turn says
// (chat completions wants them right after the assistant's calls).
void appendUserTurn(bj::array& messages, const std::string& role, const bj::array& blocks) {
  bj::array parts;
  bool image = false;
  for (const auto& b : blocks) {
    if (!b.is_object()) continue;
    const auto& o = b.as_object();
    auto t = blockType(b);
    if (t == "tool_result") {
      messages.push_back(bj::object{{"role", "tool"},
                                    {"tool_call_id", textOf(member(o, "tool_use_id"))},
                                    {"content", toolResultText(o)}});
    } else if (t == "image") {
      if (auto p = imagePart(o)) {
        parts.push_back(std::move(*p));
        image = true;
      }
    } else if (auto* text = member(o, "text"); text && text->is_string()) {
      parts.push_back(bj::object{{"type", "text"}, {"text", text->as_string()}});
    }
  }
  // A turn that held only tool results adds no further message.
  if (parts.empty()) return;
  // With an image the parts stay a list; without one they collapse into a single string joined
  // with no separator, e.g. parts "a" and "b" give "ab".
  if (image) {
    messages.push_back(bj::object{{"role", role}, {"content", std::move(parts)}});
    return;
  }
  std::string text;
  for (const auto& p : parts) text.append(p.as_object().at("text").as_string());
  messages.push_back(bj::object{{"role", role}, {"content", std::move(text)}});
}

// Client tools become function tools; the provider's own tool kinds (web
// search, computer use, …) have no chat-completions form.
bj::array translateTools(const bj::array& tools) {
  // A tool with no type or with type custom is kept and a nameless one is dropped. A missing or
  // non-object input_schema becomes {"type":"object"}, so every function carries parameters.
  bj::array out;
  for (const auto& t : tools) {
    if (!t.is_object()) continue;
    const auto& o = t.as_object();
    std::string_view type = textOf(member(o, "type"));
    if (!type.empty() && type != "custom") continue;
    std::string_view name = textOf(member(o, "name"));
    if (name.empty()) continue;
    bj::object fn{{"name", name}};
    if (auto* d = member(o, "description"); d && d->is_string()) fn["description"] = *d;
    auto* schema = member(o, "input_schema");
    fn["parameters"] = schema && schema->is_object() ? *schema : bj::value(bj::object{{"type", "object"}});
    out.push_back(bj::object{{"type", "function"}, {"function", std::move(fn)}});
  }
  return out;
}

// auto, any, none and tool map to their chat forms, and an unknown type sets no tool_choice.
// disable_parallel_tool_use is applied whatever the type.
void translateToolChoice(const bj::value& choice, bj::object& chat) {
  if (!choice.is_object()) return;
  const auto& o = choice.as_object();
  std::string_view type = textOf(member(o, "type"));
  if (type == "auto") chat["tool_choice"] = "auto";
  if (type == "any") chat["tool_choice"] = "required";
  if (type == "none") chat["tool_choice"] = "none";
  if (type == "tool") {
    chat["tool_choice"] = bj::object{{"type", "function"}, {"function", bj::object{{"name", textOf(member(o, "name"))}}}};
  }
  auto* noParallel = member(o, "disable_parallel_tool_use");
  if (noParallel && noParallel->is_bool() && noParallel->as_bool()) chat["parallel_tool_calls"] = false;
}

// A string is taken whole. A list contributes the string text members of its object elements,
// joined by newlines; anything else gives empty text.
std::string systemText(const bj::value* s) {
  std::string system;
  if (!s) return system;
  if (s->is_string()) return std::string(s->as_string());
  if (!s->is_array()) return system;
  bool first = true;
  for (const auto& el : s->as_array()) {
    if (!el.is_object()) continue;
    auto* t = member(el.as_object(), "text");
    if (!t || !t->is_string()) continue;
    if (!first) system.push_back('\n');
    system.append(t->as_string());
    first = false;
  }
  return system;
}

}  // namespace

// Unlike systemText, block texts here are joined with no separator.
std::string flattenAnthropicContent(const bj::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  std::string out;
  if (v.is_array()) {
    for (const auto& el : v.as_array()) {
      if (!el.is_object()) continue;
      auto* t = member(el.as_object(), "text");
      if (t && t->is_string()) out.append(t->as_string());
    }
  }
  return out;
}

// Works in two passes over messages: first every system text, top-level and then in-conversation
// in order, is merged into a single leading system message, then the remaining turns are
// translated in their original order.
bj::object anthropicToOpenAIChat(const bj::object& req, const std::string& modelID) {
  bj::object chat;
  chat["model"] = modelID;
  bj::array messages;
  std::string system = systemText(member(req, "system"));
  // System turns inside the conversation (agents put reminders there) join
  // the leading system message: many models accept a system message only
  // at the start.
  const bj::value* ms = member(req, "messages");
  if (ms && ms->is_array()) {
    for (const auto& el : ms->as_array()) {
      if (!el.is_object() || textOf(member(el.as_object(), "role")) != "system") continue;
      auto* content = member(el.as_object(), "content");
      std::string text = content ? systemText(content) : std::string();
      if (text.empty()) continue;
      if (!system.empty()) system.push_back('\n');
      system += text;
    }
  }
  if (!system.empty()) messages.push_back(bj::object{{"role", "system"}, {"content", system}});
  if (ms && ms->is_array()) {
    for (const auto& el : ms->as_array()) {
      if (!el.is_object()) continue;
      const auto& o = el.as_object();
      std::string role(textOf(member(o, "role")));
      auto* content = member(o, "content");
      if (role == "system") continue;  // joined the leading system message
      // Turns holding images or tool blocks may split into several chat messages; any other turn
      // becomes one message of flattened text, empty when content is missing.
      if (hasStructuredBlocks(content)) {
        if (role == "assistant") {
          appendAssistant(messages, content->as_array());
        } else {
          appendUserTurn(messages, role, content->as_array());
        }
        continue;
      }
      messages.push_back(
          bj::object{{"role", role}, {"content", content ? flattenAnthropicContent(*content) : std::string()}});
    }
  }
  chat["messages"] = std::move(messages);
  // Copied verbatim, so whatever JSON type the client sent passes through unchanged.
  for (std::string_view k : {"max_tokens", "temperature", "top_p"}) {
    if (auto* v = member(req, k)) chat[k] = *v;
  }
  // An empty list is left out instead of being sent as an empty stop.
  if (auto* stops = member(req, "stop_sequences"); stops && stops->is_array() && !stops->as_array().empty()) {
    chat["stop"] = *stops;
  }
  if (auto* md = member(req, "metadata"); md && md->is_object()) {
    std::string_view user = textOf(member(md->as_object(), "user_id"));
    if (!user.empty()) chat["user"] = user;
  }
  if (auto* tools = member(req, "tools"); tools && tools->is_array()) {
    bj::array fns = translateTools(tools->as_array());
    if (!fns.empty()) {
      chat["tools"] = std::move(fns);
      // tool_choice is applied only when some tool survived translation, so a choice is never sent
      // without tools.
      if (auto* choice = member(req, "tool_choice")) translateToolChoice(*choice, chat);
    }
  }
  return chat;
}

// Non-string entries are skipped; anthropicStopReason trusts a matched stop only when it appears
// in this list.
std::vector<std::string> anthropicStopSequences(const bj::object& req) {
  std::vector<std::string> out;
  if (auto* stops = member(req, "stop_sequences"); stops && stops->is_array()) {
    for (const auto& s : stops->as_array())
      if (s.is_string()) out.emplace_back(s.as_string());
  }
  return out;
}

// length and tool-call finishes take precedence over any matched stop. A matched stop counts only
// when the request named it, e.g. matched "END" with sequences {"END"} gives stop_sequence;
// anything else is end_turn.
std::string anthropicStopReason(std::string_view finish, std::string_view matched,
                                const std::vector<std::string>& stopSequences) {
  if (finish == "length") return "max_tokens";
  if (finish == "tool_calls" || finish == "function_call") return "tool_use";
  if (!matched.empty() && std::find(stopSequences.begin(), stopSequences.end(), matched) != stopSequences.end())
    return "stop_sequence";
  return "end_turn";
}

std::string_view matchedStop(const bj::object& choice) {
  // Some upstreams name the stop sequence that ended the reply.
  for (std::string_view k : {"stop_reason", "matched_stop"}) {
    std::string_view s = textOf(member(choice, k));
    if (!s.empty()) return s;
  }
  return {};
}

void writeAnthropicUsage(json::Writer& w, const AnthropicUsage& u, bool withInput) {
  w.beginObject();
  // The cache figure is written only when positive; input tokens are prompt minus cached, floored
  // at zero, e.g. prompt 1000 with 800 cached gives 200.
  if (u.cached > 0) w.key("cache_read_input_tokens").int64(u.cached);
  if (withInput) w.key("input_tokens").int64(std::max<int64_t>(0, u.prompt - u.cached));
  w.key("output_tokens").int64(u.completion);
  w.endObject();
}

AnthropicUsage readAnthropicUsage(const bj::object& usage) {
  AnthropicUsage u;
  u.prompt = toInt(member(usage, "prompt_tokens"));
  u.completion = toInt(member(usage, "completion_tokens"));
  // cached stays zero unless prompt_tokens_details is an object.
  if (auto* d = member(usage, "prompt_tokens_details"); d && d->is_object())
    u.cached = toInt(member(d->as_object(), "cached_tokens"));
  return u;
}

Result<std::string> openAIChatToAnthropicMessage(std::string_view body, const std::string& modelID,
                                                 const std::vector<std::string>& stopSequences) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return fail("json: cannot unmarshal into an object");
  const auto& o = parsed->as_object();
  // A fixed id is used when the upstream gives none, and tool ids generated below are built from
  // it.
  std::string id = "msg_zanto";
  if (auto* v = member(o, "id"); v && v->is_string() && !v->as_string().empty())
    id = std::string(v->as_string());
  std::string text;
  std::string stopReason = "end_turn";
  std::string matched;
  const bj::array* calls = nullptr;
  // Only the first choice is read; with no usable choice the reply is one empty text block with
  // end_turn.
  if (auto* ch = member(o, "choices"); ch && ch->is_array() && !ch->as_array().empty()) {
    const auto& c0 = ch->as_array()[0];
    if (c0.is_object()) {
      const auto& choice = c0.as_object();
      if (auto* msg = member(choice, "message"); msg && msg->is_object()) {
        if (auto* ct = member(msg->as_object(), "content"); ct && ct->is_string())
          text = std::string(ct->as_string());
        // An empty tool_calls array counts as no calls, so the text block is kept.
        if (auto* tc = member(msg->as_object(), "tool_calls"); tc && tc->is_array() && !tc->as_array().empty())
          calls = &tc->as_array();
      }
      matched = std::string(matchedStop(choice));
      stopReason = anthropicStopReason(textOf(member(choice, "finish_reason")), matched, stopSequences);
    }
  }
  AnthropicUsage usage;
  if (auto* u = member(o, "usage"); u && u->is_object()) usage = readAnthropicUsage(u->as_object());
  json::Writer w;
  w.beginObject();
  w.key("content").beginArray();
  // A reply that is only tool calls has no text block; any other keeps one.
  if (!text.empty() || !calls) {
    w.beginObject().key("text").string(text).key("type").string("text").endObject();
  }
  if (calls) {
    size_t n = 0;
    for (const auto& c : *calls) {
      if (!c.is_object()) continue;
      const auto& call = c.as_object();
      std::string_view name, args;
      if (auto* fn = member(call, "function"); fn && fn->is_object()) {
        name = textOf(member(fn->as_object(), "name"));
        args = textOf(member(fn->as_object(), "arguments"));
      }
      bj::value input = bj::object{};
      // Blank arguments give an empty input object; anything else must parse to an object, or the
      // whole translation fails.
      if (!trimSpace(args).empty()) {
        auto parsedArgs = json::parse(args);
        if (!parsedArgs || !parsedArgs->is_object())
          return fail("failed to translate upstream response: tool call \"" + std::string(name) +
                      "\" has arguments that are not a JSON object");
        input = std::move(*parsedArgs);
      }
      std::string callID(textOf(member(call, "id")));
      // Missing ids become toolu_ followed by the message id and n, where n counts only object
      // calls, e.g. message id c1 with first call gives toolu_c1_0.
      if (callID.empty()) callID = "toolu_" + id + "_" + std::to_string(n);
      ++n;
      w.beginObject().key("id").string(callID).key("input").value(input).key("name").string(name);
      w.key("type").string("tool_use").endObject();
    }
  }
  w.endArray();
  w.key("id").string(id);
  w.key("model").string(modelID);
  w.key("role").string("assistant");
  w.key("stop_reason").string(stopReason);
  w.key("stop_sequence");
  if (stopReason == "stop_sequence") {
    w.string(matched);
  } else {
    w.null();
  }
  w.key("type").string("message");
  w.key("usage");
  // input_tokens is always written here, as zero when the upstream sent no usage.
  writeAnthropicUsage(w, usage, true);
  w.endObject();
  return w.take();
}

// Statuses not listed fall back by class: 5xx gives api_error and everything else gives
// invalid_request_error; 503 and 529 both give overloaded_error.
std::string_view anthropicErrorType(unsigned status) {
  switch (status) {
    case 400: return "invalid_request_error";
    case 401: return "authentication_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 413: return "request_too_large";
    case 429: return "rate_limit_error";
    case 503:
    case 529: return "overloaded_error";
    default: return status >= 500 ? "api_error" : "invalid_request_error";
  }
}

std::string anthropicErrorBody(unsigned status, std::string_view message) {
  json::Writer w;
  w.beginObject().key("error").beginObject();
  w.key("message").string(message).key("type").string(anthropicErrorType(status));
  w.endObject().key("type").string("error").endObject();
  return w.take();
}

std::string anthropicErrorFromUpstream(unsigned status, std::string_view upstreamBody) {
  std::string message;
  // The message is taken from error as a string, then from error.message, then from a top-level
  // message; a body that is not a JSON object falls through to the summary.
  if (auto v = json::parse(upstreamBody); v && v->is_object()) {
    const auto& o = v->as_object();
    if (auto* e = member(o, "error")) {
      if (e->is_string()) message = std::string(e->as_string());
      if (e->is_object()) message = std::string(textOf(member(e->as_object(), "message")));
    }
    if (message.empty()) message = std::string(textOf(member(o, "message")));
  }
  // Without a readable message the status and a body summary are used, e.g. status 502 with an
  // empty summary gives "upstream status 502".
  if (message.empty()) {
    std::string summary = upstream::summarizeUpstreamBody(upstreamBody);
    message = "upstream status " + std::to_string(status);
    if (!summary.empty()) message += ": " + summary;
  }
  return anthropicErrorBody(status, message);
}

namespace {

// Characters, not bytes: a token is about four characters in any script.
int64_t charTokens(std::string_view s) {
  // Counts UTF-8 lead bytes by skipping continuation bytes (10xxxxxx), then rounds up: 5
  // characters give 2 tokens.
  int64_t chars = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++chars;
  return (chars + 3) / 4;
}

constexpr int64_t kImageTokens = 1600;  // a large image, as the providers count it
constexpr int64_t kMessageTokens = 4;   // role and framing of each turn

// Images count a flat figure; tool uses count their name plus serialized input; tool results
// recurse into their content; other blocks count their string text; non-object blocks count
// nothing.
int64_t contentTokens(const bj::value& v) {
  if (v.is_string()) return charTokens(v.as_string());
  if (!v.is_array()) return 0;
  int64_t n = 0;
  for (const auto& b : v.as_array()) {
    if (!b.is_object()) continue;
    const auto& o = b.as_object();
    auto t = blockType(b);
    if (t == "image") {
      n += kImageTokens;
    } else if (t == "tool_use") {
      n += charTokens(textOf(member(o, "name")));
      if (auto* in = member(o, "input")) n += charTokens(argumentsText(*in));
    } else if (t == "tool_result") {
      if (auto* c = member(o, "content")) n += contentTokens(*c);
    } else if (auto* text = member(o, "text"); text && text->is_string()) {
      n += charTokens(text->as_string());
    }
  }
  return n;
}

}  // namespace

// Sums the system content, each object message's content plus a fixed per-turn figure, and each
// tool definition serialized whole. For example, a single message "hello" gives 4 + 2 = 6.
int64_t estimateAnthropicInputTokens(const bj::object& req) {
  int64_t n = 0;
  if (auto* s = member(req, "system")) n += contentTokens(*s);
  if (auto* ms = member(req, "messages"); ms && ms->is_array()) {
    for (const auto& m : ms->as_array()) {
      if (!m.is_object()) continue;
      n += kMessageTokens;
      if (auto* c = member(m.as_object(), "content")) n += contentTokens(*c);
    }
  }
  if (auto* tools = member(req, "tools"); tools && tools->is_array()) {
    for (const auto& t : tools->as_array()) n += charTokens(argumentsText(t));
  }
  return n;
}

}  // namespace zanto::dialects
