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
  return out;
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
  return usageOf(parsed->if_object());
}

void SSEUsageScanner::line(std::string_view raw) {
  std::string_view line = trimSpace(raw);
  if (!hasPrefix(line, "data:")) return;
  line = trimSpace(line.substr(5));
  if (line == "[DONE]") return;
  seen(ParseUsageFromResponse(line));
}

void SSEUsageScanner::seen(const Usage& u) {
  if (u.Prompt != 0 || u.Completion != 0 || u.Total != 0) last_ = u;
}

void SSEUsageScanner::feed(std::string_view piece) {
  static constexpr bool kNeverStop = false;
  lines_.feed(piece, kNeverStop, [this](std::string_view l) { line(l); });
}

void SSEUsageScanner::chunk(const bj::object& o) {
  seen(usageOf(&o));
}

Usage SSEUsageScanner::finish() {
  lines_.finish([this](std::string_view l) { line(l); });
  return last_;
}

Usage ParseUsageFromSSE(std::string_view bytes) {
  SSEUsageScanner s;
  s.feed(bytes);
  return s.finish();
}

}  // namespace zanto::shaping
