// Token usage read back out of upstream answers, whole or streamed.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstring>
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

Usage usageOf(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed) return {};
  const bj::object* root = parsed->if_object();
  const bj::value* u = root ? root->if_contains("usage") : nullptr;
  const bj::object* usage = u ? u->if_object() : nullptr;
  if (usage == nullptr) return {};
  auto field = [&](std::string_view k) {
    const bj::value* v = usage->if_contains(k);
    return v ? truncateToInt64(num(*v)) : 0;
  };
  return Usage{field("prompt_tokens"), field("completion_tokens"), field("total_tokens")};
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
  return usageOf(bytes);
}

void SSEUsageScanner::line(std::string_view raw) {
  std::string_view line = trimSpace(raw);
  if (!hasPrefix(line, "data:")) return;
  line = trimSpace(line.substr(5));
  if (line == "[DONE]") return;
  const Usage u = ParseUsageFromResponse(line);
  if (u.Prompt != 0 || u.Completion != 0 || u.Total != 0) last_ = u;
}

void SSEUsageScanner::feed(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const void* nl = std::memchr(bytes.data() + pos, '\n', bytes.size() - pos);
    if (!nl) {
      keep(bytes.substr(pos));
      return;
    }
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - bytes.data());
    if (partial_.empty() && !skipping_) {
      line(bytes.substr(pos, end - pos));
    } else {
      keep(bytes.substr(pos, end - pos));
      if (!skipping_) line(partial_);
      partial_.clear();
      skipping_ = false;
    }
    pos = end + 1;
  }
}

// A line over the limit cannot hold a usage object worth reading: it is
// dropped up to its end instead of held in memory.
void SSEUsageScanner::keep(std::string_view bytes) {
  if (skipping_) return;
  if (partial_.size() + bytes.size() > kMaxLine) {
    partial_.clear();
    partial_.shrink_to_fit();
    skipping_ = true;
    return;
  }
  partial_.append(bytes);
}

Usage SSEUsageScanner::finish() {
  if (skipping_) {
    skipping_ = false;
  } else if (!partial_.empty()) {
    line(partial_);
    partial_.clear();
  }
  return last_;
}

Usage ParseUsageFromSSE(std::string_view bytes) {
  SSEUsageScanner s;
  s.feed(bytes);
  return s.finish();
}

}  // namespace zanto::shaping
