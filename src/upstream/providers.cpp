#include "upstream/providers.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <unordered_set>

#include "common/strings.hpp"
#include "json/json.hpp"

namespace zanto::upstream {

namespace bj = boost::json;

namespace {

struct KindInfo {
  std::string_view kind;
  std::string_view defaultBase;  // empty: base_url required
  Wire wire = Wire::OpenAIChat;
};

constexpr KindInfo kKinds[] = {
    {"openai", "https://api.openai.com/v1"},
    {"google", "https://generativelanguage.googleapis.com/v1beta/openai"},
    {"deepseek", "https://api.deepseek.com/v1"},
    {"moonshot", "https://api.moonshot.cn/v1"},
    {"qwen", "https://dashscope.aliyuncs.com/compatible-mode/v1"},
    {"zhipu", "https://open.bigmodel.cn/api/paas/v4"},
    {"anthropic", ""},
    {"huawei", ""},
    {"openai_compatible", ""},
    // Claude through the Messages API itself: the key goes as x-api-key.
    {"anthropic_messages", "https://api.anthropic.com", Wire::AnthropicMessages},
    // Any Messages endpoint that takes a bearer key (a cloud's own).
    {"anthropic_compatible", "", Wire::AnthropicMessages},
};

const KindInfo* findKind(std::string_view kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return &k;
  return nullptr;
}

bool isBlank(std::string_view s) {
  return trimSpace(s).empty();
}

// Token characters of RFC 7230, the bytes a header name may hold.
bool isTokenByte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

const char* kindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::string:
      return "string";
    case bj::kind::bool_:
      return "bool";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
    case bj::kind::null:
      return "null";
    default:
      return "number";
  }
}

std::unexpected<Error> typeError(const bj::value& v, std::string_view field,
                                 std::string_view type) {
  std::string m = "json: cannot unmarshal ";
  m += kindName(v);
  if (field.empty()) {
    m += " into value of type ";
  } else {
    m += " into field ";
    m.append(field).append(" of type ");
  }
  m.append(type);
  return fail(std::move(m));
}

// Decodes a text field the way a typed decoder does: null leaves it as it was,
// any other non-text value is an error.
Status readText(const bj::value& v, std::string_view field, std::string& out) {
  if (v.is_null()) return ok();
  if (!v.is_string()) return typeError(v, field, "string");
  out.assign(v.get_string().data(), v.get_string().size());
  return ok();
}

struct ErrorBody {
  std::string errMessage, errCode, message;
};

// {"error":{"message":…,"code":…},"message":…} with field names matched without
// regard to case, as a struct decoder would; false when the body has another shape.
bool decodeErrorBody(std::string_view body, ErrorBody& out) {
  auto parsed = json::parse(body);
  if (!parsed) return false;
  if (parsed->is_null()) return true;
  if (!parsed->is_object()) return false;
  for (const auto& kv : parsed->get_object()) {
    const std::string_view key(kv.key().data(), kv.key().size());
    if (equalFoldASCII(key, "message")) {
      if (!readText(kv.value(), "message", out.message)) return false;
    } else if (equalFoldASCII(key, "error")) {
      if (kv.value().is_null()) continue;
      if (!kv.value().is_object()) return false;
      for (const auto& e : kv.value().get_object()) {
        const std::string_view ek(e.key().data(), e.key().size());
        if (equalFoldASCII(ek, "message")) {
          if (!readText(e.value(), "error.message", out.errMessage)) return false;
        } else if (equalFoldASCII(ek, "code")) {
          if (!readText(e.value(), "error.code", out.errCode)) return false;
        }
      }
    }
  }
  return true;
}

}  // namespace

Wire WireOf(std::string_view kind) {
  const KindInfo* k = findKind(kind);
  return k ? k->wire : Wire::OpenAIChat;
}

std::string DefaultBaseURL(std::string_view kind) {
  const KindInfo* k = findKind(kind);
  return k ? std::string(k->defaultBase) : std::string();
}

