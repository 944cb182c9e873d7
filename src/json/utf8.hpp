#pragma once
// UTF-8 validation by the rules of Go's decoder, shared by the writers and the
// parser so both replace exactly the same bytes with U+FFFD.

#include <cstddef>

namespace zanto::json::detail {

// Length of the valid UTF-8 sequence at p (n bytes available), or 0 when p[0]
// starts none: no overlong forms, no surrogates, nothing past U+10FFFF, and a
// truncated sequence counts as one bad byte.
inline std::size_t utf8Length(const unsigned char* p, std::size_t n) {
  const unsigned char c = p[0];
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;  // continuation byte or overlong lead
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (c < 0xF0) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c < 0xF5) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace zanto::json::detail
