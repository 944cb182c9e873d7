#include "ledger/money.hpp"

#include <limits>

namespace zanto::ledger {

Result<int64_t> parseMoney(std::string_view text) {
  auto bad = [&](std::string why) {
    return fail("invalid amount \"" + std::string(text) + "\": " + why, ErrorCode::Invalid);
  };
  if (text.empty()) return bad("empty");
  if (text.front() == '-') return bad("must not be negative");
  auto point = text.find('.');
  std::string_view whole = text.substr(0, point);
  std::string_view frac =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  if (whole.empty() && frac.empty()) return bad("no digits");
  if (point != std::string_view::npos && frac.empty()) return bad("no digits after the point");
  if (frac.size() > 6) return bad("more than 6 decimals");
  unsigned __int128 v = 0;
  constexpr auto kMax = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  for (char c : whole) {
    if (c < '0' || c > '9') return bad("not a decimal number");
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > kMax) return bad("too large");
  }
  v *= 1000000;
  unsigned __int128 f = 0;
  for (size_t i = 0; i < 6; ++i) {
    char c = i < frac.size() ? frac[i] : '0';
    if (c < '0' || c > '9') return bad("not a decimal number");
    f = f * 10 + static_cast<unsigned>(c - '0');
  }
  v += f;
  if (v > kMax) return bad("too large");
  return static_cast<int64_t>(v);
}

std::string formatMoney(int64_t micros) {
  bool neg = micros < 0;
  // Through unsigned so the most negative value does not overflow.
  uint64_t m = neg ? 0 - static_cast<uint64_t>(micros) : static_cast<uint64_t>(micros);
  std::string frac = std::to_string(m % 1000000);
  frac.insert(0, 6 - frac.size(), '0');
  while (frac.size() > 2 && frac.back() == '0') frac.pop_back();
  return (neg ? "-" : "") + std::to_string(m / 1000000) + "." + frac;
}

BilledTokens billedTokens(const shaping::Usage& u) {
  auto pos = [](int64_t v) { return v < 0 ? 0 : v; };
  BilledTokens t;
  t.cacheRead = pos(u.CacheRead.value_or(0));
  int64_t writes = pos(u.CacheWrite.value_or(0));
  t.cacheWrite1h = std::min(writes, pos(u.CacheWrite1h.value_or(0)));
  t.cacheWrite5m = writes - t.cacheWrite1h;
  // In wide arithmetic: hostile counts near the ends of int64 must not wrap.
  __int128 input = static_cast<__int128>(pos(u.Prompt)) - t.cacheRead - writes;
  t.input = input < 0 ? 0 : static_cast<int64_t>(input);
  t.output = pos(u.Completion);
  return t;
}

std::optional<int64_t> costMicros(const store::Price& p, const BilledTokens& t) {
  int64_t read = p.CacheRead.value_or(p.Input);
  int64_t write = p.CacheWrite.value_or(p.Input);
  int64_t write1h = p.CacheWrite1h.value_or(write);
  // Each product fits in 126 bits; five of them summed still fit in 129 —
  // so the sum is checked term by term.
  __int128 sum = 0;
  constexpr __int128 kLimit = static_cast<__int128>(std::numeric_limits<int64_t>::max()) * 1000000;
  for (auto [n, price] :
       {std::pair{t.input, p.Input}, std::pair{t.cacheRead, read}, std::pair{t.cacheWrite5m, write},
        std::pair{t.cacheWrite1h, write1h}, std::pair{t.output, p.Output}}) {
    sum += static_cast<__int128>(n) * price;
    if (sum > kLimit) return std::nullopt;
  }
  __int128 micros = (sum + 500000) / 1000000;
  if (micros > std::numeric_limits<int64_t>::max()) return std::nullopt;
  return static_cast<int64_t>(micros);
}

}  // namespace zanto::ledger
