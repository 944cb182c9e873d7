// A chat-completions request as a Messages request: system blocks, turns of
// content blocks in strict alternation, tools and the tool choice, sampling.

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "common/strings.hpp"
#include "dialects/messages_upstream.hpp"
#include "dialects/translate_common.hpp"
#include "json/json.hpp"
#include "shaping/shaping.hpp"

namespace zanto::dialects {

namespace bj = boost::json;

namespace {

struct Turn {
  std::string role;  // "user" or "assistant"
  bj::array blocks;
};

std::optional<double> numberOf(const bj::value* v) {
  if (!v) return std::nullopt;
  if (v->is_double()) return v->as_double();
  if (v->is_int64()) return static_cast<double>(v->as_int64());
  if (v->is_uint64()) return static_cast<double>(v->as_uint64());
  return std::nullopt;
}

bj::object textBlock(std::string_view text) {
  return bj::object{{"type", "text"}, {"text", text}};
}

// "data:<type>;base64,<data>" split into its media type and data.
bool splitDataURL(std::string_view url, std::string& mime, std::string_view& data) {
  if (!hasPrefix(url, "data:")) return false;
  auto comma = url.find(',');
  if (comma == std::string_view::npos) return false;
  std::string_view head = url.substr(5, comma - 5);
  auto semi = head.find(';');
  if (semi == std::string_view::npos || head.substr(semi + 1) != "base64") return false;
  mime = std::string(head.substr(0, semi));
  data = url.substr(comma + 1);
  return !data.empty();
}

std::optional<bj::object> imageBlock(const bj::object& part) {
  std::string_view url;
  if (auto* iu = member(part, "image_url")) {
    url = iu->is_object() ? textOf(member(iu->as_object(), "url")) : textOf(iu);
  }
  std::string mime;
  std::string_view data;
  if (splitDataURL(url, mime, data)) {
    return bj::object{{"type", "image"},
                      {"source", bj::object{{"type", "base64"},
                                            {"media_type", shaping::normalizeImageMIME(mime)},
                                            {"data", data}}}};
  }
  if (hasPrefix(url, "https://") || hasPrefix(url, "http://")) {
    return bj::object{{"type", "image"}, {"source", bj::object{{"type", "url"}, {"url", url}}}};
  }
  return std::nullopt;
}

// A PDF sent as a file part; other files have no Messages form.
std::optional<bj::object> documentBlock(const bj::object& part) {
  auto* f = member(part, "file");
  if (!f || !f->is_object()) return std::nullopt;
  std::string mime;
  std::string_view data;
  if (!splitDataURL(textOf(member(f->as_object(), "file_data")), mime, data) ||
      mime != "application/pdf")
    return std::nullopt;
  return bj::object{
      {"type", "document"},
      {"source", bj::object{{"type", "base64"}, {"media_type", mime}, {"data", data}}}};
}

// Content blocks for a message's content. The upstream refuses empty text
// blocks, so those are dropped.
bj::array contentBlocks(const bj::value* content, bool media) {
  bj::array out;
  if (!content) return out;
  if (content->is_string()) {
    if (!content->as_string().empty()) out.push_back(textBlock(content->as_string()));
    return out;
  }
  if (!content->is_array()) return out;
  for (const auto& p : content->as_array()) {
    if (p.is_string()) {
      if (!p.as_string().empty()) out.push_back(textBlock(p.as_string()));
      continue;
    }
    if (!p.is_object()) continue;
    const auto& part = p.as_object();
    std::string_view type = textOf(member(part, "type"));
    if (type == "text" || type == "input_text" || type == "output_text" || type.empty()) {
      std::string_view text = textOf(member(part, "text"));
      if (!text.empty()) out.push_back(textBlock(text));
    } else if (type == "refusal") {
      std::string_view text = textOf(member(part, "refusal"));
      if (!text.empty()) out.push_back(textBlock(text));
    } else if (media && type == "image_url") {
      if (auto b = imageBlock(part)) out.push_back(std::move(*b));
    } else if (media && type == "file") {
      if (auto b = documentBlock(part)) out.push_back(std::move(*b));
    }
  }
  return out;
}

// The upstream takes only letters, digits, "_" and "-" in tool call IDs;
// other providers' IDs ("functions.Read:0") are mapped the same way on the
// call and its result, so they still pair.
std::string toolID(std::string_view id) {
  std::string out(id);
  for (auto& c : out) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) c = '_';
  }
  return out;
}

