// Token usage read back out of upstream answers, whole or streamed.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <limits>

#include "common/strings.hpp"
#include "json/json.hpp"
#include "shaping/shaping.hpp"

namespace zanto::shaping {
namespace {

namespace bj = boost::json;

// Truncation toward zero; out-of-range values saturate instead of being
// undefined (a float64 conversion would give an arbitrary value there).
int64_t truncateToInt64(double d) {
  if (std::isnan(d)) return 0;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (d >= kLimit) return std::numeric_limits<int64_t>::max();
  if (d < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

bool isJSONSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Whether the text can hold a "usage" member whose value is an object. Such a
// member is written either with a \u escape somewhere in its key, or as
// `usage"` then `:` then `{` with only white space between. The quote after
// `usage` cannot be escaped (an `e` precedes it), so that pattern is the only
// way to spell it; texts without either cannot yield usage and need no parse.
// Streams send `"usage":null` in every chunk, which this also passes over.
bool mayCarryUsage(std::string_view s) {
  if (s.find("\\u") != std::string_view::npos) return true;
  constexpr std::string_view kKey = "usage\"";
  for (std::size_t at = s.find(kKey); at != std::string_view::npos; at = s.find(kKey, at + 1)) {
    std::size_t i = at + kKey.size();
    while (i < s.size() && isJSONSpace(s[i])) ++i;
    if (i >= s.size() || s[i] != ':') continue;
    ++i;
    while (i < s.size() && isJSONSpace(s[i])) ++i;
    if (i < s.size() && s[i] == '{') return true;
  }
  return false;
}

Usage usageOf(const bj::object* root) {
  const bj::value* u = root ? root->if_contains("usage") : nullptr;
  const bj::object* usage = u ? u->if_object() : nullptr;
  if (usage == nullptr) return {};
  auto field = [&](std::string_view k) {
    const bj::value* v = usage->if_contains(k);
    return v ? truncateToInt64(num(*v)) : 0;
  };
  Usage out{field("prompt_tokens"), field("completion_tokens"), field("total_tokens")};
  // prompt_tokens already holds the cached tokens; the details say how many.
  const bj::value* d = usage->if_contains("prompt_tokens_details");
  if (const bj::object* details = d ? d->if_object() : nullptr)
    if (const bj::value* c = details->if_contains("cached_tokens"); c && c->is_number())
      out.CacheRead = truncateToInt64(num(*c));
  // DeepSeek names its cache reads on its own; without them they would be
  // billed at the full input price.
  if (!out.CacheRead)
    if (const bj::value* c = usage->if_contains("prompt_cache_hit_tokens"); c && c->is_number())
      out.CacheRead = truncateToInt64(num(*c));
  return out;
}

// The counts an Anthropic usage object carries, over what was known: a
// message_delta repeats the totals so far, and may leave some out.
void readMessagesUsage(const bj::object& u, MessagesCounts& c) {
  auto field = [&](std::string_view k, auto& out) {
    if (const bj::value* v = u.if_contains(k); v && v->is_number()) out = truncateToInt64(num(*v));
  };
  field("input_tokens", c.input);
  field("output_tokens", c.output);
  field("cache_read_input_tokens", c.cacheRead);
  field("cache_creation_input_tokens", c.cacheWrite);
  if (const bj::value* cc = u.if_contains("cache_creation"); cc && cc->is_object())
    if (const bj::value* v = cc->as_object().if_contains("ephemeral_1h_input_tokens");
        v && v->is_number())
      c.cacheWrite1h = truncateToInt64(num(*v));
}

Usage messagesUsage(const MessagesCounts& c) {
  Usage out;
  out.Prompt = c.input + c.cacheRead.value_or(0) + c.cacheWrite.value_or(0);
  out.Completion = c.output;
  out.Total = out.Prompt + out.Completion;
  out.CacheRead = c.cacheRead;
  out.CacheWrite = c.cacheWrite;
  out.CacheWrite1h = c.cacheWrite1h;
  return out;
}

bool isType(const bj::object& o, std::string_view type) {
  const bj::value* t = o.if_contains("type");
  return t && t->is_string() && t->get_string() == type;
}

const bj::object* objectAt(const bj::object& o, std::string_view k) {
  const bj::value* v = o.if_contains(k);
  return v ? v->if_object() : nullptr;
}

}  // namespace

double num(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::int64:
      return static_cast<double>(v.get_int64());
    case bj::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case bj::kind::double_:
      return v.get_double();
    default:
      return 0;
  }
}

Usage ParseUsageFromResponse(std::string_view bytes) {
  if (!mayCarryUsage(bytes)) return {};
  auto parsed = json::parse(bytes);
  if (!parsed) return {};
  const bj::object* root = parsed->if_object();
  if (root && isType(*root, "message")) {
    const bj::object* u = objectAt(*root, "usage");
    if (!u) return {};
    MessagesCounts c;
    readMessagesUsage(*u, c);
    return messagesUsage(c);
  }
  return usageOf(root);
}

void SSEUsageScanner::line(std::string_view raw) {
  std::string_view line = trimSpace(raw);
  if (!hasPrefix(line, "data:")) return;
  line = trimSpace(line.substr(5));
  if (line == "[DONE]") return;
  if (!mayCarryUsage(line)) return;
  auto parsed = json::parse(line);
  if (parsed && parsed->is_object()) chunk(parsed->get_object());
}

void SSEUsageScanner::seen(const Usage& u) {
  if (u.Prompt != 0 || u.Completion != 0 || u.Total != 0) last_ = u;
}

void SSEUsageScanner::feed(std::string_view piece) {
  static constexpr bool kNeverStop = false;
  lines_.feed(piece, kNeverStop, [this](std::string_view l) { line(l); });
}

void SSEUsageScanner::chunk(const bj::object& o) {
  const bj::object* u = nullptr;
  if (isType(o, "message_start")) {
    if (const bj::object* m = objectAt(o, "message")) u = objectAt(*m, "usage");
  } else if (isType(o, "message_delta")) {
    u = objectAt(o, "usage");
  } else {
    seen(usageOf(&o));
    return;
  }
  if (!u) return;
  if (!messages_) messages_.emplace();
  readMessagesUsage(*u, *messages_);
}

Usage SSEUsageScanner::finish() {
  lines_.finish([this](std::string_view l) { line(l); });
  if (messages_) return messagesUsage(*messages_);
  return last_;
}

Usage ParseUsageFromSSE(std::string_view bytes) {
  SSEUsageScanner s;
  s.feed(bytes);
  return s.finish();
}

}  // namespace zanto::shaping
