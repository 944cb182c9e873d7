/*
 * Parses a duration string such as "1h30m" or "-1.5ms" into a signed count of nanoseconds. An
 * optional sign comes first. Each following segment is a decimal number with an optional fraction,
 * then a unit that unitOf maps to nanoseconds, and the segments are summed. Every intermediate
 * value is kept at or under 2^63. Any failure returns an error that quotes the original text.
 */
#include <cstdint>

#include "common/strings.hpp"
#include "config/config.hpp"

namespace zanto::config {
namespace {

constexpr uint64_t kMax = uint64_t{1} << 63;

uint64_t unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  return 0;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return fail("time: invalid duration " + quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero is the only number accepted without a unit; "-0" and "+0" pass here too.
  if (s == "0") return Duration{0};
  if (s.empty()) return invalid();
  uint64_t d = 0;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checked before multiplying so v*10 cannot wrap uint64; the check after it keeps v within
      // 2^63.
      if (v > kMax / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t k = 0;
      bool overflow = false;
      for (; k < s.size() && isDigit(s[k]); ++k) {
        if (overflow) continue;
        // Fraction digits beyond what fits are still consumed but no longer added, so f and scale
        // stop growing and the extra digits only cost precision instead of failing.
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[k] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = k > 0;
      s.remove_prefix(k);
    }
    if (!pre && !post) return invalid();
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return fail("time: missing unit in duration " + quote(orig));
    std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = unitOf(unitText);
    if (unit == 0) {
      return fail("time: unknown unit " + quote(unitText) + " in duration " + quote(orig));
    }
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // The fraction is applied in floating point and truncated: for "1.5h", v becomes 3600e9, and
      // f=5 with scale=10 adds 5*(3600e9/10), for 5400e9 in all.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    d += v;
    if (d > kMax) return invalid();
  }
  // A negative total may be as large as 2^63, which becomes the int64 minimum; a positive one must
  // stay below 2^63.
  if (neg) return Duration{static_cast<int64_t>(0 - d)};
  if (d > kMax - 1) return invalid();
  return Duration{static_cast<int64_t>(d)};
}

}  // namespace zanto::config
