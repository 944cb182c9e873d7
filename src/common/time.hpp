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

// Real times run from just after the zero time (1677-09-21) to kMaxTime
// (2262-04-11T23:47:16.854775807Z), what 64-bit nanoseconds hold.
inline constexpr Time kMaxTime = Time::max();
inline constexpr Time kMinTime = Time::min() + std::chrono::nanoseconds{1};

Time now();
std::string formatRFC3339Nano(Time t);
// Accepts RFC 3339 with an optional fraction of up to nine digits and a "Z" or
// numeric zone; false when the text does not match or lies outside the real
// times, with the reason in *why when given.
bool parseRFC3339(std::string_view s, Time& out, std::string* why = nullptr);
int64_t unixNanos(Time t);

// t + d, held at kMaxTime or kMinTime instead of wrapping (an expiry of now
// plus a long TTL must not land in the past). The zero time stays zero.
Time addSaturating(Time t, std::chrono::nanoseconds d);

// First day of t's month (UTC) as YYYY-MM-01.
std::string monthStart(Time t);

}  // namespace zanto
