// Translation between the OpenAI Responses API and chat completions: the
// request and the whole answer, plus the response object both the answer and
// the event stream write. Pure functions of their input.

#include <boost/json.hpp>
#include <limits>
#include <optional>

#include "common/strings.hpp"
#include "json/json.hpp"
#include "dialects/responses.hpp"
#include "dialects/responses_internal.hpp"

namespace zanto::dialects {

namespace bj = boost::json;
using responses::arrayMember;
using responses::objectMember;
using responses::textMember;

namespace responses {

namespace {

int64_t addClamped(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

void writeUsage(json::Writer& w, const Usage& u) {
  w.beginObject();
  w.key("input_tokens").int64(u.input);
  w.key("input_tokens_details").beginObject().key("cached_tokens").int64(u.cached).endObject();
  w.key("output_tokens").int64(u.output);
  w.key("output_tokens_details")
      .beginObject()
      .key("reasoning_tokens")
      .int64(u.reasoning)
      .endObject();
  w.key("total_tokens").int64(u.total);
  w.endObject();
}

}  // namespace

Usage readUsage(const bj::object& usage) {
  Usage u;
  u.input = toInt(member(usage, "prompt_tokens"));
  u.output = toInt(member(usage, "completion_tokens"));
  if (auto* d = objectMember(usage, "prompt_tokens_details"))
    u.cached = toInt(member(*d, "cached_tokens"));
  if (auto* d = objectMember(usage, "completion_tokens_details"))
    u.reasoning = toInt(member(*d, "reasoning_tokens"));
  u.total = toInt(member(usage, "total_tokens"));
  if (u.total == 0) u.total = addClamped(u.input, u.output);
  return u;
}

std::string itemID(std::string_view prefix, const ResponseInfo& info, size_t outputIndex) {
  std::string_view suffix = info.id;
  if (hasPrefix(suffix, "resp_")) suffix.remove_prefix(5);
  std::string id(prefix);
  if (!suffix.empty()) id.append(suffix).push_back('_');
  id.append(std::to_string(outputIndex));
  return id;
}

void writeTextPart(json::Writer& w, std::string_view text) {
  w.beginObject();
  w.key("type").string("output_text");
  w.key("text").string(text);
  w.key("annotations").beginArray().endArray();
  w.endObject();
}

void writeItem(json::Writer& w, const Item& item) {
  w.beginObject();
  w.key("id").string(item.id);
  if (item.kind == Item::Kind::Message) {
    w.key("type").string("message");
    w.key("status").string(item.status);
    w.key("role").string("assistant");
    w.key("content").beginArray();
    if (item.status != "in_progress") writeTextPart(w, item.text);
    w.endArray();
  } else {
    w.key("type").string("function_call");
    w.key("status").string(item.status);
    w.key("call_id").string(item.callID);
    w.key("name").string(item.name);
    if (!item.nameSpace.empty()) w.key("namespace").string(item.nameSpace);
    w.key("arguments").string(item.arguments);
  }
  w.endObject();
}

void writeResponse(json::Writer& w, const ResponseInfo& info, const State& state) {
  w.beginObject();
  w.key("id").string(info.id);
  w.key("object").string("response");
  w.key("created_at").int64(info.createdAt);
  w.key("status").string(state.status);
  w.key("error");
  if (state.status == "failed") {
    w.beginObject()
        .key("code")
        .string("server_error")
        .key("message")
        .string(state.errorMessage)
        .endObject();
  } else {
    w.null();
  }
  w.key("incomplete_details");
  if (!state.incompleteReason.empty()) {
    w.beginObject().key("reason").string(state.incompleteReason).endObject();
  } else {
    w.null();
  }
  w.key("instructions").null();
  w.key("metadata").beginObject().endObject();
  w.key("model").string(info.model);
  w.key("output").beginArray();
  if (state.output)
    for (const auto& item : *state.output) writeItem(w, item);
  w.endArray();
  w.key("parallel_tool_calls").boolean(true);
  w.key("temperature").null();
  w.key("tool_choice").string("auto");
  w.key("tools").beginArray().endArray();
  w.key("top_p").null();
  w.key("usage");
  if (state.usage) {
    writeUsage(w, *state.usage);
  } else {
    w.null();
  }
  w.endObject();
}

std::string_view statusForFinish(std::string_view finishReason) {
  return incompleteReasonForFinish(finishReason).empty() ? "completed" : "incomplete";
}

std::string_view incompleteReasonForFinish(std::string_view finishReason) {
  if (finishReason == "length") return "max_output_tokens";
  if (finishReason == "content_filter") return "content_filter";
  return {};
}

}  // namespace responses

namespace {

bool isTextPart(std::string_view type) {
  return type == "input_text" || type == "output_text" || type == "text";
}

std::string_view chatRole(std::string_view role) {
  if (role == "developer" || role == "system") return "system";
  if (role == "user") return "user";
  if (role == "assistant") return "assistant";
  return {};
}

// An image part in chat form, or nothing for an image given only by file ID
// (the upstream cannot see the client's files).
std::optional<bj::object> imagePart(const bj::object& part) {
  std::string_view url = textMember(part, "image_url");
  if (url.empty()) {
    if (auto* o = objectMember(part, "image_url")) url = textMember(*o, "url");
  }
  if (url.empty()) return std::nullopt;
  bj::object image{{"url", url}};
  if (auto detail = textMember(part, "detail"); !detail.empty()) image["detail"] = detail;
  return bj::object{{"type", "image_url"}, {"image_url", std::move(image)}};
}

// A message's content in chat form: one text (parts joined by line feeds),
// or a list of parts when a user message carries images.
bj::value messageContent(const bj::value* content, std::string_view role) {
  if (!content) return bj::string();
  if (content->is_string()) return content->as_string();
  if (!content->is_array()) return bj::string();
  std::string joined;
  bj::array parts;
  bool image = false;
  for (const auto& el : content->as_array()) {
    if (!el.is_object()) continue;
    const auto& part = el.as_object();
    auto type = textMember(part, "type");
    if (isTextPart(type)) {
      auto text = textMember(part, "text");
      if (text.empty()) continue;
      if (!joined.empty()) joined.push_back('\n');
      joined.append(text);
      parts.push_back(bj::object{{"type", "text"}, {"text", text}});
    } else if (type == "input_image" && role == "user") {
      if (auto p = imagePart(part)) {
        parts.push_back(std::move(*p));
        image = true;
      }
    }
  }
  if (image) return parts;
  return bj::string(joined);
}

bj::string textOfOutput(const bj::value* output) {
  if (!output) return {};
  if (output->is_string()) return output->as_string();
  if (!output->is_array()) return {};
  std::string joined;
  for (const auto& el : output->as_array()) {
    if (!el.is_object()) continue;
    const auto& part = el.as_object();
    if (!isTextPart(textMember(part, "type"))) continue;
    auto text = textMember(part, "text");
    if (text.empty()) continue;
    if (!joined.empty()) joined.push_back('\n');
    joined.append(text);
  }
  return bj::string(joined);
}

// Arguments are text in both APIs; a client that sends an object gets it as
// its JSON text.
bj::string argumentsText(const bj::value* v) {
  if (!v || v->is_null()) return {};
  if (v->is_string()) return v->as_string();
  return bj::string(json::Write(*v, {.escapeHTML = false}));
}

bj::array chatMessages(const bj::object& req) {
  bj::array messages;
  if (auto instructions = textMember(req, "instructions"); !instructions.empty())
    messages.push_back(bj::object{{"role", "system"}, {"content", instructions}});
  auto* input = member(req, "input");
  if (!input) return messages;
  if (input->is_string()) {
    messages.push_back(bj::object{{"role", "user"}, {"content", input->as_string()}});
    return messages;
  }
  if (!input->is_array()) return messages;

  // The assistant message that function calls attach to: the one just
  // written, so parallel calls (and the text before them) stay one turn.
  // Dropped items (reasoning, built-in tool calls) do not break the turn.
  std::optional<size_t> turn;
  for (const auto& el : input->as_array()) {
    if (!el.is_object()) continue;
    const auto& item = el.as_object();
    auto* typeValue = member(item, "type");
    std::string_view type = typeValue && typeValue->is_string()
                                ? std::string_view(typeValue->as_string())
                                : std::string_view();
    if (type == "message" || (!typeValue && member(item, "role"))) {
      auto* roleValue = member(item, "role");
      std::string_view role = roleValue ? chatRole(textMember(item, "role")) : "user";
      if (role.empty()) continue;
      messages.push_back(
          bj::object{{"role", role}, {"content", messageContent(member(item, "content"), role)}});
      turn = role == "assistant" ? std::optional<size_t>(messages.size() - 1) : std::nullopt;
    } else if (type == "function_call") {
      auto callID = textMember(item, "call_id");
      if (callID.empty()) callID = textMember(item, "id");
      bj::object call{
          {"id", callID},
          {"type", "function"},
          {"function", bj::object{{"name", textMember(item, "name")},
                                  {"arguments", argumentsText(member(item, "arguments"))}}}};
      if (!turn) {
        messages.push_back(bj::object{{"role", "assistant"}, {"content", nullptr}});
        turn = messages.size() - 1;
      }
      auto& msg = messages[*turn].as_object();
      auto& calls = msg["tool_calls"];
      if (!calls.is_array()) calls = bj::array();
      calls.as_array().push_back(std::move(call));
    } else if (type == "function_call_output") {
      auto callID = textMember(item, "call_id");
      messages.push_back(bj::object{{"role", "tool"},
                                    {"tool_call_id", callID},
                                    {"content", textOfOutput(member(item, "output"))}});
      turn.reset();
    }
  }

  // An assistant turn without text is null when it calls tools, and says
  // nothing at all otherwise. Instructions and developer messages become one
  // leading system message: many models accept a system message only at the
  // start.
  bj::array out;
  out.reserve(messages.size());
  std::string system;
  for (auto& m : messages) {
    auto& msg = m.as_object();
    if (textMember(msg, "role") == "system") {
      auto text = textMember(msg, "content");
      if (text.empty()) continue;
      if (!system.empty()) system.push_back('\n');
      system.append(text);
      continue;
    }
    if (textMember(msg, "role") == "assistant") {
      auto& content = msg["content"];
      bool empty = content.is_null() || (content.is_string() && content.as_string().empty());
      if (empty) {
        if (!msg.contains("tool_calls")) continue;
        content = nullptr;
      }
    }
    out.push_back(std::move(m));
  }
  if (!system.empty()) out.insert(out.begin(), bj::object{{"role", "system"}, {"content", system}});
  return out;
}

void addFunctionTool(bj::array& tools, const bj::object& tool) {
  if (auto* fn = objectMember(tool, "function")) {
    if (textMember(*fn, "name").empty()) return;
    tools.push_back(bj::object{{"type", "function"}, {"function", *fn}});
    return;
  }
  auto name = textMember(tool, "name");
  if (name.empty()) return;
  bj::object fn{{"name", name}};
  for (std::string_view k : {"description", "parameters", "strict"})
    if (auto* v = member(tool, k)) fn[k] = *v;
  tools.push_back(bj::object{{"type", "function"}, {"function", std::move(fn)}});
}

// Function tools only: the upstream runs no built-in tools (web search, file
// search, shells), and a namespace's functions go by their own names.
bj::array chatTools(const bj::object& req) {
  bj::array tools;
  auto* list = arrayMember(req, "tools");
  if (!list) return tools;
  for (const auto& el : *list) {
    if (!el.is_object()) continue;
    const auto& tool = el.as_object();
    auto type = textMember(tool, "type");
    if (type == "function") {
      addFunctionTool(tools, tool);
    } else if (type == "namespace") {
      if (auto* inner = arrayMember(tool, "tools"))
        for (const auto& t : *inner)
          if (t.is_object() && textMember(t.as_object(), "type") == "function")
            addFunctionTool(tools, t.as_object());
    }
  }
  return tools;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> responsesToolNamespaces(const bj::object& req) {
  std::vector<std::pair<std::string, std::string>> out;
  auto* list = arrayMember(req, "tools");
  if (!list) return out;
  for (const auto& el : *list) {
    if (!el.is_object() || textMember(el.as_object(), "type") != "namespace") continue;
    auto ns = textMember(el.as_object(), "name");
    auto* inner = arrayMember(el.as_object(), "tools");
    if (ns.empty() || !inner) continue;
    for (const auto& t : *inner) {
      if (!t.is_object()) continue;
      auto fn = textMember(t.as_object(), "name");
      if (!fn.empty()) out.emplace_back(fn, ns);
    }
  }
  return out;
}

namespace {

std::optional<bj::value> chatToolChoice(const bj::value* choice) {
  if (!choice) return std::nullopt;
  if (choice->is_string()) {
    std::string_view s = choice->as_string();
    if (s == "auto" || s == "none" || s == "required") return bj::value(s);
    return std::nullopt;
  }
  if (!choice->is_object()) return std::nullopt;
  const auto& o = choice->as_object();
  if (textMember(o, "type") != "function") return std::nullopt;
  auto name = textMember(o, "name");
  if (name.empty())
    if (auto* fn = objectMember(o, "function")) name = textMember(*fn, "name");
  if (name.empty()) return std::nullopt;
  return bj::value(bj::object{{"type", "function"}, {"function", bj::object{{"name", name}}}});
}

std::optional<bj::object> chatResponseFormat(const bj::object& req) {
  auto* text = objectMember(req, "text");
  if (!text) return std::nullopt;
  auto* format = objectMember(*text, "format");
  if (!format) return std::nullopt;
  auto type = textMember(*format, "type");
  if (type == "json_object") return bj::object{{"type", "json_object"}};
  if (type != "json_schema") return std::nullopt;
  bj::object schema;
  for (std::string_view k : {"name", "description", "schema", "strict"})
    if (auto* v = member(*format, k)) schema[k] = *v;
  return bj::object{{"type", "json_schema"}, {"json_schema", std::move(schema)}};
}

}  // namespace

bj::object responsesToOpenAIChat(const bj::object& req, const std::string& modelID) {
  bj::object chat;
  chat["model"] = modelID;
  chat["messages"] = chatMessages(req);
  auto tools = chatTools(req);
  if (!tools.empty()) {
    chat["tools"] = std::move(tools);
    if (auto choice = chatToolChoice(member(req, "tool_choice")))
      chat["tool_choice"] = std::move(*choice);
    if (auto* v = member(req, "parallel_tool_calls"); v && v->is_bool())
      chat["parallel_tool_calls"] = *v;
  }
  if (auto* v = member(req, "max_output_tokens"); v && v->is_number()) chat["max_tokens"] = *v;
  if (auto* v = member(req, "temperature"); v && v->is_number()) chat["temperature"] = *v;
  if (auto* v = member(req, "top_p"); v && v->is_number()) chat["top_p"] = *v;
  auto user = textMember(req, "user");
  if (user.empty()) user = textMember(req, "safety_identifier");
  if (!user.empty()) chat["user"] = user;
  if (auto format = chatResponseFormat(req)) chat["response_format"] = std::move(*format);
  return chat;
}

Result<std::string> openAIChatToResponse(std::string_view body, const ResponseInfo& info) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return fail("json: cannot unmarshal into an object");
  const auto& o = parsed->as_object();

  std::vector<responses::Item> output;
  std::string_view finish;
  const bj::object* message = nullptr;
  if (auto* choices = arrayMember(o, "choices");
      choices && !choices->empty() && (*choices)[0].is_object()) {
    const auto& c0 = (*choices)[0].as_object();
    finish = textMember(c0, "finish_reason");
    message = objectMember(c0, "message");
  }
  if (message) {
    std::string text;
    if (auto* content = member(*message, "content")) {
      if (content->is_string()) {
        text = std::string(content->as_string());
      } else if (content->is_array()) {
        for (const auto& p : content->as_array())
          if (p.is_object()) text.append(textMember(p.as_object(), "text"));
      }
    }
    if (!text.empty()) {
      responses::Item item;
      item.id = responses::itemID("msg_", info, output.size());
      item.text = std::move(text);
      output.push_back(std::move(item));
    }
    if (auto* calls = arrayMember(*message, "tool_calls")) {
      for (const auto& c : *calls) {
        if (!c.is_object()) continue;
        const auto& call = c.as_object();
        responses::Item item;
        item.kind = responses::Item::Kind::FunctionCall;
        item.id = responses::itemID("fc_", info, output.size());
        item.callID = std::string(textMember(call, "id"));
        if (item.callID.empty()) item.callID = responses::itemID("call_", info, output.size());
        if (auto* fn = objectMember(call, "function")) {
          item.name = std::string(textMember(*fn, "name"));
          item.nameSpace = std::string(info.namespaceOf(item.name));
          item.arguments = std::string(argumentsText(member(*fn, "arguments")));
        }
        output.push_back(std::move(item));
      }
    }
  }
  responses::Usage usage;
  if (auto* u = objectMember(o, "usage")) usage = responses::readUsage(*u);

  json::Writer w;
  responses::writeResponse(w, info,
                           {.status = responses::statusForFinish(finish),
                            .incompleteReason = responses::incompleteReasonForFinish(finish),
                            .output = &output,
                            .usage = &usage});
  return w.take();
}

}  // namespace zanto::dialects
