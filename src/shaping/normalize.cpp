// Rewriting client chat bodies into plain chat-completions form for the
// upstream: Responses-style input, editor image parts, bare function tools, and
// parameters that newer upstream models refuse.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/strings.hpp"
#include "json/json.hpp"
#include "shaping/shaping.hpp"

namespace zanto::shaping {
namespace {

namespace bj = boost::json;

std::string_view sv(const bj::string& s) {
  return {s.data(), s.size()};
}

// Trims and lowers a word for comparison with the ASCII words below. Of all
// non-ASCII letters only İ (U+0130) and the Kelvin sign (U+212A) lower to ASCII
// ("i", "k"); every other byte stays as it is and cannot match, so this equals
// full Unicode lowering for these comparisons.
std::string foldWord(std::string_view s) {
  s = trimSpace(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (s.substr(i, 2) == "\xC4\xB0") {
      out.push_back('i');
      i += 1;
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The folded `type` of a part or tool; empty when it is not text.
std::string typeWord(const bj::object& o) {
  const bj::value* t = o.if_contains("type");
  const bj::string* s = t ? t->if_string() : nullptr;
  return s ? foldWord(sv(*s)) : std::string();
}

bj::string* nonEmptyText(bj::object& o, std::string_view key) {
  bj::value* v = o.if_contains(key);
  bj::string* s = v ? v->if_string() : nullptr;
  return s && !s->empty() ? s : nullptr;
}

// Like firstString, but the text itself so its bytes can be moved.
bj::string* firstText(bj::object& o, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    if (bj::string* s = nonEmptyText(o, k)) return s;
  }
  return nullptr;
}

// {"type": "image_url", "image_url": {"url": url, "detail": detail}}, the detail
// only when there is one.
bj::object imageURLPart(bj::string&& url, std::string_view detail, bj::storage_ptr sp) {
  bj::object inner(sp);
  inner.emplace("url", std::move(url));
  if (!detail.empty()) inner.emplace("detail", detail);
  bj::object part(sp);
  part.emplace("type", "image_url");
  part.emplace("image_url", std::move(inner));
  return part;
}

// The image rules after `image_url`: a `source` object, the part's own `data`,
// then its `url` or `uri`; nothing usable drops the part.
std::optional<bj::object> imageFromSources(bj::object& part) {
  const bj::value* detail = part.if_contains("detail");
  bj::value* source = part.if_contains("source");
  if (bj::object* src = source ? source->if_object() : nullptr) {
    if (const bj::string* data = nonEmptyText(*src, "data")) {
      std::string_view mime = firstString(*src, {"media_type", "mime_type"});
      if (mime.empty()) mime = "image/png";
      return dataURLImagePart(mime, sv(*data), detail);
    }
    if (bj::string* url = nonEmptyText(*src, "url")) {
      return imageURLPart(std::move(*url), normalizeImageDetail(detail), part.storage());
    }
  }
  if (const bj::string* data = nonEmptyText(part, "data")) {
    std::string_view mime = firstString(part, {"mimeType", "mime_type", "media_type"});
    if (mime.empty()) mime = "image/png";
    return dataURLImagePart(mime, sv(*data), detail);
  }
  bj::string* url = firstText(part, {"url", "uri"});
  if (url == nullptr) return std::nullopt;
  return imageURLPart(std::move(*url), normalizeImageDetail(detail), part.storage());
}

}  // namespace

// ---- the whole rewrite --------------------------------------------------------

Result<std::string> RewriteModelInBody(bj::object&& body, std::string_view upstreamModelID) {
  NormalizeClientChatBody(body);
  NormalizeChatBodyForUpstream(body, upstreamModelID);
  body.insert_or_assign("model", upstreamModelID);
  json::Writer w;
  w.value(bj::value(std::move(body)));
  // Trees from the parser hold only finite numbers; one built in code may not.
  if (w.hadNonFinite()) return fail("json: unsupported value: NaN or infinity");
  return w.take();
}

void NormalizeClientChatBody(bj::object& body) {
  normalizeResponsesInputToMessages(body);
  normalizeMessageContentParts(body);
  normalizeToolsForChatCompletions(body);
  // Responses-API and provider-specific members that chat completions refuse.
  for (std::string_view k :
       {"prompt_cache_retention", "reasoning", "store", "include", "truncation", "text"}) {
    body.erase(k);
  }
}

void NormalizeChatBodyForUpstream(bj::object& body, std::string_view upstreamModelID) {
  if (!needsOpenAINewParamShape(upstreamModelID)) return;
  if (bj::value* mt = body.if_contains("max_tokens")) {
    if (!body.contains("max_completion_tokens")) {
      bj::value v = std::move(*mt);  // the insert below may move the members
      body.emplace("max_completion_tokens", std::move(v));
    }
    body.erase("max_tokens");
  }
  // These models accept only the default temperature and no top_p.
  if (const bj::value* t = body.if_contains("temperature"); t && num(*t) != 1) {
    body.erase("temperature");
  }
  body.erase("top_p");
}

bool needsOpenAINewParamShape(std::string_view modelID) {
  const std::string m = foldWord(modelID);
  for (std::string_view p : {"gpt-5", "o1", "o3", "o4", "codex-"}) {
    if (hasPrefix(m, p)) return true;
  }
  return false;
}

void EnsureStreamUsage(bj::object& body) {
  if (!IsStreamRequest(body)) return;
  if (bj::value* so = body.if_contains("stream_options"); so && so->is_object()) {
    // An explicit choice, false included, is the client's to make.
    bj::object& o = so->get_object();
    if (!o.contains("include_usage")) o.emplace("include_usage", true);
    return;
  }
  bj::object o(body.storage());
  o.emplace("include_usage", true);
  body.insert_or_assign("stream_options", std::move(o));
}

// ---- messages -------------------------------------------------------------------

void normalizeResponsesInputToMessages(bj::object& body) {
  if (body.contains("messages")) return;
  bj::value* input = body.if_contains("input");
  if (input == nullptr || input->is_null()) return;

  if (bj::string* text = input->if_string()) {
    bj::object msg(body.storage());
    msg.emplace("role", "user");
    msg.emplace("content", std::move(*text));
    bj::array messages(body.storage());
    messages.emplace_back(std::move(msg));
    body.erase("input");
    body.emplace("messages", std::move(messages));
    return;
  }

  bj::array* items = input->if_array();
  if (items == nullptr) return;
  bj::array messages(body.storage());
  for (bj::value& item : *items) {
    bj::object* o = item.if_object();
    if (o == nullptr) continue;
    if (o->contains("role")) {
      messages.emplace_back(std::move(*o));
      continue;
    }
    const bj::value* type = o->if_contains("type");
    if (type && type->is_string() && sv(type->get_string()) == "message") {
      bj::object msg(body.storage());
      msg.emplace("role", "user");
      bj::value* content = o->if_contains("content");
      msg.emplace("content", content ? std::move(*content) : bj::value());
      messages.emplace_back(std::move(msg));
    }
  }
  // Only taken items were moved from, so an empty result leaves input whole.
  if (messages.empty()) return;
  body.erase("input");
  body.emplace("messages", std::move(messages));
}

void normalizeMessageContentParts(bj::object& body) {
  bj::value* mv = body.if_contains("messages");
  bj::array* messages = mv ? mv->if_array() : nullptr;
  if (messages == nullptr || messages->empty()) return;
  for (bj::value& m : *messages) {
    bj::object* msg = m.if_object();
    bj::value* cv = msg ? msg->if_contains("content") : nullptr;
    bj::array* parts = cv ? cv->if_array() : nullptr;
    if (parts == nullptr) continue;
    // Rewritten in place: kept parts slide down over dropped ones.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < parts->size(); ++i) {
      bj::value& p = (*parts)[i];
      if (bj::object* po = p.if_object()) {
        std::optional<bj::object> r = normalizeContentPart(std::move(*po));
        if (!r) continue;
        (*parts)[kept++] = std::move(*r);
      } else {
        if (kept != i) (*parts)[kept] = std::move(p);
        ++kept;
      }
    }
    parts->erase(parts->begin() + static_cast<std::ptrdiff_t>(kept), parts->end());
  }
}

// ---- content parts ----------------------------------------------------------------

std::optional<bj::object> normalizeContentPart(bj::object part) {
  const std::string t = typeWord(part);
  if (t == "text" || t.empty()) {
    bj::value* tv = part.if_contains("text");
    bj::string* text = tv ? tv->if_string() : nullptr;
    // An untyped part is text only when it carries text; otherwise it stays.
    if (t.empty() && text == nullptr) return part;
    // A fresh part: cache_control and other extras are not for chat completions.
    bj::object out(part.storage());
    out.emplace("type", "text");
    if (text) {
      out.emplace("text", std::move(*text));
    } else {
      out.emplace("text", "");
    }
    return out;
  }
  if (t == "image_url") return sanitizeImageURLPart(std::move(part));
  if (t == "image" || t == "input_image" || t == "media_image") {
    return convertCursorImagePart(std::move(part));
  }
  return part;
}

std::optional<bj::object> sanitizeImageURLPart(bj::object part) {
  if (bj::value* iu = part.if_contains("image_url")) {
    if (bj::object* o = iu->if_object()) {
      bj::string* url = firstText(*o, {"url", "uri"});
      if (url == nullptr) return std::nullopt;
      const std::string detail = normalizeImageDetail(o->if_contains("detail"));
      return imageURLPart(std::move(*url), detail, part.storage());
    }
    if (bj::string* s = iu->if_string()) {
      if (s->empty()) return std::nullopt;
      return imageURLPart(std::move(*s), {}, part.storage());
    }
  }
  return imageFromSources(part);
}

std::optional<bj::object> convertCursorImagePart(bj::object part) {
  if (part.contains("image_url")) return sanitizeImageURLPart(std::move(part));
  return imageFromSources(part);
}

bj::object dataURLImagePart(std::string_view mime, std::string_view data, const bj::value* detail) {
  bj::string url;
  if (hasPrefix(data, "data:")) {
    url = data;
  } else {
    const std::string m = normalizeImageMIME(mime);
    const std::string_view d = trimSpace(data);
    url.reserve(5 + m.size() + 8 + d.size());
    url.append("data:").append(m).append(";base64,").append(d);
  }
  return imageURLPart(std::move(url), normalizeImageDetail(detail), {});
}

std::string normalizeImageMIME(std::string_view mime) {
  std::string m = foldWord(mime);
  if (m.empty()) return "image/png";
  if (m.find('/') != std::string::npos) return m;
  if (m == "jpg") return "image/jpeg";
  return "image/" + m;
}

std::string normalizeImageDetail(const bj::value* v) {
  const bj::string* s = v ? v->if_string() : nullptr;
  if (s == nullptr) return {};
  std::string d = foldWord(sv(*s));
  if (d == "low" || d == "auto" || d == "high") return d;
  return {};
}

// ---- tools ------------------------------------------------------------------------

void normalizeToolsForChatCompletions(bj::object& body) {
  bj::value* tv = body.if_contains("tools");
  bj::array* tools = tv ? tv->if_array() : nullptr;
  if (tools == nullptr || tools->empty()) return;
  std::size_t kept = 0;
  for (bj::value& tool : *tools) {
    bj::object* o = tool.if_object();
    if (o == nullptr) continue;
    const std::string t = typeWord(*o);
    // Built-in tools (search, custom, …) have no chat-completions form.
    if (t != "function" && !t.empty()) continue;
    (*tools)[kept++] = normalizeFunctionTool(std::move(*o));
  }
  if (kept == 0) {
    body.erase("tools");
    body.erase("tool_choice");
    return;
  }
  tools->erase(tools->begin() + static_cast<std::ptrdiff_t>(kept), tools->end());
}

bj::object normalizeFunctionTool(bj::object tool) {
  bj::object out(tool.storage());
  out.emplace("type", "function");
  bj::value* fn = tool.if_contains("function");
  if (fn && fn->is_object()) {
    out.emplace("function", std::move(*fn));
    return out;
  }
  bj::object inner(tool.storage());
  for (std::string_view k : {"name", "description", "parameters", "strict"}) {
    if (bj::value* v = tool.if_contains(k)) inner.emplace(k, std::move(*v));
  }
  out.emplace("function", std::move(inner));
  return out;
}

// ---- small helpers ------------------------------------------------------------------

std::string_view firstString(const bj::object& o, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    const bj::value* v = o.if_contains(k);
    const bj::string* s = v ? v->if_string() : nullptr;
    if (s && !s->empty()) return sv(*s);
  }
  return {};
}

bj::object CloneMap(const bj::object& m) {
  return bj::object(m, m.storage());
}

}  // namespace zanto::shaping
