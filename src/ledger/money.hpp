#pragma once
// Money as integer micro-units of the configured currency (1 = 0.000001):
// prices, costs and budgets alike, never floating point. Prices are per
// million tokens, so a token count times a price is micro-units times a
// million, divided once at the end.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "shaping/shaping.hpp"
#include "store/store.hpp"

namespace zanto::ledger {

// Decimal text ("50", "3.00", "0.0375") to micro-units, exactly. Refuses a
// sign, more than six decimals, anything but digits and one point, and
// amounts past the int64 range.
Result<int64_t> parseMoney(std::string_view text);
// Micro-units as decimal text with at least two decimals and no trailing
// zeros beyond them: 50000000 → "50.00", 37500 → "0.0375".
std::string formatMoney(int64_t micros);

// The token kinds a request is billed by, from its usage: cache reads and
// writes are part of Prompt, the 1-hour writes part of CacheWrite. Counts a
// peer reported out of order (more cached than prompted) are clamped at 0.
struct BilledTokens {
  int64_t input = 0, cacheRead = 0, cacheWrite5m = 0, cacheWrite1h = 0, output = 0;
};
BilledTokens billedTokens(const shaping::Usage& u);

// The cost in micro-units: each kind at its price (an unset cache price
// falls back as documented on store::Price), summed exactly, divided by a
// million once and rounded half up. nullopt when it does not fit in int64.
std::optional<int64_t> costMicros(const store::Price& p, const BilledTokens& t);
inline std::optional<int64_t> costMicros(const store::Price& p, const shaping::Usage& u) {
  return costMicros(p, billedTokens(u));
}

}  // namespace zanto::ledger