bj::object toolUseBlock(const bj::object& call) {
  std::string_view name, args;
  if (auto* fn = member(call, "function"); fn && fn->is_object()) {
    name = textOf(member(fn->as_object(), "name"));
    args = textOf(member(fn->as_object(), "arguments"));
  }
  bj::value input = bj::object{};
  if (auto parsed = json::parse(args); parsed && parsed->is_object()) input = std::move(*parsed);
  return bj::object{{"type", "tool_use"},
                    {"id", toolID(textOf(member(call, "id")))},
                    {"name", name},
                    {"input", std::move(input)}};
}

bj::object toolResultBlock(const bj::object& msg) {
  bj::object b{{"type", "tool_result"},
               {"tool_use_id", toolID(textOf(member(msg, "tool_call_id")))}};
  auto* content = member(msg, "content");
  if (content && content->is_string()) {
    if (!content->as_string().empty()) b["content"] = content->as_string();
  } else if (bj::array blocks = contentBlocks(content, true); !blocks.empty()) {
    b["content"] = std::move(blocks);
  }
  return b;
}

void addTurn(std::vector<Turn>& turns, std::string role, bj::array blocks) {
  if (blocks.empty()) return;
  if (!turns.empty() && turns.back().role == role) {
    for (auto& b : blocks) turns.back().blocks.push_back(std::move(b));
    return;
  }
  turns.push_back(Turn{std::move(role), std::move(blocks)});
}

bool isToolResult(const bj::value& b) {
  return b.is_object() && textOf(member(b.as_object(), "type")) == "tool_result";
}

bj::array translateTools(const bj::array& tools) {
  bj::array out;
  for (const auto& t : tools) {
    if (!t.is_object()) continue;
    const auto& o = t.as_object();
    if (textOf(member(o, "type")) != "function") continue;
    auto* fn = member(o, "function");
    if (!fn || !fn->is_object()) continue;
    const auto& f = fn->as_object();
    std::string_view name = textOf(member(f, "name"));
    if (name.empty()) continue;
    bj::object tool{{"name", name}};
    if (std::string_view d = textOf(member(f, "description")); !d.empty()) tool["description"] = d;
    bj::object schema{{"type", "object"}};
    if (auto* p = member(f, "parameters"); p && p->is_object()) {
      schema = p->as_object();
      // The upstream wants an object schema; an empty one means no arguments.
      if (!schema.contains("type")) schema["type"] = "object";
    }
    tool["input_schema"] = std::move(schema);
    out.push_back(std::move(tool));
  }
  return out;
}

// The tool choice; nullopt leaves the upstream's default (auto).
std::optional<bj::object> toolChoice(const bj::object& chat) {
  std::optional<bj::object> choice;
  if (auto* c = member(chat, "tool_choice")) {
    if (c->is_string()) {
      std::string_view s = c->as_string();
      if (s == "auto") choice = bj::object{{"type", "auto"}};
      if (s == "none") choice = bj::object{{"type", "none"}};
      if (s == "required") choice = bj::object{{"type", "any"}};
    } else if (c->is_object()) {
      std::string_view name;
      if (auto* fn = member(c->as_object(), "function"); fn && fn->is_object())
        name = textOf(member(fn->as_object(), "name"));
      if (!name.empty()) choice = bj::object{{"type", "tool"}, {"name", name}};
    }
  }
  auto* parallel = member(chat, "parallel_tool_calls");
  if (parallel && parallel->is_bool() && !parallel->as_bool()) {
    if (!choice) choice = bj::object{{"type", "auto"}};
    // "none" takes no such flag: no tool runs at all.
    if (textOf(member(*choice, "type")) != "none") (*choice)["disable_parallel_tool_use"] = true;
  }
  return choice;
}