std::string NormalizeAPIBase(std::string_view url) {
  std::string_view s = trimSpace(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string ResolveAPIBase(const Target& p) {
  if (!isBlank(p.BaseURL)) return NormalizeAPIBase(p.BaseURL);
  return NormalizeAPIBase(DefaultBaseURL(p.Kind));
}

std::string ProviderBaseURL(const Target& p) {
  std::string base = ResolveAPIBase(p);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (WireOf(p.Kind) == Wire::AnthropicMessages) {
    if (base.ends_with("/v1")) base.resize(base.size() - 3);
    while (!base.empty() && base.back() == '/') base.pop_back();
  }
  return base;
}

Result<std::string> ModelsListURL(const Target& p) {
  std::string base = ResolveAPIBase(p);
  if (base.empty()) {
    if (WireOf(p.Kind) == Wire::AnthropicMessages)
      return fail("provider kind " + quote(p.Kind) +
                  " has no default base URL; set base_url (the Messages API root, before /v1)");
    return fail("provider kind " + quote(p.Kind) +
                " has no default base URL; set base_url (OpenAI-compatible root ending before "
                "/models)");
  }
  // The Anthropic API pages its list at 20 unless asked for more.
  if (WireOf(p.Kind) == Wire::AnthropicMessages)
    return ProviderBaseURL(p) + "/v1/models?limit=1000";
  return base + "/models";
}

Headers authHeaders(const Target& p, std::string_view apiKey) {
  if (p.Kind == "anthropic_messages") return {{"x-api-key", std::string(apiKey)}};
  return {{"Authorization", "Bearer " + std::string(apiKey)}};
}

Status ValidateProvider(const Target& p) {
  const KindInfo* k = findKind(p.Kind);
  if (!k) return fail("provider kind " + quote(p.Kind) + " is not supported");
  if (k->defaultBase.empty() && isBlank(p.BaseURL)) {
    if (k->wire == Wire::AnthropicMessages)
      return fail("provider " + quote(p.ID) + " (" + p.Kind +
                  ") requires base_url (the Messages API root, e.g. https://\xE2\x80\xA6)");
    return fail("provider " + quote(p.ID) + " (" + p.Kind +
                ") requires base_url (OpenAI-compatible root, e.g. \xE2\x80\xA6/v1)");
  }
  return ok();
}

bool RetryableStatus(int status) {
  switch (status) {
    case 401:
    case 403:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
    case 529:
      return true;
    default:
      return false;
  }
}

std::string summarizeUpstreamBody(std::string_view body) {
  const std::string_view trimmed = trimSpace(body);
  if (trimmed.empty()) return "(empty body)";
  std::string summary;
  ErrorBody eb;
  const bool decoded = decodeErrorBody(body, eb);
  if (decoded && !eb.errMessage.empty()) {
    summary = eb.errCode.empty() ? eb.errMessage : eb.errCode + ": " + eb.errMessage;
  } else if (decoded && !eb.message.empty()) {
    summary = eb.message;
  } else {
    summary = trimmed;
  }
  constexpr size_t kMax = 280;
  if (summary.size() > kMax) {
    summary.resize(kMax);
    summary += "\xE2\x80\xA6";
  }
  return summary;
}

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (unsigned char c : out)
    if (!isTokenByte(c)) return out;
  bool upper = true;
  for (auto& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Headers filterHeaders(const Headers& headers) {
  static const std::unordered_set<std::string_view> kDropped = {
      "Connection",          "Keep-Alive", "Proxy-Authenticate",
      "Proxy-Authorization", "Te",         "Trailers",
      "Transfer-Encoding",   "Upgrade",    "Content-Length"};
  // Headers that belong to the gateway's own origin: its CORS answer, its
  // cookies and its cache headers are never the upstream's to set.
  auto owned = [](std::string_view n) {
    return n.starts_with("Access-Control-") || n == "Set-Cookie" || n == "Set-Cookie2" ||
           n.starts_with("X-Zanto-");
  };
  Headers out;
  out.reserve(headers.size());
  for (const auto& h : headers) {
    std::string name = canonicalHeaderKey(h.name);
    if (kDropped.contains(name) || owned(name)) continue;
    // A name that is not a token cannot be written back as a header.
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](unsigned char c) { return isTokenByte(c); }))
      continue;
    out.push_back({std::move(name), h.value});
  }
  return out;
}

Result<std::vector<UpstreamModel>> parseUpstreamModels(std::string_view url, int status,
                                                       std::string_view body, Wire wire) {
  const std::string u(url);
  if (status < 200 || status > 299) {
    const std::string s = summarizeUpstreamBody(body);
    const std::string code = std::to_string(status);
    if (status == 401 || status == 403) {
      return fail("API key rejected by " + u + " (HTTP " + code + "): " + s);
    }
    if (status == 404 && wire == Wire::AnthropicMessages) {
      return fail("models endpoint not found at " + u +
                  " (HTTP 404). Check base_url is the Messages API root (before /v1). Body: " + s);
    }
    if (status == 404) {
      return fail("models endpoint not found at " + u +
                  " (HTTP 404). Check base_url ends at the OpenAI-compatible root "
                  "(\xE2\x80\xA6/v1), not \xE2\x80\xA6/v1/models. Body: " +
                  s);
    }
    return fail("upstream " + u + " returned HTTP " + code + ": " + s);
  }

  const std::string context = "parsing models JSON from " + u;
  auto parsed = json::parse(body);
  if (!parsed) return wrap(context, parsed.error());

  // {"data":[{"id":…,"owned_by":…},…]}; a later "data" replaces an earlier one.
  std::vector<UpstreamModel> listed;
  if (!parsed->is_null()) {
    if (!parsed->is_object()) return wrap(context, typeError(*parsed, "", "object").error());
    for (const auto& kv : parsed->get_object()) {
      if (!equalFoldASCII(std::string_view(kv.key().data(), kv.key().size()), "data")) continue;
      listed.clear();
      const bj::value& data = kv.value();
      if (data.is_null()) continue;
      if (!data.is_array()) return wrap(context, typeError(data, "data", "array").error());
      for (const bj::value& item : data.get_array()) {
        UpstreamModel m;
        if (!item.is_null()) {
          if (!item.is_object()) return wrap(context, typeError(item, "data", "object").error());
          for (const auto& f : item.get_object()) {
            const std::string_view k(f.key().data(), f.key().size());
            Status st = ok();
            if (equalFoldASCII(k, "id"))
              st = readText(f.value(), "data.id", m.ID);
            else if (equalFoldASCII(k, "owned_by"))
              st = readText(f.value(), "data.owned_by", m.OwnedBy);
            if (!st) return wrap(context, st.error());
          }
        }
        listed.push_back(std::move(m));
      }
    }
  }

  std::vector<UpstreamModel> out;
  std::unordered_set<std::string> seen;
  for (auto& m : listed) {
    std::string id(trimSpace(m.ID));
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back({std::move(id), std::move(m.OwnedBy)});
  }
  std::sort(out.begin(), out.end(),
            [](const UpstreamModel& a, const UpstreamModel& b) { return a.ID < b.ID; });
  return out;
}

}  // namespace zanto::upstream
