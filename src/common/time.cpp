#include "common/time.hpp"

#include <cstring>

namespace zanto {

using namespace std::chrono;

Time now() { return time_point_cast<nanoseconds>(system_clock::now()); }

int64_t unixNanos(Time t) { return t.time_since_epoch().count(); }

namespace {

// Whole seconds (rounded down) and the nanoseconds past them. Computed on
// the count itself: converting a day or second near the ends of the range
// back to nanoseconds would overflow.
std::pair<sys_seconds, int64_t> split(Time t) {
  int64_t ns = t.time_since_epoch().count();
  int64_t sec = ns / 1000000000, frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    sec -= 1;
  }
  return {sys_seconds{seconds{sec}}, frac};
}

}  // namespace

namespace {

// Digits written by hand: snprintf's format parsing cost more than the rest of
// the formatting together, and times are formatted several times per request.
char* put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

char* put4(char* p, unsigned v) {
  p = put2(p, v / 100);
  return put2(p, v % 100);
}

}  // namespace

std::string formatRFC3339Nano(Time t) {
  if (isZero(t)) return "0001-01-01T00:00:00Z";
  auto [secs, frac] = split(t);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  unsigned sod = static_cast<unsigned>((secs - day).count());
  // Real times' years (1677-2262) always take four digits.
  char buf[32];
  char* p = put4(buf, static_cast<unsigned>(int(ymd.year())));
  *p++ = '-';
  p = put2(p, unsigned(ymd.month()));
  *p++ = '-';
  p = put2(p, unsigned(ymd.day()));
  *p++ = 'T';
  p = put2(p, sod / 3600);
  *p++ = ':';
  p = put2(p, sod / 60 % 60);
  *p++ = ':';
  p = put2(p, sod % 60);
  if (frac != 0) {
    *p++ = '.';
    auto f = static_cast<uint32_t>(frac);
    int digits = 9;
    while (f % 10 == 0) {  // only as many digits as needed
      f /= 10;
      --digits;
    }
    for (int i = digits - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + f % 10);
      f /= 10;
    }
    p += digits;
  }
  *p++ = 'Z';
  return std::string(buf, p);
}

Time addSaturating(Time t, nanoseconds d) {
  if (isZero(t)) return t;
  int64_t sum = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum))
    return d.count() > 0 ? kMaxTime : kMinTime;
  Time r{nanoseconds{sum}};
  return r < kMinTime ? kMinTime : r;
}

constexpr const char* kSyntax = "not an RFC 3339 time";

bool parseRFC3339(std::string_view s, Time& out, std::string* why) {
  auto reject = [&](const char* reason) {
    if (why) {
      *why = "parsing time \"";
      why->append(s);
      *why += "\": ";
      *why += reason;
    }
    return false;
  };
  auto digits = [&](size_t pos, size_t n, int& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  if (!digits(0, 4, Y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, M) || s[7] != '-' ||
      !digits(8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' ||
      !digits(14, 2, m) || s[16] != ':' || !digits(17, 2, sec))
    return reject(kSyntax);
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start >= 9) return reject(kSyntax);
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return reject(kSyntax);
  }
  int offsetMin = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, om) || oh > 23 || om > 59)
      return reject(kSyntax);
    offsetMin = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return reject(kSyntax);
  }
  if (pos != s.size()) return reject(kSyntax);
  if (M < 1 || M > 12 || h > 23 || m > 59 || sec > 59) return reject(kSyntax);
  year_month_day ymd{year{Y}, month{unsigned(M)}, day{unsigned(D)}};
  if (!ymd.ok()) return reject(kSyntax);
  if (Y == 1 && M == 1 && D == 1 && h == 0 && m == 0 && sec == 0 && nanos == 0 && offsetMin == 0) {
    out = kZeroTime;
    return true;
  }
  auto secs = sys_days{ymd}.time_since_epoch() + hours{h} + minutes{m} + seconds{sec} -
              minutes{offsetMin};
  // Before 1970 the fraction is borrowed from the next second, so the product
  // does not leave the range on its own near the lower end.
  int64_t wholeSecs = secs.count(), ns = 0;
  if (wholeSecs < 0 && nanos > 0) {
    wholeSecs += 1;
    nanos -= 1000000000;
  }
  if (__builtin_mul_overflow(wholeSecs, int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, nanos, &ns) || Time{nanoseconds{ns}} < kMinTime)
    return reject("outside the range of times (1677-09-21 to 2262-04-11)");
  out = Time{nanoseconds{ns}};
  return true;
}

std::string monthStart(Time t) {
  year_month_day ymd{floor<days>(split(t).first)};
  char buf[10];
  char* p = put4(buf, static_cast<unsigned>(int(ymd.year())));
  *p++ = '-';
  p = put2(p, unsigned(ymd.month()));
  std::memcpy(p, "-01", 3);
  return std::string(buf, sizeof buf);
}

}  // namespace zanto