void markCache(bj::array& blocks) {
  if (blocks.empty() || !blocks.back().is_object()) return;
  blocks.back().as_object()["cache_control"] = bj::object{{"type", "ephemeral"}};
}

}  // namespace

bj::object openAIChatToAnthropicRequest(const bj::object& chat, std::string_view upstreamModelID,
                                        const ToAnthropicOptions& o) {
  bj::object req;
  req["model"] = upstreamModelID;
  bj::array system;
  std::vector<Turn> turns;
  if (auto* ms = member(chat, "messages"); ms && ms->is_array()) {
    for (const auto& m : ms->as_array()) {
      if (!m.is_object()) continue;
      const auto& msg = m.as_object();
      std::string_view role = textOf(member(msg, "role"));
      auto* content = member(msg, "content");
      if (role == "system" || role == "developer") {
        for (auto& b : contentBlocks(content, false)) system.push_back(std::move(b));
      } else if (role == "assistant") {
        bj::array blocks = contentBlocks(content, false);
        if (auto* calls = member(msg, "tool_calls"); calls && calls->is_array()) {
          for (const auto& c : calls->as_array())
            if (c.is_object()) blocks.push_back(toolUseBlock(c.as_object()));
        }
        addTurn(turns, "assistant", std::move(blocks));
      } else if (role == "tool") {
        bj::array blocks;
        blocks.push_back(toolResultBlock(msg));
        addTurn(turns, "user", std::move(blocks));
      } else {
        addTurn(turns, "user", contentBlocks(content, true));
      }
    }
  }
  // Results must open the turn that follows the calls.
  for (auto& t : turns) {
    if (t.role == "user") std::stable_partition(t.blocks.begin(), t.blocks.end(), isToolResult);
  }
  if (o.cacheBreakpoints) {
    markCache(system);
    auto last =
        std::find_if(turns.rbegin(), turns.rend(), [](const Turn& t) { return t.role == "user"; });
    if (last != turns.rend()) markCache(last->blocks);
  }
  if (!system.empty()) req["system"] = std::move(system);
  bj::array messages;
  for (auto& t : turns)
    messages.push_back(bj::object{{"role", t.role}, {"content", std::move(t.blocks)}});
  req["messages"] = std::move(messages);

  int64_t maxTokens = o.defaultMaxTokens;
  for (std::string_view k : {"max_completion_tokens", "max_tokens"}) {
    if (auto n = numberOf(member(chat, k)); n && *n >= 1) {
      maxTokens = *n >= 9.2e18 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(*n);
      break;
    }
  }
  req["max_tokens"] = maxTokens;
  if (auto* stop = member(chat, "stop")) {
    bj::array seqs;
    if (stop->is_string() && !stop->as_string().empty()) seqs.push_back(stop->as_string());
    if (stop->is_array()) {
      for (const auto& s : stop->as_array())
        if (s.is_string() && !s.as_string().empty()) seqs.push_back(s);
    }
    if (!seqs.empty()) req["stop_sequences"] = std::move(seqs);
  }
  // The upstream's temperature runs from 0 to 1, OpenAI's to 2.
  if (auto t = numberOf(member(chat, "temperature")); t && std::isfinite(*t))
    req["temperature"] = std::clamp(*t, 0.0, 1.0);
  // Current models refuse temperature and top_p together, and OpenAI clients
  // often send both: temperature wins.
  if (auto p = numberOf(member(chat, "top_p"));
      p && std::isfinite(*p) && !req.contains("temperature"))
    req["top_p"] = *p;
  if (shaping::IsStreamRequest(chat)) req["stream"] = true;
  if (std::string_view user = textOf(member(chat, "user")); !user.empty())
    req["metadata"] = bj::object{{"user_id", user}};
  if (auto* tools = member(chat, "tools"); tools && tools->is_array()) {
    bj::array translated = translateTools(tools->as_array());
    if (!translated.empty()) {
      req["tools"] = std::move(translated);
      if (auto choice = toolChoice(chat)) req["tool_choice"] = std::move(*choice);
    }
  }
  return req;
}

}  // namespace zanto::dialects
