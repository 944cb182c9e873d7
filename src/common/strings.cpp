#include "common/strings.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace zanto {

std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]) & 0x3F; };
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) return {((b0 & 0x1F) << 6) | at(1), 2};
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    int32_t r = ((b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    int32_t r = ((b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {-1, 1};
}

std::string storableText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (r <= 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

namespace {

bool isUnicodeSpace(int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

// Characters %q keeps as they are: letters, marks, numbers, punctuation,
// symbols and the ASCII space. Control, format, separator and private-use
// characters are escaped.
bool isPrintable(int32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r == ' ') return true;
  if (isUnicodeSpace(r)) return false;
  switch (r) {
    case 0xAD:
    case 0x61C:
    case 0x6DD:
    case 0x70F:
    case 0x180E:
    case 0xFEFF:
      return false;
  }
  if ((r >= 0x600 && r <= 0x605) || (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || (r >= 0xFFF9 && r <= 0xFFFB) ||
      (r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFFE && r <= 0xFFFF) || r >= 0xF0000)
    return false;
  return true;
}

const char kHex[] = "0123456789abcdef";

void appendHexEscape(std::string& out, char prefix, uint32_t v, int digits) {
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (r < 0) {
      appendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (isPrintable(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          appendHexEscape(out, 'x', static_cast<uint32_t>(r), 2);
        } else if (r < 0x10000) {
          appendHexEscape(out, 'u', static_cast<uint32_t>(r), 4);
        } else {
          appendHexEscape(out, 'U', static_cast<uint32_t>(r), 8);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto [r, n] = decodeRune(s, b);
    if (!isUnicodeSpace(r)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last rune.
    size_t st = e - 1;
    while (st > b && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80 && e - st < 4) --st;
    auto [r, n] = decodeRune(s, st);
    if (st + n != e) {  // not a whole rune: not space
      break;
    }
    if (!isUnicodeSpace(r)) break;
    e = st;
  }
  return s.substr(b, e - b);
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string toUpperASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool hasPrefix(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
bool hasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string hexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

bool hexDecode(std::string_view hex, std::string& out, int* badByte) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  out.reserve(hex.size() / 2);
  // Like Go's decoder, an invalid byte is reported before an odd length.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      if (badByte) *badByte = static_cast<unsigned char>(hi < 0 ? hex[i] : hex[i + 1]);
      return false;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  if (hex.size() % 2 != 0) {
    if (badByte) *badByte = val(hex.back()) < 0 ? static_cast<unsigned char>(hex.back()) : -1;
    return false;
  }
  return true;
}

namespace {

// Go's rule for digit separators in base-0 literals: each "_" must sit between
// digits or directly after a base prefix.
bool underscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

bool parseInt64(std::string_view s0, int base, long long& out, std::string* err) {
  auto failWith = [&](const char* why) {
    if (err) *err = "strconv.ParseInt: parsing " + quote(s0) + ": " + why;
    return false;
  };
  std::string_view s = s0;
  if (s.empty()) return failWith("invalid syntax");
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return failWith("invalid syntax");
  const bool base0 = base == 0;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      auto lower = static_cast<char>(s.size() >= 2 ? (s[1] | 0x20) : 0);
      if (s.size() >= 3 && lower == 'x') {
        base = 16, s.remove_prefix(2);
      } else if (s.size() >= 3 && lower == 'o') {
        base = 8, s.remove_prefix(2);
      } else if (s.size() >= 3 && lower == 'b') {
        base = 2, s.remove_prefix(2);
      } else {
        base = 8, s.remove_prefix(1);
        if (s.empty()) {  // plain "0"
          out = 0;
          return true;
        }
      }
    }
  }
  const unsigned long long limit =
      neg ? static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1
          : static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  unsigned long long v = 0;
  bool overflow = false, underscores = false;
  for (char c : s) {
    if (c == '_' && base0) {
      underscores = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      d = c - 'A' + 10;
    else
      return failWith("invalid syntax");
    if (d >= base) return failWith("invalid syntax");
    if (overflow) continue;
    auto ud = static_cast<unsigned long long>(d), ub = static_cast<unsigned long long>(base);
    if (v > (limit - ud) / ub) {
      overflow = true;
    } else {
      v = v * ub + ud;
    }
  }
  if (underscores && !underscoreOK(s0)) return failWith("invalid syntax");
  if (overflow) return failWith("value out of range");
  out = neg ? static_cast<long long>(0 - v) : static_cast<long long>(v);
  return true;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace zanto
