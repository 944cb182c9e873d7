// The rate-limit headers clients pace themselves by, in each dialect's names.

#include "common/time.hpp"
#include "ledger/rate_limits.hpp"
#include "server/proxy_internal.hpp"

namespace zanto::server {

namespace {

// When a bucket is full again, as an RFC 3339 time in whole seconds (rounded up).
std::string resetAt(std::chrono::milliseconds in) {
  auto t = std::chrono::ceil<std::chrono::seconds>(now() + in);
  return formatRFC3339Nano(std::chrono::time_point_cast<Time::duration>(t));
}

void setLimit(http::Exchange& ex, const ledger::LimitState& s, std::string_view kind) {
  std::string k(kind);
  if (ex.context().dialect == http::Dialect::Anthropic) {
    ex.setHeader("anthropic-ratelimit-" + k + "-limit", std::to_string(s.limit));
    ex.setHeader("anthropic-ratelimit-" + k + "-remaining", std::to_string(s.remaining));
    ex.setHeader("anthropic-ratelimit-" + k + "-reset", resetAt(s.reset));
  } else {
    ex.setHeader("x-ratelimit-limit-" + k, std::to_string(s.limit));
    ex.setHeader("x-ratelimit-remaining-" + k, std::to_string(s.remaining));
    ex.setHeader("x-ratelimit-reset-" + k, ledger::formatResetDuration(s.reset));
  }
}

}  // namespace

void setRateHeaders(http::Exchange& ex, const ledger::QuotaVerdict& v) {
  if (v.requests) setLimit(ex, *v.requests, "requests");
  if (v.tokens) setLimit(ex, *v.tokens, "tokens");
  if (!v.blocked) return;
  if (v.retryAfter) ex.setHeader("Retry-After", std::to_string(*v.retryAfter));
  if (v.final) ex.setHeader("x-should-retry", "false");
}

bool isRateLimitHeader(std::string_view name) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto startsWith = [&](std::string_view prefix) {
    if (name.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
      if (lower(name[i]) != prefix[i]) return false;
    return true;
  };
  return startsWith("x-ratelimit-") || startsWith("anthropic-ratelimit-");
}

}  // namespace zanto::server
