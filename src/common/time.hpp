#pragma once
// Instants with nanosecond precision and the stored text form of times:
// RFC 3339 in UTC with "Z" and only as many fractional digits as needed.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zanto {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The zero time ("no time set"). It formats as 0001-01-01T00:00:00Z, an instant
// before every real time, and parses back to itself.
inline constexpr Time kZeroTime = Time::min();
inline bool isZero(Time t) { return t == kZeroTime; }

Time now();
std::string formatRFC3339Nano(Time t);
// Accepts RFC 3339 with an optional fraction of up to nine digits and a "Z" or
// numeric zone; false when the text does not match.
bool parseRFC3339(std::string_view s, Time& out);
int64_t unixNanos(Time t);

// First day of t's month (UTC) as YYYY-MM-01.
std::string monthStart(Time t);

}  // namespace zanto
